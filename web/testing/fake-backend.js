// tests/fake_backend/server.py on a free port of 127.0.0.1, for one test file.
import { spawn } from "node:child_process";
import { once } from "node:events";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

const kServer = fileURLToPath(new URL("../../tests/fake_backend/server.py", import.meta.url));
const kStartTimeoutMs = 10_000;

// Resolves to {url, configure(values), requests(), close()} once the server
// listens. requests() lists what the backend routes received, oldest first.
export async function startFakeBackend(initialConfig = {}) {
  const child = spawn("python3", [kServer, "--port", "0"], { stdio: ["ignore", "pipe", "inherit"] });
  const lines = createInterface({ input: child.stdout });
  const timer = setTimeout(() => child.kill(), kStartTimeoutMs);
  const [first] = await Promise.race([
    once(lines, "line"),
    once(child, "exit").then(() => {
      throw new Error("the fake backend ended before it listened");
    }),
  ]);
  clearTimeout(timer);
  const url = `http://127.0.0.1:${JSON.parse(first).port}`;

  async function control(method, path, body) {
    const response = await fetch(url + path, { method, body: body === undefined ? undefined : JSON.stringify(body) });
    return response.json();
  }

  const backend = {
    url,
    configure: (values) => control("POST", "/_test/config", values),
    requests: () => control("GET", "/_test/requests"),
    close: async () => {
      if (child.exitCode === null) {
        child.kill();
        await once(child, "exit");
      }
    },
  };
  await backend.configure(initialConfig);
  return backend;
}
