// The page's side of the bridge, the same on every platform. The window shell runs it at document
// start, before any script of the page, completed with two arguments: `post`, the platform's
// transport (a function that takes one JSON text), and `operations`, the names the service
// answers to. See bridge.h for the messages.
//
// It defines
//   window.orvex.app.<Operation>(...args)  a Promise of the result, or of the failure's message text
//   window.orvex.runtime.on(name, handler) handler(...args) for each event of that name from now on,
//                                          and for those that came while the name had no subscriber
//   window.orvex.runtime.minimise(), window.orvex.runtime.quit()
// and starts a window move when the primary button goes down on the drag region: inside an element
// marked data-orvex-drag, outside any marked data-orvex-no-drag and not on a control.
//
// Once in place it tells the shell it is ready, and the shell hands over what the service said
// while the document loaded. An event whose name nobody has subscribed to yet is kept, in order
// with the others kept, until the first subscription to that name: the page subscribes when its
// own script runs, which is later than the service's first events.
(function (post, operations) {
  'use strict';

  // Answers from an earlier document of this view must not settle this document's calls.
  const session = Math.random().toString(36).slice(2);
  let lastCall = 0;
  const pending = new Map();
  const subscribers = new Map();
  // Events that came while their name had no subscriber, oldest first: { name, args }. Bounded, so
  // a name nobody ever listens to cannot pile up without end.
  const held = [];
  const HELD_LIMIT = 1000;
  let handOverDue = false;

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

  // Only those subscribed now; one failing handler does not keep the others from the event.
  function deliver(name, args) {
    for (const handler of subscribers.get(name).slice()) {
      try {
        handler.apply(null, args);
      } catch (e) {
        setTimeout(function () {
          throw e;
        });
      }
    }
  }

  // Hands each kept event whose name now has a subscriber over, in the order they came.
  function handOver() {
    handOverDue = false;
    for (let i = 0; i < held.length; ) {
      if (subscribers.has(held[i].name)) {
        const event = held.splice(i, 1)[0];
        deliver(event.name, event.args);
      } else {
        i += 1;
      }
    }
  }

  function emit(name, args) {
    if (held.length === 0 && subscribers.has(name)) {
      deliver(name, args);
      return;
    }
    held.push({ name: name, args: args });
    if (held.length > HELD_LIMIT) {
      const dropped = held.shift();
      console.warn('orvex bridge: dropped a "' + dropped.name + '" event that nobody subscribed to');
    }
    handOver();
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
      if (list) {
        list.push(handler);
        return;
      }
      subscribers.set(name, [handler]);
      // After the script that subscribes has run, so a page that subscribes to several names in a
      // row hears what was kept in the order it came, not grouped by name.
      if (!handOverDue && held.some(function (event) { return event.name === name; })) {
        handOverDue = true;
        Promise.resolve().then(handOver);
      }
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
      emit: emit,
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

  send({ kind: 'ready' });
})
