import { clinicalWrite } from "../ui/clinicalWrite";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useEffect, useState } from "react";
import { Link, useParams } from "react-router";
import { api } from "../api/client";
import { errorMessage } from "../api/errors";
import { LoadingIndicator } from "../ui/LoadingIndicator";
import { retryUnlessDenied } from "../api/queryClient";
import type { Batch } from "./workflowApi";
import { endedBatchStatuses, endedRunStatuses, runStatusLabel } from "./workflowRules";
import "./workflows.css";

const enc = encodeURIComponent;

export const batchQueryKey = (id: string) => ["plavex-workflow-batch", id];

export function BatchPage() {
  const { batchId = "" } = useParams();
  const queryClient = useQueryClient();
  const [stopNote, setStopNote] = useState<string | null>(null);
  const [stopError, setStopError] = useState<string | null>(null);
  const [stopping, setStopping] = useState(false);
  const batch = useQuery({
    queryKey: batchQueryKey(batchId),
    queryFn: () => api.get<Batch>(`/plavex/workflows/batches/${enc(batchId)}`),
    // An ended batch changes no more.
    refetchInterval: (q) => (q.state.data && endedBatchStatuses.has(q.state.data.status) ? false : 4000),
    retry: retryUnlessDenied,
  });
  const label = batch.data?.label;
  useEffect(() => {
    if (!label) return;
    const before = document.title;
    document.title = `${label} · Quorval`;
    return () => {
      document.title = before;
    };
  }, [label]);

  if (batch.isPending) return <LoadingIndicator />;
  if (batch.isError)
    return (
      <section className="wf-page">
        <p role="alert">{errorMessage(batch.error, "This run could not load.")}</p>
      </section>
    );
  const b = batch.data;
  const children = b.children ?? [];
  const finished = children.filter((c) => endedRunStatuses.has(c.status)).length;
  const ended = endedBatchStatuses.has(b.status);
  const pace = (b.concurrency ?? 1) > 1 ? ` · ${b.concurrency} at a time` : " · one at a time";

  const stop = async () => {
    setStopping(true);
    setStopError(null);
    try {
      await clinicalWrite("workflow-batch:" + b.batch_id, () => api.post(`/plavex/workflows/batches/${enc(b.batch_id)}/cancel`, {}));
      setStopNote("Stopped. Nobody else will be contacted; anyone already on a call finishes that step so the record says what really happened.");
      void queryClient.invalidateQueries({ queryKey: batchQueryKey(batchId) });
    } catch (e) {
      setStopError(errorMessage(e, "Couldn't stop this run — try again."));
    } finally {
      setStopping(false);
    }
  };

  return (
    <section className="wf-page wf-batch">
      <header className="wf-head">
        <div>
          <Link className="muted" to={`/plavex/workflows/${enc(b.workflow_id)}`}>
            Workflow
          </Link>
          <h1 className="display">{b.label}</h1>
          <p className="muted">{b.dry_run ? "Rehearsal across a cohort" : "Running across a cohort"}</p>
        </div>
        {!ended && (
          <button className="btn danger" disabled={stopping} onClick={() => void stop()}>
            Stop
          </button>
        )}
      </header>
      <p role="status">{`${finished} of ${children.length} finished${pace} · ${runStatusLabel(b.status, "batch")}`}</p>
      {stopNote && <p className="wf-note">{stopNote}</p>}
      {stopError && <p className="wf-error">{stopError}</p>}
      {(b.warnings ?? []).map((w, i) => (
        <p key={i} className="muted">
          {w}
        </p>
      ))}
      <ol className="wf-children">
        {children.map((c) => (
          <li key={c.index} className="wf-child">
            {c.session_id ? <Link to={`/plavex/session/${enc(c.session_id)}`}>{c.name}</Link> : <span>{c.name}</span>}
            <span className="muted">{runStatusLabel(c.status, "batch")}</span>
            {c.error && <span className="wf-error">{c.error}</span>}
          </li>
        ))}
      </ol>
      {(b.skipped?.length ?? 0) > 0 && (
        <div>
          <h2>{`Not contacted · ${b.skipped!.length}`}</h2>
          <ul>
            {b.skipped!.map((s, i) => (
              <li key={i}>{`${s.name} — ${s.reason}`}</li>
            ))}
          </ul>
        </div>
      )}
    </section>
  );
}
