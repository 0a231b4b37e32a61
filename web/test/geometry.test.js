// The pure parts of the main page: the orb's geometry, the level meter, the
// number and duration formats, the status machine and what reaches a console
// line.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { withoutTokens } from "../src/bridge.js";
import { formatCount, formatDuration } from "../src/format.js";
import { filledLevels, levelTargets, stepLevels } from "../src/levels.js";
import {
  coreRadius,
  majorSpike,
  minorSpike,
  orbDrawing,
  orbGain,
  resampleLevels,
  spikePath,
  spikeStrength,
} from "../src/orb.js";
import { nextStatus, statusHint } from "../src/status.js";
import { sentEvent } from "../testing/event-names.js";

const close = (actual, expected, message) => assert.ok(Math.abs(actual - expected) < 1e-9, `${message}: ${actual}`);

describe("orb geometry", () => {
  test("22 bins cover the 32 source levels in the documented groups", () => {
    const groups = [[0], [1], [2, 3], [4], [5, 6], [7], [8, 9], [10], [11, 12], [13], [14, 15], [16], [17],
      [18, 19], [20], [21, 22], [23], [24, 25], [26], [27, 28], [29], [30, 31]];
    const levels = Array.from({ length: 32 }, (_, i) => 2 ** i);
    const bins = resampleLevels(levels);
    assert.equal(bins.length, 22);
    groups.forEach((group, k) => {
      const mean = group.reduce((sum, i) => sum + levels[i], 0) / group.length;
      close(bins[k], mean, `bin ${k}`);
    });
  });

  test("missing, null and non-numeric levels count as 0", () => {
    const bins = resampleLevels([0.5, null, "0.4", undefined, Number.NaN, 0.2]);
    assert.deepEqual(bins.slice(0, 5), [0.5, 0, 0, 0, 0.1]);
    assert.deepEqual(resampleLevels(undefined), new Array(22).fill(0));
  });

  test("strength, gain and core radius", () => {
    const strengths = [
      [0, 0],
      [0.005, 0],
      [0.025, 1],
      [0.005 + 0.02 * 2 ** (1 / 0.52), 2],
    ];
    for (const [level, strength] of strengths) close(spikeStrength(level), strength, `strength of ${level}`);
    const gains = [
      ["idle", false, 36 * 0.35],
      ["recording", false, 36 * 2.8],
      ["speech", false, 36 * 2.8],
      ["processing", false, 36 * 0.35],
      ["done", true, 36 * 3.4],
      ["recording", true, 36 * 3.4],
    ];
    for (const [status, speaking, gain] of gains) close(orbGain(status, speaking), gain, `gain ${status}/${speaking}`);
    assert.equal(coreRadius(new Array(22).fill(0)), 24);
    close(coreRadius([0, 1, 0.5]), 33, "core at strength 1");
    assert.equal(coreRadius([0, 3]), 36, "the core grows by 12 at most");
  });

  test("spikes: the first points up, the minor one sits half a step further", () => {
    const gain = orbGain("recording", false);
    const major = majorSpike(0, 1, gain);
    close(major.angle, -Math.PI / 2, "first angle");
    close(major.length, 24 + gain, "tip distance");
    close(major.baseHalfWidth, 8.5, "base half-width (p clamped to 1)");
    close(major.tipHalfWidth, 2.5, "tip half-width");
    const long = majorSpike(5, 4, gain);
    close(long.length, 24 + 2.5 * gain, "the reach stops at strength 2.5");
    close(long.tipHalfWidth, 0.6, "the tip keeps 0.6");
    const minor = minorSpike(0, 0.5, gain);
    close(minor.angle, -Math.PI / 2 + Math.PI / 22, "minor angle");
    close(minor.length, 24 + 0.5 * gain * 0.5, "minor tip distance");
    close(minor.baseHalfWidth, 3.6 * 0.65, "minor base half-width");
    close(minor.tipHalfWidth, (2.2 - 0.6) * 0.65, "minor tip half-width");
  });

  test("an outline is written with one decimal", () => {
    const path = spikePath({ angle: 0, length: 50, baseHalfWidth: 4, tipHalfWidth: 1 });
    assert.equal(path, "M 84.0 64.0 Q 97.0 63.6 110.0 61.0 L 110.0 59.0 Q 97.0 56.4 84.0 56.0 Z");
  });

  test("at rest only the bare core shows; a loud bin grows it", () => {
    const rest = orbDrawing(filledLevels(0.005), "idle", false);
    assert.equal(rest.coreRadius, 24);
    assert.equal(rest.spikes.length, 22);
    for (const { major, minor } of rest.spikes) {
      for (const path of [major, minor]) {
        const points = path.match(/-?\d+\.\d/g);
        const [x, y] = points.slice(0, 2);
        assert.ok(points.every((value, i) => value === (i % 2 === 0 ? x : y)), `a spike of no size: ${path}`);
      }
    }
    const loud = orbDrawing([...filledLevels(0.005).slice(0, 31), 0.025], "speech", true);
    close(loud.coreRadius, 24 + 9 * spikeStrength((0.005 + 0.025) / 2), "core");
  });
});

describe("level meter", () => {
  test("a waveform's levels become 32 finite targets; anything but a list keeps the old ones", () => {
    const previous = filledLevels(0.3);
    const cases = [
      [undefined, previous],
      [null, previous],
      ["0.5", previous],
      [{ 0: 0.5 }, previous],
      [[0.5, null, Number.NaN, Infinity, "0.2", 0.1], [0.5, 0, 0, 0, 0, 0.1, ...new Array(26).fill(0)]],
      [new Array(40).fill(0.2), new Array(32).fill(0.2)],
    ];
    for (const [levels, expected] of cases) {
      assert.deepEqual(levelTargets(levels, previous), expected, JSON.stringify(levels));
    }
  });

  test("levels rise by 0.7 and fall by 0.2 of the distance until no bin moves visibly", () => {
    const smoothed = filledLevels(0.005);
    const targets = filledLevels(0.005);
    targets[3] = 0.505;
    assert.equal(stepLevels(smoothed, targets), true);
    close(smoothed[3], 0.005 + 0.35, "rise");
    targets[3] = 0.005;
    stepLevels(smoothed, targets);
    close(smoothed[3], 0.005 + 0.35 * 0.8, "fall");
    let frames = 0;
    while (stepLevels(smoothed, targets)) frames += 1;
    assert.ok(frames > 10 && frames < 40, `settled after ${frames} frames`);
    assert.equal(stepLevels(smoothed, targets), false, "a settled meter asks for no redraw");
  });
});

describe("numbers and durations", () => {
  test("counts in Brazilian Portuguese", () => {
    for (const [value, text] of [[0, "0"], [999, "999"], [2000, "2.000"], [12345, "12.345"], [1234567, "1.234.567"]]) {
      assert.equal(formatCount(value), text);
    }
  });

  test("durations in seconds with one decimal and a full stop", () => {
    const cases = [[0, "0.0s"], [1234, "1.2s"], [1250, "1.3s"], [999, "1.0s"], [61_049, "61.0s"], [undefined, "0.0s"]];
    for (const [ms, text] of cases) assert.equal(formatDuration(ms), text, String(ms));
  });
});

describe("status", () => {
  test("each event moves the status as the machine says", () => {
    const statuses = ["idle", "recording", "speech", "processing", "transcribing", "done", "error"];
    const rows = {
      "hotkey:record-start": ["recording", "recording", "recording", "recording", "recording", "recording", "recording"],
      "audio:speech-detected": ["idle", "speech", "speech", "processing", "transcribing", "done", "error"],
      "hotkey:record-stop": ["idle", "processing", "processing", "processing", "transcribing", "done", "error"],
      "audio:ready": new Array(7).fill("transcribing"),
      "transcription:done": new Array(7).fill("done"),
      "transcription:skip": new Array(7).fill("error"),
      "transcription:error": new Array(7).fill("error"),
      "audio:error": new Array(7).fill("error"),
      "transcription:empty": new Array(7).fill("idle"),
      "auth:session-cleared": ["idle", "recording", "speech", "processing", "transcribing", "done", "idle"],
      "paste:done": statuses,
      "overlay:idle": statuses,
    };
    for (const [event, after] of Object.entries(rows)) {
      statuses.forEach((from, i) => assert.equal(nextStatus(from, sentEvent(event)), after[i], `${event} from ${from}`));
    }
  });

  test("the hands-free hint only while recording", () => {
    assert.equal(statusHint("recording", true), "Gravando sem segurar — Ctrl+Shift encerra");
    assert.equal(statusHint("speech", true), "Gravando sem segurar — Ctrl+Shift encerra");
    assert.equal(statusHint("processing", true), "Codificando áudio…");
    assert.equal(statusHint("recording", false), "Solte Ctrl+Shift para finalizar");
  });
});

test("console lines lose JWTs and bearer headers, keep addresses", () => {
  const jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ4In0.c2lnbmF0dXJl";
  assert.equal(withoutTokens(`token ${jwt} recusado`), "token ‹token› recusado");
  assert.equal(withoutTokens("Authorization: Bearer abc.def"), "Authorization: ‹token›");
  const plain = "Failed to fetch https://murmo-releases.supabase.co/auth/v1/token";
  assert.equal(withoutTokens(plain), plain);
});
