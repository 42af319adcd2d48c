// The server browser with 5,000 servers in headless Chromium: how long the page takes to draw the
// list when it arrives, and to filter it again on each keystroke of a search, each time with the
// style and layout work that the change causes (forced at once, so it is counted). One frame at
// 60 Hz is 16.7 ms; the goal is that every keystroke's work fits in 16 ms.
//
//   node bench/browser_bench.mjs [--servers N] [--rounds N] [--page DIR]
//
// --page is a staged page (a build's page/ folder); without it the sources are used with the
// build-time placeholders filled in, as the page tests do. Needs chromium and chromedriver
// (scripts/install-deps.sh).
import { join } from "node:path";
import { rmSync } from "node:fs";
import { WebDriver } from "../tests/page/lib/webdriver.mjs";
import { engineByName, scratchDir } from "../tests/page/lib/engines.mjs";
import { startPageServer, resolvePageDir } from "../tests/page/lib/server.mjs";

const argv = process.argv.slice(2);
const opt = (name, fallback) => {
  const i = argv.indexOf("--" + name);
  return i >= 0 ? argv[i + 1] : fallback;
};
const SERVERS = Number(opt("servers", 5000));
const ROUNDS = Number(opt("rounds", 5));
if (opt("page")) process.env.ORVEX_PAGE_DIR = opt("page");

const REGIONS = ["EU West", "EU North", "US East", "US West", "Asia Pacific", "South America", ""];
const TAGS = ["PvE", "PvP", "Roleplay", "Events", "Hardcore", "Casual", "Duels", "Quidditch"];
const WORDS = ["Great", "Hall", "Hogsmeade", "Château", "Étoile", "Forest", "Tower", "Hollow", "Dungeon", "Keep", "Nights", "Club"];
function list(n) {
  const out = [];
  for (let i = 0; i < n; i++) {
    out.push({
      id: "s" + i, name: `${WORDS[i % WORDS.length]} ${WORDS[(i * 7) % WORDS.length]} ${i}`,
      address: `10.${(i >> 16) & 255}.${(i >> 8) & 255}.${i & 255}:7777`, region: REGIONS[i % REGIONS.length],
      tags: [TAGS[i % TAGS.length], TAGS[(i * 3 + 1) % TAGS.length]], max_players: 64, players_online: (i * 37) % 65,
      ping_ms: (i * 13) % 200, featured: i % 97 === 0,
    });
  }
  return out;
}

// Runs in the page. The list arrives as the service's event does; then the search changes as a
// player's keystrokes do, each in a task of its own 30 ms after the last (fast typing), and each
// step's figure is the time until its script and the style and layout it causes (forced at once,
// so it is counted) are done.
function measureInPage(servers, queries, done) {
  const search = document.getElementById("server-search");
  const list = document.getElementById("server-list");
  const layout = () => list.getBoundingClientRect().height + list.lastElementChild.getBoundingClientRect().top;
  // The bridge hands the page a parsed copy of the event's JSON; that copy is the bridge's work,
  // timed apart and taken off.
  const c0 = performance.now();
  JSON.parse(JSON.stringify(servers));
  const copy = performance.now() - c0;
  const t0 = performance.now();
  window.fakeBridge.emit("servers", servers);
  layout();
  const render = performance.now() - t0 - copy;
  const steps = [];
  for (const q of queries) {
    for (let i = 1; i <= q.length; i++) steps.push(q.slice(0, i));
    for (let i = q.length - 1; i >= 0; i--) steps.push(q.slice(0, i));
  }
  const keys = [];
  const worst = [];
  const next = () => {
    if (steps.length === 0) return finish();
    const value = steps.shift();
    const t = performance.now();
    search.value = value;
    search.dispatchEvent(new Event("input", { bubbles: true }));
    layout();
    const took = performance.now() - t;
    keys.push(took);
    worst.push([value, took]);
    setTimeout(next, 30);
  };
  // And a scroll to the middle of the whole list, drawn in the next frame.
  const finish = () => {
    const scroller = document.querySelector(".browser__scroll");
    const ts = performance.now();
    scroller.scrollTop = scroller.scrollHeight / 2;
    requestAnimationFrame(() => requestAnimationFrame(() => {
      layout();
      done({ render, copy, keys, worst: worst.sort((a, b) => b[1] - a[1]).slice(0, 5), scroll: performance.now() - ts,
        drawn: list.querySelectorAll(".srow").length, count: document.getElementById("server-count").textContent });
    }));
  };
  setTimeout(next, 30);
}

const pct = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))];
};
const ms = (v) => v.toFixed(2).padStart(7) + " ms";

// The same steps once more on fresh pages, each in a script of its own between two readings of
// Chromium's performance counters (the renderer's main thread, by its own clock): how much of a
// step is script, how much style and how much layout, with what it leaves for the next two frames
// and the tasks due then (the search texts made after a list arrives, the stars' check after a
// resize). The list's first drawing counts the fake bridge's JSON copy in its script.
async function breakdown(servers) {
  const cdp = (cmd, params = {}) => wd.cmd("POST", "/goog/cdp/execute", { cmd, params });
  const read = async () => Object.fromEntries((await cdp("Performance.getMetrics")).metrics.map((m) => [m.name, m.value]));
  await cdp("Performance.enable", { timeDomain: "threadTicks" });
  const steps = [["the list arrives and is drawn", null], ['keystroke "h" (every drawn row changes)', "h"],
    ['keystroke "ho"', "ho"], ['keystroke "" (back to the whole list)', ""]];
  const got = steps.map(() => ({ script: [], style: [], layout: [] }));
  const rounds = Math.max(3, ROUNDS);
  for (let round = 0; round < rounds; round++) {
    await wd.navigate(server.urlFor({ answers: { GetProfile: { value: { display_name: "Bench" } }, ListServers: { value: [] },
      GetStatus: { value: { game_found: true } } } }));
    await wd.executeAsync(`const done = arguments[arguments.length - 1];
      (function wait() { if (window.fakeBridge && window.fakeBridge.settledCount("GetStatus") > 0) done(); else setTimeout(wait, 10); })();`, []);
    await wd.execute(`window.benchServers = arguments[0]; return 0;`, servers);
    for (let k = 0; k < steps.length; k++) {
      await wd.executeAsync(`const done = arguments[arguments.length - 1]; setTimeout(done, 100);`, []);
      const before = await read();
      await wd.execute(`const list = document.getElementById("server-list");
        if (arguments[0] === null) window.fakeBridge.emit("servers", window.benchServers);
        else { const s = document.getElementById("server-search"); s.value = arguments[0]; s.dispatchEvent(new Event("input", { bubbles: true })); }
        return list.getBoundingClientRect().height + list.lastElementChild.getBoundingClientRect().top;`, steps[k][1]);
      await wd.executeAsync(`const done = arguments[arguments.length - 1];
        requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 0)));`, []);
      const after = await read();
      got[k].script.push((after.ScriptDuration - before.ScriptDuration) * 1000);
      got[k].style.push((after.RecalcStyleDuration - before.RecalcStyleDuration) * 1000);
      got[k].layout.push((after.LayoutDuration - before.LayoutDuration) * 1000);
    }
  }
  return { rounds, steps: steps.map(([what], k) => [what, { script: pct(got[k].script, 50), style: pct(got[k].style, 50), layout: pct(got[k].layout, 50) }]) };
}

const engine = engineByName("chromium");
const scratch = scratchDir("orvex-browser-bench-");
const pageDir = resolvePageDir();
const server = await startPageServer(pageDir.dir);
const wd = await WebDriver.start({ command: engine.driver(), args: engine.driverArgs, env: process.env,
  logPath: join(scratch.dir, "driver.log") });
try {
  await wd.newSession(engine.capabilities({ scratch: scratch.dir }));
  await wd.setTimeouts({ script: 120_000, pageLoad: 30_000, implicit: 0 });
  await wd.setWindowRect({ width: 1100, height: 800 });
  const servers = list(SERVERS);
  const queries = ["hogsmeade 42", "etoile", "10.0.3.", "quidditch"];
  const renders = [];
  const copies = [];
  const keys = [];
  const scrolls = [];
  let last = null;
  for (let round = 0; round < ROUNDS; round++) {
    const config = { answers: { GetProfile: { value: { display_name: "Bench" } }, ListServers: { value: [] },
      GetStatus: { value: { game_found: true } } } };
    await wd.navigate(server.urlFor(config));
    await wd.executeAsync(`const done = arguments[arguments.length - 1];
      (function wait() { if (window.fakeBridge && window.fakeBridge.settledCount("GetStatus") > 0) done(); else setTimeout(wait, 10); })();`, []);
    last = await wd.executeAsync(`const done = arguments[arguments.length - 1];
      (${measureInPage.toString()})(arguments[0], arguments[1], done);`, [servers, queries], 120_000);
    renders.push(last.render);
    copies.push(last.copy);
    keys.push(...last.keys);
    scrolls.push(last.scroll);
  }
  console.log(`server browser, ${SERVERS} servers, headless Chromium, ${ROUNDS} rounds (${last.drawn} rows drawn, count "${last.count}")`);
  console.log(`  list arrives, drawn      median ${ms(pct(renders, 50))}   max ${ms(Math.max(...renders))}   (the bridge's JSON copy, taken off: median ${ms(pct(copies, 50))})`);
  console.log(`  keystroke, re-filtered   median ${ms(pct(keys, 50))}   p95 ${ms(pct(keys, 95))}   max ${ms(Math.max(...keys))}   (${keys.length} keystrokes)`);
  console.log(`  scroll to the middle     median ${ms(pct(scrolls, 50))}   (two frames, vsync waits included)`);
  console.log(`  slowest keystrokes of the last round: ${last.worst.map(([q, t]) => `"${q}" ${t.toFixed(1)} ms`).join(", ")}`);
  const parts = await breakdown(servers);
  console.log(`  where the time goes, with the next two frames (the renderer's own clock, median of ${parts.rounds} fresh pages):`);
  for (const [what, m] of parts.steps) {
    console.log(`    ${what.padEnd(40)} script ${ms(m.script)}   style ${ms(m.style)}   layout ${ms(m.layout)}`);
  }
  const worst = Math.max(...keys, ...renders);
  console.log(worst <= 16 ? "  every keystroke and the first drawing fit in one 16 ms frame" : `  OVER BUDGET: ${ms(worst)} > 16 ms`);
  process.exitCode = worst <= 16 ? 0 : 1;
} finally {
  await wd.quit();
  await server.close();
  scratch.remove();
  if (pageDir.temporary) rmSync(pageDir.dir, { recursive: true, force: true });
}
