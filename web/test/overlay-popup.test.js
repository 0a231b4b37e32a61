// The paste-rescue popup: when it opens, how long it stays, the copy button.
import assert from "node:assert/strict";
import { test } from "node:test";

import { useOverlayPage } from "../testing/overlay-page.js";

const open = useOverlayPage();

const kPopup = { width: 430, height: 260 };
const kNoField = "Nenhum campo de texto estava em foco";
const done = (text) => ({ raw_text: text, final_text: text, duration_ms: 800, whisper_only: false });

// A dictation whose paste found no text field, up to its last event.
async function failedPaste(o, text = "texto ditado") {
  await o.emit("hotkey:record-start");
  await o.run(400);
  await o.emit("hotkey:record-stop");
  await o.emit("transcription:done", done(text));
  await o.emit("paste:error", kNoField);
  await o.emit("overlay:idle");
}

const popupShown = (o) => o.eval(() => document.getElementById("paste-popup").classList.contains("show"));
const windowCommands = async (o, since) =>
  (await o.commands(since)).filter((c) => !c.cmd.startsWith("plugin:window|")).map((c) => c.cmd);

test("a failed paste opens the popup over an idle orb for 3 s, then the orb square returns", async () => {
  const o = await open({ viewport: kPopup });
  await o.run(600);
  const mark = await o.mark();
  await failedPaste(o);
  assert.equal(await popupShown(o), true);
  assert.equal(await o.bodyHas("pp-mode"), true);
  assert.equal(await o.text("#pp-text"), "texto ditado");
  assert.equal(await o.text("#pp-copy"), "📋 Copiar");
  assert.deepEqual(await o.classes("#orb"), ["idle-mode"]);
  // The done reactions leave the window to the popup and the pointer to it.
  assert.deepEqual(await windowCommands(o, mark), ["paste_popup_window"]);
  const clickThrough = (await o.commands(mark)).filter((c) => c.cmd === "plugin:window|set_ignore_cursor_events");
  assert.equal(clickThrough.at(-1).args.value, false);

  await o.run(2999);
  assert.equal(await popupShown(o), true);
  await o.run(1);
  assert.equal(await popupShown(o), false);
  assert.equal(await o.bodyHas("pp-mode"), false);
  assert.deepEqual(await windowCommands(o, mark), ["paste_popup_window", "go_idle_window"]);
  await o.close();
});

test("without a transcription a failed paste opens nothing and the orb goes idle", async () => {
  const o = await open({ viewport: kPopup });
  await o.run(600);
  const mark = await o.mark();
  await o.emit("transcription:done", done(""));
  await o.emit("paste:error", kNoField);
  assert.equal(await popupShown(o), false);
  assert.deepEqual(await windowCommands(o, mark), ["go_idle_window"]);
  await o.close();
});

test("the dictated text goes in as plain text, whole", async () => {
  const o = await open({ viewport: kPopup });
  const text = "<img src=x onerror=\"document.title='x'\"> " + "palavra ".repeat(400);
  await failedPaste(o, text);
  assert.equal(await o.text("#pp-text"), text);
  assert.equal(await o.eval(() => document.querySelector("#pp-text img")), null);
  const box = await o.eval(() => document.getElementById("pp-text").getBoundingClientRect().height);
  assert.ok(box <= 118, `pp-text is ${box} px high`);
  await o.close();
});

test("the pointer over the popup holds it open; leaving closes it 1.5 s later", async () => {
  const o = await open({ viewport: kPopup });
  await failedPaste(o);
  await o.run(1000);
  await o.page.mouse.move(215, 40);
  await o.run(5000);
  assert.equal(await popupShown(o), true);
  await o.page.mouse.move(215, 250);
  await o.run(1499);
  assert.equal(await popupShown(o), true);
  await o.run(1);
  assert.equal(await popupShown(o), false);
  await o.close();
});

test("a second failed paste replaces the text, resets the label and restarts the 3 s", async () => {
  const o = await open({ viewport: kPopup, replies: { copy_last_text: { reject: "Nenhum texto para copiar" } } });
  await failedPaste(o, "primeiro");
  await o.page.click("#pp-copy");
  assert.equal(await o.text("#pp-copy"), "Erro ao copiar");
  await o.page.mouse.move(215, 250);
  await o.run(1000);
  await failedPaste(o, "segundo");
  assert.equal(await o.text("#pp-text"), "segundo");
  assert.equal(await o.text("#pp-copy"), "📋 Copiar");
  await o.run(2999);
  assert.equal(await popupShown(o), true);
  await o.run(1);
  assert.equal(await popupShown(o), false);
  await o.close();
});

test("copying: success closes 900 ms later even under the pointer; failure keeps the popup", async (t) => {
  await t.test("success", async () => {
    const o = await open({ viewport: kPopup });
    await failedPaste(o);
    const mark = await o.mark();
    await o.page.click("#pp-copy");
    assert.deepEqual(await windowCommands(o, mark), ["copy_last_text"]);
    assert.equal(await o.text("#pp-copy"), "✓ Copiado!");
    await o.run(899);
    assert.equal(await popupShown(o), true);
    await o.run(1);
    assert.equal(await popupShown(o), false);
    assert.deepEqual(await windowCommands(o, mark), ["copy_last_text", "go_idle_window"]);
    await o.close();
  });

  await t.test("failure", async () => {
    const o = await open({ viewport: kPopup, replies: { copy_last_text: { reject: "Nenhum texto para copiar" } } });
    await failedPaste(o);
    await o.page.click("#pp-copy");
    assert.equal(await o.text("#pp-copy"), "Erro ao copiar");
    assert.deepEqual(await o.waitConsoleError("[pp-copy]"), ["[pp-copy] Nenhum texto para copiar"]);
    await o.run(10000);
    assert.equal(await popupShown(o), true);
    await o.close();
  });
});

test("✕ closes the popup at once, and a later close timer changes nothing", async () => {
  const o = await open({ viewport: kPopup });
  await o.run(600);
  await failedPaste(o);
  await o.page.click("#pp-copy");
  const mark = await o.mark();
  await o.page.click("#pp-close");
  assert.equal(await popupShown(o), false);
  await o.page.mouse.move(215, 250);
  await o.run(3000);
  assert.deepEqual(await windowCommands(o, mark), ["go_idle_window"]);
  await o.close();
});

test("a failed paste_popup_window still shows the popup in the window as it is", async () => {
  const o = await open({ viewport: kPopup, replies: { paste_popup_window: { reject: "falhou" } } });
  await failedPaste(o);
  assert.equal(await popupShown(o), true);
  await o.close();
});

test("a recording during the popup leaves it up; its close brings the orb square with the recording orb", async () => {
  const o = await open({ viewport: kPopup });
  await failedPaste(o);
  await o.run(1000);
  await o.emit("hotkey:record-start");
  assert.equal(await popupShown(o), true);
  const mark = await o.mark();
  await o.run(2000);
  assert.equal(await popupShown(o), false);
  assert.deepEqual(await windowCommands(o, mark), ["go_idle_window"]);
  assert.deepEqual(await o.classes("#orb"), ["show"]);
  await o.close();
});
