// A small W3C WebDriver client over fetch, enough for the page tests: sessions, navigation, script
// execution, elements, input actions and screenshots. Every request has a time limit, because a
// driver whose browser failed to start answers nothing at all; every process that it starts is
// put in a process group of its own and stopped by that group's id.
import { spawn } from "node:child_process";
import { createServer } from "node:net";
import { openSync, closeSync } from "node:fs";

export const ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf";

const DEFAULT_TIMEOUT_MS = 30_000;

export class WebDriverError extends Error {
  constructor(method, path, error, message) {
    super(`${method} ${path}: ${error}: ${message}`);
    this.error = error;
  }
}

// Process groups started here, so that a test process that dies still takes them along.
const liveGroups = new Set();
process.on("exit", () => {
  for (const pgid of liveGroups) killGroup(pgid, "SIGKILL");
});

function killGroup(pgid, signal) {
  try {
    process.kill(-pgid, signal);
  } catch {
    // already gone
  }
}

// Starts a program in a process group of its own; its output goes to logPath (or nowhere).
export function startProcess(command, args, { env, logPath, extraStdio = [] } = {}) {
  const out = logPath ? openSync(logPath, "a") : "ignore";
  const child = spawn(command, args, {
    stdio: ["ignore", out, out, ...extraStdio],
    env: env || process.env,
    detached: true,
  });
  if (typeof out === "number") closeSync(out);
  liveGroups.add(child.pid);
  const exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve({ code, signal })));
  child.once("error", () => {});
  return { child, pid: child.pid, exited };
}

// Stops a process group: TERM, then KILL if it has not gone within the limit.
export async function stopProcess(proc, limitMs = 5_000) {
  if (!proc) return;
  killGroup(proc.pid, "SIGTERM");
  const gone = await Promise.race([proc.exited.then(() => true), delay(limitMs).then(() => false)]);
  // The leader may be gone while children it started (a browser, its helpers) still run.
  killGroup(proc.pid, "SIGKILL");
  if (!gone) await Promise.race([proc.exited, delay(limitMs)]);
  liveGroups.delete(proc.pid);
}

export function delay(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = createServer();
    srv.once("error", reject);
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

async function request(base, method, path, body, timeoutMs = DEFAULT_TIMEOUT_MS) {
  let res;
  try {
    res = await fetch(base + path, {
      method,
      headers: body === undefined ? {} : { "content-type": "application/json; charset=utf-8" },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(timeoutMs),
    });
  } catch (err) {
    throw new WebDriverError(method, path, "no answer", `${err.name}: ${err.message} (limit ${timeoutMs} ms)`);
  }
  const text = await res.text();
  let json;
  try {
    json = JSON.parse(text);
  } catch {
    throw new WebDriverError(method, path, `HTTP ${res.status}`, text.slice(0, 300));
  }
  const value = json && json.value;
  if (!res.ok || (value && typeof value === "object" && typeof value.error === "string")) {
    throw new WebDriverError(method, path, value?.error ?? `HTTP ${res.status}`, value?.message ?? text.slice(0, 300));
  }
  return value;
}

// A running driver process and at most one session on it.
export class WebDriver {
  static async start({ command, args = [], env, logPath, readyLimitMs = 15_000 }) {
    const port = await freePort();
    const proc = startProcess(command, [...args, `--port=${port}`], { env, logPath });
    const base = `http://127.0.0.1:${port}`;
    const deadline = Date.now() + readyLimitMs;
    for (;;) {
      try {
        const status = await request(base, "GET", "/status", undefined, 2_000);
        if (status && status.ready) break;
      } catch {
        // not listening yet
      }
      if (Date.now() > deadline) {
        await stopProcess(proc);
        throw new Error(`${command} did not become ready within ${readyLimitMs} ms`);
      }
      const early = await Promise.race([proc.exited, delay(50).then(() => null)]);
      if (early) throw new Error(`${command} exited early (${JSON.stringify(early)})`);
    }
    return new WebDriver(base, proc);
  }

  constructor(base, proc) {
    this.base = base;
    this.proc = proc;
    this.sessionId = null;
  }

  async newSession(capabilities, timeoutMs = 60_000) {
    const value = await request(this.base, "POST", "/session", capabilities, timeoutMs);
    this.sessionId = value.sessionId;
    this.capabilities = value.capabilities;
    return value;
  }

  cmd(method, path, body, timeoutMs) {
    if (!this.sessionId) throw new Error("no WebDriver session");
    return request(this.base, method, `/session/${this.sessionId}${path}`, body, timeoutMs);
  }

  setTimeouts(t) {
    return this.cmd("POST", "/timeouts", t);
  }

  navigate(url) {
    return this.cmd("POST", "/url", { url });
  }

  // fn: a function (or a function's source) run in the page with args; its return value comes back.
  execute(fn, ...args) {
    return this.cmd("POST", "/execute/sync", { script: scriptBody(fn), args });
  }

  // fn receives args and, last, the callback that finishes the script.
  executeAsync(fn, args = [], timeoutMs) {
    return this.cmd("POST", "/execute/async", { script: scriptBody(fn), args }, timeoutMs);
  }

  async find(css) {
    const value = await this.cmd("POST", "/element", { using: "css selector", value: css });
    return value[ELEMENT_KEY];
  }

  click(elementId) {
    return this.cmd("POST", `/element/${elementId}/click`, {});
  }

  sendKeys(elementId, text) {
    return this.cmd("POST", `/element/${elementId}/value`, { text });
  }

  clear(elementId) {
    return this.cmd("POST", `/element/${elementId}/clear`, {});
  }

  async performActions(actions) {
    await this.cmd("POST", "/actions", { actions });
    await this.cmd("DELETE", "/actions");
  }

  getWindowRect() {
    return this.cmd("GET", "/window/rect");
  }

  setWindowRect(rect) {
    return this.cmd("POST", "/window/rect", rect);
  }

  async screenshot() {
    const b64 = await this.cmd("GET", "/screenshot");
    return Buffer.from(b64, "base64");
  }

  async deleteSession() {
    if (!this.sessionId) return;
    try {
      await request(this.base, "DELETE", `/session/${this.sessionId}`, undefined, 15_000);
    } finally {
      this.sessionId = null;
    }
  }

  async quit() {
    try {
      await this.deleteSession();
    } catch {
      // the process group is stopped below either way
    }
    await stopProcess(this.proc);
  }
}

function scriptBody(fn) {
  if (typeof fn === "string") return fn;
  return `return (${fn.toString()}).apply(null, arguments);`;
}

// W3C pointer action sequences.
export function pointerOver(elementId) {
  return { type: "pointerMove", duration: 0, origin: { [ELEMENT_KEY]: elementId }, x: 0, y: 0 };
}

export function mouse(...steps) {
  return [{ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions: steps }];
}
