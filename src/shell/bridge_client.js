// The page side of the bridge: window.__MURMO__, which every page finds before
// its own scripts run. This file is one function of the window's label and of
// the channel the page's calls travel on. The program compiles it in and
// places it in every page with the web view's message handler as the channel;
// the pages' tests place it with a channel to their stand-in native side.
//
// A channel is an object whose postMessage(text) answers a promise of text. A
// call goes out as the JSON text {"cmd": name, "args": object} and its answer
// comes back as {"ok": result} or {"err": text}, so a failed call rejects with
// exactly the error text. The native side delivers an event by calling
// runCallback with the number the page registered its handler under.
(label, channel) => {
  "use strict";
  if (window.__MURMO__ || !channel) return;
  const callbacks = new Map();
  let nextCallback = 1;

  function invoke(cmd, args) {
    let message;
    try {
      message = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (error) {
      return Promise.reject(String(error));
    }
    return channel.postMessage(message).then(
      (text) => {
        const answer = JSON.parse(text);
        if (Object.prototype.hasOwnProperty.call(answer, "err")) throw answer.err;
        return answer.ok;
      },
      (error) => {
        throw error && error.message !== undefined ? String(error.message) : String(error);
      });
  }

  function registerCallback(fn, once) {
    const id = nextCallback++;
    callbacks.set(id, (data) => {
      if (once) callbacks.delete(id);
      return fn(data);
    });
    return id;
  }

  function dropCallback(id) {
    callbacks.delete(id);
  }

  function runCallback(id, data) {
    const fn = callbacks.get(id);
    if (fn) fn(data);
  }

  async function listen(event, handler) {
    const id = registerCallback(handler, false);
    let eventId;
    try {
      eventId = await invoke("plugin:event|listen", { event, target: { kind: "Any" }, handler: id });
    } catch (error) {
      dropCallback(id);
      throw error;
    }
    return () => {
      dropCallback(id);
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
    value: Object.freeze({ label, invoke, listen, window: ownWindow, registerCallback, dropCallback, runCallback }),
    enumerable: false,
    configurable: false,
    writable: false,
  });
}
