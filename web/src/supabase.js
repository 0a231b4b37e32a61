// One authentication client per project URL and anonymous key, shared by the
// render, the cards and the session hand-over for the life of the page.
import { createClient } from "@supabase/supabase-js";
import { project_url as makerProjectUrl } from "../../maker-backend.json";
import { logFailure } from "./bridge.js";

// The confirmation e-mail leads to the maker's backend project, the one that
// also serves the update manifest, whatever project the user configured.
export const kAuthConfirmedUrl = `${makerProjectUrl}/functions/v1/auth-confirmed`;

let cached = null; // {key, client}; client is null when the pair was refused

// A malformed project URL or an empty key makes the constructor throw; that
// pair then has no client (and is not retried on every render).
export function clientFor(url, anonKey) {
  const key = `${url}|${anonKey}`;
  if (cached?.key === key) return cached.client;
  // The dropped client would otherwise go on refreshing the shared storage.
  cached?.client?.auth.stopAutoRefresh().catch((error) => logFailure("[sessão]", error));
  let client = null;
  try {
    client = createClient(url, anonKey, {
      auth: { persistSession: true, autoRefreshToken: true, detectSessionInUrl: false },
    });
  } catch (error) {
    logFailure("[sessão]", error);
  }
  cached = { key, client };
  return client;
}
