// The page that the sign-up confirmation e-mail leads to: it tells the user
// to go back to Murmo and sign in, or shows why the link failed.
//
// The hosted platform serves HTML from its shared domain as text/plain, so
// the page's source must read as the message by itself: the texts come first,
// the markup is light, and a byte-order mark keeps the accents right whatever
// charset the answer ends up with. The link's fragment can carry the new
// session's tokens: the script removes it from the address bar and history.

export const kTexts = {
  pageTitle: "Murmo — e-mail confirmado",
  confirmedTitle: "E-mail confirmado ✓",
  confirmedMessage: "Volte ao Murmo e clique em “Entrar”.",
  failedTitle: "Não foi possível confirmar o e-mail",
  failedMessage:
    "O link pode ter expirado ou já ter sido usado. Volte ao Murmo e clique em “Entrar” para receber um novo e-mail de confirmação.",
  detailPrefix: "Detalhe: ",
  methodNotAllowed: "Método não permitido",
} as const;

// An error description is shown, never interpreted, and kept short.
export const kMaxDetailChars = 300;

const kScriptTexts = JSON.stringify({
  title: kTexts.failedTitle,
  message: kTexts.failedMessage,
  detailPrefix: kTexts.detailPrefix,
  maxChars: kMaxDetailChars,
});

export const kPageScript = `
(() => {
  const texts = ${kScriptTexts};
  const fragment = new URLSearchParams(location.hash.slice(1));
  const problem = fragment.get("error_description") || fragment.get("error");
  if (problem) {
    document.getElementById("titulo").textContent = texts.title;
    document.getElementById("mensagem").textContent = texts.message;
    const detail = document.getElementById("detalhe");
    detail.textContent = texts.detailPrefix + Array.from(problem).slice(0, texts.maxChars).join("");
    detail.hidden = false;
  }
  if (location.hash) history.replaceState(null, "", location.pathname + location.search);
})();
`;

const kStyle = `
body { font: 16px/1.5 system-ui, sans-serif; margin: 0; min-height: 100vh; display: grid; place-items: center;
       background: #0f1115; color: #e8e8ec; }
main { max-width: 28rem; padding: 2rem; }
h1 { font-size: 1.4rem; margin: 0 0 .75rem; }
#detalhe { color: #f0a0a0; overflow-wrap: anywhere; }
`;

const kContentSecurityPolicy = (async () => {
  const hash = async (text: string) => {
    const digest = await crypto.subtle.digest("SHA-256", new TextEncoder().encode(text));
    return `'sha256-${btoa(String.fromCharCode(...new Uint8Array(digest)))}'`;
  };
  return [
    "default-src 'none'",
    `script-src ${await hash(kPageScript)}`,
    `style-src ${await hash(kStyle)}`,
    "base-uri 'none'",
    "form-action 'none'",
    "frame-ancestors 'none'",
  ].join("; ");
})();

export async function handler(request: Request): Promise<Response> {
  if (request.method !== "GET" && request.method !== "HEAD") {
    return new Response(kTexts.methodNotAllowed, {
      status: 405,
      headers: { allow: "GET, HEAD", "content-type": "text/plain; charset=utf-8" },
    });
  }
  const query = new URL(request.url).searchParams;
  const problem = query.get("error_description") || query.get("error");
  const page = renderPage(problem ? shorten(problem) : null);
  return new Response(request.method === "HEAD" ? null : page, {
    headers: {
      "content-type": "text/html; charset=utf-8",
      "content-security-policy": await kContentSecurityPolicy,
      "x-content-type-options": "nosniff",
      "referrer-policy": "no-referrer",
      "cache-control": "no-store",
    },
  });
}

function shorten(text: string): string {
  return Array.from(text.replace(/[\p{Cc}\s]+/gu, " ").trim()).slice(0, kMaxDetailChars).join("");
}

function renderPage(problem: string | null): string {
  const title = problem === null ? kTexts.confirmedTitle : kTexts.failedTitle;
  const message = problem === null ? kTexts.confirmedMessage : kTexts.failedMessage;
  const detail = problem === null
    ? `<p id="detalhe" hidden></p>`
    : `<p id="detalhe">${escapeHtml(kTexts.detailPrefix + problem)}</p>`;
  return `\uFEFF<!doctype html>
<html lang="pt-BR">
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>${escapeHtml(kTexts.pageTitle)}</title>
<main>
<h1 id="titulo">${escapeHtml(title)}</h1>
<p id="mensagem">${escapeHtml(message)}</p>
${detail}
</main>
<style>${kStyle}</style>
<script>${kPageScript}</script>
</html>
`;
}

function escapeHtml(text: string): string {
  const entities: Record<string, string> = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" };
  return text.replace(/[&<>"']/g, (c) => entities[c]);
}
