import { useState } from "react";
import { useNavigate } from "react-router";
import { ExtensionReadinessCard, isChromeMode } from "../chrome";
import { useQueryClient } from "@tanstack/react-query";
import { useFeatureStates } from "../state/featureStates";
import { joinAnd, runInputs as planRunInputs, withoutScheme, type Plan } from "./plan";
import { PlanSteps, SummaryCounts } from "./PlanView";
import { skillErrorText } from "./errors";
import { skillsKey, type Skill } from "./skillsApi";
import { autonomyState, milestones, readinessHeadline, suggestedMode, type Readiness } from "./runRules";
import { readinessKey, skillRunsApi } from "./skillPageApi";

function whereItWorks(skill: Skill): string {
  const mode = skill.package?.manifest?.browser_mode;
  if (mode === "managed") return "In Quorval's cloud browser";
  if (isChromeMode(mode)) return "In your Chrome, on this computer";
  return "In a browser Quorval chooses";
}

export function OverviewTab({ skill, plan, readiness, readinessMissing }: { skill: Skill; plan: Plan | null; readiness?: Readiness; readinessMissing: boolean }) {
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

export function StepsTab({ skill, plan }: { skill: Skill; plan: Plan | null }) {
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
