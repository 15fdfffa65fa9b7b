// The patient workspace store's shape, and the service, desktop and clock it is given.
import { api } from "../api/client";
import { useDeviceWorkStore } from "../device";
import { invokeCommand, isDesktopHost } from "../platform/desktop";
import { underWrite } from "../ui/clinicalWrite";
import type { Patient } from "../patients";
import { localDeviceId } from "./rules";
import type {
  AutonomyMode,
  ClinicalFact,
  ContractRun,
  OperatorStatus,
  Progress,
  Proposal,
  ReadBack,
  Review,
  UiSnapshot,
  UncertainRead,
} from "./types";

export interface PlavexDeps {
  get<T>(path: string): Promise<T>;
  /**
   * A write of the record `target` names; made only while the store holds that target in the write
   * primitive (the service's own is refused otherwise, so no write can go around it).
   */
  post<T>(target: string, path: string, body?: unknown): Promise<T>;
  invoke<T>(command: string, args?: Record<string, unknown>): Promise<T>;
  deviceId(): string;
  now(): Date;
  uuid(): string;
}

export const desktopOnlyMessage = "The desktop operator runs only in the Quorval desktop app on this computer.";

export const defaultPlavexDeps: PlavexDeps = {
  get: (path) => api.get(path),
  post: (target, path, body) => underWrite(target, () => api.post(path, body)),
  // In a browser there is no operator; every command fails with one sentence instead of a bridge error.
  invoke: (command, args) => (isDesktopHost() ? invokeCommand(command, args ?? {}) : Promise.reject(new Error(desktopOnlyMessage))),
  deviceId: () => {
    const status = useDeviceWorkStore.getState().status;
    return status && status.state !== "signed_out" && status.device_id ? status.device_id : localDeviceId();
  },
  now: () => new Date(),
  uuid: () => crypto.randomUUID(),
};

export interface EvidencePanel {
  title: string;
  requestedFactIds: string[];
  facts: ClinicalFact[];
  loading: boolean;
  missingFactIds: string[];
}

export type LoopOutcome =
  | { outcome: "finished"; snapshot: UiSnapshot; progress: Progress; readBack: ReadBack | null }
  | { outcome: "escalated"; escalation: string; snapshot: UiSnapshot; progress: Progress; readBack: ReadBack | null }
  | { outcome: "paused_for_commit"; proposal: Proposal; snapshot: UiSnapshot; progress: Progress; readBack: ReadBack | null };

export type IntentResult = "finished" | "escalated" | "paused_for_commit" | "failed";

export interface PlavexWorkspaceState {
  patients: Patient[];
  patientsLoading: boolean;
  workspace: Review | null;
  workspaceLoading: boolean;
  error: string | null;
  approvalNotes: string;
  editedBundle: Record<string, string>;
  evidencePanel: EvidencePanel | null;
  busy: boolean;
  operatorStatus: OperatorStatus | null;
  contractRun: ContractRun | null;
  readBacks: Record<string, ReadBack>;
  autonomy: AutonomyMode;
  running: boolean;
  /** Opens the operator disclosure, e.g. after "Refresh from EHR". */
  operatorOpenRequest: number;
  /** The operator's writes of this patient whose outcome is not known, as this computer's journal holds them. */
  uncertain: UncertainRead;

  loadPatients(): Promise<void>;
  loadWorkspace(patientId: string, options?: { reviewId?: string | null; startNew?: boolean }): Promise<void>;
  refreshWorkspace(): Promise<void>;
  setApprovalNotes(text: string): void;
  setEditedBundleItem(itemId: string, text: string): void;
  approveBundle(decision: "approved" | "rejected"): Promise<void>;
  openEvidencePanel(title: string, factIds: string[]): Promise<void>;
  closeEvidencePanel(): void;
  setAutonomy(mode: AutonomyMode): void;
  /** A consent position picked elsewhere sets the mode without counting as the user's own pick. */
  applyConsentPosition(position: "check_with_me" | "handle_it"): void;
  requestOperatorOpen(): void;

  claimOperatorJob(): Promise<void>;
  executeIntent(intentId: string, allowedCommitActionIds?: string[]): Promise<IntentResult>;
  executeCommitStep(): Promise<IntentResult>;
  runApprovedBundle(): Promise<void>;
  autoClaimAndRun(): Promise<void>;
  pollOperatorJobs(): Promise<void>;
  startJobWatcher(): void;
  stopJobWatcher(): void;
  runAutonomousOperator(): Promise<void>;
  /** True once the service took the fact; the typed text is kept otherwise. */
  addObservation(kind: string, text: string): Promise<boolean>;
  sendHeartbeat(): Promise<void>;
  pauseOperator(): Promise<void>;
  completeOperatorJob(): Promise<void>;
  /** Stops a running loop at its next step; it is never held back by another operation in flight. */
  cancelOperatorJob(reason: string): Promise<void>;
  /** Reads this patient's uncertain writes from the desktop's journal; a failed read stays a failure. */
  loadUncertainAttempts(): Promise<void>;
  /**
   * The clinician's word on one uncertain write after looking at the record: it reached the record
   * or it did not. Says what the journal kept ("ambiguous" leaves it uncertain), or "failed".
   */
  resolveUncertainAttempt(attemptId: string, reached: boolean): Promise<"committed" | "not_committed" | "ambiguous" | "failed">;
}
