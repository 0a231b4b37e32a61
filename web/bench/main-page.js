// Benchmarks of the main page in Debian's Chromium: the script time of each
// display frame while a recording feeds the orb (a waveform every 100 ms), and
// the size of what the build writes. Prints figures and ratios; asserts
// nothing.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { constants, brotliCompressSync, gzipSync } from "node:zlib";
import { launchChromium } from "../testing/browser.js";
import { emit, kDistFolder, openMainPage } from "../testing/main-page.js";
import { serveFolder } from "../testing/server.js";

const kFrameBudgetMs = 1000 / 60;
const kWarmUpMs = 1000;
const kRecordingMs = 6000;
// Trace events in which the page's own script runs (timer, animation frame,
// message and event tasks, microtasks).
const kScriptEvents = new Set(["FireAnimationFrame", "FunctionCall", "TimerFire", "EventDispatch", "RunMicrotasks", "EvaluateScript", "v8.callFunction"]);
// The sizes the page table of the original build listed, as a reference.
const kReferenceBytes = { js: 396_181, css: 17_136 };

function percentile(sorted, fraction) {
  return sorted[Math.min(sorted.length - 1, Math.floor(fraction * sorted.length))];
}

// The script events that no other one contains, in time order.
function outermost(events) {
  const out = [];
  let end = -Infinity;
  for (const event of events.sort((a, b) => a.ts - b.ts)) {
    if (event.ts < end) continue;
    out.push(event);
    end = event.ts + (event.dur ?? 0);
  }
  return out;
}

// Script time per frame (ms of the main thread's own clock, so a busy machine
// does not inflate it), frames being the spans between the starts of
// consecutive animation-frame callbacks on the page's main thread.
function scriptTimePerFrame(trace) {
  const events = JSON.parse(trace).traceEvents;
  const mainThread = events.find((e) => e.name === "thread_name" && e.args?.name === "CrRendererMain");
  const onMain = events.filter((e) => e.pid === mainThread.pid && e.tid === mainThread.tid && e.ph === "X");
  const frames = onMain.filter((e) => e.name === "FireAnimationFrame").map((e) => e.ts).sort((a, b) => a - b);
  const script = outermost(onMain.filter((e) => kScriptEvents.has(e.name)));
  const perFrame = [];
  let at = 0;
  for (let i = 0; i + 1 < frames.length; i++) {
    let busy = 0;
    while (at < script.length && script[at].ts < frames[i]) at += 1;
    for (; at < script.length && script[at].ts < frames[i + 1]; at++) busy += script[at].tdur ?? script[at].dur ?? 0;
    perFrame.push(busy / 1000);
  }
  return perFrame.sort((a, b) => a - b);
}

async function frameTimes() {
  const browser = await launchChromium();
  const site = await serveFolder(kDistFolder);
  try {
    const page = await openMainPage(browser, site);
    await emit(page, "hotkey:record-start");
    // The native side's waveform, ten times a second, from inside the page.
    await page.evaluate(() => {
      let n = 0;
      setInterval(() => {
        n += 1;
        const levels = Array.from({ length: 32 }, (_, i) => 0.004 + 0.03 * Math.abs(Math.sin(n * 0.7 + i * 0.4)));
        window.__stub.emit("audio:waveform", { levels, is_speaking: n % 20 < 14 });
      }, 100);
    });
    await page.waitForTimeout(kWarmUpMs);
    await browser.startTracing(page, { categories: ["devtools.timeline"] });
    await page.waitForTimeout(kRecordingMs);
    const trace = await browser.stopTracing();
    return scriptTimePerFrame(trace.toString());
  } finally {
    await browser.close();
    await site.close();
  }
}

function bundleSizes() {
  const files = ["index.html", ...readdirSync(`${kDistFolder}/assets`).map((name) => `assets/${name}`)];
  return files.map((name) => {
    const bytes = readFileSync(`${kDistFolder}/${name}`);
    const kind = name.endsWith(".js") ? "js" : name.endsWith(".css") ? "css" : null;
    return {
      name,
      plain: statSync(`${kDistFolder}/${name}`).size,
      gzip: gzipSync(bytes, { level: 9 }).length,
      // What the program stores: brotli at its highest quality.
      brotli: brotliCompressSync(bytes, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length,
      reference: kind ? kReferenceBytes[kind] : null,
    };
  });
}

const frames = await frameTimes();
const median = percentile(frames, 0.5);
const p95 = percentile(frames, 0.95);
console.log(`script time per frame while recording (Chromium, ${frames.length} frames in ${kRecordingMs / 1000} s):`);
console.log(`  median ${median.toFixed(3)} ms (${((median / kFrameBudgetMs) * 100).toFixed(1)} % of a 60 Hz frame)`);
console.log(`  p95    ${p95.toFixed(3)} ms (${((p95 / kFrameBudgetMs) * 100).toFixed(1)} % of a 60 Hz frame)`);
console.log(`  max    ${frames.at(-1).toFixed(3)} ms`);
console.log("bundle sizes (bytes; ratio to the original build's page table):");
for (const file of bundleSizes()) {
  const ratio = file.reference ? ` (${(file.plain / file.reference).toFixed(2)}x)` : "";
  console.log(`  ${file.name}: ${file.plain} plain${ratio}, ${file.gzip} gzip, ${file.brotli} brotli`);
}
