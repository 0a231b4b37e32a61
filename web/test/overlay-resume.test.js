// A dictation in the middle of a game: the layer lets the pointer through while
// it runs, and the game comes back over the whole monitor once it is over.
import assert from "node:assert/strict";
import { test } from "node:test";

import { kSideBySide, kToyViewport, useOverlayPage } from "../testing/overlay-page.js";

const open = useOverlayPage();

const kDone = { raw_text: "oi", final_text: "oi", duration_ms: 1, whisper_only: false };
const kPaths = {
  empty: [["transcription:empty"]],
  skip: [["transcription:skip", "Configure ~/.murmo/config.toml e faça login para ativar a transcrição"]],
  error: [["transcription:error", "Erro HTTP 500"]],
  "done + paste:done": [["transcription:done", kDone], ["paste:done"]],
  "audio:error": [["audio:error", "Microfone ainda não pré-aquecido"]],
  "idle alone": [],
  // The chord became a keyboard shortcut: its recording is dropped unheard.
  shortcut: [["transcription:empty"]],
};
// The paths that end with the chord, before any recording stops.
const kEndedAtTheChord = new Set(["audio:error", "shortcut"]);

const clickThrough = async (o, since) => (await o.commands(since))
  .filter((c) => c.cmd === "plugin:window|set_ignore_cursor_events").map((c) => c.args.value);
const cmds = async (o, since) => (await o.commands(since))
  .filter((c) => !c.cmd.startsWith("plugin:")).map((c) => c.cmd);

// A magnet game, interrupted by a chord press.
async function interruptedGame(options = {}) {
  const o = await open({ viewport: kToyViewport, random: 0.5, ...options });
  await o.run(600);
  await o.enterToy("magnet");
  await o.startLoop();
  const mark = await o.mark();
  await o.emit("hotkey:record-start");
  return { o, mark };
}

// The recording ends, is transcribed, and its paste finds no text field.
async function failedPaste(o) {
  await o.run(500);
  await o.emit("hotkey:record-stop");
  await o.emit("transcription:done", kDone);
  await o.emit("paste:error", "Nenhum campo de texto estava em foco");
}

// After the page asked for the layer again, the native side makes it and says so.
async function layerBack(o) {
  await o.emit("overlay:enter-toy-mode");
  await o.frames(1);
  assert.equal(await o.bodyHas("toy-active"), true);
  assert.equal(await o.bodyHas("racket-mode"), true);
  assert.equal(await o.text("#toy-score"), "🎾 Sequência: 0  •  🏆 Recorde: 0");
  assert.deepEqual(await o.classes("#orb"), []);
}

test("a chord press ends the game for the recording, keeping the layer's size, click-through", async () => {
  const { o, mark } = await interruptedGame();
  assert.equal(await o.bodyHas("toy-active"), false);
  assert.equal(await o.isHidden("#toy-ball"), true);
  assert.equal(await o.eval(() => document.querySelectorAll(".magnet-star").length), 0);
  assert.deepEqual(await clickThrough(o, mark), [true, true]);
  assert.deepEqual(await cmds(o, mark), []);
  assert.deepEqual(await o.classes("#orb"), ["show"]);
  assert.equal(await o.eval(() => toyRestoreAfterRec), true);
  await o.close();
});

test("every end of a dictation brings the game back once it is over", kSideBySide, async (t) => {
  await Promise.all(Object.entries(kPaths).map(([name, events]) => t.test(name, async () => {
    const { o, mark } = await interruptedGame();
    if (!kEndedAtTheChord.has(name)) {
      await o.run(500);
      await o.emit("hotkey:record-stop");
      await o.emit("audio:ready", { duration_ms: 500, peak_level: 0.3, wav_size_bytes: 16044, vad_trimmed: false });
      await o.frames(3);
    }
    for (const [event, payload] of events) await o.emit(event, payload);
    // Before the last event the layer still lets the pointer through and nothing moves.
    assert.deepEqual(await clickThrough(o, mark), [true, true]);
    assert.deepEqual(await cmds(o, mark), []);

    await o.emit("overlay:idle");
    assert.deepEqual(await clickThrough(o, mark), [true, true, false]);
    assert.deepEqual(await cmds(o, mark), ["activate_toy_mode"]);
    assert.equal(await o.eval(() => vortexRaf), null);
    await layerBack(o);
    await o.run(3000);
    assert.deepEqual(await cmds(o, mark), ["activate_toy_mode"]);
    await o.close();
  })));
});

test("after a failed paste the popup comes first, and the game after it", async () => {
  const { o, mark } = await interruptedGame();
  await failedPaste(o);
  assert.equal(await o.bodyHas("pp-mode"), true);
  assert.deepEqual(await clickThrough(o, mark), [true, true]);
  await o.emit("overlay:idle");
  assert.deepEqual(await clickThrough(o, mark), [true, true, false]);
  assert.deepEqual(await cmds(o, mark), ["paste_popup_window"]);
  assert.equal(await o.eval(() => vortexRaf), null);

  await o.run(2999);
  assert.deepEqual(await cmds(o, mark), ["paste_popup_window"]);
  await o.run(1);
  assert.equal(await o.bodyHas("pp-mode"), false);
  assert.deepEqual(await cmds(o, mark), ["paste_popup_window", "activate_toy_mode"]);
  await layerBack(o);
  await o.close();
});

test("a new chord press before the game is back keeps it waiting for that dictation's end", async () => {
  const { o, mark } = await interruptedGame();
  await failedPaste(o);
  await o.emit("overlay:idle");
  await o.run(1000);
  await o.emit("hotkey:record-start");
  await o.run(2000);
  // The popup closed during the recording: the orb square, with the recording orb.
  assert.deepEqual(await cmds(o, mark), ["paste_popup_window", "go_idle_window"]);
  assert.deepEqual(await o.classes("#orb"), ["show"]);
  await o.emit("hotkey:record-stop");
  await o.emit("transcription:empty");
  assert.deepEqual(await cmds(o, mark), ["paste_popup_window", "go_idle_window"]);
  await o.emit("overlay:idle");
  assert.deepEqual(await cmds(o, mark), ["paste_popup_window", "go_idle_window", "activate_toy_mode"]);
  await layerBack(o);
  await o.close();
});

test("when the layer cannot be had again, the game resumes in the window as it is", async () => {
  const { o } = await interruptedGame({ replies: { activate_toy_mode: { reject: "falhou" } } });
  await o.emit("audio:error", "Microfone ainda não pré-aquecido");
  await o.emit("overlay:idle");
  assert.equal(await o.bodyHas("toy-active"), true);
  await o.frames(1);
  assert.equal(await o.bodyHas("racket-mode"), true);
  assert.equal(await o.eval(() => toyRestoreAfterRec), false);
  await o.close();
});

test("a game started from the tray before the dictation ends replaces the resume", async () => {
  const { o, mark } = await interruptedGame();
  await o.run(500);
  await o.emit("hotkey:record-stop");
  await o.enterToy();
  await o.emit("transcription:empty");
  await o.emit("overlay:idle");
  assert.deepEqual(await cmds(o, mark), []);
  assert.deepEqual(await clickThrough(o, mark), [true, true, false, false]);
  assert.equal(await o.bodyHas("toy-active"), true);
  await o.close();
});
