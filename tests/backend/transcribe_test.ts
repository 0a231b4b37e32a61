// The "transcribe" function against the real fake backend, which stands in
// for the platform (user endpoint, vocabulary table, counting function) and
// for the speech-to-text endpoint.

import assert from "node:assert/strict";
import {
  buildPrompt,
  createHandler,
  kMaxAudioBytes,
  kPromptMaxChars,
  kTexts,
} from "../../backend/supabase/functions/transcribe/handler.ts";
import { FakeBackend, header } from "./fake_backend.ts";
import { wav } from "./wav.ts";

const kJwt = "jwt-secret-5f1c9a";
const kAnonKey = "anon-secret-7b2e4d";
const kSttKey = "stt-secret-3a8d6c";
const kModel = "whisper-large-v3-turbo";
const kSecrets = [kJwt, kAnonKey, kSttKey];
const kFunctionUrl = "http://127.0.0.1/functions/v1/transcribe";
const kSttPath = "/v1/audio/transcriptions";
const kCountPath = "/rest/v1/rpc/count_vocabulary_usage";

async function sha256(bytes: Uint8Array<ArrayBuffer>): Promise<string> {
  const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", bytes));
  return [...digest].map((b) => b.toString(16).padStart(2, "0")).join("");
}

interface Call {
  jwt?: string | null;
  authorization?: string;
  audio?: Uint8Array<ArrayBuffer> | string | null;
  body?: BodyInit;
  headers?: Record<string, string>;
}

// The request as the program sends it: Authorization, then apikey, and one
// multipart part "audio" named "recording.wav".
function transcriptionRequest(call: Call = {}): Request {
  const headers = new Headers();
  const jwt = call.jwt === undefined ? kJwt : call.jwt;
  if (call.authorization !== undefined) headers.set("Authorization", call.authorization);
  else if (jwt !== null) headers.set("Authorization", `Bearer ${jwt}`);
  headers.set("apikey", kAnonKey);
  for (const [name, value] of Object.entries(call.headers ?? {})) headers.set(name, value);
  let body = call.body;
  if (body === undefined) {
    const form = new FormData();
    const audio = call.audio === undefined ? wav() : call.audio;
    if (typeof audio === "string") form.append("audio", audio);
    else if (audio !== null) form.append("audio", new File([audio], "recording.wav", { type: "audio/wav" }));
    body = form;
  }
  return new Request(kFunctionUrl, { method: "POST", headers, body });
}

interface Answer {
  status: number;
  json: Record<string, unknown>;
  text: string;
}

Deno.test("transcribe", async (t) => {
  const backend = await FakeBackend.start();
  const logged: string[] = [];
  const originalConsoleError = console.error;
  console.error = (...args: unknown[]) => logged.push(args.join(" "));
  const pending: Promise<unknown>[] = [];
  let env: Record<string, string> = {};
  const dependencies = {
    env: (name: string) => env[name],
    fetch: (input: RequestInfo | URL, init?: RequestInit) => fetch(input, init),
    waitUntil: (task: Promise<unknown>) => pending.push(task),
  };
  const handle = createHandler({
    ...dependencies,
    timeouts: { platformMs: 1_000, speechToTextMs: 1_000, countingMs: 1_000 },
  });
  // A 25 MB upload can take seconds on a loaded machine: it gets the
  // function's own time-outs.
  const patientHandle = createHandler(dependencies);

  // Every answer and log line is checked for secrets.
  async function call(request: Request, via = handle): Promise<Answer> {
    const response = await via(request);
    const text = await response.text();
    for (const secret of kSecrets) {
      assert.ok(!text.includes(secret), `the answer holds a secret: ${text}`);
      assert.ok(!logged.join("\n").includes(secret), "a log line holds a secret");
    }
    return { status: response.status, json: text ? JSON.parse(text) : {}, text };
  }

  async function settleBackgroundTasks(): Promise<void> {
    await Promise.all(pending.splice(0));
  }

  const vocabulary = [
    { id: "1", termo: "Kubernetes", frequencia: 9, contexto: null },
    { id: "2", termo: "PostgreSQL", frequencia: 30, contexto: "banco" },
    { id: "3", termo: "Zé  do\tCaixa", frequencia: 9, contexto: null },
    { id: "4", termo: "x".repeat(790), frequencia: 5, contexto: null },
    { id: "5", termo: "Anápolis", frequencia: 1, contexto: null },
  ];

  async function reset(config: Record<string, unknown> = {}): Promise<void> {
    env = {
      SUPABASE_URL: backend.baseUrl + "/",
      STT_URL: backend.url(kSttPath),
      STT_API_KEY: kSttKey,
      STT_MODEL: kModel,
    };
    await settleBackgroundTasks();
    await backend.configure({
      jwt: kJwt,
      anon_key: kAnonKey,
      stt_api_key: kSttKey,
      stt: { status: 200, json: { text: "  Olá, kubernetes!\n" } },
      count_usage: { status: 200, json: 1 },
      vocabulary,
      overrides: {},
      ...config,
    });
    await backend.newRequests();
  }

  function assertNoRefreshTrigger(answer: Answer): void {
    const error = String(answer.json.error);
    assert.ok(!error.toLowerCase().includes("token") && !error.includes("401"), `"${error}" would spend a refresh`);
  }

  try {
    await t.step("answers the text and sends the terms as prompt, most frequent first", async () => {
      await reset({ stt: { status: 200, delay_ms: 40, json: { text: "  Olá, kubernetes!\n" } } });
      const audio = wav();
      const answer = await call(transcriptionRequest({ audio }));

      assert.equal(answer.status, 200);
      assert.deepEqual(Object.keys(answer.json).sort(), ["duration_ms", "final_text", "raw_text", "whisper_only"]);
      assert.equal(answer.json.raw_text, "  Olá, kubernetes!\n");
      assert.equal(answer.json.final_text, "Olá, kubernetes!");
      assert.equal(answer.json.whisper_only, true);
      assert.ok(Number.isInteger(answer.json.duration_ms) && (answer.json.duration_ms as number) >= 40);

      const sent = await backend.newRequests();
      const find = (path: string) => sent.find((r) => r.path === path)!;
      const [user, terms, stt] = [find("/auth/v1/user"), find("/rest/v1/user_vocabulary"), find(kSttPath)];
      assert.ok(
        sent.indexOf(stt) > Math.max(sent.indexOf(user), sent.indexOf(terms)),
        "speech-to-text before the JWT check",
      );
      for (const platformCall of [user, terms]) {
        assert.equal(header(platformCall, "Authorization"), `Bearer ${kJwt}`);
        assert.equal(header(platformCall, "apikey"), kAnonKey);
      }
      assert.equal(`${user.method} ${user.path}`, "GET /auth/v1/user");
      assert.equal(`${terms.method} ${terms.path}`, "GET /rest/v1/user_vocabulary");
      assert.match(terms.query, /order=frequencia\.desc,termo\.asc/);

      assert.equal(`${stt.method} ${stt.path}`, `POST ${kSttPath}`);
      assert.equal(stt.key, kSttKey);
      assert.equal(stt.model, kModel);
      // The 790-character term would pass 800 characters: the prompt stops before it.
      assert.equal(stt.prompt, "PostgreSQL, Kubernetes, Zé do Caixa");
      assert.deepEqual(stt.file, {
        filename: "recording.wav",
        content_type: "audio/wav",
        size: audio.length,
        sha256: await sha256(audio),
      });
      assert.equal(header(stt, "apikey"), undefined);
      assert.ok(!JSON.stringify(stt.headers).includes(kJwt), "the user's JWT went to the speech-to-text endpoint");
    });

    await t.step("counts the vocabulary in the background, never holding the answer", async () => {
      await reset({ count_usage: { status: 200, json: 1, delay_ms: 300 } });
      const answer = await call(transcriptionRequest());
      assert.equal(answer.status, 200);
      assert.equal(pending.length, 1);
      let counted = false;
      pending[0].then(() => (counted = true));
      await Promise.resolve();
      assert.equal(counted, false, "the answer waited for the counting call");

      await settleBackgroundTasks();
      const count = (await backend.newRequests()).find((r) => r.path === kCountPath);
      assert.ok(count, "no counting call");
      assert.equal(count.method, "POST");
      assert.deepEqual(JSON.parse(count.body!), { texto: "Olá, kubernetes!" });
      assert.equal(header(count, "Authorization"), `Bearer ${kJwt}`);
      assert.equal(header(count, "apikey"), kAnonKey);
    });

    await t.step("a failed count or vocabulary read changes nothing in the answer", async () => {
      const cases: [string, Record<string, unknown>][] = [
        ["counting fails", { [`POST ${kCountPath}`]: { status: 500, json: { message: "boom" } } }],
        ["counting drops the connection", { [`POST ${kCountPath}`]: { drop: "before_head" } }],
        ["vocabulary read fails", { "GET /rest/v1/user_vocabulary": { status: 500 } }],
        ["vocabulary read is not a list", { "GET /rest/v1/user_vocabulary": { status: 200, json: { rows: 1 } } }],
      ];
      for (const [name, overrides] of cases) {
        await reset({ overrides });
        const answer = await call(transcriptionRequest());
        assert.equal(answer.status, 200, name);
        assert.equal(answer.json.final_text, "Olá, kubernetes!", name);
        await settleBackgroundTasks();
        const sent = await backend.newRequests();
        assert.ok(sent.some((r) => r.path === kCountPath), `${name}: the text was not counted`);
        if (name.startsWith("vocabulary")) assert.equal(sent.find((r) => r.path === kSttPath)!.prompt, null, name);
      }
    });

    await t.step("no counting call for an empty text or a user without terms", async () => {
      for (const config of [{ stt: { status: 200, json: { text: " \n " } } }, { vocabulary: [] }]) {
        await reset(config);
        assert.equal((await call(transcriptionRequest())).status, 200);
        assert.equal(pending.length, 0);
        const sent = await backend.newRequests();
        assert.ok(!sent.some((r) => r.path === kCountPath));
        if ("vocabulary" in config) assert.equal(sent.find((r) => r.path === kSttPath)!.prompt, null);
      }
    });

    await t.step("a rejected JWT answers 401 with a token text and reaches no speech-to-text", async () => {
      const cases: [string, Call, Record<string, unknown>, boolean][] = [
        ["no Authorization header", { jwt: null }, {}, false],
        ["not a bearer token", { authorization: `Basic ${kJwt}` }, {}, false],
        ["an empty bearer token", { authorization: "Bearer " }, {}, false],
        ["a token the user endpoint refuses (403)", { jwt: "jwt-unknown" }, {}, true],
        ["the user endpoint answers 401", {}, { "GET /auth/v1/user": { status: 401, json: { msg: "expired" } } }, true],
        ["and the audio is bad too", { jwt: "jwt-unknown", audio: "not a file" }, {}, true],
      ];
      for (const [name, request, overrides, asked] of cases) {
        await reset({ overrides });
        const answer = await call(transcriptionRequest(request));
        assert.equal(answer.status, 401, name);
        assert.equal(answer.json.error, kTexts.rejectedToken, name);
        assert.ok(String(answer.json.error).toLowerCase().includes("token"), name);
        assert.ok(!answer.text.includes("401"), name);
        const sent = await backend.newRequests();
        assert.ok(
          !sent.some((r) => r.path === kSttPath || r.path === kCountPath || r.path === "/rest/v1/user_vocabulary"),
          `${name}: went on after a bad JWT`,
        );
        assert.equal(sent.some((r) => r.path === "/auth/v1/user"), asked, name);
      }
    });

    await t.step("the caller is checked before any of the upload is read", async () => {
      // A body that never ends, counting every read of it.
      const endless = () => {
        const counted = { reads: 0 };
        const body = new ReadableStream<Uint8Array>({
          pull(controller) {
            counted.reads += 1;
            controller.enqueue(new Uint8Array(64 * 1024));
          },
        }, { highWaterMark: 0 });
        return { counted, body };
      };
      const cases: [string, string, Record<string, unknown>, number, string][] = [
        ["a forged token", "jwt-forged", {}, 401, kTexts.rejectedToken],
        [
          "the user endpoint refuses it (401)",
          kJwt,
          { "GET /auth/v1/user": { status: 401 } },
          401,
          kTexts.rejectedToken,
        ],
        ["the user endpoint fails", kJwt, { "GET /auth/v1/user": { status: 500 } }, 503, kTexts.authUnavailable],
      ];
      for (const [name, jwt, overrides, status, error] of cases) {
        await reset({ overrides });
        const { counted, body } = endless();
        const request = new Request(kFunctionUrl, {
          method: "POST",
          headers: {
            authorization: `Bearer ${jwt}`,
            apikey: kAnonKey,
            "content-type": "multipart/form-data; boundary=x",
            "content-length": String(kMaxAudioBytes),
          },
          body,
        });
        const answer = await call(request);
        assert.equal(answer.status, status, name);
        assert.equal(answer.json.error, error, name);
        assert.equal(counted.reads, 0, `${name}: the body was read`);
        await body.cancel();
        assert.deepEqual((await backend.newRequests()).map((r) => r.path), ["/auth/v1/user"], name);
      }

      // The same through a real server: a client that declares 25 MB and
      // sends only the start of it still gets its answer.
      await reset();
      const server = Deno.serve({ hostname: "127.0.0.1", port: 0, onListen: () => {} }, handle);
      const connection = await Deno.connect({ hostname: "127.0.0.1", port: server.addr.port });
      try {
        const head = [
          "POST /functions/v1/transcribe HTTP/1.1",
          "Host: 127.0.0.1",
          "Authorization: Bearer jwt-forged",
          `apikey: ${kAnonKey}`,
          "Content-Type: multipart/form-data; boundary=x",
          `Content-Length: ${kMaxAudioBytes}`,
          "",
          "",
        ].join("\r\n");
        await connection.write(new TextEncoder().encode(head + "--x\r\n"));
        const received = new Uint8Array(4096);
        const got = await connection.read(received);
        const answer = new TextDecoder().decode(received.subarray(0, got ?? 0));
        assert.match(answer, /^HTTP\/1\.1 401 /);
        assert.ok(answer.includes(JSON.stringify({ error: kTexts.rejectedToken })), answer);
      } finally {
        connection.close();
        await server.shutdown();
      }
      await backend.newRequests();
    });

    await t.step("upstream failures never read as a rejected token", async () => {
      const echoingKey = `invalid token 401 for key ${kSttKey}, jwt ${kJwt}`;
      const cases: [string, Record<string, unknown>, number, string][] = [
        ["user endpoint fails", { overrides: { "GET /auth/v1/user": { status: 500 } } }, 503, kTexts.authUnavailable],
        [
          "user endpoint drops",
          { overrides: { "GET /auth/v1/user": { drop: "before_head" } } },
          503,
          kTexts.authUnavailable,
        ],
        [
          "user endpoint hangs",
          { overrides: { "GET /auth/v1/user": { delay_ms: 3_000 } } },
          503,
          kTexts.authUnavailable,
        ],
        [
          "user endpoint answers HTML",
          {
            overrides: { "GET /auth/v1/user": { status: 200, raw_body: "<html>", content_type: "text/html" } },
          },
          503,
          kTexts.authUnavailable,
        ],
        ["speech-to-text refuses the key (401)", { stt_api_key: "another-key" }, 502, kTexts.sttRefused],
        ["speech-to-text 401 echoing secrets", { stt: { status: 401, raw_body: echoingKey } }, 502, kTexts.sttRefused],
        ["speech-to-text 500", { stt: { status: 500, raw_body: echoingKey } }, 502, kTexts.sttUnavailable],
        [
          "speech-to-text 429",
          { stt: { status: 429, json: { error: { message: "slow down" } } } },
          502,
          kTexts.sttUnavailable,
        ],
        ["speech-to-text drops", { stt: { drop: "before_head" } }, 502, kTexts.sttUnavailable],
        ["speech-to-text hangs", { stt: { delay_ms: 3_000, json: { text: "late" } } }, 504, kTexts.sttTimeout],
        [
          "speech-to-text stalls mid-body",
          {
            stt: { json: { text: "late" }, stall_after_bytes: 4, stall_ms: 3_000 },
          },
          504,
          kTexts.sttTimeout,
        ],
        [
          "speech-to-text answers HTML",
          { stt: { raw_body: "<html>token</html>", content_type: "text/html" } },
          502,
          kTexts.sttInvalid,
        ],
        ["speech-to-text answers no text", { stt: { json: { error: "token 401" } } }, 502, kTexts.sttInvalid],
        ["speech-to-text answers a number", { stt: { json: { text: 401 } } }, 502, kTexts.sttInvalid],
      ];
      for (const [name, config, status, error] of cases) {
        await reset(config);
        const answer = await call(transcriptionRequest());
        assert.equal(answer.status, status, name);
        assert.equal(answer.json.error, error, name);
        assertNoRefreshTrigger(answer);
        await backend.newRequests();
      }
      for (const text of Object.values(kTexts)) {
        if (text !== kTexts.rejectedToken) assertNoRefreshTrigger({ status: 0, text, json: { error: text } });
      }
    });

    await t.step("missing secrets answer a configuration error and call nothing", async () => {
      for (const missing of ["SUPABASE_URL", "STT_URL", "STT_API_KEY", "STT_MODEL"]) {
        await reset();
        delete env[missing];
        const answer = await call(transcriptionRequest());
        assert.equal(answer.status, 500, missing);
        assert.equal(answer.json.error, kTexts.notConfigured, missing);
        assert.deepEqual(await backend.newRequests(), [], missing);
      }
    });

    await t.step("OPTIONS answers 204 before any check; other methods 405", async () => {
      await reset();
      env = {};
      const options = await handle(new Request(kFunctionUrl, { method: "OPTIONS", headers: { apikey: kAnonKey } }));
      assert.equal(options.status, 204);
      assert.equal(await options.text(), "");
      const get = await call(new Request(kFunctionUrl, { headers: { apikey: kAnonKey } }));
      assert.equal(get.status, 405);
      assert.equal(get.json.error, kTexts.methodNotAllowed);
      assert.deepEqual(await backend.newRequests(), []);
    });

    await t.step("bad audio is refused before the speech-to-text endpoint", async () => {
      const notWave = wav();
      notWave.set(new TextEncoder().encode("AVI "), 8);
      const tooLarge = new Uint8Array(kMaxAudioBytes + 1);
      tooLarge.set(wav(16).subarray(0, 44));
      const cases: [string, Call, number, string][] = [
        ["a JSON body", { body: "{}", headers: { "content-type": "application/json" } }, 400, kTexts.notMultipart],
        [
          "a broken multipart body",
          {
            body: "--x\r\nnothing",
            headers: { "content-type": "multipart/form-data; boundary=x" },
          },
          400,
          kTexts.noAudio,
        ],
        ["no audio part", { audio: null }, 400, kTexts.noAudio],
        ["audio as a text field", { audio: "UklGRg==" }, 400, kTexts.noAudio],
        [
          "an MP3 file",
          { audio: new TextEncoder().encode("ID3\u0004\u0000\u0000\u0000\u0000\u0000\u0000\u0000\u0000") },
          400,
          kTexts.notWav,
        ],
        ["a RIFF file that is not WAVE", { audio: notWave }, 400, kTexts.notWav],
        ["an empty file", { audio: new Uint8Array() }, 400, kTexts.notWav],
        ["a WAV file over 25 MB", { audio: tooLarge }, 413, kTexts.tooLarge],
        [
          "a declared length over the limit",
          {
            body: "x",
            headers: {
              "content-type": "multipart/form-data; boundary=x",
              "content-length": String(kMaxAudioBytes * 2),
            },
          },
          413,
          kTexts.tooLarge,
        ],
      ];
      for (const [name, request, status, error] of cases) {
        await reset();
        const answer = await call(transcriptionRequest(request));
        assert.equal(answer.status, status, name);
        assert.equal(answer.json.error, error, name);
        assertNoRefreshTrigger(answer);
        assert.ok(!(await backend.newRequests()).some((r) => r.path === kSttPath), name);
      }
      await reset();
      const justRight = new Uint8Array(kMaxAudioBytes);
      justRight.set(wav(16).subarray(0, 44));
      assert.equal(
        (await call(transcriptionRequest({ audio: justRight }), patientHandle)).status,
        200,
        "exactly 25 MB is accepted",
      );
    });
  } finally {
    await settleBackgroundTasks();
    console.error = originalConsoleError;
    await backend.stop();
  }
});

Deno.test("the prompt holds whole terms, most frequent first, within its length", async (t) => {
  const cases: [string, string[], number, string][] = [
    ["joined in order", ["b", "a"], 800, "b, a"],
    ["blank terms skipped, inner blanks folded", [" ", "São\n Paulo ", ""], 800, "São Paulo"],
    ["exactly at the limit", ["abcd", "ef"], 8, "abcd, ef"],
    ["one past the limit cuts before the term", ["abcd", "efg"], 8, "abcd"],
    ["a first term too long gives no prompt", ["x".repeat(801)], 800, ""],
    ["characters, not bytes", ["ção", "ção"], 8, "ção, ção"],
  ];
  for (const [name, terms, max, expected] of cases) {
    await t.step(name, () => assert.equal(buildPrompt(terms, max), expected));
  }
  const long = Array.from({ length: 300 }, (_, i) => `termo${i}`);
  const prompt = buildPrompt(long);
  assert.ok(prompt.length <= kPromptMaxChars && prompt.length > kPromptMaxChars - 10);
  assert.ok(long.join(", ").startsWith(prompt + ", "));
});
