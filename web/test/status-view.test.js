// The status view in Chromium: the built page with the stand-in bridge,
// driven by the native side's events.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { nextStatus } from "../src/status.js";
import { eventNames, sentEvent } from "../testing/event-names.js";
import { callsOf, emit, isShown, kMainEvents, mainPageTests, textOf } from "../testing/main-page.js";
import { until } from "../testing/poll.js";

const open = mainPageTests();

// What the status view shows, read in one go.
function readView(page) {
  return page.evaluate(() => {
    const text = (selector) => document.querySelector(selector)?.textContent ?? null;
    const classes = (selector) => document.querySelector(selector)?.getAttribute("class") ?? null;
    return {
      label: text(".status-label"),
      hint: text(".status-hint"),
      dot: classes(".status-dot"),
      frame: classes(".visualizer-wrap"),
      orb: classes(".orb"),
      spinner: document.querySelector(".spinner-overlay") !== null,
      transcript: text(".transcript-text"),
      error: text(".error-msg"),
      device: text(".device-name"),
      vocabulary: document.querySelector(".vocab-panel") !== null,
      usage: text(".usage-chip"),
      footer: text(".footer-hint"),
    };
  });
}

async function expectView(page, expected, step) {
  const matches = (view) => Object.entries(expected).every(([key, value]) => view[key] === value);
  try {
    await until(async () => matches(await readView(page)), { timeout: 3000, what: step });
  } catch {
    const view = await readView(page);
    assert.deepEqual(Object.fromEntries(Object.keys(expected).map((key) => [key, view[key]])), expected, step);
  }
}

const kLoud = Array.from({ length: 32 }, (_, i) => (i % 3 === 0 ? 0.04 : 0.012));

describe("status view", () => {
  test("a dictation walks through the statuses with their texts and cards", async () => {
    const page = await open();
    const steps = [
      [null, null, {
        label: "Pronto para ditar",
        hint: "Segure Ctrl+Shift e fale — ou 2 toques rápidos para gravar sem segurar",
        dot: "status-dot idle", frame: "visualizer-wrap idle", orb: "orb", spinner: false,
        device: "Microfone interno", vocabulary: true, usage: "📝 120 / 2.000 palavras esta semana",
        footer: "Segure para ditar",
      }],
      ["hotkey:record-start", null, {
        label: "Gravando…", hint: "Solte Ctrl+Shift para finalizar", dot: "status-dot recording",
        frame: "visualizer-wrap recording", orb: "orb active", device: null, vocabulary: false,
        usage: "📝 120 / 2.000 palavras esta semana", footer: "Solte para finalizar",
      }],
      ["audio:waveform", { levels: kLoud, is_speaking: true }, {
        frame: "visualizer-wrap recording speaking", orb: "orb active speaking",
      }],
      ["audio:speech-detected", null, { label: "Fala detectada…", dot: "status-dot speech", orb: "orb active speaking" }],
      ["hotkey:handsfree", null, { hint: "Gravando sem segurar — Ctrl+Shift encerra" }],
      ["hotkey:record-stop", null, {
        label: "Processando…", hint: "Codificando áudio…", dot: "status-dot processing", spinner: true,
        footer: "Segure para ditar",
      }],
      ["audio:speech-detected", null, { label: "Processando…" }],
      ["audio:ready", null, { label: "Transcrevendo…", hint: "Transcrevendo…", dot: "status-dot transcribing", spinner: true }],
      ["usage:update", { words: 12345, limit: 2000 }, { usage: "📝 12.345 / 2.000 palavras esta semana" }],
      ["transcription:done", { raw_text: "ola", final_text: "Olá.", duration_ms: 1234, whisper_only: false }, {
        label: "Concluído", hint: "Segure Ctrl+Shift para ditar novamente", dot: "status-dot done",
        orb: "orb done", spinner: false, transcript: "Olá.", device: null, vocabulary: false,
      }],
      ["hotkey:record-start", null, { label: "Gravando…", transcript: null }],
      ["transcription:empty", null, {
        label: "Pronto para ditar", dot: "status-dot idle", transcript: null, device: "Microfone interno", vocabulary: true,
      }],
      ["hotkey:record-stop", null, { label: "Pronto para ditar" }],
      ["hotkey:record-start", null, { label: "Gravando…" }],
      ["transcription:skip", "Configure ~/.murmo/config.toml e faça login para ativar a transcrição", {
        label: "Erro", hint: "Verifique conexão e microfone", dot: "status-dot error", frame: "visualizer-wrap error",
        error: "Configure ~/.murmo/config.toml e faça login para ativar a transcrição", vocabulary: false,
      }],
      ["hotkey:record-stop", null, { label: "Erro" }],
      ["audio:ready", null, { label: "Transcrevendo…", error: null }],
      ["audio:error", "Microfone ainda não pré-aquecido", { label: "Erro", error: "Microfone ainda não pré-aquecido" }],
      ["transcription:error", "Erro HTTP 500", { error: "Erro HTTP 500" }],
      ["hotkey:record-start", null, { label: "Gravando…", error: null }],
    ];
    for (const [event, payload, expected] of steps) {
      if (event) await emit(page, event, payload);
      await expectView(page, expected, event ?? "start");
    }
  });

  test("the page listens once to every event the program sends it, and to nothing else", async () => {
    const page = await open();
    // The session's own listeners come once the configuration is read.
    const expected = [...kMainEvents, eventNames.kTokensRefreshedEvent, eventNames.kSessionClearedEvent].sort();
    const counts = () => page.evaluate((events) => events.map((event) => window.__stub.listeners(event)), expected);
    await until(async () => (await counts()).every((count) => count === 1), { what: "one listener each" });
    const listened = (await callsOf(page, "plugin:event|listen")).map((call) => call.args.event);
    assert.deepEqual([...new Set(listened)].sort(), expected);
  });

  test("every event moves the page's status from every status as the status table says", async () => {
    const transcript = { raw_text: "a", final_text: "a", duration_ms: 1, whisper_only: false };
    const payloads = {
      "audio:waveform": { levels: kLoud, is_speaking: true },
      "transcription:done": transcript,
      "transcription:skip": "não configurado",
      "transcription:error": "Erro HTTP 500",
      "audio:error": "Microfone ainda não pré-aquecido",
      "paste:error": "Nenhum campo de texto estava em foco",
      "mic:muted": true,
      "update:available": { version: "0.2.0", notes: "" },
      "update:error": "rede fora",
    };
    // From an idle page, the events that lead to each status.
    const paths = {
      idle: [],
      recording: ["hotkey:record-start"],
      speech: ["hotkey:record-start", "audio:speech-detected"],
      processing: ["hotkey:record-start", "hotkey:record-stop"],
      transcribing: ["audio:ready"],
      done: ["transcription:done"],
      error: ["transcription:error"],
    };
    const events = [...kMainEvents.filter((event) => event !== eventNames.kUsageUpdateEvent),
      eventNames.kOverlayIdleEvent];

    // One page per starting status. The weekly usage comes last in the page's
    // queue after each event: once its new figure shows, the event's own
    // changes have been rendered, and the status is read.
    const wrong = await Promise.all(Object.entries(paths).map(async ([from, path]) => {
      const page = await open();
      let mark = 0;
      const step = (event) => {
        mark = (mark % 999) + 1;
        return page.evaluate(async ([name, payload, usage, words]) => {
          window.__stub.emit(name, payload);
          window.__stub.emit(usage, { words, limit: 2000 });
          const deadline = Date.now() + 3000;
          while (!document.querySelector(".usage-chip")?.textContent.startsWith(`📝 ${words} `)) {
            if (Date.now() > deadline) throw new Error(`${name} was never rendered`);
            await new Promise((resolve) => setTimeout(resolve, 0));
          }
          return document.querySelector(".status-dot").getAttribute("class").replace("status-dot ", "");
        }, [sentEvent(event), payloads[event] ?? null, eventNames.kUsageUpdateEvent, mark]);
      };
      const found = [];
      for (const event of events) {
        await step("hotkey:record-start");
        let status = await step("transcription:empty");
        for (const toward of path) status = await step(toward);
        assert.equal(status, from, `the path to ${from}`);
        const after = await step(event);
        if (after !== nextStatus(from, event)) found.push(`${event} from ${from}: ${after}, not ${nextStatus(from, event)}`);
      }
      return found;
    }));
    assert.deepEqual(wrong.flat(), []);
  });

  test("a chord that ended as a shortcut leaves the page idle, and a first dictation's end never ends the next one", async () => {
    const page = await open();
    const idle = {
      label: "Pronto para ditar", hint: "Segure Ctrl+Shift e fale — ou 2 toques rápidos para gravar sem segurar",
      dot: "status-dot idle", frame: "visualizer-wrap idle", spinner: false, transcript: null, error: null,
      device: "Microfone interno", vocabulary: true, footer: "Segure para ditar",
    };
    const recording = { label: "Gravando…", hint: "Solte Ctrl+Shift para finalizar", footer: "Solte para finalizar" };
    const done = { raw_text: "Olá.", final_text: "Olá.", duration_ms: 900, whisper_only: false };
    // What the page showed before the chord: the receiver drops the
    // shortcut's recording with these two events, as after one without speech.
    const before = [
      ["an idle page", []],
      ["a finished dictation", [["hotkey:record-start"], ["transcription:done", done], ["paste:done"], ["overlay:idle"]]],
      ["an error", [["hotkey:record-start"], ["audio:error", "Microfone ainda não pré-aquecido"], ["overlay:idle"]]],
    ];
    for (const [name, events] of before) {
      for (const [event, payload] of events) await emit(page, event, payload);
      await emit(page, "hotkey:record-start");
      await expectView(page, recording, `${name}: the chord`);
      await emit(page, "transcription:empty");
      await emit(page, "overlay:idle");
      await expectView(page, idle, `${name}: the shortcut's end`);
    }

    // A quick second chord: the first dictation's last events reach the page
    // while the second one records.
    for (const event of ["hotkey:record-start", "hotkey:record-stop", "audio:ready"]) await emit(page, event);
    await emit(page, "transcription:done", done);
    await emit(page, "hotkey:record-start");
    await emit(page, "paste:done");
    await emit(page, "overlay:idle");
    await expectView(page, { ...recording, transcript: null }, "the second chord through the first one's end");
  });

  test("the transcript card: duration, Whisper tag, raw text and the paste outcome", async () => {
    const page = await open();
    const cases = [
      [{ raw_text: "ola mundo", final_text: "Olá, mundo.", duration_ms: 1250, whisper_only: false },
        { time: "1.3s", tag: false, raw: "ola mundo" }],
      [{ raw_text: "ola mundo", final_text: "Olá, mundo.", duration_ms: 0, whisper_only: true },
        { time: "0.0s", tag: true, raw: null }],
      [{ raw_text: "Igual.", final_text: "Igual.", duration_ms: 61_000, whisper_only: false },
        { time: "61.0s", tag: false, raw: null }],
    ];
    for (const [result, expected] of cases) {
      await emit(page, "hotkey:record-start");
      await emit(page, "transcription:done", result);
      await until(() => isShown(page, ".transcript-card"), { what: "the transcript card" });
      assert.equal(await textOf(page, ".transcript-time"), expected.time);
      assert.equal(await isShown(page, ".tag-whisper"), expected.tag);
      assert.equal(await textOf(page, ".raw-text"), expected.raw);
      if (expected.raw) assert.equal(await textOf(page, ".raw-summary"), "Ver texto bruto (pré-Haiku)");
    }
    await emit(page, "paste:done");
    await until(async () => (await textOf(page, ".paste-banner")) === "✓ Colado automaticamente");
    await emit(page, "paste:error", "Nenhum campo de texto estava em foco");
    await until(async () => (await textOf(page, ".paste-banner")) === "⚠ Auto-paste falhou — use o botão Copiar acima");
    assert.equal(await textOf(page, ".paste-popup-title"), "Auto-paste falhou");
    assert.equal(await textOf(page, ".paste-popup-sub"), 'Use o botão "Copiar" no card abaixo');
    // The popup floats over the card but lets the click through to the button.
    await page.click(".copy-btn");
    await until(async () => (await callsOf(page, "copy_last_text")).length === 1, { what: "copy_last_text" });
  });

  test("outside text is shown as text, never as markup", async () => {
    const markup = '<img src="x" onerror="window.__injected=1"><b>negrito</b>';
    const page = await open({
      answers: {
        get_audio_devices: { value: [markup] },
        get_app_version: { value: markup },
      },
    });
    await emit(page, "update:available", { version: markup, notes: markup });
    await emit(page, "hotkey:record-start");
    const raw = `${markup} bruto`;
    await emit(page, "transcription:done", { raw_text: raw, final_text: markup, duration_ms: 1, whisper_only: false });
    await until(() => isShown(page, ".transcript-card"));
    assert.equal(await textOf(page, ".transcript-text"), markup);
    assert.equal(await textOf(page, ".raw-text"), raw);
    assert.equal(await textOf(page, ".update-text strong"), markup);
    assert.equal(await textOf(page, ".badge"), `v${markup}`);
    await emit(page, "transcription:error", markup);
    await until(async () => (await textOf(page, ".error-msg")) === markup);
    await emit(page, "hotkey:record-start");
    await emit(page, "transcription:empty");
    await until(async () => (await textOf(page, ".device-name")) === markup);
    const injected = await page.evaluate(() => ({
      images: document.querySelectorAll("img[src='x'], b").length,
      flag: window.__injected ?? null,
    }));
    assert.deepEqual(injected, { images: 0, flag: null });
  });

  test("failed or unanswered start-up reads leave their parts out", async () => {
    const failing = await open({
      answers: {
        get_app_version: { reject: "falhou" },
        get_audio_devices: { reject: "sem áudio" },
        get_config_status: { reject: "sem estado" },
        get_usage: { reject: "sem uso" },
      },
    });
    await until(async () => (await textOf(failing, ".badge")) === "v?", { what: "v?" });
    assert.equal(await isShown(failing, ".device-card"), false);
    assert.equal(await isShown(failing, ".usage-area"), false);
    assert.equal(await isShown(failing, ".auth-card"), false);
    assert.equal(await textOf(failing, ".status-dot"), "");
    assert.equal(await failing.getAttribute(".status-dot", "class"), "status-dot idle");
    for (const text of ["falhou", "sem áudio", "sem estado", "sem uso"]) {
      assert.ok(failing.consoleLines.includes(`[início] ${text}`), `console: ${failing.consoleLines}`);
    }
    await emit(failing, "usage:update", { words: 2000, limit: 2000 });
    await until(async () => (await textOf(failing, ".usage-chip")) === "📝 2.000 / 2.000 palavras esta semana");
    assert.equal(await failing.getAttribute(".usage-chip", "class"), "usage-chip");
    assert.equal(await isShown(failing, ".usage-banner"), false);

    const waiting = await open({ answers: { get_app_version: { pending: true }, get_audio_devices: { value: [] } } });
    assert.equal(await textOf(waiting, ".badge"), "v...");
    assert.equal(await isShown(waiting, ".device-card"), false);
  });

  test("usage over the limit turns the chip amber and adds the banner", async () => {
    const page = await open({ answers: { get_usage: { value: { words: 2001, limit: 2000 } } } });
    await until(() => isShown(page, ".usage-banner"));
    assert.equal(await page.getAttribute(".usage-chip", "class"), "usage-chip over");
    assert.equal(
      await textOf(page, ".usage-banner"),
      "⚠️ Você passou do limite semanal gratuito — a transcrição pode ficar mais lenta até segunda-feira.",
    );
    const amber = await page.evaluate(() => getComputedStyle(document.querySelector(".usage-chip")).color);
    assert.equal(amber, "rgb(255, 183, 77)");
    await emit(page, "hotkey:record-start");
    await until(async () => (await textOf(page, ".status-label")) === "Gravando…");
    assert.equal(await isShown(page, ".usage-banner"), true, "the usage stays while recording");
  });

  test("the muted banner follows mic:muted, for exactly true", async () => {
    const page = await open();
    const banner = "🔇 Seu microfone está mudo no Windows — o ditado vai captar silêncio. Reative no ícone de som da barra de tarefas (ou na tecla de mute do teclado).";
    for (const [payload, shown] of [[true, true], [false, false], ["true", false], [true, true], [null, false]]) {
      await emit(page, "mic:muted", payload);
      await until(async () => (await textOf(page, ".mic-muted-banner")) === (shown ? banner : null), {
        what: `banner for ${JSON.stringify(payload)}`,
      });
    }
  });

  test("the update banner installs; a failure enables it again with a note", async () => {
    const page = await open({ answers: { install_update: { reject: "Assinatura inválida" } } });
    await emit(page, "update:available", { version: "0.2.0", notes: "Novidades" });
    await until(async () => (await textOf(page, ".update-text")) === "Nova versão 0.2.0 disponível");
    assert.equal(await textOf(page, ".update-btn"), "Atualizar agora");
    await page.click(".update-btn");
    await until(async () => (await textOf(page, ".update-note")) === "Falha ao atualizar: Assinatura inválida");
    assert.equal(await page.isDisabled(".update-btn"), false);
    assert.equal((await callsOf(page, "install_update")).length, 1);
    assert.equal(await page.evaluate(() => document.body.textContent.includes("Novidades")), false);

    await page.evaluate(() => window.__stub.answer("install_update", { pending: true }));
    await page.click(".update-btn");
    await until(async () => (await textOf(page, ".update-btn")) === "Baixando…");
    assert.equal(await page.isDisabled(".update-btn"), true);
    await emit(page, "update:available", { version: "0.2.1", notes: "" });
    await until(async () => (await textOf(page, ".update-btn")) === "Atualizar agora");
    await emit(page, "update:downloading");
    await until(() => page.isDisabled(".update-btn"));
  });

  test("waveforms without levels or with bad entries never stop the meter", async () => {
    const page = await open();
    const core = () => page.evaluate(() => Number(document.querySelector(".orb-core").getAttribute("r")));
    await emit(page, "hotkey:record-start");
    for (const payload of [{ is_speaking: true }, null, "ruído", { levels: "alto" }, { levels: [null, Number.NaN] }]) {
      await emit(page, "audio:waveform", payload);
    }
    await emit(page, "audio:waveform", { levels: [0.5, null, "x", ...new Array(29).fill(0.5)], is_speaking: true });
    await until(async () => (await core()) === 36, { what: "the core at its largest" });
    const spikes = await page.evaluate(() => [...document.querySelectorAll(".orb-spike")].map((p) => p.getAttribute("d")));
    assert.equal(spikes.length, 44);
    assert.ok(spikes.every((d) => !d.includes("NaN")), "no NaN in a spike");
    await emit(page, "hotkey:record-stop");
    await until(async () => (await core()) === 24, { what: "the core back at rest" });
  });

  test("the meter asks for display frames only while the orb moves", async () => {
    const page = await open();
    const core = () => page.evaluate(() => Number(document.querySelector(".orb-core").getAttribute("r")));
    const frames = () => page.evaluate(() => window.__meterFrames);
    await page.evaluate(() => {
      window.__meterFrames = 0;
      const request = window.requestAnimationFrame.bind(window);
      window.requestAnimationFrame = (callback) =>
        request((time) => {
          window.__meterFrames += 1;
          callback(time);
        });
    });
    const settled = async () => {
      const before = await frames();
      await new Promise((resolve) => setTimeout(resolve, 250));
      return (await frames()) === before;
    };
    // Idle from the start: nothing runs per frame.
    assert.equal(await settled(), true);
    assert.equal(await frames(), 0);

    await emit(page, "hotkey:record-start");
    await emit(page, "audio:waveform", { levels: new Array(32).fill(0.5), is_speaking: true });
    await until(async () => (await core()) === 36, { what: "the core at its largest" });
    assert.ok((await frames()) > 0, "frames while the levels rise");
    await until(settled, { what: "the frames stop at the new levels" });

    await emit(page, "hotkey:record-stop");
    await until(async () => (await core()) === 24, { what: "the core back at rest" });
    await until(settled, { what: "the frames stop at rest" });
  });
});

describe("timers", () => {
  // Opens a page with page.clock, then stops time so each test moves it.
  async function openPaused(options) {
    const page = await open({ ...options, clock: true });
    await page.clock.pauseAt(new Date("2026-03-02T12:01:00Z"));
    return page;
  }

  async function expectText(page, selector, text, what) {
    await until(async () => (await textOf(page, selector)) === text, { timeout: 3000, what });
  }

  test("paste outcomes clear after 2.5 s and 3.5 s; a second one does not restart the first timer", async () => {
    const page = await openPaused();
    await emit(page, "transcription:done", { raw_text: "a", final_text: "a", duration_ms: 1, whisper_only: false });
    await emit(page, "paste:done");
    await expectText(page, ".paste-banner", "✓ Colado automaticamente", "paste banner");
    await page.clock.runFor(2000);
    await emit(page, "paste:done");
    await page.clock.runFor(499);
    assert.equal(await textOf(page, ".paste-banner"), "✓ Colado automaticamente");
    await page.clock.runFor(1);
    await expectText(page, ".paste-banner", null, "the first timer clears the second outcome");
    await page.clock.runFor(2000); // the second timer too, before the next outcome


    await emit(page, "paste:error", "Nenhum campo de texto estava em foco");
    await until(() => isShown(page, ".paste-popup"));
    await page.clock.runFor(3499);
    assert.equal(await isShown(page, ".paste-popup"), true);
    assert.equal(await isShown(page, ".paste-banner.error"), true);
    await page.clock.runFor(1);
    await until(async () => !(await isShown(page, ".paste-popup")) && !(await isShown(page, ".paste-banner")));
  });

  test("the copy button shows its outcome for 2 s after the answer", async () => {
    const page = await openPaused({ answers: { copy_last_text: { reject: "Nenhum texto para copiar" } } });
    await emit(page, "transcription:done", { raw_text: "a", final_text: "a", duration_ms: 1, whisper_only: false });
    await until(() => isShown(page, ".copy-btn"));
    assert.equal(await page.getAttribute(".copy-btn", "title"), "Copiar o texto para a área de transferência");
    await page.click(".copy-btn");
    await expectText(page, ".copy-btn", "Falhou", "failure");
    assert.ok(page.consoleLines.includes("[copiar] Nenhum texto para copiar"), page.consoleLines.join("\n"));
    await page.clock.runFor(1999);
    assert.equal(await textOf(page, ".copy-btn"), "Falhou");
    await page.clock.runFor(1);
    await expectText(page, ".copy-btn", "Copiar", "back to idle");

    await page.evaluate(() => window.__stub.answer("copy_last_text", { value: null }));
    await page.click(".copy-btn");
    await expectText(page, ".copy-btn", "✓ Copiado", "success");
    assert.equal(await page.getAttribute(".copy-btn", "class"), "copy-btn done");
    await page.clock.runFor(2000);
    await expectText(page, ".copy-btn", "Copiar", "back to idle");
  });

  test("a note stays 5 s after the latest one", async () => {
    const page = await openPaused();
    await emit(page, "update:none");
    await expectText(page, ".update-note", "✓ Você já está na versão mais recente", "first note");
    await page.clock.runFor(3000);
    await emit(page, "update:error", "rede fora");
    await expectText(page, ".update-note", "Não foi possível verificar atualizações", "second note");
    await page.clock.runFor(4999);
    assert.equal(await textOf(page, ".update-note"), "Não foi possível verificar atualizações");
    await page.clock.runFor(1);
    await expectText(page, ".update-note", null, "note cleared");
  });
});
