// What the player sees: screenshots of every view and overlay (saved as test artefacts for a
// person to look at), the few measurements a fault could hide behind, the faces, and the rule
// that the page asks nothing of any origin but its own.
import { test } from "node:test";
import assert from "node:assert/strict";
import { pageSuite, T, WIDTH, HEIGHT } from "./lib/harness.mjs";
import { baseline, ok, hold, SERVERS, STATUS_READY, SETTINGS, UPDATE } from "./lib/fixtures.mjs";
import { expectedSettings as expected } from "./lib/server.mjs";

const suite = pageSuite(import.meta.url);

const FACES = [
  ["Cormorant Garamond", "normal", 400], ["Cormorant Garamond", "normal", 500], ["Cormorant Garamond", "normal", 600],
  ["Cormorant Garamond", "normal", 700], ["Cormorant Garamond", "italic", 500],
  ["Cinzel", "normal", 400], ["Cinzel", "normal", 500], ["Cinzel", "normal", 600],
  ["Inter", "normal", 400], ["Inter", "normal", 500], ["Inter", "normal", 600], ["Inter", "normal", 700],
];

async function fontsReady(page) {
  await page.waitFor(() => document.fonts.status === "loaded", [], "the faces", 10_000);
}

function box(page, css) {
  return page.eval((s) => {
    const r = document.querySelector(s).getBoundingClientRect();
    return { x: r.x, y: r.y, w: r.width, h: r.height };
  }, css);
}

test("screenshots of every view and overlay", T, async () => {
  const page = suite.page;
  const shots = [];
  const shot = async (name) => shots.push(await page.screenshot(name));

  await page.load(baseline({ answers: { GetLastServer: ok(SERVERS[1].address) } }));
  await fontsReady(page);
  await page.click("#server-list .srow:nth-child(2)");
  await page.hover('.nav[data-nav="settings"]');
  await shot("01-play");

  await page.fake.answer("Play", hold);
  await page.click("#btn-play");
  await page.fake.emit("progress", { percent: 57, status: "Downloading client files… 18 of 31" });
  await page.hover(".browser__head");
  await shot("02-play-busy");

  await page.load(baseline({ answers: { ListServers: ok([]) } }));
  await fontsReady(page);
  await shot("03-play-loading");

  await page.fake.answer("RefreshServers", { events: [["servers", null]], error: "could not reach Orvex CDN: connection refused" });
  await page.click("#btn-refresh");
  await page.waitFor(() => document.getElementById("status").classList.contains("is-error"), [], "the error");
  await shot("04-play-refresh-failed");

  await page.load(baseline({ answers: { GetSettings: ok({ ...SETTINGS, channel: "staging" }), GetStatus: ok({ ...STATUS_READY, channel: "staging" }) } }));
  await fontsReady(page);
  await page.click('.nav[data-nav="settings"]');
  await page.waitFor(() => window.fakeBridge.settledCount("GetSettings") === 1, [], "GetSettings");
  await page.settleTasks();
  await page.hover('.channel:has(input[value="dev"])');
  await shot("05-settings");
  await page.eval(() => { document.querySelector(".content").scrollTop = 10000; });
  await shot("06-settings-scrolled");

  await page.load(baseline());
  await fontsReady(page);
  await page.click("#userchip");
  await shot("07-account");
  await page.eval(() => { document.querySelector(".content").scrollTop = 10000; });
  await shot("08-account-scrolled");

  await page.load(baseline({ answers: { GetProfile: ok({}), GetLastPlayer: ok("") } }));
  await fontsReady(page);
  await page.type("#login-name", "Luna Vale");
  await shot("09-signin");

  await page.load(baseline());
  await fontsReady(page);
  await page.fake.emit("update-available", UPDATE);
  await shot("10-update");
  await page.fake.answer("ApplyUpdate", hold);
  await page.click("#update-now");
  await page.fake.emit("progress", { percent: 100, status: "Update staged. Restart to apply." });
  await shot("11-update-staged");

  for (const path of shots) console.log(`screenshot: ${path}`);
});

test("regions keep their sizes; one view at a time; overlays cover the window", T, async () => {
  const page = suite.page;
  await page.load(baseline());
  assert.deepEqual(await page.eval(() => [innerWidth, innerHeight]), [WIDTH, HEIGHT]);
  const sizes = {
    titlebar: (await box(page, ".titlebar")).h,
    sidebar: (await box(page, ".sidebar")).w,
    shell: (await box(page, ".shell")).h,
    statusbar: (await box(page, ".statusbar")).h,
    statusbarTop: (await box(page, ".statusbar")).y,
    chipBottom: (await box(page, "#userchip")).y + (await box(page, "#userchip")).h,
    title: await page.eval(() => getComputedStyle(document.querySelector(".viewtitle")).fontSize),
    track: (await box(page, "#progressbar")).w,
  };
  assert.deepEqual(sizes, {
    titlebar: 40, sidebar: 196, shell: HEIGHT - 84, statusbar: 44, statusbarTop: HEIGHT - 44,
    chipBottom: HEIGHT - 44 - 12, title: "28.6px", track: WIDTH,
  });

  for (const view of ["play", "settings", "account"]) {
    await page.click(`.nav[data-nav="${view}"]`);
    const shown = await page.eval(() =>
      Array.from(document.querySelectorAll(".view")).filter((v) => v.getClientRects().length > 0).map((v) => v.getAttribute("data-view")));
    assert.deepEqual(shown, [view]);
    assert.equal(await page.eval(() => document.scrollingElement.scrollHeight <= innerHeight), true, "the page itself never scrolls");
  }

  // A hidden overlay takes no room at all; a shown one covers the window, title bar included.
  assert.deepEqual([await page.shown("#login-modal"), await page.shown("#update-modal")], [false, false]);
  await page.fake.emit("update-available", UPDATE);
  assert.deepEqual(await box(page, "#update-modal"), { x: 0, y: 0, w: WIDTH, h: HEIGHT });
  assert.equal((await box(page, "#update-modal .modal")).w, 480);
});

// The chip's own measures (a 196 px sidebar, 14 px margins, 12 px padding, a 32 px avatar and its
// gap) leave the name less than 120 px, so the name is cut where the chip ends, and 120 px is only
// its upper bound: a name that ran on into the chip's padding and border would look broken.
test("a long name is cut with an ellipsis, inside the chip and at most 120 px wide", T, async () => {
  const page = suite.page;
  await page.load(baseline({ answers: { GetProfile: ok({ display_name: "Bartholomew Featherstonehaugh" }) } }));
  await fontsReady(page);
  const got = await page.eval(() => {
    const n = document.getElementById("user-name");
    const chip = document.getElementById("userchip");
    const cs = getComputedStyle(n);
    const inner = chip.getBoundingClientRect().right - parseFloat(getComputedStyle(chip).paddingRight) - 1;
    return {
      atMost120: n.getBoundingClientRect().width <= 120,
      insideChip: n.getBoundingClientRect().right <= inner,
      cut: n.scrollWidth > n.clientWidth,
      maxWidth: cs.maxWidth,
      overflow: cs.textOverflow,
      wrap: cs.whiteSpace,
    };
  });
  assert.deepEqual(got, { atMost120: true, insideChip: true, cut: true, maxWidth: "120px", overflow: "ellipsis", wrap: "nowrap" });
  await page.screenshot("12-long-name");
});

test("a disabled flame button neither lifts nor glows on hover; an enabled one does", T, async () => {
  const page = suite.page;
  const look = () => page.eval(() => {
    const cs = getComputedStyle(document.getElementById("btn-play"));
    return { transform: cs.transform, shadow: cs.boxShadow, cursor: cs.cursor, background: cs.backgroundImage };
  });
  // Transitions run 0.18 s; wait for where they end, not for a time.
  const settlesTo = (transform) => page.waitFor(
    (t) => getComputedStyle(document.getElementById("btn-play")).transform === t, [transform], `transform ${transform}`);

  await page.load(baseline({ answers: { Play: hold, GetLastServer: ok(SERVERS[0].address) } }));
  await page.hover("#btn-play");
  await settlesTo("matrix(1, 0, 0, 1, 0, -2)");
  const enabled = await look();
  assert.notEqual(enabled.shadow, "none");
  assert.equal(enabled.cursor, "pointer");

  await page.click("#btn-play");
  await page.expect({ playDisabled: true });
  await page.hover(".browser__head");
  await page.hover("#btn-play");
  await settlesTo("none");
  await page.quiet();
  assert.deepEqual(await look(), { transform: "none", shadow: "none", cursor: "not-allowed", background: "none" });
  assert.equal(await page.eval(() => getComputedStyle(document.getElementById("btn-play")).backgroundColor),
    "rgb(29, 29, 41)", "flat --bg-3");
  await page.screenshot("13-play-disabled-hover");
});

test("drag markers: the title bar drags, its window buttons do not", T, async () => {
  const page = suite.page;
  await page.load(baseline());
  const got = await page.eval(() => ({
    drag: Array.from(document.querySelectorAll("[data-orvex-drag]")).map((e) => e.className),
    noDragHolds: ["btn-min", "btn-close"].map((id) => !!document.getElementById(id).closest("[data-orvex-no-drag]")),
    noDragInside: !!document.querySelector("[data-orvex-drag] [data-orvex-no-drag]"),
  }));
  assert.deepEqual(got, { drag: ["titlebar"], noDragHolds: [true, true], noDragInside: true });
});

test("every face loads from the page's own fonts/ folder and nothing is asked of another origin", T, async () => {
  const page = suite.page;
  const first = page.server.requests.length;
  await page.load(baseline());
  const loaded = await page.wd.executeAsync((faces, done) => {
    Promise.all(faces.map(([family, style, weight]) =>
      document.fonts.load(`${style} ${weight} 16px "${family}"`, "Orvex").then((list) => list.map((f) => f.status))))
      .then(done, (e) => done(String(e)));
  }, [FACES]);
  assert.deepEqual(loaded, FACES.map(() => ["loaded"]));

  const requests = page.server.requests.slice(first);
  const fonts = requests.filter((r) => r.path.endsWith(".woff2"));
  assert.equal(new Set(fonts.map((r) => r.path)).size, FACES.length);
  assert.ok(fonts.every((r) => r.path.startsWith("/fonts/") && r.status === 200), JSON.stringify(fonts));
  assert.deepEqual(requests.filter((r) => r.status !== 200), [], "every request of the page was served");
  assert.ok(requests.some((r) => r.path === "/fonts/fonts.css"));

  const outside = await page.eval(() =>
    performance.getEntriesByType("navigation").concat(performance.getEntriesByType("resource"))
      .map((e) => e.name).filter((u) => new URL(u).origin !== location.origin));
  assert.deepEqual(outside, []);
});

test("the staged page carries the build's settings and no placeholder", T, async () => {
  const page = suite.page;
  await page.load(baseline());
  const files = ["index.html", "style.css", "app.js", "fonts/fonts.css"];
  const left = await page.wd.executeAsync((names, done) => {
    Promise.all(names.map((n) => fetch(n).then((r) => r.text()).then((t) => [n, t.match(/@ORVEX_[A-Z_]+@/g)])))
      .then((all) => done(all.filter(([, m]) => m)), (e) => done(String(e)));
  }, [files]);
  assert.deepEqual(left, []);
  const got = await page.eval(() => ({
    links: Array.from(document.querySelectorAll("[data-open]")).map((a) => [a.textContent, a.getAttribute("data-open")]),
    lede: document.querySelector("#login-modal .modal__lede").textContent,
  }));
  // The site's name is the first link's text and address, and stands in the welcome lede.
  const domain = got.links[0][0];
  assert.deepEqual(got.links[0], [domain, `https://${domain}/`]);
  assert.equal(got.links[1][0], "Discord");
  assert.match(got.links[1][1], /^https?:\/\/\S+$/);
  assert.equal(got.lede,
    `Sign in to identify yourself across servers, leaderboards and the ${domain} Discord — or play as a guest with just a wizard name.`);
  // With the build's values at hand (CTest passes them), they must be exactly these.
  if (expected.siteDomain) assert.equal(domain, expected.siteDomain);
  if (expected.inviteUrl) assert.equal(got.links[1][1], expected.inviteUrl);
});

// What runs on the page now: the name of each running animation, or the property of a transition.
const moving = (page) => page.eval(() =>
  document.getAnimations().filter((a) => a.playState === "running").map((a) => a.animationName || a.transitionProperty));
// The animations alone, without the short transitions a click or a change of state starts.
const animating = (page) => page.eval(() =>
  document.getAnimations().filter((a) => a.playState === "running" && a.animationName).map((a) => a.animationName));

test("the flame flickers a few breaths when the page is shown, then nothing moves", T, async () => {
  const page = suite.page;
  await page.load(baseline());
  const flicker = await page.eval(() => {
    const cs = getComputedStyle(document.querySelector(".mark__flame"));
    return { name: cs.animationName, finite: Number.isFinite(Number(cs.animationIterationCount)) };
  });
  assert.deepEqual(flicker, { name: "flick", finite: true });
  // Left alone, the page comes to rest by itself: no animation is left to paint a frame.
  await page.waitFor(() => document.getAnimations().length === 0, [], "the page to come to rest", 15_000);
  const flame = await page.eval(() => getComputedStyle(document.querySelector(".mark__flame")).transform);
  assert.match(flame, /^matrix\(0\.99939/, "rests leaning as at the start of its flicker");
  await page.screenshot("14-at-rest");
});

// Out of sight, or while the game runs (started by this session or not), nothing on the page moves:
// not the flame, nor any other animation (an endless one stands in for what a later change may
// add), nor a transition. Back in sight the flame kindles again.
test("nothing moves while the page is hidden or the game runs; the download before it stays alive", T, async () => {
  const page = suite.page;
  const setVisibility = (state) => page.eval((s) => {
    Object.defineProperty(document, "visibilityState", { configurable: true, get: () => s });
    Object.defineProperty(document, "hidden", { configurable: true, get: () => s === "hidden" });
    document.dispatchEvent(new Event("visibilitychange"));
  }, state);
  const cases = [
    { name: "the document hidden (window minimised or covered)",
      enter: () => setVisibility("hidden"), leave: () => setVisibility("visible") },
    { name: "a game session, from Play's answer until the game has exited",
      enter: async () => {
        await page.click("#btn-play");
        await page.settleTasks();
        assert.ok((await animating(page)).includes("test-spin"), "still alive while the session downloads");
        await page.fake.settle("Play", ok(null));
      },
      leave: () => page.fake.emit("game-exited") },
    { name: "the game running, as the service's status says",
      enter: () => page.fake.emit("status", { ...STATUS_READY, game_running: true }),
      leave: () => page.fake.emit("status", STATUS_READY) },
  ];
  for (const c of cases) {
    await page.load(baseline({ answers: { Play: hold, GetLastServer: ok(SERVERS[0].address) } }));
    await page.eval(() => {
      const style = document.createElement("style");
      style.textContent = "@keyframes test-spin { to { transform: rotate(1turn); } } .test-spin { animation: test-spin 1s linear infinite; }";
      document.head.append(style);
      const spinner = document.createElement("div");
      spinner.className = "test-spin";
      document.body.append(spinner);
    });
    assert.ok((await animating(page)).includes("test-spin"), c.name);
    await c.enter();
    await page.settleTasks();
    // Not even the transitions of the click or of the focus leaving: they take effect at once.
    assert.deepEqual(await moving(page), [], c.name);
    await c.leave();
    await page.settleTasks();
    assert.deepEqual((await animating(page)).sort(), ["flick", "test-spin"], c.name);
  }
});
