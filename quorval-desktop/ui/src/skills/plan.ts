import { plural } from "../ui/format";
// The plan of a taught skill as the interface reads it, and the one way every screen words it.

export interface Marker {
  text?: string | null;
  text_template?: string | null;
  role?: string | null;
}

export interface Target {
  role?: string | null;
  tag?: string | null;
  name?: string | null;
  name_var?: string | null;
  label?: string | null;
  placeholder?: string | null;
  text_near?: string | null;
  dialog?: string | null;
  form_name?: string | null;
  landmark?: { name?: string | null } | null;
  frame?: unknown;
  nth?: { index?: number; of?: number } | null;
}

export interface GroupField {
  action?: string;
  target?: Target | null;
  value?: unknown;
  row?: unknown;
  to?: Target | null;
}

export interface PlanStep {
  id: string;
  kind: string;
  title?: string | null;
  optional?: boolean;
  target?: Target | null;
  url?: string | null;
  value?: unknown;
  key?: string | null;
  row?: { container?: string | null; var?: string | null } | null;
  commit?: { reason?: string | null; dialog?: { action?: string | null; message_contains?: string | null } | null } | null;
  group?: GroupField[] | null;
  handoff?: { reason?: string | null; instruction?: string | null } | null;
  question?: string | null;
  expect?: { markers?: Marker[] | null } | null;
}

export interface PlanVariable {
  label?: string | null;
  type?: string | null;
  required?: boolean;
  constant?: unknown;
  max_length?: number | null;
  options?: string[] | null;
  accept?: string | null;
  phi?: boolean;
}

export interface Plan {
  entry?: { url?: string | null; url_pattern?: string | null } | null;
  steps: PlanStep[];
  variables: Record<string, PlanVariable>;
  done?: { summary_template?: string | null } | null;
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

/** A plan from the service or a package resource; anything without a steps list and a variables object is no plan. */
export function parsePlan(value: unknown): Plan | null {
  let v = value;
  if (typeof v === "string") {
    try {
      v = JSON.parse(v);
    } catch {
      return null;
    }
  }
  if (!isObject(v) || !Array.isArray(v.steps) || !isObject(v.variables)) return null;
  return v as unknown as Plan;
}

// ---- segments ----

export type Segment =
  | { kind: "text"; text: string }
  | { kind: "var"; name: string; label: string; constant?: string }
  | { kind: "value"; text: string };

const reference = /\{\{\s*([a-z][a-z0-9_]*)\s*\}\}/g;

export function hasReference(text: string): boolean {
  return new RegExp(reference.source).test(text);
}

function join(parts: Segment[]): Segment[] {
  const out: Segment[] = [];
  for (const p of parts) {
    if (p.kind === "text") {
      if (!p.text) continue;
      const last = out[out.length - 1];
      if (last && last.kind === "text") {
        out[out.length - 1] = { kind: "text", text: last.text + p.text };
        continue;
      }
    }
    out.push(p);
  }
  return out;
}

function variableSegment(name: string, variables: Record<string, PlanVariable>): Segment {
  const v = variables[name];
  const label = v?.label || name;
  if (v && v.constant !== undefined && v.constant !== null && v.constant !== "")
    return { kind: "var", name, label, constant: String(v.constant) };
  return { kind: "var", name, label };
}

/** Splits a text with "{{name}}" references into text and variable segments. */
export function segments(text: string, variables: Record<string, PlanVariable> = {}): Segment[] {
  const out: Segment[] = [];
  let at = 0;
  for (const m of text.matchAll(new RegExp(reference.source, "g"))) {
    out.push({ kind: "text", text: text.slice(at, m.index) });
    out.push(variableSegment(m[1], variables));
    at = m.index! + m[0].length;
  }
  out.push({ kind: "text", text: text.slice(at) });
  return join(out);
}

/** A literal the step types or chooses: quoted, a boolean as ticked/cleared, references split out. */
export function valueSegments(value: unknown, variables: Record<string, PlanVariable> = {}): Segment[] {
  if (typeof value === "boolean") return [{ kind: "text", text: value ? "ticked" : "cleared" }];
  const text = value === undefined || value === null ? "" : String(value);
  if (hasReference(text)) return segments(text, variables);
  return [{ kind: "value", text: `“${text}”` }];
}

/** How a segment reads as plain text: variables in braces, fixed ones with their value. */
export function segmentText(s: Segment): string {
  if (s.kind === "var") return s.constant !== undefined ? `{${s.label}: ${s.constant}}` : `{${s.label}}`;
  return s.text;
}

export const plainText = (list: Segment[]) => list.map(segmentText).join("");

// ---- steps ----

export const stepKindLabels: Record<string, string> = {
  navigate: "Open a page",
  click: "Click",
  fill_search: "Search",
  press: "Press a key",
  select_row: "Choose from a list",
  commit: "Fill in and save",
  wait: "Wait for the page",
  handoff: "You do this step",
  ask: "Asks you",
  verify_identity: "Check the patient",
  hover: "Open a menu",
  dblclick: "Double-click",
  context_click: "Right-click",
};

export const stepKindLabel = (kind: string) => stepKindLabels[kind] ?? kind;

const handoffReasons: Record<string, string> = {
  secret: "Signing in or a password",
  upload: "Attaching a file",
  download: "Downloading a file",
  unsupported: "Something Quorval can't repeat yet",
  scope_exit: "A website outside this skill",
  unaddressable: "A control Quorval can't reach",
  record_specific_url: "An address for one particular record",
  manual: "You chose to do this yourself",
  extension_limit: "Something only Quorval's browser can do",
};

export const handoffReasonLabel = (reason: string | null | undefined) =>
  (reason && handoffReasons[reason]) || "You do this step";

const roleKinds: Record<string, string> = {
  button: "button",
  link: "link",
  textbox: "field",
  searchbox: "search box",
  combobox: "drop-down",
  list: "list",
  listbox: "list",
  option: "option",
  checkbox: "tick box",
  radio: "option",
  switch: "switch",
  tab: "tab",
  row: "row",
  cell: "cell",
  menuitem: "menu item",
  listitem: "item",
  item: "item",
  heading: "heading",
  dialog: "dialog",
  alert: "alert",
  img: "image",
  image: "image",
  region: "area",
};

function controlKind(t: Target): string {
  if (t.role && roleKinds[t.role]) return roleKinds[t.role];
  if (t.tag === "input" || t.tag === "textarea") return "field";
  if (t.tag === "select") return "drop-down";
  return "control";
}

export function ordinal(n: number): string {
  const mod100 = n % 100;
  if (mod100 >= 11 && mod100 <= 13) return `${n}th`;
  const suffix = { 1: "st", 2: "nd", 3: "rd" }[n % 10] ?? "th";
  return `${n}${suffix}`;
}

const t = (text: string): Segment => ({ kind: "text", text });

/** Names a control: "the “Save” button in the “Visit” dialog — the 2nd of 3". */
export function targetSegments(target: Target | null | undefined, variables: Record<string, PlanVariable> = {}): Segment[] {
  if (!target) return [t("a control")];
  const kind = controlKind(target);
  const out: Segment[] = [];
  if (target.name_var) out.push(t(`the ${kind} matching `), variableSegment(target.name_var, variables));
  else if (target.name) out.push(t("the “"), ...segments(target.name, variables), t(`” ${kind}`));
  else if (target.label) out.push(t(`the ${kind} labelled “`), ...segments(target.label, variables), t("”"));
  else if (target.placeholder) out.push(t(`the ${kind} showing “${target.placeholder}”`));
  else if (target.text_near) out.push(t(`the ${kind} next to “${target.text_near}”`));
  else out.push(t(`a ${kind}`));
  if (target.dialog) out.push(t(` in the “${target.dialog}” dialog`));
  else if (target.form_name) out.push(t(` in the “${target.form_name}” form`));
  else if (target.landmark?.name) out.push(t(` in “${target.landmark.name}”`));
  if (target.frame) out.push(t(" (inside an embedded page)"));
  const nth = target.nth;
  if (nth && typeof nth.index === "number" && typeof nth.of === "number" && nth.of > 1 && !target.name_var)
    out.push(t(` — the ${ordinal(nth.index + 1)} of ${nth.of}`));
  return join(out);
}

/** A page address as its path on its host; "{id}" reads as "…". */
export function pageAddress(url: string | null | undefined): string {
  if (!url) return "";
  try {
    const u = new URL(url);
    if (!u.host) return url;
    const path = decodeURI(u.pathname).replace(/\{id\}/g, "…");
    return `${path} on ${u.host}`;
  } catch {
    return url;
  }
}

export const markerRoleLabel = (role: string) =>
  ({ dialog: "dialog", alertdialog: "dialog", heading: "heading", tab: "selected tab", alert: "alert" })[role] ?? role;

export function markerSegments(marker: Marker, variables: Record<string, PlanVariable> = {}): Segment[] {
  const body = marker.text_template ? segments(marker.text_template, variables) : [t(marker.text ?? "")];
  const role = marker.role ? [t(` (${markerRoleLabel(marker.role)})`)] : [];
  return join([t("“"), ...body, t("”"), ...role]);
}

export function sameMarker(a: Marker, b: Marker): boolean {
  return (a.text ?? null) === (b.text ?? null) && (a.text_template ?? null) === (b.text_template ?? null) && (a.role ?? null) === (b.role ?? null);
}

function joinedMarkers(markers: Marker[], variables: Record<string, PlanVariable>): Segment[] {
  const out: Segment[] = [];
  markers.forEach((m, i) => {
    if (i > 0) out.push(t(i === markers.length - 1 ? " and " : ", "));
    out.push(...markerSegments(m, variables));
  });
  return out;
}

/** The sentence that says what a step does. */
export function stepSentence(step: PlanStep, variables: Record<string, PlanVariable> = {}): Segment[] {
  const target = () => targetSegments(step.target, variables);
  switch (step.kind) {
    case "navigate":
      return join([t("Open "), ...(step.url && hasReference(step.url) ? segments(step.url, variables) : [t(pageAddress(step.url))])]);
    case "click":
      return join([t("Click "), ...target()]);
    case "fill_search":
      return join([t("Search "), ...target(), t(" for "), ...valueSegments(step.value, variables)]);
    case "press":
      return join([t(`Press ${step.key ?? ""} in `), ...target()]);
    case "select_row":
      return join([
        t("Choose the row matching "),
        ...(step.row?.var ? [variableSegment(step.row.var, variables)] : [t("the chosen row")]),
        t(` in “${step.row?.container ?? ""}”`),
      ]);
    case "commit": {
      const reason = step.commit?.reason;
      const base = reason === "fill" ? "Fill in the form (nothing is submitted by this step)" : reason === "drag" ? "Move it" : "Fill in the form and submit it";
      const dialog = step.commit?.dialog;
      if (!dialog) return [t(base)];
      const verb = dialog.action === "accept" ? "confirm" : "decline";
      return [t(dialog.message_contains ? `${base} and ${verb} “${dialog.message_contains}…”` : `${base} and ${verb}`)];
    }
    case "hover":
      return join([t("Point at "), ...target(), t(" to open its menu")]);
    case "dblclick":
      return join([t("Double-click "), ...target()]);
    case "context_click":
      return join([t("Right-click "), ...target(), t(" to open its menu")]);
    case "wait":
      return [t("Wait for the page to show that the last step worked")];
    case "handoff":
      return [t(step.handoff?.instruction || "Do this step yourself, then hand the browser back.")];
    case "ask":
      return step.question ? segments(step.question, variables) : [t("Asks you before continuing")];
    case "verify_identity": {
      const markers = step.expect?.markers ?? [];
      return join([t("Check the page shows "), ...(markers.length ? joinedMarkers(markers, variables) : [t("the right patient")]), t(" before going on")]);
    }
    default:
      return [t(stepKindLabel(step.kind))];
  }
}

/** The fields a commit step fills, one line each. */
export function commitFieldLines(step: PlanStep, variables: Record<string, PlanVariable> = {}): Segment[][] {
  return (step.group ?? []).map((f) => {
    const target = targetSegments(f.target, variables);
    const value = valueSegments(f.value, variables);
    switch (f.action) {
      case "fill":
        return join([t("Type "), ...value, t(" in "), ...target]);
      case "select":
        return join([t("Choose "), ...value, t(" in "), ...target]);
      case "check": {
        const off = f.value === false || f.value === "false" || f.value === "unchecked";
        return join([t(off ? "Untick " : "Tick "), ...target]);
      }
      case "click":
        return join([t("Then click "), ...target]);
      case "upload":
        return join([t("Attach the file "), ...value, t(" with "), ...target]);
      case "drag":
        return join([t("Then drag "), ...target, t(" to "), ...targetSegments(f.to, variables)]);
      default:
        return join([t(`${f.action ?? "Use"} `), ...target]);
    }
  });
}

export function runSummary(plan: Plan): Segment[] | null {
  const template = plan.done?.summary_template;
  if (!template) return null;
  return join([t("When it finishes, Quorval reports: "), ...segments(template, plan.variables)]);
}

// ---- counts and checks ----

export const hasConstant = (v: PlanVariable) => v.constant !== undefined && v.constant !== null && v.constant !== "";

/** Variables the user fills in on each run: not rows, not fixed. */
export function runInputs(plan: Plan): [string, PlanVariable][] {
  return Object.entries(plan.variables).filter(([, v]) => v.type !== "row" && !hasConstant(v));
}

export function summaryCounts(plan: Plan) {
  return {
    steps: plan.steps.length,
    approvals: plan.steps.filter((s) => s.kind === "commit").length,
    byYou: plan.steps.filter((s) => s.kind === "handoff").length,
    inputs: runInputs(plan).length,
  };
}

export { plural };

export const maxChecks = 3;

/** Indices of the candidates that the step already checks. */
export function chosenCandidates(candidates: Marker[], markers: Marker[]): number[] {
  return candidates.flatMap((c, i) => (markers.some((m) => sameMarker(c, m)) ? [i] : []));
}

/** Toggles one candidate; null when that would make more checks than a step may have. */
export function toggleCandidate(chosen: number[], index: number): number[] | null {
  if (chosen.includes(index)) return chosen.filter((i) => i !== index);
  if (chosen.length >= maxChecks) return null;
  return [...chosen, index].sort((a, b) => a - b);
}

// ---- difference of a correction ----

export interface PlanDiff {
  level?: string;
  from_version?: string | null;
  to_version?: string | null;
  widened?: { kind: string; message: string }[];
  steps?: { change: string; id?: string; old_id?: string; title?: string; fields?: string[] }[];
  inputs?: { change: string; input?: string; label?: string; fields?: string[]; required?: boolean }[];
  breaks_routines?: boolean;
  kind?: string;
  readiness_resets?: boolean;
  reordered?: boolean;
  authority?: { origins?: string[]; commits?: number };
}

export const diffLevels: Record<string, { label: string; hint: string }> = {
  major: { label: "Major change", hint: "What it asks for or saves changed; check it closely." },
  minor: { label: "New behaviour", hint: "It does something it didn't do before." },
  patch: { label: "Small fix", hint: "It does the same thing, more reliably." },
  new: { label: "New skill", hint: "Everything here is new." },
};
export const diffLevel = (level: string | undefined) =>
  (level && diffLevels[level]) || { label: "No change in behaviour", hint: "It behaves the same way as before." };

const widenedTitles: Record<string, string> = {
  origins: "Opens more websites",
  capabilities: "Uses more tools",
  autonomous_actions: "Acts without asking in more places",
  commits: "Saves in more places",
  browser: "Runs in a different browser",
  integration: "Signs in through a connected app",
};
export const widenedTitle = (kind: string) => widenedTitles[kind] ?? "Can do more than before";

const stepFieldWords: Record<string, string> = {
  kind: "what the step does",
  title: "its name",
  target: "which control it uses",
  value: "what it types",
  key: "the key it presses",
  url: "the page it opens",
  row: "the row it chooses",
  group: "the fields it saves",
  commit: "how it saves",
  handoff: "what you do by hand",
  may_create_record: "whether it creates a record",
  pre: "what it checks first",
  expect: "how it checks it worked",
  on_fail: "what happens if it fails",
  optional: "whether it can be skipped",
  question: "the question it asks",
};
const inputFieldWords: Record<string, string> = {
  type: "type",
  required: "whether it's required",
  max_length: "length",
  options: "choices",
  phi: "whether it holds patient details",
  constant: "fixed value",
  label: "name",
};

function fieldsInWords(fields: string[] | undefined, words: Record<string, string>): string {
  const list = (fields ?? []).map((f) => words[f] ?? f.replace(/_/g, " "));
  return joinAnd(list);
}

export function joinAnd(list: string[]): string {
  if (list.length <= 1) return list.join("");
  return list.slice(0, -1).join(", ") + " and " + list[list.length - 1];
}

const changeWords: Record<string, string> = { added: "Added", removed: "Removed", changed: "Changed" };

export function stepChangeText(s: { change: string; fields?: string[] }): string {
  if (s.change === "changed" && s.fields?.length) return "Changed " + fieldsInWords(s.fields, stepFieldWords);
  return changeWords[s.change] ?? s.change;
}

export function inputChangeText(s: { change: string; fields?: string[]; required?: boolean }): string {
  if (s.change === "changed" && s.fields?.length) return "Changed " + fieldsInWords(s.fields, inputFieldWords);
  if (s.change === "added") return "Added · " + (s.required ? "Required on every run." : "Optional.");
  return changeWords[s.change] ?? s.change;
}

export function diffVersions(diff: PlanDiff): string {
  if (diff.level === "new" || !diff.from_version) return `v${diff.to_version ?? ""}`;
  return `v${diff.from_version} → v${diff.to_version ?? ""}`;
}

export function unchangedStepsText(diff: PlanDiff): string {
  const steps = diff.steps ?? [];
  const unchanged = steps.filter((s) => s.change === "unchanged").length;
  if (steps.every((s) => s.change === "unchanged")) return "No step does anything different.";
  return `${plural(unchanged, "other step")} unchanged.`;
}

export function diffNotes(diff: PlanDiff, isCorrection: boolean): string[] {
  const notes: string[] = [];
  if (diff.breaks_routines) notes.push("Routines and workflows that use this skill need their inputs updated after you publish.");
  if (isCorrection && diff.readiness_resets)
    notes.push("This version starts proving itself again: rehearse it, and saving without asking pauses until it earns it back.");
  if (diff.reordered) notes.push("Some steps now run in a different order.");
  return notes;
}

export const withoutScheme = (origin: string) => origin.replace(/^[a-z][a-z0-9+.-]*:\/\//i, "");
