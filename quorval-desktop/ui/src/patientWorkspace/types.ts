export interface ReviewPatient {
  id: string;
  full_name: string;
  identifier?: string | null;
  date_of_birth?: string | null;
  gender?: string | null;
}

export interface Evidence {
  id: string;
  label: string;
  detail?: string | null;
  fact_id?: string | null;
}

export interface Issue {
  id: string;
  title: string;
  severity?: string;
  summary?: string;
  owner?: string | null;
  evidence?: Evidence[];
  supporting_fact_ids?: string[];
  classification?: string | null;
  detector?: { key: string; version: string } | null;
}

export interface PlanItem {
  id: string;
  title: string;
  detail?: string;
  owner?: string | null;
  evidence?: Evidence[];
  supporting_fact_ids?: string[];
}

export interface Thread {
  id: string;
  title: string;
  status?: string;
  summary?: string;
  last_updated_at?: string;
  evidence?: Evidence[];
}

export interface ActivityEntry {
  id: string;
  actor?: string;
  role?: string;
  summary?: string;
  phase?: string;
  timestamp?: string;
}

export interface Intent {
  id: string;
  kind: string;
  title: string;
  effect?: ({ text?: string } & Record<string, unknown>) | null;
  expected_postconditions?: unknown[];
  supporting_fact_ids?: string[];
  reversible?: boolean;
}

export interface BundleItem {
  id: string;
  label: string;
  kind?: string;
  summary?: string;
  payload?: unknown;
  editable_text?: string | null;
}

export interface ActionBundle {
  bundle_id: string;
  status: string;
  version: number;
  payload_hash: string;
  selected_intent_ids: string[];
  intents: Intent[];
  items: BundleItem[];
}

export interface JobObservation {
  id: string;
  kind: string;
  message: string;
  created_at: string;
}

export interface OperatorJob {
  id: string;
  review_id?: string;
  bundle_id?: string | null;
  draft_id?: string | null;
  patient_id?: string;
  job_type: "read" | "write";
  status: string;
  actor?: string | null;
  payload_hash?: string | null;
  lease_token?: string | null;
  lease_expires_at?: string | null;
  started_at?: string | null;
  updated_at?: string | null;
  heartbeat_at?: string | null;
  observation_count?: number;
  failure?: string | null;
  observations?: JobObservation[];
}

export interface Review {
  review_id: string;
  goal?: string;
  version: number;
  patient: ReviewPatient;
  phase: string;
  headline?: string;
  summary?: string;
  started_at?: string;
  updated_at?: string;
  current_task?: string | null;
  activity?: ActivityEntry[];
  threads?: Thread[];
  urgent_issues?: Issue[];
  unresolved_loops?: Issue[];
  care_gaps?: Issue[];
  uncertainties?: unknown[];
  plan?: { now?: PlanItem[]; next?: PlanItem[]; later?: PlanItem[] };
  verifier_result?: unknown;
  action_bundle?: ActionBundle | null;
  operator_job?: OperatorJob | null;
}

export interface ClinicalFact {
  id: string;
  fact_type: string;
  content?: { title?: string | null; text?: string | null };
  confidence?: number;
  source?: string;
  author?: string;
  occurred_at?: string | null;
  recorded_at?: string | null;
  provenance?: Record<string, string>;
  supersedes_fact_id?: string | null;
}

export interface Identifier {
  kind: string;
  value: string;
  verified: boolean;
}

export interface SnapshotNode {
  id: string;
  name?: string | null;
  value?: string | null;
  role?: string;
  editable?: boolean;
  visible?: boolean;
  parent_id?: string | null;
}

export type UiSnapshot = {
  snapshot_id?: string;
  screenshot_hash?: string;
  application?: string;
  window_title?: string;
  section?: string | null;
  nodes?: SnapshotNode[];
  verified_identifier_kinds?: string[];
  ocr_blocks?: { text?: string }[];
} & Record<string, unknown>;

export interface ProposalTarget {
  type: string;
  node_id?: string;
  field?: string;
  label_aliases?: string[];
}

export interface Proposal {
  action_id: string;
  snapshot_id?: string;
  screenshot_hash?: string;
  kind: string;
  target?: ProposalTarget | null;
  value?: unknown;
  target_evidence?: unknown;
  rationale?: string;
  expected_transition?: { description?: string; expected_section?: string | null; expected_text?: string | null; must_change_screen?: boolean } | null;
  expected_clinical_effect?: unknown;
  confidence?: number;
  commit_boundary?: boolean;
}

export interface StepRecord {
  decision: { allowed: boolean; reason?: string };
  action?: unknown;
  before_hash?: string;
  after_snapshot?: UiSnapshot | null;
  transition_verified?: boolean;
  failure?: string | null;
}

export interface IntentOutcome {
  status: string;
  resulting_ehr_ids?: string[];
  observed_postconditions?: unknown[];
  before_hash?: string | null;
  after_hash?: string | null;
  screenshot_hashes?: string[];
  failure?: unknown;
}

export interface OperatorStatus {
  status?: string;
  completed_intent_ids?: string[];
  outcomes?: Record<string, IntentOutcome>;
}

export interface OperatorGoal {
  goal_id: string;
  patient_id: string;
  description: string;
  capability: "read" | "write";
  max_steps: number;
  max_repeated_snapshots: number;
  required_sections: string[];
  approved_intent_id: string | null;
  approved_effect: unknown;
}

export interface Progress {
  steps_taken: number;
  repeated_snapshots: number;
  covered_sections: string[];
}

export interface ReadBack {
  record_identifier: string;
  source: string;
}

export interface ContractStep {
  actionId: string;
  field: string;
  kind: string;
  commitBoundary: boolean;
  verified: boolean;
}

export interface ContractRun {
  intentId: string;
  intentTitle: string;
  running: boolean;
  steps: ContractStep[];
  pendingCommit: { actionId: string; intentId: string; description: string } | null;
  escalation: string | null;
  readBack: ReadBack | null;
}

export type AutonomyMode = "plan" | "ask" | "accept_edits" | "auto";

/**
 * A write the desktop operator sent whose outcome it could not confirm (the program ended or lost
 * the screen mid-step), as `operator_uncertain_attempts` lists it. A row the journal could not read
 * comes with its id only.
 */
export interface UncertainAttempt {
  attempt_id: string;
  job_id?: string;
  bundle_id?: string;
  intent_id?: string | null;
  action_id?: string;
  patient_id?: string;
  /** The step as it was sent to the record system. */
  sent?: Proposal | null;
  /** When it was sent, where this computer recorded it (milliseconds since the epoch). */
  sent_at_ms?: number | null;
  /** What an earlier check found, when one left it undecided. */
  evidence?: unknown;
}

/** The operator's uncertain writes of this patient as read from this computer. */
export type UncertainRead =
  | { read: "idle" }
  | { read: "reading" }
  | { read: "failed"; error: string }
  | { read: "ready"; attempts: UncertainAttempt[] };
