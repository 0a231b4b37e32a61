// The "auth-confirmed" page: what the server writes, and what Debian's
// Chromium makes of it under its own content security policy.

import assert from "node:assert/strict";
import {
  handler,
  kMaxDetailChars,
  kPageScript,
  kTexts,
} from "../../backend/supabase/functions/auth-confirmed/handler.ts";

const kPageUrl = "http://127.0.0.1/functions/v1/auth-confirmed";
const kHostile = `<img src=x onerror="document.title='pwned'"></p><script>document.title='pwned'</script>'"&`;

async function page(query = ""): Promise<{ response: Response; source: string }> {
  const response = await handler(new Request(kPageUrl + query));
  return { response, source: await response.text() };
}

async function sha256Base64(text: string): Promise<string> {
  const digest = await crypto.subtle.digest("SHA-256", new TextEncoder().encode(text));
  return btoa(String.fromCharCode(...new Uint8Array(digest)));
}

function between(source: string, open: string, close: string): string[] {
  return source.split(open).slice(1).map((rest) => rest.split(close)[0]);
}

Deno.test("the confirmation page reads as its message, even as plain text", async () => {
  const { response, source } = await page();
  assert.equal(response.status, 200);
  assert.equal(response.headers.get("content-type"), "text/html; charset=utf-8");
  assert.equal(response.headers.get("x-content-type-options"), "nosniff");
  assert.equal(response.headers.get("referrer-policy"), "no-referrer");
  // A byte-order mark: the accents survive an answer rewritten without a charset.
  assert.equal(source.codePointAt(0), 0xfeff);
  const markupStarts = source.indexOf("<style>");
  for (const text of [kTexts.confirmedTitle, kTexts.confirmedMessage]) {
    const at = source.indexOf(text);
    assert.ok(at > 0 && at < markupStarts, `"${text}" is not written plainly before the style and script`);
  }
  assert.ok(source.includes('<p id="detalhe" hidden></p>'));
  assert.ok(!source.slice(0, markupStarts).includes(kTexts.failedTitle));
});

Deno.test("the policy admits exactly the page's own script and style", async () => {
  const { response, source } = await page();
  const policy = response.headers.get("content-security-policy") ?? "";
  const directives = new Map(policy.split(/;\s*/).map((d) => [d.split(" ")[0], d.split(" ").slice(1).join(" ")]));
  assert.equal(directives.get("default-src"), "'none'");
  assert.equal(directives.get("base-uri"), "'none'");
  assert.equal(directives.get("form-action"), "'none'");
  assert.equal(directives.get("frame-ancestors"), "'none'");
  const scripts = between(source, "<script>", "</script>");
  const styles = between(source, "<style>", "</style>");
  assert.equal(scripts.length, 1);
  assert.equal(styles.length, 1);
  assert.equal(directives.get("script-src"), `'sha256-${await sha256Base64(scripts[0])}'`);
  assert.equal(directives.get("style-src"), `'sha256-${await sha256Base64(styles[0])}'`);
  assert.ok(!policy.includes("unsafe"));
});

Deno.test("an error on the link is shown as text, never as markup", async (t) => {
  const cases: [string, string, string][] = [
    ["a hostile description", `?error=access_denied&error_description=${encodeURIComponent(kHostile)}`, kHostile],
    ["only an error code", "?error=access_denied", "access_denied"],
    [
      "line breaks and controls folded",
      `?error_description=${encodeURIComponent("Link\r\ninválido\u0000 ou\texpirado")}`,
      "Link inválido ou expirado",
    ],
  ];
  for (const [name, query, shown] of cases) {
    await t.step(name, async () => {
      const { response, source } = await page(query);
      assert.equal(response.status, 200);
      assert.ok(source.includes(kTexts.failedTitle));
      assert.ok(!source.includes(kTexts.confirmedTitle));
      const detail = between(source, '<p id="detalhe">', "</p>");
      assert.equal(detail.length, 1);
      const unescaped = detail[0].replace(
        /&lt;|&gt;|&quot;|&#39;|&amp;/g,
        (e) => ({ "&lt;": "<", "&gt;": ">", "&quot;": '"', "&#39;": "'", "&amp;": "&" })[e]!,
      );
      assert.equal(unescaped, kTexts.detailPrefix + shown);
      assert.ok(!/[<>"']/.test(detail[0]), "markup characters left in the detail");
      assert.equal(between(source, "<script", "</script>").length, 1);
    });
  }
  await t.step("a long description is shortened", async () => {
    const { source } = await page(`?error_description=${"é".repeat(1000)}`);
    const detail = between(source, '<p id="detalhe">', "</p>")[0];
    assert.equal(detail, kTexts.detailPrefix + "é".repeat(kMaxDetailChars));
  });
});

Deno.test("only GET and HEAD are answered", async () => {
  const head = await handler(new Request(kPageUrl, { method: "HEAD" }));
  assert.equal(head.status, 200);
  assert.equal(await head.text(), "");
  const post = await handler(new Request(kPageUrl, { method: "POST", body: "x" }));
  assert.equal(post.status, 405);
  assert.equal(await post.text(), kTexts.methodNotAllowed);
});

Deno.test("the script drops the fragment, which can carry the session's tokens", () => {
  const replaced: unknown[][] = [];
  const elements: Record<string, { textContent: string; hidden?: boolean }> = {
    titulo: { textContent: kTexts.confirmedTitle },
    mensagem: { textContent: kTexts.confirmedMessage },
    detalhe: { textContent: "", hidden: true },
  };
  const run = new Function("location", "history", "document", kPageScript);
  run(
    {
      hash: "#access_token=secret&refresh_token=other&type=signup",
      pathname: "/functions/v1/auth-confirmed",
      search: "?a=1",
    },
    { replaceState: (...args: unknown[]) => replaced.push(args) },
    { getElementById: (id: string) => elements[id] },
  );
  assert.deepEqual(replaced, [[null, "", "/functions/v1/auth-confirmed?a=1"]]);
  assert.equal(elements.titulo.textContent, kTexts.confirmedTitle);
  assert.equal(elements.detalhe.hidden, true);
});

// Debian's Chromium loads the page from a local server and prints the
// document its script leaves behind.
async function renderInChromium(url: string, profile: string): Promise<string> {
  const output = await new Deno.Command("chromium", {
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      `--user-data-dir=${profile}`,
      "--dump-dom",
      url,
    ],
    stdout: "piped",
    stderr: "null",
    signal: AbortSignal.timeout(60_000),
  }).output();
  assert.ok(output.success, "chromium failed");
  return new TextDecoder().decode(output.stdout);
}

Deno.test("in a browser, the policy lets the script run and an error in the fragment stays text", async () => {
  const profile = Deno.env.get("MURMO_BACKEND_TEST_TMP");
  assert.ok(profile, "MURMO_BACKEND_TEST_TMP names a folder for the browser profile");
  const server = Deno.serve({ hostname: "127.0.0.1", port: 0, onListen: () => {} }, handler);
  try {
    const base = `http://127.0.0.1:${server.addr.port}/functions/v1/auth-confirmed`;
    const fragment = await renderInChromium(
      `${base}#error=access_denied&error_code=otp_expired&error_description=${encodeURIComponent(kHostile)}`,
      `${profile}/fragment`,
    );
    // The title changed: the script ran under the policy.
    assert.ok(fragment.includes(kTexts.failedTitle), fragment);
    assert.ok(!fragment.includes("<img") && !fragment.includes("pwned</title>"), fragment);
    assert.ok(fragment.includes(`${kTexts.detailPrefix}&lt;img src=x`), fragment);

    const query = await renderInChromium(
      `${base}?error_description=${encodeURIComponent("<b>negrito</b>")}`,
      `${profile}/query`,
    );
    assert.ok(query.includes(`${kTexts.detailPrefix}&lt;b&gt;negrito&lt;/b&gt;`), query);
    assert.ok(!query.includes("<b>"), query);
  } finally {
    await server.shutdown();
  }
});
