// The server browser: search, filters, sorting, favourites, recent servers, measured pings and
// the drawing of long lists.
import { test } from "node:test";
import assert from "node:assert/strict";
import { pageSuite, T, KEY } from "./lib/harness.mjs";
import { baseline, ok, fail, SERVERS } from "./lib/fixtures.mjs";

const suite = pageSuite(import.meta.url);

const server = (over) => ({
  id: "x", name: "Some Server", address: "host.example:7777", region: "EU West", tags: null,
  max_players: 10, players_online: 1, ping_ms: 10, featured: false, ...over,
});

// Six servers with a spread of names, regions, tags and fill, in the service's order.
const LIST = [
  server({ name: "The Great Hall", address: "hall.orvex.gg:7777", region: "EU West", tags: ["Featured", "Roleplay"], players_online: 64, max_players: 64, ping_ms: 23, featured: true }),
  server({ name: "Château Étoile", address: "etoile.example.fr:7777", region: "EU West", tags: ["PvE"], players_online: 30, max_players: 40, ping_ms: 31 }),
  server({ name: "Hogsmeade Nights", address: "203.0.113.7:7777", region: "US East", tags: ["PvE", "Events"], players_online: 27, max_players: 32, ping_ms: 64 }),
  server({ name: "Forbidden Forest", address: "forest.example.net:7777", region: "Asia Pacific", tags: ["Hardcore"], players_online: 12, max_players: 40, ping_ms: 148 }),
  server({ name: "Duelling Club", address: "duel.example.org:7780", region: "", tags: null, players_online: 0, max_players: 16, ping_ms: 0 }),
  server({ name: "<b>Bold</b> & Co", address: "bold.example:1", region: "US East", tags: ["PvE"], players_online: 3, max_players: 8, ping_ms: 90 }),
];
const NO_FILTERS = { region: "", hide_full: false, hide_empty: false, tags: [] };

function withList(answers = {}, list = LIST) {
  return baseline({ answers: { ListServers: ok(list), ...answers } });
}

// The rows as drawn, in order: name, address line, ping text and the states a player sees.
function rows(page) {
  return page.eval(() =>
    Array.from(document.querySelectorAll("#server-list .srow")).map((r) => ({
      name: r.querySelector(".srow__name").textContent,
      address: r.querySelector(".srow__region").textContent,
      players: r.querySelector(".srow__players").textContent,
      ping: r.querySelector(".srow__ping").textContent,
      fav: r.classList.contains("is-favourite"),
      offline: r.classList.contains("is-offline"),
    })));
}
const names = async (page) => (await rows(page)).map((r) => r.name);
const count = (page) => page.text("#server-count");

test("the search filters by name, address and tags as the player types, folding case and accents", T, async () => {
  const page = suite.page;
  await page.load(withList());
  assert.equal(await count(page), "6 servers");
  const cases = [
    ["hogs", ["Hogsmeade Nights"]],
    ["CHATEAU etoile", ["Château Étoile"]],
    ["étoile", ["Château Étoile"]],
    ["203.0.113", ["Hogsmeade Nights"]],
    ["pve", ["Château Étoile", "Hogsmeade Nights", "<b>Bold</b> & Co"]],
    ["<b>", ["<b>Bold</b> & Co"]],
    ["no such server", []],
    ["", LIST.map((s) => s.name)],
  ];
  for (const [typed, want] of cases) {
    await page.type("#server-search", typed);
    assert.deepEqual(await names(page), want, typed);
    assert.equal(await count(page), typed === "" ? "6 servers" : `${want.length} of 6 servers`, typed);
  }
  await page.type("#server-search", "no such server");
  assert.equal(await page.text("#server-list .empty"), "No servers match.");
  // The search is not a setting: nothing is saved for it.
  assert.equal((await page.fake.calls("SetServerFilters")).length, 0);
});

test("filters by region, fullness and tag combine, are saved, and come back at the next start", T, async () => {
  const page = suite.page;
  await page.load(withList());
  const steps = [
    ["#filter-region", "EU West", { ...NO_FILTERS, region: "EU West" }, ["The Great Hall", "Château Étoile"]],
    ["#filter-full", true, { ...NO_FILTERS, region: "EU West", hide_full: true }, ["Château Étoile"]],
    ["#filter-region", "", { ...NO_FILTERS, hide_full: true }, ["Château Étoile", "Hogsmeade Nights", "Forbidden Forest", "Duelling Club", "<b>Bold</b> & Co"]],
    ["#filter-empty", true, { ...NO_FILTERS, hide_full: true, hide_empty: true }, ["Château Étoile", "Hogsmeade Nights", "Forbidden Forest", "<b>Bold</b> & Co"]],
    ["#filter-tag", "PvE", { ...NO_FILTERS, hide_full: true, hide_empty: true, tags: ["PvE"] }, ["Château Étoile", "Hogsmeade Nights", "<b>Bold</b> & Co"]],
  ];
  for (const [css, value, saved, want] of steps) {
    await page.eval((c, v) => {
      const e = document.querySelector(c);
      if (typeof v === "boolean") e.click();
      else {
        e.value = v;
        e.dispatchEvent(new Event("change", { bubbles: true }));
      }
    }, css, value);
    await page.settleTasks();
    assert.deepEqual(await names(page), want, `${css} ${value}`);
    assert.deepEqual((await page.fake.calls("SetServerFilters")).at(-1).args, [saved], `${css} ${value}`);
  }
  assert.equal(await count(page), "3 of 6 servers");
  // The region and tag choices are those the list offers, sorted.
  const choices = await page.eval(() => ["#filter-region", "#filter-tag"].map((c) =>
    Array.from(document.querySelector(c).options).map((o) => o.textContent)));
  assert.deepEqual(choices, [["Any region", "Asia Pacific", "EU West", "US East"],
    ["Any tag", "Events", "Featured", "Hardcore", "PvE", "Roleplay"]]);

  // The next start reads them back from the service and shows them on the controls.
  const remembered = { region: "US East", hide_full: false, hide_empty: true, tags: ["PvE"] };
  await page.load(withList({ GetServerBrowser: ok({ favourites: [], recent: [], filters: remembered }) }));
  assert.deepEqual(await names(page), ["Hogsmeade Nights", "<b>Bold</b> & Co"]);
  assert.deepEqual(await page.eval(() => [document.getElementById("filter-region").value, document.getElementById("filter-tag").value,
    document.getElementById("filter-full").checked, document.getElementById("filter-empty").checked]), ["US East", "PvE", false, true]);
  assert.equal(await count(page), "2 of 6 servers");

  // A failed save says so; the filter still applies.
  await page.fake.answer("SetServerFilters", fail("could not save the settings"));
  await page.click("#filter-region");
  await page.eval(() => {
    const e = document.getElementById("filter-region");
    e.value = "";
    e.dispatchEvent(new Event("change", { bubbles: true }));
  });
  await page.settleTasks();
  assert.deepEqual(await page.status(), { text: "could not save the settings", error: true });
  assert.deepEqual(await names(page), ["Château Étoile", "Hogsmeade Nights", "<b>Bold</b> & Co"]);
});

test("column titles sort by click and by keyboard; the second reverses, the third restores", T, async () => {
  const page = suite.page;
  await page.load(withList());
  const service = LIST.map((s) => s.name);
  assert.deepEqual(await names(page), service, "the service's order by default");
  const byPlayers = ["The Great Hall", "Château Étoile", "Hogsmeade Nights", "Forbidden Forest", "<b>Bold</b> & Co", "Duelling Club"];
  const byPing = ["The Great Hall", "Château Étoile", "Hogsmeade Nights", "<b>Bold</b> & Co", "Forbidden Forest", "Duelling Club"];
  const steps = [
    ["players", "click", byPlayers, "Players, sorted descending"],
    ["players", "click", [...byPlayers].reverse(), "Players, sorted ascending"],
    ["players", "click", service, null],
    ["ping", "enter", byPing, "Ping, sorted ascending"],
    // a server without a figure stays last either way
    ["ping", "space", ["Forbidden Forest", "<b>Bold</b> & Co", "Hogsmeade Nights", "Château Étoile", "The Great Hall", "Duelling Club"], "Ping, sorted descending"],
    ["name", "click", ["<b>Bold</b> & Co", "Château Étoile", "Duelling Club", "Forbidden Forest", "Hogsmeade Nights", "The Great Hall"], "Server, sorted ascending"],
    ["region", "click", ["Forbidden Forest", "The Great Hall", "Château Étoile", "Hogsmeade Nights", "<b>Bold</b> & Co", "Duelling Club"], "Region, sorted ascending"],
  ];
  for (const [key, how, want, label] of steps) {
    const css = `.browser__sort[data-sort="${key}"]`;
    if (how === "click") await page.click(css);
    else await page.press(css, how === "enter" ? KEY.enter : " ");
    assert.deepEqual(await names(page), want, `${key} ${how}`);
    assert.equal(await page.eval((c) => document.querySelector(c).getAttribute("aria-label"), css), label, `${key} ${how}`);
  }
  // The head keeps its titles.
  assert.equal((await page.text(".browser__head")).trim(), "ServerRegionPlayersPingTags");
});

test("a star pins a server first; a favourite the list no longer holds stays, offline, with its address", T, async () => {
  const page = suite.page;
  const forest = LIST[3];
  const pinned = [{ address: forest.address, name: forest.name }];
  await page.load(withList({ SetFavourite: ok(pinned) }));
  const star = `.srow__fav[data-index="3"]`;
  assert.deepEqual(await page.eval((c) => {
    const b = document.querySelector(c);
    return [b.tagName, b.getAttribute("aria-label"), b.getAttribute("aria-pressed")];
  }, star), ["BUTTON", "Favourite Forbidden Forest", "false"]);
  // Each star stands level with its row, also once the rows grow on a handheld's screen.
  const level = () => page.eval(() => Array.from(document.querySelectorAll(".srow__fav")).every((b) => {
    const row = document.getElementById("srow-" + b.dataset.index).getBoundingClientRect();
    const r = b.getBoundingClientRect();
    return Math.abs(r.top - row.top) < 1 && Math.abs(r.bottom - row.bottom) < 1;
  }));
  assert.equal(await level(), true, "stars level with their rows");
  await page.eval(() => document.documentElement.classList.add("gamescope"));
  await page.waitFor(() => Array.from(document.querySelectorAll(".srow__fav")).every((b) =>
    Math.abs(b.getBoundingClientRect().top - document.getElementById("srow-" + b.dataset.index).getBoundingClientRect().top) < 1),
  [], "the stars to follow the taller rows");
  await page.eval(() => document.documentElement.classList.remove("gamescope"));
  await page.waitFor(() => Array.from(document.querySelectorAll(".srow__fav")).every((b) =>
    Math.abs(b.getBoundingClientRect().top - document.getElementById("srow-" + b.dataset.index).getBoundingClientRect().top) < 1),
  [], "the stars to follow the rows back");
  await page.click(star);
  await page.waitFor(() => document.querySelector("#srow-3.is-favourite"), [], "the row to be pinned");
  assert.deepEqual((await page.fake.calls("SetFavourite")).map((c) => c.args), [[forest.address, forest.name, true]]);
  assert.deepEqual((await names(page))[0], "Forbidden Forest", "favourites stand first");
  assert.equal(await page.eval((c) => document.querySelector(c).getAttribute("aria-pressed"), star), "true");

  // A sort keeps favourites first too.
  await page.click('.browser__sort[data-sort="name"]');
  assert.deepEqual((await names(page)).slice(0, 2), ["Forbidden Forest", "<b>Bold</b> & Co"]);
  await page.click('.browser__sort[data-sort="name"]');
  await page.click('.browser__sort[data-sort="name"]');

  // A reload of the list without the server: it stays, offline, and can still be chosen.
  const evilName = '<img src=x onerror="window.__pwned=1">Old';
  await page.fake.emit("servers", LIST.filter((s) => s !== forest));
  await page.settleTasks();
  let shown = await rows(page);
  assert.deepEqual(shown[0], { name: "Forbidden Forest", address: forest.address, players: "Offline", ping: "—", fav: true, offline: true });
  assert.equal(await count(page), "6 servers");
  await page.click("#server-list .srow:nth-child(1)");
  assert.equal(await page.value("#input-server"), forest.address);

  // The next start finds favourites through the service, named as they were saved, as text.
  await page.load(withList({ GetServerBrowser: ok({ favourites: [...pinned, { address: "gone.example:1", name: evilName }], recent: [], filters: NO_FILTERS }) },
    LIST.filter((s) => s !== forest)));
  shown = await rows(page);
  assert.deepEqual(shown.slice(0, 2).map((r) => [r.name, r.address, r.offline]),
    [["Forbidden Forest", forest.address, true], [evilName, "gone.example:1", true]]);
  assert.equal(await page.eval(() => (window.__pwned === undefined ? 0 : 1) + document.querySelectorAll("#server-list img").length), 0);

  // Unpinning by the keyboard: F on the focused row.
  await page.fake.answer("SetFavourite", ok([{ address: "gone.example:1", name: evilName }]));
  await page.eval(() => document.getElementById("srow-5").focus());
  await page.press("#srow-5", "f");
  await page.waitFor(() => document.querySelector("#server-list .srow .srow__name").textContent.endsWith("Old"), [], "the offline row to go");
  assert.deepEqual((await page.fake.calls("SetFavourite")).map((c) => c.args), [[forest.address, "Forbidden Forest", false]]);
  assert.deepEqual((await names(page)).slice(0, 1), [evilName]);
  assert.equal(await count(page), "6 servers");

  // Only favourites, on request.
  await page.eval(() => {
    const s = document.getElementById("server-show");
    s.value = "favourites";
    s.dispatchEvent(new Event("change"));
  });
  assert.deepEqual(await names(page), [evilName]);
  assert.equal(await count(page), "1 of 6 servers");
});

test("recently played lists the last servers newest first, with when", T, async () => {
  const page = suite.page;
  const ago = (min) => new Date(Date.now() - min * 60_000).toISOString().replace(/\.\d+Z$/, "Z");
  const recent = [
    { address: LIST[2].address, name: LIST[2].name, played_at: ago(5) },
    { address: "typed.example:9", played_at: ago(180) },
    { address: LIST[0].address, name: LIST[0].name, played_at: ago(60 * 24 * 2) },
  ];
  await page.load(withList({ GetServerBrowser: ok({ favourites: [], recent, filters: NO_FILTERS }) }));
  assert.equal(await count(page), "6 servers", "a recent server the list lacks shows only among the recent ones");
  await page.eval(() => {
    const s = document.getElementById("server-show");
    s.value = "recent";
    s.dispatchEvent(new Event("change"));
  });
  assert.deepEqual((await rows(page)).map((r) => [r.name, r.address, r.offline]), [
    ["Hogsmeade Nights", LIST[2].address + " · 5 min ago", false],
    ["typed.example:9", "typed.example:9 · 3 h ago", true],
    ["The Great Hall", LIST[0].address + " · 2 d ago", false],
  ]);
  assert.equal(await count(page), "3 of 7 servers");
});

test("pings are the server's figure until this machine's measurement for the rows in sight arrives", T, async () => {
  const page = suite.page;
  await page.load(withList());
  await page.waitFor(() => window.fakeBridge.calls("MeasurePings").length > 0, [], "a measurement to be asked for");
  assert.deepEqual((await page.fake.calls("MeasurePings"))[0].args, [LIST.map((s) => s.address)]);
  const cell = () => page.eval(() => {
    const c = document.querySelector("#srow-0 .srow__ping");
    return [c.textContent, c.className, c.title, getComputedStyle(c, "::after").content];
  });
  assert.deepEqual(await cell(), ["23 ms", "srow__ping srow__ping--ok", "The server's own figure", '"listed"']);
  await page.fake.emit("server-ping", { address: LIST[0].address, ping_ms: 97 });
  await page.fake.emit("server-ping", { address: LIST[1].address, ping_ms: null });
  assert.deepEqual(await cell(), ["97 ms", "srow__ping srow__ping--bad is-measured", "Measured from this machine", '"measured"']);
  assert.equal(await page.text("#srow-1 .srow__ping"), "31 ms", "no answer: the server's figure stands");

  // Leaving the view stops what is left; coming back asks only for what has no figure yet.
  await page.click('.nav[data-nav="settings"]');
  await page.waitFor(() => { const c = window.fakeBridge.calls("MeasurePings"); return c[c.length - 1].args[0].length === 0; }, [], "an empty ask");
  await page.click('.nav[data-nav="play"]');
  await page.waitFor(() => window.fakeBridge.calls("MeasurePings").at(-1).args[0].length > 0, [], "a new ask");
  assert.deepEqual((await page.fake.calls("MeasurePings")).at(-1).args, [LIST.slice(2).map((s) => s.address)]);
});

test("a list of 5,000 servers draws only the rows in sight and keeps the keyboard and selection working", T, async () => {
  const page = suite.page;
  const many = Array.from({ length: 5000 }, (_, i) => server({ id: "s" + i, name: `Server ${i}`, address: `10.0.${i >> 8}.${i & 255}:7777`, players_online: 5000 - i }));
  await page.load(withList({}, many));
  assert.equal(await count(page), "5000 servers");
  const state = () => page.eval(() => {
    const list = document.getElementById("server-list");
    const rows = list.querySelectorAll(".srow");
    return { drawn: rows.length, focus: document.activeElement.id, selected: document.querySelector(".srow.is-selected")?.id || null,
      address: document.getElementById("input-server").value, setsize: rows[0].getAttribute("aria-setsize") };
  });
  const first = await state();
  assert.ok(first.drawn > 5 && first.drawn < 60, `drawn ${first.drawn}`);
  assert.equal(first.setsize, "5000");
  await page.eval(() => document.getElementById("srow-0").focus());
  await page.press("#srow-0", "\uE010"); // End
  assert.deepEqual(await state(), { ...first, drawn: (await state()).drawn, focus: "srow-4999", selected: "srow-4999", address: many[4999].address });
  await page.press("#srow-4999", "\uE013"); // Up
  assert.equal((await state()).selected, "srow-4998");
  // Scrolled by a lot, then a little either way, the drawn rows are consecutive servers in
  // order, the middle of the view shows one, and each star stands level with its row.
  const drawnRows = () => page.eval(() => {
    const nums = Array.from(document.querySelectorAll("#server-list .srow"), (r) => Number(r.querySelector(".srow__name").textContent.split(" ")[1]));
    const view = document.querySelector(".browser__scroll").getBoundingClientRect();
    const middle = document.elementFromPoint(view.left + view.width / 2, view.top + view.height / 2);
    return { consecutive: nums.every((n, k) => k === 0 || n === nums[k - 1] + 1), middle: !!(middle && middle.closest(".srow")),
      level: Array.from(document.querySelectorAll(".srow__fav")).every((b) => Math.abs(b.getBoundingClientRect().top -
        document.getElementById("srow-" + b.dataset.index).getBoundingClientRect().top) < 1) };
  });
  for (const by of [-150000, -130, 70]) {
    await page.eval((d) => { document.querySelector(".browser__scroll").scrollTop += d; }, by);
    await page.wd.executeAsync((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
    assert.deepEqual(await drawnRows(), { consecutive: true, middle: true, level: true }, `scrolled by ${by}`);
  }
  await page.type("#server-search", "server 4242");
  assert.deepEqual(await names(page), ["Server 4242"]);
  assert.equal(await count(page), "1 of 5000 servers");
});

// What a player sees: favourites pinned first (one offline), a search under way, filters set.
test("screenshots of the browser with favourites, a search and filters", T, async () => {
  const page = suite.page;
  const list = [
    ...LIST,
    server({ name: "Ravenclaw Tower", address: "tower.example.eu:7777", region: "EU West", tags: ["PvE", "Roleplay"], players_online: 18, max_players: 48, ping_ms: 41 }),
    server({ name: "Hufflepuff Hollow", address: "hollow.example.eu:7777", region: "EU North", tags: ["Casual", "PvE"], players_online: 9, max_players: 24, ping_ms: 52 }),
    server({ name: "Slytherin Dungeons", address: "dungeons.example.com:7777", region: "US West", tags: ["PvP"], players_online: 33, max_players: 40, ping_ms: 112 }),
  ];
  const favourites = [
    { address: LIST[2].address, name: LIST[2].name },
    { address: "old-keep.example:7777", name: "The Old Keep" },
  ];
  await page.load(withList({ GetServerBrowser: ok({ favourites, recent: [], filters: NO_FILTERS }) }, list));
  await page.fake.emit("server-ping", { address: LIST[0].address, ping_ms: 18 });
  await page.fake.emit("server-ping", { address: LIST[2].address, ping_ms: 71 });
  await page.click("#server-list .srow:nth-child(2)");
  await page.screenshot("browser-favourites");
  await page.type("#server-search", "pve");
  await page.eval(() => {
    const r = document.getElementById("filter-region");
    r.value = "EU West";
    r.dispatchEvent(new Event("change"));
    document.getElementById("filter-full").click();
  });
  await page.click('.browser__sort[data-sort="players"]');
  await page.screenshot("browser-search-filters");
});
