import { useState } from "react";
import { Link, useNavigate, useSearchParams } from "react-router";
import { useQueryClient } from "@tanstack/react-query";
import { LoadingIndicator } from "../ui/LoadingIndicator";
import { useSessionStore } from "../state/sessionStore";
import { plural, withoutScheme, type Plan } from "./plan";
import { skillErrorText } from "./errors";
import { type Skill } from "./skillsApi";
import {
  firstMessage,
  previewAction,
  previewValue,
  readLocalRuns,
  reportModeLabel,
  runKindLabel,
  runOutcome,
  stepResultLabel,
  stepSummary,
  stopText,
  triggerLabel,
} from "./runRules";
import { missingFeature, skillRunsApi, suggestionsKey, useRunReport, useRuns } from "./skillPageApi";
import { formatWhen } from "../ui/format";

const formatTime = (iso?: string) => formatWhen(iso, "moment");

export function RunsTab({ skill, plan }: { skill: Skill; plan: Plan | null }) {
  const [params, setParams] = useSearchParams();
  const runs = useRuns(skill.id);
  const user = useSessionStore((s) => s.user);
  const runId = params.get("run");
  const open = (id: string | null) => {
    const next = new URLSearchParams(params);
    if (id) next.set("run", id);
    else next.delete("run");
    setParams(next);
  };
  if (runId) return <RunReportView skill={skill} plan={plan} runId={runId} onBack={() => open(null)} />;
  if (missingFeature(runs)) {
    const local = user ? (readLocalRuns(user.id)[skill.id] ?? []) : [];
    return (
      <section className="skills-section" aria-label="Runs">
        <p className="muted">{local.length ? "Runs started from this computer." : "No runs from this computer yet."}</p>
        <ul className="skills-list">
          {local.map((r) => (
            <li key={r.session_id} className="card">
              <Link to={`/plavex/session/${encodeURIComponent(r.session_id)}`}>{runKindLabel(r.mode)}</Link>
              <span className="muted small">{formatTime(r.started_at)}</span>
            </li>
          ))}
        </ul>
      </section>
    );
  }
  if (runs.isPending) return <LoadingIndicator />;
  if (runs.isError) return <p className="error-box">{skillErrorText(runs.error, "Runs could not be loaded. Try again shortly.")}</p>;
  const list = [...runs.data].sort((a, b) => (b.started_at ?? "").localeCompare(a.started_at ?? ""));
  if (!list.length) return <p className="muted">No runs yet.</p>;
  return (
    <ul className="skills-list" aria-label="Runs">
      {list.map((r) => (
        <li key={r.run_id} className="card">
          <span className="stack tight">
            <button className="link-button" onClick={() => open(r.run_id)}>
              {`${runKindLabel(r.kind)} · ${runOutcome(r)}`}
            </button>
            <span className="muted small">
              {[r.current_version === false ? "Earlier version" : null, triggerLabel(r.trigger), stepSummary(r)].filter(Boolean).join(" · ")}
            </span>
          </span>
          <span className="muted small">{formatTime(r.started_at)}</span>
        </li>
      ))}
    </ul>
  );
}

function RunReportView({ skill, plan, runId, onBack }: { skill: Skill; plan: Plan | null; runId: string; onBack: () => void }) {
  const report = useRunReport(skill.id, runId);
  const navigate = useNavigate();
  const [error, setError] = useState<string | null>(null);
  const [noting, setNoting] = useState(false);
  if (report.isPending) return <LoadingIndicator />;
  if (report.isError) return <p className="error-box">{skillErrorText(report.error, "This run could not be loaded.")}</p>;
  const r = report.data;
  const rehearsalLike = r.kind === "rehearsal" || r.kind === "trial";
  const stop = stopText(r, plan?.steps.length ?? r.step_results?.length ?? 0);
  const changes = r.commit_preview?.changes ?? [];
  const attention = (r.step_results ?? []).filter((s) => s.resolution === "repaired_by_ai" || s.status === "failed" || s.status === "uncertain");

  return (
    <section className="skills-section" aria-label="Run report">
      <button className="link-button" onClick={onBack}>
        All runs
      </button>
      <h2 className="section-title">{`${runKindLabel(r.kind)} · ${runOutcome(r)}`}</h2>
      <p className="muted small">
        {formatTime(r.started_at)} · {reportModeLabel(r.kind)}
      </p>
      <div className="row">
        {r.session_id && (
          <Link className="btn small" to={`/plavex/session/${encodeURIComponent(r.session_id)}`}>
            Open the conversation
          </Link>
        )}
        {r.do_it_for_real?.available && (
          <button
            className="btn small primary"
            onClick={async () => {
              setError(null);
              try {
                const session = await skillRunsApi.forReal(skill.id, r.run_id);
                navigate(`/plavex/session/${encodeURIComponent(session.session_id)}`, {
                  state: { initialPrompt: firstMessage("live_test", skill.name), freshlyCreated: true },
                });
              } catch (e) {
                setError(skillErrorText(e, "That couldn't be started. Try again."));
              }
            }}
          >
            Do it for real
          </button>
        )}
      </div>
      {error && <p className="error-box">{error}</p>}
      <p className="small">{stepSummary(r)}</p>
      {stop && <p>{stop}</p>}
      {(r.step_results ?? []).length > 0 && (
        <ol className="skill-diff-list">
          {r.step_results!.map((s) => (
            <li key={s.id}>
              {s.title} — <span className="muted">{stepResultLabel(s.status, s.resolution)}</span>
            </li>
          ))}
        </ol>
      )}
      {changes.length > 0 && (
        <div className="stack tight">
          <h3 className="section-title">{rehearsalLike ? "What it would have saved" : "What it prepared to save"}</h3>
          {(r.commit_preview?.page_title || r.commit_preview?.website) && (
            <p className="muted small">{[r.commit_preview?.page_title, r.commit_preview?.website && withoutScheme(r.commit_preview.website)].filter(Boolean).join(" · ")}</p>
          )}
          <table className="skill-table">
            <thead>
              <tr>
                <th>Field</th>
                <th>Action</th>
                <th>From</th>
                <th>To</th>
              </tr>
            </thead>
            <tbody>
              {changes.map((c, i) => (
                <tr key={i}>
                  <td>{c.control}</td>
                  <td>{previewAction(c.action)}</td>
                  <td>{previewValue(c.from)}</td>
                  <td>{previewValue(c.to)}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
      {(r.inputs_given ?? []).length > 0 && <p className="muted small">Details given: {r.inputs_given!.join(", ")}</p>}
      {attention.length > 0 && (
        <p className="muted small">
          {plural(attention.length, "step")} needed attention. Under Versions you can accept a repair as a new version, or hand the step to you on
          each run.
        </p>
      )}
      {noting ? (
        <NoteForm skill={skill} plan={plan} runId={r.run_id} onDone={() => setNoting(false)} />
      ) : (
        <button className="btn small" onClick={() => setNoting(true)}>
          Note what went wrong
        </button>
      )}
    </section>
  );
}

export function NoteForm({ skill, plan, runId, onDone }: { skill: Skill; plan: Plan | null; runId?: string; onDone: () => void }) {
  const qc = useQueryClient();
  const [text, setText] = useState("");
  const [stepId, setStepId] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [saved, setSaved] = useState(false);
  if (saved) return <p className="notice success">Noted. It's listed under Versions for the next correction.</p>;
  return (
    <form
      className="stack tight"
      onSubmit={async (e) => {
        e.preventDefault();
        setError(null);
        try {
          await skillRunsApi.note(skill.id, { text: text.trim(), ...(stepId ? { step_id: stepId } : {}), ...(runId ? { run_id: runId } : {}) });
          setSaved(true);
          void qc.invalidateQueries({ queryKey: suggestionsKey(skill.id) });
        } catch (err) {
          setError(skillErrorText(err, "That note couldn't be saved. Try again."));
        }
      }}
    >
      <p className="muted small">Describe the step, not the patient — notes never keep patient details.</p>
      {plan && (
        <label className="field">
          <span>Which step</span>
          <select value={stepId} onChange={(e) => setStepId(e.target.value)}>
            <option value="">The whole skill</option>
            {plan.steps.map((s, i) => (
              <option key={s.id} value={s.id}>{`Step ${i + 1}: ${s.title ?? ""}`}</option>
            ))}
          </select>
        </label>
      )}
      <label className="field">
        <span>What went wrong</span>
        <textarea value={text} maxLength={2000} onChange={(e) => setText(e.target.value)} />
      </label>
      {error && <p className="error-box">{error}</p>}
      <div className="row">
        <button className="btn small primary" disabled={!text.trim()}>
          Save note
        </button>
        <button className="btn small" type="button" onClick={onDone}>
          Cancel
        </button>
      </div>
    </form>
  );
}
