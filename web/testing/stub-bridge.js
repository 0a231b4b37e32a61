// A stand-in for the native bridge, of the same shape as the one the program
// injects into every page (window.__MURMO__), installed before the page runs.
//
// In the page, window.__stub holds what the tests drive:
//   calls                  every invoke as {cmd, args}, in order, including the
//                          wire names of listen ("plugin:event|listen") and of
//                          the window operations ("plugin:window|minimize", …)
//   answer(cmd, reply)     how later calls of cmd answer: {value} resolves,
//                          {reject} rejects with that text, {pending: true}
//                          never settles, {call: fn} settles as fn(args) does
//                          (a value, a promise or a throw: the native side
//                          acting); unset commands resolve with null
//   emit(event, payload)   delivers {event, id, payload} to the listeners
//   listeners(event)       how many listeners are registered for event
export function stubBridgeScript(label) {
  return `(() => {
  const label = ${JSON.stringify(label)};
  const calls = [];
  const replies = new Map();
  const handlers = new Map();
  let nextId = 1;

  function invoke(cmd, args) {
    calls.push({ cmd: String(cmd), args: args === undefined ? {} : JSON.parse(JSON.stringify(args)) });
    const reply = replies.get(cmd);
    if (!reply) return Promise.resolve(null);
    if (reply.pending) return new Promise(() => {});
    if (typeof reply.call === "function") {
      try {
        return Promise.resolve(reply.call(args));
      } catch (error) {
        return Promise.reject(error);
      }
    }
    if ("reject" in reply) return Promise.reject(reply.reject);
    return Promise.resolve(JSON.parse(JSON.stringify(reply.value ?? null)));
  }

  async function listen(event, handler) {
    const id = await invoke("plugin:event|listen", { event, target: { kind: "Any" }, handler: nextId });
    const eventId = typeof id === "number" ? id : nextId;
    nextId += 1;
    if (!handlers.has(event)) handlers.set(event, new Map());
    handlers.get(event).set(eventId, handler);
    return () => {
      handlers.get(event)?.delete(eventId);
      return invoke("plugin:event|unlisten", { event, eventId });
    };
  }

  const ownWindow = Object.freeze({
    minimize: () => invoke("plugin:window|minimize", { label }),
    setFocusable: (value) => invoke("plugin:window|set_focusable", { label, value }),
    setIgnoreCursorEvents: (value) => invoke("plugin:window|set_ignore_cursor_events", { label, value }),
    outerPosition: () => invoke("plugin:window|outer_position", { label }),
    startDragging: () => invoke("plugin:window|start_dragging", { label }),
    setPosition: (position) =>
      invoke("plugin:window|set_position", { label, value: { Physical: { x: position.x, y: position.y } } }),
  });

  Object.defineProperty(window, "__MURMO__", {
    value: Object.freeze({ label, invoke, listen, window: ownWindow }),
    enumerable: false, configurable: false, writable: false,
  });
  window.__stub = {
    calls,
    answer(cmd, reply) { replies.set(cmd, reply); },
    emit(event, payload) {
      for (const [id, handler] of [...(handlers.get(event) ?? new Map())]) {
        handler({ event, id, payload: payload === undefined ? null : payload });
      }
    },
    listeners(event) { return handlers.get(event)?.size ?? 0; },
  };
})();`;
}
