// One authentication client per project URL and anonymous key, shared by the
// render, the cards and the session hand-over for the life of the page.
import { createClient } from "@supabase/supabase-js";
import { logFailure } from "./bridge.js";

// Where the confirmation e-mail of a sign-up leads: the configured project's
// own function, so that the link with the new user's tokens stays with it.
export function authConfirmedUrl(projectUrl) {
  return `${projectUrl.replace(/\/+$/, "")}/functions/v1/auth-confirmed`;
}

let cached = null; // {key, client}; client is null when the pair was refused

// A malformed project URL or an empty key makes the constructor throw; that
// pair then has no client (and is not retried on every render).
export function clientFor(url, anonKey) {
  const key = `${url}|${anonKey}`;
  if (cached?.key === key) return cached.client;
  // The dropped client would otherwise go on refreshing its session.
  cached?.client?.auth.stopAutoRefresh().catch((error) => logFailure("[sessão]", error));
  let client = null;
  // The session lives in the client's memory only: the page's local storage
  // lies on disk in the clear. The native side keeps the sealed copy that
  // outlives the process.
  try {
    client = createClient(url, anonKey, {
      auth: { persistSession: false, autoRefreshToken: true, detectSessionInUrl: false },
    });
  } catch (error) {
    logFailure("[sessão]", error);
  }
  cached = { key, client };
  return client;
}
