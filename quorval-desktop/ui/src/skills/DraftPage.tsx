import { useEffect, useRef, useState } from "react";
import { Link, useNavigate, useParams, useSearchParams } from "react-router";
import { useQueryClient } from "@tanstack/react-query";
import { isApiError } from "../api/errors";
import { LoadingIndicator } from "../ui/LoadingIndicator";
import { LoadError } from "../ui/LoadError";
import { itemsOf, listState } from "../ui/listState";
import {
  chosenCandidates,
  hasConstant,
  markerSegments,
  pageAddress,
  toggleCandidate,
  type Plan,
  type PlanStep,
  type PlanVariable,
} from "./plan";
import { DiffView, PlanText, StepBody, StepHead, SummaryCounts } from "./PlanView";
import {
  canPublish,
  draftEditError,
  editNotices,
  hasBraces,
  publishedPath,
  recordingFacts,
  renameEdit,
  variableEdit,
  variableForm,
  type VariableForm,
} from "./draftRules";
import { skillErrorText } from "./errors";
import { draftKey, draftsApi, draftsKey, skillsKey, useConnectedIntegrations, useDraft, type Draft } from "./skillsApi";
import "./skills.css";

export function DraftPage() {
  const { draftId = "" } = useParams();
  const draft = useDraft(draftId);
  if (draft.isPending) return <LoadingIndicator />;
  if (draft.isError) {
    const gone = isApiError(draft.error) && draft.error.status === 404;
    return (
      <section className="skills-page" data-screen="Skill draft">
        <h1 className="display">{gone ? "Draft not found" : "Draft unavailable"}</h1>
        {gone && <p className="muted">This draft no longer exists — it may have been published or discarded.</p>}
        <Link to="/plavex/skills">Back to skills</Link>
      </section>
    );
  }
  return <DraftView draft={draft.data} />;
}

function RecordingFacts({ draft }: { draft: Draft }) {
  const f = recordingFacts(draft);
  return (
    <dl className="row wrap small" aria-label="Recording">
      <dt className="muted">Websites</dt>
      <dd>{f.websites || "—"}</dd>
      <dt className="muted">Length</dt>
      <dd>{f.duration}</dd>
      <dt className="muted">Typed values</dt>
      <dd>{f.typed}</dd>
    </dl>
  );
}

function DiscardButton({ draft, onDone }: { draft: Draft; onDone: () => void }) {
  const [armed, setArmed] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const correction = draft.kind === "correction";
  const first = draft.status === "ready" ? (correction ? "Discard correction" : "Discard draft") : "Discard recording";
  const confirm = correction ? "Discard correction — the skill stays as it is" : draft.status === "ready" ? "Discard draft — are you sure?" : "Discard recording — are you sure?";
  return (
    <span className="stack tight">
      <button
        className={armed ? "btn danger" : "btn"}
        onClick={async () => {
          if (!armed) return setArmed(true);
          try {
            await draftsApi.discard(draft.draft_id, draft.version);
            onDone();
          } catch (e) {
            setError(skillErrorText(e, "The draft couldn't be discarded. Try again."));
          }
        }}
      >
        {armed ? confirm : first}
      </button>
      {error && <span className="error-text">{error}</span>}
    </span>
  );
}

function DraftView({ draft }: { draft: Draft }) {
  const qc = useQueryClient();
  const navigate = useNavigate();
  const afterDiscard = () => {
    void qc.invalidateQueries({ queryKey: draftsKey });
    qc.removeQueries({ queryKey: draftKey(draft.draft_id) });
    navigate(
      draft.kind === "correction" && draft.base_skill_id ? `/plavex/skills/${encodeURIComponent(draft.base_skill_id)}?tab=versions` : "/plavex/skills",
    );
  };

  if (draft.status === "compiling")
    return (
      <section className="skills-page" data-screen="Skill draft">
        <h1 className="display">
          <span className="spinner" aria-hidden /> Turning your recording into steps…
        </h1>
        <p className="muted">Usually under a minute. You can leave this page — the draft waits under Skills.</p>
        <RecordingFacts draft={draft} />
      </section>
    );

  if (draft.status === "failed") return <FailedDraft draft={draft} onDiscarded={afterDiscard} />;
  if (!draft.plan)
    return (
      <section className="skills-page" data-screen="Skill draft">
        <h1 className="display">Draft unavailable</h1>
      </section>
    );
  return <DraftReview draft={draft} plan={draft.plan} onDiscarded={afterDiscard} />;
}

function FailedDraft({ draft, onDiscarded }: { draft: Draft; onDiscarded: () => void }) {
  const qc = useQueryClient();
  const [error, setError] = useState<string | null>(null);
  return (
    <section className="skills-page" data-screen="Skill draft">
      <h1 className="display">This recording couldn't be turned into a skill yet</h1>
      <p>
        {draft.error?.message || "Preparing the skill stopped before it finished."}
        {" Your recording is kept, so trying again doesn't mean recording again."}
      </p>
      <div className="row">
        <button
          className="btn primary"
          onClick={async () => {
            setError(null);
            try {
              await draftsApi.retry(draft.draft_id);
            } catch (e) {
              setError(skillErrorText(e, "That couldn't be started. Try again."));
            }
            void qc.invalidateQueries({ queryKey: draftKey(draft.draft_id) });
          }}
        >
          Try again
        </button>
        <DiscardButton draft={draft} onDone={onDiscarded} />
      </div>
      {error && <p className="error-box">{error}</p>}
    </section>
  );
}

interface Editor {
  apply(edits: Record<string, unknown>[], notice: string): Promise<boolean>;
  busy: boolean;
}

function useDraftEditor(draft: Draft): Editor & { notice: string | null; error: string | null; say(text: string): void } {
  const qc = useQueryClient();
  const [busy, setBusy] = useState(false);
  const [notice, setNotice] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  const show = (text: string) => {
    setError(null);
    setNotice(text);
    clearTimeout(timer.current);
    timer.current = setTimeout(() => setNotice(null), 3500);
  };
  return {
    busy,
    notice,
    error,
    say: (text) => {
      setNotice(null);
      setError(text);
    },
    async apply(edits, text) {
      setBusy(true);
      try {
        const next = await draftsApi.edit(draft.draft_id, draft.version, edits);
        qc.setQueryData(draftKey(draft.draft_id), next);
        show(text);
        return true;
      } catch (e) {
        const { text: sentence, reload } = draftEditError(e);
        setNotice(null);
        setError(sentence);
        if (reload) void qc.invalidateQueries({ queryKey: draftKey(draft.draft_id) });
        return false;
      } finally {
        setBusy(false);
      }
    },
  };
}

function DraftReview({ draft, plan, onDiscarded }: { draft: Draft; plan: Plan; onDiscarded: () => void }) {
  const editor = useDraftEditor(draft);
  const correction = draft.kind === "correction";
  const stepNumber = new Map(plan.steps.map((s, i) => [s.id, i + 1]));
  const warnings = draft.warnings ?? [];
  const general = warnings.filter((w) => !w.step_id || !stepNumber.has(w.step_id));
  const stepWarnings = warnings.filter((w) => w.step_id && stepNumber.has(w.step_id));

  return (
    <section className="skills-page" data-screen="Skill draft">
      <NameHeader draft={draft} editor={editor} />
      <div aria-live="polite">
        {editor.notice && <p className="notice success">{editor.notice}</p>}
        {editor.error && <p className="error-box">{editor.error}</p>}
      </div>

      <section className="skills-section" aria-label="Summary">
        <SummaryCounts plan={plan} />
        {correction ? (
          <>
            <p className="muted">
              {`A new version of this skill (v${draft.base?.version ?? ""} → v${draft.version_label ?? draft.diff?.to_version ?? ""}). The installed version keeps running until you publish.`}
            </p>
            {draft.diff && <DiffView diff={draft.diff} isCorrection />}
          </>
        ) : (
          <>
            <p className="muted">{draft.description || "Check each step reads the way you did it. Nothing runs until you publish."}</p>
            <RecordingFacts draft={draft} />
          </>
        )}
      </section>

      {warnings.length > 0 && (
        <section className="skills-section notice warn" aria-label="Worth a look before publishing">
          <h2 className="section-title">Worth a look before publishing</h2>
          {general.map((w, i) => (
            <p key={"g" + i}>{w.message}</p>
          ))}
          {stepWarnings.map((w, i) => (
            <p key={"s" + i}>
              <a href={`#step-${w.step_id}`}>{`Step ${stepNumber.get(w.step_id!)}: ${w.message}`}</a>
            </p>
          ))}
        </section>
      )}

      <section className="skills-section" aria-label="Steps">
        <h2 className="section-title">Steps</h2>
        <ol className="skill-steps">
          {plan.steps.map((step, i) => (
            <ReviewStep key={step.id} draft={draft} plan={plan} step={step} number={i + 1} editor={editor} />
          ))}
        </ol>
      </section>

      <StartPage draft={draft} plan={plan} editor={editor} />
      <Inputs plan={plan} editor={editor} />
      <WhereItRuns draft={draft} editor={editor} />
      <Publish draft={draft} onDiscarded={onDiscarded} say={editor.say} />
    </section>
  );
}

function NameHeader({ draft, editor }: { draft: Draft; editor: Editor }) {
  const [editing, setEditing] = useState(false);
  const [name, setName] = useState(draft.name);
  const [description, setDescription] = useState(draft.description ?? "");
  const [problem, setProblem] = useState<string | null>(null);
  if (!editing)
    return (
      <header className="skills-head">
        <h1 className="display">{draft.name}</h1>
        <button
          className="btn small"
          onClick={() => {
            setName(draft.name);
            setDescription(draft.description ?? "");
            setEditing(true);
          }}
        >
          Rename skill
        </button>
      </header>
    );
  return (
    <form
      className="stack tight"
      onSubmit={async (e) => {
        e.preventDefault();
        if (hasBraces(name) || hasBraces(description)) return setProblem("Names and descriptions can't contain “{{” or “}}”.");
        setProblem(null);
        const op = renameEdit({ name: draft.name, description: draft.description ?? "" }, { name, description });
        if (!op) return setEditing(false);
        if (await editor.apply([op], editNotices.rename)) setEditing(false);
      }}
    >
      <label className="field">
        <span>Skill name</span>
        <input value={name} maxLength={120} onChange={(e) => setName(e.target.value)} />
      </label>
      <label className="field">
        <span>Description</span>
        <textarea value={description} maxLength={1000} onChange={(e) => setDescription(e.target.value)} />
      </label>
      {problem && <p className="error-text">{problem}</p>}
      <div className="row">
        <button className="btn primary small" disabled={editor.busy || !name.trim()}>
          Save
        </button>
        <button className="btn small" type="button" onClick={() => setEditing(false)}>
          Cancel
        </button>
      </div>
    </form>
  );
}

function ReviewStep({ draft, plan, step, number, editor }: { draft: Draft; plan: Plan; step: PlanStep; number: number; editor: Editor }) {
  const [mode, setMode] = useState<"none" | "rename" | "handoff" | "delete">("none");
  const [title, setTitle] = useState(step.title ?? "");
  const [instruction, setInstruction] = useState("");
  const [limit, setLimit] = useState(false);
  const candidates = draft.candidates?.[step.id] ?? [];
  const markers = step.expect?.markers ?? [];
  const checks = step.kind !== "handoff" && step.kind !== "ask";
  const chosen = chosenCandidates(candidates, markers);

  return (
    <li className="skill-step card" id={`step-${step.id}`} aria-label={`Step ${number}`}>
      <StepHead step={step} number={number} />
      <StepBody step={step} plan={plan} />
      {checks &&
        (candidates.length > 0 ? (
          <fieldset className="stack tight">
            <legend className="small">Checks the page shows (choose up to 3):</legend>
            {candidates.map((c, i) => (
              <label key={i} className="row small">
                <input
                  type="checkbox"
                  checked={chosen.includes(i)}
                  disabled={editor.busy}
                  onChange={() => {
                    const next = toggleCandidate(chosen, i);
                    if (!next) return setLimit(true);
                    setLimit(false);
                    void editor.apply([{ op: "choose_markers", step_id: step.id, markers: next }], editNotices.markers);
                  }}
                />
                <PlanText segments={markerSegments(c, plan.variables)} />
              </label>
            ))}
            {limit && <p className="error-text">A step checks at most 3 things. Turn one off first.</p>}
          </fieldset>
        ) : markers.length > 0 ? (
          <ul className="small">
            {markers.map((m, i) => (
              <li key={i}>
                <PlanText segments={markerSegments(m, plan.variables)} />
              </li>
            ))}
          </ul>
        ) : (
          <p className="muted small">Nothing on the page shows this step worked.</p>
        ))}
      {mode === "rename" && (
        <form
          className="row"
          onSubmit={async (e) => {
            e.preventDefault();
            if (await editor.apply([{ op: "rename_step", step_id: step.id, title: title.trim() }], editNotices.renameStep)) setMode("none");
          }}
        >
          <input aria-label="Step name" value={title} maxLength={120} onChange={(e) => setTitle(e.target.value)} />
          <button className="btn small primary" disabled={editor.busy || !title.trim()}>
            Save
          </button>
          <button className="btn small" type="button" onClick={() => setMode("none")}>
            Cancel
          </button>
        </form>
      )}
      {mode === "handoff" && (
        <form
          className="stack tight"
          onSubmit={async (e) => {
            e.preventDefault();
            const op: Record<string, unknown> = { op: "convert_to_handoff", step_id: step.id };
            if (instruction.trim()) op.instruction = instruction.trim();
            if (await editor.apply([op], editNotices.handoff)) setMode("none");
          }}
        >
          <label className="field">
            <span>What you'll do (optional)</span>
            <textarea value={instruction} maxLength={300} onChange={(e) => setInstruction(e.target.value)} />
          </label>
          <div className="row">
            <button className="btn small primary" disabled={editor.busy}>
              I'll do this step
            </button>
            <button className="btn small" type="button" onClick={() => setMode("none")}>
              Cancel
            </button>
          </div>
        </form>
      )}
      {mode === "delete" && (
        <div className="row">
          <span className="small">{`Delete step ${number}? A run will skip it entirely. Inputs only this step used are removed too.`}</span>
          <button
            className="btn small danger"
            disabled={editor.busy}
            onClick={() => void editor.apply([{ op: "delete_step", step_id: step.id }], editNotices.deleteStep)}
          >
            Delete step
          </button>
          <button className="btn small" onClick={() => setMode("none")}>
            Keep it
          </button>
        </div>
      )}
      {mode === "none" && (
        <div className="row wrap">
          <button className="btn small ghost" onClick={() => (setTitle(step.title ?? ""), setMode("rename"))}>
            Rename
          </button>
          {step.kind === "click" && (
            <button className="btn small ghost" disabled={editor.busy} onClick={() => void editor.apply([{ op: "flag_commit", step_id: step.id }], editNotices.commit)}>
              This saves to the record
            </button>
          )}
          {step.kind !== "handoff" && (
            <button className="btn small ghost" onClick={() => (setInstruction(""), setMode("handoff"))}>
              I'll do this step
            </button>
          )}
          {plan.steps.length > 1 && (
            <button className="btn small ghost" onClick={() => setMode("delete")}>
              Delete
            </button>
          )}
        </div>
      )}
    </li>
  );
}

function StartPage({ draft, plan, editor }: { draft: Draft; plan: Plan; editor: Editor }) {
  const [editing, setEditing] = useState(false);
  const [url, setUrl] = useState("");
  const [generic, setGeneric] = useState(false);
  const open = editing || !!draft.entry_review_required;
  return (
    <section className="skills-section" aria-label="Start page">
      <h2 className="section-title">Start page</h2>
      {plan.entry?.url && <p className="small">{pageAddress(plan.entry.url)}</p>}
      {draft.entry_review_required && (
        <p className="notice warn">Part of the recorded address was hidden for privacy. Give the page a run should start from.</p>
      )}
      {open ? (
        <form
          className="stack tight"
          onSubmit={async (e) => {
            e.preventDefault();
            if (await editor.apply([{ op: "set_entry_url", url: url.trim(), generic_page: true }], editNotices.entry)) setEditing(false);
          }}
        >
          <label className="field">
            <span>Start page address</span>
            <input value={url} maxLength={240} onChange={(e) => setUrl(e.target.value)} />
          </label>
          <label className="row small">
            <input type="checkbox" checked={generic} onChange={(e) => setGeneric(e.target.checked)} />
            This is a reusable application page, without a patient's details or a sign-in token.
          </label>
          <div className="row">
            <button className="btn small primary" disabled={editor.busy || !url.trim() || !generic}>
              Save start page
            </button>
            {editing && (
              <button className="btn small" type="button" onClick={() => setEditing(false)}>
                Cancel
              </button>
            )}
          </div>
        </form>
      ) : (
        <button className="btn small" onClick={() => (setUrl(plan.entry?.url ?? ""), setGeneric(false), setEditing(true))}>
          Edit
        </button>
      )}
    </section>
  );
}

const kindChoices: [string, string][] = [
  ["text", "Text"],
  ["date", "Date"],
  ["time", "Time"],
  ["number", "Number"],
  ["choice", "Choice"],
  ["boolean", "Yes / no"],
];

function Inputs({ plan, editor }: { plan: Plan; editor: Editor }) {
  const entries = Object.entries(plan.variables);
  return (
    <section className="skills-section" aria-label="Inputs">
      <h2 className="section-title">Inputs</h2>
      {entries.length === 0 ? (
        <p className="muted">This skill needs no inputs: it does the same thing every time.</p>
      ) : (
        entries.map(([name, v]) => <InputEditor key={name} name={name} variable={v} editor={editor} />)
      )}
    </section>
  );
}

function InputEditor({ name, variable, editor }: { name: string; variable: PlanVariable; editor: Editor }) {
  const [form, setForm] = useState<VariableForm>(() => variableForm(variable));
  const [nothing, setNothing] = useState(false);
  useEffect(() => setForm(variableForm(variable)), [variable]);
  const row = variable.type === "row";
  const choices = kindChoices.some(([k]) => k === form.type) ? kindChoices : [...kindChoices, [form.type, form.type] as [string, string]];
  const fixed = form.constant.trim() !== "";
  return (
    <form
      className="card skill-sheet"
      aria-label={`Input ${name}`}
      onSubmit={async (e) => {
        e.preventDefault();
        const op = variableEdit(name, variable, form);
        setNothing(!op);
        if (op) await editor.apply([op], editNotices.variable);
      }}
    >
      <label className="field">
        <span>Name</span>
        <input value={form.label} maxLength={80} onChange={(e) => setForm({ ...form, label: e.target.value })} />
      </label>
      {!row && (
        <label className="field">
          <span>Kind</span>
          <select value={form.type} onChange={(e) => setForm({ ...form, type: e.target.value })}>
            {choices.map(([k, l]) => (
              <option key={k} value={k}>
                {l}
              </option>
            ))}
          </select>
        </label>
      )}
      <label className="row small">
        <input type="checkbox" checked={form.required && !fixed} disabled={fixed} onChange={(e) => setForm({ ...form, required: e.target.checked })} />
        Required
      </label>
      {!row && (
        <label className="field">
          <span>Always use (optional)</span>
          <input value={form.constant} maxLength={1000} onChange={(e) => setForm({ ...form, constant: e.target.value })} />
        </label>
      )}
      {variable.phi && <p className="muted small">Usually differs per patient — only fix it if it truly never changes.</p>}
      {hasConstant(variable) && <p className="muted small">{`${variable.label || name} is always “${String(variable.constant)}”.`}</p>}
      {nothing && <p className="muted small">Nothing changed.</p>}
      <button className="btn small" disabled={editor.busy}>
        Save input
      </button>
    </form>
  );
}

function WhereItRuns({ draft, editor }: { draft: Draft; editor: Editor }) {
  const integrations = useConnectedIntegrations();
  const cloud = draft.manifest?.browser_mode === "managed";
  const connections = listState(integrations);
  const list = itemsOf(connections);
  const [slug, setSlug] = useState("");
  useEffect(() => {
    if (!slug && list.length) setSlug(list.find((i) => i.vendor === draft.manifest?.integration_vendor)?.mention_slug ?? list[0].mention_slug);
  }, [list, slug, draft.manifest?.integration_vendor]);
  return (
    <section className="skills-section" aria-label="Where it runs">
      <h2 className="section-title">Where it runs</h2>
      <label className="row">
        <input
          type="radio"
          name="browser"
          checked={!cloud}
          disabled={editor.busy}
          onChange={() => void editor.apply([{ op: "set_browser", browser: "chrome" }], editNotices.chrome)}
        />
        Your Chrome
      </label>
      <div className="row">
        <label className="row">
          <input
            type="radio"
            name="browser"
            checked={cloud}
            disabled={editor.busy || list.length === 0}
            onChange={() => void editor.apply([{ op: "set_browser", browser: "cloud", integration_slug: slug }], editNotices.cloud)}
          />
          Quorval's cloud browser
        </label>
        {list.length > 0 ? (
          <select aria-label="Connected app" value={slug} onChange={(e) => setSlug(e.target.value)}>
            {list.map((i) => (
              <option key={i.id} value={i.mention_slug}>
                {i.label}
              </option>
            ))}
          </select>
        ) : connections.kind === "failed" ? (
          <LoadError what="Your connected apps could not be loaded." error={integrations.error} retrying={integrations.isFetching} onRetry={() => void integrations.refetch()} />
        ) : connections.kind === "loading" ? (
          <span className="muted small">Loading your connected apps…</span>
        ) : (
          <span className="muted small">Connect an app in Settings to use the cloud browser.</span>
        )}
      </div>
    </section>
  );
}

function Publish({ draft, onDiscarded, say }: { draft: Draft; onDiscarded: () => void; say(text: string): void }) {
  const qc = useQueryClient();
  const navigate = useNavigate();
  const [params] = useSearchParams();
  const [ticked, setTicked] = useState(false);
  const [busy, setBusy] = useState(false);
  const [blocked, setBlocked] = useState(false);
  const widens = draft.kind === "correction" && (draft.diff?.widened?.length ?? 0) > 0;

  const publish = async () => {
    if (!draft.archive_sha256) return;
    setBusy(true);
    try {
      const reply = await draftsApi.publish(draft.draft_id, draft.version, draft.archive_sha256);
      const id = reply.id;
      void qc.invalidateQueries({ queryKey: skillsKey });
      void qc.invalidateQueries({ queryKey: draftsKey });
      void qc.invalidateQueries({ queryKey: ["teach-readiness", id] });
      void qc.invalidateQueries({ queryKey: ["teach-suggestions", id] });
      qc.removeQueries({ queryKey: draftKey(draft.draft_id) });
      navigate(publishedPath(id, draft, params.get("bot")), { replace: true });
    } catch (e) {
      const code = isApiError(e) ? e.code : undefined;
      if (code === "validator_pending") {
        setBlocked(true);
        say("Publishing unlocks after the next backend update");
      } else if (code === "draft_changed") {
        say("The skill changed since you reviewed it, so it wasn't published. It has been reloaded — check it and publish again.");
        void qc.invalidateQueries({ queryKey: draftKey(draft.draft_id) });
      } else {
        say(skillErrorText(e, "The skill couldn't be published. Try again."));
        if (isApiError(e) && e.status === 409) void qc.invalidateQueries({ queryKey: draftKey(draft.draft_id) });
      }
    } finally {
      setBusy(false);
    }
  };

  return (
    <section className="skills-section" aria-label="Publish">
      {draft.publishable === false && <p className="muted">Publishing unlocks after the next backend update; your draft is kept until then.</p>}
      {widens && (
        <label className="row small">
          <input type="checkbox" checked={ticked} onChange={(e) => setTicked(e.target.checked)} />
          I've checked what this version will be allowed to do that the installed one couldn't.
        </label>
      )}
      <div className="row spread">
        <DiscardButton draft={draft} onDone={onDiscarded} />
        <button className="btn primary" disabled={busy || blocked || !canPublish(draft, ticked)} onClick={() => void publish()}>
          Publish
        </button>
      </div>
    </section>
  );
}
