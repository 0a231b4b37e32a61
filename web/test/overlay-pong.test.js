// The brick-breaker: the wall, the paddle, brick and floor contacts, levels.
import assert from "node:assert/strict";
import { test } from "node:test";

import { kSideBySide, kToyViewport, useOverlayPage } from "../testing/overlay-page.js";

const open = useOverlayPage();
const openPong = async (options = {}) => {
  const o = await open({ viewport: kToyViewport, random: 0.5, ...options });
  await o.enterToy("pong");
  await o.startLoop();
  return o;
};

const bricks = (o) => o.eval(() => pongBlocks.map(({ x, y, w, h, dead }) => ({ x, y, w, h, dead })));
// Where the paddle is placed (in the bar's zone it is placed but not shown).
const paddleAt = (o) => o.eval(() => {
  const style = document.getElementById("pong-paddle").style;
  return [parseFloat(style.left) + 55, parseFloat(style.top) + 7];
});
const near = (values) => values.map((v) => Math.round(v * 1000) / 1000 + 0);
// Puts the ball somewhere with a velocity, the paddle out of the way.
const placeBall = (o, at) => o.eval((b) => { Object.assign(p, b); racketCooldown = 0; pdlX = 640; pdlY = 700; }, at);

test("the wall is 8 × 5 bricks sized to the page", kSideBySide, async (t) => {
  const pages = [
    { viewport: kToyViewport, width: 146 },
    { viewport: { width: 1920, height: 1080 }, width: 226 },
  ];
  await Promise.all(pages.map(({ viewport, width }) => t.test(`${viewport.width} px`, async () => {
    const o = await openPong({ viewport });
    const wall = await bricks(o);
    assert.equal(wall.length, 40);
    assert.deepEqual(wall[0], { x: 36, y: 58, w: width, h: 22, dead: false });
    assert.deepEqual([...new Set(wall.map((b) => b.y))], [58, 85, 112, 139, 166]);
    assert.deepEqual(wall.slice(0, 8).map((b) => b.x), [0, 1, 2, 3, 4, 5, 6, 7].map((j) => 36 + j * (width + 5)));
    const element = await o.eval(() => {
      const el = document.querySelector("#pong-blocks .pong-block:nth-child(8)");
      return [el.style.left, el.style.top, el.style.width, el.style.height];
    });
    assert.deepEqual(element, [`${36 + 7 * (width + 5)}px`, "58px", `${width}px`, "22px"]);
    await o.close();
  })));
});

test("the paddle follows the pointer within (55, 40) … (W − 55, H − 20)", async () => {
  const o = await openPong();
  const cases = [[[1, 1], [55, 40]], [[1279, 719], [1225, 700]], [[300, 400], [300, 400]]];
  for (const [[x, y], expected] of cases) {
    await o.page.mouse.move(x, y);
    await o.frames(1);
    assert.deepEqual(await paddleAt(o), expected, `pointer at ${x}, ${y}`);
  }
  await o.close();
});

test("arrow keys move the paddle 14 px a frame; opposite keys cancel", async () => {
  const o = await openPong();
  await o.page.mouse.move(640, 400);
  await o.frames(1);
  const keys = [
    [["ArrowRight"], [640 + 3 * 14, 400]],
    [["ArrowLeft"], [640 - 3 * 14, 400]],
    [["ArrowUp"], [640, 400 - 3 * 14]],
    [["ArrowDown"], [640, 400 + 3 * 14]],
    [["ArrowLeft", "ArrowRight"], [640, 400]],
  ];
  for (const [held, expected] of keys) {
    await o.eval(() => { pdlX = 640; pdlY = 400; });
    for (const key of held) await o.page.keyboard.down(key);
    await o.frames(3);
    for (const key of held) await o.page.keyboard.up(key);
    assert.deepEqual(await o.eval(() => [pdlX, pdlY]), expected, held.join("+"));
  }
  await o.close();
});

test("a brick contact reverses the crossing axis at the level's speed, one brick a frame", kSideBySide, async (t) => {
  const s = 9 / Math.SQRT2;
  const contacts = [
    { name: "within the span", ball: { x: 100, y: 215, vx: 0, vy: -5 }, broken: [32], v: [0, 9] },
    { name: "beside the span", ball: { x: 1250, y: 200, vx: -3, vy: -3 }, broken: [39], v: [s, -s] },
    { name: "between two bricks", ball: { x: 184.5, y: 198, vx: 0, vy: -5 }, broken: [32], v: [0, -9] },
  ];
  await Promise.all(contacts.map((c) => t.test(c.name, async () => {
    const o = await openPong();
    await placeBall(o, c.ball);
    await o.frames(1);
    const wall = await bricks(o);
    assert.deepEqual(wall.flatMap((b, i) => (b.dead ? [i] : [])), c.broken);
    const ball = await o.ball();
    assert.deepEqual(near([ball.vx, ball.vy]), near(c.v));
    assert.equal(await o.text("#toy-score"), "🏓 Nível 1  •  Blocos: 1  •  🏆 Nível 0");
    assert.equal(await o.eval(() => pongBlocks[32].el.hidden), c.broken.includes(32));
    await o.close();
  })));
});

test("the paddle sends the ball back by where it met it, also downwards from below", kSideBySide, async (t) => {
  const contacts = [
    { name: "centre, from above", ball: { x: 640, y: 380, vx: 0, vy: 6 }, v: [0, -9] },
    { name: "right end, from above", ball: { x: 695, y: 380, vx: 0, vy: 6 }, v: [0.9 * 9, -6] },
    { name: "from below", ball: { x: 640, y: 420, vx: 0, vy: -6 }, v: [0, 9] },
  ];
  await Promise.all(contacts.map((c) => t.test(c.name, async () => {
    const o = await openPong();
    await o.eval((b) => { Object.assign(p, b); racketCooldown = 0; pdlX = 640; pdlY = 400; }, c.ball);
    await o.frames(1);
    const ball = await o.ball();
    const [vx, vy] = c.v;
    const scale = 9 / Math.hypot(vx, vy);
    assert.deepEqual(near([ball.vx, ball.vy]), near([vx * scale, vy * scale]));
    assert.equal(await o.eval(() => racketCooldown), 17);
    await o.close();
  })));
});

test("a lost ball restarts level 1 with a new wall, served from (640, 560)", async () => {
  const o = await openPong({ init: { content: 'localStorage.setItem("qx-best-pong", "3")' } });
  await o.eval(() => {
    game.pongLevel = 3;
    game.pongScore = 17;
    pongBlocks[0].dead = true;
  });
  await placeBall(o, { x: 640, y: 686, vx: 0, vy: 5 });
  await o.frames(1);
  assert.equal(await o.text("#toy-reward"), "💔 A bola caiu! Voltando ao nível 1");
  assert.equal(await o.text("#toy-score"), "🏓 Nível 1  •  Blocos: 0  •  🏆 Nível 3");
  assert.equal((await bricks(o)).filter((b) => !b.dead).length, 40);
  const ball = await o.ball();
  const serve = 9 * Math.SQRT1_2;
  assert.deepEqual(near([ball.x, ball.y, ball.vx, ball.vy]), near([640, 560, -serve, -serve]));
  assert.equal(await o.eval(() => racketCooldown), 24);
  await o.close();
});

test("breaking the last brick finishes the level: reward, record, and a new wall 1.4 s later", kSideBySide, async (t) => {
  const stores = [
    { stored: null, best: 2 },
    { stored: "5", best: 5 },
  ];
  await Promise.all(stores.map(({ stored, best }) => t.test(`record ${stored}`, async () => {
    const init = stored ? { content: `localStorage.setItem("qx-best-pong", "${stored}")` } : undefined;
    const o = await openPong({ init });
    await o.eval(() => pongBlocks.slice(0, 39).forEach((b) => { b.dead = true; b.el.hidden = true; }));
    await placeBall(o, { x: 1250, y: 200, vx: -3, vy: -3 });
    await o.frames(1);
    assert.equal(await o.text("#toy-reward"), "🏆 Nível 1 completo!");
    assert.equal(await o.text("#toy-score"), `🏓 Nível 2  •  Blocos: 1  •  🏆 Nível ${best}`);
    assert.equal(await o.eval(() => localStorage.getItem("qx-best-pong")), String(best));
    assert.equal(await o.eval(() => document.querySelectorAll(".confetti").length), 28);

    // Hold the ball so it cannot fall meanwhile.
    const { x, y } = await o.ball();
    await o.page.mouse.move(x, y);
    await o.page.mouse.down();
    await o.run(1399);
    assert.equal((await bricks(o)).filter((b) => !b.dead).length, 0);
    await o.run(1);
    assert.equal((await bricks(o)).filter((b) => !b.dead).length, 40);
    await o.page.mouse.up();
    await o.close();
  })));
});

test("the new level's speed starts at the next contact", async () => {
  const o = await openPong();
  await o.eval(() => pongBlocks.slice(0, 39).forEach((b) => { b.dead = true; b.el.hidden = true; }));
  await placeBall(o, { x: 1250, y: 200, vx: -3, vy: -3 });
  await o.frames(1);
  assert.ok(Math.abs(Math.hypot((await o.ball()).vx, (await o.ball()).vy) - 9) < 1e-9);
  await o.eval(() => Object.assign(p, { x: 640, y: 380, vx: 0, vy: 6 }));
  await o.eval(() => { pdlX = 640; pdlY = 400; });
  await o.frames(1);
  const ball = await o.ball();
  assert.ok(Math.abs(Math.hypot(ball.vx, ball.vy) - 9.9) < 1e-9);
  await o.close();
});
