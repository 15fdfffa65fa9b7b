import { clinicalWrite } from "../ui/clinicalWrite";
import { useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { Link } from "react-router";
import { api } from "../api/client";
import { errorMessage } from "../api/errors";
import {
  runIdOf,
  useWorkflowBatches,
  useWorkflowRuns,
  type WorkflowRun,
} from "./workflowApi";
import {
  endedBatchStatuses,
  endedRunStatuses,
  runStatusLabel,
} from "./workflowRules";
import "./workflows.css";
import { Dialog } from "../ui/Dialog";
import { ReadError } from "../ui/LoadError";
import { itemsOf, listState } from "../ui/listState";

const enc = encodeURIComponent;

export function RunsSection({
  workflowId,
  confirmClear,
  onConfirmClear,
  onCloseConfirm,
}: {
  workflowId: string;
  confirmClear: boolean;
  onConfirmClear: () => void;
  onCloseConfirm: () => void;
}) {
  const batches = useWorkflowBatches(workflowId);
  const runs = useWorkflowRuns(workflowId);
  const queryClient = useQueryClient();
  const [error, setError] = useState<string | null>(null);
  const runList = itemsOf(listState(runs));
  const batchList = itemsOf(listState(batches));
  const single = runList.filter((r) => !r.batch_id).slice(0, 6);
  const clearable = runList.filter((r) => !r.batch_id && (r.status === "failed" || r.status === "interrupted"));
  const refresh = () => void queryClient.invalidateQueries({ queryKey: ["plavex-workflow-runs", workflowId] });
  const stopRun = async (r: WorkflowRun) => {
    setError(null);
    try {
      await clinicalWrite("workflow-run:" + runIdOf(r), () => api.post(`/plavex/workflows/runs/${enc(runIdOf(r))}/cancel`, {}));
    } catch (e) {
      setError(errorMessage(e, "Couldn't stop that run — try again."));
    }
    refresh();
  };
  const clearRun = async (r: WorkflowRun) => {
    setError(null);
    try {
      await clinicalWrite("workflow-run:" + runIdOf(r), () => api.delete(`/plavex/workflows/runs/${enc(runIdOf(r))}`));
    } catch (e) {
      setError(errorMessage(e, "Couldn't clear that run — try again."));
    }
    refresh();
  };
  const clearAll = async () => {
    onCloseConfirm();
    for (const r of clearable) await clearRun(r);
  };
  return (
    <div className="wf-runs">
      {batches.isError && !batches.data && <ReadError read={batches} what="This workflow's cohort runs could not be loaded." />}
      {batchList.length > 0 && (
        <>
          <h2>Cohort runs</h2>
          <ul>
            {batchList.slice(0, 6).map((b) => {
              const children = b.children ?? [];
              const finished = children.filter((c) => endedRunStatuses.has(c.status)).length;
              return (
                <li key={b.batch_id}>
                  <Link to={`/plavex/batch/${enc(b.batch_id)}`}>{`${b.label} · ${finished} of ${children.length}`}</Link>{" "}
                  <span className="muted">{endedBatchStatuses.has(b.status) ? b.status : runStatusLabel(b.status, "list")}</span>
                </li>
              );
            })}
          </ul>
        </>
      )}
      {runs.isError && !runs.data && <ReadError read={runs} what="This workflow's recent runs could not be loaded." />}
      {single.length > 0 && (
        <>
          <h2>Recent runs</h2>
          <ul aria-label="Recent runs">
            {single.map((r) => (
              <li key={runIdOf(r)} className="wf-run">
                {r.session_id ? (
                  <Link to={`/plavex/session/${enc(r.session_id)}`}>{r.dry_run ? "Rehearsal" : "Run"}</Link>
                ) : (
                  <span>{r.dry_run ? "Rehearsal" : "Run"}</span>
                )}
                <span className="muted">{runStatusLabel(r.status, "list")}</span>
                {r.error && <span className="wf-error">{r.error}</span>}
                {endedRunStatuses.has(r.status) ? (
                  <button className="btn ghost small" onClick={() => void clearRun(r)}>
                    Clear
                  </button>
                ) : (
                  <button className="btn ghost small" onClick={() => void stopRun(r)}>
                    Stop
                  </button>
                )}
              </li>
            ))}
          </ul>
          {clearable.length > 0 && (
            <button className="btn small" onClick={onConfirmClear}>
              Clear interrupted & failed
            </button>
          )}
        </>
      )}
      {error && <p className="wf-error">{error}</p>}
      {confirmClear && (
          <Dialog alert label="Clear interrupted & failed" onClose={() => onCloseConfirm()} className="wf-dialog card" layerClassName="wf-overlay">
            <p>
              This removes them from the list. The transcript of each run stays in your sessions and any call it placed stays on the patient's call record — what goes is the row, and with it the reason a failed run gives for failing. It cannot be undone.
            </p>
            <div className="wf-actions">
              <button className="btn secondary" onClick={onCloseConfirm}>
                Cancel
              </button>
              <button className="btn danger" onClick={() => void clearAll()}>
                Clear
              </button>
            </div>
          </Dialog>
      )}
    </div>
  );
}
