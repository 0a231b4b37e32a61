// The program's own bridge client (src/shell/bridge_client.js), installed in
// the page before it runs, with a channel to a stand-in for the native side
// instead of the web view's message handler. Calls and answers cross that
// channel as the JSON texts the program exchanges; events reach the page as
// the program delivers them, through window.__MURMO__.runCallback.
//
// In the page, window.__stub holds what the tests drive:
//   calls                  every call as {cmd, args}, in order, including the
//                          wire names of listen ("plugin:event|listen") and of
//                          the window operations ("plugin:window|minimize", …)
//   answer(cmd, reply)     how later calls of cmd answer: {value} resolves,
//                          {reject} rejects with that text, {pending: true}
//                          never settles, {call: fn} settles as fn(args) does
//                          (a value, a promise or a throw: the native side
//                          acting); unset commands answer null, except listen
//                          and unlisten, which the stand-in carries out
//   emit(event, payload)   delivers {event, id, payload} to the listeners
//   listeners(event)       how many listeners are registered for event
import { readFileSync } from "node:fs";

const kBridgeClient = readFileSync(new URL("../../src/shell/bridge_client.js", import.meta.url), "utf8");

// Runs in the page; answers the channel.
function stubNativeSide() {
  const calls = [];
  const replies = new Map();
  const listeners = new Map();
  let nextListener = 1;

  const builtIn = {
    "plugin:event|listen": (args) => {
      const id = nextListener++;
      listeners.set(id, { event: args.event, handler: args.handler });
      return id;
    },
    "plugin:event|unlisten": (args) => {
      listeners.delete(args.eventId);
      return null;
    },
  };

  function carryOut(cmd, args) {
    const reply = replies.get(cmd);
    if (!reply) return Promise.resolve(builtIn[cmd] ? builtIn[cmd](args) : null);
    if (reply.pending) return new Promise(() => {});
    if (typeof reply.call === "function") {
      try {
        return Promise.resolve(reply.call(args));
      } catch (error) {
        return Promise.reject(error);
      }
    }
    if ("reject" in reply) return Promise.reject(reply.reject);
    return Promise.resolve(reply.value ?? null);
  }

  // The native side answers every failure with one text.
  const failureText = (error) => (typeof error === "string" ? error : String(error?.message ?? error));

  window.__stub = {
    calls,
    answer(cmd, reply) {
      replies.set(cmd, reply);
    },
    emit(event, payload) {
      const data = JSON.parse(JSON.stringify(payload === undefined ? null : payload));
      for (const [id, listener] of [...listeners]) {
        if (listener.event === event) window.__MURMO__.runCallback(listener.handler, { event, id, payload: data });
      }
    },
    listeners(event) {
      return [...listeners.values()].filter((listener) => listener.event === event).length;
    },
  };

  return {
    postMessage(text) {
      const { cmd, args } = JSON.parse(text);
      calls.push({ cmd, args });
      return carryOut(cmd, args).then(
        (value) => JSON.stringify({ ok: value === undefined ? null : value }),
        (error) => JSON.stringify({ err: failureText(error) }),
      );
    },
  };
}

export function stubBridgeScript(label) {
  return `(${kBridgeClient}\n)(${JSON.stringify(label)}, (${stubNativeSide})());`;
}
