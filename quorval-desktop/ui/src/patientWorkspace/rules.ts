import { ApiError } from "../api/errors";
import type { ActionBundle, AutonomyMode, Evidence, Identifier, Intent, Review, ReviewPatient, SnapshotNode, UiSnapshot } from "./types";
import { plural } from "../ui/format";

export const phaseLabels: Record<string, [string, string]> = {
  acquiring: ["Reading the chart", "Pulling current patient context and recent evidence."],
  reasoning: ["Reasoning", "Synthesising threads, risks, and next actions."],
  awaiting_approval: ["Awaiting your approval", "Writes are blocked until you explicitly sign off."],
  executing: ["Executing", "The operator is executing the approved actions."],
  partial: ["Partially done", "Some approved actions finished; follow-through is still open."],
  complete: ["Complete", "All approved actions have been completed."],
  failed: ["Stopped", "Execution stopped or was rejected. No writes are in progress."],
};

export function phaseLabel(phase: string | undefined): string {
  if (!phase) return "";
  return phaseLabels[phase]?.[0] ?? phase.replace(/_/g, " ");
}

export const jobStatusLabels: Record<string, string> = {
  queued: "Queued",
  leased: "Leased",
  running: "Running",
  succeeded: "Succeeded",
  partial: "Partial",
  cancelled: "Cancelled",
  failed: "Failed",
};

/** The review's phase once the service reports this job status. */
export function phaseForJob(status: string): string {
  if (status === "succeeded") return "complete";
  if (status === "failed" || status === "cancelled") return "failed";
  if (status === "partial") return "partial";
  return "executing";
}

export function storeErrorText(error: unknown, fallback = "Unknown Plavex error"): string {
  if (error instanceof ApiError) return `${error.message} (${error.status})`;
  if (error instanceof Error && error.message) return error.message;
  return fallback;
}

/** A claim's cited facts: its supporting ids, then its evidence's facts, each once. */
export function citedFactIds(claim: { supporting_fact_ids?: string[]; evidence?: Evidence[] }): string[] {
  const out: string[] = [];
  for (const id of [...(claim.supporting_fact_ids ?? []), ...(claim.evidence ?? []).map((e) => e.fact_id)]) {
    if (id && !out.includes(id)) out.push(id);
  }
  return out;
}

export const citedFactsLabel = (n: number) => `${plural(n, "cited fact")}`;

export function confidenceTone(c: number): "high" | "medium" | "low" {
  return c >= 0.9 ? "high" : c >= 0.7 ? "medium" : "low";
}

export function patientIdentifiers(patient: ReviewPatient): Identifier[] {
  const ids: Identifier[] = [{ kind: "name", value: patient.full_name, verified: false }];
  if (patient.identifier) ids.push({ kind: "mrn", value: patient.identifier, verified: false });
  if (patient.date_of_birth) ids.push({ kind: "dob", value: patient.date_of_birth, verified: false });
  return ids;
}

/** The identifiers the snapshot saw on screen, marked verified. */
export function verifiedIdentifiers(snapshot: UiSnapshot | null | undefined, identifiers: Identifier[]): Identifier[] {
  const kinds = new Set(snapshot?.verified_identifier_kinds ?? []);
  return identifiers.filter((i) => kinds.has(i.kind)).map((i) => ({ ...i, verified: true }));
}

export const distinctKinds = (ids: Identifier[]) => new Set(ids.map((i) => i.kind)).size;

/** The bundle's intents with each text effect carrying the clinician's edited text. */
export function editedIntents(bundle: ActionBundle, edits: Record<string, string>): Intent[] {
  return bundle.intents.map((intent) => {
    const edited = edits[intent.id];
    if (edited === undefined || !intent.effect || typeof intent.effect.text !== "string") return intent;
    return { ...intent, effect: { ...intent.effect, text: edited } };
  });
}

/**
 * The refusal when an edited text would be lost: edits are kept by item id and applied by intent id,
 * so a changed text whose item names no intent with a text effect would be dropped while the rest is
 * approved. Null when every changed text lands in an intent.
 */
export function unappliedEditsText(bundle: ActionBundle, edits: Record<string, string>): string | null {
  const lost: string[] = [];
  for (const [itemId, text] of Object.entries(edits)) {
    const item = bundle.items?.find((i) => i.id === itemId);
    if (item && text === item.editable_text) continue;
    const intent = bundle.intents.find((i) => i.id === itemId);
    if (intent?.effect && typeof intent.effect.text === "string") continue;
    lost.push(`“${item?.label || itemId}”`);
  }
  if (!lost.length) return null;
  const which = lost.length === 1 ? `The edited text of ${lost[0]}` : `The edited texts of ${lost.slice(0, -1).join(", ")} and ${lost[lost.length - 1]}`;
  return `${which} cannot be applied to any proposed action, so nothing was approved. Refresh the review and edit it again.`;
}

export function initialEdits(review: Review | null): Record<string, string> {
  const edits: Record<string, string> = {};
  for (const item of review?.action_bundle?.items ?? []) if (typeof item.editable_text === "string") edits[item.id] = item.editable_text;
  return edits;
}

const openPhases = ["awaiting_approval", "executing", "reasoning", "acquiring"];

/** The review to reopen: the most pressing open phase first, then the most recently updated. */
export function pickOpenReview(reviews: Review[], patientId: string): Review | null {
  const open = reviews.filter((r) => r.patient?.id === patientId && openPhases.includes(r.phase));
  open.sort((a, b) => {
    const byPhase = openPhases.indexOf(a.phase) - openPhases.indexOf(b.phase);
    if (byPhase) return byPhase;
    return Date.parse(b.updated_at ?? "") - Date.parse(a.updated_at ?? "") || 0;
  });
  return open[0] ?? null;
}

export const knownReviewsKey = "quorval:plavex-known-reviews";
const knownLimit = 8;

export function readKnownReviews(): Record<string, string[]> {
  try {
    const parsed: unknown = JSON.parse(localStorage.getItem(knownReviewsKey) ?? "{}");
    if (!parsed || typeof parsed !== "object" || Array.isArray(parsed)) return {};
    const out: Record<string, string[]> = {};
    for (const [k, v] of Object.entries(parsed)) if (Array.isArray(v)) out[k] = v.filter((x): x is string => typeof x === "string");
    return out;
  } catch {
    return {};
  }
}

export function rememberReview(patientId: string, reviewId: string): void {
  const all = readKnownReviews();
  all[patientId] = [reviewId, ...(all[patientId] ?? []).filter((id) => id !== reviewId)].slice(0, knownLimit);
  try {
    localStorage.setItem(knownReviewsKey, JSON.stringify(all));
  } catch {
    // A full or blocked storage only loses the reopen hint.
  }
}

// The mode decides whether an approved chart write runs without another press: it is the signed-in
// clinician's, kept under their id, so the next one to sign in on this computer starts at "ask".
// The old unkeyed entries had no owner and are dropped, never read.
export const legacyAutonomyKeys = ["quorval:plavex-autonomy", "quorval:plavex-mode-explicit"];
export const autonomyKey = (userId: string) => `quorval:plavex-autonomy:${userId}`;
export const modeExplicitKey = (userId: string) => `quorval:plavex-mode-explicit:${userId}`;
const modes: AutonomyMode[] = ["plan", "ask", "accept_edits", "auto"];

function dropLegacyAutonomy(): void {
  for (const key of legacyAutonomyKeys) localStorage.removeItem(key);
}

/** The mode `userId` chose ("ask" for nobody signed in, or when nothing usable is kept). */
export function readAutonomy(userId: string | null | undefined): AutonomyMode {
  try {
    dropLegacyAutonomy();
    if (!userId) return "ask";
    const v = localStorage.getItem(autonomyKey(userId));
    return modes.includes(v as AutonomyMode) ? (v as AutonomyMode) : "ask";
  } catch {
    return "ask";
  }
}

export function writeAutonomy(userId: string | null | undefined, mode: AutonomyMode, explicit: boolean): void {
  if (!userId) return;
  try {
    localStorage.setItem(autonomyKey(userId), mode);
    if (explicit) localStorage.setItem(modeExplicitKey(userId), "true");
    else localStorage.removeItem(modeExplicitKey(userId));
  } catch {
    // Storage refused: the mode holds for this page only.
  }
}

export function consentMode(position: "check_with_me" | "handle_it"): AutonomyMode {
  return position === "handle_it" ? "accept_edits" : "ask";
}

export const deviceIdKey = "quorval:plavex-device-id";

export function localDeviceId(): string {
  try {
    const kept = localStorage.getItem(deviceIdKey);
    if (kept) return kept;
    const id = crypto.randomUUID();
    localStorage.setItem(deviceIdKey, id);
    return id;
  } catch {
    return crypto.randomUUID();
  }
}

const visible = (n: SnapshotNode) => n.visible !== false;
const trimmedName = (n: SnapshotNode) => (n.name ?? "").trim();

/** The control a label target means on this screen; editable fields for typing kinds. */
export function resolveLabel(nodes: SnapshotNode[], aliases: string[], kind: string): SnapshotNode | null {
  const wanted = aliases.map((a) => a.toLowerCase().trim()).filter(Boolean);
  const named = nodes.filter((n) => visible(n) && trimmedName(n));
  let candidates = named.filter((n) => wanted.includes(trimmedName(n).toLowerCase()));
  if (!candidates.length) candidates = named.filter((n) => wanted.some((a) => trimmedName(n).toLowerCase().includes(a)));
  if (!candidates.length) return null;
  if (kind !== "type" && kind !== "replace") return candidates[0];
  const editable = candidates.find((n) => n.editable);
  if (editable) return editable;
  const first = candidates[0];
  const child = nodes.find((n) => n.editable && n.parent_id === first.id);
  if (child) return child;
  const at = nodes.indexOf(first);
  return nodes.slice(at + 1, at + 4).find((n) => n.editable && visible(n)) ?? null;
}

const nodeText = (n: SnapshotNode) => (n.value ?? "").trim() || (n.name ?? "").trim();

/** The created record's identifier as the confirmation screen shows it next to one of the aliases. */
export function locateReadBack(nodes: SnapshotNode[], aliases: string[]): { identifier: string; source: string } | null {
  for (const alias of aliases) {
    const a = alias.toLowerCase();
    if (!a) continue;
    for (let i = 0; i < nodes.length; i++) {
      const node = nodes[i];
      const name = (node.name ?? "").trim();
      const at = name.toLowerCase().indexOf(a);
      if (at < 0) continue;
      const hit = (identifier: string) => ({ identifier, source: a });
      const value = (node.value ?? "").trim();
      if (value) return hit(value);
      const rest = name.slice(at + a.length).replace(/^[\s:•·\-–—]+/, "").trim();
      if (rest) return hit(rest);
      const differs = (n: SnapshotNode) => nodeText(n) && nodeText(n).toLowerCase() !== a;
      const child = nodes.find((n) => n.parent_id === node.id && differs(n));
      if (child) return hit(nodeText(child));
      const next = nodes.slice(i + 1, i + 3).find(differs);
      if (next) return hit(nodeText(next));
    }
  }
  return null;
}

export function initials(name: string): string {
  return (
    name
      .split(/\s+/)
      .filter(Boolean)
      .slice(0, 2)
      .map((w) => w[0]!.toUpperCase())
      .join("") || "?"
  );
}

export const isContractAction = (actionId: string) => actionId.includes(":contract:");
