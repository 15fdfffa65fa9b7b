import { useQueryClient } from "@tanstack/react-query";
import { statusLabel } from "../ui/labels";
import { useEffect, useRef, useState } from "react";
import { Link, useLocation, useNavigate } from "react-router";
import { api } from "../api/client";
import { errorMessage } from "../api/errors";
import { LoadingIndicator } from "../ui/LoadingIndicator";
import { isApplePlatform, plural } from "../ui/format";
import { createWorkflow, emptyGraph, useWorkflows, workflowQueryKey, workflowsQueryKey } from "./workflowApi";
import type { Graph, Workflow } from "./workflowRules";
import { RunDialog } from "./RunDialog";
import "./workflows.css";
import { formatWhen } from "../ui/format";
import { LoadError } from "../ui/LoadError";

function editDate(iso: string | null | undefined): string {
  const day = formatWhen(iso, "day");
  return day ? `Edited ${day}` : "";
}

export function WorkflowsPage() {
  const navigate = useNavigate();
  const location = useLocation();
  const queryClient = useQueryClient();
  const [showArchived, setShowArchived] = useState(false);
  const list = useWorkflows(showArchived);
  const [brief, setBrief] = useState("");
  const [busy, setBusy] = useState<"blank" | "draft" | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [running, setRunning] = useState<Workflow | null>(null);
  const briefBox = useRef<HTMLTextAreaElement>(null);

  useEffect(() => {
    if ((location.state as { focusBrief?: boolean } | null)?.focusBrief) briefBox.current?.focus();
  }, [location.state]);

  const open = (wf: Workflow) => {
    queryClient.setQueryData(workflowQueryKey(wf.id), wf);
    void queryClient.invalidateQueries({ queryKey: workflowsQueryKey });
    navigate(`/plavex/workflows/${encodeURIComponent(wf.id)}`);
  };

  const blank = async () => {
    setBusy("blank");
    setError(null);
    try {
      open(await createWorkflow({ name: "Untitled workflow" }));
    } catch {
      setError("Couldn't create a workflow just now — try again.");
    } finally {
      setBusy(null);
    }
  };

  const draft = async () => {
    const text = brief.trim();
    if (!text) return;
    setBusy("draft");
    setError(null);
    try {
      const d = await api.post<{ name: string; description?: string; not_covered?: string; graph?: Graph }>(
        "/plavex/workflows/draft-from-brief",
        { brief: text },
      );
      open(
        await createWorkflow({
          name: d.name,
          description: d.description ?? "",
          not_covered: d.not_covered ?? "",
          graph: d.graph ?? emptyGraph(),
        }),
      );
    } catch (e) {
      setError(errorMessage(e, "Couldn't draft that just now — try again, or start a blank workflow."));
    } finally {
      setBusy(null);
    }
  };

  return (
    <section className="wf-page">
      <header className="wf-head">
        <div>
          <h1 className="display">Workflows</h1>
          <p className="muted">Workflows Quorval runs for you.</p>
        </div>
        <button className="btn primary" disabled={busy !== null} onClick={() => void blank()}>
          Blank workflow
        </button>
      </header>
      <div className="wf-brief card">
        <label className="field">
          <span>Describe it and Quorval drafts the steps</span>
          <textarea
            ref={briefBox}
            className="input"
            rows={3}
            value={brief}
            onChange={(e) => setBrief(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter" && (isApplePlatform() ? e.metaKey : e.ctrlKey)) {
                e.preventDefault();
                void draft();
              }
            }}
          />
        </label>
        <button className="btn" disabled={busy !== null || !brief.trim()} onClick={() => void draft()}>
          Draft it
        </button>
      </div>
      {error && (
        <p className="wf-error" role="alert">
          {error}
        </p>
      )}
      <label className="wf-check">
        <input type="checkbox" checked={showArchived} onChange={(e) => setShowArchived(e.target.checked)} />
        Show archived
      </label>
      {list.isPending ? (
        <LoadingIndicator />
      ) : list.isError ? (
        <LoadError what="Your workflows could not be loaded." error={list.error} retrying={list.isFetching} onRetry={() => void list.refetch()} />
      ) : list.data.length === 0 ? (
        <p className="muted">No workflows yet</p>
      ) : (
        <ul className="wf-cards">
          {list.data.map((wf) => {
            const steps = wf.graph?.steps?.length ?? 0;
            return (
              <li key={wf.id} className="wf-card card">
                <span className={`wf-status ${wf.status}`}>{statusLabel(wf.status)}</span>
                <Link to={`/plavex/workflows/${encodeURIComponent(wf.id)}`} className="wf-name">
                  {wf.name}
                </Link>
                <p className="muted">{wf.description || "No description yet."}</p>
                <p className="muted">
                  {wf.status === "published"
                    ? `Published v${wf.version ?? 1}${wf.shared ? " · shared with the clinic" : ""}`
                    : steps
                      ? `Draft · ${plural(steps, "step")}`
                      : "No steps yet"}
                  {wf.status === "published" ? ` · ${plural(steps, "step")}` : ""}
                  {wf.updated_at ? ` · ${editDate(wf.updated_at)}` : ""}
                </p>
                {wf.status === "published" && (
                  <button className="btn small" onClick={() => setRunning(wf)}>
                    Run
                  </button>
                )}
              </li>
            );
          })}
        </ul>
      )}
      {running && <RunDialog workflow={running} dryRun={false} onClose={() => setRunning(null)} />}
    </section>
  );
}
