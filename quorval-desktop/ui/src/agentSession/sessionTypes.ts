import type { WriteOptions } from "../api/client";
// What an agent session holds and what it is given: the shapes its controller and hook share.
import type { StreamMeta } from "../api/client";
import type { StreamReconnector } from "../api/reconnect";
import type { BloodReviewProgress } from "./bloodReview";
import type { ObservationOutcome } from "./computerRequests";
import type { ApprovalRequest, BatchOutcome, Decision, PendingApprovals, ResolveOptions, StandingNote } from "./approvals";
import type { TranscriptItem } from "./transcript";

export type Connection = "closed" | "live" | "reconnecting";

export interface SelectedSkill {
  name?: string;
  version?: unknown;
  steps?: unknown;
  browser_mode?: string | null;
  browser_profile?: string | null;
}

export interface BrowserRuntime {
  requested_mode?: string | null;
  resolved_mode?: string | null;
}

export interface SessionRecord {
  session_id?: string;
  status?: string;
  streaming?: boolean;
  events?: unknown[];
  stream_cursor?: number | null;
  patient_id?: string | null;
  mode?: string | null;
  integration_slug?: string | null;
  selected_skill?: SelectedSkill | null;
  browser_runtime?: BrowserRuntime | null;
  pending_approvals?: PendingApprovals | null;
  persistence_error?: string | null;
}

export interface ActivitySummary {
  session_id?: string;
  stream_cursor?: number | null;
  activity_version?: unknown;
  status?: string;
}

export interface AgentSessionState {
  sessionId: string | null;
  ready: boolean;
  boundPatientId: string | null;
  status: string;
  connection: Connection;
  items: TranscriptItem[];
  pendingApprovals: PendingApprovals;
  error: string | null;
  /** The session's record could not be read: nothing is known of its run, which is not a failed run. */
  loadFailed: boolean;
  busy: boolean;
  queued: boolean;
  bindingUnsupported: boolean;
  browserRuntime: BrowserRuntime | null;
  selectedSkill: SelectedSkill | null;
  integrationSlug: string | null;
  savedMode: string | null;
  bloodReview: BloodReviewProgress | null;
  /** The workflow run this session belongs to; Stop cancels it after its current step. */
  workflowRunId: string | null;
  /** A workflow run is being stopped after its current step. */
  stoppingRun: boolean;
}

export interface CardInput {
  title: string;
  body: string;
  bullets?: string[];
  linkLabel?: string;
  action?: string;
}

export interface SessionDeps {
  get<T>(path: string): Promise<T>;
  /**
   * A write of the record `target` names; made only while the controller holds that target in the
   * write primitive (the service's own is refused otherwise, so no write can go around it).
   */
  post<T>(target: string, path: string, body?: unknown, options?: WriteOptions): Promise<T>;
  streamGet(
    path: string,
    onJson: (value: unknown) => void,
    signal: AbortSignal,
    options: { lastEventId?: string; onMeta?: (meta: StreamMeta) => void },
  ): Promise<void>;
  createReconnector(): StreamReconnector;
  deliverComputerRequest(sessionId: string, requestId: string): Promise<void>;
  pauseComputerSession(sessionId: string): Promise<void>;
  resumeComputerSession(sessionId: string): void;
  isComputerSessionPaused(sessionId: string): boolean;
  postScreenObservation(sessionId: string, requestId: string, patientId: string | null): Promise<ObservationOutcome>;
  resolveApproval(requestId: string, decision: Decision, options: ResolveOptions, request?: ApprovalRequest): Promise<StandingNote | null>;
  approveBatch(ids: string[], actions: Record<string, string | null | undefined>, options: { stepUpVerified?: boolean }): Promise<BatchOutcome>;
  timezone(): string | undefined;
  isHidden(): boolean;
  /** Runs `cb` before the next repaint; several stream events in one frame cause one repaint. */
  frame(cb: () => void): void;
}

export interface SessionOptions {
  sessionId: string | null;
  freshlyCreated: boolean;
  patientId: string | null;
  mode: string | null;
  workflowRunId?: string | null;
  /** With a workflow but no run, the run is looked up once while the session runs. */
  workflowId?: string | null;
}
