// The server browser, the play flow, the refresh and the events that move the status line.
import { test } from "node:test";
import assert from "node:assert/strict";
import { pageSuite, T, KEY } from "./lib/harness.mjs";
import { baseline, ok, fail, hold, SERVERS, STATUS_READY } from "./lib/fixtures.mjs";

const suite = pageSuite(import.meta.url);

const READY = "Ready. Pick a server or enter one manually.";
const PLAYING = "Playing. Orvex will clean up when you close Hogwarts Legacy.";
const EXITED = "Hogwarts Legacy closed. Orvex files cleaned up.";

function rowsOf(page) {
  return page.eval(() =>
    Array.from(document.querySelectorAll("#server-list .srow")).map((row) => {
      const cells = Array.from(row.children);
      return {
        cls: row.className,
        name: row.querySelector(".srow__name").textContent,
        featured: row.querySelector(".srow__name").classList.contains("srow__name--featured"),
        address: row.querySelector(".srow__region").textContent,
        region: cells[1].textContent,
        players: cells[2].textContent,
        playersCls: cells[2].className,
        ping: cells[3].textContent,
        pingCls: cells[3].className,
        tags: cells[4].textContent,
        tagsCls: cells[4].className,
      };
    }));
}

const server = (over) => ({
  id: "x", name: "Some Server", address: "host.example:7777", region: "EU", tags: null,
  max_players: 10, players_online: 1, ping_ms: 10, featured: false, ...over,
});

test("server rows: cells, ping classes, counts and the empty list", T, async () => {
  const page = suite.page;
  const cases = [
    { s: server({ ping_ms: 0 }), ping: "—", pingCls: "srow__ping srow__ping--none" },
    { s: server({ ping_ms: -5 }), ping: "—", pingCls: "srow__ping srow__ping--none" },
    { s: server({ ping_ms: 1 }), ping: "1 ms", pingCls: "srow__ping srow__ping--ok" },
    { s: server({ ping_ms: 39 }), ping: "39 ms", pingCls: "srow__ping srow__ping--ok" },
    { s: server({ ping_ms: 40 }), ping: "40 ms", pingCls: "srow__ping srow__ping--mid" },
    { s: server({ ping_ms: 79 }), ping: "79 ms", pingCls: "srow__ping srow__ping--mid" },
    { s: server({ ping_ms: 80 }), ping: "80 ms", pingCls: "srow__ping srow__ping--bad" },
    { s: server({ ping_ms: undefined }), ping: "—", pingCls: "srow__ping srow__ping--none" },
    { s: server({ region: "" }), region: "—" },
    { s: server({ tags: null }), tags: "" },
    { s: server({ tags: [] }), tags: "" },
    { s: server({ tags: ["PvE", "Events"] }), tags: "PvE · Events" },
    { s: server({ players_online: undefined, max_players: undefined }), players: "0 / 0" },
    { s: server({ players_online: 41, max_players: 64 }), players: "41 / 64" },
    { s: server({ featured: true }), featured: true },
    { s: server({ name: undefined, address: null }), name: "", address: "" },
  ];
  await page.load(baseline({ answers: { ListServers: ok(cases.map((c) => c.s)) } }));
  const rows = await rowsOf(page);
  assert.equal(rows.length, cases.length);
  cases.forEach((c, i) => {
    const r = rows[i];
    const want = { cls: "browser__row srow", playersCls: "srow__players", tagsCls: "srow__tags", featured: false };
    for (const k of ["ping", "pingCls", "region", "tags", "players", "featured", "name", "address"]) {
      if (k in c) want[k] = c[k];
    }
    const got = {};
    for (const k of Object.keys(want)) got[k] = r[k];
    assert.deepEqual(got, want, `case ${i}: ${JSON.stringify(c.s)}`);
  });
  await page.expect({ count: `${cases.length} servers` });

  // The count's singular, and the empty list, by "servers" events.
  for (const [list, count, empty] of [
    [[server({})], "1 server", null],
    [[], "0 servers", "No fireplaces lit. Try Refresh."],
    [null, "0 servers", "No fireplaces lit. Try Refresh."],
    [SERVERS, "4 servers", null],
  ]) {
    await page.fake.emit("servers", list);
    await page.expect({ count, emptyLine: empty, rows: list ? list.length : 0 }, JSON.stringify(list));
  }
});

test("server names and addresses with markup show literally and never run", T, async () => {
  const page = suite.page;
  const evil = [
    server({ name: `<img src=x onerror="window.__pwned=1">Bad & "Co" 'x'`, address: "<b>bold</b>&amp;" }),
    server({ name: "</div><script>window.__pwned=2</script>", address: "a'b\"c" }),
  ];
  await page.load(baseline({ answers: { ListServers: ok(evil) } }));
  const rows = await rowsOf(page);
  assert.deepEqual(rows.map((r) => [r.name, r.address]), evil.map((s) => [s.name, s.address]));
  const got = await page.eval(() => ({
    pwned: window.__pwned === undefined ? null : window.__pwned,
    injected: document.querySelectorAll("#server-list img, #server-list script, #server-list b").length,
    cells: Array.from(document.querySelectorAll("#server-list .srow")).map((r) => r.children.length),
  }));
  assert.deepEqual(got, { pwned: null, injected: 0, cells: [5, 5] });
});

test("selecting a row fills the address; a servers event clears the selection but not the field", T, async () => {
  const page = suite.page;
  await page.load(baseline());
  await page.type("#input-server", "typed.example:1");
  await page.click("#server-list .srow:nth-child(3)");
  await page.expect({ selected: 2, server: SERVERS[2].address });
  await page.click("#server-list .srow:nth-child(1)");
  await page.expect({ selected: 0, server: SERVERS[0].address });
  assert.equal(await page.eval(() => document.querySelectorAll(".srow.is-selected").length), 1);
  await page.fake.emit("servers", SERVERS.slice(1));
  await page.expect({ selected: -1, server: SERVERS[0].address, rows: 3 });
});

test("play without an address: an error, the focus in the field, no call", T, async () => {
  const page = suite.page;
  await page.load(baseline());
  for (const typed of ["", "   "]) {
    await page.type("#input-server", typed);
    await page.click("#btn-play");
    await page.expect({
      status: "Enter a server address or pick one from the list.", statusError: true, playDisabled: false, hint: "",
    }, JSON.stringify(typed));
    assert.equal(await page.eval(() => document.activeElement.id), "input-server");
  }
  assert.deepEqual(await page.fake.calls("Play"), []);
});

test("play starts from the button, Enter in either field and a double click, with trimmed values", T, async () => {
  const page = suite.page;
  const cases = [
    { how: "button", server: "  play.example:7777 ", name: "  Elowen  ", want: ["play.example:7777", "Elowen"] },
    { how: "enter in address", server: "a.example:1", name: "", want: ["a.example:1", ""] },
    { how: "enter in name", server: "b.example:2", name: "Nova", want: ["b.example:2", "Nova"] },
    { how: "double click", server: "ignored.example:3", name: "Nova", want: [SERVERS[1].address, "Nova"] },
  ];
  for (const c of cases) {
    await page.load(baseline({ answers: { Play: hold, GetProfile: ok({ display_name: "x" }) } }));
    await page.type("#input-server", c.server);
    await page.type("#input-name", c.name);
    if (c.how === "button") await page.click("#btn-play");
    if (c.how === "enter in address") await page.press("#input-server", KEY.enter);
    if (c.how === "enter in name") await page.press("#input-name", KEY.enter);
    if (c.how === "double click") await page.dblclick("#server-list .srow:nth-child(2)");
    await page.waitFor(() => window.fakeBridge.pending("Play") === 1, [], "Play");
    assert.deepEqual((await page.fake.calls("Play")).map((x) => x.args), [c.want], c.how);
    await page.expect({
      status: "Starting…", statusError: false, playDisabled: true, refreshDisabled: true, hint: "In progress",
    }, c.how);
  }

  // Other keys do nothing.
  await page.load(baseline({ answers: { Play: hold } }));
  await page.type("#input-server", "c.example:4");
  await page.press("#input-server", "x" + KEY.tab);
  await page.press("#input-name", " ");
  await page.settleTasks();
  assert.deepEqual(await page.fake.calls("Play"), []);
});

test("while busy, Play, Enter and double clicks do nothing more; a click only selects", T, async () => {
  const page = suite.page;
  await page.load(baseline({ answers: { Play: hold } }));
  await page.click("#server-list .srow:nth-child(1)");
  await page.click("#btn-play");
  await page.waitFor(() => window.fakeBridge.pending("Play") === 1, [], "Play");
  await page.press("#input-server", KEY.enter);
  await page.press("#input-name", KEY.enter);
  await page.dblclick("#server-list .srow:nth-child(3)");
  // The disabled button takes no click at all.
  await page.eval(() => document.getElementById("btn-play").click());
  await page.click("#server-list .srow:nth-child(2)");
  await page.settleTasks();
  assert.equal((await page.fake.calls("Play")).length, 1);
  await page.expect({ selected: 1, server: SERVERS[1].address, playDisabled: true, hint: "In progress" });
});

test("a play run: events while Play runs, success, game exit", T, async () => {
  const page = suite.page;
  await page.load(baseline({ answers: { Play: hold } }));
  await page.click("#server-list .srow:nth-child(1)");
  await page.click("#btn-play");
  await page.waitFor(() => window.fakeBridge.pending("Play") === 1, [], "Play");

  // What the service sends while it serves the call, in its order.
  const steps = [
    [["status", { ...STATUS_READY, busy: true }], { status: "Starting…", progress: "0%" }],
    [["progress", { percent: 0, status: "Checking install…" }], { status: "Checking install…", progress: "0%" }],
    [["progress", { percent: 5, status: "Checking for Orvex updates…" }], { status: "Checking for Orvex updates…", progress: "5%" }],
    [["progress", { percent: 57, status: "Downloading client files…" }], { status: "Downloading client files…", progress: "57%" }],
    [["progress", { percent: 98, status: "Launching Hogwarts Legacy via Steam…" }], { status: "Launching Hogwarts Legacy via Steam…", progress: "98%" }],
    [["status", { ...STATUS_READY, busy: false }], { status: "Launching Hogwarts Legacy via Steam…", progress: "98%" }],
  ];
  for (const [event, want] of steps) {
    await page.fake.emit(...event);
    await page.expect({ ...want, statusError: false, playDisabled: true }, JSON.stringify(event));
  }
  await page.fake.settle("Play", ok(null));
  await page.waitFor((t) => document.getElementById("status").textContent === t, [PLAYING], "the playing text");
  await page.expect({ statusError: false, playDisabled: true, refreshDisabled: true, hint: "In progress", progress: "98%" });

  // While the game runs, a status event says so in the error style and the page stays busy.
  await page.fake.emit("status", { ...STATUS_READY, game_running: true });
  await page.expect({ status: "Hogwarts Legacy is already running.", statusError: true, playDisabled: true });

  await page.fake.emit("game-exited", null);
  await page.expect({ status: EXITED, statusError: false, playDisabled: false, refreshDisabled: false, hint: "", progress: "0%" });
});

test("a failed Play shows its message and returns the page to idle", T, async () => {
  const page = suite.page;
  const message = "Hogwarts Legacy is already running — close it first";
  await page.load(baseline({
    answers: { Play: { events: [["progress", { percent: 5, status: "Checking for Orvex updates…" }]], error: message } },
  }));
  await page.type("#input-server", "hall.orvex.gg:7777");
  await page.click("#btn-play");
  await page.waitFor(() => window.fakeBridge.settledCount("Play") === 1, [], "Play");
  await page.settleTasks();
  await page.expect({ status: message, statusError: true, playDisabled: false, refreshDisabled: false, hint: "", progress: "0%" });
  // and a plain status afterwards clears the error style
  await page.fake.emit("status", STATUS_READY);
  await page.expect({ status: READY, statusError: false });
});

test("status events: texts, styles, badge and version", T, async () => {
  const page = suite.page;
  await page.load(baseline());
  const cases = [
    { st: { ...STATUS_READY, game_found: false }, want: { status: "Hogwarts Legacy not found. Install it via Steam.", statusError: true } },
    { st: { ...STATUS_READY, game_running: true }, want: { status: "Hogwarts Legacy is already running.", statusError: true } },
    { st: { ...STATUS_READY, channel: "dev", version: "0.1.0" }, want: { status: READY, statusError: false, badge: "dev", version: "v0.1.0" } },
    { st: { ...STATUS_READY, channel: "", version: "" }, want: { badge: "release", version: "v0.1.0" } },
    // not found comes before running
    { st: { ...STATUS_READY, game_found: false, game_running: true }, want: { status: "Hogwarts Legacy not found. Install it via Steam." } },
  ];
  for (const c of cases) {
    await page.fake.emit("status", c.st);
    await page.expect(c.want, JSON.stringify(c.st));
  }

  // Busy: a plain status leaves the line alone.
  await page.fake.answer("Play", hold);
  await page.type("#input-server", "x.example:1");
  await page.click("#btn-play");
  await page.fake.emit("status", STATUS_READY);
  await page.expect({ status: "Starting…", statusError: false });
});

test("progress events set the text and a clamped bar", T, async () => {
  const page = suite.page;
  await page.load(baseline());
  for (const [percent, width] of [[42, "42%"], [-5, "0%"], [150, "100%"], [100, "100%"], [0, "0%"]]) {
    await page.fake.emit("progress", { percent, status: `step ${percent}` });
    await page.expect({ progress: width, status: `step ${percent}`, statusError: false }, String(percent));
  }
  // the bar is measured against the window's width
  // (the width eases there, and its transition may not have begun when the event is handled)
  await page.fake.emit("progress", { percent: 50, status: "half" });
  await page.waitFor(() => document.getElementById("progressfill").getBoundingClientRect().width === 550, [],
    "the bar at half the window's width (550 px)");
});

test("progress events with bytes show them under the bar, in decimal units", T, async () => {
  const page = suite.page;
  await page.load(baseline());
  const base = { percent: 30, status: "Downloading x.pak…" };
  for (const [extra, want] of [
    [{ bytesDone: 84200000, bytesTotal: 402000000, speed: 11300000, secondsLeft: 25 }, "84.2 MB of 402 MB · 11.3 MB/s · 25 s left"],
    [{ bytesDone: 0, bytesTotal: 999, speed: 0 }, "0 B of 999 B"],
    [{ bytesDone: 999960, bytesTotal: 1500000000, speed: 2048 }, "1.0 MB of 1.5 GB · 2.0 kB/s"],
    [{ bytesDone: 5000, bytesTotal: 10000, speed: 500, secondsLeft: 600 }, "5.0 kB of 10.0 kB · 500 B/s · 10 min left"],
    [{ bytesDone: 1, bytesTotal: 2, speed: 1, secondsLeft: 3725 }, "1 B of 2 B · 1 B/s · 1 h 2 min left"],
    [{ bytesDone: 84200000, bytesTotal: 402000000, speed: 11300000, retryIn: 4 }, "84.2 MB of 402 MB · stalled — retrying in 4 s"],
    [{}, ""],  // a step without bytes clears the line
  ]) {
    await page.fake.emit("progress", { ...base, ...extra });
    await page.expect({ transfer: want, status: base.status, progress: "30%" }, want || "no bytes");
  }
});

test("refresh: success renders the answer; failure shows the message around the list's emptiness", T, async () => {
  const page = suite.page;
  const fresh = SERVERS.slice(0, 2);
  await page.load(baseline({
    answers: { RefreshServers: { events: [["servers", fresh]], value: fresh } },
    queues: { RefreshServers: [hold] },
  }));
  await page.click("#server-list .srow:nth-child(3)");
  await page.click("#btn-refresh");
  await page.expect({ status: "Refreshing server list…", statusError: false });
  await page.fake.settle("RefreshServers", { events: [["servers", fresh]], value: fresh });
  await page.waitFor(() => document.getElementById("status").textContent === "Ready.", [], "Ready.");
  await page.expect({ rows: 2, count: "2 servers", selected: -1, statusError: false });
  assert.deepEqual((await page.fake.calls("RefreshServers"))[0].args, []);

  await page.fake.answer("RefreshServers", { events: [["servers", null]], error: "HTTP 503 for https://cdn.orvex.gg/servers.json" });
  await page.click("#btn-refresh");
  await page.waitFor(() => window.fakeBridge.settledCount("RefreshServers") === 2, [], "the failed refresh");
  await page.settleTasks();
  await page.expect({
    status: "Could not reach the server list (HTTP 503 for https://cdn.orvex.gg/servers.json).", statusError: true,
    rows: 0, count: "0 servers", emptyLine: "No fireplaces lit. Try Refresh.",
  });

  // A successful refresh whose answer is null shows an empty list.
  await page.fake.answer("RefreshServers", ok(null));
  await page.click("#btn-refresh");
  await page.waitFor(() => document.getElementById("status").textContent === "Ready.", [], "Ready.");
  await page.expect({ rows: 0, count: "0 servers", statusError: false });
});
