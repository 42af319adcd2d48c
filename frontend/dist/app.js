// Orvex Launcher — the page's script. It drives the document through the bridge that the window
// shell places in the head: window.orvex.app (one method per service operation, each returning a
// promise that rejects with the error's message text) and window.orvex.runtime (events, minimise,
// quit). Nothing from the service is ever parsed as markup.
(function () {
  "use strict";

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

  function pingClass(p) {
    const ms = Number(p);
    if (!(ms > 0)) return "srow__ping--none";
    if (ms < 40) return "srow__ping--ok";
    if (ms < 80) return "srow__ping--mid";
    return "srow__ping--bad";
  }

  function showEmptyList(text) {
    ui.serverList.replaceChildren();
    const line = el("div", text);
    line.className = "empty";
    // The list's one entry says why it has no servers; it cannot be chosen.
    line.setAttribute("role", "option");
    line.setAttribute("aria-disabled", "true");
    line.setAttribute("aria-selected", "false");
    ui.serverList.appendChild(line);
  }

  function serverRow(s, i) {
    const row = el("div");
    row.className = "browser__row srow" + (i === selectedIdx ? " is-selected" : "");
    row.id = "srow-" + i;
    row.setAttribute("role", "option");
    row.setAttribute("aria-selected", i === selectedIdx ? "true" : "false");
    row.tabIndex = -1;

    const nameClass = "srow__name" + (s.featured ? " srow__name--featured" : "");
    const main = el("div");
    main.innerHTML =
      '<div class="' + nameClass + '">' + escapeHtml(s.name) + "</div>" +
      '<div class="srow__region">' + escapeHtml(s.address) + "</div>";

    const region = el("div", s.region || "—");

    const players = el("div", (s.players_online || 0) + " / " + (s.max_players || 0));
    players.className = "srow__players";

    const pingMs = Number(s.ping_ms) || 0;
    const ping = el("div", pingMs > 0 ? pingMs + " ms" : "—");
    ping.className = "srow__ping " + pingClass(pingMs);

    const tags = el("div", Array.isArray(s.tags) ? s.tags.map(textOf).join(" · ") : "");
    tags.className = "srow__tags";

    row.dataset.index = String(i);
    row.append(main, region, players, ping, tags);
    return row;
  }

  function renderServers() {
    const hadFocus = ui.serverList.contains(document.activeElement);
    ui.serverList.replaceChildren();
    if (servers.length === 0) {
      showEmptyList("No fireplaces lit. Try Refresh.");
      ui.serverCount.textContent = "0 servers";
      return;
    }
    ui.serverCount.textContent = servers.length + (servers.length === 1 ? " server" : " servers");
    servers.forEach((s, i) => ui.serverList.appendChild(serverRow(s || {}, i)));
    const stop = rovingStop();
    if (hadFocus && stop) stop.focus();
  }

  // The list is one stop for Tab: the selected row, else the first; the arrow keys move within.
  function rovingStop() {
    const rows = ui.serverList.querySelectorAll(".srow");
    rows.forEach((row) => { row.tabIndex = -1; });
    const stop = rows[selectedIdx >= 0 && selectedIdx < rows.length ? selectedIdx : 0] || null;
    if (stop) stop.tabIndex = 0;
    return stop;
  }

  function selectRow(idx) {
    selectedIdx = idx;
    if (idx >= 0 && idx < servers.length) {
      ui.inputServer.value = textOf(servers[idx] && servers[idx].address);
    }
    ui.serverList.querySelectorAll(".srow").forEach((row, i) => {
      row.classList.toggle("is-selected", i === idx);
      row.setAttribute("aria-selected", i === idx ? "true" : "false");
    });
    rovingStop();
  }

  async function refreshServers() {
    setStatus("Refreshing server list…");
    try {
      const list = await call("RefreshServers");
      servers = Array.isArray(list) ? list : [];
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
    servers = Array.isArray(list) ? list : [];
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
      const list = await call("ListServers");
      if (Array.isArray(list) && list.length > 0) {
        servers = list;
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
  // Arrows, Home and End move the selection; Space chooses the row as a click does and Enter
  // plays it as a double click does.
  const LIST_KEYS = { ArrowDown: 1, ArrowUp: -1, Home: -Infinity, End: Infinity };
  ui.serverList.addEventListener("keydown", (event) => {
    if (event.altKey || event.ctrlKey || event.metaKey) return;
    const rows = ui.serverList.querySelectorAll(".srow");
    const at = rowIndexOf(event);
    if (at < 0 || rows.length === 0) return;
    if (event.key in LIST_KEYS) {
      event.preventDefault();
      const step = LIST_KEYS[event.key];
      const to = Math.min(rows.length - 1, Math.max(0, Number.isFinite(step) ? at + step : step > 0 ? rows.length - 1 : 0));
      selectRow(to);
      rows[to].focus();
      rows[to].scrollIntoView({ block: "nearest" });
    } else if (event.key === " " || event.key === "Enter") {
      event.preventDefault();
      selectRow(at);
      if (event.key === "Enter") doPlay();
    }
  });
  ui.serverList.addEventListener("dblclick", (event) => {
    const i = rowIndexOf(event);
    if (i < 0) return;
    selectRow(i);
    doPlay();
  });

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

  document.addEventListener("visibilitychange", updateStillness);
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
  // switch views. Polled only while a pad is connected and the page does not hold still.
  const PAD = { a: 0, b: 1, lb: 4, rb: 5, up: 12, down: 13, left: 14, right: 15 };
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
      const across = dir === "up" || dir === "down" ? Math.abs(dx) : Math.abs(dy);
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

  function padPressed(name) {
    const dialog = topDialog();
    if (name === "up" || name === "down" || name === "left" || name === "right") {
      moveFocus(name);
    } else if (name === "a") {
      const e = document.activeElement;
      // A text field needs only the focus (Steam's on-screen keyboard opens on it); a choice is clicked.
      if (e && e !== document.body && (e.tagName !== "INPUT" || e.type === "radio")) e.click();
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

  whenReady(boot);
})();
