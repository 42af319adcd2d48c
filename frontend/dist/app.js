// Orvex Launcher — the page's script. It drives the document through the bridge that the window
// shell places in the head: window.orvex.app (one method per service operation, each returning a
// promise that rejects with the error's message text) and window.orvex.runtime (events, minimise,
// quit). Nothing from the service is ever parsed as markup.
(function () {
  "use strict";

  // The faces the server list's rows use beyond the page's first view, loaded with the page: a
  // face is otherwise fetched and decoded when the first list is drawn, in that frame.
  if (document.fonts && typeof document.fonts.load === "function") {
    for (const face of ['600 17px "Cormorant Garamond"', '400 9px "Cinzel"']) document.fonts.load(face).catch(() => {});
  }

  // ---- page state ------------------------------------------------------------------------------

  let servers = [];
  let selectedIdx = -1;
  let busy = false;
  let profile = null;
  // Whether a "servers" event has been handled; see step 4 of boot.
  let serversHeard = false;
  // Whether the service last said the game is running (a session of ours or one started elsewhere).
  let gameRunning = false;
  let playing = false; // the game of this session was started and has not exited yet

  const DEFAULT_PLAYER = "Wizard";

  // ---- elements, looked up once ----------------------------------------------------------------

  const byId = (id) => document.getElementById(id);
  const ui = {
    body: document.body,
    channelBadge: byId("channel-badge"),
    btnMin: byId("btn-min"),
    btnClose: byId("btn-close"),
    userAvatar: byId("user-avatar"),
    userName: byId("user-name"),
    userSub: byId("user-sub"),
    serverCount: byId("server-count"),
    btnRefresh: byId("btn-refresh"),
    serverList: byId("server-list"),
    browserScroll: document.querySelector(".browser__scroll"),
    stars: document.querySelector(".browser__stars"),
    serverSearch: byId("server-search"),
    serverShow: byId("server-show"),
    filterRegion: byId("filter-region"),
    filterTag: byId("filter-tag"),
    filterFull: byId("filter-full"),
    filterEmpty: byId("filter-empty"),
    sortButtons: Array.from(document.querySelectorAll(".browser__sort")),
    inputServer: byId("input-server"),
    inputName: byId("input-name"),
    btnPlay: byId("btn-play"),
    playHint: byId("play-hint"),
    cacheSize: byId("cache-size"),
    btnClearCache: byId("btn-clear-cache"),
    installPath: byId("install-path"),
    btnSavePath: byId("btn-save-path"),
    aboutLede: byId("about-lede"),
    profileAvatar: byId("profile-avatar"),
    profileName: byId("profile-name"),
    profileSub: byId("profile-sub"),
    acctName: byId("acct-name"),
    btnSaveName: byId("btn-save-name"),
    acctDiscord: byId("acct-discord"),
    btnDiscord: byId("btn-discord"),
    btnSignout: byId("btn-signout"),
    progressBar: byId("progressbar"),
    progressFill: byId("progressfill"),
    transfer: byId("transfer"),
    status: byId("status"),
    versionTag: byId("version-tag"),
    loginModal: byId("login-modal"),
    btnLoginDiscord: byId("btn-login-discord"),
    loginName: byId("login-name"),
    btnLoginGuest: byId("btn-login-guest"),
    updateModal: byId("update-modal"),
    updateTitle: byId("update-title"),
    updateNotes: byId("update-notes"),
    updateLater: byId("update-later"),
    updateNow: byId("update-now"),
    navLinks: Array.from(document.querySelectorAll("[data-nav]")),
    openLinks: Array.from(document.querySelectorAll("[data-open]")),
    channelRadios: Array.from(document.querySelectorAll('input[type="radio"][name="channel"]')),
  };

  // ---- bridge ----------------------------------------------------------------------------------

  function App() {
    return window.orvex && window.orvex.app;
  }

  function runtime() {
    return window.orvex && window.orvex.runtime;
  }

  function on(event, handler) {
    const rt = runtime();
    if (rt && typeof rt.on === "function") rt.on(event, handler);
  }

  // Calls one service operation. Handlers can run before the service object exists (a click
  // while the page still waits for it); they then fail like any other call instead of throwing.
  function call(op, ...args) {
    const app = App();
    if (!app || typeof app[op] !== "function") {
      return Promise.reject("The launcher service is not ready yet.");
    }
    return app[op](...args);
  }

  // The bridge fails a call with the error's message as a plain string; anything else is a
  // fault of the page itself and is shown by its message.
  // Calls op like call(); a failure puts its message on the status line, marked as an error, and
  // the promise then gives FAILED instead of rejecting.
  const FAILED = Symbol("failed");
  async function callOrShow(op, ...args) {
    try {
      return await call(op, ...args);
    } catch (err) {
      setStatus(errText(err), true);
      return FAILED;
    }
  }

  function errText(err) {
    if (typeof err === "string") return err;
    if (err && typeof err.message === "string") return err.message;
    return String(err);
  }

  // ---- small helpers ---------------------------------------------------------------------------

  function el(tag, text) {
    const node = document.createElement(tag);
    if (text !== undefined && text !== null) node.textContent = String(text);
    return node;
  }

  const HTML_ESCAPES = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" };

  function escapeHtml(s) {
    const text = s === undefined || s === null ? "" : String(s);
    return text.replace(/[&<>"']/g, (c) => HTML_ESCAPES[c]);
  }

  function textOf(v) {
    return v === undefined || v === null ? "" : String(v);
  }

  function humanBytes(n) {
    const v = Number(n) || 0;
    const KB = 1024;
    const MB = KB * 1024;
    const GB = MB * 1024;
    // Division by a power of two is exact in binary, and toFixed picks the larger of two equally
    // near results, so these are the exact quotients rounded half up.
    if (v < KB) return Math.round(v) + " B";
    if (v < MB) return (v / KB).toFixed(1) + " KB";
    if (v < GB) return (v / MB).toFixed(1) + " MB";
    return (v / GB).toFixed(2) + " GB";
  }

  // The sign-in time is shown as a date alone in the web view's own short form. A text that is
  // not a date (the profile keeps what the page supplied) is shown as it is.
  function shortDate(value) {
    const d = new Date(value);
    if (Number.isNaN(d.getTime())) return String(value);
    return d.toLocaleDateString(undefined, { dateStyle: "short" });
  }

  // ---- status line, progress, busy state ---------------------------------------------------------

  function setStatus(text, isError) {
    ui.status.textContent = textOf(text);
    ui.status.classList.toggle("is-error", isError === true);
  }

  function setProgress(pct) {
    const v = Math.min(100, Math.max(0, Number(pct) || 0));
    ui.progressFill.style.width = v + "%";
    ui.progressBar.setAttribute("aria-valuenow", String(Math.round(v)));
  }

  // Decimal units, three figures at most: "950 B", "84.2 MB", "402 MB", "1.5 GB".
  function decimalBytes(n) {
    const bytes = Math.max(0, Math.floor(Number(n) || 0));
    if (bytes < 1000) return bytes + " B";
    const units = ["kB", "MB", "GB", "TB"];
    let v = bytes / 1000;
    let u = 0;
    while (u + 1 < units.length && Math.round(v) >= 1000) {
      v /= 1000;
      u += 1;
    }
    return (Math.round(v * 10) / 10 < 100 ? v.toFixed(1) : v.toFixed(0)) + " " + units[u];
  }

  function duration(s) {
    const t = Math.max(0, Math.round(Number(s) || 0));
    if (t < 90) return t + " s";
    if (t < 3600) return Math.floor((t + 30) / 60) + " min";
    return Math.floor(t / 3600) + " h " + Math.floor((t % 3600) / 60) + " min";
  }

  // "84.2 MB of 402 MB · 11.3 MB/s · 25 s left" from a progress event that carries bytes;
  // "" from one that does not.
  function transferText(p) {
    if (typeof p.bytesTotal !== "number" || typeof p.bytesDone !== "number") return "";
    let out = decimalBytes(p.bytesDone) + " of " + decimalBytes(p.bytesTotal);
    if (typeof p.retryIn === "number") return out + " · stalled — retrying in " + duration(p.retryIn);
    if (typeof p.speed === "number" && p.speed >= 1) out += " · " + decimalBytes(p.speed) + "/s";
    if (typeof p.secondsLeft === "number") out += " · " + duration(p.secondsLeft) + " left";
    return out;
  }

  function setTransfer(text) {
    // Only a change touches the text, so an unchanged line never repaints.
    if (ui.transfer.textContent !== text) ui.transfer.textContent = text;
  }

  function setBusy(b) {
    busy = b;
    ui.btnPlay.disabled = b;
    ui.btnRefresh.disabled = b;
    ui.playHint.textContent = b ? "In progress" : "";
    if (!b) {
      setProgress(0);
      setTransfer("");
    }
    updateStillness();
  }

  // ---- stillness -------------------------------------------------------------------------------

  // Nothing on the page moves while nobody can be looking at it: the document is hidden (the
  // window minimised) or the game is running, whether this session started it (from Play's answer
  // until the game has exited) or the service's status says so. The download before it stays
  // alive: the player watches its progress. html.is-still pauses every animation (style.css); the
  // flame kindles again when it goes.
  function updateStillness() {
    const still = document.visibilityState === "hidden" || playing || gameRunning;
    document.documentElement.classList.toggle("is-still", still);
  }

  // ---- views -----------------------------------------------------------------------------------

  function showView(name) {
    ui.body.setAttribute("data-view", name);
    for (const link of ui.navLinks) {
      if (!link.classList.contains("nav")) continue;
      link.classList.toggle("nav--active", link.getAttribute("data-nav") === name);
      if (link.getAttribute("data-nav") === name) link.setAttribute("aria-current", "page");
      else link.removeAttribute("aria-current");
    }
    if (name === "settings") loadSettings();
    if (name === "account") loadAccountForm();
    // Out of sight, nothing is measured; back in the play view the rows in sight are.
    scheduleMeasure();
  }

  // ---- profile ---------------------------------------------------------------------------------

  function avatarLetter(p) {
    let seed = (p && (p.discord_handle || p.display_name)) || "W";
    seed = String(seed);
    if (seed.charAt(0) === "@") seed = seed.slice(1);
    // by code point, so a name that starts with an emoji keeps it whole
    const first = Array.from(seed)[0];
    return first || "W";
  }

  function applyProfile(p) {
    profile = p || null;
    const displayName = (p && p.display_name) || "";
    const handle = (p && p.discord_handle) || "";
    const shown = displayName || "Guest";
    const letter = avatarLetter(p);

    ui.userName.textContent = shown;
    ui.userName.title = shown;
    ui.userSub.textContent = handle ? handle : displayName ? "Local profile" : "Not signed in";
    ui.userAvatar.textContent = letter;

    ui.profileName.textContent = shown;
    if (handle) {
      ui.profileSub.textContent = "Linked to Discord · " + handle;
    } else if (p && p.signed_in_at) {
      ui.profileSub.textContent = "Local profile · signed in " + shortDate(p.signed_in_at);
    } else {
      ui.profileSub.textContent = "Local profile · not signed in";
    }
    ui.profileAvatar.textContent = letter;

    if (displayName && ui.inputName.value === "") ui.inputName.value = displayName;
  }

  function showLogin() {
    openDialog(ui.loginModal, ui.loginName);
  }

  function hideLogin() {
    closeDialog(ui.loginModal);
  }

  async function loginAsGuest() {
    const name = ui.loginName.value.trim() || DEFAULT_PLAYER;
    const record = { display_name: name };
    if ((await callOrShow("SaveProfile", record)) === FAILED) return;
    applyProfile(record);
    hideLogin();
    setStatus("Welcome, " + name + ".");
  }

  async function loginWithDiscord() {
    await callOrShow("OpenDiscordOAuth");
  }

  // ---- server browser ----------------------------------------------------------------------------

  // What the browser shows beside the published list: the player's favourites and recent servers
  // (kept in the settings file by the service), the filters (kept there too), the search, the
  // sort, and the round trips the service measured from this machine.
  let favourites = []; // [{ address, name }], in the order pinned
  let recent = [];     // [{ address, name, played_at }], newest first
  let filters = { region: "", hide_full: false, hide_empty: false, tags: [] };
  let show = "all";    // "all", "favourites" or "recent"
  let query = "";      // the search as folded
  let sortKey = "";    // "" keeps the service's order (featured, then players, then name)
  let sortDesc = false;
  const measured = new Map(); // address -> milliseconds, or null where the server did not answer

  // Every row the browser can show: the published servers first, at their own positions (so a
  // row's index is its position in `servers`), then the saved servers the list no longer holds.
  let entries = [];
  let entriesDirty = true;
  let sorted = null;  // entry indices in display order before filtering; null when stale
  let order = [];     // entry indices shown, in display order
  let rowHeight = 0;  // measured from the first row drawn; rows all have one height
  // Where the list's scrolling layer stands and how tall it is, as last laid out: kept by its
  // scroll events, its size changes and the script's own scrolls, so that a redraw for a keystroke
  // or a new list reads nothing back from the engine (a read after the search field's change would
  // have it lay the page out there and then, and once more after the redraw).
  const view = { top: 0, height: 0 };
  let drawn = { first: -1, last: -1 }; // the slice of `order` that has rows in the list

  const OVERSCAN = 3;
  // Below this many rows every row is drawn; above it only those in sight and a few either side.
  const DRAW_ALL_UP_TO = 16;

  // Lower case without accents: "Étoile" and "etoile" find each other. Most texts are plain
  // ASCII, which only needs lower case; the engine's own calls do the rest, over a whole text.
  const NON_ASCII = /[^\x00-\x7f]/;
  const MARKS = /[\u0300-\u036f]/g;
  function fold(s) {
    const lower = textOf(s).toLowerCase();
    return NON_ASCII.test(lower) ? lower.normalize("NFD").replace(MARKS, "") : lower;
  }

  function pingClass(p) {
    const ms = Number(p);
    if (!(ms > 0)) return "srow__ping--none";
    if (ms < 40) return "srow__ping--ok";
    if (ms < 80) return "srow__ping--mid";
    return "srow__ping--bad";
  }

  function isFavourite(address) {
    return favourites.some((f) => f.address === address);
  }

  // A server's tags as texts; the list's own array where it holds only texts, as it does when
  // the service sends it. Never changed in place.
  const NO_TAGS = [];
  function tagsOf(t) {
    if (!Array.isArray(t) || t.length === 0) return NO_TAGS;
    for (let k = 0; k < t.length; k++) if (typeof t[k] !== "string") return t.map(textOf);
    return t;
  }

  function Entry(i, s, address, offline, fav, recentAt, players, max, tags) {
    this.i = i;
    this.s = s;
    this.address = address;
    this.offline = offline;
    this.fav = fav;
    this.recentAt = recentAt;
    this.key = null;
    this.nameKey = undefined;
    this.regionKey = undefined;
    this.tagsKey = undefined;
    this.players = players;
    this.max = max;
    this.tags = tags;
  }

  // The saved servers by address, as they stood when the list was last taken in, and the
  // favourites' entry indices in display order (those the list no longer holds after the others).
  let savedFav = new Set();
  let savedRecent = new Map(); // address -> position among the recent servers
  let favIdx = [];
  let entriesAt = 0;           // the servers before it all have their entries
  let completeTimer = 0;

  function addressOf(s) {
    const a = s.address;
    return typeof a === "string" ? a : textOf(a);
  }

  function makeEntry(i) {
    const s = servers[i] || {};
    const address = addressOf(s);
    const at = savedRecent.has(address) ? savedRecent.get(address) : -1;
    return new Entry(i, s, address, false, savedFav.has(address), at, Number(s.players_online) || 0,
      Number(s.max_players) || 0, tagsOf(s.tags));
  }

  // A server's entry, made when it is first needed.
  function entry(k) {
    return entries[k] || (entries[k] = makeEntry(k));
  }
  // Makes the entries of the servers before `upTo` (all by default).
  function completeEntries(upTo = servers.length) {
    const end = Math.min(upTo, servers.length);
    for (let k = entriesAt; k < end; k++) if (!entries[k]) entries[k] = makeEntry(k);
    if (end > entriesAt) entriesAt = end;
  }

  // A list is taken in with as little as it can per server, as it arrives with thousands at once,
  // before the engine has made this code fast, and a frame has 16 ms: only the saved servers are
  // looked for, and only the rows drawn get their entries. The other entries, the search texts and
  // the filters' choices follow in short tasks of their own (completeList), unless something needs
  // them first (a search, a filter, a sort).
  function rebuildEntries() {
    savedFav = new Set();
    for (const f of favourites) savedFav.add(f.address);
    savedRecent = new Map();
    for (let k = 0; k < recent.length; k++) savedRecent.set(recent[k].address, k);
    const n = servers.length;
    entries = new Array(n);
    entriesAt = 0;
    favIdx = [];
    const listed = new Set();
    if (savedFav.size > 0 || savedRecent.size > 0) {
      for (let i = 0; i < n; i++) {
        const address = addressOf(servers[i] || {});
        if (!savedFav.has(address) && !savedRecent.has(address)) continue;
        listed.add(address);
        if (entry(i).fav) favIdx.push(i);
      }
    }
    // A saved server the list no longer holds keeps a row of its own, so its address is never lost.
    const seen = new Set();
    for (const f of favourites.concat(recent.filter((r) => !savedFav.has(r.address)))) {
      const address = textOf(f.address);
      if (address === "" || listed.has(address) || seen.has(address)) continue;
      seen.add(address);
      const name = textOf(f.name) || address;
      const fav = savedFav.has(address);
      if (fav) favIdx.push(entries.length);
      entries.push(new Entry(entries.length, { name, address }, address, true, fav,
        savedRecent.has(address) ? savedRecent.get(address) : -1, -1, 0, NO_TAGS));
    }
    entriesDirty = false;
    sorted = null;
    keysAt = 0;
    clearTimeout(completeTimer);
    completeTimer = setTimeout(completeList, 0);
  }

  // The filters' choices, then the entries, then the search texts, five hundred servers a step,
  // in tasks of about 5 ms each, so that the frames go on meanwhile.
  const STEP = 500;
  const TASK_MS = 5;
  function completeList() {
    completeTimer = 0;
    const until = performance.now() + TASK_MS;
    do {
      if (choicesOf !== servers) applyFilterControls();
      else if (entriesAt < servers.length) completeEntries(entriesAt + STEP);
      else if (keysAt < entries.length) makeKeys(keysAt + STEP);
      else return;
    } while (performance.now() < until);
    completeTimer = setTimeout(completeList, 0);
  }

  // What the search looks in, folded, for the entries before `upTo` (all by default): made in
  // tasks of their own after a list arrives, so the list shows at once, or by the first search
  // that comes before. The texts are folded together: one call of the engine's own lower-casing
  // for a thousand servers instead of one for each.
  let keysAt = 0; // the entries before it all have their search texts
  function searchKey(e) {
    return textOf(e.s.name) + "\n" + e.address + "\n" + e.tags.join("\n");
  }
  function makeKeys(upTo = entries.length) {
    const end = Math.min(upTo, entries.length);
    if (end <= keysAt) return;
    completeEntries(end);
    const raw = new Array(end - keysAt);
    for (let k = keysAt; k < end; k++) raw[k - keysAt] = searchKey(entries[k]);
    const folded = fold(raw.join("\0")).split("\0");
    // A name with a NUL in it would shift the pieces: then each is folded on its own.
    const whole = folded.length === raw.length;
    for (let k = keysAt; k < end; k++) entries[k].key = whole ? folded[k - keysAt] : fold(raw[k - keysAt]);
    keysAt = end;
  }

  function pingOf(e) {
    const m = measured.get(e.address);
    if (typeof m === "number") return { ms: m, measured: true };
    return { ms: Number(e.s.ping_ms) || 0, measured: false };
  }

  // Per column: the value compared, ascending, and whether a server lacks it (it then sorts
  // last whichever way round).
  // The folded texts a sort compares, made on its first use (the search needs only `key`).
  const nameKey = (e) => (e.nameKey === undefined ? (e.nameKey = fold(e.s.name)) : e.nameKey);
  const regionKey = (e) => (e.regionKey === undefined ? (e.regionKey = e.offline ? "" : fold(e.s.region)) : e.regionKey);
  const tagsKey = (e) => (e.tagsKey === undefined ? (e.tagsKey = fold(e.tags.join(" · "))) : e.tagsKey);
  const SORTS = {
    name: { cmp: (a, b) => cmpText(nameKey(a), nameKey(b)), missing: (e) => nameKey(e) === "" },
    region: { cmp: (a, b) => cmpText(regionKey(a), regionKey(b)), missing: (e) => regionKey(e) === "" },
    players: { cmp: (a, b) => a.players - b.players, missing: (e) => e.offline },
    ping: { cmp: (a, b) => pingOf(a).ms - pingOf(b).ms, missing: (e) => !(pingOf(e).ms > 0) },
    tags: { cmp: (a, b) => cmpText(tagsKey(a), tagsKey(b)), missing: (e) => tagsKey(e) === "" },
  };
  // The first click sorts the way a player looks first: most players, lowest ping, A to Z.
  const FIRST_DESC = { players: true };

  function cmpText(a, b) {
    return a === b ? 0 : a < b ? -1 : 1;
  }

  function sortEntries() {
    const by = SORTS[sortKey];
    if (!by && show !== "recent") {
      // The service's order with favourites first: no comparison, and no entry needed.
      const n = entries.length;
      const fav = new Uint8Array(n);
      for (const k of favIdx) fav[k] = 1;
      const rest = new Array(n - favIdx.length);
      let r = 0;
      for (let k = 0; k < n; k++) if (!fav[k]) rest[r++] = k;
      sorted = favIdx.length === 0 ? rest : favIdx.concat(rest);
      return;
    }
    completeEntries();
    const list = entries.map((e) => e.i);
    const dir = sortDesc ? -1 : 1;
    list.sort((x, y) => {
      const a = entries[x];
      const b = entries[y];
      if (a.fav !== b.fav) return a.fav ? -1 : 1; // favourites stand first
      if (by) {
        const [ma, mb] = [by.missing(a), by.missing(b)];
        if (ma !== mb) return ma ? 1 : -1;
        const c = ma ? 0 : by.cmp(a, b);
        if (c !== 0) return c * dir;
      } else if (show === "recent" && a.recentAt !== b.recentAt) {
        return a.recentAt - b.recentAt; // newest first
      }
      return a.i - b.i; // otherwise the service's order
    });
    sorted = list;
  }

  // A recent server that the list no longer holds, and that is no favourite, shows only among
  // the recent ones.
  function inMode(e) {
    return !e.offline || e.fav || show === "recent";
  }

  function passes(e) {
    if (!inMode(e)) return false;
    if (show === "favourites" && !e.fav) return false;
    if (show === "recent" && e.recentAt < 0) return false;
    if (query !== "" && !e.key.includes(query)) return false;
    if (e.offline) return true; // a saved server without figures is never filtered away
    if (filters.region !== "" && textOf(e.s.region) !== filters.region) return false;
    if (filters.hide_full && e.max > 0 && e.players >= e.max) return false;
    if (filters.hide_empty && e.players <= 0) return false;
    const tags = filters.tags;
    for (let k = 0; k < tags.length; k++) if (!e.tags.includes(tags[k])) return false;
    return true;
  }

  // Whether the player's choices hide anything (the count then says how many of all show).
  function filtering() {
    return show !== "all" || query !== "" || filters.region !== "" || filters.hide_full || filters.hide_empty ||
      filters.tags.length > 0;
  }

  // The region and tag choices are those of the list, plus a remembered one it no longer offers.
  function fillChoices(select, values, chosen, anyText) {
    const want = Array.from(new Set(values.concat(chosen ? [chosen] : []))).sort(cmpText);
    const now = Array.from(select.options).slice(1).map((o) => o.value);
    if (now.join("\n") !== want.join("\n")) {
      const any = el("option", anyText);
      any.value = "";
      select.replaceChildren(any, ...want.map((v) => {
        const o = el("option", v);
        o.value = v;
        return o;
      }));
    }
    select.value = chosen;
  }

  // The regions and tags of the list, gathered once per list.
  let choicesOf = null;
  let listRegions = [];
  let listTags = [];
  function applyFilterControls() {
    if (choicesOf !== servers) {
      const regions = new Set();
      const tags = new Set();
      for (let k = 0; k < servers.length; k++) {
        const s = servers[k];
        if (!s) continue;
        const r = s.region;
        if (r) regions.add(typeof r === "string" ? r : String(r));
        const t = s.tags;
        if (Array.isArray(t)) for (let j = 0; j < t.length; j++) if (t[j]) tags.add(typeof t[j] === "string" ? t[j] : String(t[j]));
      }
      choicesOf = servers;
      listRegions = Array.from(regions);
      listTags = Array.from(tags);
    }
    fillChoices(ui.filterRegion, listRegions, filters.region, "Any region");
    fillChoices(ui.filterTag, listTags, filters.tags[0] || "", "Any tag");
    ui.filterFull.checked = filters.hide_full;
    ui.filterEmpty.checked = filters.hide_empty;
    ui.serverShow.value = show;
  }

  function showEmptyList(text) {
    ui.serverList.replaceChildren();
    ui.serverList.style.paddingTop = "";
    ui.serverList.style.paddingBottom = "";
    ui.stars.replaceChildren();
    free.push(...shown);
    shown = [];
    drawnOrder = null;
    drawn = { first: -1, last: -1 };
    const line = el("div", text);
    line.className = "empty";
    // The list's one entry says why it has no servers; it cannot be chosen.
    line.setAttribute("role", "option");
    line.setAttribute("aria-disabled", "true");
    line.setAttribute("aria-selected", "false");
    ui.serverList.appendChild(line);
  }

  function whenText(iso) {
    const t = new Date(iso).getTime();
    if (Number.isNaN(t)) return "";
    const s = Math.max(0, Math.round((Date.now() - t) / 1000));
    if (s < 60) return "just now";
    if (s < 3600) return Math.floor(s / 60) + " min ago";
    if (s < 86400) return Math.floor(s / 3600) + " h ago";
    if (s < 86400 * 7) return Math.floor(s / 86400) + " d ago";
    return shortDate(iso);
  }

  // The drawn rows are a pool of slots, each a row node with its parts and its star in the layer
  // beside the list. A redraw writes only the texts and attributes that differ into the nodes
  // already there: a server that stays in its slot costs nothing, and one that comes into a slot
  // costs its changed texts, about half of what a new row costs the engine (its style, layout
  // objects and text shaping). Scrolling keeps the rows still in sight where they are and moves
  // those that left to the end that came in.
  let shown = [];    // the slots in the list, in its order: shown[k] shows position drawn.first + k
  const free = [];   // slots out of the list, for the next rows to come in
  let drawnOrder = null; // the order the slots were drawn from
  let listTop = 0;   // where the list starts in the scrolling layer

  function textChild(parent) {
    const t = document.createTextNode("");
    parent.appendChild(t);
    return t;
  }

  function newSlot() {
    const row = el("div");
    row.setAttribute("role", "option");
    row.setAttribute("aria-keyshortcuts", "F");
    row.tabIndex = -1;
    const main = el("div");
    main.className = "srow__main";
    const name = el("div");
    const address = el("div");
    address.className = "srow__region";
    const addressText = textChild(address);
    const when = el("span");
    when.className = "srow__when";
    textChild(when);
    main.append(name, address);
    const region = el("div");
    const players = el("div");
    const ping = el("div");
    const tags = el("div");
    tags.className = "srow__tags";
    row.append(main, region, players, ping, tags);
    const star = el("button");
    star.type = "button";
    star.tabIndex = -1; // the list is one Tab stop; F on a row does the same
    return { row, shows: -1, name: textChild(name), address, addressText, when, region: textChild(region), players: textChild(players),
      ping: textChild(ping), tags: textChild(tags), star };
  }

  // Only a change touches the document: an unchanged value would still cost a style pass.
  function setText(node, text) {
    if (node.nodeValue !== text) node.nodeValue = text;
  }
  function setClass(node, name) {
    if (node.className !== name) node.className = name;
  }
  function setAttr(node, name, value) {
    if (value === null) {
      if (node.hasAttribute(name)) node.removeAttribute(name);
    } else if (node.getAttribute(name) !== value) {
      node.setAttribute(name, value);
    }
  }
  function setStyle(node, prop, value) {
    if (node.style[prop] !== value) node.style[prop] = value;
  }

  // Names and addresses come from outside: they go in as text, never as markup.
  function fillRow(slot, e, pos) {
    const s = e.s;
    const i = e.i;
    const row = slot.row;
    setClass(row, "browser__row srow" + (i === selectedIdx ? " is-selected" : "") + (e.fav ? " is-favourite" : "") +
      (e.offline ? " is-offline" : ""));
    const id = "srow-" + i;
    if (row.id !== id) row.id = id;
    setAttr(row, "data-index", String(i));
    setAttr(row, "aria-selected", i === selectedIdx ? "true" : "false");
    setAttr(row, "aria-posinset", String(pos + 1));
    setAttr(row, "aria-setsize", String(order.length));

    const name = textOf(s.name);
    setText(slot.name, name);
    setClass(slot.name.parentNode, "srow__name" + (s.featured ? " srow__name--featured" : ""));
    setText(slot.addressText, e.address);
    if (show === "recent" && e.recentAt >= 0) {
      setText(slot.when.firstChild, " · " + whenText(recent[e.recentAt].played_at));
      if (!slot.when.parentNode) slot.address.appendChild(slot.when);
    } else if (slot.when.parentNode) {
      slot.when.remove();
    }
    setText(slot.region, e.offline ? "—" : textOf(s.region) || "—");
    setText(slot.players, e.offline ? "Offline" : (s.players_online || 0) + " / " + (s.max_players || 0));
    setClass(slot.players.parentNode, "srow__players" + (e.offline ? " srow__players--offline" : ""));
    const p = pingOf(e);
    const ping = slot.ping.parentNode;
    setText(slot.ping, p.ms > 0 ? p.ms + " ms" : "—");
    setClass(ping, "srow__ping " + pingClass(p.ms) + (p.measured ? " is-measured" : ""));
    setAttr(ping, "title", p.ms > 0 ? (p.measured ? "Measured from this machine" : "The server's own figure") : null);
    setAttr(ping, "data-src", p.ms > 0 ? (p.measured ? "measured" : "listed") : null);
    setText(slot.tags, e.tags.join(" · "));

    const star = slot.star;
    setClass(star, "srow__fav" + (e.fav ? " is-on" : ""));
    setAttr(star, "data-index", String(i));
    setAttr(star, "aria-pressed", e.fav ? "true" : "false");
    setAttr(star, "aria-label", "Favourite " + (name || e.address));
    setAttr(star, "title", e.fav ? "Remove from favourites" : "Add to favourites");
  }

  // The rows the list's scroll position shows, with `margin` more either side (a few by default);
  // the list's padding stands in for the rest, so its scroll bar is that of the whole list. The
  // scroll position and size are read before anything is written (or taken from `view` by a
  // caller that must not read), so the drawing forces no layout of its own: the rows' height is
  // measured as the page first lays out, and again when their size changes (redrawList).
  function drawWindow(force, margin = OVERSCAN, marginLater = false) {
    const list = ui.serverList;
    if (!force || !view.height) readView();
    const scrollTop = view.top;
    const viewHeight = view.height || 600;
    const n = order.length;
    const h = rowHeight || 60;
    const all = n <= DRAW_ALL_UP_TO;
    const first = all ? 0 : Math.max(0, Math.floor(scrollTop / h) - margin);
    const last = all ? n : Math.min(n, Math.ceil((scrollTop + viewHeight) / h) + margin);
    if (!force && first === drawn.first && last === drawn.last) return false;
    const active = document.activeElement;
    const hadFocus = list.contains(active) || ui.stars.contains(active);
    const focusedIdx = hadFocus && active.dataset ? Number(active.dataset.index) : -1;
    const count = last - first;
    if (shown.length === 0) {
      // The list held the line that says why it is empty, or nothing.
      list.replaceChildren();
      ui.stars.replaceChildren();
    }
    const leave = (slot) => {
      slot.row.remove();
      slot.star.remove();
      showNow(slot);
      free.push(slot);
    };
    const take = () => free.pop() || newSlot();
    let next;
    let front = [];
    let back = [];
    if (drawnOrder === order && shown.length > 0 && first < drawn.last && last > drawn.first) {
      // The same order, scrolled: the rows still in the window stay as they are.
      const from = Math.max(first, drawn.first) - drawn.first;
      const to = Math.min(last, drawn.last) - drawn.first;
      shown.slice(0, from).forEach(leave);
      shown.slice(to).forEach(leave);
      for (let pos = first; pos < drawn.first; pos++) front.push(take());
      for (let pos = drawn.last; pos < last; pos++) back.push(take());
      next = front.concat(shown.slice(from, to), back);
    } else {
      // Another order (a search, a filter, a sort, a new list): the slots take the rows as they stand.
      shown.slice(count).forEach(leave);
      next = shown.slice(0, count);
      while (next.length < count) {
        const slot = take();
        back.push(slot);
        next.push(slot);
      }
    }
    // A row of the margin that takes another server is laid out in the next frame (showLater); a
    // row in sight never waits.
    const sightFirst = Math.floor(scrollTop / h);
    const sightLast = Math.ceil((scrollTop + viewHeight) / h);
    for (let k = 0; k < count; k++) {
      const slot = next[k];
      const pos = first + k;
      const idx = order[pos];
      const inSight = pos >= sightFirst && pos < sightLast;
      if (inSight) {
        showNow(slot);
      } else if (marginLater && slot.shows !== idx && slot.shows >= 0 && idx !== selectedIdx && idx !== focusedIdx) {
        showLater(slot);
      }
      slot.shows = idx;
      fillRow(slot, entry(idx), pos);
    }
    if (front.length > 0) {
      const row = next[front.length].row;
      const star = next[front.length].star;
      for (const slot of front) {
        list.insertBefore(slot.row, row);
        ui.stars.insertBefore(slot.star, star);
      }
    }
    for (const slot of back) {
      list.appendChild(slot.row);
      ui.stars.appendChild(slot.star);
    }
    shown = next;
    drawnOrder = order;
    setStyle(list, "paddingTop", first * h + "px");
    setStyle(list, "paddingBottom", (n - last) * h + "px");
    drawn = { first, last };
    if (rowHeight === 0 && count > 0) {
      // Rows have one height, which the fonts and the screen's mode decide: the first drawn tells.
      const h0 = shown[0].row.getBoundingClientRect().height;
      if (h0 > 0) {
        rowHeight = h0;
        listTop = list.offsetTop;
        if (!all && Math.abs(h0 - h) > 0.5) return drawWindow(true, margin);
      }
    }
    // Each row's star beside it, in the layer that scrolls with the list.
    placeStars(Array.from({ length: count }, (_, k) => [listTop + (first + k) * h, h]));
    const stop = rovingStop();
    if (hadFocus) {
      const again = focusedIdx >= 0 ? document.getElementById("srow-" + focusedIdx) : null;
      const target = again || stop;
      if (target && target !== document.activeElement) target.focus({ preventScroll: true });
    }
    scheduleMeasure();
    return true;
  }

  // The rows' height and where the list starts, from a row that stands in the list only while it
  // is measured: done as the page first lays out, so the first list to arrive is drawn without a
  // layout in between. 0 where the list is not shown; the first drawing then measures. The slots
  // for the rows of a view are made here too, out of the list: the first list's frame has enough
  // to do with laying them out.
  function measureRows() {
    const probe = newSlot();
    fillRow(probe, new Entry(-1, { name: "Probe", address: "probe:1", region: "Probe", players_online: 1, max_players: 2, ping_ms: 1 },
      "probe:1", false, false, -1, 1, 2, ["Probe"]), 0);
    probe.row.removeAttribute("id");
    probe.row.style.visibility = "hidden";
    ui.serverList.appendChild(probe.row);
    rowHeight = probe.row.getBoundingClientRect().height;
    listTop = ui.serverList.offsetTop;
    probe.row.remove();
    readView();
    const rows = rowHeight > 0 ? Math.ceil(view.height / rowHeight) + 2 * OVERSCAN + 1 : 0;
    while (free.length < rows) free.push(newSlot());
  }

  function readView() {
    view.top = ui.browserScroll.scrollTop;
    view.height = ui.browserScroll.clientHeight;
  }
  // Rows changed outside the view wait a frame to be laid out: the engine skips a row's contents
  // while it holds them, the row keeping its height, so a keystroke's frame lays out only the rows
  // in sight. Where the engine knows no content-visibility, the row is laid out at once.
  const heldRows = new Set();
  let heldFrame = 0;
  function showLater(slot) {
    if (!heldRows.has(slot)) {
      heldRows.add(slot);
      slot.row.style.containIntrinsicSize = "auto " + (rowHeight || 60) + "px";
      slot.row.style.contentVisibility = "hidden";
    }
    if (!heldFrame) heldFrame = requestAnimationFrame(() => {
      heldFrame = 0;
      for (const s of Array.from(heldRows)) showNow(s);
    });
  }
  function showNow(slot) {
    if (!heldRows.delete(slot)) return;
    slot.row.style.contentVisibility = "";
    slot.row.style.containIntrinsicSize = "";
  }

  // The engine may hold the list short of `top`; its scroll event then tells (drawWindow reads).
  function scrollListTo(top) {
    ui.browserScroll.scrollTop = top;
    view.top = top;
  }

  // Puts each star level with its row.
  function placeStars(places) {
    const stars = ui.stars.children;
    for (let k = 0; k < stars.length && k < places.length; k++) {
      setStyle(stars[k], "top", places[k][0] + "px");
      setStyle(stars[k], "height", places[k][1] + "px");
    }
  }

  // The rows the last searches showed, by search, while the list, its order and the other choices
  // stay as they are: a keystroke that types on looks only among the rows of a shorter search that
  // the new one contains, and one that takes a letter back finds its rows kept. Each is a list of
  // entry indices in display order, never changed once made.
  let shownFor = { sorted: null, filters: null, show: "", orders: new Map() };
  const SHOWN_KEPT = 64;
  function filterOrder() {
    if (shownFor.sorted !== sorted || shownFor.filters !== filters || shownFor.show !== show) {
      shownFor = { sorted, filters, show, orders: new Map() };
    }
    const kept = shownFor.orders.get(query);
    if (kept) return kept;
    completeEntries();
    let from = sorted;
    for (const [q, rows] of shownFor.orders) if (rows.length < from.length && query.includes(q)) from = rows;
    const out = [];
    for (let k = 0; k < from.length; k++) if (passes(entries[from[k]])) out.push(from[k]);
    if (shownFor.orders.size >= SHOWN_KEPT) shownFor.orders.clear();
    shownFor.orders.set(query, out);
    return out;
  }

  function renderServers() {
    if (entriesDirty) rebuildEntries();
    if (!sorted) sortEntries();
    if (query !== "") makeKeys();
    // Without a choice that hides rows every row shows, save the recent servers that only the
    // recent view shows.
    if (filtering() || entries.length > servers.length) {
      order = filterOrder();
    } else {
      order = sorted;
    }
    let total = entries.length;
    if (show !== "recent") for (let k = servers.length; k < entries.length; k++) if (!inMode(entries[k])) total--;
    const countText = (filtering() ? order.length + " of " : "") + total + (total === 1 ? " server" : " servers");
    if (ui.serverCount.textContent !== countText) ui.serverCount.textContent = countText;
    if (total === 0) {
      showEmptyList("No fireplaces lit. Try Refresh.");
      return;
    }
    if (order.length === 0) {
      showEmptyList(show === "favourites" && favourites.length === 0 ? "No favourites yet. Pin a server with its star."
        : show === "recent" && recent.length === 0 ? "Nothing played yet." : "No servers match.");
      return;
    }
    // A list that shrank below the scroll position starts again from the top.
    const h = rowHeight || 60;
    if (view.top > order.length * h) scrollListTo(0);
    // The frame of a keystroke or a new list lays out the rows in sight; those either side of them
    // follow in the next. Rows new to the list cost the engine twice what rows it has laid out
    // before cost when they change: where the list has fewer rows than it shows (the first list, a
    // search widened again), only the rows in sight are drawn now; otherwise the rows of the margin
    // that take another server are held for a frame (showLater).
    if (shown.length > (view.height || 600) / h) {
      drawWindow(true, OVERSCAN, true);
    } else {
      drawWindow(true, 0);
      if (!marginFrame) marginFrame = requestAnimationFrame(() => {
        marginFrame = 0;
        if (order.length > 0 && drawn.first >= 0) drawWindow(false);
      });
    }
  }
  let marginFrame = 0;

  // The list is one stop for Tab: the selected row, else the first drawn; the arrow keys move within.
  function rovingStop() {
    const rows = ui.serverList.querySelectorAll(".srow");
    const selected = selectedIdx >= 0 ? document.getElementById("srow-" + selectedIdx) : null;
    const stop = (selected && ui.serverList.contains(selected) ? selected : rows[0]) || null;
    rows.forEach((row) => {
      const want = row === stop ? 0 : -1;
      if (row.tabIndex !== want) row.tabIndex = want;
    });
    return stop;
  }

  function selectRow(idx) {
    selectedIdx = idx;
    if (idx >= 0 && idx < entries.length) {
      ui.inputServer.value = entry(idx).address;
    } else if (idx >= 0 && idx < servers.length) {
      ui.inputServer.value = textOf(servers[idx] && servers[idx].address);
    }
    ui.serverList.querySelectorAll(".srow").forEach((row) => {
      const on = Number(row.dataset.index) === idx;
      row.classList.toggle("is-selected", on);
      row.setAttribute("aria-selected", on ? "true" : "false");
    });
    rovingStop();
  }

  // Brings the row at display position pos into the drawn slice and the visible part of the list.
  function revealPosition(pos) {
    const h = rowHeight || 60;
    const scroller = ui.browserScroll;
    const top = pos * h;
    if (top < scroller.scrollTop) scrollListTo(top);
    else if (top + h > scroller.scrollTop + scroller.clientHeight) scrollListTo(top + h - scroller.clientHeight);
    drawWindow(false);
  }

  async function toggleFavourite(idx) {
    if (!(idx >= 0 && idx < entries.length)) return;
    const e = entry(idx);
    const result = await callOrShow("SetFavourite", e.address, textOf(e.s.name), !e.fav);
    if (result === FAILED) return;
    favourites = savedList(result);
    entriesDirty = true;
    renderServers();
  }

  function savedList(v) {
    return Array.isArray(v) ? v.filter((f) => f && typeof f.address === "string" && f.address !== "") : [];
  }

  function applyBrowserState(b) {
    const state = b || {};
    favourites = savedList(state.favourites);
    recent = savedList(state.recent);
    const f = state.filters || {};
    filters = {
      region: textOf(f.region),
      hide_full: f.hide_full === true,
      hide_empty: f.hide_empty === true,
      tags: Array.isArray(f.tags) ? f.tags.map(textOf).filter((t) => t !== "") : [],
    };
    entriesDirty = true;
    applyFilterControls();
  }

  async function saveFilters() {
    await callOrShow("SetServerFilters", filters);
  }

  function onFilterChange() {
    filters = {
      region: ui.filterRegion.value,
      hide_full: ui.filterFull.checked,
      hide_empty: ui.filterEmpty.checked,
      tags: ui.filterTag.value ? [ui.filterTag.value] : [],
    };
    renderServers();
    saveFilters();
  }

  function onShowChange() {
    show = ui.serverShow.value;
    sorted = null;
    renderServers();
  }

  function onSearch() {
    query = fold(ui.serverSearch.value.trim());
    renderServers();
  }

  // A column's first click sorts by it, the second reverses, the third goes back to the
  // service's order.
  function onSort(key) {
    if (sortKey !== key) {
      sortKey = key;
      sortDesc = !!FIRST_DESC[key];
    } else if (sortDesc === !!FIRST_DESC[key]) {
      sortDesc = !sortDesc;
    } else {
      sortKey = "";
      sortDesc = false;
    }
    for (const b of ui.sortButtons) {
      const on = b.dataset.sort === sortKey;
      b.classList.toggle("is-sorted", on);
      b.classList.toggle("is-desc", on && sortDesc);
      if (on) b.setAttribute("aria-label", b.textContent + ", sorted " + (sortDesc ? "descending" : "ascending"));
      else b.removeAttribute("aria-label");
    }
    sorted = null;
    renderServers();
  }

  // ---- measured round trips ----

  // After the list settles, the service measures the rows in sight that have no figure of this
  // machine's yet; a new ask (the view scrolled, filtered or left) drops what the last one had
  // still to do.
  let measureTimer = 0;
  let booted = false; // measuring waits until the start-up calls are done
  let asked = "";

  function scheduleMeasure() {
    clearTimeout(measureTimer);
    measureTimer = setTimeout(askMeasure, 300);
  }

  function visibleAddresses() {
    if (ui.body.getAttribute("data-view") !== "play" || document.visibilityState === "hidden") return [];
    const scroller = ui.browserScroll;
    const h = rowHeight || 60;
    const first = Math.floor(scroller.scrollTop / h);
    const last = Math.min(order.length, Math.ceil((scroller.scrollTop + scroller.clientHeight) / h));
    const out = [];
    for (let pos = first; pos < last; pos++) {
      const e = entry(order[pos]);
      if (e.address !== "" && !measured.has(e.address)) out.push(e.address);
    }
    return out;
  }

  function askMeasure() {
    if (!booted) return;
    const list = visibleAddresses();
    const key = list.join("\n");
    if (key === asked) return;
    asked = key;
    call("MeasurePings", list).catch(() => {
      // Without measurements the server's own figures stand.
    });
  }

  function onServerPing(p) {
    const rec = p || {};
    if (typeof rec.address !== "string") return;
    const ms = Number(rec.ping_ms);
    measured.set(rec.address, rec.ping_ms === null || !(ms > 0) ? null : Math.round(ms));
    asked = asked.split("\n").filter((a) => a !== rec.address).join("\n");
    if (sortKey === "ping") sorted = null;
    // Only the ping cells of the rows drawn for the address change, unless the order does.
    if (!sorted) {
      renderServers();
      return;
    }
    for (let k = 0; k < shown.length; k++) {
      const idx = order[drawn.first + k];
      if (idx === undefined) continue;
      const e = entry(idx);
      if (e.address === rec.address) fillRow(shown[k], e, drawn.first + k);
    }
  }

  // A new list: the next drawing takes it in; the filters' choices follow it (completeList).
  function setServers(list) {
    servers = Array.isArray(list) ? list : [];
    entriesDirty = true;
  }

  async function refreshServers() {
    setStatus("Refreshing server list…");
    try {
      const list = await call("RefreshServers");
      setServers(list);
      renderServers();
      setStatus("Ready.");
    } catch (err) {
      setStatus("Could not reach the server list (" + errText(err) + ").", true);
    }
  }

  // ---- play ------------------------------------------------------------------------------------

  async function doPlay() {
    if (busy) return;
    const address = ui.inputServer.value.trim();
    const name = ui.inputName.value.trim();
    if (address === "") {
      setStatus("Enter a server address or pick one from the list.", true);
      ui.inputServer.focus();
      return;
    }
    setBusy(true);
    setStatus("Starting…");
    if ((await callOrShow("Play", address, name)) === FAILED) {
      setBusy(false);
      return;
    }
    // The service has put the server first among the recent ones; so does the page.
    completeEntries();
    const listed = entries.find((e) => e.address === address);
    recent = [{ address, name: listed ? textOf(listed.s.name) : "", played_at: new Date().toISOString() }]
      .concat(recent.filter((r) => r.address !== address)).slice(0, 10);
    entriesDirty = true;
    renderServers();
    // Stays busy until "game-exited": the service cleans up after the game closes.
    playing = true;
    updateStillness();
    setStatus("Playing. Orvex will clean up when you close Hogwarts Legacy.");
  }

  // ---- events ----------------------------------------------------------------------------------

  function onStatus(st) {
    const s = st || {};
    ui.channelBadge.textContent = s.channel || "release";
    ui.versionTag.textContent = "v" + (s.version || "0.1.0");
    gameRunning = s.game_running === true;
    updateStillness();
    if (!s.game_found) {
      setStatus("Hogwarts Legacy not found. Install it via Steam.", true);
    } else if (s.game_running) {
      setStatus("Hogwarts Legacy is already running.", true);
    } else if (!busy) {
      setStatus("Ready. Pick a server or enter one manually.");
    }
  }

  function onServers(list) {
    serversHeard = true;
    setServers(list);
    selectedIdx = -1;
    renderServers();
  }

  function onProgress(p) {
    const rec = p || {};
    setStatus(rec.status);
    setProgress(rec.percent);
    setTransfer(transferText(rec));
  }

  function onGameExited() {
    playing = false;
    setStatus("Hogwarts Legacy closed. Orvex files cleaned up.");
    setBusy(false);
  }

  function onUpdateAvailable(info) {
    const u = info || {};
    ui.updateTitle.textContent = "Orvex " + textOf(u.Version);
    ui.updateNotes.textContent = u.Notes ? String(u.Notes) : "A new version is available.";
    // An install the launcher cannot replace (the package in /usr/bin) is updated by the
    // system's package manager: say so, and offer no button that would only fail.
    const packaged = u.SelfUpdate === false;
    if (packaged) {
      ui.updateNotes.textContent +=
        " This copy of Orvex is updated by your system's package manager (for example, sudo apt upgrade).";
    }
    ui.updateNow.hidden = packaged;
    ui.updateLater.textContent = packaged ? "Close" : "Later";
    if (ui.updateModal.hidden) openDialog(ui.updateModal, ui.updateLater);
  }

  // ---- dialogs ---------------------------------------------------------------------------------

  // What had the focus when each open dialog opened; it gets it back when the dialog closes.
  const focusBefore = new Map();

  function openDialog(overlay, first) {
    if (!overlay.hidden) {
      first.focus();
      return;
    }
    focusBefore.set(overlay, document.activeElement);
    overlay.hidden = false;
    first.focus();
  }

  function closeDialog(overlay) {
    if (overlay.hidden) return;
    const hadFocus = overlay.contains(document.activeElement);
    overlay.hidden = true;
    const back = focusBefore.get(overlay);
    focusBefore.delete(overlay);
    if (!hadFocus) return;
    if (back && back !== document.body && back.isConnected && back.getClientRects().length > 0) {
      back.focus();
    } else if (topDialog()) {
      firstFocusable(topDialog()).focus();
    } else {
      // Nothing to go back to (the dialog opened at start-up): the top of the current view.
      const here = ui.navLinks.find((link) => link.classList.contains("nav--active"));
      if (here) here.focus();
    }
  }

  // The dialog in front: the update dialog is above the sign-in overlay when both are open.
  function topDialog() {
    if (!ui.updateModal.hidden) return ui.updateModal;
    if (!ui.loginModal.hidden) return ui.loginModal;
    return null;
  }

  function focusables(root) {
    return Array.from(root.querySelectorAll("button, input, a[href], [tabindex]")).filter(
      (e) => !e.disabled && e.tabIndex >= 0 && e.getClientRects().length > 0);
  }

  function firstFocusable(root) {
    return focusables(root)[0] || root;
  }

  // ---- settings view ---------------------------------------------------------------------------

  async function loadSettings() {
    let snap;
    try {
      snap = await call("GetSettings");
    } catch (err) {
      console.warn("GetSettings:", err);
      return;
    }
    snap = snap || {};
    const channel = snap.channel || "release";
    const choice = ui.channelRadios.find((r) => r.value === channel);
    if (choice) choice.checked = true;
    ui.installPath.value = snap.install_path || "";
    ui.installPath.placeholder = snap.game_root || "auto-detected from Steam";
    ui.cacheSize.textContent = humanBytes(snap.cache_bytes || 0);
    ui.aboutLede.textContent = "Orvex Launcher v" + (snap.launcher_version || "0.1.0");
  }

  async function changeChannel(event) {
    const value = event.target.value;
    if ((await callOrShow("SetChannel", value)) === FAILED) return;
    ui.channelBadge.textContent = value;
    setStatus("Channel switched to " + value + ".");
  }

  async function clearCache() {
    if ((await callOrShow("ClearCache")) === FAILED) return;
    setStatus("Cache cleared.");
    loadSettings();
  }

  async function saveInstallPath() {
    // As typed: a folder name may really begin or end with a blank.
    if ((await callOrShow("SetInstallPath", ui.installPath.value)) === FAILED) return;
    setStatus("Install path saved.");
    loadSettings();
  }

  // ---- account view ----------------------------------------------------------------------------

  function loadAccountForm() {
    ui.acctName.value = (profile && profile.display_name) || "";
    ui.acctDiscord.value = (profile && profile.discord_handle) || "";
  }

  async function saveDisplayName() {
    const record = Object.assign({}, profile || {});
    record.display_name = ui.acctName.value.trim();
    record.discord_handle = (profile && profile.discord_handle) || "";
    if (record.display_name === "") {
      setStatus("Display name cannot be empty.", true);
      return;
    }
    if ((await callOrShow("SaveProfile", record)) === FAILED) return;
    applyProfile(record);
    setStatus("Display name saved.");
  }

  async function linkDiscord() {
    const handle = ui.acctDiscord.value.trim();
    const record = Object.assign({}, profile || {});
    record.display_name = (profile && profile.display_name) || DEFAULT_PLAYER;
    record.discord_handle = handle;
    if (handle !== "" && (await callOrShow("SaveProfile", record)) === FAILED) return;
    if ((await callOrShow("OpenDiscordOAuth")) === FAILED) return;
    if (handle !== "") {
      applyProfile(record);
      setStatus("Discord handle saved.");
    }
  }

  async function signOut() {
    if ((await callOrShow("SignOut")) === FAILED) return;
    applyProfile(null);
    setStatus("Signed out.");
    showLogin();
  }

  // ---- update dialog ---------------------------------------------------------------------------

  async function applyUpdate() {
    ui.updateNow.disabled = true;
    setStatus("Updating launcher…");
    if ((await callOrShow("ApplyUpdate")) === FAILED) ui.updateNow.disabled = false;
    // On success the last progress text ("Update staged. Restart to apply.") stays, and so does
    // the dialog, with the button spent, until the player presses Later.
  }

  // ---- start-up --------------------------------------------------------------------------------

  async function boot() {
    try {
      applyProfile(await call("GetProfile"));
    } catch (err) {
      applyProfile(null);
    }

    try {
      const last = await call("GetLastServer");
      if (last) ui.inputServer.value = last;
    } catch (err) {
      // keep the field as it is
    }

    try {
      const player = await call("GetLastPlayer");
      if (player && ui.inputName.value === "") ui.inputName.value = player;
    } catch (err) {
      // keep the field as it is
    }

    try {
      applyBrowserState(await call("GetServerBrowser"));
    } catch (err) {
      // no favourites, recent servers or filters this time; the list shows as it is
    }

    try {
      const list = await call("ListServers");
      if (Array.isArray(list) && list.length > 0) {
        setServers(list);
        renderServers();
      } else if (!serversHeard) {
        // The start-up fetch is still running; its "servers" event brings the list. If that
        // event came while boot was under way, the list it rendered is newer than this answer.
        ui.serverCount.textContent = "Loading…";
        showEmptyList("Loading server list…");
      }
    } catch (err) {
      showEmptyList("Couldn't reach the server list.");
    }

    try {
      // The status as it is now. The service's "status" events reach onStatus too, those sent
      // before this script subscribed included: the bridge keeps them until it does.
      onStatus(await call("GetStatus"));
    } catch (err) {
      // the next "status" event or the player's first action fills the line
    }

    if (!profile || !profile.display_name) showLogin();
    booted = true;
    scheduleMeasure();
  }

  function whenReady(fn) {
    if (App()) {
      fn();
      return;
    }
    setTimeout(() => whenReady(fn), 50);
  }

  // ---- wiring ----------------------------------------------------------------------------------

  for (const link of ui.navLinks) {
    link.addEventListener("click", (event) => {
      event.preventDefault();
      showView(link.getAttribute("data-nav"));
    });
  }

  for (const link of ui.openLinks) {
    link.addEventListener("click", (event) => {
      event.preventDefault();
      // The link opens whatever the service's community link is; failures are not shown.
      call("OpenDiscordOAuth").catch(() => {});
    });
  }

  ui.btnMin.addEventListener("click", () => {
    const rt = runtime();
    if (rt && typeof rt.minimise === "function") rt.minimise();
  });
  ui.btnClose.addEventListener("click", () => {
    const rt = runtime();
    if (rt && typeof rt.quit === "function") rt.quit();
  });

  // One listener for every row, present and future: the row knows its index in the list.
  function rowIndexOf(event) {
    const row = event.target.closest(".srow");
    return row && ui.serverList.contains(row) ? Number(row.dataset.index) : -1;
  }
  ui.serverList.addEventListener("click", (event) => {
    const i = rowIndexOf(event);
    if (i >= 0) selectRow(i);
  });
  ui.stars.addEventListener("click", (event) => {
    const star = event.target.closest(".srow__fav");
    if (star) toggleFavourite(Number(star.dataset.index));
  });
  // Arrows, Home, End and the page keys move the selection in the order shown; Space chooses the
  // row as a click does, Enter plays it as a double click does, and F pins or unpins it.
  const LIST_KEYS = { ArrowDown: 1, ArrowUp: -1, Home: -Infinity, End: Infinity, PageDown: "page", PageUp: "-page" };
  ui.serverList.addEventListener("keydown", (event) => {
    if (event.altKey || event.ctrlKey || event.metaKey) return;
    const at = rowIndexOf(event);
    if (at < 0 || order.length === 0) return;
    const pos = order.indexOf(at);
    if (event.key in LIST_KEYS) {
      event.preventDefault();
      let step = LIST_KEYS[event.key];
      if (typeof step === "string") {
        const page = Math.max(1, Math.floor(ui.browserScroll.clientHeight / (rowHeight || 60)) - 1);
        step = step === "page" ? page : -page;
      }
      const to = Math.min(order.length - 1, Math.max(0, Number.isFinite(step) ? pos + step : step > 0 ? order.length - 1 : 0));
      selectRow(order[to]);
      revealPosition(to);
      const row = document.getElementById("srow-" + order[to]);
      if (row) row.focus({ preventScroll: true });
    } else if (event.key === " " || event.key === "Enter") {
      event.preventDefault();
      selectRow(at);
      if (event.key === "Enter") doPlay();
    } else if (event.key === "f" || event.key === "F") {
      event.preventDefault();
      toggleFavourite(at);
    }
  });
  ui.serverList.addEventListener("dblclick", (event) => {
    const i = rowIndexOf(event);
    if (i < 0) return;
    selectRow(i);
    doPlay();
  });
  // The rows in sight follow the scroll position within one frame.
  let scrollFrame = 0;
  ui.browserScroll.addEventListener("scroll", () => {
    if (scrollFrame) return;
    scrollFrame = requestAnimationFrame(() => {
      scrollFrame = 0;
      if (order.length > 0 && drawn.first >= 0) drawWindow(false);
      scheduleMeasure();
    });
  });
  // A change of the list's size (the play view shown again, another screen mode) or of its faces
  // can change the rows' height or where the list starts: the window and the stars follow. Read
  // in the frame after the change, when the layout is done; nothing is written when they stayed.
  function redrawList() {
    const height = view.height;
    readView();
    if (order.length === 0 || drawn.first < 0 || shown.length === 0) return;
    const heights = shown.map((slot) => slot.row.getBoundingClientRect().height);
    const top = ui.serverList.offsetTop;
    if (heights[0] > 0 && (Math.abs(heights[0] - rowHeight) > 0.01 || top !== listTop)) {
      rowHeight = heights[0];
      listTop = top;
      drawWindow(true);
      // A window of all rows stays the same rows, as laid out; another is read again in the
      // next frame, after the change of the list's size that its new window makes.
      if (order.length > DRAW_ALL_UP_TO) return;
    } else if (view.height !== height && drawWindow(false)) {
      // A taller view shows more rows (and a shorter one fewer): read again in the next frame.
      return;
    }
    // Rows of another height than the first (a handheld's taller cells where a row has a second
    // line) move the rows below them: the stars follow the rows as laid out.
    let y = listTop + drawn.first * rowHeight;
    placeStars(heights.map((h) => {
      const place = [y, h];
      y += h;
      return place;
    }));
  }
  if (typeof ResizeObserver === "function") {
    let resizeFrame = 0;
    const observer = new ResizeObserver(() => {
      if (!resizeFrame) resizeFrame = requestAnimationFrame(() => {
        resizeFrame = 0;
        redrawList();
      });
    });
    observer.observe(ui.browserScroll);
    observer.observe(ui.serverList);
  }
  if (document.fonts && document.fonts.ready) document.fonts.ready.then(redrawList);
  measureRows();
  ui.serverSearch.addEventListener("input", onSearch);
  ui.serverSearch.addEventListener("change", onSearch);
  // Enter in the search field picks the first server shown.
  ui.serverSearch.addEventListener("keydown", (event) => {
    if (event.key !== "Enter" || event.isComposing || order.length === 0) return;
    event.preventDefault();
    selectRow(order[0]);
  });
  ui.serverShow.addEventListener("change", onShowChange);
  for (const control of [ui.filterRegion, ui.filterTag, ui.filterFull, ui.filterEmpty]) {
    control.addEventListener("change", onFilterChange);
  }
  for (const b of ui.sortButtons) b.addEventListener("click", () => onSort(b.dataset.sort));

  ui.btnRefresh.addEventListener("click", refreshServers);
  ui.btnPlay.addEventListener("click", doPlay);
  for (const input of [ui.inputServer, ui.inputName]) {
    input.addEventListener("keydown", (event) => {
      if (event.key !== "Enter" || event.isComposing) return;
      event.preventDefault();
      doPlay();
    });
  }

  ui.btnLoginGuest.addEventListener("click", loginAsGuest);
  ui.btnLoginDiscord.addEventListener("click", loginWithDiscord);

  for (const radio of ui.channelRadios) radio.addEventListener("change", changeChannel);
  ui.btnClearCache.addEventListener("click", clearCache);
  ui.btnSavePath.addEventListener("click", saveInstallPath);

  ui.btnSaveName.addEventListener("click", saveDisplayName);
  ui.btnDiscord.addEventListener("click", linkDiscord);
  ui.btnSignout.addEventListener("click", signOut);

  ui.updateLater.addEventListener("click", () => {
    closeDialog(ui.updateModal);
  });
  ui.updateNow.addEventListener("click", applyUpdate);

  document.addEventListener("visibilitychange", () => {
    updateStillness();
    scheduleMeasure();
  });
  updateStillness();

  // Space follows a link as Enter does, the way it presses a button.
  for (const link of ui.navLinks.concat(ui.openLinks)) {
    link.addEventListener("keydown", (event) => {
      if (event.key !== " ") return;
      event.preventDefault();
      link.click();
    });
  }

  // While a dialog is open the focus stays inside it: Tab and Shift+Tab wrap around its controls,
  // and focus that lands outside (a click on the page behind) is taken back. Escape closes the
  // update dialog; nothing but signing in closes the sign-in overlay.
  document.addEventListener("keydown", (event) => {
    const dialog = topDialog();
    if (!dialog) return;
    if (event.key === "Escape") {
      if (dialog === ui.updateModal) {
        event.preventDefault();
        closeDialog(ui.updateModal);
      }
      return;
    }
    // WebKitGTK names Shift+Tab by the key GTK reports for it (ISO_Left_Tab), not "Tab".
    const tab = event.key === "Tab" || event.code === "Tab" || event.keyCode === 9;
    if (!tab || event.altKey || event.ctrlKey || event.metaKey) return;
    const list = focusables(dialog);
    if (list.length === 0) return;
    const at = list.indexOf(document.activeElement);
    let to = -1;
    if (event.shiftKey && at <= 0) to = list.length - 1;
    else if (!event.shiftKey && (at < 0 || at === list.length - 1)) to = 0;
    if (to < 0) return;
    event.preventDefault();
    list[to].focus();
  });
  // The control inside each dialog that last had the focus: focus that strays goes back there.
  const lastInside = new Map();
  document.addEventListener("focusin", (event) => {
    const dialog = topDialog();
    if (!dialog) return;
    if (dialog.contains(event.target)) {
      lastInside.set(dialog, event.target);
      return;
    }
    const back = lastInside.get(dialog);
    if (back && dialog.contains(back) && focusables(dialog).includes(back)) back.focus();
    else firstFocusable(dialog).focus();
  });

  // ---- controller ------------------------------------------------------------------------------

  // A pad in the standard mapping: the D-pad or left stick moves the focus to the nearest control
  // that way, A presses it, B closes the update dialog or goes back to Play, the shoulder buttons
  // switch views, Y pins the focused server. A on a drop-down takes it in hand (see picking).
  // Polled only while a pad is connected and the page does not hold still.
  const PAD = { a: 0, b: 1, y: 3, lb: 4, rb: 5, up: 12, down: 13, left: 14, right: 15 };
  const VIEWS = ["play", "settings", "account"];
  let padTimer = 0;
  let padHeld = new Set();
  let padKnown = false; // a pad has connected and the last poll still saw one

  function padDirections(pad) {
    const held = new Set();
    const pressed = (i) => !!(pad.buttons[i] && pad.buttons[i].pressed);
    for (const name of Object.keys(PAD)) if (pressed(PAD[name])) held.add(name);
    const [x, y] = [Number(pad.axes[0]) || 0, Number(pad.axes[1]) || 0];
    if (x < -0.5) held.add("left");
    if (x > 0.5) held.add("right");
    if (y < -0.5) held.add("up");
    if (y > 0.5) held.add("down");
    return held;
  }

  function moveFocus(dir) {
    const scope = topDialog() || document.body;
    const from = document.activeElement && scope.contains(document.activeElement) ? document.activeElement : null;
    const all = focusables(scope).concat(Array.from(scope.querySelectorAll(".srow")));
    const candidates = Array.from(new Set(all)).filter((e) => e !== from && e.getClientRects().length > 0);
    if (!from) {
      if (candidates[0]) candidates[0].focus();
      return;
    }
    const r0 = from.getBoundingClientRect();
    const c0 = [r0.left + r0.width / 2, r0.top + r0.height / 2];
    let best = null;
    let bestScore = Infinity;
    for (const e of candidates) {
      const r = e.getBoundingClientRect();
      const c = [r.left + r.width / 2, r.top + r.height / 2];
      const dx = c[0] - c0[0];
      const dy = c[1] - c0[1];
      const along = { up: -dy, down: dy, left: -dx, right: dx }[dir];
      // Across: how far the two lie apart sideways, edge to edge (a wide row right below a small
      // button is straight below it), with their centres' offset to break ties.
      const vertical = dir === "up" || dir === "down";
      const gap = vertical ? Math.max(0, r.left - r0.right, r0.left - r.right) : Math.max(0, r.top - r0.bottom, r0.top - r.bottom);
      const across = gap + 0.05 * (vertical ? Math.abs(dx) : Math.abs(dy));
      if (along <= 1) continue;
      const score = along + 2 * across;
      if (score < bestScore) {
        bestScore = score;
        best = e;
      }
    }
    if (!best) return;
    if (best.classList.contains("srow")) selectRow(Number(best.dataset.index));
    best.focus();
    best.scrollIntoView({ block: "nearest" });
  }

  // A drop-down's list is the system's own, which a pad cannot open. So A takes the focused one in
  // hand instead: while it is, the D-pad steps through its choices, each step a change as a pick
  // from its list would be (up and left go back, down and right on), and A or B puts it down, as
  // does the focus going elsewhere. Any other button puts it down and does its own work.
  let picking = null;

  function putDown() {
    if (!picking) return;
    picking.classList.remove("is-picking");
    picking = null;
  }

  function stepChoice(select, by) {
    const to = Math.min(select.options.length - 1, Math.max(0, select.selectedIndex + by));
    if (to === select.selectedIndex) return;
    select.selectedIndex = to;
    select.dispatchEvent(new Event("input", { bubbles: true }));
    select.dispatchEvent(new Event("change", { bubbles: true }));
  }

  document.addEventListener("focusout", (event) => {
    if (event.target === picking) putDown();
  });

  function padPressed(name) {
    const dialog = topDialog();
    const direction = name === "up" || name === "down" || name === "left" || name === "right";
    if (picking && picking !== document.activeElement) putDown();
    if (picking) {
      if (direction) {
        stepChoice(picking, name === "up" || name === "left" ? -1 : 1);
        return;
      }
      putDown();
      if (name === "a" || name === "b") return;
    }
    if (direction) {
      moveFocus(name);
    } else if (name === "a") {
      const e = document.activeElement;
      if (e && e.tagName === "SELECT" && !e.disabled) {
        picking = e;
        e.classList.add("is-picking");
        return;
      }
      // A text field needs only the focus (Steam's on-screen keyboard opens on it); a choice is clicked.
      if (e && e !== document.body && (e.tagName !== "INPUT" || e.type === "radio" || e.type === "checkbox")) e.click();
    } else if (name === "y") {
      // Y pins or unpins the server row that has the focus, as F does on the keyboard.
      const e = document.activeElement;
      if (e && e.classList.contains("srow") && ui.serverList.contains(e)) toggleFavourite(Number(e.dataset.index));
    } else if (name === "b") {
      if (dialog === ui.updateModal) closeDialog(ui.updateModal);
      else if (!dialog && ui.body.getAttribute("data-view") !== "play") {
        showView("play");
        ui.navLinks[0].focus();
      }
    } else if ((name === "lb" || name === "rb") && !dialog) {
      const at = VIEWS.indexOf(ui.body.getAttribute("data-view"));
      const next = VIEWS[(at + (name === "rb" ? 1 : VIEWS.length - 1)) % VIEWS.length];
      showView(next);
      const link = ui.navLinks.find((l) => l.classList.contains("nav") && l.getAttribute("data-nav") === next);
      if (link) link.focus();
    }
  }

  function pollPads() {
    const pads = Array.from((navigator.getGamepads && navigator.getGamepads()) || []).filter((p) => p && p.connected);
    if (pads.length === 0) {
      padKnown = false;
      padHeld = new Set();
      padPolling();
      return;
    }
    const held = new Set();
    for (const pad of pads) for (const name of padDirections(pad)) held.add(name);
    for (const name of held) {
      if (!padHeld.has(name)) {
        document.documentElement.classList.add("pad");
        padPressed(name);
      }
    }
    padHeld = held;
  }

  // Nobody presses a pad while the page holds still (html.is-still: minimised, the game running),
  // so the 50 ms poll stops then and starts again when the page comes back. A button held across
  // that stays held: it is not pressed again.
  function padPolling() {
    const wanted = padKnown && !document.documentElement.classList.contains("is-still");
    if (wanted && !padTimer) {
      padTimer = setInterval(pollPads, 50);
    } else if (!wanted && padTimer) {
      clearInterval(padTimer);
      padTimer = 0;
    }
  }
  window.addEventListener("gamepadconnected", () => {
    padKnown = true;
    padPolling();
  });
  new MutationObserver(padPolling).observe(document.documentElement, { attributes: true, attributeFilter: ["class"] });
  // The pointer takes over again: the pad's hints go.
  window.addEventListener("mousemove", () => document.documentElement.classList.remove("pad"));

  on("status", onStatus);
  on("servers", onServers);
  on("progress", onProgress);
  on("game-exited", onGameExited);
  on("update-available", onUpdateAvailable);
  on("server-ping", onServerPing);

  whenReady(boot);
})();
