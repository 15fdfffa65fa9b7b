import { useQuery } from "@tanstack/react-query";
import { api } from "../api/client";
import {
  bloodWindows,
  cohortSentence,
  isSourceStep,
  modeLabels,
  paramValue,
  stopsForHuman,
  windowLabels,
  type Binding,
  type CapabilityNode,
  type Step,
} from "./workflowRules";
import "./workflows.css";
import { ReadError } from "../ui/LoadError";
import { itemsOf, listState } from "../ui/listState";
import { plural } from "../ui/format";

export function StepRow(props: {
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
      ? `${node.label} · may use ${plural(node.tools?.length ?? 0, "tool")}`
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
  const saved = itemsOf(listState(logins));
  // Until the sign-ins answered a chosen one is not "no longer saved": that is known only from an answer.
  const known = !logins.data || saved.some((l) => (l.slug ?? l.id) === value);
  return (
    <label className="field">
      <span>Site</span>
      <select aria-label="Site" disabled={readOnly} value={value} onChange={(e) => onSet(e.target.value)}>
        <option value="">Choose a saved sign-in</option>
        {saved.map((l) => (
          <option key={l.id} value={l.slug ?? l.id}>
            {`${l.label} (${l.username ?? ""})`}
          </option>
        ))}
        {value && !logins.data && <option value={value}>{value}</option>}
        {value && !known && <option value={value}>{`${value} — no longer saved`}</option>}
      </select>
      {logins.isError && !logins.data && <ReadError read={logins} what="Your saved sign-ins could not be loaded." inline />}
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
