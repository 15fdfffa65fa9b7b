import { plural } from "../ui/format";
import { isApiError, isRawMessage } from "../api/errors";
import { withoutScheme, type PlanVariable } from "./plan";
import type { Draft } from "./skillsApi";

export function durationText(ms: number): string {
  const total = Math.max(0, Math.round(ms / 1000));
  const min = Math.floor(total / 60);
  const s = total % 60;
  return min > 0 ? `${min} min ${s} s` : `${s} s`;
}

/** Websites, length and what happened to typed values, as a recording is described. */
export function recordingFacts(draft: Pick<Draft, "recording" | "phi_summary">): { websites: string; duration: string; typed: string } {
  const r = draft.recording ?? {};
  const duration = durationText(r.duration_ms ?? 0) + (typeof r.events === "number" ? ` · ${plural(r.events, "action")}` : "");
  const findings = draft.phi_summary?.findings;
  return {
    websites: (r.origins ?? []).map(withoutScheme).join(", "),
    duration,
    typed: findings ? `${findings} to check` : "Stayed in your browser",
  };
}

export const editNotices = {
  variable: "Input updated.",
  entry: "Start page saved.",
  markers: "Checks updated.",
  renameStep: "Step renamed.",
  handoff: "You'll do this step yourself.",
  deleteStep: "Step deleted.",
  commit: "This step now asks for your approval.",
  rename: "Skill renamed.",
  chrome: "Runs in your Chrome.",
  cloud: "Runs in Quorval's cloud browser.",
} as const;

/** The sentence for a refused draft edit, and whether the draft must be read again. */
export function draftEditError(error: unknown): { text: string; reload: boolean } {
  if (isApiError(error)) {
    const reload = error.status === 409 || error.status === 404;
    if (error.code === "version_conflict")
      return {
        text: "This draft changed elsewhere, so that change wasn't made. You're now looking at the latest version — make it again if it's still needed.",
        reload: true,
      };
    if (error.code === "not_ready") return { text: "This draft isn't ready for changes yet. It has been reloaded.", reload: true };
    if (error.code === "phi_detected")
      return { text: "That looks like it contains patient details, so it wasn't saved. Use a general description instead.", reload };
    if (error.status === 404) return { text: "This draft no longer exists. It may have been discarded elsewhere.", reload: true };
    if (error.message && !isRawMessage(error.message)) return { text: error.message, reload };
    return { text: "The change couldn't be saved. Check your connection and try again.", reload };
  }
  return { text: "The change couldn't be saved. Check your connection and try again.", reload: false };
}

export interface VariableForm {
  label: string;
  type: string;
  required: boolean;
  constant: string;
}

export function variableForm(v: PlanVariable): VariableForm {
  return {
    label: v.label ?? "",
    type: v.type ?? "text",
    required: !!v.required,
    constant: v.constant === undefined || v.constant === null ? "" : String(v.constant),
  };
}

/** The set_variable operation for what the user changed, or null when nothing differs. */
export function variableEdit(name: string, before: PlanVariable, after: VariableForm): Record<string, unknown> | null {
  const was = variableForm(before);
  const op: Record<string, unknown> = { op: "set_variable", variable: name };
  if (after.label.trim() !== was.label) op.label = after.label.trim();
  // A row is chosen on the page, so neither it nor anything else changes type to or from a row.
  if (after.type !== was.type && was.type !== "row" && after.type !== "row") op.type = after.type;
  const constant = after.constant.trim();
  if (constant !== was.constant) op.constant = constant === "" ? null : constant;
  if (constant === "" && after.required !== was.required) op.required = after.required;
  return Object.keys(op).length > 2 ? op : null;
}

export const hasBraces = (text: string) => text.includes("{{") || text.includes("}}");

export function renameEdit(before: { name: string; description: string }, after: { name: string; description: string }) {
  const op: Record<string, unknown> = { op: "rename" };
  if (after.name.trim() !== before.name) op.name = after.name.trim();
  if (after.description.trim() !== before.description) op.description = after.description.trim();
  return Object.keys(op).length > 1 ? op : null;
}

export function canPublish(draft: Draft, widenedTicked: boolean): boolean {
  if (!draft.archive_sha256 || draft.entry_review_required || draft.publishable === false) return false;
  const widens = draft.kind === "correction" && (draft.diff?.widened?.length ?? 0) > 0;
  return !widens || widenedTicked;
}

export function publishedPath(skillId: string, draft: Draft, bot: string | null): string {
  const q = new URLSearchParams({ published: "1" });
  if (draft.kind === "correction") {
    const v = draft.diff?.to_version ?? draft.version_label;
    if (v) q.set("version", String(v));
  }
  if (bot) q.set("bot", bot);
  return `/plavex/skills/${encodeURIComponent(skillId)}?${q.toString()}`;
}
