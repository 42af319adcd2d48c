// Test double of the bridge that the window shell places in the page's head: window.orvex.app
// with the service operations, window.orvex.runtime with on/minimise/quit. It keeps a
// record of every call and answers as the test scripts it; window.fakeBridge is the test's
// handle. Like the real bridge it answers asynchronously, passes values as JSON, fails a call with
// a plain string, and hands an event only to handlers subscribed when it is emitted.
//
// The harness sets window.__orvexFakeConfig before this script runs:
//   answers:   { Op: answer }      the standing answer of an operation (default: { value: null })
//   queues:    { Op: [answer…] }   one-shot answers taken before the standing one
//   appAbsent: true                window.orvex.app appears only on fakeBridge.attachApp()
//   noRuntime: true                no window.orvex.runtime at all
// An answer is { value }, { error: "message" } or { hold: true } (pending until the test calls
// fakeBridge.settle(op, answer)); { events: [[name, ...args], …] } in an answer are emitted just
// before the call settles, as the service's events reach the page before the call's result.
(function () {
  "use strict";

  const OPS = [
    "GetStatus", "GetLastServer", "GetLastPlayer", "GetProfile", "SaveProfile", "SignOut",
    "OpenDiscordOAuth", "GetSettings", "SetChannel", "SetInstallPath", "ClearCache",
    "ListServers", "RefreshServers", "Play", "ApplyUpdate", "GetServerBrowser", "SetFavourite",
    "SetServerFilters", "MeasurePings",
  ];

  const config = window.__orvexFakeConfig || {};
  const answers = Object.assign({}, config.answers);
  const queues = {};
  for (const op of Object.keys(config.queues || {})) queues[op] = config.queues[op].slice();

  const calls = [];     // { op, args, settled: null | "value" | "error" }
  const held = [];      // { op, call, resolve, reject }
  const handlers = {};  // event name -> [handler]
  const runtimeCalls = [];
  const warnings = [];

  const json = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));

  function emit(name, ...args) {
    return deliver(name, args.map(json));
  }
  function deliver(name, args) {
    const list = (handlers[name] || []).slice();
    for (const h of list) h(...args);
    return list.length;
  }

  function finish(record, answer, resolve, reject) {
    for (const ev of answer.events || []) emit(...ev);
    if (Object.prototype.hasOwnProperty.call(answer, "error")) {
      record.settled = "error";
      reject(String(answer.error));
    } else {
      record.settled = "value";
      resolve(answer.value === undefined ? null : json(answer.value));
    }
  }

  function invoke(op, args) {
    const record = { op, args: json(args), settled: null };
    calls.push(record);
    const queue = queues[op];
    const answer = (queue && queue.length ? queue.shift() : answers[op]) || { value: null };
    return new Promise((resolve, reject) => {
      if (answer.hold) {
        held.push({ op, record, resolve, reject });
        return;
      }
      setTimeout(() => finish(record, answer, resolve, reject), 0);
    });
  }

  const app = {};
  for (const op of OPS) app[op] = (...args) => invoke(op, args);

  const runtime = {
    on(name, handler) {
      (handlers[name] = handlers[name] || []).push(handler);
    },
    minimise() {
      runtimeCalls.push("minimise");
    },
    quit() {
      runtimeCalls.push("quit");
    },
  };

  window.orvex = {};
  if (!config.appAbsent) window.orvex.app = app;
  if (!config.noRuntime) window.orvex.runtime = runtime;

  // The page's uncaught errors and console warnings, for the tests to read.
  const pageErrors = [];
  window.addEventListener("error", (e) => pageErrors.push(String(e.message)));
  window.addEventListener("unhandledrejection", (e) => pageErrors.push("unhandled rejection: " + String(e.reason)));

  const warn = console.warn.bind(console);
  console.warn = (...args) => {
    warnings.push(args.map((a) => (typeof a === "string" ? a : JSON.stringify(a))).join(" "));
    warn(...args);
  };

  window.fakeBridge = {
    attachApp() {
      window.orvex.app = app;
    },
    answer(op, answer) {
      answers[op] = answer;
    },
    queue(op, ...list) {
      (queues[op] = queues[op] || []).push(...list);
    },
    // Settles the oldest pending call of op; false when none is pending.
    settle(op, answer) {
      const i = held.findIndex((h) => h.op === op);
      if (i < 0) return false;
      const [h] = held.splice(i, 1);
      setTimeout(() => finish(h.record, answer || { value: null }, h.resolve, h.reject), 0);
      return true;
    },
    pending(op) {
      return held.filter((h) => !op || h.op === op).length;
    },
    emit,
    // The event with arguments that the caller has already copied as the bridge would: for a
    // benchmark that times the page's own work apart from the bridge's parse of the event.
    emitParsed(name, ...args) {
      return deliver(name, args);
    },
    calls(op) {
      return json(calls.filter((c) => !op || c.op === op));
    },
    ops() {
      return calls.map((c) => c.op);
    },
    settledCount(op) {
      return calls.filter((c) => c.op === op && c.settled).length;
    },
    subscribed() {
      const out = {};
      for (const k of Object.keys(handlers)) out[k] = handlers[k].length;
      return out;
    },
    runtimeCalls() {
      return runtimeCalls.slice();
    },
    warnings() {
      return warnings.slice();
    },
    pageErrors() {
      return pageErrors.slice();
    },
  };
})();
