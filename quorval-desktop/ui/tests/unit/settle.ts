import { act } from "react";

/**
 * Waits until `check` passes (returning what it returns), letting the screen update only inside
 * act: a wait outside it lets React apply updates unseen, and the test may judge a screen that has
 * not settled. Takes what `vi.waitFor` takes.
 */
export async function until<T>(check: () => T | Promise<T>, options: number | { timeout?: number; interval?: number } = {}): Promise<T> {
  const { timeout = 3000, interval = 10 } = typeof options === "number" ? { timeout: options } : options;
  // What a press or a render already started (a reply, a rejection) lands inside act first.
  await act(async () => undefined);
  for (let waited = 0; ; waited += interval) {
    try {
      return await check();
    } catch (e) {
      if (waited >= timeout) throw e;
    }
    await act(() => new Promise((r) => setTimeout(r, interval)));
  }
}

/** Lets the screen run for `ms` inside act. */
export const pass = (ms = 0) => act(() => new Promise<void>((r) => setTimeout(r, ms)));
