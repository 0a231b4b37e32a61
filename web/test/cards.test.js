// The configuration card, the onboarding guide, the vocabulary panel, the
// focus rule and reduced motion, in Chromium with the stand-in bridge.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { callsOf, emit, isShown, mainPageTests, textOf } from "../testing/main-page.js";
import { until } from "../testing/poll.js";

const open = mainPageTests();

async function focusable(page) {
  return (await callsOf(page, "plugin:window|set_focusable")).map((call) => call.args);
}

// Whether a press of the mouse on `selector` keeps its default action.
function pressKeepsDefault(page, selector) {
  return page.evaluate((query) => {
    const event = new MouseEvent("mousedown", { bubbles: true, cancelable: true });
    return document.querySelector(query).dispatchEvent(event);
  }, selector);
}

const kNoConfig = { has_config: false, has_jwt: false, supabase_url: null, anon_key: null };

describe("configuration card", () => {
  test("without a configuration the card shows the example, and the window may take the focus", async () => {
    const page = await open({ answers: { get_config_status: { value: kNoConfig } } });
    await until(() => isShown(page, ".config-example"), { what: "the configuration card" });
    assert.equal(await textOf(page, ".auth-title"), "Configuração necessária");
    assert.equal(
      await textOf(page, ".config-example"),
      '[supabase]\nproject_url = "https://seu-projeto.supabase.co"\nanon_key    = "sua-anon-key"',
    );
    const paragraphs = await page.$$eval(".auth-desc", (nodes) => nodes.map((node) => node.textContent));
    assert.deepEqual(paragraphs, [
      "Crie o arquivo ~/.murmo/config.toml com as credenciais do Supabase:",
      "Reinicie o app após criar o arquivo. As chaves ficam no arquivo local — nunca no binário.",
    ]);
    assert.equal(await textOf(page, ".auth-desc code"), "~/.murmo/config.toml");
    assert.equal(await isShown(page, "input"), false);
    assert.equal(await page.getAttribute(".status-dot", "class"), "status-dot unconfigured");
    assert.deepEqual(await focusable(page), [
      { label: "main", value: false },
      { label: "main", value: true },
    ]);
    assert.equal(await pressKeepsDefault(page, ".config-example"), true);

    await emit(page, "hotkey:record-start");
    await until(async () => !(await isShown(page, ".auth-card")), { what: "the card hidden while recording" });
    await until(async () => (await focusable(page)).at(-1).value === false);
    assert.equal(await pressKeepsDefault(page, ".status-label"), false, "presses take no focus");
    await emit(page, "transcription:skip", "Configure ~/.murmo/config.toml e faça login para ativar a transcrição");
    await until(() => isShown(page, ".auth-card"), { what: "the card back in the error status" });
    assert.equal(await isShown(page, ".error-card"), true);
  });
});

describe("onboarding", () => {
  test("the guide, then the minimize step; the card goes even when minimizing fails", async () => {
    const page = await open({ storage: {}, answers: { "plugin:window|minimize": { reject: "Command plugin:window|minimize not allowed by ACL" } } });
    await until(() => isShown(page, ".guide-card"), { what: "the guide" });
    assert.equal(await textOf(page, ".onboard-title"), "Bem-vindo ao Murmo 👋");
    const items = await page.$$eval(".guide-item", (nodes) => nodes.map((node) => node.textContent));
    assert.deepEqual(items, [
      "🎙️Ditado por voz — segure Ctrl + Shift, fale e solte: o texto aparece onde você estava digitando.",
      "🖐️Mãos-livres — toque Ctrl + Shift 2 vezes rápidas e fale sem segurar nada (a bolinha fica preta). Quando terminar, toque Ctrl + Shift mais uma vez.",
      "🔮Bolinha flutuante — mora no canto da tela. Deixe o mouse parado em cima (meio segundo) para abrir o menu; segure e arraste para movê-la aonde quiser.",
      "🎾Tênis — rebata a bola e faça sequências; seu recorde fica salvo.",
      "🌊Ímã ferrofluido — arraste o fluido magnético e colete as estrelas ⭐.",
      "🏓Pong — quebre os blocos (mouse ou setas ←→) e não deixe a bola cair. Cada nível fica mais rápido!",
      "🎮Nos jogos — ESC sai na hora • ⠿ arrasta o menu • troque de jogo pelos botões do topo.",
      "📌Bandeja — o ícone perto do relógio copia/cola a última transcrição e abre os joguinhos.",
    ]);
    // It covers the window but for a 12-pixel margin, and its button stays in view.
    const box = await page.evaluate(() => {
      const card = document.querySelector(".guide-card"); // offsets leave the fade-in's shift out
      return [card.offsetLeft, card.offsetTop, card.offsetWidth, card.offsetHeight];
    });
    assert.deepEqual(box, [12, 12, 420 - 24, 560 - 24]);
    const button = await page.evaluate(() => document.querySelector(".guide-card .auth-btn").getBoundingClientRect().toJSON());
    assert.ok(button.bottom <= 560 - 12, `the button at ${button.bottom}`);
    assert.equal(await isShown(page, ".device-card"), false);
    assert.equal(await isShown(page, ".vocab-panel"), false);

    await page.click("text=Continuar →");
    await until(async () => (await textOf(page, ".onboard-title")) === "Antes de começar");
    assert.equal(
      await textOf(page, ".onboard-desc"),
      "Minimize esta janela e segure Ctrl+Shift em qualquer lugar que você esteja digitando. Com o Murmo em primeiro plano, o atalho pode parar de funcionar — por isso ele deve ficar minimizado enquanto você dita.",
    );
    await page.click("text=Minimizar e começar");
    await until(async () => !(await isShown(page, ".onboard-card")), { what: "the card dismissed" });
    assert.deepEqual(await callsOf(page, "plugin:window|minimize"), [{ cmd: "plugin:window|minimize", args: { label: "main" } }]);
    assert.ok(page.consoleLines.includes("[janela] Command plugin:window|minimize not allowed by ACL"));
    assert.equal(await page.evaluate(() => localStorage.getItem("murmo:onboarded-v2")), "1");
    await until(() => isShown(page, ".vocab-panel"));
    await page.reload();
    await until(() => isShown(page, ".vocab-panel"));
    assert.equal(await isShown(page, ".onboard-card"), false, "never again on this machine");
  });

  test("while minimizing both buttons are disabled; \"Entendi\" dismisses without minimizing", async () => {
    const pending = await open({ storage: {}, answers: { "plugin:window|minimize": { pending: true } } });
    await until(() => isShown(pending, ".guide-card"));
    await pending.click("text=Continuar →");
    await pending.click("text=Minimizar e começar");
    await until(async () => (await pending.$$eval(".onboard-actions button", (b) => b.map((x) => x.disabled))).every(Boolean));
    assert.equal(await isShown(pending, ".onboard-card"), true, "the card waits for the minimize");

    const understood = await open({ storage: {} });
    await until(() => isShown(understood, ".guide-card"));
    await understood.click("text=Continuar →");
    await understood.click("text=Entendi");
    await until(async () => !(await isShown(understood, ".onboard-card")));
    assert.deepEqual(await callsOf(understood, "plugin:window|minimize"), []);
    assert.equal(await understood.evaluate(() => localStorage.getItem("murmo:onboarded-v2")), "1");
  });

  test("under the guide the orb and its glow hold still, and move again once it has gone", async () => {
    const page = await open({ storage: {} });
    const playStates = () => page.evaluate(() => [
      getComputedStyle(document.querySelector(".orb-goo-group")).animationPlayState,
      getComputedStyle(document.querySelector(".visualizer-wrap"), "::before").animationPlayState,
    ]);
    await until(() => isShown(page, ".guide-card"), { what: "the guide" });
    assert.deepEqual(await playStates(), ["paused", "paused"]);
    await page.click("text=Continuar →");
    await until(async () => !(await isShown(page, ".guide-card")), { what: "the guide gone" });
    assert.deepEqual(await playStates(), ["running", "running"]);
  });

  test("no guide when the flag is set, nor when storage cannot be read", async () => {
    const cases = [
      [{ storage: { "murmo:onboarded-v2": "1" } }, "flag set"],
      [{
        storage: {},
        setup: () => {
          const read = Storage.prototype.getItem;
          Storage.prototype.getItem = function getItem(key) {
            if (key === "murmo:onboarded-v2") throw new DOMException("negado", "SecurityError");
            return read.call(this, key);
          };
        },
      }, "unreadable storage"],
    ];
    for (const [options, what] of cases) {
      const page = await open(options);
      await until(() => isShown(page, ".vocab-panel"), { what });
      assert.equal(await isShown(page, ".onboard-card"), false, what);
    }
  });
});

describe("vocabulary panel", () => {
  const kTerms = [
    { id: "t1", termo: "Lívia Prado", frequencia: 9 },
    { id: "t2", termo: "PostgREST", frequencia: 4 },
    { id: "t3", termo: '<i>Kubernetes</i>', frequencia: 1 },
  ];

  async function openPanel(page) {
    await page.click(".vocab-toggle");
    await until(() => isShown(page, ".vocab-body"), { what: "the open panel" });
  }

  const rows = (page) => page.$$eval(".vocab-termo", (nodes) => nodes.map((node) => node.textContent));

  test("lists, counts, adds trimmed terms and removes rows", async () => {
    const page = await open({ answers: { list_vocabulary_terms: { value: kTerms } } });
    await until(() => isShown(page, ".vocab-toggle"));
    assert.equal(await textOf(page, ".vocab-toggle"), "📖 Léxico pessoal");
    assert.equal(await page.getAttribute(".vocab-toggle", "aria-expanded"), "false");
    await openPanel(page);
    assert.equal(await textOf(page, ".vocab-hint"), "Nomes, siglas e termos da sua área — a transcrição passa a acertá-los.");
    await until(async () => (await rows(page)).length === 3);
    assert.deepEqual(await rows(page), ["Lívia Prado", "PostgREST", "<i>Kubernetes</i>"]);
    assert.equal(await page.getAttribute(".vocab-remove", "title"), 'Remover "Lívia Prado"');
    assert.equal(await page.getAttribute(".vocab-remove", "aria-label"), "Remover Lívia Prado");
    assert.equal(await page.getAttribute("#vocab-input", "placeholder"), "ex.: Lívia Prado");
    assert.equal(await textOf(page, ".vocab-toggle"), "📖 Léxico pessoal", "no count while open");

    // The input takes 80 characters at most; blanks alone cannot be added.
    await page.fill("#vocab-input", "x".repeat(100));
    assert.equal((await page.inputValue("#vocab-input")).length, 80);
    await page.fill("#vocab-input", "   ");
    assert.equal(await page.isDisabled(".vocab-add"), true);

    const added = [...kTerms, { id: "t4", termo: "Murmo", frequencia: 0 }];
    await page.evaluate((list) => window.__stub.answer("list_vocabulary_terms", { value: list }), added);
    await page.fill("#vocab-input", "  Murmo  ");
    await page.press("#vocab-input", "Enter");
    await until(async () => (await rows(page)).length === 4, { what: "the list read again" });
    assert.deepEqual((await callsOf(page, "add_vocabulary_term")).map((call) => call.args), [{ termo: "Murmo", contexto: null }]);
    assert.equal(await page.inputValue("#vocab-input"), "");
    assert.equal((await callsOf(page, "list_vocabulary_terms")).length, 2);

    await page.click('[aria-label="Remover PostgREST"]');
    await until(async () => (await rows(page)).length === 3);
    assert.deepEqual((await callsOf(page, "remove_vocabulary_term")).map((call) => call.args), [{ id: "t2" }]);
    assert.equal((await callsOf(page, "list_vocabulary_terms")).length, 2, "no read after a removal");

    await page.click(".vocab-toggle");
    await until(async () => (await textOf(page, ".vocab-toggle")) === "📖 Léxico pessoal (3)");
    // Hidden by a dictation and shown again: the panel starts over.
    await emit(page, "hotkey:record-start");
    await emit(page, "transcription:empty");
    await until(() => isShown(page, ".vocab-toggle"));
    assert.equal(await textOf(page, ".vocab-toggle"), "📖 Léxico pessoal");
  });

  test("failures show their text; a listed term reads as already listed and keeps the input", async () => {
    const page = await open({
      answers: {
        list_vocabulary_terms: { reject: "Erro ao listar termos: 500 Internal Server Error" },
        add_vocabulary_term: { reject: "Erro ao salvar termo: 409 Conflict" },
        remove_vocabulary_term: { reject: "Não autenticado" },
      },
    });
    await until(() => isShown(page, ".vocab-toggle"));
    await openPanel(page);
    await until(async () => (await textOf(page, ".vocab-erro")) === "Erro ao listar termos: 500 Internal Server Error");
    assert.equal(await textOf(page, ".vocab-vazio"), "Nenhum termo ainda.");

    await page.fill("#vocab-input", "Lívia Prado");
    await page.click(".vocab-add");
    await until(async () => (await textOf(page, ".vocab-erro")) === "Esse termo já está na lista.");
    assert.equal(await page.inputValue("#vocab-input"), "Lívia Prado");
    await page.evaluate(() => window.__stub.answer("add_vocabulary_term", { reject: "Erro ao salvar termo: 401 Unauthorized" }));
    await page.click(".vocab-add");
    await until(async () => (await textOf(page, ".vocab-erro")) === "Erro ao salvar termo: 401 Unauthorized");
    assert.equal(await textOf(page, ".vocab-add"), "Adicionar");

    await page.evaluate((list) => window.__stub.answer("list_vocabulary_terms", { value: list }), kTerms);
    await page.click(".vocab-toggle");
    await openPanel(page);
    await until(async () => (await rows(page)).length === 3);
    assert.equal(await isShown(page, ".vocab-erro"), false);
    await page.click('[aria-label="Remover PostgREST"]');
    await until(async () => (await textOf(page, ".vocab-erro")) === "Não autenticado");
    assert.equal((await rows(page)).length, 3, "the row stays");
  });

  test("while the panel is open the window may take the focus and presses keep their default", async () => {
    const page = await open({ answers: { list_vocabulary_terms: { value: [] } } });
    await until(() => isShown(page, ".vocab-toggle"));
    assert.equal(await pressKeepsDefault(page, ".vocab-toggle"), false);
    await openPanel(page);
    await until(async () => (await focusable(page)).at(-1).value === true);
    assert.equal(await pressKeepsDefault(page, "#vocab-input"), true);
    await page.click("#vocab-input");
    await page.keyboard.type("Ana");
    assert.equal(await page.inputValue("#vocab-input"), "Ana");
    await page.click(".vocab-toggle");
    await until(async () => (await focusable(page)).at(-1).value === false);
    assert.equal(await pressKeepsDefault(page, ".vocab-toggle"), false);

    await openPanel(page);
    await until(async () => (await focusable(page)).at(-1).value === true);
    await emit(page, "hotkey:record-start");
    await until(async () => (await focusable(page)).at(-1).value === false, { what: "the exemption ends with the panel" });
    assert.deepEqual((await focusable(page)).map((args) => args.value), [false, true, false, true, false]);
  });
});

describe("reduced motion", () => {
  // The animations of a recording and of processing, as computed.
  async function motion(page) {
    await emit(page, "hotkey:record-start");
    await until(() => isShown(page, ".visualizer-wrap.recording"));
    const recording = await page.evaluate(() => {
      const style = (selector, pseudo) => getComputedStyle(document.querySelector(selector), pseudo);
      const pick = (s) => `${s.animationName} ${s.animationDuration} ${s.animationIterationCount}`;
      return {
        glow: pick(style(".visualizer-wrap", "::before")),
        ring: pick(style(".visualizer-wrap", "::after")),
        dot: pick(style(".status-dot")),
        label: pick(style(".status-label")),
      };
    });
    await emit(page, "hotkey:record-stop");
    await until(() => isShown(page, ".spinner"));
    const spinner = await page.evaluate(() => {
      const s = getComputedStyle(document.querySelector(".spinner"));
      return `${s.animationName} ${s.animationDuration} ${s.animationIterationCount}`;
    });
    return { ...recording, spinner };
  }

  test("with reduced motion every animation lasts 0.01 ms and runs once", async () => {
    const calm = await motion(await open({ reducedMotion: "reduce" }));
    assert.deepEqual(calm, {
      glow: "breathe-active 1e-05s 1",
      ring: "ring-pulse 1e-05s 1",
      dot: "dot-pulse 1e-05s 1",
      label: "status-fade-in 1e-05s 1",
      spinner: "spin 1e-05s 1",
    });
    const moving = await motion(await open());
    assert.deepEqual(moving, {
      glow: "breathe-active 1.8s infinite",
      ring: "ring-pulse 1.6s infinite",
      dot: "dot-pulse 1s infinite",
      label: "status-fade-in 0.25s 1",
      spinner: "spin 1s infinite",
    });
  });
});
