// The session hand-over between the page's authentication client and the
// native side, for one project URL and anonymous key.
import { isAuthSessionMissingError } from "@supabase/supabase-js";
import { useEffect } from "react";
import { errorText, invoke, listenAll, logFailure } from "./bridge.js";
import { configStatusOf } from "./payloads.js";
import { nextStatus } from "./status.js";
import { clientFor } from "./supabase.js";

const kRefreshEveryMs = 45 * 60 * 1000;
// A local sign-out that never answers must not keep the sign-in card away.
const kSignOutWaitMs = 5000;

function refreshTokenOf(session) {
  return typeof session.refresh_token === "string" ? session.refresh_token : "";
}

function withinTime(promise, milliseconds, late) {
  let timer;
  const deadline = new Promise((resolve) => {
    timer = setTimeout(() => resolve(late), milliseconds);
  });
  return Promise.race([promise, deadline]).finally(() => clearTimeout(timer));
}

// Keyed on the two texts, not on the answer they came in: every new
// subscription reports "INITIAL_SESSION", which hands the session over and
// warms the backend up again.
export function useSessionHandOver(url, anonKey, { setConfigStatus, setStatus, setErrorText }) {
  useEffect(() => {
    if (!url || !anonKey) return undefined;
    const client = clientFor(url, anonKey);
    if (!client) return undefined;

    function rereadConfig() {
      invoke("get_config_status").then(
        (answer) => setConfigStatus(configStatusOf(answer)),
        (error) => logFailure("[sessão]", error),
      );
    }

    function handOverFailed(error) {
      logFailure("[sessão]", error);
      setErrorText(errorText(error));
    }

    function handOverSession(jwt, refreshToken) {
      invoke("set_user_jwt_and_warmup", { jwt, refreshToken })
        .then(() => invoke("get_config_status"))
        .then((answer) => setConfigStatus(configStatusOf(answer)))
        .catch(handOverFailed);
    }

    function pushRefreshedJwt(jwt, refreshToken) {
      invoke("set_user_jwt", { jwt, refreshToken }).catch(handOverFailed);
    }

    // Not awaited here: the client waits for its subscribers.
    const { data } = client.auth.onAuthStateChange((event, session) => {
      if (!session) {
        if (event === "SIGNED_OUT") rereadConfig();
        return;
      }
      if (event === "SIGNED_IN" || event === "INITIAL_SESSION") {
        handOverSession(session.access_token, refreshTokenOf(session));
      } else if (event === "TOKEN_REFRESHED") {
        pushRefreshedJwt(session.access_token, refreshTokenOf(session));
      }
    });

    // The client answers its failures as {error} instead of rejecting.
    async function takeNativeTokens(payload) {
      try {
        const { error } = await client.auth.setSession(payload);
        if (error) logFailure("[auth sync]", error);
      } catch (error) {
        logFailure("[auth sync]", error);
      }
    }

    async function endSession() {
      try {
        const late = { error: `sem resposta em ${kSignOutWaitMs / 1000} s` };
        const { error } = await withinTime(client.auth.signOut({ scope: "local" }), kSignOutWaitMs, late);
        if (error) logFailure("[sessão]", error);
      } catch (error) {
        logFailure("[sessão]", error);
      }
      setStatus((status) => nextStatus(status, "auth:session-cleared"));
      setErrorText(null);
      rereadConfig();
    }

    const stopListening = listenAll([
      ["auth:tokens-refreshed", takeNativeTokens],
      ["auth:session-cleared", endSession],
    ]);

    const timer = setInterval(async () => {
      try {
        const { data: refreshed, error } = await client.auth.refreshSession();
        if (error) {
          // After a restart only the native side holds the session, until
          // its first refresh comes back through "auth:tokens-refreshed".
          if (!isAuthSessionMissingError(error)) logFailure("[sessão]", error);
          return;
        }
        const session = refreshed?.session;
        if (!session) return;
        invoke("set_user_jwt", { jwt: session.access_token, refreshToken: refreshTokenOf(session) }).catch(
          (failure) => logFailure("[sessão]", failure),
        );
      } catch (error) {
        logFailure("[sessão]", error);
      }
    }, kRefreshEveryMs);

    return () => {
      clearInterval(timer);
      data.subscription.unsubscribe();
      stopListening();
    };
  }, [url, anonKey, setConfigStatus, setStatus, setErrorText]);
}
