// Toy mode's frame: entering and leaving, the bar, switching games, the ball's
// handling, held keys and the record store.
import assert from "node:assert/strict";
import { test } from "node:test";

import { kSideBySide, kToyViewport, useOverlayPage } from "../testing/overlay-page.js";

const open = useOverlayPage();
const openToy = (options = {}) => open({ viewport: kToyViewport, random: 0.5, ...options });

const kSeparator = " \u00a0•\u00a0 ";
const kHint = ["🎮 ESC sai do jogo", "⠿ arrasta o menu", "🎾🧲🏓 trocam o modo", "←→ movem a raquete no Pong"]
  .join(kSeparator);
const hintShown = (o) => o.eval(() => document.getElementById("toy-hint").classList.contains("show"));
const ballBox = (o) => o.eval(() => {
  const box = document.getElementById("toy-ball").getBoundingClientRect();
  // Rounded: the appearance animation scales the box about its centre.
  return { x: Math.round(box.left + box.width / 2), y: Math.round(box.top + box.height / 2) };
});

test("entering shows the bar, the hint for 6.5 s, the score and the ball; the loop starts 460 ms later", async () => {
  const o = await openToy();
  await o.run(600);
  await o.alignToFrame();
  await o.emit("overlay:enter-toy-mode");
  assert.equal(await o.bodyHas("toy-active"), true);
  assert.deepEqual(await o.classes("#orb"), []);
  assert.equal(await o.isHidden("#toy-controls"), false);
  assert.equal(await o.text("#toy-hint"), kHint);
  assert.equal(await hintShown(o), true);
  assert.equal(await o.text("#toy-score"), "🎾 Sequência: 0  •  🏆 Recorde: 0");
  assert.equal(await o.isHidden("#toy-ball"), true);

  await o.frames(1);
  assert.equal(await o.isHidden("#toy-ball"), false);
  assert.deepEqual(await ballBox(o), { x: 640, y: 580 });
  assert.deepEqual(await o.ball(), { x: 640, y: 580, vx: 0, vy: -6 });
  assert.equal(await o.bodyHas("racket-mode"), true);
  assert.deepEqual(await o.classes("#btn-tennis"), ["active", "tool-btn"]);

  await o.run(460);
  assert.deepEqual(await o.ball(), { x: 640, y: 580, vx: 0, vy: -6 });
  await o.frames(1);
  const vy = (-6 + 0.38) * 0.994;
  assert.deepEqual(await o.ball(), { x: 640, y: 580 + vy, vx: 0, vy });
  assert.deepEqual(await o.classes("#toy-ball"), []);

  await o.run(6500 - 16 - 460 - 16 - 1);
  assert.equal(await hintShown(o), true);
  await o.run(1);
  assert.equal(await hintShown(o), false);
  await o.close();
});

test("entering again while the ball shows changes nothing", async () => {
  const o = await openToy();
  await o.enterToy("magnet");
  await o.startLoop();
  const stars = await o.eval(() => game.starEls.map((s) => s._x));
  await o.frames(5);
  await o.emit("overlay:enter-toy-mode");
  await o.frames(1);
  assert.equal(await o.bodyHas("magnet-mode"), true);
  assert.deepEqual(await o.eval(() => game.starEls.map((s) => s._x)), stars);
  assert.notEqual((await o.ball()).y, 580);
  await o.close();
});

test("switching games resets the scores and keeps the records; the current game's button does nothing", async () => {
  const o = await openToy({
    init: () => {
      localStorage.setItem("qx-best-tennis", "7");
      localStorage.setItem("qx-best-pong", "4");
    },
  });
  await o.enterToy("racket");
  await o.startLoop();
  await o.eval(() => { game.tennisStreak = 3; updateScore(); });

  await o.page.click("#btn-pong");
  assert.equal(await o.text("#toy-score"), "🏓 Nível 1  •  Blocos: 0  •  🏆 Nível 4");
  assert.equal(await o.eval(() => pongBlocks.length), 40);
  assert.deepEqual(await o.classes("#btn-pong"), ["active", "tool-btn"]);
  assert.deepEqual(await o.classes("#btn-tennis"), ["tool-btn"]);

  await o.page.click("#btn-magnet");
  assert.equal(await o.text("#toy-score"), "⭐ Estrelas: 0/8");
  assert.equal(await o.eval(() => pongBlocks.length), 0);
  assert.equal(await o.eval(() => document.querySelectorAll(".magnet-star").length), 8);
  await o.eval(() => document.querySelector(".magnet-star").dataset.first = "1");
  await o.page.click("#btn-magnet");
  assert.equal(await o.eval(() => document.querySelectorAll(".magnet-star[data-first]").length), 1);

  await o.page.click("#btn-tennis");
  assert.equal(await o.text("#toy-score"), "🎾 Sequência: 0  •  🏆 Recorde: 7");
  assert.equal(await o.eval(() => document.querySelectorAll(".magnet-star").length), 0);
  assert.deepEqual(await o.eval(() => [localStorage.getItem("qx-best-tennis"), localStorage.getItem("qx-best-pong")]),
    ["7", "4"]);
  await o.close();
});

test("Escape, ✕ and hotkey:esc leave once: exit_toy_mode, then go_idle_window", kSideBySide, async (t) => {
  const ways = {
    "Escape key": (o) => o.page.keyboard.press("Escape"),
    "✕ button": (o) => o.page.click("#btn-exit-toy"),
    "hotkey:esc": (o) => o.emit("hotkey:esc"),
    "Escape key and hotkey:esc": async (o) => {
      await o.page.keyboard.press("Escape");
      await o.emit("hotkey:esc");
    },
  };
  await Promise.all(Object.entries(ways).map(([name, leave]) => t.test(name, async () => {
    const o = await openToy();
    await o.run(600);
    await o.enterToy("pong");
    await o.startLoop();
    const mark = await o.mark();
    await leave(o);
    await o.frames(2);
    assert.deepEqual(await o.commands(mark), [
      { cmd: "exit_toy_mode", args: {} },
      { cmd: "go_idle_window", args: { keepPosition: false } },
    ]);
    assert.equal(await o.bodyHas("toy-active"), false);
    assert.equal(await o.bodyHas("pong-mode"), false);
    assert.deepEqual(await o.classes("#orb"), ["idle-mode"]);
    for (const hidden of ["#toy-ball", "#toy-controls", "#toy-score", "#pong-paddle", "#racket-cursor"]) {
      assert.equal(await o.isHidden(hidden), true, hidden);
    }
    assert.equal(await o.eval(() => [p.rafId, p.tool, pongBlocks.length]).then(JSON.stringify), "[null,null,0]");
    await o.close();
  })));

  await t.test("exit_toy_mode refused", async () => {
    const o = await openToy({ replies: { exit_toy_mode: { reject: "falhou" } } });
    await o.run(600);
    await o.enterToy();
    await o.emit("hotkey:esc");
    assert.deepEqual(await o.waitConsoleError("[exitToy resize]"), ["[exitToy resize] falhou"]);
    assert.ok((await o.commands()).some((c) => c.cmd === "go_idle_window"));
    await o.close();
  });
});

test("a click on the ball tosses it, a drag throws it, a long press drops it; the magnet's ball can't be taken", async () => {
  const o = await openToy();
  await o.enterToy("racket");
  await o.startLoop();
  const grab = async () => {
    const { x, y } = await o.ball();
    await o.page.mouse.move(x, y);
    await o.page.mouse.down();
    return { x, y };
  };

  await grab();
  await o.page.mouse.up();
  let ball = await o.ball();
  assert.deepEqual([ball.vx, ball.vy], [0, -10]);
  assert.deepEqual(await o.classes("#toy-ball"), ["squash"]);

  await o.frames(20);
  let at = await grab();
  await o.page.mouse.move(at.x + 30, at.y - 20);
  await o.frames(3);
  const near = (b) => [b.x - at.x, b.y - at.y, b.vx, b.vy].map((v) => Math.round(v * 100) / 100);
  assert.deepEqual(near(await o.ball()), [30, -20, 30, -20]);
  await o.page.mouse.up();
  assert.deepEqual(near(await o.ball()), [30, -20, 30, -20]);

  await o.frames(20);
  at = await grab();
  await o.run(300);
  await o.page.mouse.up();
  ball = await o.ball();
  assert.deepEqual([ball.vx, ball.vy], [0, 0]);

  await o.page.click("#btn-magnet");
  await o.frames(1);
  await grab();
  assert.equal(await o.eval(() => p.dragging), false);
  await o.page.mouse.up();
  await o.close();
});

test("held keys are forgotten when the window loses the focus and when the game ends", async () => {
  const o = await openToy();
  await o.enterToy("pong");
  await o.startLoop();
  await o.page.keyboard.down("ArrowRight");
  await o.frames(2);
  assert.deepEqual(await o.eval(() => [...keysDown]), ["ArrowRight"]);
  await o.eval(() => window.dispatchEvent(new FocusEvent("blur")));
  const x = await o.eval(() => pdlX);
  await o.frames(3);
  assert.equal(await o.eval(() => pdlX), x);

  await o.page.keyboard.down("ArrowLeft");
  await o.emit("hotkey:esc");
  assert.deepEqual(await o.eval(() => [...keysDown]), []);
  await o.page.keyboard.up("ArrowLeft");
  await o.page.keyboard.up("ArrowRight");
  await o.close();
});

test("the bar drags within 4 px of the edges, 4 px winning on a small page, and is back at (16, 16) next time", kSideBySide, async (t) => {
  const pages = [
    { name: "1280 × 720", viewport: kToyViewport, far: { left: 1280 - 206 - 4, top: 720 - 36 - 4 } },
    { name: "smaller than the bar", viewport: { width: 180, height: 30 }, far: { left: 4, top: 4 } },
  ];
  await Promise.all(pages.map(({ name, viewport, far }) => t.test(name, async () => {
    const o = await openToy({ viewport });
    await o.enterToy();
    const bar = () => o.eval(() => {
      const box = document.getElementById("toy-controls").getBoundingClientRect();
      return { left: box.left, top: box.top, width: box.width };
    });
    assert.deepEqual(await bar(), { left: 16, top: 16, width: 206 });
    await o.page.mouse.move(27, 20);
    await o.page.mouse.down();
    await o.page.mouse.move(0, 0);
    assert.deepEqual(await bar(), { left: 4, top: 4, width: 206 });
    await o.page.mouse.move(viewport.width - 1, viewport.height - 1);
    assert.deepEqual(await bar(), { ...far, width: 206 });
    await o.page.mouse.up();
    await o.page.mouse.move(viewport.width / 2, viewport.height / 2);
    assert.deepEqual(await bar(), { ...far, width: 206 });

    await o.emit("hotkey:esc");
    await o.enterToy();
    assert.deepEqual(await bar(), { left: 16, top: 16, width: 206 });
    await o.close();
  })));
});

test("the bar's zone shows the normal pointer and hides the game's", async () => {
  const o = await openToy();
  await o.enterToy("racket");
  await o.page.mouse.move(640, 360);
  assert.equal(await o.bodyHas("over-menu"), false);
  assert.notEqual(await o.eval(() => getComputedStyle(document.getElementById("racket-cursor")).display), "none");
  await o.page.mouse.move(240, 70);
  assert.equal(await o.bodyHas("over-menu"), true);
  assert.equal(await o.eval(() => getComputedStyle(document.getElementById("racket-cursor")).display), "none");
  await o.page.mouse.move(250, 80);
  assert.equal(await o.bodyHas("over-menu"), false);
  await o.close();
});

test("a broken record store never stops the page", kSideBySide, async (t) => {
  const stores = {
    "reading throws": () => {
      Storage.prototype.getItem = () => { throw new DOMException("negado", "SecurityError"); };
    },
    "storage itself throws": () => {
      Object.defineProperty(window, "localStorage", { get() { throw new DOMException("negado", "SecurityError"); } });
    },
    "writing throws": () => {
      Storage.prototype.setItem = () => { throw new DOMException("cheio", "QuotaExceededError"); };
    },
  };
  await Promise.all(Object.entries(stores).map(([name, init]) => t.test(name, async () => {
    const o = await openToy({ init });
    assert.equal((await o.calls()).filter((c) => c.cmd === "plugin:event|listen").length, 17);
    await o.run(600);
    assert.deepEqual(await o.classes("#orb"), ["idle-mode"]);
    await o.enterToy("racket");
    await o.page.mouse.move(600, 580);
    await o.page.mouse.move(680, 580);
    await o.startLoop();
    assert.equal(await o.text("#toy-score"), "🎾 Sequência: 1  •  🏆 Recorde: 1");
    const before = await o.ball();
    await o.frames(2);
    assert.notDeepEqual(await o.ball(), before);
    assert.notEqual(await o.eval(() => p.rafId), null);
    await o.waitConsoleError("[recorde]");
    await o.close();
  })));
});

test("the tray's play with no game chosen starts tennis; a game started while busy stops the vortex", async () => {
  const o = await openToy();
  await o.run(600);
  await o.emit("hotkey:record-start");
  await o.run(400);
  await o.emit("hotkey:record-stop");
  await o.frames(2);
  await o.enterToy();
  assert.equal(await o.bodyHas("racket-mode"), true);
  assert.equal(await o.eval(() => vortexRaf), null);
  assert.deepEqual(await o.classes("#orb"), []);
  // The dictation's end leaves the game where it is.
  const mark = await o.mark();
  await o.emit("transcription:empty");
  await o.emit("overlay:idle");
  assert.deepEqual((await o.commands(mark)).map((c) => c.cmd), [
    "plugin:window|set_ignore_cursor_events", "plugin:window|set_ignore_cursor_events",
  ]);
  assert.equal(await o.bodyHas("toy-active"), true);
  await o.close();
});
