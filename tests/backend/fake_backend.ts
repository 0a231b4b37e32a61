// Starts tests/fake_backend/server.py on 127.0.0.1 and talks to its control
// routes, like fake_backend.h does for the C++ tests.
//
//     const backend = await FakeBackend.start();
//     try { await backend.configure({ stt: { status: 500 } }); ... } finally { await backend.stop(); }

const kServerScript = new URL("../fake_backend/server.py", import.meta.url).pathname;
const kStartTimeoutMs = 10_000;

export interface ReceivedRequest {
  method: string;
  path: string;
  query: string;
  headers: [string, string][];
  body_size: number;
  body?: string;
  key?: string | null;
  model?: string | null;
  prompt?: string | null;
  file?: { filename: string; content_type: string; size: number; sha256: string } | null;
}

export class FakeBackend {
  private seen = 0;

  private constructor(private readonly process: Deno.ChildProcess, readonly port: number) {}

  static async start(): Promise<FakeBackend> {
    const process = new Deno.Command("python3", { args: [kServerScript], stdout: "piped", stderr: "inherit" }).spawn();
    const reader = process.stdout.pipeThrough(new TextDecoderStream()).getReader();
    let firstLine = "";
    const timer = setTimeout(() => process.kill("SIGKILL"), kStartTimeoutMs);
    try {
      while (!firstLine.includes("\n")) {
        const { done, value } = await reader.read();
        if (done) throw new Error("the fake backend ended before reporting its port");
        firstLine += value;
      }
    } finally {
      clearTimeout(timer);
      await reader.cancel();
    }
    return new FakeBackend(process, JSON.parse(firstLine.split("\n")[0]).port);
  }

  get baseUrl(): string {
    return `http://127.0.0.1:${this.port}`;
  }

  url(path: string): string {
    return this.baseUrl + path;
  }

  // Merges `values` into the server's configuration (top-level members replace).
  async configure(values: Record<string, unknown>): Promise<void> {
    await this.control("POST", "/_test/config", JSON.stringify(values));
  }

  // What the backend routes received, oldest first.
  requests(): Promise<ReceivedRequest[]> {
    return this.control("GET", "/_test/requests");
  }

  // What arrived since the last call.
  async newRequests(): Promise<ReceivedRequest[]> {
    const all = await this.requests();
    const fresh = all.slice(this.seen);
    this.seen = all.length;
    return fresh;
  }

  async stop(): Promise<void> {
    this.process.kill("SIGTERM");
    await this.process.status;
  }

  private async control<T>(method: string, path: string, body?: string): Promise<T> {
    const answer = await fetch(this.url(path), { method, body });
    if (answer.status !== 200) throw new Error(`fake backend control ${path} answered ${answer.status}`);
    return await answer.json();
  }
}

export function header(request: ReceivedRequest, name: string): string | undefined {
  return request.headers.find(([key]) => key.toLowerCase() === name.toLowerCase())?.[1];
}
