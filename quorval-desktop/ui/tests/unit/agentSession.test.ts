import { actionsLocked } from "../../src/agentSession/bloodReviewRules";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { StreamMeta } from "../../src/api/client";
import { ApiError } from "../../src/api/errors";
import type { StreamReconnector } from "../../src/api/reconnect";
import { AgentSessionController, sessionMessages } from "../../src/agentSession/sessionController";
import type { SessionDeps } from "../../src/agentSession/sessionTypes";
import { underWrite } from "../../src/ui/clinicalWrite";

interface OpenStream {
  path: string;
  lastEventId?: string;
  send(value: unknown, id?: string): void;
  end(): void;
  fail(e: unknown): void;
}

function harness(routes: Record<string, unknown | ((body?: unknown) => unknown)>) {
  const streams: OpenStream[] = [];
  const retries: (() => void)[] = [];
  const posts: { path: string; body: unknown }[] = [];
  const gets: string[] = [];
  const delivered: string[] = [];
  const paused = new Set<string>();
  const calls: string[] = [];
  const answer = async (key: string, body?: unknown) => {
    const route = routes[key];
    const value = typeof route === "function" ? (route as (b?: unknown) => unknown)(body) : route;
    if (value instanceof Error) throw value;
    if (value === undefined) throw new ApiError(404, "not_found", "Not Found");
    return value;
  };
  const deps: SessionDeps = {
    get: async (path) => (gets.push(path), answer("GET " + path)) as never,
    // As the service's own: a write runs only while the controller holds its target in the primitive.
    post: (target, path, body) => underWrite(target, async () => (posts.push({ path, body }), answer("POST " + path, body))) as never,
    streamGet: (path, onJson, _signal, options) =>
      new Promise<void>((resolve, reject) => {
        streams.push({
          path,
          lastEventId: options.lastEventId,
          send: (value, id) => {
            options.onMeta?.({ type: "frame", id, event: "message", lastEventId: id ?? "" } as StreamMeta);
            onJson(value);
          },
          end: resolve,
          fail: reject,
        });
      }),
    createReconnector: (): StreamReconnector => {
      let stopped = false;
      return {
        open: () => ({ signal: new AbortController().signal, onMeta: () => undefined, progressed: () => undefined, end: () => undefined }),
        retryLater: (cb) => void (!stopped && retries.push(cb)),
        stop: () => void (stopped = true),
        stopped: () => stopped,
      };
    },
    deliverComputerRequest: async (s, r) => void delivered.push(`${s}:${r}`),
    pauseComputerSession: async (s) => void (paused.add(s), calls.push("pause:" + s)),
    resumeComputerSession: (s) => void (paused.delete(s), calls.push("resume:" + s)),
    isComputerSessionPaused: (s) => paused.has(s),
    postScreenObservation: async () => ({ posted: false, reason: "capture_failed", message: "no access" }),
    resolveApproval: async () => null,
    approveBatch: async (ids) => ({ resolved: ids.slice(1), failed: 1, total: ids.length }),
    timezone: () => "Europe/London",
    isHidden: () => false,
    frame: (cb) => cb(),
  };
  return { deps, streams, retries, posts, gets, delivered, paused, calls };
}

const flush = () => new Promise((r) => setTimeout(r, 0));

beforeEach(() => vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] }));
afterEach(() => vi.useRealTimers());

describe("agent session", () => {
  it("ResumesARunningSessionFromItsCursorAndAnswersAComputerRequestOnlyOnce", async () => {
    const record = {
      session_id: "s1",
      status: "running",
      streaming: true,
      stream_cursor: 3,
      events: [
        { type: "user_message", text: "Book it", seq: 0 },
        { type: "computer_request", request_id: "old", seq: 1 },
        { type: "text", text: "Working", seq: 2 },
      ],
    };
    const h = harness({ "GET /harness/sessions/s1": record });
    const c = new AgentSessionController(h.deps, { sessionId: "s1", freshlyCreated: false, patientId: null, mode: "ask" });
    c.start();
    await flush();
    expect(h.streams).toHaveLength(1);
    expect(h.streams[0].path).toBe("/harness/sessions/s1/stream?deltas=1");
    expect(h.streams[0].lastEventId).toBe("2");
    expect(c.getState()).toMatchObject({ ready: true, status: "running", connection: "live" });
    // Events from the record never trigger a computer request.
    expect(h.delivered).toEqual([]);

    h.streams[0].send({ type: "computer_request", request_id: "r1" }, "3");
    h.streams[0].send({ type: "approvals", pending: { a1: { action: "browser:act" } } });
    expect(h.delivered).toEqual(["s1:r1"]);
    expect(Object.keys(c.getState().pendingApprovals)).toEqual(["a1"]);

    // The stream drops; the record still runs; the replayed request is not answered again.
    h.streams[0].end();
    await flush();
    expect(c.getState().connection).toBe("reconnecting");
    h.retries.shift()!();
    await flush();
    expect(h.streams[1].lastEventId).toBe("3");
    h.streams[1].send({ type: "computer_request", request_id: "r1" }, "3");
    h.streams[1].send({ type: "text", text: "Booked", seq: 4 });
    h.streams[1].send({ type: "status", status: "completed" });
    expect(h.delivered).toEqual(["s1:r1"]);
    expect(c.getState()).toMatchObject({ status: "completed", connection: "closed", pendingApprovals: {} });
    expect(c.getState().items.filter((i) => i.kind === "event").length).toBe(4);
    c.dispose();
  });

  it.each([
    [404, sessionMessages.noLongerLive],
    [403, sessionMessages.lostContact],
  ])("EndsTheLiveViewWhenTheRecordAnswers %s After A Drop", async (status, message) => {
    let answer: unknown = { session_id: "s1", status: "running", events: [] };
    const h = harness({ "GET /harness/sessions/s1": () => answer });
    const c = new AgentSessionController(h.deps, { sessionId: "s1", freshlyCreated: false, patientId: null, mode: null });
    c.start();
    await flush();
    answer = new ApiError(status, "x", "gone");
    h.streams[0].end();
    await flush();
    h.retries.shift()!();
    await flush();
    expect(c.getState()).toMatchObject({ status: "failed", connection: "closed", error: message });
    c.dispose();
  });

  it("BacksOffAgainWhenTheRecordCannotBeReadForAServerReason", async () => {
    let answer: unknown = { session_id: "s1", status: "running", events: [] };
    const h = harness({ "GET /harness/sessions/s1": () => answer });
    const c = new AgentSessionController(h.deps, { sessionId: "s1", freshlyCreated: false, patientId: null, mode: null });
    c.start();
    await flush();
    answer = new ApiError(503, "x", "down");
    h.streams[0].fail(new TypeError("net"));
    await flush();
    h.retries.shift()!();
    await flush();
    expect(h.retries).toHaveLength(1);
    answer = { session_id: "s1", status: "completed", events: [{ type: "done", seq: 0 }] };
    h.retries.shift()!();
    await flush();
    expect(c.getState()).toMatchObject({ status: "completed", connection: "closed", error: null });
    expect(h.streams).toHaveLength(1);
    c.dispose();
  });

  it.each([
    [404, sessionMessages.notFound],
    [500, "Server broke"],
    [503, "Server broke"],
  ])("ShowsALoadFailureOf %s, never a failed run, and reads it again on Retry", async (status, message) => {
    const routes: Record<string, unknown> = { "GET /harness/sessions/s1": new ApiError(status, "x", "Server broke") };
    const h = harness(routes);
    const c = new AgentSessionController(h.deps, { sessionId: "s1", freshlyCreated: false, patientId: null, mode: null });
    c.start();
    await flush();
    expect(c.getState()).toMatchObject({ ready: true, loadFailed: true, error: message });
    expect(c.getState().status).not.toBe("failed");
    routes["GET /harness/sessions/s1"] = { session_id: "s1", status: "completed", events: [{ type: "text", text: "done", seq: 0 }] };
    c.reload();
    expect(c.getState()).toMatchObject({ ready: false, loadFailed: false, error: null });
    await flush();
    expect(c.getState()).toMatchObject({ ready: true, loadFailed: false, status: "completed", error: null });
    c.dispose();
  });

  it("IgnoresAnActivitySummaryBehindTheModelAndRefreshesWhenItMovesOn", async () => {
    let activity: unknown = { session_id: "s1", stream_cursor: 1, activity_version: 1, status: "idle" };
    let record: unknown = { session_id: "s1", status: "idle", stream_cursor: 2, events: [{ type: "text", text: "a", seq: 0 }, { type: "text", text: "b", seq: 1 }] };
    const h = harness({ "GET /harness/sessions/s1": () => record, "GET /harness/sessions/s1/activity": () => activity });
    const c = new AgentSessionController(h.deps, { sessionId: "s1", freshlyCreated: false, patientId: null, mode: null });
    c.start();
    await flush();
    await flush();
    expect(h.gets.filter((g) => g.endsWith("/activity"))).toHaveLength(1);
    expect(h.gets.filter((g) => g === "/harness/sessions/s1")).toHaveLength(1);

    activity = { session_id: "s1", stream_cursor: 3, activity_version: 2, status: "idle" };
    record = { session_id: "s1", status: "idle", stream_cursor: 3, events: [{ type: "text", text: "a", seq: 0 }, { type: "text", text: "b", seq: 1 }, { type: "text", text: "c", seq: 2 }] };
    await c.check();
    expect(c.getState().items).toHaveLength(3);

    // A running session found by a check opens the stream.
    activity = { session_id: "s1", stream_cursor: 3, activity_version: 3, status: "running" };
    record = { ...(record as object), status: "running" };
    await c.check();
    expect(h.streams).toHaveLength(1);
    expect(c.getState().connection).toBe("live");
    c.dispose();
  });

  it("StopsCheckingAfterAClientRefusal", async () => {
    const h = harness({
      "GET /harness/sessions/s1": { session_id: "s1", status: "idle", events: [] },
      "GET /harness/sessions/s1/activity": new ApiError(405, "x", "no"),
    });
    const c = new AgentSessionController(h.deps, { sessionId: "s1", freshlyCreated: false, patientId: null, mode: null });
    c.start();
    await flush();
    await flush();
    await c.check();
    expect(h.gets.filter((g) => g.endsWith("/activity"))).toHaveLength(1);
    c.dispose();
  });

  it("StopsTheServiceTurnAndResumesRequestsBeforeSendingInAPausedSession", async () => {
    const h = harness({
      "GET /harness/sessions/s1": { session_id: "s1", status: "idle", events: [] },
      "GET /harness/sessions/s1/activity": { session_id: "s1", stream_cursor: 0, activity_version: 1, status: "idle" },
      "POST /harness/sessions/s1/stop": new ApiError(409, "x", "Nothing running"),
      "POST /harness/sessions/s1/messages": { streaming: false, status: "queued" },
    });
    h.paused.add("s1");
    const c = new AgentSessionController(h.deps, { sessionId: "s1", freshlyCreated: false, patientId: null, mode: null });
    c.start();
    await flush();
    // A caller holding messages back learns whether the service took this one.
    await expect(c.send("  Please book the follow-up  ")).resolves.toBe(true);
    expect(h.posts.map((p) => p.path)).toEqual(["/harness/sessions/s1/stop", "/harness/sessions/s1/messages"]);
    expect(h.posts[1].body).toEqual({ prompt: "Please book the follow-up", timezone: "Europe/London" });
    expect(h.calls).toEqual(["resume:s1"]);
    expect(c.getState()).toMatchObject({ busy: false, queued: true, status: "running", connection: "live", error: null });
    expect(c.getState().items.map((i) => (i.kind === "user" ? i.text : i.kind))).toEqual(["Please book the follow-up"]);
    expect(h.streams[0].path).toBe("/harness/sessions/s1/stream");

    await c.steer("also call them");
    expect(h.posts.at(-1)!.body).toEqual({ prompt: "also call them", timezone: "Europe/London", steer: true });
    c.dispose();
  });

  it("CreatesTheSessionOnDemandAndNotesAServiceThatCannotBindThePatient", async () => {
    const h = harness({
      "POST /harness/sessions": { session_id: "new1", patient_id: null, status: "idle" },
      "POST /harness/sessions/new1/messages": new ApiError(500, "x", ""),
    });
    const c = new AgentSessionController(h.deps, { sessionId: null, freshlyCreated: false, patientId: "p1", mode: "ask" });
    c.start();
    await expect(c.send("hello")).resolves.toBe(false);
    expect(h.posts[0].body).toEqual({ mode: "ask", scope: null, patient_id: "p1" });
    expect(c.getState()).toMatchObject({ sessionId: "new1", bindingUnsupported: true, busy: false, error: sessionMessages.sendFailed });
    // The message the service did not take does not stay in the thread looking sent.
    expect(c.getState().items.filter((i) => i.kind === "user")).toEqual([]);
    c.dispose();
  });

  it("StopsTheTurnAndPausesComputerRequestsTogether", async () => {
    let stopAnswer: unknown = {};
    const h = harness({
      "GET /harness/sessions/s1": { session_id: "s1", status: "awaiting_user", events: [] },
      "POST /harness/sessions/s1/stop": () => stopAnswer,
    });
    const c = new AgentSessionController(h.deps, { sessionId: "s1", freshlyCreated: false, patientId: null, mode: null });
    c.start();
    await flush();
    await c.stop();
    expect(h.calls).toEqual(["pause:s1"]);
    expect(c.getState().error).toBeNull();
    stopAnswer = new ApiError(409, "x", "idle");
    await c.stop();
    expect(c.getState().error).toBeNull();
    stopAnswer = new TypeError("offline");
    await c.stop();
    expect(c.getState().error).toBe(sessionMessages.stopFailed);
    c.dispose();
  });

  it("StopGoesThroughTheWritePrimitiveOncePerSession", async () => {
    let release: (v: unknown) => void = () => undefined;
    const h = harness({
      "GET /harness/sessions/s1": { session_id: "s1", status: "running", events: [] },
      "POST /harness/sessions/s1/stop": () => new Promise((r) => (release = r)),
    });
    const c = new AgentSessionController(h.deps, { sessionId: "s1", freshlyCreated: false, patientId: null, mode: null });
    c.start();
    await flush();
    const first = c.stop();
    // A second press while the first stop is in flight sends nothing and says nothing failed.
    await c.stop();
    expect(c.getState().error).toBeNull();
    release({});
    await first;
    expect(h.posts.map((p) => p.path)).toEqual(["/harness/sessions/s1/stop"]);
    // The service's own write runs only under a held target: made around the primitive, nothing is sent.
    const { defaultSessionDeps } = await import("../../src/agentSession/useAgentSession");
    await expect(defaultSessionDeps.post("session-stop:s1", "/harness/sessions/s1/stop")).rejects.toThrow(/outside its control: nothing was sent/);
    c.dispose();
  });

  it("StopsAWorkflowRunAfterItsStepInsteadOfTheTurnWhenTheSessionBelongsToOne", async () => {
    let cancel: unknown = new TypeError("offline");
    const h = harness({
      "GET /harness/sessions/s1": { session_id: "s1", status: "running", events: [] },
      "GET /plavex/workflows/runs?workflow_id=w1": {
        runs: [
          { id: "old", session_id: "s1", status: "completed" },
          { id: "other", session_id: "s2", status: "running" },
          { id: "run7", session_id: "s1", status: "running" },
        ],
      },
      "POST /plavex/workflows/runs/run7/cancel": () => cancel,
    });
    const c = new AgentSessionController(h.deps, { sessionId: "s1", freshlyCreated: false, patientId: null, mode: null, workflowId: "w1" });
    c.start();
    await flush();
    await flush();
    expect(c.getState().workflowRunId).toBe("run7");
    await c.stop();
    // A cancel that did not reach the service says so: the run goes on.
    expect(c.getState().stoppingRun).toBe(false);
    expect(c.getState().error).toBe(sessionMessages.stopFailed);
    cancel = {};
    await c.stop();
    expect(h.posts.map((p) => p.path)).toEqual(["/plavex/workflows/runs/run7/cancel", "/plavex/workflows/runs/run7/cancel"]);
    expect(h.posts[1].body).toEqual({});
    expect(c.getState().stoppingRun).toBe(true);
    expect(c.getState().error).toBeNull();
    expect(h.calls).toEqual([]);
    h.streams[0].send({ type: "status", status: "cancelled" });
    expect(c.getState().stoppingRun).toBe(false);
    expect(h.gets.filter((g) => g.startsWith("/plavex/workflows/runs"))).toHaveLength(1);
    c.dispose();
  });

  it("RemovesApprovedRequestsAndReportsThoseABatchCouldNotResolve", async () => {
    const h = harness({
      "GET /harness/sessions/s1": {
        session_id: "s1",
        status: "awaiting_user",
        events: [],
        pending_approvals: { a: { action: "browser:act", summary: "x" }, b: { action: "browser:act" }, c: { action: "draft_note" } },
      },
    });
    const c = new AgentSessionController(h.deps, { sessionId: "s1", freshlyCreated: false, patientId: null, mode: null });
    c.start();
    await flush();
    await c.resolveApproval("a", "rejected");
    expect(Object.keys(c.getState().pendingApprovals)).toEqual(["b", "c"]);
    await c.approveAll(["b", "c"]);
    expect(Object.keys(c.getState().pendingApprovals)).toEqual(["b"]);
    expect(c.getState().error).toBe("1 of 2 staged actions could not be resolved — they may already have been decided.");
    expect(c.getState().items.map((i) => (i.kind === "approval_resolved" ? `${i.decision}:${i.action}` : i.kind))).toEqual([
      "rejected:browser:act",
      "approved:draft_note",
    ]);
    c.dispose();
  });

  it("AddsANoticeWhenTheScreenCouldNotBeCaptured", async () => {
    const h = harness({ "GET /harness/sessions/s1": { session_id: "s1", status: "running", events: [] } });
    const c = new AgentSessionController(h.deps, { sessionId: "s1", freshlyCreated: false, patientId: null, mode: null });
    c.start();
    await flush();
    h.streams[0].send({ type: "screen_capture_requested", request_id: "q1", seq: 0 });
    await flush();
    const card = c.getState().items.find((i) => i.kind === "card");
    expect(card).toMatchObject({ title: "Couldn't capture the screen", bullets: ["Check Accessibility permission for Quorval in System Settings."] });
    c.dispose();
  });

  it("FollowsTheBloodReviewFromStageEventsAndTheReviewRecord", async () => {
    const h = harness({
      "GET /harness/sessions/s1": { session_id: "s1", status: "running", events: [] },
      "GET /harness/blood-reviews/br1": { review_id: "br1", status: "awaiting_approval", current_stage: "plan", stage_outputs: { identify: { ok: true } }, last_error: null, ehr_patient_id: "e9" },
      "POST /harness/blood-reviews/br1/dismiss": {},
    });
    const c = new AgentSessionController(h.deps, { sessionId: "s1", freshlyCreated: false, patientId: null, mode: null });
    c.start();
    await flush();
    h.streams[0].send({ type: "blood_review_stage", review_id: "br1", stage: "identify", status: "completed", summary: "Jane Doe", seq: 0 });
    h.streams[0].send({ type: "blood_review_stage", review_id: "br1", stage: "bogus", seq: 1 });
    await flush();
    expect(c.getState().bloodReview).toMatchObject({
      reviewId: "br1",
      status: "awaiting_approval",
      currentStage: "plan",
      ehrPatientId: "e9",
      stages: { identify: { status: "completed", summary: "Jane Doe", output: { ok: true } } },
    });
    await c.dismissBloodReview("br1");
    expect(c.getState().bloodReview?.status).toBe("dismissed");
    c.dispose();
  });

  it("KnowsABloodReviewsStateOnlyFromAnAnsweredReadAndReadsAgainOnRetry", async () => {
    let fail = true;
    const h = harness({
      "GET /harness/sessions/s1": { session_id: "s1", status: "running", events: [] },
      "GET /harness/blood-reviews/br1": () => (fail ? new ApiError(500, "boom", "Internal Server Error") : { review_id: "br1", status: "awaiting_approval" }),
    });
    const c = new AgentSessionController(h.deps, { sessionId: "s1", freshlyCreated: false, patientId: null, mode: null });
    c.start();
    await flush();
    h.streams[0].send({ type: "blood_review_stage", review_id: "br1", stage: "identify", status: "completed", seq: 0 });
    await flush();
    // The stage the events reported stays; the review's own state is not known.
    expect(c.getState().bloodReview).toMatchObject({ read: "failed", stages: { identify: { status: "completed" } } });
    expect(actionsLocked(c.getState().bloodReview)).toBe(true);
    fail = false;
    c.retryBloodReview();
    expect(c.getState().bloodReview?.read).toBe("pending");
    await flush();
    expect(c.getState().bloodReview).toMatchObject({ read: "answered", status: "awaiting_approval" });
    c.dispose();
  });
});
