// The operator's writes to this patient's record whose outcome it could not confirm (the program
// ended or lost the screen mid-step): each with what was sent and when, for the clinician to look
// at the chart and say whether it reached the record. Nothing of it is guessed: a list that could
// not be read says so with Retry, never "none".
import { useEffect, useState } from "react";
import { formatWhen } from "../ui/format";
import { LoadError } from "../ui/LoadError";
import { useClinicalWrite } from "../ui/useClinicalWrite";
import { usePlavexWorkspace, useWorkspaceStore } from "./plavexWorkspaceStore";
import type { OperatorJob, UncertainAttempt } from "./types";

export const uncertainTexts = {
  heading: "Writes not confirmed",
  intro: "The operator sent these to the record but could not confirm they arrived. Open the chart in your EHR, look for each one, then say what you found.",
  failed: "The operator's unconfirmed writes could not be read from this computer, so some may be waiting.",
  reading: "Checking this computer for unconfirmed writes…",
  reached: "It reached the record",
  notReached: "It did not reach the record",
  unreadableRow: "This write's entry on this computer could not be read. Look in the chart for anything the operator wrote for this patient.",
  undecided: "An earlier check could not tell whether it arrived.",
  stillUncertain: "That did not settle it: the write stays unconfirmed.",
  noTime: "Time not recorded on this computer",
};

const kindVerb: Record<string, string> = {
  type: "Typed",
  replace: "Replaced the text with",
  key: "Pressed",
  click: "Clicked",
  double_click: "Double-clicked",
  select: "Selected",
  focus: "Focused",
  confirm: "Confirmed",
  dismiss: "Dismissed",
};

/** What was sent, in words: the action, its text and the field it went to. */
export function sentLine(sent: UncertainAttempt["sent"]): string {
  if (!sent) return "What was sent could not be read.";
  const verb = kindVerb[sent.kind] ?? sent.kind.replace(/_/g, " ");
  const field = sent.target?.field || sent.target?.label_aliases?.[0] || "";
  const value = typeof sent.value === "string" && sent.value ? ` “${sent.value}”` : "";
  return `${verb}${value}${field ? (value ? " into " : " ") + field : ""}`.trim() + ".";
}

/**
 * When it was sent: the time this computer recorded, else the span of the job's run as the service
 * knows it (from its start to the desktop's last report), else that the time is not known.
 */
export function sentWhen(attempt: UncertainAttempt, job: OperatorJob | null | undefined): string {
  const at = formatWhen(attempt.sent_at_ms, "moment");
  if (at) return "Sent: " + at;
  if (job && attempt.job_id === job.id) {
    const from = formatWhen(job.started_at, "moment");
    const last = formatWhen(job.heartbeat_at || job.updated_at, "moment");
    if (from && last) return `Sent during the run from ${from}; the desktop last reported at ${last}`;
    if (from) return "Sent during the run started " + from;
  }
  return "Sent: " + uncertainTexts.noTime;
}

function AttemptCard({ attempt }: { attempt: UncertainAttempt }) {
  const job = usePlavexWorkspace((s) => s.workspace?.operator_job ?? null);
  const store = useWorkspaceStore().getState;
  const write = useClinicalWrite("operator-attempt:" + attempt.attempt_id);
  const [note, setNote] = useState<string | null>(null);
  const damaged = !attempt.job_id && !attempt.sent;
  const answer = async (reached: boolean) => {
    setNote(null);
    const verdict = await store().resolveUncertainAttempt(attempt.attempt_id, reached);
    if (verdict === "ambiguous") setNote(uncertainTexts.stillUncertain);
  };
  return (
    <article className="pw-issue" aria-label={"Unconfirmed write " + attempt.attempt_id} data-attempt-id={attempt.attempt_id}>
      {damaged ? (
        <p>{uncertainTexts.unreadableRow}</p>
      ) : (
        <>
          <p>
            <strong>{sentLine(attempt.sent)}</strong>
          </p>
          {attempt.sent?.expected_transition?.description && <p className="small">{attempt.sent.expected_transition.description}</p>}
          <p className="small muted">
            {sentWhen(attempt, job)}
            {attempt.job_id && " · job " + attempt.job_id}
            {attempt.intent_id && " · action " + attempt.intent_id}
          </p>
        </>
      )}
      {attempt.evidence != null && <p className="small">{uncertainTexts.undecided}</p>}
      <div className="row gap wrap">
        <button type="button" className="btn secondary small" disabled={write.busy} onClick={() => void answer(true)}>
          {uncertainTexts.reached}
        </button>
        <button type="button" className="btn secondary small" disabled={write.busy} onClick={() => void answer(false)}>
          {uncertainTexts.notReached}
        </button>
      </div>
      {note && (
        <p className="small error-text" role="status">
          {note}
        </p>
      )}
    </article>
  );
}

/** The section, read when the workspace opens; drawn only where there is an operator (the desktop). */
export function UncertainAttempts({ reviewId }: { reviewId: string }) {
  const uncertain = usePlavexWorkspace((s) => s.uncertain);
  const store = useWorkspaceStore().getState;
  useEffect(() => {
    void store().loadUncertainAttempts();
  }, [store, reviewId]);
  if (uncertain.read === "idle") return null;
  if (uncertain.read === "ready" && !uncertain.attempts.length) return null;
  return (
    <section className="pw-section" aria-label={uncertainTexts.heading}>
      <h2>{uncertainTexts.heading}</h2>
      {uncertain.read === "reading" && <p className="muted small">{uncertainTexts.reading}</p>}
      {uncertain.read === "failed" && <LoadError what={uncertainTexts.failed} error={uncertain.error} onRetry={() => void store().loadUncertainAttempts()} />}
      {uncertain.read === "ready" && (
        <>
          <p className="small">{uncertainTexts.intro}</p>
          {uncertain.attempts.map((a) => (
            <AttemptCard key={a.attempt_id} attempt={a} />
          ))}
        </>
      )}
    </section>
  );
}
