// The overlay page under test: served from web/public/, opened in Debian's
// Chromium with the program's bridge client talking to a stand-in for the
// native side, and a paused clock that only the test moves (timers and
// animation frames alike; a frame every 16 ms).
import assert from "node:assert/strict";
import { after, before } from "node:test";
import { fileURLToPath } from "node:url";

import { launchChromium, newCheckedPage } from "./browser.js";
import { sentEvent } from "./event-names.js";
import { serveFolder } from "./server.js";
import { stubBridgeScript } from "./stub-bridge.js";

export const kFrameMs = 16;
// For a test whose cases each open a page of their own: they run side by side.
export const kSideBySide = { concurrency: true };
export const kToyViewport = { width: 1280, height: 720 };
const kPauseAtMs = 600_000;

const kPublicFolder = fileURLToPath(new URL("../public/", import.meta.url));

// Registers the browser and the server for the calling test file and gives
// open(), which loads a fresh overlay page in a context of its own.
export function useOverlayPage() {
  let browser;
  let server;
  before(async () => {
    [browser, server] = await Promise.all([launchChromium(), serveFolder(kPublicFolder.replace(/\/$/, ""))]);
  });
  after(async () => {
    await browser?.close();
    await server?.close();
  });

  // options:
  //   viewport           page size (default: the orb square, 200 × 200)
  //   deviceScaleFactor  the page's device pixel ratio
  //   bridge             false opens the page as a plain browser would
  //   replies            {command: reply} answered from the first call on
  //   random             a fixed value for Math.random
  //   init               a further script run before the page's own
  return async function open(options = {}) {
    const page = await newCheckedPage(browser, {
      viewport: options.viewport ?? { width: 200, height: 200 },
      deviceScaleFactor: options.deviceScaleFactor ?? 1,
    });
    if (options.bridge !== false) await page.addInitScript(stubBridgeScript("overlay"));
    for (const [command, reply] of Object.entries(options.replies ?? {})) {
      await page.addInitScript(([c, r]) => window.__stub.answer(c, r), [command, reply]);
    }
    if (options.random !== undefined) {
      await page.addInitScript((value) => { Math.random = () => value; }, options.random);
    }
    if (options.init) await page.addInitScript(options.init);
    // Paused well ahead of the real time that passes until then, however
    // loaded the machine.
    await page.clock.install({ time: 0 });
    await page.clock.pauseAt(kPauseAtMs);
    await page.goto(`${server.url}/overlay.html`);
    return new OverlayPage(page);
  };
}

export class OverlayPage {
  constructor(page) {
    this.page = page;
  }

  run(ms) {
    return this.page.clock.runFor(ms);
  }

  frames(count = 1) {
    return this.page.clock.runFor(count * kFrameMs);
  }

  eval(fn, arg) {
    return this.page.evaluate(fn, arg);
  }

  emit(event, payload) {
    return this.page.evaluate(([e, p]) => window.__stub.emit(e, p), [sentEvent(event), payload]);
  }

  answer(command, reply) {
    return this.page.evaluate(([c, r]) => window.__stub.answer(c, r), [command, reply]);
  }

  // Every call the page made through the bridge, as {cmd, args}; from the
  // position `since` on when given (see mark()).
  async calls(since = 0) {
    return (await this.page.evaluate(() => window.__stub.calls)).slice(since);
  }

  // The page's own commands and window operations, without its listens.
  async commands(since = 0) {
    return (await this.calls(since)).filter((c) => !c.cmd.startsWith("plugin:event|"));
  }

  async mark() {
    return (await this.calls()).length;
  }

  classes(selector) {
    return this.page.evaluate((s) => [...document.querySelector(s).classList].sort(), selector);
  }

  text(selector) {
    return this.page.evaluate((s) => document.querySelector(s).textContent, selector);
  }

  isHidden(selector) {
    return this.page.evaluate((s) => {
      const element = document.querySelector(s);
      return element.hidden || getComputedStyle(element).display === "none";
    }, selector);
  }

  bodyHas(name) {
    return this.page.evaluate((n) => document.body.classList.contains(n), name);
  }

  // Toy mode as the menu or the tray starts it: the game chosen (none, as
  // from the tray), the native side's event, then the one frame the page
  // waits before it measures itself and shows the ball.
  async enterToy(tool) {
    await this.alignToFrame();
    if (tool) await this.page.evaluate((t) => triggerToyMode(t), tool);
    await this.emit("overlay:enter-toy-mode");
    await this.frames(1);
  }

  // Moves the clock onto a frame, so that what starts now sees its first frame
  // a whole frame later and each frames(n) after it runs exactly n frames.
  async alignToFrame() {
    await this.page.evaluate(() => requestAnimationFrame(() => { window.__frameAt = performance.now(); }));
    await this.frames(1);
    const since = await this.page.evaluate(() => performance.now() - window.__frameAt);
    if (since > 0) await this.run(kFrameMs - since);
  }

  // The game's loop starts at the first frame 460 ms after the ball shows;
  // after enterToy() this runs that first step and stops on it, so the clock
  // sits on a step and each frames(n) runs n more.
  async startLoop() {
    await this.run(Math.ceil(460 / kFrameMs) * kFrameMs);
  }

  ball() {
    return this.page.evaluate(() => ({ x: p.x, y: p.y, vx: p.vx, vy: p.vy }));
  }

  // Console lines the page wrote at error level; the console events arrive
  // on their own, so this waits (bounded) for one that starts with `prefix`.
  async waitConsoleError(prefix) {
    await waitUntil(() => this.page.consoleErrors.some((line) => line.startsWith(prefix)), `console "${prefix}"`);
    return this.page.consoleErrors.filter((line) => line.startsWith(prefix));
  }

  // Ends a test: the page must not have thrown.
  async close() {
    const errors = [...this.page.errors];
    await this.page.context().close();
    assert.deepEqual(errors, [], "the page threw");
  }
}

export async function waitUntil(condition, what, timeoutMs = 3000) {
  const deadline = Date.now() + timeoutMs;
  while (!(await condition())) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
}
