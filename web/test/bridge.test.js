// The page's bridge module against a scripted window.__MURMO__: listeners
// whose registration answers late, failed registrations and missing bridges.
import assert from "node:assert/strict";
import { afterEach, test } from "node:test";
import { invoke, listenAll } from "../src/bridge.js";

// A bridge whose listen() registrations answer when the test says so.
function scriptedBridge() {
  const registrations = [];
  const unlistened = [];
  const native = {
    label: "main",
    invoke: (cmd) => Promise.resolve(`answer to ${cmd}`),
    listen(event, handler) {
      return new Promise((resolve, reject) => {
        registrations.push({
          event,
          deliver: (payload) => handler({ event, id: 1, payload }),
          accept: () => resolve(() => {
            unlistened.push(event);
            return Promise.resolve();
          }),
          refuse: (text) => reject(text),
        });
      });
    },
  };
  return { native, registrations, unlistened };
}

const flush = () => new Promise((resolve) => setImmediate(resolve));
const errors = [];
const consoleError = console.error;

afterEach(() => {
  delete globalThis.window;
  console.error = consoleError;
  errors.length = 0;
});

function install(native) {
  globalThis.window = { __MURMO__: native };
  console.error = (line) => errors.push(line);
}

test("a registration that answers after the clean-up is removed on arrival", async () => {
  const { native, registrations, unlistened } = scriptedBridge();
  install(native);
  const seen = [];
  const stop = listenAll([
    ["a", (payload) => seen.push(["a", payload])],
    ["b", (payload) => seen.push(["b", payload])],
  ]);
  registrations[0].accept();
  await flush();
  registrations[0].deliver(1);
  stop();
  assert.deepEqual(unlistened, ["a"]);
  registrations[1].accept();
  await flush();
  assert.deepEqual(unlistened, ["a", "b"]);
  registrations[0].deliver(2);
  registrations[1].deliver(3);
  assert.deepEqual(seen, [["a", 1]], "no handler runs after the clean-up");
});

test("a refused registration is logged under its prefix and the others still listen", async () => {
  const { native, registrations } = scriptedBridge();
  install(native);
  const seen = [];
  listenAll([
    ["a", (payload) => seen.push(payload)],
    ["b", () => {}],
  ]);
  registrations[1].refuse("Command plugin:event|listen not allowed by ACL");
  registrations[0].accept();
  await flush();
  registrations[0].deliver({ ok: true });
  assert.deepEqual(seen, [{ ok: true }]);
  assert.deepEqual(errors, ["[eventos] b: Command plugin:event|listen not allowed by ACL"]);
});

test("without a bridge every call fails instead of throwing", async () => {
  globalThis.window = {};
  console.error = (line) => errors.push(line);
  await assert.rejects(invoke("get_usage"), (text) => text === "ponte nativa indisponível");
  const stop = listenAll([["a", () => {}]]);
  await flush();
  stop();
  assert.deepEqual(errors, ["[eventos] a: ponte nativa indisponível"]);
});
