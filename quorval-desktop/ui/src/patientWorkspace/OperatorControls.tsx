import { useEffect, useRef, useState } from "react";
import { usePlavexWorkspace, useWorkspaceStore } from "./plavexWorkspaceStore";
import { jobStatusLabels, phaseLabel } from "./rules";
import type { ContractRun, Review } from "./types";
import { formatWhen } from "../ui/format";
import { useClinicalWrite } from "../ui/useClinicalWrite";

const when = (iso?: string | null) => formatWhen(iso, "moment");

export function ContractPanel({ run }: { run: ContractRun }) {
  const store = useWorkspaceStore().getState;
  const busy = usePlavexWorkspace((s) => s.busy);
  return (
    <div className="pw-contract" aria-label="Contract execution" role="group">
      <h3>Contract execution</h3>
      <p className="small muted">{run.intentTitle}</p>
      <ul className="pw-steps">
        {run.steps.map((s) => (
          <li key={s.actionId}>
            {s.field}
            {s.commitBoundary && <span className="badge">commit</span>} <span aria-label={s.verified ? "verified" : "not verified"}>{s.verified ? "✓" : "✗"}</span>
          </li>
        ))}
      </ul>
      {run.running && <p className="muted small">Running…</p>}
      {run.pendingCommit && (
        <div className="notice">
          <strong>Commit step awaits your click</strong>
          <p>{run.pendingCommit.description}</p>
          <button type="button" className="btn primary small" disabled={busy} onClick={() => void store().executeCommitStep()}>
            Execute commit step
          </button>
        </div>
      )}
      {run.escalation && (
        <div className="notice" role="alert">
          <strong>Operator escalated — stopped, no retry</strong>
          <p>{run.escalation}</p>
        </div>
      )}
      {run.readBack && (
        <p className="small">
          Read-back identifier for the receipt: <strong>{run.readBack.record_identifier}</strong> · re-observed from {run.readBack.source}
        </p>
      )}
    </div>
  );
}

/** The "Activity & operator" disclosure: the operator job's controls, its observations and the review's activity. */
export function OperatorSection({ review }: { review: Review }) {
  const busy = usePlavexWorkspace((s) => s.busy);
  const openRequest = usePlavexWorkspace((s) => s.operatorOpenRequest);
  const job = review.operator_job ?? null;
  const bundle = review.action_bundle ?? null;
  const [open, setOpen] = useState(false);
  const [fact, setFact] = useState("");
  const [reason, setReason] = useState("Emergency stop requested from desktop.");
  const store = useWorkspaceStore().getState;

  const live = job?.status === "leased" || job?.status === "running";
  const readLive = job?.job_type === "read" && live;
  // Opens by itself when a read job becomes claimed, and on "Refresh from EHR".
  useEffect(() => {
    if (readLive) setOpen(true);
  }, [readLive]);
  const seenRequest = useRef(openRequest);
  useEffect(() => {
    if (openRequest !== seenRequest.current) {
      seenRequest.current = openRequest;
      setOpen(true);
    }
  }, [openRequest]);

  // Stop and Pause are never held back by the run they interrupt; each sends once at a time.
  const stop = useClinicalWrite(job ? "operator-stop:" + job.id : null);
  const pause = useClinicalWrite(job ? "operator-pause:" + job.id : null);
  const logFact = useClinicalWrite(job ? "chart-fact:" + job.id : null);
  const log = () => {
    const text = fact.trim();
    if (!text) return;
    void logFact.run(
      async () => {
        if (!(await store().addObservation("info", text))) throw new Error("not logged");
      },
      { text, clear: () => setFact(""), restore: (merge) => setFact((current) => merge(current)) },
    );
  };

  const canClaim = job?.status === "queued" || (!job && bundle?.status === "approved");
  const statusLabel = job ? (jobStatusLabels[job.status] ?? job.status) : "";
  return (
    <details className="pw-section pw-operator" open={open} onToggle={(e) => setOpen(e.currentTarget.open)}>
      <summary>
        Activity & operator {job && <span className="small muted">operator {statusLabel.toLowerCase()}</span>}
      </summary>
      <div className="stack">
        <div className="row gap wrap">
          <button type="button" className="btn secondary small" disabled={busy || !canClaim} onClick={() => void store().claimOperatorJob()}>
            Claim
          </button>
          <button type="button" className="btn secondary small" disabled={busy || !readLive} onClick={() => void store().runAutonomousOperator()}>
            Traverse chart
          </button>
          <button type="button" className="btn secondary small" disabled={busy || !job} onClick={() => void store().sendHeartbeat()}>
            Heartbeat
          </button>
          <button type="button" className="btn secondary small" disabled={!live || pause.busy} onClick={() => void pause.run(() => store().pauseOperator())}>
            {pause.busy ? "Pausing…" : "Pause"}
          </button>
          <button type="button" className="btn secondary small" disabled={busy || !job} onClick={() => void store().completeOperatorJob()}>
            Complete
          </button>
        </div>
        {job?.job_type === "read" && (
          <div className="row gap">
            <input
              className="input grow"
              aria-label="Chart fact"
              placeholder="With name + identifier visible, enter one chart fact…"
              value={fact}
              onChange={(e) => setFact(e.target.value)}
            />
            <button
              type="button"
              className="btn secondary small"
              disabled={busy || logFact.busy || !fact.trim()}
              onClick={log}
            >
              {logFact.busy ? "Logging…" : "Log"}
            </button>
          </div>
        )}
        {job && (
          <div className="row gap">
            <input className="input grow" aria-label="Emergency stop reason" value={reason} onChange={(e) => setReason(e.target.value)} />
            <button type="button" className="btn danger small" disabled={stop.busy} onClick={() => void stop.run(() => store().cancelOperatorJob(reason))}>
              {stop.busy ? "Stopping…" : "Stop"}
            </button>
          </div>
        )}
        {(job?.observations ?? []).length > 0 && (
          <ul className="pw-list" aria-label="Operator observations">
            {job!.observations!.map((o) => (
              <li key={o.id} className="small">
                <span className="badge">{o.kind}</span> {o.message} <span className="muted">{when(o.created_at)}</span>
              </li>
            ))}
          </ul>
        )}
        <ul className="pw-list" aria-label="Review activity">
          {(review.activity ?? []).map((a) => (
            <li key={a.id} className="small">
              <strong>{a.actor}</strong> <span className="badge">{phaseLabel(a.phase)}</span> {a.summary} <span className="muted">{when(a.timestamp)}</span>
            </li>
          ))}
        </ul>
      </div>
    </details>
  );
}
