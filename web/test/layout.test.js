// The main page at the main window's 420 × 560, set in the fonts this desktop
// gives it: in every state a user meets, every control takes a press of the
// pointer at its centre and near its edges, once the wheel has brought it into
// view, and every card can be seen whole.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { after, before, describe, test } from "node:test";
import { startFakeBackend } from "../testing/fake-backend.js";
import { emit, isShown, mainPageTests, textOf } from "../testing/main-page.js";
import { until } from "../testing/poll.js";

const open = mainPageTests({ scrollbars: true });
let backend;

before(async () => {
  backend = await startFakeBackend({ users: [], signup_confirms: false });
});
after(() => backend?.close());

const kAnonKey = "test-anon-key";
const kNoConfig = { has_config: false, has_jwt: false, supabase_url: null, anon_key: null };
const signedOut = () => ({ has_config: true, has_jwt: false, supabase_url: backend.url, anon_key: kAnonKey });
const kTerms = [
  "Lívia Prado",
  "PostgREST",
  "Kubernetes",
  "João Batista de Oliveira Santos Albuquerque",
  "SQL",
  "Ferrofluido",
].map((termo, i) => ({ id: `t${i + 1}`, termo, frequencia: 9 - i }));
const kTranscript = {
  raw_text: "bom dia a todos hoje vamos falar do cronograma",
  final_text:
    "Bom dia a todos. Hoje vamos falar do cronograma do projeto, das entregas da semana que vem e do orçamento do segundo semestre, que ainda depende da aprovação da diretoria.",
  duration_ms: 8400,
  whisper_only: false,
};

// How far inside a control's edge a press near that edge lands.
const kEdgeInset = 2;
const kMaxNotches = 60;
// The column's margins above and below, and what is left of them before it scrolls.
const kEdge = 24;
const kLeastEdge = 8;
const kNotch = 100;

function rect(page, selector) {
  return page.evaluate((query) => {
    const element = document.querySelector(query);
    return element && element.getBoundingClientRect().toJSON();
  }, selector);
}

const contains = (outer, inner) =>
  inner.left >= outer.left && inner.top >= outer.top && inner.right <= outer.right && inner.bottom <= outer.bottom;

// The page's fonts are in and its entrances (fades, pop-ins) have ended:
// boxes measured now are where the pointer will find them. (A late font can
// make a scroller's content overflow and its bar take room; the endless
// animations move no box.)
function settled(page) {
  return page.evaluate(async () => {
    await document.fonts.ready;
    const entrances = document
      .getAnimations()
      .filter((animation) => animation.effect.getComputedTiming().iterations !== Infinity);
    await Promise.all(entrances.map((animation) => animation.finished));
  });
}

// Turns the wheel until `selector` lies whole inside each of `scrollers`
// (outermost first): over the main column's side margin, where no inner
// scroller lies, or over the middle of the inner scroller that still hides it.
async function wheelIntoView(page, selector, scrollers = [".main"]) {
  for (let notch = 0; ; notch += 1) {
    await settled(page);
    const target = await rect(page, selector);
    assert.ok(target, `no ${selector} on the page`);
    let hiding = null;
    for (const [i, scroller] of scrollers.entries()) {
      const band = await rect(page, scroller);
      if (!contains(band, target)) {
        hiding = { band, outermost: i === 0, scroller };
        break;
      }
    }
    if (!hiding) return target;
    assert.ok(notch < kMaxNotches, `${selector} never came into ${hiding.scroller}`);
    const { band, outermost } = hiding;
    await page.mouse.move(outermost ? band.left + 8 : (band.left + band.right) / 2, (band.top + band.bottom) / 2);
    await page.mouse.wheel(0, target.bottom > band.bottom ? kNotch : -kNotch);
    await until(async () => (await rect(page, selector)).top !== target.top, { timeout: 500 }).catch(() => {});
  }
}

const kPoints = [
  ["centre", (box) => [(box.left + box.right) / 2, (box.top + box.bottom) / 2]],
  ["left edge", (box) => [box.left + kEdgeInset, (box.top + box.bottom) / 2]],
  ["right edge", (box) => [box.right - kEdgeInset, (box.top + box.bottom) / 2]],
  ["top edge", (box) => [(box.left + box.right) / 2, box.top + kEdgeInset]],
  ["bottom edge", (box) => [(box.left + box.right) / 2, box.bottom - kEdgeInset]],
];

// Presses at the control's centre and near the middle of each edge: the page
// must see the press on that control (its mousedown and :active). The press is
// let go over the header, where nothing acts; a field is let go where it was
// pressed, as a drag out of it would select its text.
async function expectPressesReach(page, selector, { scrollers, field = false } = {}) {
  await wheelIntoView(page, selector, scrollers);
  for (const [where, at] of kPoints) {
    await settled(page);
    const box = await rect(page, selector);
    const [x, y] = at(box);
    await page.mouse.move(x, y);
    await page.mouse.down();
    const seen = await page.evaluate((query) => {
      const control = document.querySelector(query);
      const target = window.__pressed;
      return {
        reached: control.contains(target) && control.matches(":active"),
        target: target ? `${target.tagName.toLowerCase()}.${target.className}` : null,
      };
    }, selector);
    if (!field) await page.mouse.move(4, 4);
    await page.mouse.up();
    assert.ok(seen.reached, `a press at the ${where} of ${selector} (${x}, ${y}) reached ${seen.target}`);
  }
}

// Opens the page and records the target of every press it sees.
async function openRecording(options) {
  const page = await open(options);
  await page.evaluate(() => {
    document.addEventListener("mousedown", (event) => (window.__pressed = event.target), true);
  });
  return page;
}

const kStates = [
  {
    name: "set-up card",
    options: { answers: { get_config_status: { value: kNoConfig } } },
    ready: ".config-example",
    whole: [".auth-card"],
  },
  {
    name: "sign-in card",
    options: () => ({ answers: { get_config_status: { value: signedOut() } } }),
    ready: "#auth-password",
    async enter(page) {
      await page.fill("#auth-email", "ana@exemplo.com");
      await page.fill("#auth-password", "segredo-forte");
    },
    fields: ["#auth-email", "#auth-password"],
    controls: [".auth-btn.primary"],
    whole: [".auth-card"],
  },
  {
    name: "confirm card",
    options: () => ({ answers: { get_config_status: { value: signedOut() } } }),
    ready: "#auth-password",
    async enter(page) {
      await page.fill("#auth-email", "novo@exemplo.com");
      await page.fill("#auth-password", "outra-senha");
      await page.press("#auth-password", "Enter");
      await until(() => isShown(page, ".auth-popup"), { what: "the confirm card" });
    },
    controls: [".auth-popup .auth-btn.ghost"],
    whole: [".auth-popup"],
  },
  {
    name: "onboarding guide",
    options: { storage: {} },
    ready: ".guide-card",
    controls: [[".guide-card .auth-btn.primary", [".guide-card"]]],
    whole: [],
  },
  {
    name: "onboarding minimize step",
    options: { storage: {} },
    ready: ".guide-card",
    async enter(page) {
      await page.click("text=Continuar →");
      await until(async () => (await textOf(page, ".onboard-title")) === "Antes de começar");
    },
    controls: [".onboard-actions .auth-btn.ghost", ".onboard-actions .auth-btn.primary"],
    whole: [".onboard-card"],
  },
  {
    name: "vocabulary panel with terms and an error",
    options: {
      answers: {
        list_vocabulary_terms: { value: kTerms },
        add_vocabulary_term: { reject: "Erro ao salvar termo: 409 Conflict" },
      },
    },
    ready: ".vocab-toggle",
    async enter(page) {
      await page.click(".vocab-toggle");
      await until(async () => (await page.$$(".vocab-item")).length === kTerms.length, { what: "the list" });
      await page.fill("#vocab-input", "PostgREST");
      await page.click(".vocab-add");
      await until(async () => (await textOf(page, ".vocab-erro")) === "Esse termo já está na lista.");
    },
    fields: ["#vocab-input"],
    controls: [
      ".vocab-toggle",
      ".vocab-add",
      ...kTerms.map((_, i) => [`.vocab-item:nth-child(${i + 1}) .vocab-remove`, [".main", ".vocab-list"]]),
    ],
    whole: [".vocab-panel"],
  },
  {
    name: "error card",
    options: {},
    ready: ".vocab-toggle",
    async enter(page) {
      await emit(page, "hotkey:record-start");
      await emit(page, "usage:update", { words: 2400, limit: 2000 });
      await emit(page, "transcription:error", "Erro ao transcrever: 503 Service Unavailable — o servidor está ocupado");
      await until(() => isShown(page, ".error-card"), { what: "the error card" });
    },
    whole: [".error-card", ".usage-banner"],
  },
  {
    name: "transcript after a failed paste",
    // The popup stays until the clock moves.
    options: { clock: true },
    ready: ".vocab-toggle",
    async enter(page) {
      await emit(page, "hotkey:record-start");
      await emit(page, "transcription:done", kTranscript);
      await emit(page, "paste:error", "Ctrl+V não chegou");
      await until(() => isShown(page, ".paste-popup"), { what: "the popup" });
    },
    controls: [".copy-btn", ".raw-summary"],
    whole: [".transcript-card"],
    still: ".paste-popup",
  },
];

describe("every state at the window's size", () => {
  for (const state of kStates) {
    test(`${state.name}: each control takes a press, each card is seen whole`, async () => {
      const options = typeof state.options === "function" ? state.options() : state.options;
      const page = await openRecording(options);
      await until(() => isShown(page, state.ready), { what: state.ready });
      await state.enter?.(page);
      for (const field of state.fields ?? []) await expectPressesReach(page, field, { field: true });
      for (const control of state.controls ?? []) {
        const [selector, scrollers] = Array.isArray(control) ? control : [control, [".main"]];
        await expectPressesReach(page, selector, { scrollers });
      }
      for (const card of state.whole) await wheelIntoView(page, card);
      if (state.still) assert.equal(await isShown(page, state.still), true, `${state.still} still shown`);
    });
  }
});

describe("the column scrolls", () => {
  test("centred while its content fits, its margins given up first, then scrolling from its top", async () => {
    const column = (page) =>
      page.$eval(".main", (main) => {
        const box = main.getBoundingClientRect();
        const first = main.firstElementChild.getBoundingClientRect();
        const last = main.lastElementChild.getBoundingClientRect();
        return {
          above: first.top - box.top,
          below: box.bottom - last.bottom,
          left: first.left - box.left,
          right: box.right - first.right,
          overflow: main.scrollHeight - main.clientHeight,
          scrollTop: main.scrollTop,
        };
      });
    // Before the onboarding was dismissed a recording shows the orb and the
    // status alone: no usage area, no card.
    const page = await open({ storage: {} });
    await until(() => isShown(page, ".guide-card"));
    await emit(page, "hotkey:record-start");
    await until(() => isShown(page, ".visualizer-wrap.recording"));
    const roomy = await column(page);
    assert.ok(roomy.above > kEdge && Math.abs(roomy.above - roomy.below) <= 1, `centred: ${JSON.stringify(roomy)}`);
    assert.ok(Math.abs(roomy.left - roomy.right) <= 1, `centred across, the bar's room kept: ${JSON.stringify(roomy)}`);

    // At rest with the device, the usage and the vocabulary toggle, the
    // desktop's fonts make the column a little too tall: its margins give.
    const rest = await column(await open());
    assert.equal(rest.overflow, 0);
    assert.ok(rest.above >= kLeastEdge && rest.above < kEdge, `margins given: ${JSON.stringify(rest)}`);
    assert.ok(Math.abs(rest.above - rest.below) <= 1, `still centred: ${JSON.stringify(rest)}`);

    await emit(page, "transcription:done", kTranscript);
    await until(() => isShown(page, ".transcript-card"));
    const long = await column(page);
    assert.ok(long.overflow > 0, "the transcript outgrows the window");
    assert.equal(long.scrollTop, 0);
    assert.ok(Math.abs(long.above - kLeastEdge) < 0.5, `the orb frame first, under the least margin: ${long.above}`);
  });

  test("the keyboard scrolls it where the window may take the focus", async () => {
    const page = await open({ answers: { list_vocabulary_terms: { value: kTerms } } });
    await until(() => isShown(page, ".vocab-toggle"));
    await page.click(".vocab-toggle");
    await until(async () => (await page.$$(".vocab-item")).length === kTerms.length);
    const scrollTop = () => page.$eval(".main", (m) => m.scrollTop);
    await page.click(".vocab-hint");
    const scrolled = await scrollTop();
    await page.keyboard.press("PageUp");
    await until(async () => (await scrollTop()) < scrolled, { what: "Page Up to scroll" });
    const up = await scrollTop();
    await page.keyboard.press("End");
    await until(async () => (await scrollTop()) > up, { what: "End to scroll back" });

    const signIn = await open({ answers: { get_config_status: { value: signedOut() } } });
    await until(() => isShown(signIn, "#auth-password"));
    await signIn.fill("#auth-email", "ana@exemplo.com");
    await signIn.fill("#auth-password", "segredo-forte");
    await signIn.$eval(".main", (m) => m.scrollTo(0, 0));
    await signIn.keyboard.press("Tab");
    assert.equal(await signIn.evaluate(() => document.activeElement.textContent), "Entrar");
    assert.ok(contains(await rect(signIn, ".main"), await rect(signIn, ".auth-btn.primary")), "Tab brought it into view");
  });

  test("a card that asks something comes whole into view, and so does a term just added", async () => {
    const page = await open({ answers: { get_config_status: { value: signedOut() } } });
    await until(() => isShown(page, ".auth-card"));
    assert.ok(contains(await rect(page, ".main"), await rect(page, ".auth-card")), "the sign-in card");

    const added = { id: "t7", termo: "Murmo", frequencia: 0 };
    const vocabulary = await open({ answers: { list_vocabulary_terms: { value: kTerms } } });
    await until(() => isShown(vocabulary, ".vocab-toggle"));
    await vocabulary.click(".vocab-toggle");
    await until(async () => (await vocabulary.$$(".vocab-item")).length === kTerms.length);
    assert.ok(contains(await rect(vocabulary, ".main"), await rect(vocabulary, ".vocab-panel")), "the opened panel");
    await vocabulary.evaluate((list) => window.__stub.answer("list_vocabulary_terms", { value: list }), [...kTerms, added]);
    await vocabulary.fill("#vocab-input", "Murmo");
    await vocabulary.press("#vocab-input", "Enter");
    await until(async () => (await vocabulary.$$(".vocab-item")).length === kTerms.length + 1);
    const row = await rect(vocabulary, ".vocab-item:last-child");
    assert.ok(contains(await rect(vocabulary, ".vocab-list"), row), "the new row inside the list's view");
    assert.ok(contains(await rect(vocabulary, ".main"), row), "and inside the column's");
  });
});

test("the text is set in the font this desktop gives the page's stack", async () => {
  const desktop = execFileSync("fc-match", ["-f", "%{family[0]}", "sans-serif"], { encoding: "utf8" });
  const page = await open();
  await until(() => isShown(page, ".status-hint"));
  const session = await page.context().newCDPSession(page);
  await session.send("DOM.enable");
  await session.send("CSS.enable");
  const { root } = await session.send("DOM.getDocument");
  const { nodeId } = await session.send("DOM.querySelector", { nodeId: root.nodeId, selector: ".status-hint" });
  const { fonts } = await session.send("CSS.getPlatformFontsForNode", { nodeId });
  assert.deepEqual(fonts.map((font) => font.familyName), [desktop]);
});
