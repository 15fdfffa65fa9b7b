import { hasConstant, joinAnd, plural, type Plan } from "./plan";

export interface Readiness {
  version?: string;
  rehearsals_passed: number;
  live_successes: number;
  clean_live_successes: number;
  uncertain_runs: number;
  thresholds: { routine: { rehearsals: number; live: number }; autonomy: { clean_live: number; uncertain: number } };
  routine_eligible: boolean;
  autonomy_eligible: boolean;
  missing?: { routine?: string[]; autonomy?: string[] };
  latest_live?: { repaired_by_ai?: number | boolean } | null;
  autonomy?: { enabled?: boolean; active?: boolean; paused_reason?: string | null; requires_owner_approval?: boolean; owner_approved?: boolean } | null;
  share?: { from_catalog?: boolean; eligible?: boolean; missing?: string[] } | null;
}

export function readinessHeadline(r: Readiness): { title: string; detail: string } {
  const routineMissing = joinAnd(r.missing?.routine ?? []);
  const autonomyMissing = joinAnd(r.missing?.autonomy ?? []);
  if (r.autonomy_eligible) return { title: "Proven on this version", detail: "" };
  if (r.routine_eligible)
    return { title: "Ready for a routine", detail: `It can run on a schedule. To save without asking it still needs ${autonomyMissing}.` };
  if (r.rehearsals_passed > 0 || r.live_successes > 0)
    return { title: "Getting there", detail: `Before it can run on a routine it needs ${routineMissing}.` };
  return { title: "Not proven yet", detail: "Start with a rehearsal: it uses made-up details and stops before anything is saved." };
}

export interface Milestone {
  label: string;
  text: string;
  done: boolean;
}

export function milestones(r: Readiness): { routine: Milestone[]; autonomy: Milestone[] } {
  const of = (value: number, goal: number) => `${Math.min(value, goal)} of ${goal}`;
  const t = r.thresholds;
  return {
    routine: [
      { label: "Rehearsals passed", text: of(r.rehearsals_passed, t.routine.rehearsals), done: r.rehearsals_passed >= t.routine.rehearsals },
      { label: "Supervised live runs", text: of(r.live_successes, t.routine.live), done: r.live_successes >= t.routine.live },
    ],
    autonomy: [
      { label: "Clean live runs", text: of(r.clean_live_successes, t.autonomy.clean_live), done: r.clean_live_successes >= t.autonomy.clean_live },
      {
        label: "Uncertain outcomes",
        text: r.uncertain_runs === 0 ? "none" : `${r.uncertain_runs} of at most ${t.autonomy.uncertain}`,
        done: r.uncertain_runs <= t.autonomy.uncertain,
      },
    ],
  };
}

export type RunMode = "rehearsal" | "trial" | "live_test" | "normal";

export function suggestedMode(r: Readiness): RunMode | null {
  if (r.rehearsals_passed < r.thresholds.routine.rehearsals) return "rehearsal";
  if (!r.autonomy_eligible) return "live_test";
  return null;
}

export function autonomyState(r: Readiness): { label: string; detail: string } {
  const a = r.autonomy ?? {};
  if (a.enabled && a.active) return { label: "On", detail: "" };
  if (a.enabled) return { label: "Paused", detail: a.paused_reason || "Saves ask for approval again until the skill is proven on this version." };
  if (r.autonomy_eligible && a.requires_owner_approval && !a.owner_approved) return { label: "Waiting for the clinic owner", detail: "" };
  if (r.autonomy_eligible) return { label: "Off", detail: "" };
  return { label: "Not earned yet", detail: `It still needs ${joinAnd(r.missing?.autonomy ?? [])}.` };
}

// ---- runs ----

export interface Run {
  run_id: string;
  kind: string;
  status: string;
  uncertain?: boolean;
  current_version?: boolean;
  trigger?: string | null;
  steps?: { exact?: number; repaired_by_ai?: number; done_by_you?: number; total?: number } | null;
  started_at?: string;
  mode?: string;
  session_id?: string | null;
}

export interface RunReport extends Run {
  do_it_for_real?: { available?: boolean } | null;
  stopped_at?: { step?: number | null; title?: string | null; code?: string | null } | null;
  step_results?: { id: string; number: number; title: string; status: string; resolution?: string | null }[];
  commit_preview?: { website?: string; page_title?: string; changes?: { control: string; action: string; from?: unknown; to?: unknown }[] } | null;
  inputs_given?: string[];
}

export const runKindLabel = (kind: string) => ({ rehearsal: "Rehearsal", trial: "Trial", live_test: "Supervised live run" })[kind] ?? "Run";

export const triggerLabel = (trigger: string | null | undefined) =>
  (trigger &&
    {
      routine: "From a routine",
      webhook: "From another system",
      event: "When a result arrived",
      delegation: "Asked by a teammate",
      workflow: "In a workflow",
      bot: "By a teammate",
    }[trigger]) ||
  null;

export function runOutcome(run: Run): string {
  if (run.uncertain) return "Outcome uncertain";
  if (run.status === "started") return "In progress";
  if (run.status === "rejected") return "You stopped it";
  if (run.status === "failed") return "Didn't finish";
  return run.kind === "rehearsal" || run.kind === "trial" ? "Passed" : "Done";
}

export function stepSummary(run: Run): string {
  const s = run.steps ?? {};
  const exact = s.exact ?? 0;
  const ai = s.repaired_by_ai ?? 0;
  const you = s.done_by_you ?? 0;
  if (exact + ai + you > 0) return `${exact} replayed exactly · ${ai} repaired by AI · ${you} done by you`;
  if (s.total) return plural(s.total, "step");
  return "No steps ran";
}

export const anyStarted = (runs: Run[] | undefined) => (runs ?? []).some((r) => r.status === "started");

export const reportModeLabel = (kind: string) =>
  ({
    rehearsal: "Rehearsal — nothing is submitted",
    trial: "Trial — real inputs, nothing is submitted",
    live_test: "Supervised run — every submit asks you first",
  })[kind] ?? "Run with approvals";

const stopReasons: Record<string, string> = {
  needs_input: "it needed a detail it didn't have",
  ambiguous: "more than one thing on the page matched",
  target_not_found: "it couldn't find what to use on the page",
  unexpected_page: "the page wasn't the one it expected",
  checkpoint_failed: "the page didn't show that the step worked",
  needs_connection: "it needed a connection that wasn't there",
  uncertain: "it couldn't tell whether the step worked",
  declined: "you declined",
  stopped: "it was stopped",
  skill_revoked: "the skill was withdrawn",
};

export function stopText(report: RunReport, totalSteps: number): string | null {
  const s = report.stopped_at;
  if (!s) return null;
  const reason = s.code ? (stopReasons[s.code] ?? s.code.replace(/_/g, " ")) : "";
  if (typeof s.step === "number" && s.step >= 1 && s.step <= totalSteps)
    return `Stopped at step ${s.step}, “${s.title ?? ""}”: ${reason}.`;
  if (typeof s.step === "number" && s.step > totalSteps) return `Stopped at the final check: ${reason}.`;
  return `Stopped before finishing: ${reason}.`;
}

export const stepResultLabel = (status: string, resolution?: string | null) => {
  const byStatus: Record<string, string> = {
    failed: "Didn't work",
    uncertain: "Couldn't confirm",
    declined: "You declined",
    ready_for_review: "Ready for review — not saved",
    skipped: "Skipped",
    not_run: "Didn't run",
  };
  if (byStatus[status]) return byStatus[status];
  const byResolution: Record<string, string> = {
    repaired_by_ai: "Repaired by AI",
    done_by_you: "Done by you",
    accepted_repair: "Replayed with an accepted repair",
  };
  return (resolution && byResolution[resolution]) || "Replayed exactly";
};

export const previewAction = (action: string) =>
  ({ fill: "Type", select: "Choose", check: "Tick", uncheck: "Untick", click: "Press" })[action] ?? action;

export function previewValue(value: unknown): string {
  if (value === undefined || value === null || value === "") return "—";
  if (typeof value === "boolean") return value ? "On" : "Off";
  const text = String(value);
  return text.length > 160 ? text.slice(0, 157) + "…" : text;
}

// ---- run inputs ----

export type FieldType = "text" | "date" | "time" | "number" | "choice" | "boolean" | "file";

export interface RunField {
  name: string;
  label: string;
  type: FieldType;
  required: boolean;
  maxLength: number;
  options?: string[];
  accept?: string;
}

const fieldTypes = new Set(["text", "date", "time", "number", "choice", "boolean", "file"]);

interface SchemaProperty {
  title?: string;
  type?: string;
  enum?: string[];
  format?: string;
  maxLength?: number;
  "x-quorval-type"?: string;
  "x-accept"?: string;
}

export function fieldsFromSchema(schema: { properties?: Record<string, SchemaProperty>; required?: string[] }): RunField[] {
  const required = new Set(schema.required ?? []);
  return Object.entries(schema.properties ?? {}).map(([name, p]) => {
    const x = p["x-quorval-type"];
    let type: FieldType;
    if (x && fieldTypes.has(x)) type = x as FieldType;
    else if (p.enum) type = "choice";
    else if (p.type === "boolean") type = "boolean";
    else if (p.type === "number" || p.type === "integer") type = "number";
    else if (p.format && fieldTypes.has(p.format)) type = p.format as FieldType;
    else type = "text";
    return {
      name,
      label: p.title || name,
      type,
      required: required.has(name),
      maxLength: p.maxLength ?? 500,
      options: p.enum,
      accept: p["x-accept"],
    };
  });
}

export function fieldsFromPlan(plan: Plan): RunField[] {
  return Object.entries(plan.variables)
    .filter(([, v]) => v.type !== "row" && !hasConstant(v))
    .map(([name, v]) => ({
      name,
      label: v.label || name,
      type: (v.type && fieldTypes.has(v.type) ? v.type : "text") as FieldType,
      required: !!v.required,
      maxLength: v.max_length ?? 500,
      options: v.options ?? undefined,
      accept: v.accept ?? undefined,
    }));
}

export const isNumberText = (text: string) => /^[+-]?\d+([.,]\d+)?$/.test(text);

/** The first invalid field and its sentence, or null when every shown field passes. */
export function validateRun(fields: RunField[], values: Record<string, string>): { name: string; message: string } | null {
  for (const f of fields) {
    const v = (values[f.name] ?? "").trim();
    if (!v) {
      if (f.required) return { name: f.name, message: `Enter ${f.label.toLowerCase()}.` };
      continue;
    }
    if (v.length > f.maxLength) return { name: f.name, message: `${f.label} is at most ${f.maxLength} characters.` };
    if (f.type === "number" && !isNumberText(v)) return { name: f.name, message: `${f.label} must be a number.` };
    if (f.type === "choice" && f.options && !f.options.includes(v))
      return { name: f.name, message: `Choose one of the options for ${f.label.toLowerCase()}.` };
  }
  return null;
}

/** Run inputs as the service takes them: trimmed, empty ones left out, yes/no as booleans. */
export function runInputs(fields: RunField[], values: Record<string, string>): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const f of fields) {
    const v = (values[f.name] ?? "").trim();
    if (!v) continue;
    out[f.name] = f.type === "boolean" ? v === "true" : v;
  }
  return out;
}

export const modeTexts: Record<RunMode, { label: string; hint: string }> = {
  rehearsal: { label: "Rehearse", hint: "Use made-up test details. Stops at the first submit and shows exactly what it would send." },
  trial: { label: "Trial", hint: "A real task with real details. Every step runs except submitting, which stops for you." },
  live_test: { label: "Live", hint: "Does the task for real. Every submit asks for your approval and a security check." },
  normal: { label: "Run", hint: "Does the task for real. Anything that saves asks you first." },
};

export const autonomousRunHint = "Does the task for real. It has earned saving without asking, and you turned that on.";

/** Which modes a run dialog offers, from what this page life has learned about the server. */
export function availableModes(inputsEndpoint: boolean, replay: "unknown" | "supported" | "unsupported"): RunMode[] {
  if (replay === "unsupported") return [];
  if (inputsEndpoint) return ["rehearsal", "trial", "live_test", "normal"];
  return ["rehearsal", "trial", "live_test"];
}

export function firstMessage(mode: RunMode, name: string): string {
  switch (mode) {
    case "rehearsal":
      return `Rehearse “${name}” with test details. Don't submit anything.`;
    case "trial":
      return `Try “${name}” on this task, stopping before anything is submitted.`;
    case "live_test":
      return `Run “${name}” for real, asking me before every submit.`;
    default:
      return `Run “${name}”. Ask me before anything is submitted.`;
  }
}

// ---- runs started from this computer ----

export interface LocalRun {
  session_id: string;
  mode: string;
  started_at: string;
}

export const localRunsKey = (userId: string) => "quorval:teach-runs:" + userId;
export const maxLocalRuns = 20;

export function readLocalRuns(userId: string): Record<string, LocalRun[]> {
  try {
    const v = JSON.parse(localStorage.getItem(localRunsKey(userId)) ?? "{}");
    return v && typeof v === "object" && !Array.isArray(v) ? v : {};
  } catch {
    return {};
  }
}

export function addLocalRun(all: Record<string, LocalRun[]>, skillId: string, run: LocalRun): Record<string, LocalRun[]> {
  const list = Array.isArray(all[skillId]) ? all[skillId] : [];
  const next = [run, ...list.filter((r) => r.session_id !== run.session_id)].slice(0, maxLocalRuns);
  return { ...all, [skillId]: next };
}

export function recordLocalRun(userId: string, skillId: string, run: LocalRun): void {
  try {
    localStorage.setItem(localRunsKey(userId), JSON.stringify(addLocalRun(readLocalRuns(userId), skillId, run)));
  } catch {
    // A full or unavailable storage only loses the local list.
  }
}
