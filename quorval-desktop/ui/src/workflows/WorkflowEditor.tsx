import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useEffect, useMemo, useState } from "react";
import { Link, useNavigate, useParams } from "react-router";
import { api } from "../api/client";
import { errorMessage, isDenied } from "../api/errors";
import { LoadingIndicator } from "../ui/LoadingIndicator";
import {
  emptyGraph,
  runIdOf,
  useCapabilities,
  useWorkflow,
  useWorkflowBatches,
  useWorkflowRuns,
  workflowQueryKey,
  workflowsQueryKey,
  type WorkflowRun,
} from "./workflowApi";
import {
  addStep,
  bloodWindows,
  cohortSentence,
  decisionProblem,
  DebouncedSaver,
  deleteStep,
  endedBatchStatuses,
  endedRunStatuses,
  groupNodes,
  isSourceStep,
  modeLabels,
  moveStep,
  paramValue,
  runStatusLabel,
  stopsForHuman,
  windowLabels,
  type Binding,
  type CapabilityNode,
  type Graph,
  type Step,
  type Workflow,
} from "./workflowRules";
import { RunDialog } from "./RunDialog";
import "./workflows.css";
import { Dialog } from "../ui/Dialog";

const enc = encodeURIComponent;
type SaveState = { kind: "idle" } | { kind: "saving" } | { kind: "saved" } | { kind: "failed"; message: string };

export function WorkflowEditorPage() {
  const { workflowId = "" } = useParams();
  const wf = useWorkflow(workflowId);
  if (wf.isPending) return <LoadingIndicator />;
  if (wf.isError)
    return (
      <section className="wf-page">
        <p role="alert">{isDenied(wf.error) ? "This workflow isn't available." : errorMessage(wf.error, "The workflow could not load.")}</p>
        <Link className="btn" to="/plavex/workflows">
          All workflows
        </Link>
      </section>
    );
  return <WorkflowEditor key={wf.data.id} initial={wf.data} />;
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

function WorkflowEditor({ initial }: { initial: Workflow }) {
  const navigate = useNavigate();
  const queryClient = useQueryClient();
  const nodes = useCapabilities().data ?? [];
  const [wf, setWf] = useState<Workflow>(initial);
  const [edit, setEdit] = useState<Editable>(() => editableOf(initial));
  const [saveState, setSaveState] = useState<SaveState>({ kind: "idle" });
  const [openStep, setOpenStep] = useState<string | null>(null);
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
          <button className="btn small" aria-expanded={adding} onClick={() => setAdding((v) => !v)}>
            Add a step
          </button>
          {adding && (
            <div className="wf-node-menu card" role="menu" aria-label="Add a step">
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
            </div>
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

function StepRow(props: {
  step: Step;
  index: number;
  steps: Step[];
  nodes: CapabilityNode[];
  readOnly: boolean;
  open: boolean;
  onToggle: () => void;
  onMove: (d: -1 | 1) => void;
  onDelete: () => void;
  onChange: (patch: Partial<Step>) => void;
}) {
  const { step, index, nodes, readOnly } = props;
  const node = nodes.find((n) => n.key === step.node);
  const source = isSourceStep(step, nodes);
  const line = source
    ? cohortSentence(step)
    : node
      ? `${node.label} · may use ${node.tools?.length ?? 0} tool${(node.tools?.length ?? 0) === 1 ? "" : "s"}`
      : "This step's capability is not available on this server";
  return (
    <li className="wf-step card" aria-label={`Step ${index + 1}`}>
      <div className="wf-step-head">
        <span className="wf-step-number">{index + 1}</span>
        <button className="wf-step-title" onClick={props.onToggle} aria-expanded={props.open}>
          {step.title || node?.label || step.node}
        </button>
        {node?.writes && <span className="wf-marker" title="Can change something outside Quorval">Can change something outside Quorval</span>}
        {node?.waits_external && <span className="wf-marker">Waits for an outside answer</span>}
        {stopsForHuman(step, node) && <span className="wf-marker">Always stops for a human</span>}
        {!readOnly && (
          <span className="wf-step-tools">
            <button className="btn ghost small" aria-label={`Move step ${index + 1} up`} onClick={() => props.onMove(-1)}>
              ↑
            </button>
            <button className="btn ghost small" aria-label={`Move step ${index + 1} down`} onClick={() => props.onMove(1)}>
              ↓
            </button>
            <button className="btn ghost small" aria-label={`Delete step ${index + 1}`} onClick={props.onDelete}>
              Delete
            </button>
          </span>
        )}
      </div>
      <p className="muted">{line}</p>
      {props.open && <StepSettings {...props} node={node} source={source} />}
    </li>
  );
}

interface SiteLogin {
  id: string;
  label: string;
  username?: string;
  slug?: string;
}

function StepSettings({
  step,
  steps,
  node,
  source,
  readOnly,
  onChange,
}: {
  step: Step;
  steps: Step[];
  node: CapabilityNode | undefined;
  source: boolean;
  readOnly: boolean;
  onChange: (patch: Partial<Step>) => void;
}) {
  const setParam = (name: string, binding: Binding | undefined) => {
    const params = { ...(step.params ?? {}) };
    if (binding) params[name] = binding;
    else delete params[name];
    onChange({ params });
  };
  const setConst = (name: string, value: string) => setParam(name, { const: value });

  if (source) {
    const mode = paramValue(step, "mode") || "appointments";
    return (
      <div className="wf-settings">
        <label className="field">
          <span>Title</span>
          <input className="input" readOnly={readOnly} value={step.title} onChange={(e) => onChange({ title: e.target.value })} />
        </label>
        <label className="field">
          <span>Who it runs for</span>
          <select aria-label="Who it runs for" disabled={readOnly} value={mode} onChange={(e) => setConst("mode", e.target.value)}>
            {Object.entries(modeLabels).map(([v, l]) => (
              <option key={v} value={v}>
                {l}
              </option>
            ))}
          </select>
        </label>
        {mode === "blood_queue" && (
          <label className="field">
            <span>Test codes</span>
            <input
              className="input"
              readOnly={readOnly}
              placeholder="FBC,DIA2"
              value={paramValue(step, "test_codes")}
              onChange={(e) => setConst("test_codes", e.target.value)}
            />
            <span className="muted">One run per waiting result — a patient with two of these tests back is two runs.</span>
          </label>
        )}
        {mode === "appointments" && (
          <label className="field">
            <span>When</span>
            <select aria-label="When" disabled={readOnly} value={paramValue(step, "window") || "today_upcoming"} onChange={(e) => setConst("window", e.target.value)}>
              {bloodWindows.map((w) => (
                <option key={w} value={w}>
                  {windowLabels[w]}
                </option>
              ))}
            </select>
          </label>
        )}
        {mode === "patients" && <p className="muted">You pick the patients each time you run it; the workflow never stores patient names.</p>}
      </div>
    );
  }

  const names = Object.keys(node?.params?.properties ?? {});
  const firstIsBloodSource = steps[0] && paramValue(steps[0], "mode") === "blood_queue";
  const earlier = steps.slice(0, steps.indexOf(step));
  const later = steps.slice(steps.indexOf(step) + 1);
  return (
    <div className="wf-settings">
      <label className="field">
        <span>Title</span>
        <input className="input" readOnly={readOnly} value={step.title} onChange={(e) => onChange({ title: e.target.value })} />
      </label>
      <label className="field">
        <span>What this step should do</span>
        <textarea
          className="input"
          rows={3}
          readOnly={readOnly}
          placeholder={node?.hint}
          value={step.instruction ?? ""}
          onChange={(e) => onChange({ instruction: e.target.value })}
        />
      </label>
      {names.map((name) =>
        step.node === "act.login" && name === "site" ? (
          <SiteParam key={name} step={step} readOnly={readOnly} onSet={(v) => setConst("site", v)} />
        ) : (
          <BindingEditor
            key={name}
            name={name}
            binding={step.params?.[name]}
            earlier={earlier}
            selectionOffered={!!firstIsBloodSource}
            readOnly={readOnly}
            onChange={(b) => setParam(name, b)}
          />
        ),
      )}
      {node?.kind === "decide" && (
        <div className="wf-branches">
          {(step.branches ?? []).map((b, i) => (
            <div key={i} className="wf-row">
              <input
                className="input"
                aria-label="if the answer is…"
                placeholder="if the answer is…"
                readOnly={readOnly}
                value={b.when}
                onChange={(e) => onChange({ branches: step.branches!.map((x, j) => (j === i ? { ...x, when: e.target.value } : x)) })}
              />
              <select
                aria-label="go to"
                disabled={readOnly}
                value={b.goto}
                onChange={(e) => onChange({ branches: step.branches!.map((x, j) => (j === i ? { ...x, goto: e.target.value } : x)) })}
              >
                <option value="">go to…</option>
                {later.map((s) => (
                  <option key={s.id} value={s.id}>
                    {`go to ${steps.indexOf(s) + 1}. ${s.title}`}
                  </option>
                ))}
              </select>
              {!readOnly && (
                <button className="btn ghost small" onClick={() => onChange({ branches: step.branches!.filter((_, j) => j !== i) })}>
                  Remove
                </button>
              )}
            </div>
          ))}
          {!readOnly && (
            <button className="btn small" onClick={() => onChange({ branches: [...(step.branches ?? []), { when: "", goto: "" }] })}>
              Add a branch
            </button>
          )}
        </div>
      )}
      {node?.kind !== "gate" && (
        <label className="wf-check">
          <input
            type="checkbox"
            disabled={readOnly}
            checked={!!step.require_approval}
            onChange={(e) => onChange({ require_approval: e.target.checked })}
          />
          Always stop for my sign-off here, even on “Just handle it”
        </label>
      )}
    </div>
  );
}

function SiteParam({ step, readOnly, onSet }: { step: Step; readOnly: boolean; onSet: (v: string) => void }) {
  const logins = useQuery({
    queryKey: ["site-logins"],
    queryFn: async () => {
      const r = await api.get<{ logins?: SiteLogin[] } | SiteLogin[]>("/site-logins");
      return Array.isArray(r) ? r : Array.isArray(r?.logins) ? r.logins : [];
    },
  });
  const value = paramValue(step, "site");
  const known = (logins.data ?? []).some((l) => (l.slug ?? l.id) === value);
  return (
    <label className="field">
      <span>Site</span>
      <select aria-label="Site" disabled={readOnly} value={value} onChange={(e) => onSet(e.target.value)}>
        <option value="">Choose a saved sign-in</option>
        {(logins.data ?? []).map((l) => (
          <option key={l.id} value={l.slug ?? l.id}>
            {`${l.label} (${l.username ?? ""})`}
          </option>
        ))}
        {value && !known && <option value={value}>{`${value} — no longer saved`}</option>}
      </select>
    </label>
  );
}

type BindingKind = "const" | "input" | "patient" | "step" | "selection";

function bindingKind(b: Binding | undefined): BindingKind {
  if (!b || "const" in b) return "const";
  return b.from;
}

function BindingEditor({
  name,
  binding,
  earlier,
  selectionOffered,
  readOnly,
  onChange,
}: {
  name: string;
  binding: Binding | undefined;
  earlier: Step[];
  selectionOffered: boolean;
  readOnly: boolean;
  onChange: (b: Binding) => void;
}) {
  const kind = bindingKind(binding);
  const choose = (k: BindingKind) => {
    if (k === "const") onChange({ const: "" });
    else if (k === "input") onChange({ from: "input" });
    else if (k === "patient") onChange({ from: "patient", path: "full_name" });
    else if (k === "step") onChange({ from: "step", step: earlier[0]?.id ?? "", path: "" });
    else onChange({ from: "selection", path: "result_id" });
  };
  return (
    <fieldset className="wf-binding">
      <legend>{name}</legend>
      <select aria-label={`${name} comes from`} disabled={readOnly} value={kind} onChange={(e) => choose(e.target.value as BindingKind)}>
        <option value="const">Typed value</option>
        <option value="input">What you type when running</option>
        <option value="patient">From the patient</option>
        {earlier.length > 0 && <option value="step">From an earlier step</option>}
        {selectionOffered && <option value="selection">From what the first step picked</option>}
      </select>
      {binding && "const" in binding && (
        <input
          className="input"
          aria-label={`${name} value`}
          readOnly={readOnly}
          value={binding.const == null ? "" : String(binding.const)}
          onChange={(e) => onChange({ const: e.target.value })}
        />
      )}
      {binding && "from" in binding && binding.from === "patient" && (
        <input className="input" aria-label={`${name} patient field`} readOnly={readOnly} value={binding.path} onChange={(e) => onChange({ from: "patient", path: e.target.value })} />
      )}
      {binding && "from" in binding && binding.from === "step" && (
        <>
          <select aria-label={`${name} step`} disabled={readOnly} value={binding.step} onChange={(e) => onChange({ ...binding, step: e.target.value })}>
            {earlier.map((s) => (
              <option key={s.id} value={s.id}>
                {s.title}
              </option>
            ))}
          </select>
          <input className="input" aria-label={`${name} path`} readOnly={readOnly} value={binding.path} onChange={(e) => onChange({ ...binding, path: e.target.value })} />
        </>
      )}
      {binding && "from" in binding && binding.from === "selection" && (
        <select aria-label={`${name} picked field`} disabled={readOnly} value={binding.path} onChange={(e) => onChange({ from: "selection", path: e.target.value })}>
          {["result_id", "test_code", "test_name"].map((p) => (
            <option key={p} value={p}>
              {p}
            </option>
          ))}
        </select>
      )}
    </fieldset>
  );
}

function RunsSection({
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
  const single = (runs.data ?? []).filter((r) => !r.batch_id).slice(0, 6);
  const clearable = (runs.data ?? []).filter((r) => !r.batch_id && (r.status === "failed" || r.status === "interrupted"));
  const refresh = () => void queryClient.invalidateQueries({ queryKey: ["plavex-workflow-runs", workflowId] });
  const stopRun = async (r: WorkflowRun) => {
    setError(null);
    try {
      await api.post(`/plavex/workflows/runs/${enc(runIdOf(r))}/cancel`, {});
    } catch (e) {
      setError(errorMessage(e, "Couldn't stop that run — try again."));
    }
    refresh();
  };
  const clearRun = async (r: WorkflowRun) => {
    setError(null);
    try {
      await api.delete(`/plavex/workflows/runs/${enc(runIdOf(r))}`);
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
      {(batches.data?.length ?? 0) > 0 && (
        <>
          <h2>Cohort runs</h2>
          <ul>
            {batches.data!.slice(0, 6).map((b) => {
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
