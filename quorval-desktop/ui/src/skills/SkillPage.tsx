import { useEffect, useMemo, useRef, useState } from "react";
import { Link, useNavigate, useParams, useSearchParams } from "react-router";
import { ExtensionReadinessCard } from "../chrome/ExtensionReadinessCard";
import { useQueryClient } from "@tanstack/react-query";
import { api } from "../api/client";
import { isApiError } from "../api/errors";
import { LoadingIndicator } from "../app/guards";
import { useBotsList, useFeatureStates, type Bot } from "../app/featureStates";
import { useSessionStore } from "../session/sessionStore";
import { joinAnd, plural, runInputs as planRunInputs, withoutScheme, type Plan } from "./plan";
import { PlanSteps, SummaryCounts } from "./PlanView";
import { skillErrorText } from "./errors";
import { isBuiltIn, skillPlan, skillsKey, useDrafts, useSkills, type Skill } from "./skillsApi";
import {
  autonomousRunHint,
  autonomyState,
  availableModes,
  fieldsFromPlan,
  fieldsFromSchema,
  firstMessage,
  milestones,
  modeTexts,
  previewAction,
  previewValue,
  readLocalRuns,
  readinessHeadline,
  recordLocalRun,
  reportModeLabel,
  runInputs,
  runKindLabel,
  runOutcome,
  stepResultLabel,
  stepSummary,
  stopText,
  suggestedMode,
  triggerLabel,
  validateRun,
  type Readiness,
  type RunField,
  type RunMode,
} from "./runRules";
import {
  missingFeature,
  readinessKey,
  runsKey,
  skillRunsApi,
  suggestionsKey,
  useReadiness,
  useRunInputs,
  useRunReport,
  useRuns,
  useSuggestions,
  type SessionReply,
  type Suggestion,
} from "./skillPageApi";
import { connectSessionChrome, ensureChromeReady, isChromeMode } from "../chrome/chromeConnection";
import { SharePanel } from "./SharePanel";
import "./skills.css";
import { formatWhen } from "../ui/format";

type TabId = "overview" | "steps" | "runs" | "versions" | "share";

// Learned once per page life: a server that can't replay taught skills won't start to mid-visit.
let replaySupport: "unknown" | "supported" | "unsupported" = "unknown";
export function resetReplaySupportForTests() {
  replaySupport = "unknown";
}

const formatTime = (iso?: string) => formatWhen(iso, "moment");

export function SkillPage() {
  const { skillId = "" } = useParams();
  const skills = useSkills();
  if (skills.isPending) return <LoadingIndicator />;
  const skill = (skills.data ?? []).find((s) => s.id === skillId);
  if (!skill)
    return (
      <section className="skills-page" data-screen="Skill">
        <p className="muted">{skills.isError ? "Your skills could not be loaded. Try again shortly." : "This skill isn't in your library any more."}</p>
        <Link to="/plavex/skills">Back to skills</Link>
      </section>
    );
  return <SkillView skill={skill} />;
}

function SkillView({ skill }: { skill: Skill }) {
  const [params, setParams] = useSearchParams();
  const plan = skillPlan(skill);
  const taught = !!plan;
  const hasPackage = !!skill.package?.manifest && !isBuiltIn(skill);
  const tabs: { id: TabId; label: string }[] = [
    { id: "overview", label: "Overview" },
    { id: "steps", label: "Steps" },
    { id: "runs", label: "Runs" },
    ...(hasPackage ? [{ id: "versions" as TabId, label: "Versions" }] : []),
    { id: "share", label: "Share" },
  ];
  const requested = params.get("tab") as TabId | null;
  const tab = tabs.find((t) => t.id === requested)?.id ?? "overview";
  const readiness = useReadiness(skill.id, taught);
  const [running, setRunning] = useState(false);
  const off = skill.ready === false || skill.package?.enabled === false;

  const select = (id: TabId) => {
    const next = new URLSearchParams(params);
    if (id === "overview") next.delete("tab");
    else next.set("tab", id);
    next.delete("run");
    setParams(next);
  };

  return (
    <section className="skills-page" data-screen="Skill">
      <header className="skills-head">
        <div className="stack tight">
          <Link className="muted small" to="/plavex/skills">
            Skills
          </Link>
          <h1 className="display">{skill.name}</h1>
          {skill.description && <p className="muted">{skill.description}</p>}
        </div>
        {taught ? (
          <button className="btn primary" disabled={off} onClick={() => setRunning(true)}>
            Run
          </button>
        ) : (
          <UseSkillButton skill={skill} />
        )}
      </header>
      <PublishedNotice skill={skill} />
      {off && (
        <p className="notice warn">{skill.setup_note || skill.package?.setup_note || "This skill is switched off. Turn it on under Versions to use it."}</p>
      )}
      <div className="skills-tabs" role="tablist" aria-label="Skill">
        {tabs.map((t) => (
          <button key={t.id} role="tab" aria-selected={t.id === tab} className={t.id === tab ? "tab active" : "tab"} onClick={() => select(t.id)}>
            {t.label}
          </button>
        ))}
      </div>
      <div role="tabpanel" aria-label={tabs.find((t) => t.id === tab)!.label} className="stack">
        {tab === "overview" && <OverviewTab skill={skill} plan={plan} readiness={readiness.data} readinessMissing={missingFeature(readiness)} />}
        {tab === "steps" && <StepsTab skill={skill} plan={plan} />}
        {tab === "runs" && <RunsTab skill={skill} plan={plan} />}
        {tab === "versions" && <VersionsTab skill={skill} plan={plan} />}
        {tab === "share" && <SharePanel skill={skill} taught={taught} readiness={readiness.data} />}
      </div>
      {running && plan && <RunDialog skill={skill} plan={plan} readiness={readiness.data} onClose={() => setRunning(false)} />}
    </section>
  );
}

function UseSkillButton({ skill }: { skill: Skill }) {
  const navigate = useNavigate();
  const [error, setError] = useState<string | null>(null);
  return (
    <span className="stack tight">
      <button
        className="btn primary"
        onClick={async () => {
          try {
            await skillRunsApi.select(skill.id);
            navigate("/plavex");
          } catch (e) {
            setError(skillErrorText(e, "That skill couldn't be chosen. Try again."));
          }
        }}
      >
        Use this skill
      </button>
      {error && <span className="error-text">{error}</span>}
    </span>
  );
}

function PublishedNotice({ skill }: { skill: Skill }) {
  const [params] = useSearchParams();
  const botId = params.get("bot");
  const bots = useBotsList();
  const bot = bots.data?.find((b) => b.id === botId);
  const [added, setAdded] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  if (params.get("published") !== "1") return null;
  const version = params.get("version");
  return (
    <div className="notice success" role="status">
      <strong>
        {version
          ? `Version ${version} published. It proves itself again from here — rehearse it once before relying on it.`
          : "Published. It's in your skills — rehearse it once before relying on it."}
      </strong>
      {bot &&
        (added ? (
          <p>{added}</p>
        ) : (
          <button
            className="btn small"
            onClick={async () => {
              try {
                await addSkillToBot(bot, skill.id);
                setAdded(`${bot.name} can use it now.`);
              } catch (e) {
                setError(skillErrorText(e, "That couldn't be added. Try again."));
              }
            }}
          >
            {`Add to ${bot.name}'s skills`}
          </button>
        ))}
      {error && <p className="error-text">{error}</p>}
    </div>
  );
}

async function addSkillToBot(bot: Bot, skillId: string) {
  const full = await api.get<{ bot?: Record<string, unknown> } & Record<string, unknown>>(`/bots/${encodeURIComponent(bot.id)}`);
  const record = (full.bot ?? full) as { skill_ids?: string[]; version?: number };
  const ids = Array.isArray(record.skill_ids) ? record.skill_ids : [];
  if (ids.includes(skillId)) return;
  await api.patch(`/bots/${encodeURIComponent(bot.id)}`, { skill_ids: [...ids, skillId], expected_version: record.version });
}

function whereItWorks(skill: Skill): string {
  const mode = skill.package?.manifest?.browser_mode;
  if (mode === "managed") return "In Quorval's cloud browser";
  if (isChromeMode(mode)) return "In your Chrome, on this computer";
  return "In a browser Quorval chooses";
}

function OverviewTab({ skill, plan, readiness, readinessMissing }: { skill: Skill; plan: Plan | null; readiness?: Readiness; readinessMissing: boolean }) {
  const origins = skill.package?.manifest?.allowed_origins ?? [];
  return (
    <>
      {plan && !readinessMissing && <ReadinessSection skill={skill} readiness={readiness} />}
      {plan && readiness && !readinessMissing && <AutonomySection skill={skill} readiness={readiness} />}
      {plan && <SummaryCounts plan={plan} />}
      <section className="skills-section" aria-label="Where it works">
        <h2 className="section-title">Where it works</h2>
        <p>{whereItWorks(skill)}</p>
        {origins.length > 0 && <p className="muted small">{origins.map(withoutScheme).join(", ")}</p>}
        {skill.package?.manifest?.browser_mode === "extension_chrome" && <ExtensionReadinessCard />}
      </section>
      {plan && (
        <section className="skills-section" aria-label="What each run needs">
          <h2 className="section-title">What each run needs</h2>
          {planRunInputs(plan).length === 0 ? (
            <p className="muted">This skill needs no inputs: it does the same thing every time.</p>
          ) : (
            <ul>
              {planRunInputs(plan).map(([name, v]) => (
                <li key={name}>
                  {v.label || name}
                  {v.required ? "" : " (optional)"}
                </li>
              ))}
            </ul>
          )}
        </section>
      )}
    </>
  );
}

function ReadinessSection({ skill, readiness }: { skill: Skill; readiness?: Readiness }) {
  const navigate = useNavigate();
  const states = useFeatureStates();
  if (!readiness)
    return (
      <section className="skills-section" aria-label="Readiness">
        <p className="muted">Checking how far this skill is proven…</p>
      </section>
    );
  const head = readinessHeadline(readiness);
  const m = milestones(readiness);
  const next = suggestedMode(readiness);
  const routinesOn = states.routines === "on";
  const routineHint = !routinesOn
    ? "Routines aren't switched on for your account."
    : !readiness.routine_eligible
      ? `To run on a routine it first needs ${joinAnd(readiness.missing?.routine ?? [])}.`
      : null;
  return (
    <section className="skills-section" aria-label="Readiness">
      <h2 className="section-title">{head.title}</h2>
      {head.detail && <p className="muted">{head.detail}</p>}
      <div className="row wrap">
        {[...m.routine, ...m.autonomy].map((x) => (
          <div key={x.label} className="stat">
            <span className="muted small">{x.label}</span>
            <strong>
              {x.text}
              {x.done ? " ✓" : ""}
            </strong>
          </div>
        ))}
      </div>
      {next && <p className="muted small">{`Next: a ${next === "rehearsal" ? "rehearsal" : "supervised live run"}.`}</p>}
      {readiness.latest_live?.repaired_by_ai ? (
        <p className="muted small">The latest live run needed an AI repair. Accept it under Versions so the next run replays it exactly.</p>
      ) : null}
      <div className="row">
        <button
          className="btn small"
          disabled={!routinesOn || !readiness.routine_eligible}
          onClick={() => navigate(`/plavex/routines?new=routine&skill=${encodeURIComponent(skill.id)}`)}
        >
          Make it a routine
        </button>
        {routineHint && <span className="muted small">{routineHint}</span>}
      </div>
    </section>
  );
}

function AutonomySection({ skill, readiness }: { skill: Skill; readiness: Readiness }) {
  const qc = useQueryClient();
  const state = autonomyState(readiness);
  const enabled = !!readiness.autonomy?.enabled;
  const canTurnOn = !enabled && readiness.autonomy_eligible && state.label === "Off";
  const [confirming, setConfirming] = useState(false);
  const [typed, setTyped] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  const change = async (on: boolean) => {
    setBusy(true);
    setError(null);
    try {
      await skillRunsApi.autonomy(skill.id, { enabled: on, expected_version: readiness.version, mfa_verified: on });
      setConfirming(false);
      setTyped("");
    } catch (e) {
      setError(skillErrorText(e, "That couldn't be changed. Try again."));
    } finally {
      setBusy(false);
      void qc.invalidateQueries({ queryKey: skillsKey });
      void qc.invalidateQueries({ queryKey: readinessKey(skill.id) });
    }
  };

  return (
    <section className="skills-section" aria-label="Save without asking">
      <h2 className="section-title">Save without asking</h2>
      <p>
        <strong>{state.label}</strong> {state.detail && <span className="muted">{state.detail}</span>}
      </p>
      {enabled && (
        <button className="btn small" disabled={busy} onClick={() => void change(false)}>
          Turn off
        </button>
      )}
      {canTurnOn && !confirming && (
        <button className="btn small" onClick={() => setConfirming(true)}>
          Turn on
        </button>
      )}
      {confirming && (
        <form
          className="stack tight"
          onSubmit={(e) => {
            e.preventDefault();
            if (typed.trim() === "APPROVE") void change(true);
          }}
        >
          <label className="field">
            <span>Confirm it's you: type APPROVE to let this skill save without asking</span>
            <input value={typed} onChange={(e) => setTyped(e.target.value)} autoFocus />
          </label>
          <div className="row">
            <button className="btn small primary" disabled={busy || typed.trim() !== "APPROVE"}>
              Confirm
            </button>
            <button className="btn small" type="button" onClick={() => setConfirming(false)}>
              Cancel
            </button>
          </div>
        </form>
      )}
      {error && <p className="error-box">{error}</p>}
    </section>
  );
}

function StepsTab({ skill, plan }: { skill: Skill; plan: Plan | null }) {
  if (plan) return <PlanSteps plan={plan} />;
  const steps = (skill.steps ?? []).map((s) => (typeof s === "string" ? s : ((s as { text?: string; title?: string }).text ?? (s as { title?: string }).title ?? "")));
  if (!steps.length) return <p className="muted">This skill's steps live in its package.</p>;
  return (
    <ol className="skill-steps">
      {steps.map((s, i) => (
        <li key={i} className="skill-step card">
          {s}
        </li>
      ))}
    </ol>
  );
}

// ---- runs ----

function RunsTab({ skill, plan }: { skill: Skill; plan: Plan | null }) {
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

function NoteForm({ skill, plan, runId, onDone }: { skill: Skill; plan: Plan | null; runId?: string; onDone: () => void }) {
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

// ---- run dialog ----

function RunDialog({ skill, plan, readiness, onClose }: { skill: Skill; plan: Plan; readiness?: Readiness; onClose: () => void }) {
  const qc = useQueryClient();
  const navigate = useNavigate();
  const user = useSessionStore((s) => s.user);
  const schema = useRunInputs(skill.id);
  const bots = useBotsList();
  const inputsEndpoint = schema.isSuccess;
  const [replay, setReplay] = useState(replaySupport);
  const modes = availableModes(inputsEndpoint, replay);
  const [mode, setMode] = useState<RunMode>(() => (readiness && suggestedMode(readiness)) || "rehearsal");
  const chosenMode: RunMode | null = modes.length ? (modes.includes(mode) ? mode : modes[0]) : null;
  const [botId, setBotId] = useState("");
  const [values, setValues] = useState<Record<string, string>>({});
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const refs = useRef<Record<string, HTMLInputElement | HTMLSelectElement | null>>({});
  const botsWithSkill = (bots.data ?? []).filter((b) => {
    const ids = (b as Bot & { skill_ids?: unknown }).skill_ids;
    return Array.isArray(ids) && ids.includes(skill.id);
  });
  const autonomyActive = !!readiness?.autonomy?.enabled && !!readiness?.autonomy?.active;

  const allFields: RunField[] = useMemo(
    () => (schema.isSuccess ? fieldsFromSchema(schema.data as never) : fieldsFromPlan(plan)),
    [schema.isSuccess, schema.data, plan],
  );
  const hideFiles = chosenMode === "rehearsal" || chosenMode === "trial";
  const fields = allFields.filter((f) => !(hideFiles && f.type === "file"));
  const rows = Object.entries(plan.variables).filter(([, v]) => v.type === "row");
  const constants = Object.entries(plan.variables).filter(([, v]) => v.type !== "row" && v.constant !== undefined && v.constant !== null && v.constant !== "");
  const browserMode = skill.package?.manifest?.browser_mode ?? "";

  useEffect(() => {
    replaySupport = replay;
  }, [replay]);

  const start = async () => {
    setError(null);
    const invalid = validateRun(fields, values);
    if (invalid) {
      setError(invalid.message);
      refs.current[invalid.name]?.focus();
      return;
    }
    const runMode: RunMode = chosenMode ?? "normal";
    const inputs = runInputs(fields, values);
    setBusy(true);
    try {
      if (isChromeMode(browserMode)) await ensureChromeReady(browserMode);
      let session: SessionReply;
      try {
        session = await skillRunsApi.start(skill.id, { mode: runMode, inputs, ...(botId ? { bot_id: botId } : {}) });
      } catch (e) {
        if (!(isApiError(e) && e.status === 404 && e.code !== "skill_not_found" && !botId)) throw e;
        session = await legacyStart(skill, runMode, inputs, setReplay);
      }
      const resolved = session.browser_runtime?.resolved_mode ?? browserMode;
      if (isChromeMode(resolved)) await connectSessionChrome(session.session_id, resolved);
      if (user) recordLocalRun(user.id, skill.id, { session_id: session.session_id, mode: runMode, started_at: new Date().toISOString() });
      void qc.invalidateQueries({ queryKey: runsKey(skill.id) });
      navigate(`/plavex/session/${encodeURIComponent(session.session_id)}`, {
        state: { initialPrompt: firstMessage(runMode, skill.name), freshlyCreated: true },
      });
    } catch (e) {
      setError(skillErrorText(e, "The run couldn't be started. Try again."));
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="skill-dialog-backdrop">
      <div className="skill-dialog card" role="dialog" aria-label={`Run “${skill.name}”`}>
        <h2 className="section-heading">{`Run “${skill.name}”`}</h2>
        <p className="muted small">Fill in this run's details. They're used for this run only and never saved in the skill.</p>
        {modes.length === 0 ? (
          <p className="notice">This server runs taught skills one way: with your approval before anything is submitted.</p>
        ) : (
          <fieldset className="stack tight">
            <legend className="small">How it runs</legend>
            {modes.map((m) => (
              <label key={m} className="row small">
                <input type="radio" name="run-mode" checked={chosenMode === m} onChange={() => setMode(m)} />
                <span>
                  <strong>{modeTexts[m].label}</strong>{" "}
                  <span className="muted">{m === "normal" && autonomyActive ? autonomousRunHint : modeTexts[m].hint}</span>
                </span>
              </label>
            ))}
          </fieldset>
        )}
        {botsWithSkill.length > 0 && (
          <label className="field">
            <span>Who runs it</span>
            <select value={botId} onChange={(e) => setBotId(e.target.value)}>
              <option value="">You</option>
              {botsWithSkill.map((b) => (
                <option key={b.id} value={b.id}>
                  {b.name}
                </option>
              ))}
            </select>
            {botId && <span className="muted small">{`It runs as ${botsWithSkill.find((b) => b.id === botId)?.name ?? ""}, with their rules and budget.`}</span>}
          </label>
        )}
        {fields.length > 0 && (
          <fieldset className="stack tight">
            <legend className="small">{chosenMode === "rehearsal" ? "Test details (made up — not a real patient)" : "Details"}</legend>
            {fields.map((f) => (
              <RunFieldInput key={f.name} field={f} value={values[f.name] ?? ""} onChange={(v) => setValues({ ...values, [f.name]: v })} inputRef={(el) => (refs.current[f.name] = el)} />
            ))}
          </fieldset>
        )}
        {rows.map(([name, v]) => (
          <p key={name} className="muted small">{`${v.label || name}: you choose it on the page while the skill runs.`}</p>
        ))}
        {constants.map(([name, v]) => (
          <p key={name} className="muted small">{`${v.label || name} is always “${String(v.constant)}”.`}</p>
        ))}
        {error && (
          <p className="error-box" role="alert">
            {error}
          </p>
        )}
        <div className="row spread">
          <button className="btn" onClick={onClose}>
            Cancel
          </button>
          <button className="btn primary" disabled={busy} onClick={() => void start()}>
            Start
          </button>
        </div>
      </div>
    </div>
  );
}

const replayUnsupportedText =
  "This server can't rehearse or trial taught skills yet, so nothing was started. You can still run it with approvals: every submit asks you first.";

async function legacyStart(
  skill: Skill,
  mode: RunMode,
  inputs: Record<string, unknown>,
  setReplay: (r: "supported" | "unsupported") => void,
): Promise<SessionReply> {
  const replayMode = mode === "normal" ? undefined : mode === "live_test" ? "live" : mode;
  try {
    const session = await skillRunsApi.legacySession({
      mode: "default",
      scope: null,
      patient_id: null,
      selected_skill_id: skill.id,
      skill_inputs: inputs,
      ...(replayMode ? { replay_mode: replayMode } : {}),
    });
    if (replayMode) {
      if (session.replay_mode !== replayMode) {
        setReplay("unsupported");
        throw new Error(replayUnsupportedText);
      }
      setReplay("supported");
    }
    return session;
  } catch (e) {
    if (isApiError(e) && e.status === 422 && /replay|skill.?inputs/i.test(e.message + JSON.stringify(e.details ?? {}))) {
      setReplay("unsupported");
      throw new Error(replayUnsupportedText);
    }
    throw e;
  }
}

function RunFieldInput({
  field,
  value,
  onChange,
  inputRef,
}: {
  field: RunField;
  value: string;
  onChange: (v: string) => void;
  inputRef: (el: HTMLInputElement | HTMLSelectElement | null) => void;
}) {
  const label = field.label + (field.required ? "" : " (optional)");
  if (field.type === "choice" || field.type === "boolean") {
    const options = field.type === "boolean" ? [["true", "Yes"], ["false", "No"]] : (field.options ?? []).map((o) => [o, o]);
    return (
      <label className="field">
        <span>{label}</span>
        <select ref={inputRef} value={value} onChange={(e) => onChange(e.target.value)}>
          <option value="">—</option>
          {options.map(([v, l]) => (
            <option key={v} value={v}>
              {l}
            </option>
          ))}
        </select>
      </label>
    );
  }
  return (
    <label className="field">
      <span>{label}</span>
      <input
        ref={inputRef}
        type={field.type === "date" ? "date" : field.type === "time" ? "time" : "text"}
        inputMode={field.type === "number" ? "decimal" : undefined}
        value={value}
        onChange={(e) => onChange(e.target.value)}
      />
      {field.type === "file" && (
        <span className="muted small">{`The name of a file in this task's files (${field.accept ?? "any"}). It is attached only in the step you approve.`}</span>
      )}
    </label>
  );
}

// ---- versions ----

function VersionsTab({ skill, plan }: { skill: Skill; plan: Plan | null }) {
  const qc = useQueryClient();
  const navigate = useNavigate();
  const suggestions = useSuggestions(skill.id, !!plan);
  const readiness = useReadiness(skill.id, !!plan);
  const drafts = useDrafts();
  const correcting = (drafts.data ?? []).some((d) => d.kind === "correction" && d.baseSkillId === skill.id);
  const list = suggestions.data?.suggestions ?? [];
  const [ticked, setTicked] = useState<Set<number> | null>(null);
  const chosen = ticked ?? new Set(list.flatMap((s, i) => (s.kind === "heal" ? [i] : [])));
  const [error, setError] = useState<string | null>(null);
  const [noting, setNoting] = useState(false);

  const correct = async () => {
    setError(null);
    const picked = list.filter((_, i) => chosen.has(i));
    const heals = picked.filter((s) => s.kind === "heal" && s.step_id).map((s) => s.step_id!);
    const notes = picked.filter((s) => s.kind === "note" && s.note_id).map((s) => s.note_id!);
    const edits = picked.filter((s) => s.kind === "redemonstrate" && s.step_id).map((s) => ({ op: "convert_to_handoff", step_id: s.step_id }));
    try {
      const draft = await skillRunsApi.revise(skill.id, {
        expected_version: readiness.data?.version ?? skill.version,
        accept_heals: heals,
        resolve_notes: notes,
        ...(edits.length ? { edits } : {}),
      });
      navigate(`/plavex/skills/drafts/${encodeURIComponent(draft.draft_id)}`);
    } catch (e) {
      setError(skillErrorText(e, "The correction couldn't be started. Try again."));
      if (isApiError(e) && e.status === 409) void qc.invalidateQueries({ queryKey: suggestionsKey(skill.id) });
    }
  };

  return (
    <>
      {plan && !missingFeature(suggestions) && (
        <section className="skills-section" aria-label="Corrections">
          <h2 className="section-title">Corrections</h2>
          {list.length === 0 ? (
            <p className="muted">Nothing to correct: recent runs needed no repairs and there are no open notes.</p>
          ) : (
            <ul className="skills-list">
              {list.map((s, i) => (
                <li key={i} className="card">
                  <label className="row">
                    <input
                      type="checkbox"
                      checked={chosen.has(i)}
                      onChange={() => {
                        const next = new Set(chosen);
                        if (next.has(i)) next.delete(i);
                        else next.add(i);
                        setTicked(next);
                      }}
                    />
                    <SuggestionText s={s} />
                  </label>
                </li>
              ))}
            </ul>
          )}
          {list.length > 0 && (
            <button className="btn primary small" disabled={chosen.size === 0} onClick={() => void correct()}>
              {correcting ? "Add to the correction" : "Make a correction"}
            </button>
          )}
          {error && <p className="error-box">{error}</p>}
          {noting ? (
            <NoteForm skill={skill} plan={plan} onDone={() => setNoting(false)} />
          ) : (
            <button className="btn small" onClick={() => setNoting(true)}>
              Add a note
            </button>
          )}
        </section>
      )}
      <PackageSection skill={skill} />
    </>
  );
}

function SuggestionText({ s }: { s: Suggestion }) {
  if (s.kind === "heal")
    return (
      <span className="stack tight">
        <strong>Accept this repair</strong>
        <span className="small">{`${s.title ?? ""}: ${s.from ?? ""} is now ${s.to ?? ""}`}</span>
      </span>
    );
  if (s.kind === "redemonstrate")
    return (
      <span className="stack tight">
        <strong>{`Hand “${s.title ?? ""}” to you on each run`}</strong>
        <span className="small muted">{`Recently: ${s.failed ?? 0} failed · ${s.repaired_by_ai ?? 0} repaired by AI · ${s.done_by_you ?? 0} done by you`}</span>
      </span>
    );
  return <span className="small">{s.text ?? s.message}</span>;
}

function PackageSection({ skill }: { skill: Skill }) {
  const qc = useQueryClient();
  const navigate = useNavigate();
  const m = skill.package?.manifest;
  const enabled = skill.package?.enabled !== false;
  const expected = skill.row_version ?? skill.package?.row_version ?? skill.version;
  const [error, setError] = useState<string | null>(null);
  const [previous, setPrevious] = useState<{ version: string; sha256: string }[] | null>(null);
  const [confirmUninstall, setConfirmUninstall] = useState(false);
  if (!m) return null;
  const act = async (work: () => Promise<unknown>, fallback: string) => {
    setError(null);
    try {
      await work();
    } catch (e) {
      setError(skillErrorText(e, fallback));
    }
    void qc.invalidateQueries({ queryKey: skillsKey });
  };
  const publisher = typeof m.publisher === "string" ? m.publisher : (m.publisher?.name ?? "");
  return (
    <section className="skills-section" aria-label="Installed package">
      <h2 className="section-title">Installed package</h2>
      <p>
        {skill.name} <span className="muted">v{m.version ?? skill.version}</span>
        {publisher && <span className="muted"> · {publisher}</span>}
      </p>
      <p className="muted small">Websites: {(m.allowed_origins ?? []).map(withoutScheme).join(", ") || "none"}</p>
      <div className="row wrap">
        <button className="btn small" onClick={() => void act(() => skillRunsApi.packageState(skill.id, expected, !enabled), "That couldn't be changed. Try again.")}>
          {enabled ? "Disable package" : "Enable package"}
        </button>
        <button
          className="btn small"
          onClick={() =>
            void act(async () => setPrevious((await skillRunsApi.packageVersions(skill.id)).previous ?? []), "Previous versions could not be loaded.")
          }
        >
          Previous versions
        </button>
        {confirmUninstall ? (
          <span className="stack tight">
            <span className="small">
              Removes the skill, its rollback history and its saved versions from your account. A session already running on it is stopped.
              Reinstalling later needs the .zip again.
            </span>
            <button
              className="btn small danger"
              onClick={() =>
                void act(async () => {
                  await skillRunsApi.uninstall(skill.id, expected);
                  navigate("/plavex/skills");
                }, "The skill couldn't be uninstalled. Try again.")
              }
            >
              Uninstall
            </button>
          </span>
        ) : (
          <button className="btn small ghost" onClick={() => setConfirmUninstall(true)}>
            Uninstall skill…
          </button>
        )}
      </div>
      {previous &&
        (previous.length === 0 ? (
          <p className="muted small">No earlier versions are kept.</p>
        ) : (
          <ul>
            {previous.map((p) => (
              <li key={p.sha256}>
                v{p.version}{" "}
                <button className="btn small" onClick={() => void act(() => skillRunsApi.rollback(skill.id, expected, p.sha256), "That version couldn't be restored.")}>
                  {`Restore version ${p.version}`}
                </button>
              </li>
            ))}
          </ul>
        ))}
      {error && <p className="error-box">{error}</p>}
    </section>
  );
}


