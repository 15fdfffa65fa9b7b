import { act } from "react";

/**
 * Waits until `check` passes, letting the screen update only inside act: a wait outside it lets
 * React apply updates unseen, and the test may judge a screen that has not settled.
 */
export async function until(check: () => void, { timeout = 3000, step = 10 } = {}): Promise<void> {
  for (let waited = 0; ; waited += step) {
    try {
      check();
      return;
    } catch (e) {
      if (waited >= timeout) throw e;
    }
    await act(() => new Promise((r) => setTimeout(r, step)));
  }
}

/** Lets the screen run for `ms` inside act. */
export const pass = (ms = 0) => act(() => new Promise<void>((r) => setTimeout(r, ms)));
