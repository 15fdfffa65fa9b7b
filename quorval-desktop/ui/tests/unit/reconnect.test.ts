import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createStreamReconnector, runLiveStream } from "../../src/api/reconnect";
import { readStreamWithStall, stallMessage } from "../../src/api/streams";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("createStreamReconnector", () => {
  it("AbortsAQuietStream45SecondsAfterTheLastCommentOnceHeartbeatsWereSeen", () => {
    const r = createStreamReconnector({ seen: false });
    const c = r.open();
    vi.advanceTimersByTime(10_000);
    c.onMeta({ type: "comment", text: "ping" });
    vi.advanceTimersByTime(44_999);
    expect(c.signal.aborted).toBe(false);
    vi.advanceTimersByTime(1);
    expect(c.signal.aborted).toBe(true);
  });

  it("LeavesAStreamThatNeverSentAHeartbeatAlone", () => {
    const r = createStreamReconnector({ seen: false });
    const c = r.open();
    c.onMeta({ type: "open" });
    c.onMeta({ type: "frame", event: "message", lastEventId: "" });
    vi.advanceTimersByTime(200_000);
    expect(c.signal.aborted).toBe(false);
  });

  it("CarriesTheHeartbeatFlagAcrossReconnections", () => {
    const flag = { seen: false };
    const r = createStreamReconnector(flag);
    r.open().onMeta({ type: "frame", id: "1", event: "message", lastEventId: "1" });
    expect(flag.seen).toBe(true);
    const second = r.open();
    vi.advanceTimersByTime(45_000);
    expect(second.signal.aborted).toBe(true);
  });

  it("BacksOffThroughTheTableAndRepeatsTheLastStep", () => {
    const r = createStreamReconnector({ seen: false });
    const waits: number[] = [];
    let last = Date.now();
    const reconnect = () => {
      waits.push(Date.now() - last);
      last = Date.now();
      if (waits.length < 7) {
        r.open().end();
        r.retryLater(reconnect);
      }
    };
    r.open().end();
    r.retryLater(reconnect);
    vi.advanceTimersByTime(200_000);
    expect(waits).toEqual([1000, 2000, 5000, 10000, 30000, 30000, 30000]);
  });

  it("ResetsTheBackOffAfterAnEventOrASteadyConnection", () => {
    const r = createStreamReconnector({ seen: false });
    const reconnect = vi.fn();
    for (let i = 0; i < 3; i++) {
      r.open().end();
      r.retryLater(reconnect);
      vi.runOnlyPendingTimers();
    }
    const delivered = r.open();
    delivered.progressed();
    delivered.end();
    r.retryLater(reconnect);
    vi.advanceTimersByTime(999);
    expect(reconnect).toHaveBeenCalledTimes(3);
    vi.advanceTimersByTime(1);
    expect(reconnect).toHaveBeenCalledTimes(4);

    r.open().end();
    r.retryLater(reconnect);
    vi.runOnlyPendingTimers();
    const steady = r.open();
    vi.advanceTimersByTime(15_000);
    steady.end();
    r.retryLater(reconnect);
    vi.advanceTimersByTime(1000);
    expect(reconnect).toHaveBeenCalledTimes(6);
  });

  it("WaitsAtLeastTheServersRetryValue", () => {
    const r = createStreamReconnector({ seen: false });
    const c = r.open();
    c.onMeta({ type: "retry", ms: 7000 });
    c.end();
    const reconnect = vi.fn();
    r.retryLater(reconnect);
    vi.advanceTimersByTime(6999);
    expect(reconnect).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(reconnect).toHaveBeenCalled();
  });

  it("DoesNothingAfterStop", () => {
    const r = createStreamReconnector({ seen: false });
    const c = r.open();
    const reconnect = vi.fn();
    r.retryLater(reconnect);
    r.stop();
    r.retryLater(reconnect);
    vi.advanceTimersByTime(100_000);
    expect(reconnect).not.toHaveBeenCalled();
    expect(c.signal.aborted).toBe(true);
    expect(r.stopped()).toBe(true);
  });
});

describe("runLiveStream", () => {
  it("RetriesWithACappedDoublingDelayAndFailsWithTheLastErrorAfterMaxRetries", async () => {
    const starts: number[] = [];
    const t0 = Date.now();
    const run = runLiveStream({
      signal: new AbortController().signal,
      connect: async () => {
        starts.push(Date.now() - t0);
        throw new Error(`drop ${starts.length}`);
      },
      onEvent: () => undefined,
      terminal: () => false,
      retryable: () => true,
      maxRetries: 5,
    });
    const settled = run.catch((e: Error) => e.message);
    await vi.advanceTimersByTimeAsync(100_000);
    expect(await settled).toBe("drop 6");
    expect(starts).toEqual([0, 1000, 3000, 7000, 15000, 25000]);
  });

  it("EndsAfterATerminalEventAndIgnoresEventsOfAnEndedAttempt", async () => {
    let stale: ((e: string) => void) | undefined;
    const seen: string[] = [];
    let attempt = 0;
    const run = runLiveStream<string>({
      signal: new AbortController().signal,
      connect: async (deliver) => {
        attempt++;
        if (attempt === 1) {
          stale = deliver;
          deliver("first");
          return;
        }
        stale!("late");
        deliver("done");
      },
      onEvent: (e) => seen.push(e),
      terminal: (e) => e === "done",
      retryable: () => true,
    });
    await vi.advanceTimersByTimeAsync(1000);
    await run;
    expect(seen).toEqual(["first", "done"]);
  });

  it("FailsAtOnceWithAnErrorThatIsNotRetryable", async () => {
    const fatal = new Error("forbidden");
    await expect(
      runLiveStream({
        signal: new AbortController().signal,
        connect: async () => {
          throw fatal;
        },
        onEvent: () => undefined,
        terminal: () => false,
        retryable: (e) => e !== fatal,
      }),
    ).rejects.toBe(fatal);
  });

  it("EndsNormallyWhenAbortedDuringTheWait", async () => {
    const ac = new AbortController();
    const connect = vi.fn(async () => undefined);
    const run = runLiveStream({ signal: ac.signal, connect, onEvent: () => undefined, terminal: () => false, retryable: () => true });
    await vi.advanceTimersByTimeAsync(500);
    ac.abort();
    await expect(run).resolves.toBeUndefined();
    expect(connect).toHaveBeenCalledTimes(1);
  });
});

describe("readStreamWithStall", () => {
  function controlledBody() {
    let controller!: ReadableStreamDefaultController<Uint8Array>;
    const cancelled = vi.fn();
    const body = new ReadableStream<Uint8Array>({ start: (c) => void (controller = c), cancel: cancelled });
    return { body, controller, cancelled };
  }

  it("FailsWhenNoChunkArrivesWithinTheLimitAndCancelsTheBody", async () => {
    const { body, controller, cancelled } = controlledBody();
    const chunks: number[] = [];
    const read = readStreamWithStall(body, (c) => chunks.push(c.length), undefined, 1000).catch((e: Error) => e.message);
    controller.enqueue(new Uint8Array(3));
    await vi.advanceTimersByTimeAsync(999);
    controller.enqueue(new Uint8Array(4));
    await vi.advanceTimersByTimeAsync(999);
    expect(chunks).toEqual([3, 4]);
    await vi.advanceTimersByTimeAsync(1);
    expect(await read).toBe(stallMessage);
    expect(cancelled).toHaveBeenCalled();
  });

  it("FailsWithAnAbortErrorWhenAbortedDuringARead", async () => {
    const { body } = controlledBody();
    const ac = new AbortController();
    const read = readStreamWithStall(body, () => undefined, ac.signal);
    ac.abort();
    await expect(read).rejects.toMatchObject({ name: "AbortError", message: "Stream aborted" });
  });

  it("ResolvesWhenTheBodyEnds", async () => {
    const { body, controller } = controlledBody();
    const read = readStreamWithStall(body, () => undefined);
    controller.enqueue(new Uint8Array(1));
    controller.close();
    await expect(read).resolves.toBeUndefined();
  });
});
