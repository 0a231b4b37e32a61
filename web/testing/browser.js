// Debian's Chromium driven by playwright-core (never a downloaded browser).
import { chromium } from "playwright-core";

const kChromiumFlags = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

// Headless, Chromium hides the scrollbars: `scrollbars` shows them, taking
// the room a desktop's take.
export function launchChromium({ scrollbars = false } = {}) {
  return chromium.launch({
    executablePath: "/usr/bin/chromium",
    args: kChromiumFlags,
    ignoreDefaultArgs: scrollbars ? ["--hide-scrollbars"] : [],
  });
}

// A page whose uncaught errors and unhandled rejections are collected in
// page.errors, so a test can fail on them; what the page writes to the console
// at error level is kept in page.consoleErrors.
export async function newCheckedPage(browser, options = {}) {
  const context = await browser.newContext(options);
  const page = await context.newPage();
  page.errors = [];
  page.consoleErrors = [];
  page.on("pageerror", (error) => page.errors.push(String(error)));
  page.on("console", (message) => {
    if (message.type() === "error") page.consoleErrors.push(message.text());
  });
  await page.addInitScript(() => {
    window.addEventListener("unhandledrejection", (event) => {
      throw new Error(`unhandled rejection: ${event.reason}`);
    });
  });
  return page;
}
