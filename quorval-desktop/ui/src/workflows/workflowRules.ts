export type Binding =
  | { const: unknown }
  | { from: "input" }
  | { from: "patient"; path: string }
  | { from: "step"; step: string; path: string }
  | { from: "selection"; path: string };

export interface Step {
  id: string;
  node: string;
  title: string;
  instruction?: string;
  params?: Record<string, Binding>;
  branches?: { when: string; goto: string }[];
  require_approval?: boolean;
}

export interface Graph {
  trigger: { kind: "manual" };
  steps: Step[];
}

export interface Workflow {
  id: string;
  name: string;
  description?: string | null;
  not_covered?: string | null;
  status: "draft" | "published" | "archived" | string;
  version?: number | null;
  shared?: boolean;
  owned?: boolean;
  consent_position?: "check_with_me" | "handle_it";
  dry_run_passed_at?: string | null;
  updated_at?: string | null;
  needs_patient?: boolean;
  graph?: Graph | null;
}

export interface CapabilityNode {
  key: string;
  label: string;
  hint?: string;
  category?: string;
  kind?: string;
  writes?: boolean;
  waits_external?: boolean;
  tools?: string[];
  params?: { properties?: Record<string, unknown> };
  available?: boolean;
  unavailable_reason?: string | null;
}

export const sourceNodeKey = "select.patients";
export const bloodWindows = ["today_upcoming", "today", "tomorrow", "next_7_days"] as const;
export type CohortWindow = (typeof bloodWindows)[number];

export const windowLabels: Record<CohortWindow, string> = {
  today_upcoming: "Today · still ahead",
  today: "Today · all",
  tomorrow: "Tomorrow",
  next_7_days: "Next 7 days",
};

export const modeLabels: Record<string, string> = {
  blood_queue: "By blood test",
  patients: "Patients I pick",
  appointments: "From the schedule",
};

export const endedRunStatuses = new Set(["completed", "failed", "cancelled", "interrupted"]);
export const endedBatchStatuses = new Set(["completed", "cancelled", "failed"]);

let stepCounter = 0;
export function newStepId(now = Date.now()): string {
  stepCounter += 1;
  return `step-${now.toString(36)}-${stepCounter}`;
}

export function isSourceStep(step: Step, nodes: CapabilityNode[]): boolean {
  if (step.node === sourceNodeKey) return true;
  return nodes.find((n) => n.key === step.node)?.kind === "source";
}

export function isSourceNode(node: CapabilityNode): boolean {
  return node.kind === "source" || node.key === sourceNodeKey;
}

/** Swaps a step with its neighbour; a source step never moves and nothing crosses it. */
export function moveStep(steps: Step[], index: number, delta: -1 | 1, nodes: CapabilityNode[]): Step[] {
  const other = index + delta;
  if (other < 0 || other >= steps.length) return steps;
  if (isSourceStep(steps[index], nodes) || isSourceStep(steps[other], nodes)) return steps;
  const next = steps.slice();
  [next[index], next[other]] = [next[other], next[index]];
  return next;
}

function boundToStep(binding: Binding, stepId: string): boolean {
  return "from" in binding && binding.from === "step" && binding.step === stepId;
}

/** Removes a step with every branch that goes to it and every parameter bound to it. */
export function deleteStep(steps: Step[], stepId: string, nodes: CapabilityNode[]): Step[] {
  const gone = steps.find((s) => s.id === stepId);
  if (!gone) return steps;
  const wasSource = isSourceStep(gone, nodes);
  return steps
    .filter((s) => s.id !== stepId)
    .map((s) => {
      let changed = false;
      let params = s.params;
      if (params) {
        const kept: Record<string, Binding> = {};
        for (const [name, binding] of Object.entries(params)) {
          const drop = boundToStep(binding, stepId) || (wasSource && "from" in binding && binding.from === "selection");
          if (drop) changed = true;
          else kept[name] = binding;
        }
        if (changed) params = kept;
      }
      let branches = s.branches;
      if (branches?.some((b) => b.goto === stepId)) {
        branches = branches.filter((b) => b.goto !== stepId);
        changed = true;
      }
      return changed ? { ...s, params, branches } : s;
    });
}

/** A new source step goes first, any other last. */
export function addStep(steps: Step[], node: CapabilityNode, id = newStepId()): Step[] {
  const step: Step = { id, node: node.key, title: node.label, instruction: "", params: {} };
  return isSourceNode(node) ? [step, ...steps] : [...steps, step];
}

/** Nodes grouped by category in the order the categories are first met. */
export function groupNodes(nodes: CapabilityNode[], hasSource: boolean): { category: string; nodes: CapabilityNode[] }[] {
  const groups: { category: string; nodes: CapabilityNode[] }[] = [];
  for (const node of nodes) {
    if (hasSource && isSourceNode(node)) continue;
    const category = node.category || "Other";
    let g = groups.find((x) => x.category === category);
    if (!g) groups.push((g = { category, nodes: [] }));
    g.nodes.push(node);
  }
  return groups;
}

export function paramValue(step: Step, name: string): string {
  const b = step.params?.[name];
  if (b && "const" in b) return b.const == null ? "" : String(b.const);
  return "";
}

export function cohortSentence(step: Step | undefined): string {
  if (!step) return "Not set — say who this runs for";
  const mode = paramValue(step, "mode");
  if (mode === "blood_queue") {
    const codes = paramValue(step, "test_codes")
      .split(",")
      .map((c) => c.trim())
      .filter(Boolean);
    return `Everyone with ${codes.length ? codes.join(", ") : "these tests"} waiting in the blood review queue`;
  }
  if (mode === "appointments") {
    switch (paramValue(step, "window")) {
      case "today":
        return "Everyone booked today";
      case "today_upcoming":
        return "Everyone still booked today";
      case "tomorrow":
        return "Everyone booked tomorrow";
      case "next_7_days":
        return "Everyone booked in the next 7 days";
      default:
        return "Everyone on the schedule";
    }
  }
  if (mode === "patients") return "The patients you pick";
  return "Not set — say who this runs for";
}

/** Whether a run asks for typed input: any step binds a parameter to it. */
export function takesInput(steps: Step[]): boolean {
  return steps.some((s) => Object.values(s.params ?? {}).some((b) => "from" in b && b.from === "input"));
}

export function stopsForHuman(step: Step, node: CapabilityNode | undefined): boolean {
  return !!step.require_approval || node?.kind === "gate";
}

/** Decision steps with fewer than two branches keep a workflow from being published. */
export function decisionProblem(steps: Step[], nodes: CapabilityNode[]): string | null {
  const short = steps.some((s) => nodes.find((n) => n.key === s.node)?.kind === "decide" && (s.branches?.length ?? 0) < 2);
  return short ? "A decision needs at least two branches before this workflow can be published." : null;
}

const everyWords = /\b(all|every|each|everyone|everybody)\b/i;
const whoWords = /\b(patients?|appointments?|booked|scheduled|slots?)\b/i;

/** A cohort read from free text, or null when the text does not clearly ask for one. */
export function guessCohortWindow(text: string): CohortWindow | null {
  if (!everyWords.test(text) || !whoWords.test(text)) return null;
  if (/\btomorrow\b/i.test(text)) return "tomorrow";
  if (/\b(this week|next 7 days|next week|coming week)\b/i.test(text)) return "next_7_days";
  if (/\b(today|this afternoon|this evening|tonight|rest of the day|later today|still to come)\b/i.test(text))
    return "today_upcoming";
  return null;
}

export function browserTimezone(): string {
  try {
    return Intl.DateTimeFormat().resolvedOptions().timeZone || "UTC";
  } catch {
    return "UTC";
  }
}

export function runStatusLabel(status: string, _where: "list" | "batch"): string {
  if (status === "awaiting_external") return "waiting on a call";
  return status.replace(/_/g, " ");
}

/**
 * Saves the last edit once the edits have paused for `delayMs`; `flush` saves a pending one at once.
 * A save that fails keeps the edit pending so the next flush tries again.
 */
export class DebouncedSaver<T> {
  private timer: ReturnType<typeof setTimeout> | null = null;
  private pending: T | null = null;
  private inFlight: Promise<boolean> | null = null;

  constructor(
    private readonly save: (value: T) => Promise<void>,
    private readonly delayMs = 600,
    private readonly onState: (state: "saving" | "saved" | "failed", error?: unknown) => void = () => undefined,
  ) {}

  change(value: T): void {
    this.pending = value;
    if (this.timer) clearTimeout(this.timer);
    this.timer = setTimeout(() => {
      this.timer = null;
      void this.flush();
    }, this.delayMs);
  }

  hasPending(): boolean {
    return this.pending !== null;
  }

  /** True when nothing is left unsaved. */
  async flush(): Promise<boolean> {
    if (this.timer) {
      clearTimeout(this.timer);
      this.timer = null;
    }
    if (this.inFlight) await this.inFlight;
    if (this.pending === null) return true;
    const value = this.pending;
    this.pending = null;
    this.onState("saving");
    this.inFlight = this.save(value).then(
      () => {
        this.onState("saved");
        return true;
      },
      (error) => {
        if (this.pending === null) this.pending = value;
        this.onState("failed", error);
        return false;
      },
    );
    const ok = await this.inFlight;
    this.inFlight = null;
    return ok && this.pending === null ? true : ok && (await this.flush());
  }

  dispose(): void {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
  }
}
