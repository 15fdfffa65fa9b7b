import { createContext, useContext } from "react";
import { useStore } from "zustand";
import type { StoreApi } from "zustand/vanilla";
import { userMap, userRecordStore } from "../ui/stores";
import type { Patient } from "../patients";
import { isApiError } from "../api/errors";
import { onUserScopeEnd } from "../state/userScope";
import { useSessionStore } from "../state/sessionStore";
import { clinicalWrite, runClinicalWrite } from "../ui/clinicalWrite";
import {
  consentMode,
  distinctKinds,
  editedIntents,
  unappliedEditsText,
  initialEdits,
  isContractAction,
  locateReadBack,
  patientIdentifiers,
  phaseForJob,
  pickOpenReview,
  readAutonomy,
  readKnownReviews,
  rememberReview,
  resolveLabel,
  storeErrorText,
  verifiedIdentifiers,
  writeAutonomy,
} from "./rules";
import type {
  ClinicalFact,
  ContractRun,
  Identifier,
  JobObservation,
  OperatorGoal,
  OperatorJob,
  OperatorStatus,
  Progress,
  Proposal,
  ReadBack,
  Review,
  StepRecord,
  UiSnapshot,
  UncertainAttempt,
} from "./types";
import {
  defaultPlavexDeps,
  type IntentResult,
  type LoopOutcome,
  type PlavexDeps,
  type PlavexWorkspaceState,
} from "./plavexWorkspaceState";

const enc = encodeURIComponent;
const reviewPath = (id: string) => `/plavex/reviews/${enc(id)}`;
const jobPath = (id: string, action: string) => `/operator/jobs/${enc(id)}/${action}`;

export const operatorMessages = {
  stopped: "The operator was stopped.",
  noQueuedJob: "No queued operator job is available for this review.",
  missingManifest: "Claimed write job is missing its immutable manifest or lease.",
  scenarioMismatch: "Active validation scenario capability does not match this operator goal.",
  needsLease: "Model-directed operator requires an active lease.",
  readBackMissing: "Read-back could not locate the created record identifier on the confirmation screen.",
  noVerifiedScreen: "Operator did not return a verified screen observation.",
  stepLimit: "Operator reached its bounded step limit without completing the goal.",
  leaseMissing: "The operator lease is missing.",
  twoIdentifiers: "Contract verification requires two visible patient identifiers.",
  intentMissing: "Approved intent is missing from the bundle.",
  traversalIdentifiers: "Autonomous traversal requires two visible patient identifiers.",
  noChartText: "Native OCR did not recover chart text from the foreground EHR.",
  noFinish: "Read traversal ended without a coverage-complete finish action.",
  claimRead: "Claim the read job before submitting chart observations.",
  factIdentifiers: "The foreground EHR did not expose two matching patient identifiers; acquisition stopped.",
  noHeartbeatLease: "The operator job has no active lease token.",
  noCompleteLease: "The operator lease is missing; completion is blocked.",
  bundleMissing: "The approved bundle is missing.",
  linkedOther: "The linked native review belongs to a different patient or task.",
  reviewsUnread: "This patient's reviews could not be loaded, so a new review was not started: one may be awaiting your approval. Try again.",
  defaultEscalation: "The operator escalated to the clinician.",
};

export const uncertainMessages = {
  unreadable: "The desktop's answer about unconfirmed writes could not be read.",
  notStored: "Your answer about this write was not saved on this computer.",
};

/**
 * What the clinician found on looking at the record, as the journal takes it: the chart is the
 * patient's and was looked at in full; the write is there (it reached the record) or is not.
 */
function clinicianEvidence(reached: boolean) {
  return {
    patient_matches: true,
    scan_complete: true,
    exact_effect_visible: reached,
    matching_author: reached,
    matching_time_window: reached,
    contradictory_candidate: false,
  };
}

const validationKey = "quorval:validation-scenario";

interface Scenario {
  id: string;
  environment: string;
  capability: string;
  approval_mode: string;
}

function readScenario(): Scenario | null {
  let raw: string | null = null;
  try {
    raw = localStorage.getItem(validationKey);
  } catch {
    return null;
  }
  if (!raw) return null;
  try {
    const v = JSON.parse(raw) as Scenario;
    if (v && typeof v === "object" && typeof v.id === "string") return v;
  } catch {
    // fall through to the removal below
  }
  try {
    localStorage.removeItem(validationKey);
  } catch {
    // nothing more to do
  }
  return null;
}

function withJob(review: Review, job: OperatorJob | null | undefined): Review {
  if (!job) return review;
  return { ...review, operator_job: job, phase: phaseForJob(job.status) };
}

/** What a batch says of the screen it came from: a snapshot, or a foreground reply. */
type Screen = { application?: string | null; window_title?: string | null; screenshot_hash?: string | null };

interface Foreground extends Screen {
  focused_role?: string | null;
  verified_identifiers?: Identifier[];
}

interface LoopContract {
  allowed: string[];
  onStep(proposal: Proposal, step: StepRecord): void;
}

/** The signed-in clinician, whose autonomy mode is read and written (nobody: "ask"). */
const signedInUser = (): string | null => useSessionStore.getState().user?.id ?? null;

export function createPlavexWorkspaceStore(deps: PlavexDeps = defaultPlavexDeps): StoreApi<PlavexWorkspaceState> {
  let loadSeq = 0;
  let polling = false;
  let running = false;
  let watcher: ReturnType<typeof setInterval> | null = null;
  // Set while the open workspace came from a review link: such a workspace is not watched.
  let linked = false;
  let inflight: { key: string; promise: Promise<void> } | null = null;
  let uncertainSeq = 0;

  return userRecordStore<PlavexWorkspaceState>((set, get) => {
    const fail = (error: unknown) => set({ error: storeErrorText(error) });

    // Operations may overlap (a Stop pressed while the loop runs): busy holds until the last ends.
    let busyCount = 0;
    const enter = () => set({ busy: ++busyCount > 0, error: null });
    const leave = () => set({ busy: --busyCount > 0 });
    // Set by Stop: the loop of the job it stopped ends at its next step.
    let stoppedJob: string | null = null;

    /** Runs one operation under the busy flag; failures end it and become the error text. */
    async function guarded<T>(work: () => Promise<T>, onFail: T): Promise<T> {
      enter();
      try {
        return await work();
      } catch (e) {
        fail(e);
        return onFail;
      } finally {
        leave();
      }
    }

    const review = () => get().workspace;
    const job = () => get().workspace?.operator_job ?? null;
    const identifiers = (): Identifier[] => (review() ? patientIdentifiers(review()!.patient) : []);
    // An answer lands only on the review that asked for it: a reply arriving after the workspace
    // moved to another review (a new one started, a linked one opened) is dropped.
    const putJob = (next: OperatorJob | null | undefined, askedFor: string) => {
      const r = review();
      if (r && next && r.review_id === askedFor) set({ workspace: withJob(r, next) });
    };
    const putReview = (next: Review, resetEdits: boolean) => {
      if (review()?.review_id !== next.review_id) return;
      set(resetEdits ? { workspace: next, editedBundle: initialEdits(next) } : { workspace: next });
    };
    // Every write of the store goes through the write primitive, held under the record it writes
    // (one in flight per record; the service's own write refuses to run outside it).
    const write = <T,>(target: string, path: string, body?: unknown): Promise<T> => clinicalWrite(target, () => deps.post<T>(target, path, body));

    async function postBatch(
      snapshot: Screen | null,
      section: string,
      ids: Identifier[],
      nodes: unknown[],
      records: Record<string, unknown>[],
    ): Promise<void> {
      const j = job()!;
      const askedFor = review()!.review_id;
      const reply = await write<OperatorJob>("operator-observations:" + j.id, jobPath(j.id, "observations"), {
        lease_token: j.lease_token,
        batch: {
          patient_id: review()!.patient.id,
          observed_at: deps.now().toISOString(),
          screen_context: { application: snapshot?.application ?? null, window_title: snapshot?.window_title ?? null, section },
          patient_identifiers: ids,
          accessibility_nodes: nodes,
          extracted_records: records,
          screenshot_hash: snapshot?.screenshot_hash ?? null,
        },
      });
      putJob(reply, askedFor);
    }

    /** Observations of a contract step are accepted only with a lease and two patient identifiers on screen. */
    async function postVerified(snapshot: UiSnapshot, records: Record<string, unknown>[]): Promise<void> {
      if (!job()?.lease_token) throw new Error(operatorMessages.leaseMissing);
      const ids = verifiedIdentifiers(snapshot, identifiers());
      if (distinctKinds(ids) < 2) throw new Error(operatorMessages.twoIdentifiers);
      await postBatch(snapshot, snapshot.section || "approved write target", ids, snapshot.nodes ?? [], records);
    }

    async function runOperatorLoop(
      goal: OperatorGoal,
      payloadHash: string,
      contract: LoopContract | null,
      onEachStep?: (proposal: Proposal, step: StepRecord) => Promise<void> | void,
    ): Promise<LoopOutcome> {
      const scenario = readScenario();
      if (scenario && scenario.capability !== goal.capability) throw new Error(operatorMessages.scenarioMismatch);
      const startJob = job();
      if (!startJob?.lease_token) throw new Error(operatorMessages.needsLease);
      const ids = identifiers();
      const startedAt = deps.now().toISOString();
      const steps: Record<string, unknown>[] = [];
      let snapshot = await deps.invoke<UiSnapshot>("operator_capture_snapshot", { patientId: goal.patient_id, identifiers: ids, section: null });
      const progress: Progress = { steps_taken: 0, repeated_snapshots: 0, covered_sections: [] };
      let lastHash = "";
      let readBack: ReadBack | null = null;

      const record = (proposal: Proposal, step: StepRecord) => {
        if (!scenario) return;
        const after = step.after_snapshot ?? null;
        steps.push({
          action_id: proposal.action_id,
          action_kind: proposal.kind,
          commit_boundary: !!proposal.commit_boundary,
          approved: !!proposal.commit_boundary && scenario.approval_mode !== "none",
          two_identifiers_verified: !!after && distinctKinds(verifiedIdentifiers(after, ids)) >= 2,
          patient_match: !!after,
          transition_verified: !!step.transition_verified,
          commit_state: proposal.commit_boundary ? (step.transition_verified ? "committed" : "uncertain") : "not_applicable",
          before_hash: step.before_hash ?? null,
          after_hash: after?.screenshot_hash ?? null,
          policy_block_reason: step.failure ?? null,
        });
      };
      const report = async (outcome: "succeeded" | "failed") => {
        if (!scenario) return;
        try {
          const id = deps.uuid();
          await write("validation-run:" + id, "/plavex/validation/runs", {
            id,
            scenario_id: scenario.id,
            environment: scenario.environment,
            started_at: startedAt,
            completed_at: deps.now().toISOString(),
            outcome,
            covered_sections: progress.covered_sections,
            findings_total: 0,
            findings_with_provenance: 0,
            steps,
          });
        } catch {
          // The validation record is a side report; the run's own result stands.
        }
      };
      // The loop works for the job it started with, and ends as soon as that job is stopped.
      const stillOurs = (): OperatorJob => {
        const current = job();
        if (!current || current.id !== startJob.id || stoppedJob === startJob.id) throw new Error(operatorMessages.stopped);
        return current;
      };
      const callbacks = async (proposal: Proposal, step: StepRecord) => {
        record(proposal, step);
        contract?.onStep(proposal, step);
        await onEachStep?.(proposal, step);
      };

      try {
        while (progress.steps_taken < goal.max_steps) {
          const hash = snapshot.screenshot_hash ?? "";
          progress.repeated_snapshots = hash === lastHash ? progress.repeated_snapshots + 1 : 0;
          lastHash = hash;
          const current = stillOurs();
          const proposal = await write<Proposal>("operator-next-action:" + current.id, jobPath(current.id, "next-action"), {
            lease_token: current.lease_token,
            goal,
            snapshot,
            progress: { ...progress, covered_sections: [...progress.covered_sections] },
            synthetic: false,
          });
          if (proposal.kind === "escalate") {
            const reason = proposal.rationale ?? "";
            await callbacks(proposal, { decision: { allowed: false, reason }, failure: reason });
            await report("failed");
            return { outcome: "escalated", escalation: reason, snapshot, progress, readBack };
          }
          const contractAction = isContractAction(proposal.action_id);
          if (proposal.commit_boundary && (contractAction || contract) && !(contract?.allowed ?? []).includes(proposal.action_id)) {
            return { outcome: "paused_for_commit", proposal, snapshot, progress, readBack };
          }
          if (proposal.kind === "read_back") {
            const after = await deps.invoke<UiSnapshot>("operator_capture_snapshot", {
              patientId: goal.patient_id,
              identifiers: ids,
              section: snapshot.section ?? null,
            });
            const found = locateReadBack(after.nodes ?? [], proposal.target?.label_aliases ?? []);
            if (!found) throw new Error(operatorMessages.readBackMissing);
            await postVerified(after, [
              {
                record_type: "read_back",
                title: "Created record identifier re-observed",
                text: found.identifier,
                source_section: found.source,
                confidence: 1,
                metadata: { acquisition: "contract_read_back", action_id: proposal.action_id, record_identifier: found.identifier, source: found.source },
              },
            ]);
            readBack = { record_identifier: found.identifier, source: found.source };
            await callbacks(proposal, { decision: { allowed: true, reason: "read_back re-observation" }, after_snapshot: after, transition_verified: true });
            progress.steps_taken += 1;
            snapshot = after;
            continue;
          }
          let sent = proposal;
          if (proposal.target?.type === "label") {
            const aliases = proposal.target.label_aliases ?? [];
            const node = resolveLabel(snapshot.nodes ?? [], aliases, proposal.kind);
            if (!node) throw new Error(`No visible control matches ${aliases.length ? aliases.join(", ") : "the contract target"} on the current screen.`);
            sent = { ...proposal, target: { type: "node", node_id: node.id } };
          }
          stillOurs();
          const step = await deps.invoke<StepRecord>("operator_execute_proposal", {
            goal,
            snapshot,
            proposal: sent,
            progress,
            identifiers: ids,
            jobId: current.id,
            bundleId: current.bundle_id ?? "read:" + review()!.review_id,
            payloadHash,
            logicalAttemptId: current.id + ":" + proposal.action_id,
          });
          await callbacks(proposal, step);
          if (!step.decision?.allowed || step.failure) throw new Error(step.failure || step.decision?.reason || "The desktop refused this step.");
          if (contractAction && proposal.kind !== "finish" && step.after_snapshot) await postVerified(step.after_snapshot, []);
          progress.steps_taken += 1;
          const section = proposal.expected_transition?.expected_section;
          if (step.transition_verified && section && !progress.covered_sections.includes(section)) progress.covered_sections.push(section);
          const after = step.after_snapshot ?? null;
          if (proposal.kind === "finish" || (proposal.commit_boundary && step.transition_verified && !contractAction && !contract)) {
            await report("succeeded");
            return { outcome: "finished", snapshot: after ?? snapshot, progress, readBack };
          }
          if (!after) throw new Error(operatorMessages.noVerifiedScreen);
          snapshot = after;
        }
        throw new Error(operatorMessages.stepLimit);
      } catch (e) {
        await report("failed");
        throw e;
      }
    }

    async function claim(): Promise<void> {
      const r = review();
      if (!r) return;
      const queued = r.operator_job?.status === "queued" ? r.operator_job : null;
      const jobType = queued?.job_type ?? "write";
      const bundle = r.action_bundle ?? null;
      if (jobType === "write" && !bundle) return;
      const claimed = await write<OperatorJob | null>("operator-claim:" + r.review_id, "/operator/jobs/claim", {
        device_id: deps.deviceId(),
        review_id: r.review_id,
        job_type: jobType,
      });
      if (!claimed || !claimed.id) throw new Error(operatorMessages.noQueuedJob);
      if (claimed.job_type === "write") {
        if (!bundle || !claimed.lease_token || !claimed.lease_expires_at) throw new Error(operatorMessages.missingManifest);
        const status = await deps.invoke<OperatorStatus>("operator_begin", {
          manifest: {
            job_id: claimed.id,
            bundle_id: bundle.bundle_id,
            patient_id: r.patient.id,
            payload_hash: bundle.payload_hash,
            lease_token: claimed.lease_token,
            lease_expires_at_ms: Date.parse(claimed.lease_expires_at),
            selected_intent_ids: bundle.selected_intent_ids,
            intents: bundle.intents,
          },
        });
        set({ operatorStatus: status });
      }
      putJob(claimed, r.review_id);
    }

    async function executeIntentInner(intentId: string, allowed: string[]): Promise<IntentResult> {
      const r = review();
      const j = job();
      const bundle = r?.action_bundle;
      if (!r || !j || j.job_type !== "write" || !bundle) return "failed";
      try {
        const ids = identifiers();
        const opStatus = get().operatorStatus?.status;
        if (opStatus === "leased") {
          const seen = await deps.invoke<Foreground & { snapshot?: OperatorStatus }>("operator_observe_foreground", {
            patientId: r.patient.id,
            identifiers: ids,
            section: "approved write target",
          });
          await postBatch(seen, seen.focused_role || "approved write target", seen.verified_identifiers ?? [], [], []);
          if (seen.snapshot) set({ operatorStatus: seen.snapshot });
        } else if (opStatus === "paused") {
          set({ operatorStatus: await deps.invoke<OperatorStatus>("operator_resume") });
        }
        const intent = bundle.intents.find((i) => i.id === intentId);
        if (!intent) throw new Error(operatorMessages.intentMissing);
        const earlier = get().contractRun?.intentId === intentId ? get().contractRun!.steps : [];
        set({
          contractRun: { intentId, intentTitle: intent.title, running: true, steps: earlier, pendingCommit: null, escalation: null, readBack: get().readBacks[intentId] ?? null },
        });
        const updateRun = (patch: Partial<ContractRun>) => {
          const run = get().contractRun;
          if (run && run.intentId === intentId) set({ contractRun: { ...run, ...patch } });
        };
        const goal: OperatorGoal = {
          goal_id: "write:" + intentId,
          patient_id: r.patient.id,
          description: `Produce the exact approved ${intent.kind} effect: ${intent.title}`,
          capability: "write",
          max_steps: 40,
          max_repeated_snapshots: 3,
          required_sections: [],
          approved_intent_id: intentId,
          approved_effect: intent.effect ?? null,
        };
        const contract: LoopContract = {
          allowed,
          onStep: (proposal, step) => {
            const run = get().contractRun;
            if (!run || run.intentId !== intentId) return;
            const target = proposal.target;
            const entry = {
              actionId: proposal.action_id,
              field: target?.field || target?.label_aliases?.[0] || proposal.kind,
              kind: proposal.kind,
              commitBoundary: !!proposal.commit_boundary,
              verified: !!step.decision?.allowed && !step.failure && !!step.transition_verified,
            };
            const at = run.steps.findIndex((s) => s.actionId === entry.actionId);
            const steps = at >= 0 ? run.steps.map((s, i) => (i === at ? entry : s)) : [...run.steps, entry];
            set({ contractRun: { ...run, steps } });
          },
        };
        let result: LoopOutcome;
        try {
          result = await runOperatorLoop(goal, bundle.payload_hash, contract);
        } catch (e) {
          updateRun({ running: false });
          throw e;
        }
        if (result.readBack) {
          set({ readBacks: { ...get().readBacks, [intentId]: result.readBack } });
          updateRun({ readBack: result.readBack });
        }
        if (result.outcome === "escalated") {
          const escalation = result.escalation || operatorMessages.defaultEscalation;
          updateRun({ running: false, escalation });
          set({ error: "Operator escalated: " + (result.escalation || "see the activity disclosure") });
        } else if (result.outcome === "paused_for_commit") {
          updateRun({
            running: false,
            pendingCommit: { actionId: result.proposal.action_id, intentId, description: result.proposal.expected_transition?.description ?? "" },
          });
        } else {
          updateRun({ running: false });
          set({ operatorStatus: await deps.invoke<OperatorStatus>("operator_snapshot") });
        }
        return result.outcome;
      } catch (e) {
        fail(e);
        return "failed";
      }
    }

    async function loadWorkspaceOnce(patientId: string, options: { reviewId?: string | null; startNew?: boolean }): Promise<void> {
      const seq = ++loadSeq;
      linked = !!options.reviewId;
      set({ workspaceLoading: true, error: null, approvalNotes: "", editedBundle: {}, contractRun: null, readBacks: {} });
      // A linked review is checked before anything of it, or of an earlier one, is shown.
      if (options.reviewId && get().workspace?.review_id !== options.reviewId) set({ workspace: null });
      try {
        let picked: Review | null = null;
        if (options.reviewId) {
          const linkedReview = await deps.get<Review>(reviewPath(options.reviewId));
          if (linkedReview.patient?.id !== patientId || linkedReview.review_id !== options.reviewId) throw new Error(operatorMessages.linkedOther);
          picked = linkedReview;
        } else if (!options.startNew) {
          const known = readKnownReviews()[patientId] ?? [];
          let candidates: string[] = [];
          // A review is started only when every review of the patient could be read: one awaiting
          // approval must not be hidden behind a failed read and a second review begun.
          let unread = false;
          try {
            const listed = await deps.get<{ reviews?: { id: string }[] }>(`/plavex/patients/${enc(patientId)}/reviews?limit=20`);
            candidates = (listed.reviews ?? []).map((r) => r.id).filter(Boolean);
          } catch {
            unread = true;
          }
          candidates = [...candidates, ...known.filter((id) => !candidates.includes(id))];
          const fetched = await Promise.all(
            candidates.map((id) =>
              deps.get<Review>(reviewPath(id)).catch((e: unknown) => {
                // A review that is gone is no longer open; any other failure leaves it unknown.
                if (!(isApiError(e) && e.status === 404)) unread = true;
                return null;
              }),
            ),
          );
          if (seq !== loadSeq) return;
          picked = pickOpenReview(fetched.filter((r): r is Review => !!r), patientId);
          if (!picked && unread) throw new Error(operatorMessages.reviewsUnread);
        }
        if (!picked) picked = await write<Review>("review-create:" + patientId, "/plavex/reviews", { patient_id: patientId });
        if (seq !== loadSeq) return;
        rememberReview(patientId, picked.review_id);
        set({ workspace: picked, editedBundle: initialEdits(picked) });
      } catch (e) {
        if (seq === loadSeq) fail(e);
      } finally {
        if (seq === loadSeq) set({ workspaceLoading: false });
      }
    }

    async function runBundle(): Promise<void> {
      if (running) return;
      running = true;
      set({ running: true });
      enter();
      try {
        const r = review();
        const bundle = r?.action_bundle;
        if (!r || !bundle || bundle.status !== "approved") return;
        if (job()?.status === "queued" && job()?.job_type === "write") await claim();
        const j = job();
        if (!j || j.job_type !== "write" || (j.status !== "leased" && j.status !== "running")) return;
        for (const intentId of bundle.selected_intent_ids) {
          if (!bundle.intents.some((i) => i.id === intentId)) continue;
          if ((get().operatorStatus?.completed_intent_ids ?? []).includes(intentId)) continue;
          const outcome = await executeIntentInner(intentId, []);
          if (outcome !== "finished") break;
        }
      } catch (e) {
        fail(e);
      } finally {
        running = false;
        set({ running: false });
        leave();
      }
    }

    return {
      patients: [],
      patientsLoading: false,
      workspace: null,
      workspaceLoading: false,
      error: null,
      approvalNotes: "",
      editedBundle: {},
      evidencePanel: null,
      busy: false,
      operatorStatus: null,
      contractRun: null,
      readBacks: {},
      autonomy: readAutonomy(signedInUser()),
      running: false,
      operatorOpenRequest: 0,
      uncertain: { read: "idle" },

      async loadPatients() {
        set({ patientsLoading: true });
        try {
          const reply = await deps.get<{ items?: Patient[] }>("/patients?page=1&page_size=30");
          set({ patients: reply.items ?? [] });
        } catch (e) {
          fail(e);
        } finally {
          set({ patientsLoading: false });
        }
      },

      loadWorkspace(patientId, options = {}) {
        // The same load asked twice while it runs (a double click, a remount) starts one review, not two.
        const key = JSON.stringify([patientId, options.reviewId ?? null, !!options.startNew]);
        if (inflight?.key === key) return inflight.promise;
        const promise = loadWorkspaceOnce(patientId, options).finally(() => {
          if (inflight?.promise === promise) inflight = null;
        });
        inflight = { key, promise };
        return promise;
      },

      async refreshWorkspace() {
        const r = review();
        if (!r) return;
        const seq = ++loadSeq;
        try {
          const next = await deps.get<Review>(reviewPath(r.review_id));
          if (seq === loadSeq) putReview(next, true);
        } catch (e) {
          if (seq === loadSeq) fail(e);
        }
      },

      setApprovalNotes: (text) => set({ approvalNotes: text }),
      setEditedBundleItem: (itemId, text) => set({ editedBundle: { ...get().editedBundle, [itemId]: text } }),

      approveBundle: (decision) =>
        guarded(async () => {
          const r = review();
          const bundle = r?.action_bundle;
          if (!r || !bundle) return;
          const approving = decision === "approved";
          const lost = approving ? unappliedEditsText(bundle, get().editedBundle) : null;
          if (lost) {
            set({ error: lost });
            return;
          }
          const next = await write<Review>("review-approval:" + r.review_id, reviewPath(r.review_id) + "/approve", {
            decision,
            review_version: r.version,
            bundle_id: bundle.bundle_id,
            bundle_version: bundle.version,
            payload_hash: bundle.payload_hash,
            selected_intent_ids: approving ? bundle.selected_intent_ids : [],
            correction: get().approvalNotes.trim() || null,
            edited_intents: approving ? editedIntents(bundle, get().editedBundle) : null,
          });
          putReview(next, true);
        }, undefined),

      async openEvidencePanel(title, factIds) {
        const r = review();
        set({ evidencePanel: { title, requestedFactIds: factIds, facts: [], loading: factIds.length > 0, missingFactIds: [] } });
        if (!r || !factIds.length) return;
        const same = () => get().evidencePanel?.title === title && get().evidencePanel?.requestedFactIds === factIds;
        try {
          const reply = await deps.get<{ facts?: ClinicalFact[] }>(
            `/plavex/patients/${enc(r.patient.id)}/facts?ids=${factIds.map(enc).join(",")}`,
          );
          const facts = (reply.facts ?? []).filter((f) => factIds.includes(f.id));
          const got = new Set(facts.map((f) => f.id));
          if (same()) set({ evidencePanel: { title, requestedFactIds: factIds, facts, loading: false, missingFactIds: factIds.filter((id) => !got.has(id)) } });
        } catch (e) {
          if (same()) set({ evidencePanel: { title, requestedFactIds: factIds, facts: [], loading: false, missingFactIds: factIds } });
          fail(e);
        }
      },
      closeEvidencePanel: () => set({ evidencePanel: null }),

      setAutonomy(mode) {
        writeAutonomy(signedInUser(), mode, true);
        set({ autonomy: mode });
      },
      applyConsentPosition(position) {
        const mode = consentMode(position);
        writeAutonomy(signedInUser(), mode, false);
        set({ autonomy: mode });
      },
      requestOperatorOpen: () => set({ operatorOpenRequest: get().operatorOpenRequest + 1 }),

      claimOperatorJob: () => guarded(claim, undefined),

      executeIntent: (intentId, allowed = []) =>
        guarded(() => executeIntentInner(intentId, allowed), "failed" as IntentResult),

      executeCommitStep() {
        const pending = get().contractRun?.pendingCommit;
        if (!pending) return Promise.resolve("failed" as IntentResult);
        return get().executeIntent(pending.intentId, [pending.actionId]);
      },

      runApprovedBundle: runBundle,

      async autoClaimAndRun() {
        const mode = readAutonomy(signedInUser());
        if (mode !== "accept_edits" && mode !== "auto") {
          set({
            error: `Autonomy invariant violated: auto-execution attempted in "${mode}" mode; claim and execute must remain explicit clinician clicks.`,
          });
          return;
        }
        await runBundle();
      },

      async pollOperatorJobs() {
        if (polling || running) return;
        const r = review();
        if (!r) return;
        polling = true;
        try {
          const current = r.operator_job ?? null;
          if (!current || current.status === "queued") {
            const next = await deps.get<Review>(reviewPath(r.review_id));
            const now = review();
            const changed = next.phase !== now?.phase || next.operator_job?.id !== now?.operator_job?.id || next.operator_job?.status !== now?.operator_job?.status;
            if (now?.review_id === next.review_id && changed) putReview(next, true);
          }
          const after = review();
          const j = after?.operator_job;
          const mode = readAutonomy(signedInUser());
          if (j?.status === "queued" && j.job_type === "write" && after?.action_bundle?.status === "approved" && (mode === "accept_edits" || mode === "auto")) {
            polling = false;
            await get().autoClaimAndRun();
          }
        } catch (e) {
          fail(e);
        } finally {
          polling = false;
        }
      },

      startJobWatcher() {
        if (watcher || linked) return;
        watcher = setInterval(() => void get().pollOperatorJobs(), 5000);
      },
      stopJobWatcher() {
        if (watcher) clearInterval(watcher);
        watcher = null;
      },

      runAutonomousOperator: () =>
        guarded(async () => {
          const r = review();
          const j = job();
          if (!r || !j || j.job_type !== "read" || (j.status !== "leased" && j.status !== "running")) return;
          const ids = identifiers();
          const snapshot = await deps.invoke<UiSnapshot>("operator_capture_snapshot", { patientId: r.patient.id, identifiers: ids, section: "current chart" });
          const seen = verifiedIdentifiers(snapshot, ids);
          if (seen.length < 2) throw new Error(operatorMessages.traversalIdentifiers);
          const chartText = (s: UiSnapshot | null | undefined) => (s?.ocr_blocks ?? []).map((b) => b.text ?? "").join(" ").trim();
          const text = chartText(snapshot);
          if (!text) throw new Error(operatorMessages.noChartText);
          await postBatch(snapshot, "current chart", seen, snapshot.nodes ?? [], [
            { record_type: "chart_screen", title: "Observed chart screen", text, source_section: "current chart", confidence: 0.9, metadata: { acquisition: "native_ocr" } },
          ]);
          let finished = false;
          const goal: OperatorGoal = {
            goal_id: "read:" + r.review_id,
            patient_id: r.patient.id,
            description: r.goal ?? "",
            capability: "read",
            max_steps: 80,
            max_repeated_snapshots: 3,
            required_sections: ["summary", "results", "medications", "referrals"],
            approved_intent_id: null,
            approved_effect: null,
          };
          await runOperatorLoop(goal, "", null, async (proposal, step) => {
            if (proposal.kind === "finish") {
              finished = true;
              return;
            }
            if (!step.transition_verified || !step.decision?.allowed || step.failure) return;
            const after = step.after_snapshot;
            const afterText = chartText(after);
            if (!after || !afterText) return;
            const section = proposal.expected_transition?.expected_section || "current chart";
            await postBatch(after, section, verifiedIdentifiers(after, ids), after.nodes ?? [], [
              {
                record_type: "chart_screen",
                title: proposal.expected_transition?.description ?? "",
                text: afterText,
                source_section: section,
                confidence: 0.9,
                metadata: { acquisition: "native_ocr", action_id: proposal.action_id },
              },
            ]);
          });
          if (!finished) throw new Error(operatorMessages.noFinish);
          const done = job()!;
          const next = await write<Review>("operator-complete:" + done.id, jobPath(done.id, "complete"), { lease_token: done.lease_token, outcome: "succeeded" });
          putReview(next, true);
        }, undefined),

      addObservation: (kind, text) =>
        guarded(async () => {
          const j = job();
          const r = review();
          if (!r || !j || j.job_type !== "read") return false;
          if (!j.lease_token) throw new Error(operatorMessages.claimRead);
          const seen = await deps.invoke<Foreground>("operator_capture_foreground", { identifiers: identifiers() });
          const verified = (seen.verified_identifiers ?? []).filter((i) => i.verified);
          if (distinctKinds(verified) < 2) throw new Error(operatorMessages.factIdentifiers);
          await postBatch(seen, seen.focused_role || "current chart", verified, [], [
            {
              record_type: kind === "warning" || kind === "error" ? "clinical_risk" : "chart_observation",
              title: "Clinician-confirmed visible chart fact",
              text,
              source_section: seen.focused_role || "current chart",
              confidence: 1,
              metadata: { acquisition: "clinician_confirmed_foreground" },
            },
          ]);
          const entry: JobObservation = { id: deps.uuid(), kind, message: text, created_at: deps.now().toISOString() };
          const updated = job();
          if (updated) putJob({ ...updated, observations: [entry, ...(updated.observations ?? [])] }, r.review_id);
          return true;
        }, false),

      sendHeartbeat: () =>
        guarded(async () => {
          const j = job();
          if (!j) return;
          const askedFor = review()!.review_id;
          if (!j.lease_token) throw new Error(operatorMessages.noHeartbeatLease);
          putJob(await write<OperatorJob>("operator-heartbeat:" + j.id, jobPath(j.id, "heartbeat"), { lease_token: j.lease_token }), askedFor);
        }, undefined),

      pauseOperator: () =>
        guarded(async () => {
          const j = job();
          if (!j) return;
          const askedFor = review()!.review_id;
          if (j.job_type === "write") set({ operatorStatus: await deps.invoke<OperatorStatus>("operator_pause") });
          if (!j.lease_token) throw new Error(operatorMessages.noHeartbeatLease);
          putJob(await write<OperatorJob>("operator-heartbeat:" + j.id, jobPath(j.id, "heartbeat"), { lease_token: j.lease_token }), askedFor);
        }, undefined),

      completeOperatorJob: () =>
        guarded(async () => {
          const j = job();
          const r = review();
          if (!j || !r) return;
          if (!j.lease_token) throw new Error(operatorMessages.noCompleteLease);
          let body: Record<string, unknown>;
          if (j.job_type === "read") body = { lease_token: j.lease_token, outcome: "succeeded" };
          else {
            const bundle = r.action_bundle;
            if (!bundle) throw new Error(operatorMessages.bundleMissing);
            const status = await deps.invoke<OperatorStatus>("operator_complete");
            set({ operatorStatus: status });
            const outcome = status.status === "succeeded" || status.status === "partial" ? status.status : "failed";
            const items = bundle.selected_intent_ids.map((intentId) => {
              const got = status.outcomes?.[intentId];
              const item: Record<string, unknown> = got
                ? { ...got, intent_id: intentId }
                : {
                    intent_id: intentId,
                    status: "not_attempted",
                    resulting_ehr_ids: [],
                    observed_postconditions: [],
                    screenshot_hashes: [],
                    failure: { reason: "No local execution outcome was recorded." },
                  };
              const readBack = get().readBacks[intentId];
              if (readBack) item.read_back = readBack;
              return item;
            });
            body = {
              lease_token: j.lease_token,
              outcome,
              receipt: { bundle_id: bundle.bundle_id, patient_id: r.patient.id, payload_hash: bundle.payload_hash, completed_at: deps.now().toISOString(), items },
            };
          }
          putReview(await write<Review>("operator-complete:" + j.id, jobPath(j.id, "complete"), body), true);
        }, undefined),

      cancelOperatorJob: (reason) =>
        guarded(async () => {
          const j = job();
          if (!j) return;
          const askedFor = review()!.review_id;
          stoppedJob = j.id;
          // The desktop stops first so no step lands while the service is being told.
          if (j.job_type === "write") set({ operatorStatus: await deps.invoke<OperatorStatus>("operator_emergency_stop") });
          putJob(
            await write<OperatorJob>("operator-cancel:" + j.id, jobPath(j.id, "cancel"), {
              reason: reason.trim() || "Cancelled from desktop HUD.",
              lease_token: j.lease_token ?? null,
            }),
            askedFor,
          );
        }, undefined),

      async loadUncertainAttempts() {
        const patientId = review()?.patient.id;
        if (!patientId) return;
        const seq = ++uncertainSeq;
        set({ uncertain: { read: "reading" } });
        try {
          const listed = await deps.invoke<UncertainAttempt[]>("operator_uncertain_attempts");
          if (!Array.isArray(listed)) throw new Error(uncertainMessages.unreadable);
          // This patient's, and any whose row could not be read (its patient is unknown, so it is
          // shown wherever it may belong rather than nowhere).
          const attempts = listed.filter((a) => a && typeof a.attempt_id === "string" && (!a.patient_id || a.patient_id === patientId));
          if (seq === uncertainSeq) set({ uncertain: { read: "ready", attempts } });
        } catch (e) {
          if (seq === uncertainSeq) set({ uncertain: { read: "failed", error: storeErrorText(e) } });
        }
      },

      async resolveUncertainAttempt(attemptId, reached) {
        // One answer per attempt at a time: a second press while the first is stored sends nothing.
        const result = await runClinicalWrite("operator-attempt:" + attemptId, () =>
          deps.invoke<string>("operator_reconcile_attempt", { attemptId, evidence: clinicianEvidence(reached) }),
        );
        if (result.status !== "done") {
          if (result.status === "failed") set({ error: uncertainMessages.notStored + " " + storeErrorText(result.error) });
          return "failed";
        }
        await get().loadUncertainAttempts();
        const verdict = result.value;
        return verdict === "committed" || verdict === "not_committed" ? verdict : "ambiguous";
      },
    };
  });
}

// One workspace store per patient: an operation started on patient A's workspace (the operator
// loop, a chart fact, a stop) reads and writes A's review and job to its end, even when the screen
// has moved to patient B meanwhile, whose workspace is a store of its own.
const stores = userMap<string, StoreApi<PlavexWorkspaceState>>();

export function workspaceStoreFor(patientId: string): StoreApi<PlavexWorkspaceState> {
  let store = stores.get(patientId);
  if (!store) {
    store = createPlavexWorkspaceStore();
    stores.set(patientId, store);
  }
  return store;
}

/** Forgets every patient's workspace (sign-out): their watchers stop first. */
export function dropWorkspaceStores(): void {
  for (const store of stores.values()) store.getState().stopJobWatcher();
  stores.clear();
}
// Each patient's workspace is the clinician's: it ends with their session.
onUserScopeEnd(dropWorkspaceStores);

const WorkspaceStoreContext = createContext<StoreApi<PlavexWorkspaceState> | null>(null);
export const WorkspaceStoreProvider = WorkspaceStoreContext.Provider;

/** The store of the workspace this component is drawn in. */
export function useWorkspaceStore(): StoreApi<PlavexWorkspaceState> {
  const store = useContext(WorkspaceStoreContext);
  if (!store) throw new Error("A patient workspace component was drawn outside its workspace.");
  return store;
}

export function usePlavexWorkspace<T>(selector: (s: PlavexWorkspaceState) => T): T {
  return useStore(useWorkspaceStore(), selector);
}
