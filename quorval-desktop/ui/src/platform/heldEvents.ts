import type { Unsubscribe } from "./platform";

type Subscribe<T> = (cb: (payload: T) => void) => Promise<Unsubscribe>;

/**
 * A desktop event handled by a part of the frame that loads as a script of its own. The event is
 * listened to from start-up and kept until a handler is there, so one that arrives while the
 * handler's script is still loading (a recording handed over by the teach window) is not lost.
 */
export interface HeldEvent<T> {
  /** Subscribes at once; a second call is a no-op. */
  start(): void;
  /** Attaches a handler (starting the subscription if nobody did): what arrived before it is delivered first, in order, then each new one. */
  listen(cb: (payload: T) => void): Unsubscribe;
  /** Forgets what is kept (the user whose events they were has gone). */
  drop(): void;
}

/** Keeps at most `cap` events while no handler is attached; the oldest go first. */
export function holdEvent<T>(subscribe: Subscribe<T>, cap = 16): HeldEvent<T> {
  const kept: T[] = [];
  const handlers = new Set<(payload: T) => void>();
  let started = false;

  const hand = (payload: T) => {
    for (const h of [...handlers]) {
      try {
        h(payload);
      } catch {
        // One handler's failure is its own.
      }
    }
  };

  // While kept ones wait for their flush, a new one queues behind them: order is arrival order.
  const deliver = (payload: T) => {
    if (handlers.size > 0 && kept.length === 0) return hand(payload);
    kept.push(payload);
    if (kept.length > cap) kept.shift();
  };

  // Kept events go to the handlers there when the flush runs: a handler that mounted and unmounted
  // at once (a component's effect run twice) does not take them away with it.
  const flush = () => {
    while (kept.length && handlers.size) hand(kept.shift() as T);
  };

  const start = () => {
    if (started) return;
    started = true;
    subscribe(deliver).catch(() => {
      started = false;
    });
  };

  return {
    start,
    listen(cb) {
      start();
      handlers.add(cb);
      if (kept.length) queueMicrotask(flush);
      return () => {
        handlers.delete(cb);
      };
    },
    drop() {
      kept.length = 0;
    },
  };
}
