import { describe, expect, it, vi } from "vitest";
import { ApiError } from "../../src/api/errors";
import {
  ComputerRequestDispatcher,
  PausedSessions,
  observeScreen,
  observationNotice,
  pausedSessionsKey,
  refusal,
  runDesktopTaskWatcher,
  screenText,
  truncationMarker,
  type ClaimReply,
  type DispatcherDeps,
  type ResultBody,
} from "../../src/agentSession/computerRequests";

function memoryStorage(initial?: string) {
  const data = new Map<string, string>();
  if (initial !== undefined) data.set(pausedSessionsKey, initial);
  return { getItem: (k: string) => data.get(k) ?? null, setItem: (k: string, v: string) => void data.set(k, v), data };
}

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => ((resolve = res), (reject = rej)));
  return { promise, resolve, reject };
}

function setup(over: Partial<DispatcherDeps> = {}) {
  const posts: ResultBody[] = [];
  const invokes: { command: string; args: Record<string, unknown> }[] = [];
  const sleeps: number[] = [];
  const deps: DispatcherDeps = {
    deviceId: "dev-1",
    claim: vi.fn(async (): Promise<ClaimReply> => ({ token: "tk", operation: "click", arguments: { x: 1 } })),
    postResult: vi.fn(async (_s, _r, body) => void posts.push(body)),
    invoke: vi.fn(async (command, args) => {
      invokes.push({ command, args });
      if (command === "computer_request") throw "General app control currently requires the macOS desktop build.";
      return null;
    }),
    sleep: async (ms) => void sleeps.push(ms),
    paused: new PausedSessions(memoryStorage()),
    ...over,
  };
  return { dispatcher: new ComputerRequestDispatcher(deps), deps, posts, invokes, sleeps };
}

describe("computer request delivery", () => {
  it("ClaimsRunsAndReportsTheDesktopFailureAsTheResultError", async () => {
    const { dispatcher, posts, invokes, deps } = setup();
    await dispatcher.respond("s1", "r1");
    expect(deps.claim).toHaveBeenCalledWith("s1", "r1", "dev-1");
    expect(invokes).toEqual([{ command: "computer_request", args: { sessionId: "s1", requestId: "r1", operation: "click", arguments: { x: 1 } } }]);
    expect(posts).toEqual([{ token: "tk", result: {}, error: "General app control currently requires the macOS desktop build." }]);
  });

  it("CutsALongDesktopErrorToItsFirstThousandCharacters", async () => {
    const { dispatcher, posts } = setup({ invoke: async () => Promise.reject("x".repeat(1500)) });
    await dispatcher.respond("s1", "r1");
    expect(posts[0].error).toHaveLength(1000);
  });

  it("DeliversTheSameRequestOnceWhenAnnouncedTwice", async () => {
    const { dispatcher, deps } = setup({ invoke: async () => ({ ok: true }) });
    const a = dispatcher.respond("s1", "r1");
    const b = dispatcher.respond("s1", "r1");
    expect(b).toBe(a);
    await a;
    await dispatcher.respond("s1", "r1");
    expect(deps.claim).toHaveBeenCalledTimes(1);
  });

  it("DoesNotClaimRequestsOfAPausedSession", async () => {
    const { dispatcher, deps } = setup();
    await dispatcher.cancel("s1");
    await dispatcher.respond("s1", "r1");
    expect(deps.claim).not.toHaveBeenCalled();
    dispatcher.resume("s1");
    await dispatcher.respond("s1", "r1");
    expect(deps.claim).toHaveBeenCalledTimes(1);
  });

  it("PostsTheRefusalWhenAPauseArrivesDuringTheClaim", async () => {
    const claim = deferred<ClaimReply>();
    const { dispatcher, posts, invokes } = setup({ claim: () => claim.promise });
    const delivery = dispatcher.respond("s1", "r1");
    await dispatcher.cancel("s1");
    claim.resolve({ token: "tk", operation: "click", arguments: {} });
    await delivery;
    expect(invokes.map((i) => i.command)).toEqual(["computer_cancel"]);
    expect(invokes[0].args).toEqual({ sessionId: "s1" });
    expect(posts).toEqual([{ token: "tk", result: refusal }]);
  });

  it.each([
    ["retries network failures twice, 300 ms and 600 ms apart", [new TypeError("net"), new TypeError("net")], 3, [300, 600], null],
    ["retries a server error", [new ApiError(502, "x", "bad gateway")], 2, [300], null],
    ["passes on a client error at once", [new ApiError(422, "x", "bad")], 1, [], "bad"],
    ["gives up after three posts", [new TypeError("a"), new TypeError("b"), new TypeError("c")], 3, [300, 600], "c"],
  ])("ResultPost %s", async (_name, failures, posts, sleeps, thrown) => {
    const queue = [...failures];
    const postResult = vi.fn(async () => {
      const next = queue.shift();
      if (next) throw next;
    });
    const s = setup({ postResult });
    const outcome = s.dispatcher.respond("s1", "r1").then(
      () => null,
      (e: Error) => e.message,
    );
    expect(await outcome).toBe(thrown);
    expect(postResult).toHaveBeenCalledTimes(posts);
    expect(s.sleeps).toEqual(sleeps);
  });
});

describe("paused sessions", () => {
  it("LoadsStringIdsAndIgnoresUnreadableStorage", () => {
    expect(new PausedSessions(memoryStorage('["a", 3, "b"]')).has("b")).toBe(true);
    expect(new PausedSessions(memoryStorage('["a", 3, "b"]')).has("3")).toBe(false);
    expect(new PausedSessions(memoryStorage("{not json")).has("a")).toBe(false);
  });

  it("KeepsTheLast128IdsInStorage", () => {
    const storage = memoryStorage();
    const paused = new PausedSessions(storage);
    for (let i = 0; i < 130; i++) paused.add(`s${i}`);
    const stored = JSON.parse(storage.data.get(pausedSessionsKey)!) as string[];
    expect(stored).toHaveLength(128);
    expect(stored[0]).toBe("s2");
    paused.delete("s129");
    expect(JSON.parse(storage.data.get(pausedSessionsKey)!)).not.toContain("s129");
  });

  it("WorksInMemoryWhenStorageWritesFail", () => {
    const paused = new PausedSessions({ getItem: () => null, setItem: () => { throw new Error("quota"); } });
    paused.add("s1");
    expect(paused.has("s1")).toBe(true);
  });
});

describe("desktop task watcher", () => {
  it("DeliversPendingRequestsPausesStoppedOnesAndEndsWhenDisabled", async () => {
    const delivered: string[] = [];
    const paused: string[] = [];
    const hold = deferred<void>();
    const connects: number[] = [];
    const controller = new AbortController();
    await runDesktopTaskWatcher(controller.signal, {
      connect: async (onEvent) => {
        connects.push(1);
        onEvent({ pending: [{ session_id: "s1", request_id: "r1" }, { session_id: "s2", request_id: 5 }] });
        onEvent({ stopped: ["s1", "s3"] });
        hold.resolve();
        onEvent({ enabled: false });
      },
      deliver: async (s, r) => {
        delivered.push(`${s}:${r}`);
        await hold.promise;
      },
      pause: (s) => void paused.push(s),
      log: () => undefined,
      retryDelay: () => 0,
    });
    expect(delivered).toEqual(["s1:r1"]);
    expect(paused).toEqual(["s1"]);
    expect(connects).toHaveLength(1);
  });

  it("ReconnectsAfterOrdinaryEndsAndStopsWithAWarningOnAClientError", async () => {
    const logs: string[] = [];
    let attempts = 0;
    const delays: number[] = [];
    await runDesktopTaskWatcher(new AbortController().signal, {
      connect: async () => {
        attempts += 1;
        if (attempts === 2) throw new TypeError("offline");
        if (attempts === 3) throw new ApiError(403, "forbidden", "Not allowed");
      },
      deliver: async () => undefined,
      pause: () => undefined,
      log: (_l, t) => void logs.push(t),
      retryDelay: (n) => (delays.push(n), 0),
    });
    expect(attempts).toBe(3);
    expect(delays).toEqual([0, 1]);
    expect(logs).toEqual(["Desktop task connection: Not allowed"]);
  });

  it("PausesEverySessionItSawWhenTornDownAndLogsNothing", async () => {
    const controller = new AbortController();
    const paused: string[] = [];
    const logs: string[] = [];
    const run = runDesktopTaskWatcher(controller.signal, {
      connect: (onEvent, signal) =>
        new Promise((_, reject) => {
          onEvent({ pending: [{ session_id: "s1", request_id: "r1" }] });
          signal.addEventListener("abort", () => reject(new DOMException("Stream aborted", "AbortError")));
        }),
      deliver: async () => Promise.reject(new Error("claim failed")),
      pause: (s) => void paused.push(s),
      log: (_l, t) => void logs.push(t),
    });
    await new Promise((r) => setTimeout(r, 0));
    controller.abort();
    await run;
    expect(paused).toEqual(["s1"]);
    expect(logs).toEqual(["Desktop task delivery: claim failed"]);
  });
});

describe("screen observation", () => {
  const snapshot = {
    application: "EMIS Web",
    window_title: null,
    screenshot_hash: "h".repeat(200),
    verified_identifier_kinds: ["name", "mrn"],
    nodes: [{ value: "  Jane Doe ", name: "ignored" }, { value: " ", name: " Allergies " }, { value: null, name: "" }],
    ocr_blocks: [{ text: " MRN " }, { text: "" }, { text: "123" }],
  };

  it("BuildsTheTextFromNodesThenOcrBlocks", () => {
    expect(screenText(snapshot)).toBe("Jane Doe\nAllergies\nMRN 123");
  });

  it("CutsAnOverlongTextToExactlyTheLimitIncludingTheMarker", () => {
    const text = screenText({ nodes: [{ value: "a".repeat(60001) }] });
    expect(text).toHaveLength(60000);
    expect(text.endsWith("\n" + truncationMarker)).toBe(true);
    expect(screenText({ nodes: [{ value: "a".repeat(60000) }] })).toHaveLength(60000);
  });

  it("SendsOnlyVerifiedIdentifiersOfTheBoundPatient", async () => {
    const bodies: Record<string, unknown>[] = [];
    const captured: unknown[] = [];
    const outcome = await observeScreen(
      {
        desktop: true,
        getPatient: async () => ({ full_name: "Jane Doe", identifier: "123", date_of_birth: "1980-01-01" }),
        capture: async (args) => (captured.push(args), snapshot),
        post: async (_s, body) => void bodies.push(body),
      },
      "s1",
      "r1",
      "p1",
    );
    expect(outcome).toEqual({ posted: true });
    expect(captured[0]).toEqual({
      patientId: "p1",
      section: null,
      identifiers: [
        { kind: "name", value: "Jane Doe", verified: false },
        { kind: "mrn", value: "123", verified: false },
        { kind: "dob", value: "1980-01-01", verified: false },
      ],
    });
    expect(bodies[0]).toMatchObject({
      request_id: "r1",
      foreground_app: "EMIS Web",
      window_title: "",
      patient_identifiers: { name: "Jane Doe", identifier: "123" },
    });
    expect(bodies[0].screenshot_hash).toHaveLength(128);
  });

  it.each([
    ["outside the desktop", { desktop: false }, { posted: false, reason: "not_desktop" }],
    ["no verified kinds", { capture: async () => ({ nodes: [] }) }, { posted: true }],
    ["a failed capture", { capture: async () => Promise.reject("Accessibility is off.") }, { posted: false, reason: "capture_failed", message: "Accessibility is off." }],
    ["a stale request", { post: async () => Promise.reject(new ApiError(404, "x", "gone")) }, { posted: false, reason: "stale" }],
    ["a failed post", { post: async () => Promise.reject(new ApiError(500, "x", "Server broke")) }, { posted: false, reason: "post_failed", message: "Server broke" }],
  ])("ReportsTheOutcomeFor %s", async (_name, over, expected) => {
    const bodies: Record<string, unknown>[] = [];
    const outcome = await observeScreen(
      {
        desktop: true,
        getPatient: async () => Promise.reject(new Error("no patient")),
        capture: async () => snapshot,
        post: async (_s, body) => void bodies.push(body),
        ...over,
      },
      "s1",
      "r1",
      "p1",
    );
    expect(outcome).toEqual(expected);
    if (outcome.posted) expect(bodies[0].patient_identifiers).toBeNull();
  });

  it("ShowsANoticeOnlyForFailuresTheUserCanActOn", () => {
    expect(observationNotice({ posted: false, reason: "capture_failed", message: "x" })?.bullets).toEqual([
      "Check Accessibility permission for Quorval in System Settings.",
    ]);
    expect(observationNotice({ posted: false, reason: "post_failed", message: "Server broke" })?.bullets).toEqual(["Server broke"]);
    expect(observationNotice({ posted: false, reason: "stale" })).toBeNull();
    expect(observationNotice({ posted: false, reason: "not_desktop" })).toBeNull();
  });
});
