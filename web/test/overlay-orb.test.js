// The overlay's orb: start, recording, levels, vortex, hands-free, muted badge,
// the event subscriptions and what bad payloads do to them.
import assert from "node:assert/strict";
import { test } from "node:test";

import { sentEvent } from "../testing/event-names.js";
import { kSideBySide, useOverlayPage, waitUntil } from "../testing/overlay-page.js";

const open = useOverlayPage();

const kEvents = [
  "overlay:enter-toy-mode", "hotkey:esc", "transcription:done", "paste:error", "hotkey:record-start",
  "audio:waveform", "hotkey:record-stop", "audio:ready", "hotkey:handsfree", "mic:muted",
  "overlay:idle", "paste:done", "paste:error", "transcription:empty", "transcription:error",
  "transcription:skip", "audio:error",
].map(sentEvent);

const coreRadius = (o) => o.eval(() => document.getElementById("core").getAttribute("r"));
const rotation = (o) => o.eval(() => document.getElementById("goo-group").style.transform);
const levels = (value, count = 32) => ({ levels: Array(count).fill(value), is_speaking: true });

test("all 17 subscriptions go out at once, in order, before any other call", async () => {
  // Listens that never answer: were they awaited one by one, only the first would go out.
  const o = await open({ replies: { "plugin:event|listen": { pending: true } } });
  const calls = await o.calls();
  assert.deepEqual(calls.map((c) => c.args.event), kEvents);
  assert.ok(calls.every((c) => c.cmd === "plugin:event|listen" && c.args.target.kind === "Any"));
  await o.close();
});

test("the orb stays invisible for 600 ms, then turns idle unless a recording or a game began", kSideBySide, async (t) => {
  const cases = [
    { name: "nothing happens", act: null, classes: ["idle-mode"], goIdle: 1 },
    { name: "a recording starts", act: ["hotkey:record-start"], classes: ["show"], goIdle: 0 },
    { name: "processing starts", act: ["hotkey:record-stop"], classes: ["busy"], goIdle: 0 },
    { name: "a game starts", act: ["overlay:enter-toy-mode"], classes: [], goIdle: 0 },
  ];
  await Promise.all(cases.map((c) => t.test(c.name, async () => {
    const o = await open();
    await o.run(300);
    if (c.act) await o.emit(...c.act);
    await o.run(290);
    if (!c.act) assert.deepEqual(await o.classes("#orb"), []);
    await o.run(20);
    assert.deepEqual(await o.classes("#orb"), c.classes);
    const idle = (await o.commands()).filter((x) => x.cmd === "go_idle_window");
    assert.equal(idle.length, c.goIdle);
    if (c.goIdle) assert.deepEqual(idle[0].args, { keepPosition: false });
    await o.close();
  })));
});

test("a recording from idle pops for 380 ms and makes the window click-through; from busy it only grows", async () => {
  const o = await open();
  await o.run(600);
  const mark = await o.mark();
  await o.emit("hotkey:record-start");
  assert.deepEqual(await o.commands(mark), [
    { cmd: "plugin:window|set_ignore_cursor_events", args: { label: "overlay", value: true } },
  ]);
  assert.deepEqual(await o.classes("#orb"), ["orb-solidify", "show"]);
  await o.run(379);
  assert.deepEqual(await o.classes("#orb"), ["orb-solidify", "show"]);
  await o.run(1);
  assert.deepEqual(await o.classes("#orb"), ["show"]);

  await o.emit("hotkey:record-stop");
  await o.emit("hotkey:record-start");
  assert.deepEqual(await o.classes("#orb"), ["show"]);
  await o.close();
});

test("levels grow the core and the tendrils, and 200 ms after the last one all retract at once", async () => {
  const o = await open();
  await o.run(600);
  await o.emit("hotkey:record-start");
  const flat = await o.eval(() => document.querySelector("#goo-group path").getAttribute("d"));
  await o.emit("audio:waveform", levels(0.5));
  assert.equal(await coreRadius(o), "36.0");
  const paths = await o.eval(() => [...document.querySelectorAll("#goo-group path")].map((p) => p.getAttribute("d")));
  assert.equal(paths.length, 32);
  assert.notEqual(paths[0], flat);
  await o.run(150);
  await o.emit("audio:waveform", levels(0.006));
  await o.run(199);
  assert.notEqual(await coreRadius(o), "24.0");
  await o.run(1);
  assert.equal(await coreRadius(o), "24.0");
  assert.equal(await o.eval(() => document.querySelector("#goo-group path").getAttribute("d")), flat);
  await o.close();
});

test("the goo's region holds every shape with the blur's 15 units around it, and little more", kSideBySide, async (t) => {
  const states = [
    { name: "idle", act: async () => {} },
    { name: "a loud recording", act: (o) => o.emit("audio:waveform", levels(1)) },
    { name: "a quiet recording", act: (o) => o.emit("audio:waveform", levels(0.01)) },
    { name: "the busy vortex", act: (o) => o.emit("hotkey:record-stop").then(() => o.frames(7)) },
  ];
  await Promise.all(states.map(({ name, act }) => t.test(name, async () => {
    const o = await open();
    await o.run(600);
    await o.emit("hotkey:record-start");
    await act(o);
    const { region, shapes } = await o.eval(() => {
      const number = (name) => Number(document.getElementById("goo").getAttribute(name));
      const boxes = [...document.querySelectorAll("#goo-group > *")].map((shape) => shape.getBBox());
      return {
        region: { left: number("x"), top: number("y"), right: number("x") + number("width"),
                  bottom: number("y") + number("height") },
        shapes: {
          left: Math.min(...boxes.map((b) => b.x)), top: Math.min(...boxes.map((b) => b.y)),
          right: Math.max(...boxes.map((b) => b.x + b.width)), bottom: Math.max(...boxes.map((b) => b.y + b.height)),
        },
      };
    });
    const margins = [shapes.left - region.left, shapes.top - region.top, region.right - shapes.right,
      region.bottom - shapes.bottom];
    assert.ok(margins.every((m) => m >= 15), `${JSON.stringify(region)} around ${JSON.stringify(shapes)}`);
    assert.ok(Math.min(...margins) < 30, `${JSON.stringify(region)} around ${JSON.stringify(shapes)}`);
    await o.close();
  })));
});

test("the busy vortex turns 2.8° counter-clockwise a frame, goes on where it stopped, and stops when done", async () => {
  const o = await open();
  await o.run(600);
  await o.emit("hotkey:record-start");
  await o.run(400);
  await o.emit("hotkey:record-stop");
  assert.deepEqual(await o.classes("#orb"), ["busy"]);
  await o.frames(1);
  assert.equal(await rotation(o), "rotate(-2.8deg)");
  await o.frames(2);
  const angle = parseFloat((await rotation(o)).slice(7));
  assert.ok(Math.abs(angle + 8.4) < 1e-9, `rotation ${angle}`);
  // Levels while busy change nothing.
  const radius = await coreRadius(o);
  await o.emit("audio:waveform", levels(1));
  assert.equal(await coreRadius(o), radius);

  await o.emit("audio:ready", { duration_ms: 900, peak_level: 0.4, wav_size_bytes: 100, vad_trimmed: false });
  await o.frames(1);
  assert.ok(Math.abs(parseFloat((await rotation(o)).slice(7)) + 11.2) < 1e-9);

  const mark = await o.mark();
  await o.emit("transcription:empty");
  assert.deepEqual(await o.classes("#orb"), ["idle-mode"]);
  assert.equal(await rotation(o), "");
  assert.equal(await o.eval(() => vortexRaf), null);
  assert.deepEqual(await o.commands(mark), [
    { cmd: "plugin:window|set_ignore_cursor_events", args: { label: "overlay", value: false } },
    { cmd: "go_idle_window", args: { keepPosition: false } },
  ]);
  await o.close();
});

test("a chord dropped as a keyboard shortcut takes the recording orb back to idle and the pointer back", async () => {
  const o = await open();
  await o.run(600);
  await o.emit("hotkey:record-start");
  await o.run(400);
  await o.emit("audio:waveform", levels(0.5));
  const mark = await o.mark();
  await o.emit("transcription:empty");
  await o.emit("overlay:idle");
  assert.deepEqual(await o.classes("#orb"), ["idle-mode"]);
  assert.equal(await coreRadius(o), "24.0");
  const idle = [
    { cmd: "plugin:window|set_ignore_cursor_events", args: { label: "overlay", value: false } },
    { cmd: "go_idle_window", args: { keepPosition: false } },
  ];
  assert.deepEqual(await o.commands(mark), [...idle, ...idle]);
  await o.close();
});

test("the idle orb, also after a dictation, schedules nothing and runs no animation", async () => {
  const o = await open();
  await o.run(600);
  await o.emit("hotkey:record-start");
  await o.emit("audio:waveform", levels(0.5));
  await o.run(400);
  await o.emit("hotkey:record-stop");
  await o.frames(5);
  await o.emit("transcription:empty");
  await o.emit("overlay:idle");
  await o.run(1000);
  await o.eval(() => {
    window.__scheduled = [];
    for (const name of ["setTimeout", "setInterval", "requestAnimationFrame"]) {
      const original = window[name];
      window[name] = (...args) => {
        window.__scheduled.push(name);
        return original.apply(window, args);
      };
    }
  });
  await o.run(10000);
  assert.deepEqual(await o.eval(() => window.__scheduled), []);
  // The orb's own transitions end in real time; then nothing runs.
  await waitUntil(() => o.eval(() => document.getAnimations().length === 0), "no animation");
  await o.close();
});

test("hands-free turns the orb black until the next busy state", async () => {
  const o = await open();
  await o.run(600);
  await o.emit("hotkey:record-start");
  await o.run(400);
  await o.emit("hotkey:handsfree");
  assert.deepEqual(await o.classes("#orb"), ["handsfree", "show"]);
  await o.emit("hotkey:record-stop");
  assert.deepEqual(await o.classes("#orb"), ["busy"]);
  await o.close();
});

test("the muted badge follows mic:muted and hides in popup and toy mode", async () => {
  const o = await open({ viewport: { width: 430, height: 260 } });
  await o.run(600);
  const badgeShown = () => o.eval(() => getComputedStyle(document.getElementById("mic-muted-badge")).display !== "none");
  assert.equal(await badgeShown(), false);
  await o.emit("mic:muted", true);
  assert.equal(await badgeShown(), true);
  assert.equal(await o.text("#mic-muted-badge"), "🔇");

  await o.emit("transcription:done", { final_text: "olá", raw_text: "olá", duration_ms: 1, whisper_only: false });
  await o.emit("paste:error", "Nenhum campo de texto estava em foco");
  assert.equal(await badgeShown(), false);
  await o.run(3000);
  assert.equal(await badgeShown(), true);

  await o.emit("overlay:enter-toy-mode");
  assert.equal(await badgeShown(), false);
  await o.page.keyboard.press("Escape");
  assert.equal(await badgeShown(), true);
  await o.emit("mic:muted", false);
  assert.equal(await badgeShown(), false);
  await o.close();
});

test("bad payloads count as zero levels, keep the last text and mean not muted", kSideBySide, async (t) => {
  const waveforms = [
    { payload: null, radius: "24.0" },
    { payload: {}, radius: "24.0" },
    { payload: { levels: "alto" }, radius: "24.0" },
    { payload: { levels: { 0: 0.5 } }, radius: "24.0" },
    { payload: { levels: [null, "0.5", true, {}, [], -1] }, radius: "24.0" },
    { payload: { levels: [0.5] }, radius: "36.0" },
    { payload: { levels: [0, 0.5, 0, 0.5, 0, 0.5, 0, 0.5] }, radius: "36.0" },
    { payload: { levels: Array(5000).fill(0.5) }, radius: "36.0" },
    { payload: { levels: [1e308, -1e308] }, radius: "36.0" },
  ];
  await Promise.all(waveforms.map(({ payload, radius }) => t.test(`audio:waveform ${JSON.stringify(payload).slice(0, 40)}`, async () => {
    const o = await open();
    await o.emit("hotkey:record-start");
    await o.emit("audio:waveform", payload);
    assert.equal(await coreRadius(o), radius);
    const finite = await o.eval(() =>
      [...document.querySelectorAll("#goo-group path")].every((p) => !/NaN|Infinity/.test(p.getAttribute("d"))));
    assert.ok(finite);
    await o.close();
  })));

  await t.test("transcription:done without a usable text keeps the earlier one", async () => {
    const o = await open();
    await o.emit("transcription:done", { final_text: "primeiro" });
    for (const payload of [null, {}, { final_text: "" }, { final_text: 42 }, { final_text: null }, "texto"]) {
      await o.emit("transcription:done", payload);
    }
    await o.emit("paste:error", "Nenhum campo de texto estava em foco");
    assert.equal(await o.text("#pp-text"), "primeiro");
    await o.close();
  });

  await t.test("mic:muted is muted for exactly true", async () => {
    const o = await open();
    for (const payload of [null, "true", 1, {}, [true]]) {
      await o.emit("mic:muted", true);
      await o.emit("mic:muted", payload);
      assert.equal(await o.bodyHas("mic-muted"), false, JSON.stringify(payload));
    }
    await o.close();
  });
});

test("without the bridge the orb still animates, the game runs locally and dragging is off", async () => {
  const o = await open({ bridge: false, viewport: { width: 400, height: 400 } });
  assert.equal(await o.eval(() => window.__MURMO__), undefined);
  await o.run(600);
  assert.deepEqual(await o.classes("#orb"), ["idle-mode"]);

  await o.page.mouse.move(200, 200);
  await o.page.mouse.down();
  await o.page.mouse.move(260, 260);
  await o.page.mouse.up();
  assert.equal(await o.eval(() => winDrag), null);

  await o.run(550);
  await o.page.click("#rb-racket");
  assert.equal(await o.bodyHas("toy-active"), true);
  await o.frames(1);
  assert.equal(await o.bodyHas("pong-mode"), true);
  await o.page.keyboard.press("Escape");
  assert.equal(await o.bodyHas("toy-active"), false);
  assert.deepEqual(await o.classes("#orb"), ["idle-mode"]);
  await o.close();
});
