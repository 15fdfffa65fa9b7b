// Service status words and build names as a clinician reads them.

const statusLabels: Record<string, string> = {
  awaiting_user: "Waiting for you",
  awaiting_approval: "Waiting for approval",
  awaiting_input: "Waiting for your answer",
  needs_review: "Needs review",
  in_progress: "In progress",
  running: "Running",
  queued: "Queued",
  pending: "Pending",
  completed: "Completed",
  complete: "Completed",
  succeeded: "Completed",
  done: "Done",
  failed: "Failed",
  error: "Failed",
  cancelled: "Cancelled",
  canceled: "Cancelled",
  stopped: "Stopped",
  paused: "Paused",
  idle: "Idle",
  draft: "Draft",
  active: "Active",
  inactive: "Inactive",
  expired: "Expired",
  revoked: "Revoked",
  accepted: "Accepted",
  connected: "Connected",
  disconnected: "Disconnected",
  ready: "Ready",
  processing: "Processing",
  indexed: "Ready",
};

/** A status word as its label: the known ones by name, any other with its underscores as spaces. */
export function statusLabel(status: unknown, none = ""): string {
  if (typeof status !== "string" || !status.trim()) return none;
  const key = status.trim().toLowerCase();
  if (key in statusLabels) return statusLabels[key];
  const words = key.replace(/[_-]+/g, " ");
  return words.charAt(0).toUpperCase() + words.slice(1);
}

/** "v1.4.2" for a release; a development or test build is named as such, not by its internal tag. */
export function versionLabel(version: string | null | undefined): string {
  if (!version) return "—";
  return /^\d+(\.\d+){1,3}([-+][0-9A-Za-z.-]+)?$/.test(version) ? `v${version}` : "Development build";
}

/** An internal word ("note_type", "ehr:write") as words: separators become spaces, first letter capital. */
export function humanWords(word: string): string {
  const words = word
    .trim()
    .replace(/[_:.*-]+/g, " ")
    .replace(/\s+/g, " ")
    .trim();
  return words.charAt(0).toUpperCase() + words.slice(1);
}

/** A "*" in a pattern matches any text. */
export function matchesPattern(pattern: string, value: string): boolean {
  const escaped = pattern.split("*").map((p) => p.replace(/[.*+?^${}()|[\]\\]/g, "\\$&"));
  return new RegExp("^" + escaped.join(".*") + "$").test(value);
}

/**
 * The kinds of consequential action an assistant takes, by action-class pattern, as a clinician
 * reads them: the settings' standing permissions, the bot profile's "always ask" rules and the
 * approval cards all name a class from this one table.
 */
export const actionClassLabels: readonly (readonly [pattern: string, label: string])[] = [
  ["draft_note", "Prepare drafts (notes, letters, refills) — no EHR effect until you commit"],
  ["read:*", "Read chart context and run clinical scores"],
  ["phone:sms", "Send text messages"],
  ["browser:read", "Read pages in the browser"],
  ["browser:act", "Navigate and type in the browser (form submissions still ask)"],
  ["ehr_write:*", "Writing to the EHR"],
  ["browser:submit", "Submitting forms in the browser"],
  ["send:*", "Sending messages"],
  ["phone:*", "Phone calls and texts"],
  ["settings:change", "Changing its own setup"],
  ["vault:contact_update", "Saving contact changes"],
  ["code:write", "Changing workspace files"],
];

/** An action class as its label; one the table does not know reads as words, never as its code. */
export function actionClassLabel(actionClass: string): string {
  return actionClassLabels.find(([p]) => matchesPattern(p, actionClass))?.[1] ?? humanWords(actionClass);
}

/** How a standing permission was granted. */
export function permissionSourceLabel(source: unknown): string {
  if (source === "approval_card_always_allow" || source === "always_allow") return "Always allow on an approval card";
  if (source === "trust_ramp_offer") return "Trust-ramp offer you accepted";
  return typeof source === "string" && source.trim() ? humanWords(source) : "Granted earlier";
}

/**
 * What a session did, from its recorded action: the thing's name and the outcome word of the
 * session's outputs ("booked", "filed" or "generated"). A prescription and a task are written into
 * the record, so they read as filed.
 */
export function sessionActionLabel(kind: string, payload: Record<string, unknown> | undefined): { title: string; outcome: string } {
  const text = (key: string) => {
    const v = payload?.[key];
    return typeof v === "string" && v.trim() ? v.trim() : "";
  };
  switch (kind) {
    case "appointment_booked":
      return { title: text("title") || "Follow-up appointment", outcome: "booked" };
    case "prescription_created":
      return { title: text("medication_name") || "Prescription item", outcome: "filed" };
    case "task_created":
      return { title: text("title") || "Clinical task", outcome: "filed" };
    case "note_filed":
      return { title: text("title") || (text("note_type") ? humanWords(text("note_type")) + " note" : "Note"), outcome: "filed" };
    case "note_generated":
      return { title: text("title") || (text("note_type") ? humanWords(text("note_type")) + " note" : "Note"), outcome: "generated" };
    default:
      return { title: text("title") || humanWords(kind), outcome: "done" };
  }
}
