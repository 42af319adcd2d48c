// Start-up: waiting for the bridge, the boot sequence, the router, the profile display, the
// sign-in overlay and the window buttons.
import { test } from "node:test";
import assert from "node:assert/strict";
import { pageSuite, T, KEY } from "./lib/harness.mjs";
import { baseline, ok, fail, hold, SERVERS, PROFILE, STATUS_READY } from "./lib/fixtures.mjs";

const suite = pageSuite(import.meta.url);

// The calls of the start-up, without the measuring of pings that follows it on its own time.
const bootOps = async (page) => (await page.fake.ops()).filter((op) => op !== "MeasurePings");
const BOOT_OPS = ["GetProfile", "GetLastServer", "GetLastPlayer", "GetServerBrowser", "ListServers", "GetStatus"];

test("boot asks the service one step at a time, in order", T, async () => {
  const page = suite.page;
  const queues = {};
  for (const op of BOOT_OPS) queues[op] = [hold];
  await page.load(baseline({ queues }), { waitForBoot: false });
  await page.waitFor(() => window.fakeBridge.pending() === 1, [], "the first call");
  for (let i = 0; i < BOOT_OPS.length; i++) {
    assert.deepEqual(await page.fake.ops(), BOOT_OPS.slice(0, i + 1), `only steps up to ${BOOT_OPS[i]} have started`);
    const answer = { GetProfile: ok(PROFILE), GetLastServer: ok("eu.example.net:7777"), GetLastPlayer: ok("Elowen Thorne"),
      GetServerBrowser: ok(null), ListServers: ok(SERVERS), GetStatus: ok(STATUS_READY) }[BOOT_OPS[i]];
    assert.equal(await page.fake.settle(BOOT_OPS[i], answer), true);
    if (i + 1 < BOOT_OPS.length) {
      await page.waitFor((n) => window.fakeBridge.ops().length === n, [i + 2], `step ${i + 2}`);
    }
  }
  await page.waitFor(() => window.fakeBridge.settledCount("GetStatus") === 1, [], "the last step");
  await page.settleTasks();
  for (const op of BOOT_OPS) {
    assert.deepEqual((await page.fake.calls(op))[0].args, [], `${op} takes no arguments`);
  }
  await page.expect({ server: "eu.example.net:7777", rows: 4, count: "4 servers", login: false });
});

test("boot absorbs the failure of each step and goes on", T, async () => {
  const page = suite.page;
  const cases = [
    {
      failing: "GetProfile",
      want: { chipName: "Guest", chipSub: "Not signed in", name: "Elowen Thorne", login: true, rows: 4,
        status: "Ready. Pick a server or enter one manually." },
    },
    { failing: "GetLastServer", want: { server: "", name: "Elowen Thorne", rows: 4, login: false } },
    { failing: "GetLastPlayer", want: { name: "Elowen Thorne", chipName: "Elowen Thorne", login: false } },
    // no favourites, recent servers or filters: the list as it is
    { failing: "GetServerBrowser", want: { rows: 4, count: "4 servers", login: false } },
    {
      failing: "ListServers",
      want: { rows: 0, emptyLine: "Couldn't reach the server list.", count: "Loading…", login: false,
        status: "Ready. Pick a server or enter one manually." },
    },
    // Without an answer and before any "status" event the line keeps its first text.
    {
      failing: "GetStatus",
      want: { status: "Initialising…", statusError: false, badge: "release", version: "", rows: 4, login: false },
    },
  ];
  for (const c of cases) {
    await page.load(baseline({ answers: { GetLastServer: ok("hall.orvex.gg:7777"), [c.failing]: fail("boom") } }));
    assert.deepEqual(await bootOps(page), BOOT_OPS, `${c.failing} failing: every step still runs`);
    await page.expect(c.want, `${c.failing} failing`);
  }

  // All of them at once.
  const all = {};
  for (const op of BOOT_OPS) all[op] = fail("service down");
  await page.load({ answers: all });
  assert.deepEqual(await page.fake.ops(), BOOT_OPS);
  await page.expect({
    chipName: "Guest", server: "", name: "", emptyLine: "Couldn't reach the server list.",
    status: "Initialising…", statusError: false, version: "", login: true,
  });
});

test("boot shows the status it reads, as a status event would", T, async () => {
  const page = suite.page;
  const cases = [
    { st: { ...STATUS_READY, game_found: false, game_root: "" },
      want: { status: "Hogwarts Legacy not found. Install it via Steam.", statusError: true } },
    { st: { ...STATUS_READY, game_running: true },
      want: { status: "Hogwarts Legacy is already running.", statusError: true } },
    { st: STATUS_READY,
      want: { status: "Ready. Pick a server or enter one manually.", statusError: false, badge: "release", version: "v0.1.0" } },
    { st: { ...STATUS_READY, channel: "staging", version: "0.3.1" }, want: { badge: "staging", version: "v0.3.1" } },
    { st: { ...STATUS_READY, channel: "", version: "" }, want: { badge: "release", version: "v0.1.0" } },
  ];
  for (const c of cases) {
    await page.load(baseline({ answers: { GetStatus: ok(c.st) } }));
    await page.expect(c.want, JSON.stringify(c.st));
  }
});

test("start-up fills the address and name fields by their rules", T, async () => {
  const page = suite.page;
  const cases = [
    { what: "profile name wins over the last player",
      profile: { display_name: "Ada" }, lastServer: "", lastPlayer: "Bob", want: { name: "Ada", server: "" } },
    { what: "last player when the profile has no name",
      profile: {}, lastServer: "hall.orvex.gg:7777", lastPlayer: "Bob", want: { name: "Bob", server: "hall.orvex.gg:7777" } },
    { what: "typed text survives the profile and the last player, the last server replaces typed text",
      typed: { name: "Zed", server: "typed.example:1" },
      profile: { display_name: "Ada" }, lastServer: "hall.orvex.gg:7777", lastPlayer: "Bob",
      want: { name: "Zed", server: "hall.orvex.gg:7777" } },
    { what: "an empty last server leaves typed text",
      typed: { name: "", server: "typed.example:1" },
      profile: {}, lastServer: "", lastPlayer: "", want: { name: "", server: "typed.example:1" } },
  ];
  for (const c of cases) {
    const config = baseline({
      answers: { GetProfile: ok(c.profile), GetLastServer: ok(c.lastServer), GetLastPlayer: ok(c.lastPlayer) },
      queues: c.typed ? { GetProfile: [hold] } : {},
    });
    await page.load(config, { waitForBoot: !c.typed });
    if (c.typed) {
      await page.waitFor(() => window.fakeBridge.pending("GetProfile") === 1, [], "GetProfile");
      // The sign-in overlay is not up yet: the fields can be typed into.
      if (c.typed.server) await page.type("#input-server", c.typed.server);
      if (c.typed.name) await page.type("#input-name", c.typed.name);
      await page.fake.settle("GetProfile", ok(c.profile));
      await page.waitFor(() => window.fakeBridge.settledCount("GetStatus") > 0, [], "boot");
    }
    await page.expect(c.want, c.what);
  }
});

test("the page waits for the service object, subscribing at once", T, async () => {
  const page = suite.page;
  await page.load(baseline({ appAbsent: true }), { waitForBoot: false });
  assert.deepEqual(await page.fake.subscribed(),
    { status: 1, servers: 1, progress: 1, "game-exited": 1, "update-available": 1, "server-ping": 1 });
  assert.deepEqual(await page.fake.ops(), []);
  await page.expect({ status: "Initialising…", count: "Loading…", rows: 0, emptyLine: null, view: "play" });
  // The page looks again every 50 ms, so the object's late arrival starts boot.
  await page.fake.attachApp();
  await page.waitFor(() => window.fakeBridge.settledCount("GetStatus") > 0, [], "boot after the object appears");
  assert.deepEqual(await bootOps(page), BOOT_OPS);
  await page.expect({ rows: 4, status: "Ready. Pick a server or enter one manually." });
});

test("an empty list at start waits for the servers event", T, async () => {
  const page = suite.page;
  await page.load(baseline({ answers: { ListServers: ok([]) } }));
  await page.expect({ count: "Loading…", emptyLine: "Loading server list…", rows: 0 });
  await page.fake.emit("servers", SERVERS.slice(0, 1));
  await page.expect({ count: "1 server", emptyLine: null, rows: 1 });

  // The event can also land while boot is still on its way to ListServers; the empty answer that
  // follows must not put "Loading…" back over the list the event brought.
  await page.load(baseline({ answers: { ListServers: ok([]) }, queues: { ListServers: [hold] } }), { waitForBoot: false });
  await page.waitFor(() => window.fakeBridge.pending("ListServers") === 1, [], "ListServers");
  await page.fake.emit("servers", null);
  await page.fake.settle("ListServers", ok([]));
  await page.waitFor(() => window.fakeBridge.settledCount("GetStatus") > 0, [], "boot");
  await page.expect({ count: "0 servers", emptyLine: "No fireplaces lit. Try Refresh.", rows: 0 });
});

test("the router shows one view and marks its navigation entry", T, async () => {
  const page = suite.page;
  await page.load(baseline());
  await page.expect({ view: "play" });
  const cases = [
    { click: '.nav[data-nav="settings"]', view: "settings", active: "settings" },
    { click: '.nav[data-nav="account"]', view: "account", active: "account" },
    { click: '.nav[data-nav="play"]', view: "play", active: "play" },
    // The chip opens the account view and marks the Account entry, never itself.
    { click: "#userchip", view: "account", active: "account" },
    { click: '.nav[data-nav="play"]', view: "play", active: "play" },
  ];
  for (const c of cases) {
    await page.click(c.click);
    const got = await page.eval(() => ({
      view: document.body.getAttribute("data-view"),
      active: Array.from(document.querySelectorAll(".nav--active")).map((n) => n.getAttribute("data-nav")),
      chipMarked: document.getElementById("userchip").classList.contains("nav--active"),
      shown: Array.from(document.querySelectorAll(".view")).filter((v) => getComputedStyle(v).display !== "none")
        .map((v) => v.getAttribute("data-view")),
      href: location.href,
    }));
    assert.deepEqual(
      { view: got.view, active: got.active, chipMarked: got.chipMarked, shown: got.shown },
      { view: c.view, active: [c.active], chipMarked: false, shown: [c.view] },
      `after clicking ${c.click}`,
    );
    assert.ok(!got.href.includes("#"), "the links' own navigation is suppressed");
  }
  // Every showing of the settings view loads it afresh.
  await page.settleTasks();
  assert.equal((await page.fake.calls("GetSettings")).length, 1);
});

test("the profile shows in the chip and the account header", T, async () => {
  const page = suite.page;
  const signedIn = "2026-03-14T18:20:00Z";
  const cases = [
    { p: {}, want: { chipName: "Guest", chipSub: "Not signed in", chipLetter: "W", profileSub: "Local profile · not signed in", login: true } },
    { p: { display_name: "Ada" },
      want: { chipName: "Ada", chipSub: "Local profile", chipLetter: "A", profileName: "Ada", profileSub: "Local profile · not signed in", login: false } },
    { p: { display_name: "Ada", signed_in_at: signedIn },
      want: { chipSub: "Local profile", profileSub: "Local profile · signed in DATE", login: false } },
    { p: { display_name: "Ada", discord_handle: "@merlin", signed_in_at: signedIn },
      want: { chipName: "Ada", chipSub: "@merlin", chipLetter: "m", profileLetter: "m", profileSub: "Linked to Discord · @merlin" } },
    { p: { display_name: "Ada", discord_handle: "@" }, want: { chipSub: "@", chipLetter: "W" } },
    { p: { discord_id: "81234" }, want: { chipName: "Guest", chipSub: "Not signed in", chipLetter: "W", login: true } },
    { p: { discord_handle: "rowan" }, want: { chipName: "Guest", chipSub: "rowan", chipLetter: "r", login: true } },
    { p: { display_name: "élan" }, want: { chipLetter: "é" } },
    { p: { display_name: "🦉 Owl" }, want: { chipLetter: "🦉" } },
    { p: { display_name: "Ada", signed_in_at: "sometime" }, want: { profileSub: "Local profile · signed in sometime" } },
  ];
  for (const c of cases) {
    await page.load(baseline({ answers: { GetProfile: ok(c.p) } }));
    const want = { ...c.want };
    if (want.profileSub && want.profileSub.endsWith("DATE")) {
      const date = await page.eval((s) => new Date(s).toLocaleDateString(undefined, { dateStyle: "short" }), signedIn);
      want.profileSub = want.profileSub.replace("DATE", date);
    }
    await page.expect(want, JSON.stringify(c.p));
  }
  // The letter is shown in upper case by the style sheet.
  assert.equal(await page.eval(() => getComputedStyle(document.getElementById("user-avatar")).textTransform), "uppercase");
});

test("sign-in overlay: guest sign-in, its failure, Discord, no way out by key", T, async () => {
  const page = suite.page;
  const cases = [
    { typed: "", saved: "Wizard" },
    { typed: "   Luna Vale  ", saved: "Luna Vale" },
  ];
  for (const c of cases) {
    await page.load(baseline({ answers: { GetProfile: ok({}), GetLastPlayer: ok("") } }));
    await page.expect({ login: true, chipName: "Guest" });
    await page.type("#login-name", c.typed);
    await page.click("#btn-login-guest");
    await page.waitFor(() => document.getElementById("login-modal").hidden, [], "the overlay to close");
    assert.deepEqual((await page.fake.calls("SaveProfile")).map((x) => x.args), [[{ display_name: c.saved }]]);
    await page.expect({
      status: `Welcome, ${c.saved}.`, statusError: false, chipName: c.saved, chipSub: "Local profile",
      profileSub: "Local profile · not signed in", name: c.saved,
    });
  }

  await page.load(baseline({
    answers: { GetProfile: ok({}), SaveProfile: fail("could not save settings: disk full"), OpenDiscordOAuth: fail("no browser") },
  }));
  await page.press("#login-name", KEY.escape);
  await page.click("#btn-login-guest");
  await page.waitFor(() => window.fakeBridge.settledCount("SaveProfile") === 1, [], "SaveProfile");
  await page.expect({ login: true, status: "could not save settings: disk full", statusError: true, chipName: "Guest" });

  await page.click("#btn-login-discord");
  await page.waitFor(() => window.fakeBridge.settledCount("OpenDiscordOAuth") === 1, [], "OpenDiscordOAuth");
  await page.expect({ login: true, status: "no browser", statusError: true });
  assert.deepEqual((await page.fake.calls("OpenDiscordOAuth"))[0].args, []);

  await page.fake.answer("OpenDiscordOAuth", ok(null));
  await page.click("#btn-login-discord");
  await page.waitFor(() => window.fakeBridge.settledCount("OpenDiscordOAuth") === 2, [], "OpenDiscordOAuth");
  await page.settleTasks();
  await page.expect({ login: true }, "only Continue as guest closes the overlay");

  // While it is up, it lies over the title bar: a press there reaches the overlay, not the buttons.
  const onTop = await page.eval(() => {
    const r = document.getElementById("btn-close").getBoundingClientRect();
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return document.getElementById("login-modal").contains(hit);
  });
  assert.equal(onTop, true);
});

test("window buttons minimise and quit through the runtime, and do nothing without it", T, async () => {
  const page = suite.page;
  await page.load(baseline());
  await page.click("#btn-min");
  await page.click("#btn-close");
  assert.deepEqual(await page.fake.runtimeCalls(), ["minimise", "quit"]);
  await page.expect({ status: "Ready. Pick a server or enter one manually." });

  await page.load(baseline({ noRuntime: true }));
  await page.click("#btn-min");
  await page.click("#btn-close");
  assert.deepEqual(await page.fake.runtimeCalls(), []);
  assert.deepEqual(await page.fake.subscribed(), {}, "no runtime: nothing to subscribe to");
  await page.expect({ rows: 4, status: "Ready. Pick a server or enter one manually." });
});
