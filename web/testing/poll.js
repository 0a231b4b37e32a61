// Bounded polling for tests: waits until a condition holds instead of
// sleeping for a guessed time.
import { setTimeout as sleep } from "node:timers/promises";

// Resolves with the first truthy value of check() (which may be async);
// rejects after `timeout` ms, naming what was awaited and the last value.
export async function until(check, { timeout = 10_000, interval = 20, what = "a condition" } = {}) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    last = await check();
    if (last) return last;
    if (Date.now() > deadline) {
      throw new Error(`timed out after ${timeout} ms waiting for ${what}; last: ${JSON.stringify(last)}`);
    }
    await sleep(interval);
  }
}
