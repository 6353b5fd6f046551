// The page side of the shell bridge, injected into the top frame's page
// world at document start. It exposes one frozen object:
//
//   window.__KX71R_SHELL__.invoke(cmd, args = {}) -> Promise
//     Calls a command with a JSON-serialisable argument object. Resolves with
//     the command's JSON answer, rejects with its JSON error value (any JSON:
//     a string, an object, ...). Shell facilities are named "module|command"
//     (for example "dialog|save"); every other name is an application command.
//
//   window.__KX71R_SHELL__.listen(event, handler) -> Promise<unlisten>
//     Calls handler({event, payload}) for each event of that name, in the
//     order the application emitted them, interleaved in order with answers.
//     The promise resolves to a function that removes this handler.
//
// This world never talks to the native side directly: calls and deliveries
// cross to an isolated script world as strings in DOM events, and only that
// world holds the message handler, so no other frame and no page script can
// reach it.
(() => {
  'use strict';
  if (window.__KX71R_SHELL__) return;
  const doc = document;
  const dispatch = EventTarget.prototype.dispatchEvent;
  const Custom = CustomEvent;
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const pending = new Map();
  const listeners = new Map();
  let nextId = 1;

  doc.addEventListener('kx71r-shell:deliver', (e) => {
    if (typeof e.detail !== 'string') return;
    let batch;
    try {
      batch = parse(e.detail);
    } catch (_) {
      return;
    }
    if (!Array.isArray(batch)) return;
    for (const item of batch) {
      if (item === null || typeof item !== 'object') continue;
      if (typeof item.id === 'number') {
        const p = pending.get(item.id);
        if (!p) continue;
        pending.delete(item.id);
        (item.ok === true ? p.resolve : p.reject)(item.value);
      } else if (typeof item.event === 'string') {
        const set = listeners.get(item.event);
        if (!set) continue;
        for (const handler of Array.from(set)) {
          try {
            handler({ event: item.event, payload: item.payload });
          } catch (err) {
            console.error(err);
          }
        }
      }
    }
  });

  function invoke(cmd, args) {
    return new Promise((resolve, reject) => {
      const id = nextId++;
      let text;
      try {
        text = stringify({ id, cmd: String(cmd), args: args === undefined ? {} : args });
      } catch (err) {
        reject(String(err));
        return;
      }
      pending.set(id, { resolve, reject });
      dispatch.call(doc, new Custom('kx71r-shell:call', { detail: text }));
    });
  }

  function listen(event, handler) {
    if (typeof handler !== 'function') return Promise.reject('listen: handler must be a function');
    const name = String(event);
    // A wrapper per registration, so the same function may be registered twice
    // and each unlisten removes only its own registration.
    const entry = (envelope) => handler(envelope);
    let set = listeners.get(name);
    if (!set) {
      set = new Set();
      listeners.set(name, set);
    }
    set.add(entry);
    return Promise.resolve(() => {
      const s = listeners.get(name);
      if (s) s.delete(entry);
    });
  }

  Object.defineProperty(window, '__KX71R_SHELL__', {
    value: Object.freeze({ invoke, listen }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
