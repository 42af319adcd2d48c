// One page-test suite per test file: a loopback server with the page, an engine with one WebDriver
// session, and a Page handle that loads the page with a scripted fake bridge and drives it.
//
// Environment:
//   ORVEX_PAGE_ENGINE     chromium (default) or webkitgtk
//   ORVEX_PAGE_DIR        the staged page of a build (else the sources, filled in here)
//   ORVEX_PAGE_ARTIFACTS  where screenshots and driver logs go (default /tmp/orvex-page-artifacts)
import { before, after, afterEach } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync, rmSync } from "node:fs";
import { join, basename } from "node:path";
import { WebDriver, mouse, pointerOver, stopProcess } from "./webdriver.mjs";
import { engineByName, startXvfb, scratchDir } from "./engines.mjs";
import { startPageServer, resolvePageDir } from "./server.mjs";

export const WIDTH = 1100;
export const HEIGHT = 720;
export const KEY = { enter: "\uE007", escape: "\uE00C", tab: "\uE004" };
// Each test gets a generous limit so a hung engine fails the test instead of the whole run.
export const T = { timeout: 90_000 };

export function artifactsDir(engineName) {
  const dir = join(process.env.ORVEX_PAGE_ARTIFACTS || "/tmp/orvex-page-artifacts", engineName);
  mkdirSync(dir, { recursive: true });
  return dir;
}

// Registers the suite's set-up and tear-down with the test runner; the returned object is filled
// in by the set-up.
export function pageSuite(fileUrl) {
  const suite = { page: null, engine: null, server: null };
  const state = {};
  const tag = basename(new URL(fileUrl).pathname).replace(/\.test\.mjs$/, "");

  before(async () => {
    const engine = engineByName(process.env.ORVEX_PAGE_ENGINE || "chromium");
    const artifacts = artifactsDir(engine.name);
    state.scratch = scratchDir(`orvex-page-${engine.name}-`);
    state.pageDir = resolvePageDir();
    state.server = await startPageServer(state.pageDir.dir);
    const env = { ...process.env };
    if (engine.needsDisplay) {
      state.xvfb = await startXvfb({ logPath: join(artifacts, `xvfb-${tag}.log`) });
      env.DISPLAY = state.xvfb.display;
      delete env.WAYLAND_DISPLAY;
    }
    state.wd = await WebDriver.start({
      command: engine.driver(),
      args: engine.driverArgs,
      env,
      logPath: join(artifacts, `driver-${tag}.log`),
    });
    await state.wd.newSession(engine.capabilities({ scratch: state.scratch.dir }));
    await state.wd.setTimeouts({ script: 30_000, pageLoad: 30_000, implicit: 0 });
    suite.engine = engine;
    suite.server = state.server;
    suite.page = new Page(state.wd, state.server, artifacts);
    await suite.page.fitViewport();
  });

  // Whatever a test did, the page must not have thrown.
  afterEach(async () => {
    if (!suite.page) return;
    const errors = await suite.page.eval(() => (window.fakeBridge ? window.fakeBridge.pageErrors() : []));
    assert.deepEqual(errors, [], "uncaught errors in the page");
  });

  after(async () => {
    if (state.wd) await state.wd.quit();
    if (state.xvfb) await stopProcess(state.xvfb.proc);
    if (state.server) await state.server.close();
    if (state.scratch) state.scratch.remove();
    if (state.pageDir && state.pageDir.temporary) rmSync(state.pageDir.dir, { recursive: true, force: true });
  });

  return suite;
}

export class Page {
  constructor(wd, server, artifacts) {
    this.wd = wd;
    this.server = server;
    this.artifacts = artifacts;
    const call = (name) => (...args) => this.eval((n, a) => window.fakeBridge[n](...a), name, args);
    this.fake = {
      calls: call("calls"),
      ops: call("ops"),
      emit: call("emit"),
      settle: call("settle"),
      answer: call("answer"),
      queue: call("queue"),
      pending: call("pending"),
      attachApp: call("attachApp"),
      subscribed: call("subscribed"),
      runtimeCalls: call("runtimeCalls"),
      warnings: call("warnings"),
      pageErrors: call("pageErrors"),
      settledCount: call("settledCount"),
    };
  }

  // Makes the page's viewport exactly the launcher window's 1100 × 720, whatever the browser's
  // own frame (tool bar, headless chrome) takes.
  async fitViewport() {
    await this.wd.navigate(this.server.origin + "/missing-blank");
    const fits = (w, h) => innerWidth === w && innerHeight === h;
    for (let attempt = 0; attempt < 5; attempt++) {
      const [iw, ih] = await this.eval(() => [innerWidth, innerHeight]);
      if (iw === WIDTH && ih === HEIGHT) return;
      const rect = await this.wd.getWindowRect();
      await this.wd.setWindowRect({ width: rect.width + (WIDTH - iw), height: rect.height + (HEIGHT - ih) });
      // The engine may apply the new size to the page well after the call returns on a loaded
      // machine: wait for it, and only measure again (and correct again) if it never arrives.
      try {
        await this.waitFor(fits, [WIDTH, HEIGHT], "the viewport to take the new size", 10_000);
        return;
      } catch {
        // The window's frame differs from what the first correction assumed: measure again.
      }
    }
    const [iw, ih] = await this.eval(() => [innerWidth, innerHeight]);
    if (iw === WIDTH && ih === HEIGHT) return;
    throw new Error(`viewport stays ${iw}×${ih}, not ${WIDTH}×${HEIGHT}`);
  }

  // Loads the page with a fresh fake bridge; by default waits until boot has had its status.
  async load(config = {}, { waitForBoot = true } = {}) {
    await this.wd.navigate(this.server.urlFor(config));
    if (waitForBoot) await this.waitFor(() => window.fakeBridge.settledCount("GetStatus") > 0, [], "boot to finish");
  }

  eval(fn, ...args) {
    return this.wd.execute(fn, ...args);
  }

  // Waits in the page until fn(...args) is truthy, up to limitMs; returns its value.
  async waitFor(fn, args = [], what = "condition", limitMs = 5_000) {
    const script = `
      const [src, args, limit, done] = [arguments[0], arguments[1], arguments[2], arguments[arguments.length - 1]];
      const fn = (0, eval)("(" + src + ")");
      const start = performance.now();
      (function poll() {
        let v;
        try { v = fn(...args); } catch (e) { v = undefined; }
        if (v) return done({ ok: true, v });
        if (performance.now() - start > limit) return done({ ok: false, v: v === undefined ? null : v });
        setTimeout(poll, 10);
      })();`;
    const r = await this.wd.executeAsync(script, [fn.toString(), args, limitMs], limitMs + 10_000);
    if (!r.ok) throw new Error(`timed out after ${limitMs} ms waiting for ${what} (last: ${JSON.stringify(r.v)})`);
    return r.v;
  }

  // Lets every call answer and event that is already on its way reach the page: two rounds of
  // the page's task queue (the fake answers on the next task, the page reacts in microtasks).
  settleTasks() {
    return this.wd.executeAsync((done) => setTimeout(() => setTimeout(done, 0), 0));
  }

  // What a player sees of the page's state, in one look.
  snapshot() {
    return this.eval(() => {
      const $ = (id) => document.getElementById(id);
      const rows = Array.from(document.querySelectorAll("#server-list .srow"));
      const empty = document.querySelector("#server-list .empty");
      return {
        view: document.body.getAttribute("data-view"),
        status: $("status").textContent,
        statusError: $("status").classList.contains("is-error"),
        transfer: $("transfer").textContent,
        badge: $("channel-badge").textContent,
        version: $("version-tag").textContent,
        chipName: $("user-name").textContent,
        chipSub: $("user-sub").textContent,
        chipLetter: $("user-avatar").textContent,
        profileName: $("profile-name").textContent,
        profileSub: $("profile-sub").textContent,
        profileLetter: $("profile-avatar").textContent,
        server: $("input-server").value,
        name: $("input-name").value,
        count: $("server-count").textContent,
        rows: rows.length,
        selected: rows.findIndex((r) => r.classList.contains("is-selected")),
        emptyLine: empty ? empty.textContent : null,
        login: !$("login-modal").hidden,
        update: !$("update-modal").hidden,
        playDisabled: $("btn-play").disabled,
        refreshDisabled: $("btn-refresh").disabled,
        hint: $("play-hint").textContent,
        progress: $("progressfill").style.width || "0%",
      };
    });
  }

  // Asserts the listed parts of the snapshot.
  async expect(expected, message) {
    const snap = await this.snapshot();
    const got = {};
    for (const k of Object.keys(expected)) got[k] = snap[k];
    assert.deepEqual(got, expected, message);
  }

  text(css) {
    return this.eval((s) => {
      const e = document.querySelector(s);
      return e ? e.textContent : null;
    }, css);
  }

  value(css) {
    return this.eval((s) => document.querySelector(s).value, css);
  }

  hasClass(css, cls) {
    return this.eval((s, c) => document.querySelector(s).classList.contains(c), css, cls);
  }

  status() {
    return this.eval(() => {
      const s = document.getElementById("status");
      return { text: s.textContent, error: s.classList.contains("is-error") };
    });
  }

  // Whether the element is rendered at all (it and no ancestor display: none / hidden).
  shown(css) {
    return this.eval((s) => {
      const e = document.querySelector(s);
      return !!e && e.getClientRects().length > 0;
    }, css);
  }

  async click(css) {
    await this.wd.click(await this.wd.find(css));
  }

  async dblclick(css) {
    const id = await this.wd.find(css);
    await this.wd.performActions(
      mouse(pointerOver(id), { type: "pointerDown", button: 0 }, { type: "pointerUp", button: 0 },
        { type: "pointerDown", button: 0 }, { type: "pointerUp", button: 0 }),
    );
  }

  async hover(css) {
    await this.wd.performActions(mouse(pointerOver(await this.wd.find(css))));
  }

  // Replaces the field's text as a user would: clear, then type.
  async type(css, text) {
    const id = await this.wd.find(css);
    await this.wd.clear(id);
    if (text !== "") await this.wd.sendKeys(id, text);
  }

  async press(css, key) {
    await this.wd.sendKeys(await this.wd.find(css), key);
  }

  // Brings the page to rest: the brand flame's flicker ends at once (as it would a few seconds
  // later by itself), then waits until no other animation or transition runs.
  async quiet() {
    await this.eval(() => {
      for (const a of document.getAnimations()) if (a.animationName === "flick") a.finish();
    });
    return this.waitFor(() => document.getAnimations().every((a) => a.playState !== "running"), [], "transitions to end");
  }

  async screenshot(name) {
    await this.quiet();
    const png = await this.wd.screenshot();
    const path = join(this.artifacts, `${name}.png`);
    writeFileSync(path, png);
    return path;
  }
}
