// Without a pointer: a session started from the keyboard alone, the Tab order, the server list's
// arrow keys, the dialogs' hold on the focus and Escape; what assistive technology reads (an
// axe-core audit of every view); and the layout of a gamescope session's 1280 x 800 screen.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { pageSuite, T } from "./lib/harness.mjs";
import { baseline, ok, hold, SERVERS, STATUS_READY, UPDATE } from "./lib/fixtures.mjs";

const suite = pageSuite(import.meta.url);

const K = {
  tab: "\uE004", enter: "\uE007", shift: "\uE008", escape: "\uE00C", space: "\uE00D",
  end: "\uE010", home: "\uE011", up: "\uE013", down: "\uE015",
};

// WebDriver key actions: each item a key pressed and released, or [modifier, key] pressed together.
function keys(page, ...items) {
  const actions = [];
  for (const item of items) {
    if (Array.isArray(item)) {
      const [mod, key] = item;
      actions.push({ type: "keyDown", value: mod }, { type: "keyDown", value: key },
        { type: "keyUp", value: key }, { type: "keyUp", value: mod });
    } else {
      for (const ch of Array.from(item)) actions.push({ type: "keyDown", value: ch }, { type: "keyUp", value: ch });
    }
  }
  return page.wd.performActions([{ type: "key", id: "keyboard", actions }]);
}

// The focused element, named the way the expectations below name it.
function focused(page) {
  return page.eval(() => {
    const e = document.activeElement;
    if (!e || e === document.body) return "body";
    if (e.id) return "#" + e.id;
    if (e.dataset.nav) return "nav:" + e.dataset.nav;
    if (e.dataset.open) return "open:" + e.textContent;
    if (e.name === "channel") return "channel:" + e.value;
    return e.tagName.toLowerCase() + "." + e.className;
  });
}

async function tabUntil(page, want, limit = 30) {
  for (let i = 0; i < limit; i++) {
    if ((await focused(page)) === want) return;
    await keys(page, K.tab);
  }
  assert.fail(`Tab never reached ${want}`);
}

function listState(page) {
  return page.eval(() => {
    const list = document.getElementById("server-list");
    const rows = Array.from(list.querySelectorAll(".srow"));
    return {
      role: list.getAttribute("role"),
      selected: rows.map((r) => r.getAttribute("aria-selected")).indexOf("true"),
      stops: rows.map((r, i) => (r.tabIndex === 0 ? i : -1)).filter((i) => i >= 0),
      focus: rows.indexOf(document.activeElement),
      address: document.getElementById("input-server").value,
    };
  });
}

test("a session starts from the keyboard alone", T, async () => {
  const page = suite.page;
  await page.load(baseline({ answers: { GetProfile: ok({}), GetLastPlayer: ok(""), Play: hold } }));
  await page.expect({ login: true });
  assert.equal(await focused(page), "#login-name", "the sign-in overlay takes the focus");

  await keys(page, "Luna", K.tab);
  assert.equal(await focused(page), "#btn-login-guest");
  await keys(page, K.enter);
  await page.waitFor(() => document.getElementById("login-modal").hidden, [], "the overlay to close");
  assert.deepEqual((await page.fake.calls("SaveProfile")).map((c) => c.args), [[{ display_name: "Luna" }]]);
  assert.equal(await focused(page), "nav:play", "the focus lands at the top of the view, not nowhere");

  await tabUntil(page, "#srow-0");
  await keys(page, K.down, K.down, K.up);
  assert.deepEqual(await listState(page),
    { role: "listbox", selected: 1, stops: [1], focus: 1, address: SERVERS[1].address });

  await tabUntil(page, "#btn-play");
  await keys(page, " ");
  await page.waitFor(() => window.fakeBridge.calls("Play").length === 1, [], "Play");
  assert.deepEqual((await page.fake.calls("Play")).map((c) => c.args), [[SERVERS[1].address, "Luna"]]);
  await page.fake.emit("progress", { percent: 42.4, status: "Downloading client files… 3 of 9" });
  await page.settleTasks();
  const bar = await page.eval(() => {
    const b = document.getElementById("progressbar");
    const s = document.getElementById("status");
    return [b.getAttribute("role"), b.getAttribute("aria-valuenow"), s.getAttribute("role"), s.getAttribute("aria-live"), s.textContent];
  });
  assert.deepEqual(bar, ["progressbar", "42", "status", "polite", "Downloading client files… 3 of 9"]);
});

test("Tab and Shift+Tab visit every control of each view in reading order", T, async () => {
  const page = suite.page;
  const head = ["#btn-min", "#btn-close", "nav:play", "nav:settings", "nav:account", "#userchip"];
  const views = {
    play: [...head, "#btn-refresh", "#server-search", "#server-show", "#filter-region", "#filter-tag", "#filter-full",
      "#filter-empty", ...Array(5).fill("button.browser__sort"), "#srow-0", "#input-server", "#input-name", "#btn-play"],
    // the radio group is one stop: the chosen channel
    settings: [...head, "channel:release", "#btn-clear-cache", "#install-path", "#btn-save-path",
      "open:@ORVEX_SITE_DOMAIN@", "open:Discord"],
    account: [...head, "#acct-name", "#btn-save-name", "#acct-discord", "#btn-discord", "#btn-signout"],
  };
  await page.load(baseline());
  for (const [view, order] of Object.entries(views)) {
    await page.click(`.nav[data-nav="${view}"]`);
    await page.settleTasks();
    await page.eval(() => document.getElementById("btn-min").focus());
    const forward = [await focused(page)];
    for (let i = 1; i < order.length; i++) {
      await keys(page, K.tab);
      forward.push(await focused(page));
    }
    // the staged page has the site's domain filled in
    const norm = (list) => list.map((s) => (s.startsWith("open:") && s !== "open:Discord" ? "open:@ORVEX_SITE_DOMAIN@" : s));
    assert.deepEqual(norm(forward), order, `${view}: Tab`);
    const back = [forward.at(-1)];
    for (let i = 1; i < order.length; i++) {
      await keys(page, [K.shift, K.tab]);
      back.push(await focused(page));
    }
    assert.deepEqual(norm(back), [...order].reverse(), `${view}: Shift+Tab`);
  }
});

test("keys in the server list: arrows, Home and End move the selection, Space picks, Enter plays", T, async () => {
  const page = suite.page;
  const last = SERVERS.length - 1;
  const cases = [
    { from: 0, keys: [K.down], want: 1 },
    { from: 1, keys: [K.up, K.up], want: 0 },              // stops at the first row
    { from: 0, keys: [K.end], want: last },
    { from: last, keys: [K.down], want: last },            // and at the last
    { from: last, keys: [K.home], want: 0 },
    { from: 2, keys: [K.space], want: 2 },
  ];
  await page.load(baseline({ answers: { Play: hold } }));
  assert.deepEqual(await listState(page), { role: "listbox", selected: -1, stops: [0], focus: -1, address: "" },
    "with nothing chosen the first row is the list's Tab stop");
  for (const c of cases) {
    await page.eval((i) => document.getElementById("srow-" + i).focus(), c.from);
    await keys(page, ...c.keys);
    const got = await listState(page);
    assert.deepEqual(got, { role: "listbox", selected: c.want, stops: [c.want], focus: c.want, address: SERVERS[c.want].address },
      JSON.stringify(c));
  }
  assert.equal((await page.fake.calls("Play")).length, 0, "moving and picking does not play");

  await keys(page, K.up, K.enter);
  await page.waitFor(() => window.fakeBridge.calls("Play").length === 1, [], "Play");
  assert.deepEqual((await page.fake.calls("Play")).map((c) => c.args), [[SERVERS[1].address, "Elowen Thorne"]]);

  // A new list keeps the focus in the list, on its first row.
  await page.eval(() => document.getElementById("srow-2").focus());
  await page.fake.emit("servers", SERVERS.slice(0, 2));
  await page.settleTasks();
  assert.deepEqual(await listState(page),
    { role: "listbox", selected: -1, stops: [0], focus: 0, address: SERVERS[1].address });
});

test("the dialogs keep the focus inside and give it back; Escape closes only the update dialog", T, async () => {
  const page = suite.page;
  const noProfile = { GetProfile: ok({}), GetLastPlayer: ok("") };
  // what is open and where the focus is before Escape, and after
  const cases = [
    { name: "nothing open", answers: {}, update: false, focus: "#btn-refresh",
      want: { login: false, update: false, focus: "#btn-refresh" } },
    { name: "the update dialog", answers: {}, update: true, focus: "#btn-refresh",
      want: { login: false, update: false, focus: "#btn-refresh" } },
    { name: "the sign-in overlay", answers: noProfile, update: false, focus: null,
      want: { login: true, update: false, focus: "#login-name" } },
    { name: "the update dialog over the sign-in overlay", answers: noProfile, update: true, focus: null,
      want: { login: true, update: false, focus: "#login-name" } },
  ];
  for (const c of cases) {
    await page.load(baseline({ answers: c.answers }));
    if (c.focus) await page.eval((id) => document.getElementById(id.slice(1)).focus(), c.focus);
    if (c.update) {
      await page.fake.emit("update-available", UPDATE);
      await page.waitFor(() => !document.getElementById("update-modal").hidden, [], "the update dialog");
      assert.equal(await focused(page), "#update-later", `${c.name}: the dialog takes the focus`);
    }
    await keys(page, K.escape);
    await page.settleTasks();
    const snap = await page.snapshot();
    assert.deepEqual({ login: snap.login, update: snap.update, focus: await focused(page) }, c.want, c.name);
  }

  // Tab and Shift+Tab wrap around inside each dialog; a click behind does not take the focus out.
  const rounds = [
    { answers: noProfile, update: false,
      ring: ["#login-name", "#btn-login-guest", "#btn-login-discord", "#login-name"] },
    { answers: {}, update: true, ring: ["#update-later", "#update-now", "#update-later"] },
  ];
  for (const r of rounds) {
    await page.load(baseline({ answers: r.answers }));
    if (r.update) {
      await page.fake.emit("update-available", UPDATE);
      await page.waitFor(() => !document.getElementById("update-modal").hidden, [], "the update dialog");
    }
    const forward = [await focused(page)];
    for (let i = 1; i < r.ring.length; i++) {
      await keys(page, K.tab);
      forward.push(await focused(page));
    }
    assert.deepEqual(forward, r.ring, "Tab");
    const back = [forward.at(-1)];
    for (let i = 1; i < r.ring.length; i++) {
      await keys(page, [K.shift, K.tab]);
      back.push(await focused(page));
    }
    assert.deepEqual(back, [...r.ring].reverse(), "Shift+Tab");
    await page.eval(() => document.getElementById("input-server").focus());
    assert.equal(await focused(page), r.ring[0], "focus that strays outside goes back where it was");
  }

  // Later gives the focus back to where it was.
  await page.load(baseline());
  await page.eval(() => document.getElementById("input-name").focus());
  await page.fake.emit("update-available", UPDATE);
  await page.waitFor(() => !document.getElementById("update-modal").hidden, [], "the update dialog");
  await keys(page, K.enter);
  await page.settleTasks();
  assert.deepEqual([(await page.snapshot()).update, await focused(page)], [false, "#input-name"]);
});

// ---- axe-core ------------------------------------------------------------------------------

const axeSource = (() => {
  const require = createRequire(import.meta.url);
  let path;
  try {
    path = require.resolve("axe-core/axe.min.js");
  } catch {
    throw new Error("axe-core is missing from tests/page/node_modules: run scripts/install-deps.sh");
  }
  return readFileSync(path, "utf8");
})();

async function audit(page, label) {
  await page.quiet();
  const result = await page.wd.executeAsync(`
    const done = arguments[arguments.length - 1];
    if (!window.axe) (0, eval)(arguments[0]);
    window.axe.run(document, { resultTypes: ["violations"] })
      .then((r) => done({ ok: true, v: r.violations.map((v) => ({ id: v.id, impact: v.impact, help: v.help,
        nodes: v.nodes.map((n) => n.target.join(" ")).slice(0, 5) })) }))
      .catch((e) => done({ ok: false, v: String(e) }));`, [axeSource], 60_000);
  assert.ok(result.ok, `${label}: axe failed: ${result.v}`);
  const bad = result.v.filter((v) => v.impact === "serious" || v.impact === "critical");
  assert.deepEqual(bad, [], `${label}: serious or critical violations`);
  return result.v;
}

test("axe-core finds no serious violation in any view or dialog", T, async (t) => {
  if (suite.engine.name !== "chromium") {
    t.skip("the audit runs in Chromium");
    return;
  }
  const page = suite.page;
  const minor = {};
  const note = (label, list) => { if (list.length) minor[label] = list.map((v) => `${v.id} (${v.impact})`); };

  await page.load(baseline({ answers: { Play: hold } }));
  await page.click("#server-list .srow:nth-child(2)");
  note("play", await audit(page, "play"));
  await page.click("#btn-play");
  await page.fake.emit("progress", { percent: 30, status: "Downloading client files… 1 of 3" });
  note("play, busy", await audit(page, "play, busy"));

  await page.load(baseline({ answers: { ListServers: ok([]) } }));
  note("play, no servers", await audit(page, "play, no servers"));

  await page.load(baseline());
  await page.click('.nav[data-nav="settings"]');
  await page.waitFor(() => window.fakeBridge.settledCount("GetSettings") === 1, [], "GetSettings");
  note("settings", await audit(page, "settings"));
  await page.click('.nav[data-nav="account"]');
  note("account", await audit(page, "account"));

  await page.load(baseline({ answers: { GetProfile: ok({}), GetLastPlayer: ok("") } }));
  note("sign-in", await audit(page, "sign-in"));

  await page.load(baseline());
  await page.fake.emit("update-available", UPDATE);
  await page.waitFor(() => !document.getElementById("update-modal").hidden, [], "the update dialog");
  note("update", await audit(page, "update"));
  if (Object.keys(minor).length) t.diagnostic("lesser findings: " + JSON.stringify(minor));
});

// ---- a gamescope session's screen ---------------------------------------------------------

async function resizeViewport(page, width, height) {
  for (let attempt = 0; attempt < 5; attempt++) {
    const [iw, ih] = await page.eval(() => [innerWidth, innerHeight]);
    if (iw === width && ih === height) return;
    const rect = await page.wd.getWindowRect();
    await page.wd.setWindowRect({ width: rect.width + (width - iw), height: rect.height + (height - ih) });
    try {
      await page.waitFor((w, h) => innerWidth === w && innerHeight === h, [width, height], "the new size", 10_000);
      return;
    } catch {
      // measure again
    }
  }
  assert.fail(`the viewport would not take ${width}×${height}`);
}

// Whatever is shown: horizontal overflow, text below 14 px, controls under 40 px tall.
function measureHandheld(page) {
  return page.eval(() => {
    const shown = (e) => e.getClientRects().length > 0 && getComputedStyle(e).visibility !== "hidden";
    const name = (e) => e.id ? "#" + e.id : e.tagName.toLowerCase() + "." + String(e.className).split(" ")[0];
    const overflow = [];
    for (const e of [document.documentElement, document.body, ...document.querySelectorAll(".content, .browser__list, .modal")]) {
      if (shown(e) && e.scrollWidth > e.clientWidth + 1) overflow.push(name(e) + ` ${e.scrollWidth}>${e.clientWidth}`);
    }
    const small = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const e = n.parentElement;
      if (!n.textContent.trim() || !shown(e) || e.closest("svg")) continue;
      const size = parseFloat(getComputedStyle(e).fontSize);
      if (size < 14) small.push(`${name(e)} ${size}px "${n.textContent.trim().slice(0, 20)}"`);
    }
    const short = [];
    for (const e of document.querySelectorAll("button, a, input:not([type=radio]), .srow, .channel__box")) {
      if (!shown(e)) continue;
      const h = e.getBoundingClientRect().height;
      if (h < 40) short.push(`${name(e)} ${h.toFixed(1)}px`);
    }
    return { overflow, small: [...new Set(small)], short };
  });
}

test("in a gamescope session the page fits 1280 x 800 with legible text and finger-sized controls", T, async () => {
  const page = suite.page;
  const mark = () => page.eval(() => document.documentElement.classList.add("gamescope"));
  const check = async (label) => {
    assert.deepEqual(await measureHandheld(page), { overflow: [], small: [], short: [] }, label);
    await page.screenshot("gamescope-" + label.replace(/[^a-z]+/g, "-"));
  };
  await resizeViewport(page, 1280, 800);
  try {
    await page.load(baseline({ answers: { Play: hold } }));
    await mark();
    await page.click("#server-list .srow:nth-child(2)");
    await check("play");
    await page.click("#btn-play");
    await page.fake.emit("progress", { percent: 57, status: "Downloading client files… 18 of 31" });
    await check("play busy");
    for (const view of ["settings", "account"]) {
      await page.click(`.nav[data-nav="${view}"]`);
      await page.settleTasks();
      await check(view);
    }
    await page.load(baseline({ answers: { GetProfile: ok({}), GetLastPlayer: ok("") } }));
    await mark();
    await check("sign in");
    await page.load(baseline());
    await mark();
    await page.fake.emit("update-available", UPDATE);
    await page.waitFor(() => !document.getElementById("update-modal").hidden, [], "the update dialog");
    await check("update");
  } finally {
    await page.fitViewport();
  }
});

// ---- a controller -------------------------------------------------------------------------

// A stand-in for navigator.getGamepads(): one pad in the standard mapping whose buttons the test
// presses. Each press and release waits until the page has read the pad twice since.
async function connectPad(page) {
  await page.eval(() => {
    const pad = { id: "stand-in", index: 0, connected: true, mapping: "standard", axes: [0, 0, 0, 0],
      buttons: Array.from({ length: 17 }, () => ({ pressed: false, value: 0 })) };
    window.standInPad = { pad, reads: 0 };
    navigator.getGamepads = () => { window.standInPad.reads++; return [pad]; };
    window.dispatchEvent(new Event("gamepadconnected"));
  });
}

const BUTTON = { a: 0, b: 1, y: 3, lb: 4, rb: 5, up: 12, down: 13, left: 14, right: 15 };

async function pad(page, ...names) {
  for (const name of names) {
    for (const down of [true, false]) {
      const reads = await page.eval((i, d) => {
        window.standInPad.pad.buttons[i] = { pressed: d, value: d ? 1 : 0 };
        return window.standInPad.reads;
      }, BUTTON[name], down);
      await page.waitFor((n) => window.standInPad.reads >= n + 2, [reads], `the page to read ${name}`);
    }
  }
}

test("a session starts from the controller alone; B and the shoulder buttons", T, async () => {
  const page = suite.page;
  await page.load(baseline({ answers: { GetProfile: ok({}), GetLastPlayer: ok(""), Play: hold } }));
  await connectPad(page);
  assert.equal(await focused(page), "#login-name");
  const steps = [
    ["b", "#login-name"],          // B does not close the sign-in overlay
    ["down", "#btn-login-guest"],
    ["a", "nav:play"],
    ["right", "#server-search"],
    ["down", "button.browser__sort"],
    ["down", "#srow-0"],
    ["down", "#srow-1"], ["down", "#srow-2"], ["down", "#srow-3"],
    ["down", "#input-name"],       // the field below the row's middle
    ["left", "#input-server"],
    ["right", "#input-name"],
    ["right", "#btn-play"],
  ];
  for (const [button, want] of steps) {
    await pad(page, button);
    assert.equal(await focused(page), want, `after ${button}`);
  }
  assert.deepEqual((await page.fake.calls("SaveProfile")).map((c) => c.args), [[{ display_name: "Wizard" }]]);
  assert.equal(await page.value("#input-server"), SERVERS[3].address, "moving through the list chose the row");
  await pad(page, "a");
  await page.waitFor(() => window.fakeBridge.calls("Play").length === 1, [], "Play");
  assert.deepEqual((await page.fake.calls("Play")).map((c) => c.args), [[SERVERS[3].address, "Wizard"]]);

  const views = [];
  for (const button of ["rb", "rb", "rb", "lb", "b"]) {
    await pad(page, button);
    views.push([(await page.snapshot()).view, await focused(page)]);
  }
  assert.deepEqual(views, [["settings", "nav:settings"], ["account", "nav:account"], ["play", "nav:play"],
    ["account", "nav:account"], ["play", "nav:play"]]);

  await page.fake.emit("update-available", UPDATE);
  await page.waitFor(() => !document.getElementById("update-modal").hidden, [], "the update dialog");
  await pad(page, "rb", "b");
  await page.expect({ view: "play", update: false }, "the shoulder buttons wait while a dialog is open; B closes it");
  assert.equal(await focused(page), "nav:play", "the focus goes back");
});

// What the hints say, and whether they show.
function padHints(page) {
  return page.eval(() => {
    const hints = document.getElementById("pad-hints");
    return { pad: document.documentElement.classList.contains("pad"), shown: hints.getClientRects().length > 0,
      text: Array.from(hints.querySelectorAll(".padhint")).map((h) => h.textContent.trim()) };
  });
}

test("the controller's hints show while the pad is in use and go when the mouse moves", T, async () => {
  const page = suite.page;
  const text = ["ASelect", "BBack", "YPin", "LBRBViews"];
  await resizeViewport(page, 1280, 800);
  try {
    await page.load(baseline());
    await page.eval(() => document.documentElement.classList.add("gamescope"));
    await connectPad(page);
    assert.deepEqual(await padHints(page), { pad: false, shown: false, text }, "a pad that nobody presses shows nothing");
    await pad(page, "down");
    assert.deepEqual(await padHints(page), { pad: true, shown: true, text }, "a press shows them");
    assert.deepEqual(await measureHandheld(page), { overflow: [], small: [], short: [] }, "they fit the handheld's screen");
    const bar = await page.eval(() => {
      const r = (id) => document.getElementById(id).getBoundingClientRect();
      return { inside: r("pad-hints").right <= r("version-tag").left && r("pad-hints").left >= r("status").left,
        statusWidth: Math.round(r("status").width) };
    });
    assert.ok(bar.inside && bar.statusWidth > 300, `in the status bar, beside a legible status line: ${JSON.stringify(bar)}`);
    await page.screenshot("gamescope-pad-hints");

    await page.wd.performActions([{ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" },
      actions: [{ type: "pointerMove", x: 400, y: 300, origin: "viewport" }, { type: "pointerMove", x: 420, y: 310, origin: "viewport" }] }]);
    await page.waitFor(() => !document.documentElement.classList.contains("pad"), [], "the mouse to take over");
    assert.deepEqual(await padHints(page), { pad: false, shown: false, text }, "the mouse hides them");
    await pad(page, "up");
    assert.equal((await padHints(page)).shown, true, "the next press brings them back");
  } finally {
    await page.fitViewport();
  }
});

test("A takes a drop-down in hand: the D-pad steps its choices, each a change; A or B puts it down", T, async () => {
  const page = suite.page;
  await page.load(baseline());
  await connectPad(page);
  const state = () => page.eval(() => ({ region: document.getElementById("filter-region").value,
    picking: document.getElementById("filter-region").classList.contains("is-picking"), count: document.getElementById("server-count").textContent }));
  const filters = async () => (await page.fake.calls("SetServerFilters")).map((c) => c.args[0].region);
  await page.eval(() => document.getElementById("filter-region").focus());
  await pad(page, "a");
  assert.deepEqual(await state(), { region: "", picking: true, count: `${SERVERS.length} servers` }, "A takes it in hand");
  // The choices are the list's regions, A to Z, after "Any region".
  await pad(page, "down");
  assert.deepEqual(await state(), { region: "Asia Pacific", picking: true, count: `1 of ${SERVERS.length} servers` }, "down steps on");
  await pad(page, "right", "up", "left", "left");
  assert.deepEqual(await state(), { region: "", picking: true, count: `${SERVERS.length} servers` }, "up and left step back, and stop at the first");
  assert.deepEqual(await filters(), ["Asia Pacific", "EU West", "Asia Pacific", ""], "each step is a change, saved as one");
  await pad(page, "down", "b");
  assert.deepEqual(await state(), { region: "Asia Pacific", picking: false, count: `1 of ${SERVERS.length} servers` }, "B puts it down");
  assert.equal(await page.eval(() => document.body.getAttribute("data-view")), "play", "B only puts it down");
  await pad(page, "right");
  assert.notEqual(await focused(page), "#filter-region", "put down, the D-pad moves the focus again");
  assert.equal((await state()).region, "Asia Pacific");
  await page.eval(() => document.getElementById("filter-tag").focus());
  await pad(page, "a", "down", "a", "down");
  assert.equal((await state()).region, "Asia Pacific", "another drop-down, taken and put down with A, leaves this one be");
  assert.notEqual(await page.value("#filter-tag"), "", "it stepped the tag");
  assert.notEqual(await focused(page), "#filter-tag", "and the D-pad moves on from it");
});

test("A on a text field only gives it the focus, which is all the on-screen keyboard needs", T, async () => {
  const page = suite.page;
  // how each field is reached with the pad: from where, which way
  const cases = [
    { name: "the sign-in overlay's name", answers: { GetProfile: ok({}), GetLastPlayer: ok("") },
      from: "#btn-login-guest", moves: ["up"], field: "#login-name" },
    { name: "the server address", answers: { Play: hold }, from: "#srow-3", moves: ["down", "left"], field: "#input-server" },
    { name: "the wizard name", answers: { Play: hold }, from: "#srow-3", moves: ["down"], field: "#input-name" },
  ];
  for (const c of cases) {
    await page.load(baseline({ answers: c.answers }));
    await connectPad(page);
    await page.eval((s) => document.querySelector(s).focus(), c.from);
    await pad(page, ...c.moves);
    assert.equal(await focused(page), c.field, `${c.name}: reached`);
    const before = await page.eval((s) => document.querySelector(s).value, c.field);
    await page.eval((s) => {
      window.fieldClicks = 0;
      document.querySelector(s).addEventListener("click", () => window.fieldClicks++);
    }, c.field);
    await pad(page, "a");
    assert.deepEqual(await page.eval((s) => [document.querySelector(s).value, window.fieldClicks], c.field), [before, 0],
      `${c.name}: A neither clicks nor changes the field`);
    assert.equal(await focused(page), c.field, `${c.name}: the field keeps the focus`);
    assert.deepEqual([(await page.fake.calls("Play")).length, (await page.fake.calls("SaveProfile")).length], [0, 0],
      `${c.name}: A submits nothing`);
  }
});

test("the pad is not polled while the page holds still, and is again after", T, async () => {
  const page = suite.page;
  await page.load(baseline());
  await connectPad(page);
  await pad(page, "down");
  // Reads over the same stretch of the page's own clock as six rounds of the poll's 50 ms.
  const readsOverSixTicks = () => page.wd.executeAsync(`
    const done = arguments[arguments.length - 1];
    const from = window.standInPad.reads;
    let ticks = 0;
    const t = setInterval(() => { if (++ticks === 6) { clearInterval(t); done(window.standInPad.reads - from); } }, 50);`);
  assert.ok((await readsOverSixTicks()) > 0, "polled while the page is shown");

  await page.fake.emit("status", { ...STATUS_READY, game_running: true });
  await page.waitFor(() => document.documentElement.classList.contains("is-still"), [], "the page to hold still");
  assert.equal(await readsOverSixTicks(), 0, "no poll while the game runs");

  await page.fake.emit("status", STATUS_READY);
  await page.waitFor(() => !document.documentElement.classList.contains("is-still"), [], "the page to wake");
  const reads = await page.eval(() => window.standInPad.reads);
  await page.waitFor((n) => window.standInPad.reads > n, [reads], "the poll to start again");
  const from = await focused(page);
  await pad(page, "right");
  assert.notEqual(await focused(page), from, "the pad moves the focus again");
});
