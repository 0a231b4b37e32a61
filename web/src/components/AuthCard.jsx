import { useState } from "react";
import { errorText } from "../bridge.js";
import { showWhole } from "../reveal.js";
import { authConfirmedUrl } from "../supabase.js";
import { EnvelopeIcon, GearIcon, PadlockIcon } from "./icons.jsx";

const kConfigExample = [
  "[supabase]",
  'project_url = "https://seu-projeto.supabase.co"',
  'anon_key    = "sua-anon-key"',
].join("\n");

function ConfigNeededCard() {
  return (
    <div className="auth-card" ref={showWhole}>
      <div className="auth-title">
        <GearIcon />
        <span>Configuração necessária</span>
      </div>
      <p className="auth-desc">
        Crie o arquivo <code>~/.murmo/config.toml</code> com as credenciais do Supabase:
      </p>
      <pre className="config-example">{kConfigExample}</pre>
      <p className="auth-desc">
        Reinicie o app após criar o arquivo. As chaves ficam no arquivo local — nunca no binário.
      </p>
    </div>
  );
}

function ConfirmCard({ email, onBack }) {
  return (
    <div className="auth-card auth-popup" ref={showWhole}>
      <div className="auth-title">
        <EnvelopeIcon />
        <span>Confirme seu e-mail</span>
      </div>
      <p className="auth-desc">
        Enviamos um link de confirmação para <strong>{email}</strong>. Verifique sua caixa de entrada e clique no
        link para ativar sua conta.
      </p>
      <div className="auth-actions">
        <button type="button" className="auth-btn ghost" onClick={onBack}>
          Voltar
        </button>
      </div>
    </div>
  );
}

function SignInCard({ supabase, projectUrl }) {
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(null);
  const [awaitingConfirmation, setAwaitingConfirmation] = useState(false);

  // Signs in, or signs up when that fails. A session reaches the native side
  // through the client's "SIGNED_IN", not from here. The client reports its
  // failures as {error}, not by throwing.
  async function submitCredentials() {
    if (!email || !password) return;
    setBusy(true);
    setError(null);
    try {
      const signIn = await supabase.auth.signInWithPassword({ email, password });
      if (signIn.data?.session) return;
      const signUp = await supabase.auth.signUp({
        email,
        password,
        options: { emailRedirectTo: authConfirmedUrl(projectUrl) },
      });
      if (signUp.error) {
        setError(errorText(signUp.error));
        return;
      }
      // No identities: the service's answer for an address that already has
      // an account.
      const identities = signUp.data?.user?.identities;
      if (!Array.isArray(identities) || identities.length === 0) {
        setError(signIn.error ? errorText(signIn.error) : "Senha incorreta");
        return;
      }
      if (!signUp.data?.session) setAwaitingConfirmation(true);
    } catch (thrown) {
      setError(errorText(thrown));
    } finally {
      setBusy(false);
    }
  }

  function submitOnEnter(event) {
    if (event.key === "Enter") submitCredentials();
  }

  if (awaitingConfirmation) {
    return <ConfirmCard email={email} onBack={() => setAwaitingConfirmation(false)} />;
  }
  return (
    <div className="auth-card" ref={showWhole}>
      <div className="auth-title">
        <PadlockIcon />
        <span>Entrar</span>
      </div>
      <p className="auth-desc">Entre ou crie sua conta para ativar a transcrição.</p>
      <div className="auth-fields">
        <label htmlFor="auth-email" className="sr-only">
          E-mail
        </label>
        <input
          id="auth-email"
          className="auth-input"
          type="email"
          autoComplete="email"
          placeholder="E-mail"
          value={email}
          onChange={(event) => setEmail(event.target.value)}
          onKeyDown={submitOnEnter}
        />
        <label htmlFor="auth-password" className="sr-only">
          Senha
        </label>
        <input
          id="auth-password"
          className="auth-input"
          type="password"
          autoComplete="current-password"
          placeholder="Senha"
          value={password}
          onChange={(event) => setPassword(event.target.value)}
          onKeyDown={submitOnEnter}
        />
      </div>
      {error && (
        <p className="auth-error" role="alert">
          {error}
        </p>
      )}
      <div className="auth-actions">
        <button
          type="button"
          className="auth-btn primary"
          disabled={busy || !email || !password}
          onClick={submitCredentials}
        >
          {busy ? "Entrando…" : "Entrar"}
        </button>
      </div>
    </div>
  );
}

// `projectUrl`: the configured project's address, the one `supabase` serves.
export function AuthCard({ needsConfig, supabase, projectUrl }) {
  if (needsConfig) return <ConfigNeededCard />;
  return supabase ? <SignInCard supabase={supabase} projectUrl={projectUrl} /> : null;
}
