// The built main page (dist/index.html) in Chromium, in a window of the main
// window's size, with the program's bridge client talking to a stand-in for
// the native side, and the events named as the program names them.
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { after, afterEach, before } from "node:test";
import { fileURLToPath } from "node:url";
import { launchChromium, newCheckedPage } from "./browser.js";
import { eventNames, sentEvent } from "./event-names.js";
import { until } from "./poll.js";
import { serveFolder } from "./server.js";
import { stubBridgeScript } from "./stub-bridge.js";

export const kDistFolder = fileURLToPath(new URL("../../dist", import.meta.url));
if (!existsSync(`${kDistFolder}/index.html`)) {
  throw new Error(`${kDistFolder}/index.html is missing: build the pages first (make pages)`);
}

// Every event the main page's status view listens to, as the program names them.
export const kMainEvents = [
  eventNames.kRecordStartEvent,
  eventNames.kHandsFreeEvent,
  eventNames.kRecordStopEvent,
  eventNames.kWaveformEvent,
  eventNames.kSpeechDetectedEvent,
  eventNames.kAudioReadyEvent,
  eventNames.kTranscriptionDoneEvent,
  eventNames.kTranscriptionSkipEvent,
  eventNames.kTranscriptionErrorEvent,
  eventNames.kAudioErrorEvent,
  eventNames.kTranscriptionEmptyEvent,
  eventNames.kPasteDoneEvent,
  eventNames.kPasteErrorEvent,
  eventNames.kUsageUpdateEvent,
  eventNames.kMicMutedEvent,
  eventNames.kUpdateAvailableEvent,
  eventNames.kUpdateDownloadingEvent,
  eventNames.kUpdateNoneEvent,
  eventNames.kUpdateErrorEvent,
];

// A signed-in page with no backend behind it: a refused port, so nothing
// waits on a real network.
export const kSignedIn = {
  has_config: true,
  has_jwt: true,
  supabase_url: "http://127.0.0.1:9",
  anon_key: "test-anon-key",
};

const kDefaultAnswers = {
  get_app_version: { value: "0.1.16" },
  get_audio_devices: { value: ["Microfone interno"] },
  get_config_status: { value: kSignedIn },
  get_usage: { value: { words: 120, limit: 2000 } },
};

// Options:
//   answers       {command: reply} over the defaults (stub-bridge.js's forms)
//   setup         a function run in the page before its scripts (after the
//                 stub), given `setupArg`: for answers that act ({call})
//   storage       local-storage entries set before load; by default the
//                 onboarding is marked done
//   clock         true: page.clock is installed before load
//   reducedMotion "reduce" to ask for reduced motion
// The page gets page.consoleLines, every console message's text.
export async function openMainPage(browser, site, options = {}) {
  const page = await newCheckedPage(browser, {
    viewport: { width: 420, height: 560 },
    reducedMotion: options.reducedMotion ?? "no-preference",
  });
  page.consoleLines = [];
  page.on("console", (message) => page.consoleLines.push(message.text()));
  await page.addInitScript(stubBridgeScript("main"));
  const answers = { ...kDefaultAnswers, ...(options.answers ?? {}) };
  const storage = options.storage ?? { "murmo:onboarded-v2": "1" };
  await page.addInitScript(
    ([answersByCommand, entries]) => {
      for (const [command, reply] of Object.entries(answersByCommand)) window.__stub.answer(command, reply);
      // Only on the page's first load: a reload keeps what the page stored.
      if (!sessionStorage.getItem("test:seeded")) {
        sessionStorage.setItem("test:seeded", "1");
        for (const [key, value] of Object.entries(entries)) localStorage.setItem(key, value);
      }
    },
    [answers, storage],
  );
  if (options.setup) await page.addInitScript(options.setup, options.setupArg);
  if (options.clock) await page.clock.install({ time: new Date("2026-03-02T12:00:00Z") });
  await page.goto(`${site.url}/index.html`);
  await until(() => page.evaluate((last) => window.__stub.listeners(last) === 1, kMainEvents.at(-1)), {
    what: "the page's listeners",
  });
  return page;
}

// For a test file: one Chromium and one server of dist/ for the whole file,
// and after each test, every page it opened is checked for errors and closed.
// Returns open(options), openMainPage on those. `browserOptions` go to
// launchChromium.
export function mainPageTests(browserOptions) {
  let browser;
  let site;
  const pages = [];
  before(async () => {
    browser = await launchChromium(browserOptions);
    site = await serveFolder(kDistFolder);
  });
  after(async () => {
    await browser?.close();
    await site?.close();
  });
  afterEach(async () => {
    for (const page of pages.splice(0)) {
      assert.deepEqual(page.errors, [], "page errors");
      await page.context().close();
    }
  });
  return async function open(options) {
    const page = await openMainPage(browser, site, options);
    pages.push(page);
    return page;
  };
}

export function emit(page, event, payload) {
  return page.evaluate(([name, value]) => window.__stub.emit(name, value), [sentEvent(event), payload]);
}

// The invocations of `command` so far (all of them without one).
export async function callsOf(page, command) {
  const calls = await page.evaluate(() => window.__stub.calls);
  return command ? calls.filter((call) => call.cmd === command) : calls;
}

export function textOf(page, selector) {
  return page.evaluate((query) => document.querySelector(query)?.textContent ?? null, selector);
}

export function isShown(page, selector) {
  return page.evaluate((query) => document.querySelector(query) !== null, selector);
}
