import { beforeEach, describe, expect, it, vi } from "vitest";
import { ApiError } from "../../src/api/errors";
import type { PlavexDeps } from "../../src/patientWorkspace/plavexWorkspaceState";
import { createPlavexWorkspaceStore } from "../../src/patientWorkspace/plavexWorkspaceStore";
import { underWrite } from "../../src/ui/clinicalWrite";
import { useSessionStore } from "../../src/state/sessionStore";
import type { SessionUser } from "../../src/state/sessionUser";
import type { ActionBundle, OperatorJob, Proposal, Review, StepRecord, UiSnapshot } from "../../src/patientWorkspace/types";

type Call = { kind: "get" | "post" | "invoke"; path: string; body?: unknown; target?: string };
type Handler = (body: unknown, path: string) => unknown;

/** A scripted service and desktop: handlers keyed by "METHOD path" (prefix match) and by command name. */
function fakes() {
  const calls: Call[] = [];
  const routes = new Map<string, Handler>();
  const commands = new Map<string, Handler>();
  const find = (key: string) => {
    const exact = routes.get(key);
    if (exact) return exact;
    for (const [k, h] of routes) if (key.startsWith(k)) return h;
    return null;
  };
  const run = async (h: Handler | null, body: unknown, path: string) => {
    if (!h) throw new ApiError(404, "not_found", "Not found");
    return h(body, path);
  };
  const deps: PlavexDeps = {
    get: async <T,>(path: string) => {
      calls.push({ kind: "get", path });
      return (await run(find("GET " + path), undefined, path)) as T;
    },
    // As the service's own: a write runs only while the store holds its target in the primitive.
    post: <T,>(target: string, path: string, body?: unknown) =>
      underWrite(target, async () => {
        calls.push({ kind: "post", path, body, target });
        return (await run(find("POST " + path), body, path)) as T;
      }),
    invoke: async <T,>(command: string, args?: Record<string, unknown>) => {
      calls.push({ kind: "invoke", path: command, body: args });
      const h = commands.get(command);
      if (!h) throw new Error(`no ${command}`);
      return (await h(args, command)) as T;
    },
    deviceId: () => "dev-1",
    now: () => new Date("2026-03-01T10:00:00Z"),
    uuid: () => "uuid-1",
  };
  const posts = (path: string) => calls.filter((c) => c.kind === "post" && c.path === path).map((c) => c.body as Record<string, unknown>);
  const invoked = () => calls.filter((c) => c.kind === "invoke").map((c) => c.path);
  return { deps, calls, routes, commands, posts, invoked };
}

const patient = { id: "p1", full_name: "Ada Lovelace", identifier: "MRN1", date_of_birth: "1990-01-01", gender: "Female" };

const bundle = (status = "approved"): ActionBundle => ({
  bundle_id: "b1",
  status,
  version: 3,
  payload_hash: "a".repeat(64),
  selected_intent_ids: ["i1", "i2"],
  intents: [
    { id: "i1", kind: "note", title: "Add plan note", effect: { text: "Plan text" } },
    { id: "i2", kind: "task", title: "Book bloods", effect: { text: "Bloods" } },
  ],
  items: [
    { id: "i1", label: "Plan note", editable_text: "Plan text" },
    { id: "i2", label: "Bloods", editable_text: "Bloods" },
  ],
});

const reviewOf = (over: Partial<Review> = {}): Review => ({
  review_id: "r1",
  version: 7,
  patient,
  phase: "awaiting_approval",
  updated_at: "2026-03-01T09:00:00Z",
  action_bundle: bundle("proposed"),
  ...over,
});

const writeJob = (status: string, over: Partial<OperatorJob> = {}): OperatorJob => ({
  id: "j1",
  job_type: "write",
  status,
  bundle_id: "b1",
  lease_token: status === "queued" ? null : "lease-1",
  lease_expires_at: status === "queued" ? null : "2026-03-01T10:05:00Z",
  ...over,
});

const screen = (hash: string, extra: Partial<UiSnapshot> = {}): UiSnapshot => ({
  snapshot_id: hash,
  screenshot_hash: hash,
  application: "EHR",
  window_title: "Chart",
  section: "notes",
  verified_identifier_kinds: ["name", "mrn"],
  nodes: [{ id: "n1", name: "Plan", editable: true }],
  ...extra,
});

const proposal = (action_id: string, over: Partial<Proposal> = {}): Proposal => ({ action_id, kind: "click", target: { type: "node", node_id: "n1" }, ...over });
const allowedStep = (after: UiSnapshot | null, over: Partial<StepRecord> = {}): StepRecord => ({ decision: { allowed: true }, after_snapshot: after, transition_verified: true, ...over });

beforeEach(() => localStorage.clear());

describe("loading a patient's workspace", () => {
  it("reopens the executing review, remembers it and starts the edits from the bundle's texts", async () => {
    const f = fakes();
    f.routes.set("GET /plavex/patients/p1/reviews?limit=20", () => ({ reviews: [{ id: "r2" }, { id: "r1" }, { id: "gone" }] }));
    f.routes.set("GET /plavex/reviews/r2", () => reviewOf({ review_id: "r2", phase: "reasoning", updated_at: "2026-03-01T09:30:00Z" }));
    f.routes.set("GET /plavex/reviews/r1", () => reviewOf({ phase: "executing" }));
    const store = createPlavexWorkspaceStore(f.deps);
    await store.getState().loadWorkspace("p1");
    expect(store.getState().workspace?.review_id).toBe("r1");
    expect(store.getState().editedBundle).toEqual({ i1: "Plan text", i2: "Bloods" });
    expect(JSON.parse(localStorage.getItem("quorval:plavex-known-reviews")!)).toEqual({ p1: ["r1"] });
    expect(f.posts("/plavex/reviews")).toEqual([]);
  });

  it.each([
    { name: "the list fails", list: () => { throw new ApiError(500, "x", "down"); }, known: ["old"], oldReview: () => reviewOf({ review_id: "old", phase: "complete" }) },
    { name: "the list answers 503", list: () => { throw new ApiError(503, "x", "Service Unavailable"); }, known: [], oldReview: () => null },
    { name: "a listed review cannot be read", list: () => ({ reviews: [{ id: "old" }] }), known: [], oldReview: () => { throw new ApiError(500, "x", "down"); } },
  ])("StartsNoReviewWhenTheReviewsCannotBeRead: $name", async ({ list, known, oldReview }) => {
    localStorage.setItem("quorval:plavex-known-reviews", JSON.stringify({ p1: known }));
    const f = fakes();
    f.routes.set("GET /plavex/patients/p1/reviews", list);
    f.routes.set("GET /plavex/reviews/old", oldReview);
    f.routes.set("POST /plavex/reviews", () => reviewOf({ review_id: "fresh", phase: "acquiring" }));
    const store = createPlavexWorkspaceStore(f.deps);
    await store.getState().loadWorkspace("p1");
    expect(f.posts("/plavex/reviews")).toEqual([]);
    expect(store.getState().workspace).toBeNull();
    expect(store.getState().error).toMatch(/reviews could not be loaded, so a new review was not started/);
  });

  it("opens a known review still open when the list fails", async () => {
    localStorage.setItem("quorval:plavex-known-reviews", JSON.stringify({ p1: ["old"] }));
    const f = fakes();
    f.routes.set("GET /plavex/patients/p1/reviews", () => {
      throw new ApiError(500, "x", "down");
    });
    f.routes.set("GET /plavex/reviews/old", () => reviewOf({ review_id: "old", phase: "awaiting_approval" }));
    const store = createPlavexWorkspaceStore(f.deps);
    await store.getState().loadWorkspace("p1");
    expect(f.posts("/plavex/reviews")).toEqual([]);
    expect(store.getState().workspace?.review_id).toBe("old");
  });

  it("starts one review when the same load is asked twice while it runs", async () => {
    const f = fakes();
    f.routes.set("GET /plavex/patients/p1/reviews", () => ({ reviews: [] }));
    f.routes.set("POST /plavex/reviews", () => reviewOf({ review_id: "fresh", phase: "acquiring" }));
    const store = createPlavexWorkspaceStore(f.deps);
    await Promise.all([store.getState().loadWorkspace("p1"), store.getState().loadWorkspace("p1")]);
    expect(f.posts("/plavex/reviews")).toHaveLength(1);
    await store.getState().loadWorkspace("p1", { startNew: true });
    expect(f.posts("/plavex/reviews")).toHaveLength(2);
  });

  it("refuses a linked review of another patient and shows nothing of it", async () => {
    const f = fakes();
    f.routes.set("GET /plavex/reviews/r9", () => reviewOf({ review_id: "r9", patient: { ...patient, id: "p2" } }));
    const store = createPlavexWorkspaceStore(f.deps);
    await store.getState().loadWorkspace("p1", { reviewId: "r9" });
    expect(store.getState().workspace).toBeNull();
    expect(store.getState().error).toBe("The linked native review belongs to a different patient or task.");
  });

  it("drops the reply of a load that a newer one overtook", async () => {
    const f = fakes();
    let release: (r: Review) => void = () => undefined;
    f.routes.set("GET /plavex/reviews/slow", () => new Promise<Review>((r) => (release = r)));
    f.routes.set("GET /plavex/reviews/fast", () => reviewOf({ review_id: "fast" }));
    const store = createPlavexWorkspaceStore(f.deps);
    const first = store.getState().loadWorkspace("p1", { reviewId: "slow" });
    await store.getState().loadWorkspace("p1", { reviewId: "fast" });
    release(reviewOf({ review_id: "slow" }));
    await first;
    expect(store.getState().workspace?.review_id).toBe("fast");
    expect(store.getState().workspaceLoading).toBe(false);
  });
});

describe("signing off the bundle", () => {
  async function opened() {
    const f = fakes();
    f.routes.set("GET /plavex/reviews/r1", () => reviewOf());
    f.routes.set("POST /plavex/reviews/r1/approve", () => reviewOf({ action_bundle: bundle("approved") }));
    const store = createPlavexWorkspaceStore(f.deps);
    await store.getState().loadWorkspace("p1", { reviewId: "r1" });
    return { f, store };
  }

  it("approving sends the edited text in the intent's effect with the versions the clinician saw", async () => {
    const { f, store } = await opened();
    store.getState().setEditedBundleItem("i1", "Edited plan");
    store.getState().setApprovalNotes("  checked with patient ");
    await store.getState().approveBundle("approved");
    const [body] = f.posts("/plavex/reviews/r1/approve");
    expect(body).toMatchObject({
      decision: "approved",
      review_version: 7,
      bundle_id: "b1",
      bundle_version: 3,
      payload_hash: "a".repeat(64),
      selected_intent_ids: ["i1", "i2"],
      correction: "checked with patient",
    });
    expect((body.edited_intents as { effect: unknown }[]).map((i) => i.effect)).toEqual([{ text: "Edited plan" }, { text: "Bloods" }]);
    expect(store.getState().workspace?.action_bundle?.status).toBe("approved");
  });

  it.each<[string, (b: ActionBundle) => void, string]>([
    [
      "an edited item whose id names no intent",
      (b) => (b.items[0].id = "item-1"),
      "The edited text of “Plan note” cannot be applied to any proposed action, so nothing was approved. Refresh the review and edit it again.",
    ],
    [
      "an edited item whose intent carries no text",
      (b) => (b.intents[0].effect = { code: "X" }),
      "The edited text of “Plan note” cannot be applied to any proposed action, so nothing was approved. Refresh the review and edit it again.",
    ],
  ])("approving refuses %s and sends nothing", async (_name, change, sentence) => {
    const f = fakes();
    const shown = bundle("proposed");
    change(shown);
    f.routes.set("GET /plavex/reviews/r1", () => reviewOf({ action_bundle: shown }));
    f.routes.set("POST /plavex/reviews/r1/approve", () => reviewOf({ action_bundle: bundle("approved") }));
    const store = createPlavexWorkspaceStore(f.deps);
    await store.getState().loadWorkspace("p1", { reviewId: "r1" });
    store.getState().setEditedBundleItem(shown.items[0].id, "Edited plan");
    await store.getState().approveBundle("approved");
    expect(f.posts("/plavex/reviews/r1/approve")).toEqual([]);
    expect(store.getState().error).toBe(sentence);
    expect(store.getState().workspace?.action_bundle?.status).toBe("proposed");
  });

  it("an untouched text that matches no intent does not stand in the way", async () => {
    const f = fakes();
    const shown = bundle("proposed");
    shown.items[1].id = "item-2";
    f.routes.set("GET /plavex/reviews/r1", () => reviewOf({ action_bundle: shown }));
    f.routes.set("POST /plavex/reviews/r1/approve", () => reviewOf({ action_bundle: bundle("approved") }));
    const store = createPlavexWorkspaceStore(f.deps);
    await store.getState().loadWorkspace("p1", { reviewId: "r1" });
    await store.getState().approveBundle("approved");
    expect(f.posts("/plavex/reviews/r1/approve")).toHaveLength(1);
    expect(store.getState().error).toBeNull();
  });

  it("rejecting sends no intents and no note when none was written", async () => {
    const { f, store } = await opened();
    await store.getState().approveBundle("rejected");
    expect(f.posts("/plavex/reviews/r1/approve")[0]).toMatchObject({ decision: "rejected", selected_intent_ids: [], edited_intents: null, correction: null });
  });
});

describe("the evidence panel", () => {
  it("lists fact ids the service did not return as missing", async () => {
    const f = fakes();
    f.routes.set("GET /plavex/reviews/r1", () => reviewOf());
    f.routes.set("GET /plavex/patients/p1/facts?ids=f1,f%2F2", () => ({ facts: [{ id: "f1", fact_type: "lab_result" }] }));
    const store = createPlavexWorkspaceStore(f.deps);
    await store.getState().loadWorkspace("p1", { reviewId: "r1" });
    await store.getState().openEvidencePanel("Low potassium", ["f1", "f/2"]);
    expect(store.getState().evidencePanel).toMatchObject({ loading: false, missingFactIds: ["f/2"], facts: [{ id: "f1" }] });
  });

  it("marks every fact missing and reports the error when the fetch fails", async () => {
    const f = fakes();
    f.routes.set("GET /plavex/reviews/r1", () => reviewOf());
    const store = createPlavexWorkspaceStore(f.deps);
    await store.getState().loadWorkspace("p1", { reviewId: "r1" });
    await store.getState().openEvidencePanel("Claim", ["f1", "f2"]);
    expect(store.getState().evidencePanel?.missingFactIds).toEqual(["f1", "f2"]);
    expect(store.getState().error).toBe("Not found (404)");
  });
});

/** A workspace with an approved bundle and a queued write job, and a desktop that answers the operator commands. */
async function writeSetup(proposals: Proposal[], steps: (StepRecord | ((p: Proposal) => StepRecord))[] = []) {
  const f = fakes();
  f.routes.set("GET /plavex/reviews/r1", () => reviewOf({ action_bundle: bundle("approved"), operator_job: writeJob("queued"), phase: "executing" }));
  f.routes.set("POST /operator/jobs/claim", () => writeJob("leased"));
  f.routes.set("POST /operator/jobs/j1/observations", () => writeJob("running"));
  f.routes.set("POST /operator/jobs/j1/heartbeat", () => writeJob("running"));
  f.routes.set("POST /operator/jobs/j1/next-action", () => {
    const next = proposals.shift();
    if (!next) throw new Error("no more proposals");
    return next;
  });
  f.commands.set("operator_begin", () => ({ status: "leased", completed_intent_ids: [] }));
  f.commands.set("operator_observe_foreground", () => ({ focused_role: "note editor", verified_identifiers: [], snapshot: { status: "running", completed_intent_ids: [] } }));
  f.commands.set("operator_capture_snapshot", () => screen("h0"));
  f.commands.set("operator_snapshot", () => ({ status: "running", completed_intent_ids: ["i1"] }));
  f.commands.set("operator_execute_proposal", (args) => {
    const next = steps.shift();
    if (!next) throw new Error("no more steps");
    return typeof next === "function" ? next((args as { proposal: Proposal }).proposal) : next;
  });
  const store = createPlavexWorkspaceStore(f.deps);
  await store.getState().loadWorkspace("p1", { reviewId: "r1" });
  return { f, store };
}

describe("running an approved bundle", () => {
  it("claims with the immutable manifest and stops at the first commit step without executing it", async () => {
    const { f, store } = await writeSetup(
      [
        proposal("i1:contract:focus", { target: { type: "label", label_aliases: ["Plan"], field: "plan" }, kind: "type" }),
        proposal("i1:contract:save", { commit_boundary: true, expected_transition: { description: "Save the plan note" } }),
      ],
      [allowedStep(screen("h1"))],
    );
    await store.getState().runApprovedBundle();
    expect(f.posts("/operator/jobs/claim")).toEqual([{ device_id: "dev-1", review_id: "r1", job_type: "write" }]);
    const begin = f.calls.find((c) => c.path === "operator_begin")!.body as { manifest: Record<string, unknown> };
    expect(begin.manifest).toMatchObject({
      job_id: "j1",
      bundle_id: "b1",
      patient_id: "p1",
      lease_token: "lease-1",
      lease_expires_at_ms: Date.parse("2026-03-01T10:05:00Z"),
      selected_intent_ids: ["i1", "i2"],
    });
    const executed = f.calls.filter((c) => c.path === "operator_execute_proposal").map((c) => (c.body as { proposal: Proposal }).proposal);
    expect(executed).toEqual([expect.objectContaining({ action_id: "i1:contract:focus", target: { type: "node", node_id: "n1" } })]);
    expect(store.getState().contractRun).toMatchObject({
      intentId: "i1",
      running: false,
      pendingCommit: { actionId: "i1:contract:save", intentId: "i1", description: "Save the plan note" },
      steps: [{ actionId: "i1:contract:focus", field: "plan", verified: true, commitBoundary: false }],
    });
    // Run now stopped at the first intent: the second was never started.
    expect(f.calls.filter((c) => c.path.includes("next-action")).map((c) => (c.body as { goal: { goal_id: string } }).goal.goal_id)).toEqual(["write:i1", "write:i1"]);
    // The contract step's screen went to the service under two verified identifiers.
    const batch = f.posts("/operator/jobs/j1/observations").at(-1)!.batch as Record<string, unknown>;
    expect(batch.patient_identifiers).toEqual([
      { kind: "name", value: "Ada Lovelace", verified: true },
      { kind: "mrn", value: "MRN1", verified: true },
    ]);
  });

  it("the commit step allows exactly the pending action, and another commit action pauses again", async () => {
    const { f, store } = await writeSetup([proposal("i1:contract:save", { commit_boundary: true })]);
    await store.getState().runApprovedBundle();
    expect(store.getState().contractRun?.pendingCommit?.actionId).toBe("i1:contract:save");

    f.routes.set("POST /operator/jobs/j1/next-action", (() => {
      const queue = [proposal("i1:contract:save", { commit_boundary: true }), proposal("i1:contract:sign", { commit_boundary: true })];
      return () => queue.shift();
    })());
    f.commands.set("operator_execute_proposal", () => allowedStep(screen("h2")));
    const result = await store.getState().executeCommitStep();
    expect(result).toBe("paused_for_commit");
    const executed = f.calls.filter((c) => c.path === "operator_execute_proposal").map((c) => (c.body as { proposal: Proposal }).proposal.action_id);
    expect(executed).toEqual(["i1:contract:save"]);
    expect(store.getState().contractRun?.pendingCommit?.actionId).toBe("i1:contract:sign");
    expect(store.getState().contractRun?.steps.map((s) => s.actionId)).toEqual(["i1:contract:save"]);
  });

  it("reports repeated screens to the service and fails at the step limit", async () => {
    const props = Array.from({ length: 40 }, (_, i) => proposal(`step-${i}`));
    const { f, store } = await writeSetup(props, Array.from({ length: 40 }, () => allowedStep(screen("h0"))));
    await store.getState().runApprovedBundle();
    const repeated = f.posts("/operator/jobs/j1/next-action").map((b) => (b.progress as { repeated_snapshots: number }).repeated_snapshots);
    expect(repeated.slice(0, 4)).toEqual([0, 1, 2, 3]);
    expect(store.getState().error).toBe("Operator reached its bounded step limit without completing the goal.");
    expect(store.getState().contractRun?.running).toBe(false);
    expect(store.getState().busy).toBe(false);
  });

  it("stops with the desktop's reason when a step is refused and does not ask the model again", async () => {
    const { f, store } = await writeSetup([proposal("a"), proposal("b")], [{ decision: { allowed: false, reason: "Field outside the approved target." } }]);
    await store.getState().runApprovedBundle();
    expect(store.getState().error).toBe("Field outside the approved target.");
    expect(f.posts("/operator/jobs/j1/next-action")).toHaveLength(1);
  });

  it("an escalation stops the run and says so", async () => {
    const { store } = await writeSetup([proposal("x", { kind: "escalate", rationale: "Allergy banner contradicts the plan." })]);
    await store.getState().runApprovedBundle();
    expect(store.getState().contractRun?.escalation).toBe("Allergy banner contradicts the plan.");
    expect(store.getState().error).toBe("Operator escalated: Allergy banner contradicts the plan.");
  });

  it("a finished intent refreshes the operator status and the run goes on to the next intent", async () => {
    const { f, store } = await writeSetup([proposal("i1:contract:finish", { kind: "finish" }), proposal("i2:contract:save", { commit_boundary: true })], [allowedStep(screen("h1"))]);
    await store.getState().runApprovedBundle();
    expect(f.invoked()).toContain("operator_snapshot");
    expect(store.getState().contractRun).toMatchObject({ intentId: "i2", pendingCommit: { actionId: "i2:contract:save" } });
  });
});

describe("read-back and validation runs", () => {
  const confirmation = screen("h9", { nodes: [{ id: "c1", name: "Letter reference: LT-204" }] });

  it("re-observes the created record and carries its identifier into the receipt", async () => {
    const { f, store } = await writeSetup(
      [proposal("i1:contract:readback", { kind: "read_back", target: { type: "label", label_aliases: ["Letter reference"] } }), proposal("i1:contract:finish", { kind: "finish" })],
      [allowedStep(screen("h10"))],
    );
    f.commands.set("operator_capture_snapshot", () => confirmation);
    await store.getState().claimOperatorJob();
    await store.getState().executeIntent("i1");
    expect(store.getState().contractRun?.readBack).toEqual({ record_identifier: "LT-204", source: "letter reference" });
    const readBackBatch = f.posts("/operator/jobs/j1/observations").find((b) => JSON.stringify(b).includes("read_back"))!;
    expect((readBackBatch.batch as { extracted_records: unknown[] }).extracted_records).toEqual([
      expect.objectContaining({ record_type: "read_back", text: "LT-204", source_section: "letter reference", confidence: 1 }),
    ]);

    f.routes.set("POST /operator/jobs/j1/complete", () => reviewOf({ phase: "complete" }));
    f.commands.set("operator_complete", () => ({ status: "succeeded", outcomes: { i1: { status: "succeeded" } } }));
    await store.getState().completeOperatorJob();
    const items = (f.posts("/operator/jobs/j1/complete")[0].receipt as { items: Record<string, unknown>[] }).items;
    expect(items[0]).toEqual({ status: "succeeded", intent_id: "i1", read_back: { record_identifier: "LT-204", source: "letter reference" } });
  });

  it("a read-back that finds nothing fails the intent", async () => {
    const { store } = await writeSetup([proposal("i1:contract:readback", { kind: "read_back", target: { type: "label", label_aliases: ["Order number"] } })]);
    await store.getState().claimOperatorJob();
    await store.getState().executeIntent("i1");
    expect(store.getState().error).toBe("Read-back could not locate the created record identifier on the confirmation screen.");
  });

  it("records every step of a run under an active validation scenario", async () => {
    localStorage.setItem("quorval:validation-scenario", JSON.stringify({ id: "sc1", environment: "sandbox", capability: "write", approval_mode: "clinician" }));
    const { f, store } = await writeSetup([proposal("i1:contract:type"), proposal("i1:contract:finish", { kind: "finish" })], [allowedStep(screen("h1")), allowedStep(screen("h2"))]);
    f.routes.set("POST /plavex/validation/runs", () => ({}));
    await store.getState().claimOperatorJob();
    await store.getState().executeIntent("i1");
    const [run] = f.posts("/plavex/validation/runs");
    expect(run).toMatchObject({ id: "uuid-1", scenario_id: "sc1", environment: "sandbox", outcome: "succeeded", findings_total: 0 });
    expect((run.steps as Record<string, unknown>[]).map((s) => [s.action_id, s.two_identifiers_verified, s.commit_state])).toEqual([
      ["i1:contract:type", true, "not_applicable"],
      ["i1:contract:finish", true, "not_applicable"],
    ]);
  });

  it("refuses a run whose goal does not match the scenario, and drops an unreadable scenario", async () => {
    localStorage.setItem("quorval:validation-scenario", JSON.stringify({ id: "sc1", environment: "sandbox", capability: "read", approval_mode: "none" }));
    const { f, store } = await writeSetup([proposal("i1:contract:finish", { kind: "finish" })], [allowedStep(screen("h1"))]);
    await store.getState().claimOperatorJob();
    await store.getState().executeIntent("i1");
    expect(store.getState().error).toBe("Active validation scenario capability does not match this operator goal.");
    expect(f.posts("/operator/jobs/j1/next-action")).toEqual([]);

    localStorage.setItem("quorval:validation-scenario", "{broken");
    await store.getState().executeIntent("i1");
    expect(localStorage.getItem("quorval:validation-scenario")).toBeNull();
    expect(store.getState().error).toBeNull();
  });
});

describe("finishing and stopping a job", () => {
  async function leased() {
    const f = fakes();
    f.routes.set("GET /plavex/reviews/r1", () => reviewOf({ action_bundle: bundle("approved"), operator_job: writeJob("running"), phase: "executing" }));
    f.routes.set("POST /operator/jobs/j1/complete", () => reviewOf({ phase: "partial", action_bundle: bundle("approved"), operator_job: writeJob("partial") }));
    f.routes.set("POST /operator/jobs/j1/cancel", () => writeJob("cancelled"));
    const store = createPlavexWorkspaceStore(f.deps);
    await store.getState().loadWorkspace("p1", { reviewId: "r1" });
    return { f, store };
  }

  it("reports an intent that never ran as not attempted", async () => {
    const { f, store } = await leased();
    f.commands.set("operator_complete", () => ({ status: "partial", outcomes: { i1: { status: "succeeded", resulting_ehr_ids: ["E1"] } } }));
    await store.getState().completeOperatorJob();
    const [body] = f.posts("/operator/jobs/j1/complete");
    expect(body.outcome).toBe("partial");
    expect((body.receipt as { items: unknown[] }).items).toEqual([
      { status: "succeeded", resulting_ehr_ids: ["E1"], intent_id: "i1" },
      {
        intent_id: "i2",
        status: "not_attempted",
        resulting_ehr_ids: [],
        observed_postconditions: [],
        screenshot_hashes: [],
        failure: { reason: "No local execution outcome was recorded." },
      },
    ]);
    expect(store.getState().workspace?.phase).toBe("partial");
  });

  it("an emergency stop stops the desktop operator before the service is told", async () => {
    const { f, store } = await leased();
    f.commands.set("operator_emergency_stop", () => ({ status: "stopped" }));
    await store.getState().cancelOperatorJob("   ");
    const order = f.calls.filter((c) => c.path === "operator_emergency_stop" || c.path.endsWith("/cancel")).map((c) => c.path);
    expect(order).toEqual(["operator_emergency_stop", "/operator/jobs/j1/cancel"]);
    expect(f.posts("/operator/jobs/j1/cancel")[0]).toEqual({ reason: "Cancelled from desktop HUD.", lease_token: "lease-1" });
    expect(store.getState().workspace?.phase).toBe("failed");
  });

  it("a failed desktop stop leaves the service job alone and shows why", async () => {
    const { f, store } = await leased();
    f.commands.set("operator_emergency_stop", () => {
      throw new Error("Operator is not running.");
    });
    await store.getState().cancelOperatorJob("Stop");
    expect(f.posts("/operator/jobs/j1/cancel")).toEqual([]);
    expect(store.getState().error).toBe("Operator is not running.");
  });
});

describe("the store's writes go through the write primitive", () => {
  it("a write is refused by the service's own deps unless the primitive holds its target", async () => {
    const { defaultPlavexDeps } = await import("../../src/patientWorkspace/plavexWorkspaceState");
    await expect(defaultPlavexDeps.post("review-approval:r1", "/plavex/reviews/r1/approve", {})).rejects.toThrow(/outside its control: nothing was sent/);
  });

  it("a second press while a write to the same record is in flight sends nothing", async () => {
    const f = fakes();
    let release: (r: Review) => void = () => undefined;
    f.routes.set("GET /plavex/reviews/r1", () => reviewOf());
    f.routes.set("POST /plavex/reviews/r1/approve", () => new Promise<Review>((r) => (release = r)));
    const store = createPlavexWorkspaceStore(f.deps);
    await store.getState().loadWorkspace("p1", { reviewId: "r1" });
    const first = store.getState().approveBundle("approved");
    await store.getState().approveBundle("approved");
    expect(store.getState().error).toBe("This is still being saved: wait for it to finish.");
    release(reviewOf({ action_bundle: bundle("approved") }));
    await first;
    expect(f.posts("/plavex/reviews/r1/approve")).toHaveLength(1);
    expect(f.calls.filter((c) => c.kind === "post").map((c) => c.target)).toEqual(["review-approval:r1"]);
  });

  it.each([
    {
      name: "an approval",
      route: "POST /plavex/reviews/r1/approve",
      act: (s: ReturnType<typeof createPlavexWorkspaceStore>) => s.getState().approveBundle("approved"),
      reply: () => reviewOf({ action_bundle: bundle("approved") }),
    },
    {
      name: "a stop",
      route: "POST /operator/jobs/j1/cancel",
      act: (s: ReturnType<typeof createPlavexWorkspaceStore>) => s.getState().cancelOperatorJob("Stop"),
      reply: () => writeJob("cancelled"),
    },
    {
      name: "a heartbeat",
      route: "POST /operator/jobs/j1/heartbeat",
      act: (s: ReturnType<typeof createPlavexWorkspaceStore>) => s.getState().sendHeartbeat(),
      reply: () => writeJob("running", { heartbeat_at: "2026-03-01T10:01:00Z" }),
    },
  ])("a late answer to $name lands only on the review that asked, not on the one opened since", async ({ route, act, reply }) => {
    const f = fakes();
    let release: (v: unknown) => void = () => undefined;
    f.routes.set("GET /plavex/reviews/r1", () => reviewOf({ operator_job: writeJob("running"), phase: "executing" }));
    f.routes.set("GET /plavex/reviews/r2", () => reviewOf({ review_id: "r2", action_bundle: bundle("proposed") }));
    f.routes.set(route, () => new Promise((r) => (release = r)));
    f.commands.set("operator_emergency_stop", () => ({ status: "stopped" }));
    const store = createPlavexWorkspaceStore(f.deps);
    await store.getState().loadWorkspace("p1", { reviewId: "r1" });
    const late = act(store);
    await vi.waitFor(() => expect(f.calls.some((c) => c.kind === "post")).toBe(true));
    await store.getState().loadWorkspace("p1", { reviewId: "r2" });
    release(reply());
    await late;
    const shown = store.getState().workspace;
    expect(shown?.review_id).toBe("r2");
    expect(shown?.operator_job ?? null).toBeNull();
    expect(shown?.action_bundle?.status).toBe("proposed");
  });
});

describe("the operator's unconfirmed writes", () => {
  const sent = { action_id: "a-save", kind: "click", target: { type: "label", label_aliases: ["Save"] }, commit_boundary: true };
  const attempt = (id: string, patient_id: string) => ({ attempt_id: id, job_id: "j1", bundle_id: "b1", intent_id: "i1", action_id: "a-save", patient_id, sent, evidence: null });

  async function opened(listed: () => unknown) {
    const f = fakes();
    f.routes.set("GET /plavex/reviews/r1", () => reviewOf());
    f.commands.set("operator_uncertain_attempts", listed);
    const store = createPlavexWorkspaceStore(f.deps);
    await store.getState().loadWorkspace("p1", { reviewId: "r1" });
    return { f, store };
  }

  it("lists this patient's and unreadable ones; a failed read is a failure, never none, until a retry reads", async () => {
    let fault: string | null = "database is locked";
    const { store } = await opened(() => {
      if (fault) throw new Error(fault);
      return [attempt("t1", "p1"), attempt("t2", "p2"), { attempt_id: "t3" }];
    });
    await store.getState().loadUncertainAttempts();
    expect(store.getState().uncertain).toEqual({ read: "failed", error: "database is locked" });
    fault = null;
    await store.getState().loadUncertainAttempts();
    const u = store.getState().uncertain;
    expect(u.read === "ready" && u.attempts.map((a) => a.attempt_id)).toEqual(["t1", "t3"]);
  });

  it.each([
    { reached: true, verdict: "committed", visible: true },
    { reached: false, verdict: "not_committed", visible: false },
  ])("the clinician's word (reached: $reached) is stored as evidence, once per press, and the list read again", async ({ reached, verdict, visible }) => {
    let listed = [attempt("t1", "p1")];
    const { f, store } = await opened(() => listed);
    let release: (v: string) => void = () => undefined;
    f.commands.set("operator_reconcile_attempt", () => new Promise<string>((r) => (release = r)));
    await store.getState().loadUncertainAttempts();
    const first = store.getState().resolveUncertainAttempt("t1", reached);
    expect(await store.getState().resolveUncertainAttempt("t1", reached)).toBe("failed");
    listed = [];
    release(verdict);
    expect(await first).toBe(verdict);
    const sentArgs = f.calls.filter((c) => c.path === "operator_reconcile_attempt").map((c) => c.body);
    expect(sentArgs).toEqual([
      {
        attemptId: "t1",
        evidence: { patient_matches: true, scan_complete: true, exact_effect_visible: visible, matching_author: visible, matching_time_window: visible, contradictory_candidate: false },
      },
    ]);
    expect(store.getState().uncertain).toEqual({ read: "ready", attempts: [] });
  });
});

describe("reading the chart", () => {
  it("a traversal whose model never proposes finish fails and leaves the job uncompleted", async () => {
    const f = fakes();
    const readJob: OperatorJob = { id: "j1", job_type: "read", status: "leased", lease_token: "lease-1" };
    f.routes.set("GET /plavex/reviews/r1", () => reviewOf({ action_bundle: null, operator_job: readJob, goal: "Read the chart" }));
    f.routes.set("POST /operator/jobs/j1/observations", () => ({ ...readJob, status: "running" }));
    const queue = [proposal("open-results", { expected_transition: { description: "Results tab", expected_section: "results" } }), proposal("esc", { kind: "escalate", rationale: "Lost" })];
    f.routes.set("POST /operator/jobs/j1/next-action", () => queue.shift());
    f.commands.set("operator_capture_snapshot", () => screen("h0", { ocr_blocks: [{ text: "Ada Lovelace" }, { text: "MRN1" }] }));
    f.commands.set("operator_execute_proposal", () => allowedStep(screen("h1", { ocr_blocks: [{ text: "K 3.1" }] })));
    const store = createPlavexWorkspaceStore(f.deps);
    await store.getState().loadWorkspace("p1", { reviewId: "r1" });
    await store.getState().runAutonomousOperator();
    expect(store.getState().error).toBe("Read traversal ended without a coverage-complete finish action.");
    expect(f.posts("/operator/jobs/j1/complete")).toEqual([]);
    const records = f.posts("/operator/jobs/j1/observations").map((b) => (b.batch as { extracted_records: { title: string; source_section: string }[] }).extracted_records[0]);
    expect(records).toEqual([
      expect.objectContaining({ title: "Observed chart screen", source_section: "current chart" }),
      expect.objectContaining({ title: "Results tab", source_section: "results" }),
    ]);
  });
});

describe("a chart fact", () => {
  it("says whether the service took it, so a failed log keeps the typed fact", async () => {
    const f = fakes();
    const readJob: OperatorJob = { id: "j1", job_type: "read", status: "leased", lease_token: "lease-1" };
    f.routes.set("GET /plavex/reviews/r1", () => reviewOf({ action_bundle: null, operator_job: readJob }));
    f.commands.set("operator_capture_foreground", () => ({ verified_identifiers: [{ kind: "name", value: "Ada Lovelace", verified: true }, { kind: "mrn", value: "MRN1", verified: true }] }));
    let fail = true;
    f.routes.set("POST /operator/jobs/j1/observations", () => {
      if (fail) throw new ApiError(500, "server", "Internal Server Error");
      return readJob;
    });
    const store = createPlavexWorkspaceStore(f.deps);
    await store.getState().loadWorkspace("p1", { reviewId: "r1" });
    expect(await store.getState().addObservation("info", "K 3.1 on 12 Dec")).toBe(false);
    expect(store.getState().workspace?.operator_job?.observations ?? []).toEqual([]);
    fail = false;
    expect(await store.getState().addObservation("info", "K 3.1 on 12 Dec")).toBe(true);
    expect(store.getState().workspace?.operator_job?.observations?.map((o) => o.message)).toEqual(["K 3.1 on 12 Dec"]);
  });
});

describe("the job watcher and the autonomy mode", () => {
  async function queued(mode: string, key = "quorval:plavex-autonomy:u1") {
    useSessionStore.setState({ user: { id: "u1" } as SessionUser });
    localStorage.setItem(key, mode);
    const { f, store } = await writeSetup([proposal("i1:contract:save", { commit_boundary: true })]);
    return { f, store };
  }

  it.each(["plan", "ask"])("in %s mode a poll never claims", async (mode) => {
    const { f, store } = await queued(mode);
    await store.getState().pollOperatorJobs();
    expect(f.posts("/operator/jobs/claim")).toEqual([]);
  });

  it.each(["accept_edits", "auto"])("in %s mode a poll claims and runs up to the commit click", async (mode) => {
    const { f, store } = await queued(mode);
    await store.getState().pollOperatorJobs();
    expect(f.posts("/operator/jobs/claim")).toHaveLength(1);
    expect(f.invoked()).not.toContain("operator_execute_proposal");
    expect(store.getState().contractRun?.pendingCommit?.actionId).toBe("i1:contract:save");
  });

  // The mode is the signed-in clinician's: one another clinician chose on this computer, or one kept
  // with no owner, never lets a poll run the write.
  it.each(["quorval:plavex-autonomy:u2", "quorval:plavex-autonomy"])("an auto mode kept under %s never claims", async (key) => {
    const { f, store } = await queued("auto", key);
    await store.getState().pollOperatorJobs();
    expect(f.posts("/operator/jobs/claim")).toEqual([]);
  });

  it("refuses to run by itself when the mode is not one that allows it", async () => {
    const { f, store } = await queued("ask");
    await store.getState().autoClaimAndRun();
    expect(store.getState().error).toBe(
      'Autonomy invariant violated: auto-execution attempted in "ask" mode; claim and execute must remain explicit clinician clicks.',
    );
    expect(f.posts("/operator/jobs/claim")).toEqual([]);
  });
});
