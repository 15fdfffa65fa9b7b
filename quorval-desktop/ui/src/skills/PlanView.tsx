import type { ReactNode } from "react";
import {
  commitFieldLines,
  diffLevel,
  diffNotes,
  diffVersions,
  handoffReasonLabel,
  inputChangeText,
  plural,
  stepChangeText,
  stepKindLabel,
  stepSentence,
  summaryCounts,
  unchangedStepsText,
  widenedTitle,
  withoutScheme,
  type Plan,
  type PlanDiff,
  type PlanStep,
  type Segment,
} from "./plan";
import "./skills.css";
import { Pill } from "../ui/Pill";

export function PlanText({ segments }: { segments: Segment[] }) {
  return (
    <>
      {segments.map((s, i) =>
        s.kind === "var" ? (
          s.constant !== undefined ? (
            <span key={i} className="plan-var fixed" title={`Always “${s.constant}”`}>
              {s.label}: {s.constant}
            </span>
          ) : (
            <span key={i} className="plan-var">
              {"{" + s.label + "}"}
            </span>
          )
        ) : s.kind === "value" ? (
          <span key={i} className="plan-value">
            {s.text}
          </span>
        ) : (
          <span key={i}>{s.text}</span>
        ),
      )}
    </>
  );
}

export function StepHead({ step, number }: { step: PlanStep; number: number }) {
  return (
    <div className="stack tight">
      <div className="row wrap skill-step-tags">
        <Pill>{stepKindLabel(step.kind)}</Pill>
        {step.kind === "commit" && <Pill tone="warn">Asks for your approval</Pill>}
        {step.kind === "handoff" && <Pill>{handoffReasonLabel(step.handoff?.reason)}</Pill>}
        {step.optional && <Pill>Optional</Pill>}
      </div>
      <strong>{`Step ${number}: ${step.title ?? ""}`}</strong>
    </div>
  );
}

export function StepBody({ step, plan }: { step: PlanStep; plan: Plan }) {
  const fields = step.kind === "commit" ? commitFieldLines(step, plan.variables) : [];
  return (
    <>
      <p className="skill-step-sentence">
        <PlanText segments={stepSentence(step, plan.variables)} />
      </p>
      {fields.length > 0 && (
        <ul className="skill-commit-fields">
          {fields.map((line, i) => (
            <li key={i}>
              <PlanText segments={line} />
            </li>
          ))}
        </ul>
      )}
    </>
  );
}

/** The plan's steps as the skill page and the sheets show them, read only. */
export function PlanSteps({ plan, extra }: { plan: Plan; extra?: (step: PlanStep, index: number) => ReactNode }) {
  return (
    <ol className="skill-steps">
      {plan.steps.map((step, i) => (
        <li key={step.id} className="skill-step card" id={`step-${step.id}`}>
          <StepHead step={step} number={i + 1} />
          <StepBody step={step} plan={plan} />
          {extra?.(step, i)}
        </li>
      ))}
    </ol>
  );
}

export function SummaryCounts({ plan }: { plan: Plan }) {
  const c = summaryCounts(plan);
  return (
    <div className="stat-row skill-counts" aria-label="Summary">
      <div className="stat">
        <span className="muted small">Steps</span>
        <strong>{c.steps}</strong>
      </div>
      <div className="stat">
        <span className="muted small">Ask for approval</span>
        <strong>{c.approvals}</strong>
      </div>
      <div className="stat">
        <span className="muted small">Done by you</span>
        <strong>{c.byYou}</strong>
      </div>
      <div className="stat">
        <span className="muted small">Inputs per run</span>
        <strong>{c.inputs}</strong>
      </div>
    </div>
  );
}

export function DiffView({ diff, isCorrection }: { diff: PlanDiff; isCorrection: boolean }) {
  const level = diffLevel(diff.level);
  const changedSteps = (diff.steps ?? []).filter((s) => s.change !== "unchanged");
  const changedInputs = (diff.inputs ?? []).filter((s) => s.change !== "unchanged");
  const origins = diff.authority?.origins ?? [];
  return (
    <section className="stack tight skill-diff" aria-label="What changes">
      <p>
        <strong>{level.label}</strong> <span className="muted">{level.hint}</span>
      </p>
      <p className="muted small">{diffVersions(diff)}</p>
      {(diff.widened ?? []).length > 0 && (
        <div className="notice warn">
          <strong>It will be allowed to do more</strong>
          {(diff.widened ?? []).map((w, i) => (
            <p key={i}>
              <strong>{widenedTitle(w.kind)}</strong> {w.message}
            </p>
          ))}
        </div>
      )}
      {changedSteps.length > 0 && (
        <ul className="skill-diff-list">
          {changedSteps.map((s, i) => (
            <li key={i}>
              <Pill>{stepChangeText(s)}</Pill> {s.title}
            </li>
          ))}
        </ul>
      )}
      <p className="muted small">{unchangedStepsText(diff)}</p>
      {changedInputs.length > 0 && (
        <ul className="skill-diff-list">
          {changedInputs.map((s, i) => (
            <li key={i}>
              <Pill>{inputChangeText(s)}</Pill> {s.label ?? s.input}
            </li>
          ))}
        </ul>
      )}
      <p className="muted small">
        {"Websites: " + (origins.length ? origins.map(withoutScheme).join(", ") : "none")} ·{" "}
        {plural(diff.authority?.commits ?? 0, "save") + " that ask"}
      </p>
      {diffNotes(diff, isCorrection).map((n) => (
        <p key={n} className="muted small">
          {n}
        </p>
      ))}
    </section>
  );
}
