export const bloodReviewStages = [
  { key: "identify", title: "Identify", subtitle: "Identity and eligibility" },
  { key: "context", title: "Patient context", subtitle: "Chart and patient context" },
  { key: "validate", title: "Validate", subtitle: "Source data quality" },
  { key: "analyse", title: "Analyse", subtitle: "Laboratory interpretation" },
  { key: "significance", title: "Significance", subtitle: "Clinical significance" },
  { key: "risk", title: "Risk", subtitle: "Priority and escalation" },
  { key: "plan", title: "Plan", subtitle: "Recommended actions" },
  { key: "safety", title: "Safety", subtitle: "Safety checks" },
  { key: "document", title: "Document", subtitle: "Draft note" },
] as const;

export type BloodStageKey = (typeof bloodReviewStages)[number]["key"];
const stageKeys = new Set<string>(bloodReviewStages.map((s) => s.key));
export const isBloodStage = (v: unknown): v is BloodStageKey => typeof v === "string" && stageKeys.has(v);

export interface BloodStage {
  status: string;
  summary?: string;
  output?: unknown;
}

export interface BloodReviewProgress {
  reviewId: string;
  /** Whether the service's record of the review has been read: its state is known only then. */
  read: "pending" | "failed" | "answered";
  status: string;
  currentStage: BloodStageKey | null;
  failureReason: string | null;
  ehrPatientId: string | null;
  stages: Partial<Record<BloodStageKey, BloodStage>>;
}

/** Folds one "blood_review_stage" event into the progress (a new review id starts afresh). */
export function applyStageEvent(progress: BloodReviewProgress | null, event: Record<string, unknown>): BloodReviewProgress | null {
  const reviewId = event.review_id;
  const stage = event.stage;
  if (typeof reviewId !== "string" || !reviewId || !isBloodStage(stage)) return progress;
  const base: BloodReviewProgress =
    progress && progress.reviewId === reviewId
      ? progress
      : { reviewId, read: "pending", status: "running", currentStage: null, failureReason: null, ehrPatientId: null, stages: {} };
  const status = typeof event.status === "string" && event.status ? event.status : "started";
  const summary = typeof event.summary === "string" ? event.summary : undefined;
  const before = base.stages[stage];
  return {
    ...base,
    currentStage: stage,
    failureReason: status === "failed" ? (summary ?? base.failureReason) : base.failureReason,
    stages: { ...base.stages, [stage]: { ...before, status, ...(summary !== undefined ? { summary } : {}) } },
  };
}

/** The review as the service reports it replaces the progress read from events. */
export function applyReviewRecord(progress: BloodReviewProgress, record: Record<string, unknown>): BloodReviewProgress {
  if (record.review_id !== undefined && record.review_id !== progress.reviewId) return progress;
  const outputs = typeof record.stage_outputs === "object" && record.stage_outputs !== null ? (record.stage_outputs as Record<string, unknown>) : {};
  const stages = { ...progress.stages };
  for (const [key, output] of Object.entries(outputs)) {
    if (isBloodStage(key)) stages[key] = { ...(stages[key] ?? { status: "pending" }), output };
  }
  const lastError = record.last_error;
  const failure =
    typeof lastError === "string"
      ? lastError
      : typeof lastError === "object" && lastError !== null && typeof (lastError as { message?: unknown }).message === "string"
        ? (lastError as { message: string }).message
        : progress.failureReason;
  return {
    ...progress,
    read: "answered",
    status: typeof record.status === "string" ? record.status : progress.status,
    currentStage: isBloodStage(record.current_stage) ? record.current_stage : progress.currentStage,
    failureReason: failure ?? null,
    ehrPatientId: typeof record.ehr_patient_id === "string" ? record.ehr_patient_id : progress.ehrPatientId,
    stages,
  };
}

/** Changes of stage or stage status, which call for a fresh read of the review. */
export function stageSignature(progress: BloodReviewProgress | null): string {
  if (!progress) return "";
  return progress.reviewId + "|" + progress.currentStage + "|" + bloodReviewStages.map((s) => progress.stages[s.key]?.status ?? "").join(",");
}
