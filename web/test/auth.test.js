// Sign-in, sign-up and the session hand-over in Chromium, against the real
// fake backend on another port of 127.0.0.1: every auth call is cross-origin,
// so the backend's CORS answers are part of what is tested.
import assert from "node:assert/strict";
import { after, before, beforeEach, describe, test } from "node:test";
import { startFakeBackend } from "../testing/fake-backend.js";
import { callsOf, emit, isShown, mainPageTests, textOf } from "../testing/main-page.js";
import { until } from "../testing/poll.js";

const kAnonKey = "test-anon-key";
const kAna = { email: "ana@exemplo.com", password: "segredo-forte", confirmed: true };

const openPage = mainPageTests();
let backend;

before(async () => {
  backend = await startFakeBackend();
});
after(() => backend?.close());
beforeEach(() => backend.configure({ users: [{ ...kAna }], signup_confirms: false, overrides: {} }));

// The native side as far as the session goes: it holds a JWT once one was
// handed over, and tells so through get_config_status. Its session outlives
// a reload, as session.json outlives a restart; window.__native.forget()
// deletes it.
function nativeSide([url, key, handOver]) {
  const kSessionFile = "test:native-session";
  const native = {
    get has_jwt() {
      return sessionStorage.getItem(kSessionFile) === "1";
    },
    set has_jwt(held) {
      if (held) sessionStorage.setItem(kSessionFile, "1");
      else sessionStorage.removeItem(kSessionFile);
    },
  };
  window.__native = native;
  window.__stub.answer("get_config_status", {
    call: () => ({ has_config: true, has_jwt: native.has_jwt, supabase_url: url, anon_key: key }),
  });
  const store = () => {
    native.has_jwt = true;
    return null;
  };
  window.__stub.answer("set_user_jwt_and_warmup", handOver ? { reject: handOver } : { call: store });
  window.__stub.answer("set_user_jwt", { call: store });
}

function open({
  storage = { "murmo:onboarded-v2": "1" },
  handOverFailure = null,
  clock = false,
  projectUrl = backend.url,
} = {}) {
  return openPage({ storage, clock, setup: nativeSide, setupArg: [projectUrl, kAnonKey, handOverFailure] });
}

async function passwordGrant(email, password) {
  const response = await fetch(`${backend.url}/auth/v1/token?grant_type=password`, {
    method: "POST",
    headers: { apikey: kAnonKey, "content-type": "application/json" },
    body: JSON.stringify({ email, password }),
  });
  assert.equal(response.status, 200);
  return response.json();
}

// Every local-storage entry of the page, and whether any key or value holds
// one of `secrets`.
async function storedEntries(page) {
  return page.evaluate(() => Object.entries(localStorage));
}

function holdsAny(entries, secrets) {
  return entries.some(([key, value]) => secrets.some((secret) => key.includes(secret) || value.includes(secret)));
}

async function requestsSince(count) {
  return (await backend.requests()).slice(count);
}

async function submit(page, email, password) {
  await until(() => isShown(page, "#auth-password"), { what: "the sign-in card" });
  await page.fill("#auth-email", email);
  await page.fill("#auth-password", password);
  await page.press("#auth-password", "Enter");
}

async function handOvers(page, count, command = "set_user_jwt_and_warmup") {
  return until(async () => {
    const calls = await callsOf(page, command);
    return calls.length >= count && calls;
  }, { what: `${count} ${command}` });
}

function claimsOf(jwt) {
  assert.match(jwt, /^[\w-]+\.[\w-]+\.[\w-]+$/, "three base64url segments");
  return JSON.parse(Buffer.from(jwt.split(".")[1], "base64url").toString());
}

async function refreshOutside(refreshToken) {
  const response = await fetch(`${backend.url}/auth/v1/token?grant_type=refresh_token`, {
    method: "POST",
    headers: { apikey: kAnonKey, "content-type": "application/json" },
    body: JSON.stringify({ refresh_token: refreshToken }),
  });
  return { status: response.status, body: await response.json() };
}

function focusableValues(page) {
  return callsOf(page, "plugin:window|set_focusable").then((calls) => calls.map((call) => call.args.value));
}

describe("sign-in card", () => {
  test("a correct password hands the session over; the card goes and the guide comes", async () => {
    const before = (await backend.requests()).length;
    const page = await open({ storage: {} });
    await until(() => isShown(page, "#auth-email"), { what: "the sign-in card" });
    assert.equal(await textOf(page, ".auth-title"), "Entrar");
    assert.equal(await textOf(page, ".auth-desc"), "Entre ou crie sua conta para ativar a transcrição.");
    assert.deepEqual(await focusableValues(page), [false, true], "focusable once the card shows");
    assert.equal(await page.isDisabled(".auth-btn.primary"), true);
    await page.fill("#auth-email", kAna.email);
    assert.equal(await page.isDisabled(".auth-btn.primary"), true);
    await page.fill("#auth-password", kAna.password);
    assert.equal(await page.isDisabled(".auth-btn.primary"), false);

    // Every face the button shows during the attempt.
    await page.evaluate(() => {
      const button = document.querySelector(".auth-btn.primary");
      window.__faces = [];
      new MutationObserver(() => window.__faces.push([button.textContent, button.disabled])).observe(button, {
        subtree: true, childList: true, characterData: true, attributes: true,
      });
    });
    await page.press("#auth-password", "Enter");
    const [handOver] = await handOvers(page, 1);
    assert.equal(claimsOf(handOver.args.jwt).email, kAna.email);
    assert.ok(handOver.args.refreshToken.length > 0, "the refresh token goes along");
    assert.deepEqual(await storedEntries(page), [], "the client keeps its session in memory only");
    await until(async () => !(await isShown(page, ".auth-card")), { what: "the card to go" });
    assert.ok((await page.evaluate(() => window.__faces)).some(([text, disabled]) => text === "Entrando…" && disabled));
    await until(() => isShown(page, ".guide-card"), { what: "the onboarding guide" });
    assert.deepEqual(await focusableValues(page), [false, true, false]);
    // One hand-over, not one per re-read of the configuration: a round trip
    // through the page gives a loop the time to show.
    await emit(page, "usage:update", { words: 7, limit: 2000 });
    await until(async () => (await callsOf(page, "get_config_status")).length >= 2);
    assert.equal((await callsOf(page, "set_user_jwt_and_warmup")).length, 1);
    assert.equal((await callsOf(page, "get_config_status")).length, 2);

    const seen = (await requestsSince(before)).map((request) => `${request.method} ${request.path}?${request.query}`);
    assert.deepEqual(seen, ["OPTIONS /auth/v1/token?grant_type=password", "POST /auth/v1/token?grant_type=password"]);
  });

  // [what, backend settings, e-mail, password, expected]
  const attempts = [
    ["a wrong password", {}, kAna.email, "errada", { error: "Invalid login credentials" }],
    ["an unconfirmed address", { users: [{ ...kAna, confirmed: false }] }, kAna.email, kAna.password,
      { error: "Email not confirmed" }],
    ["a new address awaiting confirmation", {}, "novo@exemplo.com", "outra-senha", { confirm: true }],
    ["a new address confirmed at once", { signup_confirms: true }, "nova@exemplo.com", "outra-senha",
      { handedOver: true }],
    ["a refused sign-up", {
      overrides: { "POST /auth/v1/signup": { status: 422, json: { code: 422, error_code: "signup_disabled", msg: "Signups not allowed for this instance" } } },
    }, "outro@exemplo.com", "x", { error: "Signups not allowed for this instance" }],
  ];
  for (const [what, settings, email, password, expected] of attempts) {
    test(`sign-in falls back to sign-up: ${what}`, async () => {
      await backend.configure(settings);
      const before = (await backend.requests()).length;
      const page = await open();
      await submit(page, email, password);
      if (expected.error) {
        await until(async () => (await textOf(page, ".auth-error")) === expected.error, { what: expected.error });
        assert.equal(await page.inputValue("#auth-email"), email);
        assert.equal(await page.inputValue("#auth-password"), password);
        await until(async () => !(await page.isDisabled(".auth-btn.primary")), { what: "the button enabled" });
      }
      if (expected.confirm) {
        await until(() => isShown(page, ".auth-popup"), { what: "the confirm card" });
        assert.equal(await textOf(page, ".auth-popup .auth-title"), "Confirme seu e-mail");
        assert.equal(
          await textOf(page, ".auth-popup .auth-desc"),
          `Enviamos um link de confirmação para ${email}. Verifique sua caixa de entrada e clique no link para ativar sua conta.`,
        );
        assert.equal(await textOf(page, ".auth-popup strong"), email);
        await page.click("text=Voltar");
        await until(() => isShown(page, "#auth-email"));
        assert.equal(await page.inputValue("#auth-email"), email);
        assert.equal(await page.inputValue("#auth-password"), password);
      }
      if (expected.handedOver) {
        await handOvers(page, 1);
        await until(async () => !(await isShown(page, ".auth-card")));
      } else {
        assert.equal((await callsOf(page, "set_user_jwt_and_warmup")).length, 0);
      }
      const requests = await requestsSince(before);
      const signUp = requests.find((request) => request.method === "POST" && request.path === "/auth/v1/signup");
      assert.ok(signUp, "a sign-up was tried");
      assert.ok(requests.some((request) => request.method === "OPTIONS" && request.path === "/auth/v1/signup"), "preflight");
      assert.equal(new URLSearchParams(signUp.query).get("redirect_to"), `${backend.url}/functions/v1/auth-confirmed`);
    });
  }

  test("the confirmation link leads to the configured project's own function", async () => {
    for (const [index, projectUrl] of [backend.url, `${backend.url}/`].entries()) {
      const before = (await backend.requests()).length;
      const page = await open({ projectUrl });
      await submit(page, `novo${index}@exemplo.com`, "outra-senha");
      await until(() => isShown(page, ".auth-popup"), { what: `the confirm card for ${projectUrl}` });
      const signUp = (await requestsSince(before)).find(
        (request) => request.method === "POST" && request.path === "/auth/v1/signup",
      );
      assert.equal(new URLSearchParams(signUp.query).get("redirect_to"), `${backend.url}/functions/v1/auth-confirmed`);
    }
  });

  test("a failed hand-over shows its text only on the error card", async () => {
    const failure = "Configuração não carregada — crie ~/.murmo/config.toml";
    const idle = await open({ handOverFailure: failure });
    await submit(idle, kAna.email, kAna.password);
    await handOvers(idle, 1);
    await until(() => idle.consoleLines.includes(`[sessão] ${failure}`), { what: "the console line" });
    assert.equal(await isShown(idle, ".error-card"), false);
    assert.equal(await isShown(idle, "#auth-email"), true, "the sign-in card stays");

    const failed = await open({ handOverFailure: failure });
    await emit(failed, "transcription:error", "Erro HTTP 401");
    await until(async () => (await textOf(failed, ".error-msg")) === "Erro HTTP 401");
    await submit(failed, kAna.email, kAna.password);
    await until(async () => (await textOf(failed, ".error-msg")) === failure, { what: "the hand-over's text" });
    assert.equal(await isShown(failed, "#auth-email"), true);
  });

  test("a malformed project address gives no client and no sign-in card, and the page lives on", async () => {
    for (const [url, key, line] of [
      ["não é endereço", kAnonKey, "[sessão] Invalid supabaseUrl: Must be a valid HTTP or HTTPS URL."],
      ["ftp://127.0.0.1", kAnonKey, "[sessão] Invalid supabaseUrl: Must be a valid HTTP or HTTPS URL."],
      ["http://127.0.0.1:9", "", null],
    ]) {
      const page = await openPage({
        answers: { get_config_status: { value: { has_config: true, has_jwt: false, supabase_url: url, anon_key: key } } },
      });
      await until(async () => (await focusableValues(page)).includes(true), { what: "the auth view" });
      assert.equal(await isShown(page, ".auth-card"), false, url);
      assert.equal(await textOf(page, ".status-label"), "Pronto para ditar");
      assert.equal(await page.getAttribute(".status-dot", "class"), "status-dot unconfigured");
      if (line) assert.ok(page.consoleLines.includes(line), page.consoleLines.join("\n"));
    }
  });
});

// A reload as a restart of the program: the page starts again, the native
// side keeps what it held. Waits until the page listens to the native side
// again and a round trip later, time enough for its client to report what
// it holds.
async function restart(page) {
  await page.reload();
  await until(() => page.evaluate(() => window.__stub.listeners("auth:tokens-refreshed") === 1), {
    what: "the hand-over's listeners",
  });
  await until(async () => (await callsOf(page, "get_config_status")).length >= 1, { what: "the config read" });
  await page.waitForTimeout(300);
}

describe("session hand-over", () => {
  test("a restart leaves the session to the native side; native pairs come back; a cleared session signs out", async () => {
    const page = await open();
    await submit(page, kAna.email, kAna.password);
    const [first] = await handOvers(page, 1);

    // A restart: the native side restored its session, the page's client
    // holds none and hands nothing over.
    await restart(page);
    assert.equal(await isShown(page, ".auth-card"), false, "the sign-in card came back");
    assert.equal((await callsOf(page, "set_user_jwt_and_warmup")).length, 0);
    assert.equal((await callsOf(page, "set_user_jwt")).length, 0);

    // The native refresh found a new pair: the client takes it and gives it back.
    const before = (await backend.requests()).length;
    const { body: pair } = await refreshOutside(first.args.refreshToken);
    await emit(page, "auth:tokens-refreshed", { access_token: pair.access_token, refresh_token: pair.refresh_token });
    const calls = await handOvers(page, 1);
    assert.deepEqual(calls[0].args, { jwt: pair.access_token, refreshToken: pair.refresh_token });
    assert.equal(holdsAny(await storedEntries(page), [pair.access_token, pair.refresh_token]), false);
    const userCheck = (await requestsSince(before)).find((request) => request.path === "/auth/v1/user");
    assert.ok(userCheck, "the client checked the new token");

    // A pair the client refuses stays in the console, without a token.
    await emit(page, "auth:tokens-refreshed", { access_token: "cabeçalho.carga.signature", refresh_token: "r" });
    await emit(page, "auth:tokens-refreshed", null);
    await until(() => page.consoleLines.filter((line) => line.startsWith("[auth sync] ")).length === 2, {
      what: "two [auth sync] lines",
    });

    // The native side found the refresh token revoked.
    await emit(page, "transcription:error", "Erro HTTP 401");
    await until(async () => (await textOf(page, ".status-label")) === "Erro");
    await page.evaluate(() => {
      window.__native.has_jwt = false;
    });
    const beforeLogout = (await backend.requests()).length;
    await emit(page, "auth:session-cleared");
    await until(() => isShown(page, "#auth-email"), { what: "the sign-in card back" });
    assert.equal(await textOf(page, ".status-label"), "Pronto para ditar");
    assert.equal(await isShown(page, ".error-card"), false);
    const logout = (await requestsSince(beforeLogout)).find((request) => request.method === "POST");
    assert.equal(`${logout.path}?${logout.query}`, "/auth/v1/logout?scope=local");
    const revoked = await refreshOutside(pair.refresh_token);
    assert.equal(revoked.body.error_code, "refresh_token_not_found");

    for (const line of page.consoleLines) {
      for (const secret of [first.args.jwt, first.args.refreshToken, pair.access_token, pair.refresh_token]) {
        assert.ok(!line.includes(secret), `a token in the console: ${line}`);
      }
    }
  });

  test("a restart after the native session was deleted shows the sign-in card", async () => {
    const page = await open();
    await submit(page, kAna.email, kAna.password);
    await handOvers(page, 1);
    await page.evaluate(() => {
      window.__native.has_jwt = false;
    });
    await restart(page);
    await until(() => isShown(page, "#auth-email"), { what: "the sign-in card" });
    assert.equal((await callsOf(page, "set_user_jwt_and_warmup")).length, 0);
  });

  test("a session an earlier version kept in local storage is not taken up", async () => {
    const stored = await passwordGrant(kAna.email, kAna.password);
    const page = await open({
      storage: {
        "murmo:onboarded-v2": "1",
        "sb-127-auth-token": JSON.stringify(stored),
        "sb-127-auth-token-user": JSON.stringify({ user: stored.user }),
        "sb-127-auth-token-code-verifier": "verificador",
      },
    });
    await until(() => isShown(page, "#auth-email"), { what: "the sign-in card" });
    await page.waitForTimeout(300);
    assert.equal((await callsOf(page, "set_user_jwt_and_warmup")).length, 0);
  });

  test("a cleared session keeps a finished dictation on screen until it goes", async () => {
    const page = await open();
    await submit(page, kAna.email, kAna.password);
    await handOvers(page, 1);
    await emit(page, "transcription:done", { raw_text: "a", final_text: "Pronto.", duration_ms: 1, whisper_only: false });
    await page.evaluate(() => {
      window.__native.has_jwt = false;
    });
    await emit(page, "auth:session-cleared");
    await until(async () => (await callsOf(page, "get_config_status")).length >= 3, { what: "the config re-read" });
    assert.equal(await textOf(page, ".status-label"), "Concluído");
    assert.equal(await textOf(page, ".transcript-text"), "Pronto.");
    assert.equal(await isShown(page, ".auth-card"), false);
    await emit(page, "hotkey:record-start");
    await emit(page, "transcription:empty");
    await until(() => isShown(page, "#auth-email"), { what: "the sign-in card once the transcript is gone" });
  });

  test("a sign-out that never answers still updates the view after 5 s", async () => {
    const page = await open({ clock: true });
    await submit(page, kAna.email, kAna.password);
    await handOvers(page, 1);
    await page.route((url) => url.pathname === "/auth/v1/logout", () => {}); // never answered
    await emit(page, "transcription:error", "Erro HTTP 401");
    await until(async () => (await textOf(page, ".status-label")) === "Erro");
    await page.clock.pauseAt(new Date(Date.parse("2026-03-02T12:00:00Z") + 10 * 60_000));
    const reads = (await callsOf(page, "get_config_status")).length;
    await emit(page, "auth:session-cleared");
    await page.clock.runFor(4999);
    assert.equal(await textOf(page, ".status-label"), "Erro");
    await page.clock.runFor(1);
    await until(async () => (await textOf(page, ".status-label")) === "Pronto para ditar", { what: "idle after 5 s" });
    await until(async () => (await callsOf(page, "get_config_status")).length === reads + 1);
    assert.ok(page.consoleLines.includes("[sessão] sem resposta em 5 s"), page.consoleLines.join("\n"));
  });

  test("every 45 minutes the page refreshes and hands the pair over, twice", async () => {
    const page = await open({ clock: true });
    await submit(page, kAna.email, kAna.password);
    const [signIn] = await handOvers(page, 1);
    const before = (await backend.requests()).length;
    await page.clock.fastForward(45 * 60_000);
    const calls = await handOvers(page, 2, "set_user_jwt");
    await until(async () => (await callsOf(page, "set_user_jwt")).length === 2);
    assert.deepEqual(calls[0].args, calls[1].args, "the timer's pair and TOKEN_REFRESHED's are the same");
    assert.notEqual(calls[0].args.jwt, signIn.args.jwt);
    const refreshes = (await requestsSince(before)).filter((request) => request.query === "grant_type=refresh_token");
    assert.equal(refreshes.filter((request) => request.method === "POST").length, 1);

    // After a restart the client holds no session: a tick asks nothing and
    // complains of nothing.
    await restart(page);
    const afterRestart = (await backend.requests()).length;
    await page.clock.fastForward(45 * 60_000);
    await page.waitForTimeout(300);
    assert.deepEqual(await requestsSince(afterRestart), []);
    assert.equal((await callsOf(page, "set_user_jwt")).length, 0);
    assert.deepEqual(page.consoleLines.filter((line) => line.startsWith("[sessão]")), []);
  });
});
