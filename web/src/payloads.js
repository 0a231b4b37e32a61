// Answers and event payloads from the native side, read into the shapes the
// page renders. Outside text stays text: whatever arrives, React only ever
// gets strings, numbers and booleans to put on screen.

export function textOf(value) {
  if (typeof value === "string") return value;
  return value === null || value === undefined ? "" : String(value);
}

function objectOf(value) {
  return value !== null && typeof value === "object" && !Array.isArray(value) ? value : null;
}

function optionalText(value) {
  return typeof value === "string" ? value : null;
}

export function transcriptOf(payload) {
  const result = objectOf(payload) ?? {};
  return {
    raw_text: textOf(result.raw_text),
    final_text: textOf(result.final_text),
    duration_ms: Number(result.duration_ms),
    whisper_only: result.whisper_only === true,
  };
}

// Null when the payload is no {words, limit} pair.
export function usageOf(payload) {
  const usage = objectOf(payload);
  if (!usage || typeof usage.words !== "number" || typeof usage.limit !== "number") return null;
  return { words: usage.words, limit: usage.limit };
}

export function updateOf(payload) {
  const update = objectOf(payload) ?? {};
  return { version: textOf(update.version), notes: textOf(update.notes) };
}

export function configStatusOf(answer) {
  const status = objectOf(answer) ?? {};
  return {
    has_config: status.has_config === true,
    has_jwt: status.has_jwt === true,
    supabase_url: optionalText(status.supabase_url),
    anon_key: optionalText(status.anon_key),
  };
}

export function devicesOf(answer) {
  return Array.isArray(answer) ? answer.filter((name) => typeof name === "string") : [];
}

export function termsOf(answer) {
  if (!Array.isArray(answer)) return [];
  return answer
    .map(objectOf)
    .filter((term) => term && (typeof term.id === "string" || typeof term.id === "number"))
    .map((term) => ({ id: String(term.id), termo: textOf(term.termo), frequencia: term.frequencia }));
}
