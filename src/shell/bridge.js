// The page's side of the bridge, the same on every platform. The window shell runs it at document
// start, before any script of the page, completed with two arguments: `post`, the platform's
// transport (a function that takes one JSON text), and `operations`, the names the service
// answers to. See bridge.h for the messages.
//
// It defines
//   window.orvex.app.<Operation>(...args)  a Promise of the result, or of the failure's message text
//   window.orvex.runtime.on(name, handler) handler(...args) for each later event of that name
//   window.orvex.runtime.minimise(), window.orvex.runtime.quit()
// and starts a window move when the primary button goes down on the drag region: inside an element
// marked data-orvex-drag, outside any marked data-orvex-no-drag and not on a control.
(function (post, operations) {
  'use strict';

  // Answers from an earlier document of this view must not settle this document's calls.
  const session = Math.random().toString(36).slice(2);
  let lastCall = 0;
  const pending = new Map();
  const subscribers = new Map();

  function send(message) {
    post(JSON.stringify(message));
  }

  function call(op, args) {
    return new Promise(function (resolve, reject) {
      lastCall += 1;
      const id = session + ':' + lastCall;
      pending.set(id, { resolve: resolve, reject: reject });
      send({ kind: 'call', id: id, op: op, args: args });
    });
  }

  function settle(id, how, value) {
    const waiting = pending.get(id);
    if (!waiting) return;
    pending.delete(id);
    waiting[how](value);
  }

  const app = {};
  for (const op of operations) {
    app[op] = function () {
      return call(op, Array.prototype.slice.call(arguments));
    };
  }

  const runtime = {
    on: function (name, handler) {
      if (typeof handler !== 'function') throw new TypeError('orvex.runtime.on: handler must be a function');
      const list = subscribers.get(name);
      if (list) list.push(handler);
      else subscribers.set(name, [handler]);
    },
    minimise: function () {
      send({ kind: 'minimise' });
    },
    quit: function () {
      send({ kind: 'quit' });
    },
  };

  Object.defineProperty(window, 'orvex', {
    value: Object.freeze({ app: Object.freeze(app), runtime: Object.freeze(runtime) }),
    enumerable: true,
  });

  // What the shell's delivery scripts call, one item per evaluation.
  Object.defineProperty(window, '__orvexBridge', {
    value: Object.freeze({
      resolve: function (id, value) {
        settle(id, 'resolve', value);
      },
      reject: function (id, message) {
        settle(id, 'reject', message);
      },
      emit: function (name, args) {
        const list = subscribers.get(name);
        if (!list) return;
        // Only those subscribed now; one failing handler does not keep the others from the event.
        for (const handler of list.slice()) {
          try {
            handler.apply(null, args);
          } catch (e) {
            setTimeout(function () {
              throw e;
            });
          }
        }
      },
      // A call by any name, as the transport carries it; the page itself uses window.orvex.app.
      call: function (op, args) {
        return call(op, args);
      },
    }),
  });

  const controls = 'button, input, select, textarea, a[href]';
  window.addEventListener(
    'mousedown',
    function (event) {
      if (event.button !== 0 || !event.isTrusted) return;
      const target = event.target;
      if (!(target instanceof Element)) return;
      if (!target.closest('[data-orvex-drag]')) return;
      if (target.closest('[data-orvex-no-drag]') || target.closest(controls)) return;
      send({ kind: 'drag' });
    },
    true
  );
})
