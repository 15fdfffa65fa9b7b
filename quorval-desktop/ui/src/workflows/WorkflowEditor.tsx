import { useQueryClient } from "@tanstack/react-query";
import { useEffect, useMemo, useRef, useState } from "react";
import { Link, useNavigate, useParams } from "react-router";
import { api } from "../api/client";
import { errorMessage, isDenied } from "../api/errors";
import { LoadingIndicator } from "../ui/LoadingIndicator";
import { LoadError } from "../ui/LoadError";
import {
  emptyGraph,
  useCapabilities,
  useWorkflow,
  workflowQueryKey,
  workflowsQueryKey,
} from "./workflowApi";
import {
  addStep,
  decisionProblem,
  DebouncedSaver,
  deleteStep,
  groupNodes,
  isSourceStep,
  moveStep,
  type CapabilityNode,
  type Graph,
  type Step,
  type Workflow,
} from "./workflowRules";
import { RunDialog } from "./RunDialog";
import { RunsSection } from "./WorkflowRuns";
import { StepRow } from "./WorkflowSteps";
import "./workflows.css";
import { Dialog } from "../ui/Dialog";
import { Menu } from "../ui/Menu";

const enc = encodeURIComponent;
type SaveState = { kind: "idle" } | { kind: "saving" } | { kind: "saved" } | { kind: "failed"; message: string };

export function WorkflowEditorPage() {
  const { workflowId = "" } = useParams();
  const wf = useWorkflow(workflowId);
  // The steps are read through the capabilities: without them a step's kind and its checks are unknown.
  const capabilities = useCapabilities();
  const failed = wf.isError ? wf : capabilities.isError && !capabilities.data ? capabilities : null;
  if (failed)
    return (
      <section className="wf-page">
        {isDenied(failed.error) && failed === wf ? (
          <p role="alert">This workflow isn't available.</p>
        ) : (
          <LoadError
            what={failed === wf ? "The workflow could not load." : "The workflow's steps could not be loaded."}
            error={failed.error}
            retrying={failed.isFetching}
            onRetry={() => void failed.refetch()}
          />
        )}
        <Link className="btn" to="/plavex/workflows">
          All workflows
        </Link>
      </section>
    );
  if (!wf.data || !capabilities.data) return <LoadingIndicator />;
  return <WorkflowEditor key={wf.data.id} initial={wf.data} nodes={capabilities.data} />;
}

interface Editable {
  name: string;
  description: string;
  consent_position: "check_with_me" | "handle_it";
  graph: Graph;
}

function editableOf(wf: Workflow): Editable {
  return {
    name: wf.name,
    description: wf.description ?? "",
    consent_position: wf.consent_position ?? "check_with_me",
    graph: wf.graph ?? emptyGraph(),
  };
}

function WorkflowEditor({ initial, nodes }: { initial: Workflow; nodes: CapabilityNode[] }) {
  const navigate = useNavigate();
  const queryClient = useQueryClient();
  const [wf, setWf] = useState<Workflow>(initial);
  const [edit, setEdit] = useState<Editable>(() => editableOf(initial));
  const [saveState, setSaveState] = useState<SaveState>({ kind: "idle" });
  const [openStep, setOpenStep] = useState<string | null>(null);
  const addTrigger = useRef<HTMLButtonElement>(null);
  const [adding, setAdding] = useState(false);
  const [run, setRun] = useState<{ dryRun: boolean } | null>(null);
  const [confirm, setConfirm] = useState<"delete" | "clear" | null>(null);
  const [redraft, setRedraft] = useState<string | null>(null);
  const [actionError, setActionError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const id = initial.id;

  const saver = useMemo(
    () =>
      new DebouncedSaver<Editable>(
        async (value) => {
          const reply = await api.put<Partial<Workflow>>(`/plavex/workflows/${enc(id)}`, value);
          setWf((w) => ({ ...w, ...value, ...pickReply(reply) }));
        },
        600,
        (state, error) =>
          setSaveState(
            state === "failed"
              ? { kind: "failed", message: errorMessage(error, "Couldn't save just now — your edits are still here, try again.") }
              : { kind: state },
          ),
      ),
    [id],
  );
  // Leaving the page saves a pending change at once.
  useEffect(
    () => () => {
      void saver.flush().then(() => queryClient.invalidateQueries({ queryKey: workflowsQueryKey }));
      saver.dispose();
    },
    [saver, queryClient],
  );

  const archived = wf.status === "archived";
  const readOnly = archived || wf.owned === false;
  const steps = edit.graph.steps;
  const hasSource = steps.some((s) => isSourceStep(s, nodes));

  const change = (patch: Partial<Editable>) => {
    if (readOnly) return;
    const next = { ...edit, ...patch };
    setEdit(next);
    saver.change(next);
  };
  const setSteps = (next: Step[]) => change({ graph: { ...edit.graph, steps: next } });
  const updateStep = (stepId: string, patch: Partial<Step>) => setSteps(steps.map((s) => (s.id === stepId ? { ...s, ...patch } : s)));

  const act = async (path: string, after?: (w: Partial<Workflow>) => void) => {
    setBusy(true);
    setActionError(null);
    try {
      if (!(await saver.flush())) return;
      const reply = await api.post<Partial<Workflow>>(`/plavex/workflows/${enc(id)}/${path}`, {});
      // A reply that names no status still moved the workflow: show where the action leaves it.
      const moved = ({ archive: "archived", restore: "draft", publish: "published" } as Record<string, string>)[path];
      const next = { ...wf, ...(moved ? { status: moved } : {}), ...pickReply(reply ?? {}) };
      after?.(next);
      setWf(next);
      queryClient.setQueryData(workflowQueryKey(id), { ...next, ...edit });
      void queryClient.invalidateQueries({ queryKey: workflowsQueryKey });
    } catch (e) {
      setActionError(errorMessage(e, "That didn't work — try again."));
    } finally {
      setBusy(false);
    }
  };

  const startRun = async (dryRun: boolean) => {
    if (!(await saver.flush())) return;
    setRun({ dryRun });
  };

  const toggleShared = async () => {
    setBusy(true);
    setActionError(null);
    try {
      const reply = await api.put<Partial<Workflow>>(`/plavex/workflows/${enc(id)}`, { shared: !wf.shared });
      setWf((w) => ({ ...w, shared: !w.shared, ...pickReply(reply ?? {}) }));
    } catch (e) {
      setActionError(errorMessage(e, "That didn't work — try again."));
    } finally {
      setBusy(false);
    }
  };

  const remove = async () => {
    setBusy(true);
    try {
      saver.dispose();
      await api.delete(`/plavex/workflows/${enc(id)}`);
      queryClient.removeQueries({ queryKey: workflowQueryKey(id) });
      void queryClient.invalidateQueries({ queryKey: workflowsQueryKey });
      navigate("/plavex/workflows");
    } catch (e) {
      setActionError(errorMessage(e, "Couldn't delete the workflow — try again."));
      setBusy(false);
    }
  };

  const doRedraft = async (brief: string) => {
    setBusy(true);
    setActionError(null);
    try {
      const d = await api.post<{ graph?: Graph; not_covered?: string }>("/plavex/workflows/draft-from-brief", { brief });
      change({ graph: d.graph ?? emptyGraph() });
      if (d.not_covered !== undefined) {
        await api.put(`/plavex/workflows/${enc(id)}`, { not_covered: d.not_covered });
        setWf((w) => ({ ...w, not_covered: d.not_covered }));
      }
      setRedraft(null);
    } catch (e) {
      setActionError(errorMessage(e, "Couldn't draft that just now — try again, or start a blank workflow."));
    } finally {
      setBusy(false);
    }
  };

  const publishProblem = decisionProblem(steps, nodes);

  return (
    <section className="wf-page wf-editor">
      <header className="wf-head">
        <div className="wf-title">
          <Link to="/plavex/workflows" className="muted">
            Workflows
          </Link>
          <input
            className="input wf-name-input"
            aria-label="Workflow name"
            value={edit.name}
            readOnly={readOnly}
            onChange={(e) => change({ name: e.target.value })}
          />
          <span className="wf-save" role="status">
            {saveState.kind === "saving" ? "Saving" : saveState.kind === "saved" ? "Saved" : saveState.kind === "failed" ? `Not saved · ${saveState.message}` : ""}
          </span>
        </div>
        <div className="wf-actions">
          {!archived && wf.owned !== false && (
            <button className="btn small" disabled={busy} onClick={() => void act("archive")}>
              Archive
            </button>
          )}
          {archived && wf.owned !== false && (
            <button className="btn small" disabled={busy} onClick={() => void act("restore")}>
              Restore as a draft
            </button>
          )}
          {wf.owned !== false && (
            <button className="btn small danger" disabled={busy} onClick={() => setConfirm("delete")}>
              Delete workflow
            </button>
          )}
          {wf.status === "published" && wf.owned !== false && (
            <button className="btn small" disabled={busy} onClick={() => void toggleShared()} aria-pressed={!!wf.shared}>
              {wf.shared ? "Shared with the clinic" : "Share with the clinic"}
            </button>
          )}
          {wf.status === "published" && (
            <button
              className="btn small"
              onClick={() => navigate(`/plavex/routines?new=routine&workflow=${enc(id)}&name=${enc(edit.name)}`)}
            >
              Schedule…
            </button>
          )}
          <button className="btn small" disabled={busy || archived || steps.length === 0} onClick={() => void startRun(true)}>
            Dry run
          </button>
          <button className="btn small" disabled={busy || archived || steps.length === 0} onClick={() => void startRun(false)}>
            Run
          </button>
          {!readOnly && (
            <button
              className="btn small primary"
              disabled={busy || steps.length === 0 || !!publishProblem}
              title={publishProblem ?? undefined}
              onClick={() => void act("publish")}
            >
              {wf.status === "published" ? "Publish update" : "Publish"}
            </button>
          )}
        </div>
      </header>
      {archived && <p className="wf-note">This workflow is archived — restore it as a draft to make changes.</p>}
      {!archived && wf.owned === false && <p className="wf-note">Shared with you by a colleague. You can run it; only its author can change it.</p>}
      {actionError && (
        <p className="wf-error" role="alert">
          {actionError}
        </p>
      )}
      {publishProblem && !readOnly && <p className="muted">{publishProblem}</p>}

      <label className="field">
        <span>Description</span>
        <textarea className="input" rows={2} readOnly={readOnly} value={edit.description} onChange={(e) => change({ description: e.target.value })} />
      </label>
      {wf.not_covered && <p className="muted">{`Not covered: ${wf.not_covered}`}</p>}
      <div className="wf-consent" role="radiogroup" aria-label="Consent">
        <label>
          <input
            type="radio"
            disabled={readOnly}
            checked={edit.consent_position === "check_with_me"}
            onChange={() => change({ consent_position: "check_with_me" })}
          />
          Check with me
        </label>
        <label>
          <input type="radio" disabled={readOnly} checked={edit.consent_position === "handle_it"} onChange={() => change({ consent_position: "handle_it" })} />
          Just handle it
        </label>
      </div>

      <h2>Steps · run in this order</h2>
      <ol className="wf-steps">
        {steps.map((step, i) => (
          <StepRow
            key={step.id}
            step={step}
            index={i}
            steps={steps}
            nodes={nodes}
            readOnly={readOnly}
            open={openStep === step.id}
            onToggle={() => setOpenStep(openStep === step.id ? null : step.id)}
            onMove={(d) => setSteps(moveStep(steps, i, d, nodes))}
            onDelete={() => setSteps(deleteStep(steps, step.id, nodes))}
            onChange={(patch) => updateStep(step.id, patch)}
          />
        ))}
      </ol>
      {!readOnly && (
        <div className="wf-add">
          <button ref={addTrigger} className="btn small" aria-haspopup="menu" aria-expanded={adding} onClick={() => setAdding((v) => !v)}>
            Add a step
          </button>
          {adding && (
            <Menu className="wf-node-menu card" aria-label="Add a step" trigger={addTrigger} onClose={() => setAdding(false)}>
              {groupNodes(nodes, hasSource).map((g) => (
                <div key={g.category} role="group" aria-label={g.category}>
                  <p className="muted">{g.category}</p>
                  {g.nodes.map((n) => (
                    <button
                      key={n.key}
                      role="menuitem"
                      className="btn ghost small"
                      disabled={n.available === false}
                      title={n.available === false ? n.unavailable_reason ?? undefined : n.hint}
                      onClick={() => {
                        const next = addStep(steps, n);
                        setSteps(next);
                        setOpenStep(next.find((s) => !steps.includes(s))!.id);
                        setAdding(false);
                      }}
                    >
                      {n.label}
                      {n.available === false && n.unavailable_reason ? ` — ${n.unavailable_reason}` : ""}
                    </button>
                  ))}
                </div>
              ))}
            </Menu>
          )}
          <button className="btn small ghost" onClick={() => setRedraft(edit.description)}>
            Redraft steps
          </button>
        </div>
      )}
      {redraft !== null && (
        <div className="wf-redraft card">
          <label className="field">
            <span>Describe the workflow again</span>
            <textarea className="input" rows={3} value={redraft} onChange={(e) => setRedraft(e.target.value)} />
          </label>
          <p className="muted">This replaces every step; the dry run has to be done again.</p>
          <div className="wf-actions">
            <button className="btn small secondary" onClick={() => setRedraft(null)}>
              Cancel
            </button>
            <button className="btn small primary" disabled={busy || !redraft.trim()} onClick={() => void doRedraft(redraft.trim())}>
              Redraft
            </button>
          </div>
        </div>
      )}

      <RunsSection workflowId={id} onConfirmClear={() => setConfirm("clear")} confirmClear={confirm === "clear"} onCloseConfirm={() => setConfirm(null)} />

      {confirm === "delete" && (
          <Dialog alert label="Delete workflow" onClose={() => setConfirm(null)} className="wf-dialog card" layerClassName="wf-overlay">
            <p>This deletes the workflow and its run records. What those runs actually did stays in your sessions. It cannot be undone.</p>
            <div className="wf-actions">
              <button className="btn secondary" onClick={() => setConfirm(null)}>
                Cancel
              </button>
              <button className="btn danger" disabled={busy} onClick={() => void remove()}>
                Delete workflow
              </button>
            </div>
          </Dialog>
      )}
      {run && <RunDialog workflow={{ ...wf, ...edit }} dryRun={run.dryRun} onClose={() => setRun(null)} />}
    </section>
  );
}

function pickReply(reply: Partial<Workflow>): Partial<Workflow> {
  const out: Partial<Workflow> = {};
  if (!reply || typeof reply !== "object") return out;
  if ("dry_run_passed_at" in reply) out.dry_run_passed_at = reply.dry_run_passed_at;
  if (typeof reply.status === "string") out.status = reply.status;
  if (typeof reply.shared === "boolean") out.shared = reply.shared;
  if (typeof reply.version === "number") out.version = reply.version;
  return out;
}
