// The "transcribe" function: the desktop program posts one WAV recording with
// the user's JWT and gets its text back.
//
// The program refreshes its session and retries once when an error text
// contains "token" (any case) or "401". So only a rejected JWT says "token",
// no text ever holds "401", and an upstream failure never costs the user a
// refresh. Error texts never carry upstream answers, keys or tokens.

export interface Timeouts {
  platformMs: number;
  speechToTextMs: number;
  countingMs: number;
}

export interface Dependencies {
  env: (name: string) => string | undefined;
  fetch: typeof fetch;
  // Keeps the counting call alive after the answer has gone out.
  waitUntil: (task: Promise<unknown>) => void;
  timeouts?: Partial<Timeouts>;
}

// The program gives up after 30 s: the platform calls and the speech-to-text
// call together stay under that, so the program reads our own error instead.
export const kDefaultTimeouts: Timeouts = {
  platformMs: 4_000,
  speechToTextMs: 24_000,
  countingMs: 10_000,
};

// The usual limit of OpenAI-compatible speech-to-text endpoints.
export const kMaxAudioBytes = 25 * 1024 * 1024;
// Room for the multipart framing around the audio part.
const kMaxBodyBytes = kMaxAudioBytes + 64 * 1024;
export const kPromptMaxChars = 800;
// More terms than a prompt of kPromptMaxChars can hold.
const kTermsRead = 400;
const kCountingFunction = "count_vocabulary_usage";

export const kTexts = {
  rejectedToken: "Token de acesso inválido ou expirado — faça login novamente",
  methodNotAllowed: "Método não permitido",
  notConfigured: "Transcrição não configurada no servidor",
  authUnavailable: "Serviço de autenticação indisponível — tente novamente",
  notMultipart: 'Envie o áudio como multipart/form-data no campo "audio"',
  noAudio: 'Nenhum arquivo de áudio no campo "audio"',
  tooLarge: "Áudio grande demais (máximo de 25 MB)",
  notWav: "O áudio precisa estar no formato WAV",
  sttTimeout: "O serviço de transcrição demorou demais para responder",
  sttUnavailable: "Serviço de transcrição indisponível — tente novamente",
  sttRefused: "O serviço de transcrição recusou o pedido",
  sttInvalid: "Resposta inválida do serviço de transcrição",
  internal: "Erro interno na transcrição",
} as const;

const kAllow = "POST, OPTIONS";

interface Config {
  projectUrl: string;
  sttUrl: string;
  sttKey: string;
  sttModel: string;
}

interface Caller {
  authorization: string;
  apikey: string;
}

type UserCheck = "accepted" | "rejected" | "unavailable";
type Audio = { file: File } | { status: number; error: string };

export function createHandler(deps: Dependencies): (request: Request) => Promise<Response> {
  const timeouts = { ...kDefaultTimeouts, ...deps.timeouts };
  return async (request) => {
    try {
      return await handle(request, deps, timeouts);
    } catch (error) {
      console.error(`transcribe: unexpected ${describe(error)}`);
      return errorAnswer(500, kTexts.internal);
    }
  };
}

async function handle(request: Request, deps: Dependencies, timeouts: Timeouts): Promise<Response> {
  // The program's warm-up: answered before anything is checked or read.
  if (request.method === "OPTIONS") return new Response(null, { status: 204, headers: { allow: kAllow } });
  if (request.method !== "POST") {
    return errorAnswer(405, kTexts.methodNotAllowed, { allow: kAllow });
  }

  const authorization = request.headers.get("authorization") ?? "";
  if (!/^Bearer [^\s,]+$/.test(authorization)) return errorAnswer(401, kTexts.rejectedToken);
  const config = readConfig(deps.env);
  if (config === null) {
    console.error("transcribe: SUPABASE_URL, STT_URL, STT_API_KEY and STT_MODEL must all be set");
    return errorAnswer(500, kTexts.notConfigured);
  }
  const caller = { authorization, apikey: request.headers.get("apikey") ?? "" };

  // The caller is checked before any of the upload is read: a forged token
  // costs one call to the platform, never 25 MB of reading.
  const user = await checkUser(config, caller, deps, timeouts);
  if (user === "rejected") return errorAnswer(401, kTexts.rejectedToken);
  if (user === "unavailable") return errorAnswer(503, kTexts.authUnavailable);

  // The vocabulary read goes out while the audio arrives.
  const [audio, terms] = await Promise.all([readAudio(request), readTerms(config, caller, deps, timeouts)]);
  if ("error" in audio) return errorAnswer(audio.status, audio.error);

  const result = await speechToText(config, audio.file, buildPrompt(terms ?? []), deps, timeouts);
  if ("error" in result) return errorAnswer(result.status, result.error);

  const finalText = result.text.trim();
  // A failed read leaves it unknown whether the user has terms: count anyway.
  if (finalText !== "" && (terms === null || terms.length > 0)) {
    deps.waitUntil(countUsage(config, caller, finalText, deps, timeouts));
  }
  return jsonAnswer(200, {
    raw_text: result.text,
    final_text: finalText,
    duration_ms: result.durationMs,
    whisper_only: true,
  });
}

function readConfig(env: Dependencies["env"]): Config | null {
  const projectUrl = (env("SUPABASE_URL") ?? "").replace(/\/+$/, "");
  const sttUrl = env("STT_URL") ?? "";
  const sttKey = env("STT_API_KEY") ?? "";
  const sttModel = env("STT_MODEL") ?? "";
  if (!projectUrl || !sttUrl || !sttKey || !sttModel) return null;
  return { projectUrl, sttUrl, sttKey, sttModel };
}

function callerHeaders(caller: Caller): Record<string, string> {
  return { authorization: caller.authorization, apikey: caller.apikey };
}

async function checkUser(config: Config, caller: Caller, deps: Dependencies, timeouts: Timeouts): Promise<UserCheck> {
  try {
    const answer = await deps.fetch(`${config.projectUrl}/auth/v1/user`, {
      headers: callerHeaders(caller),
      signal: AbortSignal.timeout(timeouts.platformMs),
    });
    if (answer.status === 401 || answer.status === 403) {
      await answer.body?.cancel();
      return "rejected";
    }
    if (!answer.ok) {
      await answer.body?.cancel();
      console.error(`transcribe: user endpoint answered HTTP ${answer.status}`);
      return "unavailable";
    }
    const user = await answer.json();
    if (typeof user?.id === "string" && user.id !== "") return "accepted";
    console.error("transcribe: user endpoint answered without a user id");
    return "unavailable";
  } catch (error) {
    console.error(`transcribe: user endpoint failed: ${describe(error)}`);
    return "unavailable";
  }
}

// The caller's terms, most frequent first; null when they could not be read
// (the transcription then goes on without a prompt).
async function readTerms(
  config: Config,
  caller: Caller,
  deps: Dependencies,
  timeouts: Timeouts,
): Promise<string[] | null> {
  const query = `select=termo,frequencia&order=frequencia.desc,termo.asc&limit=${kTermsRead}`;
  try {
    const answer = await deps.fetch(`${config.projectUrl}/rest/v1/user_vocabulary?${query}`, {
      headers: { ...callerHeaders(caller), accept: "application/json" },
      signal: AbortSignal.timeout(timeouts.platformMs),
    });
    if (!answer.ok) {
      await answer.body?.cancel();
      return null;
    }
    const rows = await answer.json();
    if (!Array.isArray(rows)) return null;
    return rows.map((row) => row?.termo).filter((termo): termo is string => typeof termo === "string");
  } catch (error) {
    console.error(`transcribe: vocabulary read failed: ${describe(error)}`);
    return null;
  }
}

// The terms joined by ", " in the given order, cut between terms so that the
// prompt holds at most maxChars characters.
export function buildPrompt(terms: readonly string[], maxChars = kPromptMaxChars): string {
  const kept: string[] = [];
  let length = 0;
  for (const raw of terms) {
    const term = raw.replace(/\s+/gu, " ").trim();
    if (term === "") continue;
    const added = [...term].length + (kept.length > 0 ? 2 : 0);
    if (length + added > maxChars) break;
    kept.push(term);
    length += added;
  }
  return kept.join(", ");
}

async function readAudio(request: Request): Promise<Audio> {
  const contentType = request.headers.get("content-type") ?? "";
  if (!/^multipart\/form-data\s*;/i.test(contentType)) return { status: 400, error: kTexts.notMultipart };
  const body = await readCapped(request, kMaxBodyBytes);
  if (body === null) return { status: 413, error: kTexts.tooLarge };
  let form: FormData;
  try {
    form = await new Response(body, { headers: { "content-type": contentType } }).formData();
  } catch {
    return { status: 400, error: kTexts.notMultipart };
  }
  const file = form.get("audio");
  if (!(file instanceof File)) return { status: 400, error: kTexts.noAudio };
  if (file.size > kMaxAudioBytes) return { status: 413, error: kTexts.tooLarge };
  if (!isWave(new Uint8Array(await file.slice(0, 12).arrayBuffer()))) return { status: 400, error: kTexts.notWav };
  return { file };
}

// The whole body, or null once it passes `limit` bytes (read no further).
async function readCapped(request: Request, limit: number): Promise<Uint8Array<ArrayBuffer> | null> {
  const declared = Number(request.headers.get("content-length"));
  if (declared > limit) return null;
  if (request.body === null) return new Uint8Array();
  const chunks: Uint8Array[] = [];
  let size = 0;
  const reader = request.body.getReader();
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    size += value.byteLength;
    if (size > limit) {
      await reader.cancel();
      return null;
    }
    chunks.push(value);
  }
  const body = new Uint8Array(size);
  let at = 0;
  for (const chunk of chunks) {
    body.set(chunk, at);
    at += chunk.byteLength;
  }
  return body;
}

function isWave(head: Uint8Array): boolean {
  const ascii = (from: number, to: number) => String.fromCharCode(...head.subarray(from, to));
  return head.length >= 12 && ascii(0, 4) === "RIFF" && ascii(8, 12) === "WAVE";
}

type SpeechToText = { text: string; durationMs: number } | { status: number; error: string };

async function speechToText(
  config: Config,
  audio: File,
  prompt: string,
  deps: Dependencies,
  timeouts: Timeouts,
): Promise<SpeechToText> {
  const form = new FormData();
  form.append("file", audio, "recording.wav");
  form.append("model", config.sttModel);
  if (prompt !== "") form.append("prompt", prompt);
  form.append("response_format", "json");
  const started = performance.now();
  try {
    const answer = await deps.fetch(config.sttUrl, {
      method: "POST",
      headers: { authorization: `Bearer ${config.sttKey}` },
      body: form,
      signal: AbortSignal.timeout(timeouts.speechToTextMs),
    });
    if (!answer.ok) {
      await answer.body?.cancel();
      console.error(`transcribe: speech-to-text answered HTTP ${answer.status}`);
      const busy = answer.status >= 500 || answer.status === 429;
      return { status: 502, error: busy ? kTexts.sttUnavailable : kTexts.sttRefused };
    }
    let parsed: { text?: unknown } | null;
    try {
      parsed = await answer.json();
    } catch (error) {
      if (isTimeout(error)) throw error;
      parsed = null;
    }
    if (typeof parsed?.text !== "string") {
      console.error("transcribe: speech-to-text answered without a text");
      return { status: 502, error: kTexts.sttInvalid };
    }
    return { text: parsed.text, durationMs: Math.max(0, Math.round(performance.now() - started)) };
  } catch (error) {
    console.error(`transcribe: speech-to-text failed: ${describe(error)}`);
    return isTimeout(error) ? { status: 504, error: kTexts.sttTimeout } : { status: 502, error: kTexts.sttUnavailable };
  }
}

// Never rejects: a failed count is only logged, the answer has gone out.
async function countUsage(
  config: Config,
  caller: Caller,
  text: string,
  deps: Dependencies,
  timeouts: Timeouts,
): Promise<void> {
  try {
    const answer = await deps.fetch(`${config.projectUrl}/rest/v1/rpc/${kCountingFunction}`, {
      method: "POST",
      headers: { ...callerHeaders(caller), "content-type": "application/json" },
      body: JSON.stringify({ texto: text }),
      signal: AbortSignal.timeout(timeouts.countingMs),
    });
    await answer.body?.cancel();
    if (!answer.ok) console.error(`transcribe: counting the vocabulary answered HTTP ${answer.status}`);
  } catch (error) {
    console.error(`transcribe: counting the vocabulary failed: ${describe(error)}`);
  }
}

function isTimeout(error: unknown): boolean {
  return error instanceof DOMException && error.name === "TimeoutError";
}

// Only the kind of failure: messages may carry URLs with secrets in them.
function describe(error: unknown): string {
  return error instanceof Error ? error.name : typeof error;
}

function jsonAnswer(status: number, value: unknown, headers: Record<string, string> = {}): Response {
  return new Response(JSON.stringify(value), {
    status,
    headers: { "content-type": "application/json; charset=utf-8", ...headers },
  });
}

function errorAnswer(status: number, text: string, headers: Record<string, string> = {}): Response {
  return jsonAnswer(status, { error: text }, headers);
}

interface EdgeRuntimeGlobal {
  EdgeRuntime?: { waitUntil(task: Promise<unknown>): void };
}

// The hosted runtime ends a worker once its answers are out unless told to
// wait; plain Deno lets the task run by itself.
function platformWaitUntil(task: Promise<unknown>): void {
  (globalThis as EdgeRuntimeGlobal).EdgeRuntime?.waitUntil(task);
}

export const handler = createHandler({
  env: (name) => Deno.env.get(name),
  fetch: (input, init) => fetch(input, init),
  waitUntil: platformWaitUntil,
});
