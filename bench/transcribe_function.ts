// The "transcribe" function's own time on loopback: the function is served
// by Deno on 127.0.0.1 with the fake backend as the platform and as the
// speech-to-text endpoint; its own time is the answer time minus the
// speech-to-text time it reports (duration_ms). Goal: under 30 ms median.
//
// Run by scripts/run-benchmarks.sh:
//   deno run --config backend/deno.json --no-remote --allow-net=127.0.0.1 --allow-run=python3 bench/transcribe_function.ts

import { createHandler } from "../backend/supabase/functions/transcribe/handler.ts";
import { FakeBackend } from "../tests/backend/fake_backend.ts";
import { wav } from "../tests/backend/wav.ts";

const kGoalMs = 30;
const kWarmUps = 20;
const kRuns = 200;
const kJwt = "bench-jwt";
const kAnonKey = "bench-anon-key";
const kSttKey = "bench-stt-key";
// Five seconds of 16 kHz mono 16-bit audio, a typical dictation.
const kSamples = 5 * 16_000;

function percentile(values: number[], p: number): number {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))];
}

const backend = await FakeBackend.start();
await backend.configure({
  jwt: kJwt,
  anon_key: kAnonKey,
  stt_api_key: kSttKey,
  stt: { status: 200, json: { text: " Subi o Kubernetes no servidor de PostgreSQL. " } },
  count_usage: { status: 200, json: 2 },
  vocabulary: Array.from({ length: 60 }, (_, i) => ({ id: `${i}`, termo: `termo${i}`, frequencia: i, contexto: null })),
});

const handler = createHandler({
  env: (name) =>
    ({
      SUPABASE_URL: backend.baseUrl,
      STT_URL: backend.url("/v1/audio/transcriptions"),
      STT_API_KEY: kSttKey,
      STT_MODEL: "whisper-large-v3-turbo",
    })[name],
  fetch: (input, init) => fetch(input, init),
  waitUntil: () => {},
});
const server = Deno.serve({ hostname: "127.0.0.1", port: 0, onListen: () => {} }, handler);
const functionUrl = `http://127.0.0.1:${server.addr.port}/functions/v1/transcribe`;
const audio = wav(kSamples);

async function transcribeOnce(): Promise<{ totalMs: number; sttMs: number }> {
  const form = new FormData();
  form.append("audio", new File([audio], "recording.wav", { type: "audio/wav" }));
  const started = performance.now();
  const answer = await fetch(functionUrl, {
    method: "POST",
    headers: { Authorization: `Bearer ${kJwt}`, apikey: kAnonKey },
    body: form,
  });
  const result = await answer.json();
  const totalMs = performance.now() - started;
  if (answer.status !== 200) throw new Error(`the function answered ${answer.status}: ${JSON.stringify(result)}`);
  return { totalMs, sttMs: result.duration_ms };
}

// The reference: one loopback round trip to the fake platform's user endpoint,
// the least the function's own time can hold.
async function platformRoundTrip(): Promise<number> {
  const started = performance.now();
  const answer = await fetch(backend.url("/auth/v1/user"), {
    headers: { Authorization: `Bearer ${kJwt}`, apikey: kAnonKey },
  });
  await answer.body?.cancel();
  return performance.now() - started;
}

try {
  for (let i = 0; i < kWarmUps; i++) await transcribeOnce();
  const own: number[] = [];
  const stt: number[] = [];
  const reference: number[] = [];
  for (let i = 0; i < kRuns; i++) {
    const { totalMs, sttMs } = await transcribeOnce();
    own.push(totalMs - sttMs);
    stt.push(sttMs);
    reference.push(await platformRoundTrip());
  }
  const median = percentile(own, 0.5);
  const fmt = (ms: number) => ms.toFixed(1);
  console.log(
    `transcribe function's own time (answer minus speech-to-text), ${kRuns} runs, ${audio.length} bytes of audio:`,
  );
  console.log(`  median ${fmt(median)} ms, p90 ${fmt(percentile(own, 0.9))} ms, max ${fmt(Math.max(...own))} ms`);
  console.log(`  speech-to-text time reported: median ${fmt(percentile(stt, 0.5))} ms`);
  console.log(`  reference, one loopback round trip to the platform: median ${fmt(percentile(reference, 0.5))} ms`);
  console.log(
    `  ratio to the ${kGoalMs} ms goal: ${(median / kGoalMs).toFixed(2)} (${median < kGoalMs ? "met" : "MISSED"})`,
  );
} finally {
  await server.shutdown();
  await backend.stop();
}
