// The magnet: the ball hangs below the pointer and collects the stars.
import assert from "node:assert/strict";
import { test } from "node:test";

import { kToyViewport, useOverlayPage } from "../testing/overlay-page.js";

const open = useOverlayPage();

const stars = (o) => o.eval(() => game.starEls.map((s) => [s._x, s._y, s.classList.contains("got")]));

test("the ball follows the pointer, at most 7 px a frame, and takes all 8 stars at once", async () => {
  const o = await open({ viewport: kToyViewport, random: 0.5 });
  await o.enterToy("magnet");
  assert.deepEqual(await stars(o), Array(8).fill([640, 360, false]));
  assert.equal(await o.text("#toy-score"), "⭐ Estrelas: 0/8");
  await o.page.mouse.move(640, 326);
  await o.startLoop();

  let frames = 1;
  let fastest = 0;
  while ((await o.eval(() => game.stars)) === 0) {
    assert.ok(frames < 200, "the ball never reached the stars");
    const ball = await o.ball();
    fastest = Math.max(fastest, Math.hypot(ball.vx, ball.vy));
    await o.frames(1);
    frames += 1;
  }
  assert.ok(fastest <= 7 + 1e-9, `fastest ${fastest}`);
  assert.equal(await o.text("#toy-score"), "⭐ Estrelas: 8/8");
  assert.equal(await o.text("#toy-reward"), "✨ Todas as estrelas coletadas!");
  assert.equal(await o.eval(() => document.querySelectorAll(".confetti").length), 28);
  assert.deepEqual(await stars(o), Array(8).fill([640, 360, true]));

  // The next set comes 1.6 s later; meanwhile the ball hangs about 34 px below
  // the pointer, trailing the target's wobble (7 px across, 6 px up and down).
  await o.page.mouse.move(300, 500);
  await o.run(1599);
  assert.equal(await o.eval(() => document.querySelectorAll(".magnet-star").length), 0);
  const ball = await o.ball();
  assert.ok(Math.hypot(ball.x - 300, ball.y - 534) < 12, JSON.stringify(ball));
  await o.run(1);
  assert.equal(await o.eval(() => document.querySelectorAll(".magnet-star").length), 8);
  assert.equal(await o.text("#toy-score"), "⭐ Estrelas: 0/8");
  await o.close();
});

test("a new set never comes once the magnet is left", async () => {
  const o = await open({ viewport: kToyViewport, random: 0.5 });
  await o.enterToy("magnet");
  await o.startLoop();
  await o.eval(() => Object.assign(p, { x: 640, y: 360, vx: 0, vy: 0 }));
  await o.frames(1);
  assert.equal(await o.eval(() => game.stars), 8);
  await o.page.click("#btn-tennis");
  await o.run(2000);
  assert.equal(await o.eval(() => document.querySelectorAll(".magnet-star").length), 0);
  assert.equal(await o.bodyHas("racket-mode"), true);
  await o.close();
});

test("on a page smaller than 400 × 300 the stars are placed as for 400 × 300", async () => {
  const o = await open({ viewport: { width: 300, height: 200 }, random: 0.5 });
  await o.enterToy("magnet");
  assert.deepEqual(await stars(o), Array(8).fill([200, 150, false]));
  await o.close();
});
