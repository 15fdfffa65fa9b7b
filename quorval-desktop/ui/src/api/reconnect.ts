import type { StreamMeta } from "./client";

export const streamBackoffMs = [1000, 2000, 5000, 10000, 30000];
export const stallLimitMs = 45000;
const steadyConnectionMs = 15000;

export interface HeartbeatFlag {
  seen: boolean;
}

export interface StreamConnection {
  signal: AbortSignal;
  onMeta(meta: StreamMeta): void;
  progressed(): void;
  end(): void;
}

export interface StreamReconnector {
  open(): StreamConnection;
  retryLater(reconnect: () => void): void;
  stop(): void;
  stopped(): boolean;
}

/**
 * Reconnection of one server-sent event stream. The stall timer only aborts a connection once
 * the server has proven it sends heartbeats (a comment or an id), so a quiet stream that never
 * promised any is left to the read stall of `streamGet`.
 */
export function createStreamReconnector(heartbeatSeen: HeartbeatFlag): StreamReconnector {
  let attempts = 0;
  let serverRetryMs = 0;
  let isStopped = false;
  let current: AbortController | undefined;
  let stallTimer: ReturnType<typeof setTimeout> | undefined;
  let retryTimer: ReturnType<typeof setTimeout> | undefined;

  const disarm = () => {
    clearTimeout(stallTimer);
    stallTimer = undefined;
  };

  return {
    open() {
      const controller = new AbortController();
      current = controller;
      const startedAt = Date.now();
      let delivered = false;
      const arm = () => {
        disarm();
        stallTimer = setTimeout(() => {
          if (heartbeatSeen.seen) controller.abort();
        }, stallLimitMs);
      };
      arm();
      return {
        signal: controller.signal,
        onMeta(meta) {
          if (meta.type === "comment" || (meta.type === "frame" && meta.id !== undefined)) heartbeatSeen.seen = true;
          if (meta.type === "retry") serverRetryMs = meta.ms;
          if (!controller.signal.aborted && !isStopped) arm();
        },
        progressed() {
          delivered = true;
        },
        end() {
          disarm();
          if (delivered || Date.now() - startedAt >= steadyConnectionMs) attempts = 0;
        },
      };
    },
    retryLater(reconnect) {
      if (isStopped) return;
      const table = streamBackoffMs[Math.min(attempts, streamBackoffMs.length - 1)];
      const wait = Math.max(table, serverRetryMs);
      attempts += 1;
      clearTimeout(retryTimer);
      retryTimer = setTimeout(() => {
        if (!isStopped) reconnect();
      }, wait);
    },
    stop() {
      isStopped = true;
      current?.abort();
      disarm();
      clearTimeout(retryTimer);
    },
    stopped: () => isStopped,
  };
}

export interface LiveStreamOptions<E> {
  signal: AbortSignal;
  connect(deliver: (event: E) => void, signal: AbortSignal): Promise<void>;
  onEvent(event: E): void;
  terminal(event: E): boolean;
  retryable(error: unknown): boolean;
  maxRetries?: number;
  retryDelay?(attempt: number): number;
}

function waitOrAbort(ms: number, signal: AbortSignal): Promise<void> {
  return new Promise((resolve) => {
    if (signal.aborted) return resolve();
    const timer = setTimeout(done, ms);
    function done() {
      clearTimeout(timer);
      signal.removeEventListener("abort", done);
      resolve();
    }
    signal.addEventListener("abort", done, { once: true });
  });
}

/** Runs a stream until a terminal event or an abort, reconnecting with a capped back-off. */
export async function runLiveStream<E>(options: LiveStreamOptions<E>): Promise<void> {
  const { signal } = options;
  const maxRetries = options.maxRetries ?? 8;
  let counter = 0;
  let remembered: unknown = new Error("The live connection ended before the run settled.");
  while (!signal.aborted) {
    let current = true;
    let sawTerminal = false;
    try {
      await options.connect((event) => {
        if (!current || signal.aborted) return;
        options.onEvent(event);
        if (options.terminal(event)) sawTerminal = true;
      }, signal);
    } catch (error) {
      if (!options.retryable(error)) {
        current = false;
        throw error;
      }
      remembered = error;
    }
    current = false;
    if (sawTerminal || signal.aborted) return;
    if (counter >= maxRetries) throw remembered;
    const delay = options.retryDelay ? options.retryDelay(counter) : Math.min(1000 * 2 ** counter, 10000);
    await waitOrAbort(delay, signal);
    counter += 1;
  }
}
