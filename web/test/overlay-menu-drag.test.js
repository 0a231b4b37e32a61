// The idle orb's hover menu and dragging the orb (native drag, manual follow).
import assert from "node:assert/strict";
import { test } from "node:test";

import { kSideBySide, useOverlayPage } from "../testing/overlay-page.js";

const open = useOverlayPage();

const kWindowAt = { value: { x: 860, y: 840 } };
const menuOpen = (o) => o.eval(() => document.querySelector(".wrap").classList.contains("menu-open"));
const moves = async (o, since) =>
  (await o.commands(since)).filter((c) => c.cmd === "plugin:window|set_position").map((c) => c.args.value.Physical);

// The idle orb, pressed at the centre of its window.
async function pressOrb(options = {}) {
  const o = await open({ ...options, replies: { "plugin:window|outer_position": kWindowAt, ...options.replies } });
  await o.run(600);
  await o.page.mouse.move(100, 100);
  await o.page.mouse.down();
  return o;
}

test("the menu opens after 550 ms of hover, and only then", async () => {
  const o = await open();
  await o.run(600);
  await o.page.mouse.move(100, 100);
  await o.run(549);
  assert.equal(await menuOpen(o), false);
  await o.run(1);
  assert.equal(await menuOpen(o), true);
  assert.deepEqual(await o.classes("#orb"), ["idle-mode"]);
  await o.page.mouse.move(100, 260);
  assert.equal(await menuOpen(o), false);

  // Leaving earlier cancels the opening.
  await o.page.mouse.move(100, 100);
  await o.run(300);
  await o.page.mouse.move(100, 260);
  await o.page.mouse.move(100, 100);
  await o.run(300);
  assert.equal(await menuOpen(o), false);
  await o.close();
});

test("each menu button chooses its game and asks for the layer; a refusal starts the game in place", kSideBySide, async (t) => {
  const buttons = [["#rb-play", "racket"], ["#rb-magnet", "magnet"], ["#rb-racket", "pong"]];
  await Promise.all(buttons.map(([button, tool]) => t.test(button, async () => {
    const o = await open();
    await o.run(600);
    await o.page.mouse.move(100, 100);
    await o.run(550);
    const mark = await o.mark();
    await o.page.click(button);
    assert.deepEqual((await o.commands(mark)).map((c) => c.cmd), ["activate_toy_mode"]);
    assert.equal(await o.bodyHas("toy-active"), false);
    await o.emit("overlay:enter-toy-mode");
    assert.equal(await o.bodyHas(`${tool}-mode`), true);
    assert.equal(await o.eval(() => document.querySelector(".wrap").classList.contains("menu-open")), false);
    await o.close();
  })));

  await t.test("activate_toy_mode refused", async () => {
    const o = await open({ replies: { activate_toy_mode: { reject: "Command activate_toy_mode not found" } } });
    await o.run(600);
    await o.page.mouse.move(100, 100);
    await o.run(550);
    await o.page.click("#rb-magnet");
    assert.equal(await o.bodyHas("toy-active"), true);
    assert.equal(await o.bodyHas("magnet-mode"), true);
    await o.close();
  });
});

test("a press on the idle orb reads the position, then starts the native drag, and keeps the place", async () => {
  const o = await open({ replies: { "plugin:window|outer_position": { pending: true } } });
  await o.run(600);
  await o.page.mouse.move(100, 100);
  const mark = await o.mark();
  await o.page.mouse.down();
  assert.deepEqual(await o.commands(mark), [{ cmd: "plugin:window|outer_position", args: { label: "overlay" } }]);
  await o.answer("plugin:window|outer_position", kWindowAt);
  await o.page.mouse.up();
  await o.page.mouse.down();
  assert.deepEqual((await o.commands(mark)).map((c) => c.cmd), [
    "plugin:window|outer_position", "plugin:window|outer_position", "plugin:window|start_dragging",
  ]);
  await o.page.mouse.up();

  // A press without movement is enough: from now on the orb keeps its place.
  const later = await o.mark();
  await o.emit("overlay:idle");
  assert.deepEqual((await o.commands(later)).find((c) => c.cmd === "go_idle_window").args, { keepPosition: true });
  await o.close();
});

test("no drag from a menu button, another button, or an orb that is not idle", kSideBySide, async (t) => {
  const cases = [
    { name: "menu button", act: async (o) => { await o.run(550); await o.page.click("#rb-play"); } },
    { name: "right button", act: (o) => o.page.mouse.down({ button: "right" }) },
    {
      name: "recording orb",
      act: async (o) => { await o.emit("hotkey:record-start"); await o.page.mouse.down(); },
    },
  ];
  await Promise.all(cases.map((c) => t.test(c.name, async () => {
    const o = await open({ replies: { "plugin:window|outer_position": kWindowAt } });
    await o.run(600);
    await o.page.mouse.move(100, 100);
    await c.act(o);
    const drags = (await o.commands()).filter((x) => /outer_position|start_dragging/.test(x.cmd));
    assert.deepEqual(drags, []);
    assert.equal(await o.eval(() => orbDragged), false);
    await o.close();
  })));
});

test("manual follow moves the window by whole physical pixels from 2 CSS pixels on", kSideBySide, async (t) => {
  const ratios = [
    { name: "ratio 1", options: {}, ratio: 1 },
    { name: "ratio 1.5", options: { deviceScaleFactor: 1.5 }, ratio: 1.5 },
    {
      name: "ratio 0 counts as 1",
      options: { init: () => Object.defineProperty(window, "devicePixelRatio", { get: () => 0 }) },
      ratio: 1,
    },
    {
      name: "no ratio counts as 1",
      options: { init: () => Object.defineProperty(window, "devicePixelRatio", { get: () => undefined }) },
      ratio: 1,
    },
  ];
  await Promise.all(ratios.map(({ name, options, ratio }) => t.test(name, async () => {
    const o = await pressOrb(options);
    const mark = await o.mark();
    await o.page.mouse.move(101, 101);
    await o.page.mouse.move(99, 99);
    assert.deepEqual(await moves(o, mark), []);
    await o.page.mouse.move(100, 102);
    await o.page.mouse.move(107, 95);
    assert.deepEqual(await moves(o, mark), [
      { x: 860, y: Math.round(840 + 2 * ratio) },
      { x: Math.round(860 + 7 * ratio), y: Math.round(840 - 5 * ratio) },
    ]);
    await o.close();
  })));
});

test("manual follow ends with the release, or with a move that no longer holds the button", kSideBySide, async (t) => {
  const ends = {
    release: (o) => o.page.mouse.up(),
    "move without button": (o) => o.eval(() => window.dispatchEvent(
      new PointerEvent("pointermove", { buttons: 0, clientX: 150, clientY: 150, screenX: 150, screenY: 150 }))),
  };
  await Promise.all(Object.entries(ends).map(([name, end]) => t.test(name, async () => {
    const o = await pressOrb();
    await end(o);
    const mark = await o.mark();
    await o.page.mouse.move(140, 140);
    assert.deepEqual(await moves(o, mark), []);
    await o.close();
  })));
});

test("a window position that is not a pair of numbers is a failure: the drag goes on, nothing follows", kSideBySide, async (t) => {
  const answers = [
    { value: { x: "860", y: 840 } },
    { value: { x: 860 } },
    { value: null },
    { value: [860, 840] },
    { reject: "janela sumiu" },
  ];
  await Promise.all(answers.map((answer) => t.test(JSON.stringify(answer), async () => {
    const o = await pressOrb({ replies: { "plugin:window|outer_position": answer } });
    await o.waitConsoleError("[orb drag] outerPosition:");
    assert.ok((await o.commands()).some((c) => c.cmd === "plugin:window|start_dragging"));
    const mark = await o.mark();
    await o.page.mouse.move(140, 140);
    assert.deepEqual(await moves(o, mark), []);
    await o.close();
  })));
});

test("a refused native drag is logged and manual follow still works", async () => {
  const o = await pressOrb({ replies: { "plugin:window|start_dragging": { reject: "sem ponteiro" } } });
  assert.deepEqual(await o.waitConsoleError("[orb drag] nativo falhou:"), ["[orb drag] nativo falhou: sem ponteiro"]);
  await o.page.mouse.move(110, 100);
  assert.deepEqual(await moves(o), [{ x: 870, y: 840 }]);
  await o.close();
});
