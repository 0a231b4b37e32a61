// Tennis: racket hits, the streak and its record, milestones, walls and floor.
import assert from "node:assert/strict";
import { test } from "node:test";

import { kSideBySide, kToyViewport, useOverlayPage } from "../testing/overlay-page.js";

const open = useOverlayPage();
const openToy = (options = {}) => open({ viewport: kToyViewport, random: 0.5, ...options });

const score = (o) => o.text("#toy-score");
const reward = (o) => o.eval(() => {
  const banner = document.getElementById("toy-reward");
  return banner.classList.contains("pop") ? banner.textContent : null;
});

// A swing of 80 px straight through the ball's centre; the hit comes with the
// next frame.
async function swingThrough(o) {
  const { x, y } = await o.ball();
  await o.page.mouse.move(x - 40, y);
  await o.page.mouse.move(x + 40, y);
}

// Rests the pointer far from the ball, with a last movement that cannot swing.
async function restPointer(o) {
  await o.page.mouse.move(100, 100);
  await o.page.mouse.move(101, 100);
}

test("a swing through the ball counts, and the record follows the stored one", kSideBySide, async (t) => {
  const stores = [
    { stored: "3", best: 3, after: 3 },
    { stored: "0", best: 0, after: 1 },
    { stored: "abc", best: 0, after: 1 },
    { stored: "-3", best: 0, after: 1 },
    { stored: "2.5", best: 0, after: 1 },
    { stored: "", best: 0, after: 1 },
    { stored: null, best: 0, after: 1 },
  ];
  await Promise.all(stores.map(({ stored, best, after }) => t.test(`stored ${JSON.stringify(stored)}`, async () => {
    const o = await openToy({
      init: stored === null ? undefined : { content: `localStorage.setItem("qx-best-tennis", ${JSON.stringify(stored)})` },
    });
    await o.enterToy("racket");
    assert.equal(await score(o), `🎾 Sequência: 0  •  🏆 Recorde: ${best}`);
    await swingThrough(o);
    await o.startLoop();
    assert.equal(await score(o), `🎾 Sequência: 1  •  🏆 Recorde: ${after}`);
    assert.equal(await o.eval(() => localStorage.getItem("qx-best-tennis")), after > best ? String(after) : stored);
    const ball = await o.ball();
    assert.ok(ball.vx > 0 && Math.abs(Math.hypot(ball.vx, ball.vy) - 26) < 1e-9, JSON.stringify(ball));
    assert.deepEqual(await o.classes("#toy-ball"), ["squash"]);
    await o.close();
  })));
});

test("milestones bring a reward and confetti at 5, 10, 20, 30, 50 and every 25 after 50", async () => {
  const o = await openToy();
  await o.enterToy("racket");
  await o.startLoop();
  const streaks = { 5: true, 10: true, 20: true, 30: true, 50: true, 75: true, 100: true, 25: false, 40: false, 60: false };
  for (const [streak, rewarded] of Object.entries(streaks)) {
    await o.eval((n) => {
      game.tennisStreak = n - 1;
      Object.assign(p, { x: 640, y: 300, vx: 0, vy: 0 });
      racketCooldown = 0;
      document.getElementById("toy-reward").classList.remove("pop");
      document.querySelectorAll(".confetti").forEach((piece) => piece.remove());
    }, Number(streak));
    await swingThrough(o);
    await o.frames(1);
    assert.equal(await o.eval(() => game.tennisStreak), Number(streak));
    assert.equal(await reward(o), rewarded ? `🔥 ${streak} rebatidas seguidas!` : null, `streak ${streak}`);
    assert.equal(await o.eval(() => document.querySelectorAll(".confetti").length), rewarded ? 28 : 0);
  }
  await o.run(1250);
  assert.equal(await o.eval(() => document.querySelectorAll(".confetti").length), 0);
  await o.close();
});

test("only the floor ends a streak, with a banner from 5 on", async (t) => {
  const hits = [
    { name: "floor at 5", at: { x: 640, y: 720 - 33, vx: 0, vy: 5 }, streak: 5, left: 0, banner: "💥 Sequência de 5 perdida!" },
    { name: "floor at 4", at: { x: 640, y: 720 - 33, vx: 0, vy: 5 }, streak: 4, left: 0, banner: null },
    { name: "left wall", at: { x: 33, y: 300, vx: -5, vy: 0 }, streak: 5, left: 5, banner: null },
    { name: "right wall", at: { x: 1280 - 33, y: 300, vx: 5, vy: 0 }, streak: 5, left: 5, banner: null },
    { name: "ceiling", at: { x: 640, y: 33, vx: 0, vy: -5 }, streak: 5, left: 5, banner: null },
  ];
  const o = await openToy();
  await o.enterToy("racket");
  await o.startLoop();
  await restPointer(o);
  for (const hit of hits) {
    await t.test(hit.name, async () => {
      await o.eval(({ at, streak }) => {
        Object.assign(p, at);
        game.tennisStreak = streak;
        document.getElementById("toy-reward").classList.remove("pop");
      }, hit);
      await o.frames(1);
      assert.equal(await o.eval(() => game.tennisStreak), hit.left);
      assert.equal(await reward(o), hit.banner);
      assert.deepEqual(await o.classes("#toy-ball"), ["squash"]);
      await o.run(300);
    });
  }
  await o.close();
});

test("a ball in a corner bounces off both walls in one frame, losing 38 % each way", async () => {
  const o = await openToy();
  await o.enterToy("racket");
  await o.startLoop();
  await restPointer(o);
  await o.eval(() => Object.assign(p, { x: 33, y: 33, vx: -10, vy: -10 }));
  await o.frames(1);
  const ball = await o.ball();
  assert.deepEqual([ball.x, ball.y], [32, 32]);
  assert.ok(Math.abs(ball.vx - 10 * 0.994 * 0.62) < 1e-9 && Math.abs(ball.vy - (10 - 0.38) * 0.994 * 0.62) < 1e-9);
  await o.close();
});

test("a resting pointer never gives NaN, and a rested fast swing still hits", async () => {
  const o = await openToy();
  await o.enterToy("racket");
  await o.startLoop();
  await o.frames(30);
  const ball = await o.ball();
  assert.ok(Object.values(ball).every(Number.isFinite), JSON.stringify(ball));
  assert.equal(await o.eval(() => game.tennisStreak), 0);

  // The last swing stays in force while the pointer rests.
  await o.eval(() => { Object.assign(p, { x: 900, y: 300, vx: 0, vy: 0 }); racketCooldown = 0; });
  await o.page.mouse.move(860, 300);
  await o.page.mouse.move(940, 300);
  await o.frames(1);
  assert.equal(await o.eval(() => game.tennisStreak), 1);
  await o.eval(() => Object.assign(p, { x: 900, y: 330, vx: 0, vy: 0 }));
  await o.frames(20);
  assert.equal(await o.eval(() => game.tennisStreak), 1);
  await o.eval(() => Object.assign(p, { x: 900, y: 330, vx: 0, vy: 0 }));
  await o.frames(1);
  assert.equal(await o.eval(() => game.tennisStreak), 2);
  await o.close();
});
