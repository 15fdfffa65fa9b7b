import { api } from "../api/client";
import { actionClassLabel, humanWords, matchesPattern } from "../ui/labels";
import type { ApprovalBot, ApprovalRequest, ListedRequest } from "./approvalsList";
import { plural } from "../ui/format";

export type Decision = "approved" | "rejected" | "edit";
export type AlwaysAllowScope = "bot" | "user";

export interface ResolveOptions {
  editedPayload?: Record<string, unknown>;
  alwaysAllow?: boolean;
  scope?: AlwaysAllowScope;
  stepUpVerified?: boolean;
}

export interface StandingNote {
  text: string;
  granted: boolean;
}


// The list, its key and its merge sit with the list's query, which the frame reads on its first screen.
export { approvalsQueryKey, mergeApprovals } from "./approvalsList";
export type { ApprovalBot, ApprovalRequest, ApprovalsList, ListedRequest, PendingApprovals } from "./approvalsList";

export { matchesPattern };

const stepUpPatterns = ["ehr_write:*", "browser:submit"];

export function needsStepUp(action: string | null | undefined): boolean {
  return !!action && stepUpPatterns.some((p) => matchesPattern(p, action));
}

export function isClinicianOnly(action: string | null | undefined): boolean {
  return !!action && (action.startsWith("ehr_write:") || action === "browser:submit");
}

export const clinicianOnlyNote =
  "Saving to a record or submitting a form needs a clinician's approval. Ask a clinician on your team to do this step, or deny it.";

export interface CatalogueEntry {
  pattern: string;
  label: string;
  noun: string;
  patient: boolean;
}

export const alwaysAllowCatalogue: CatalogueEntry[] = [
  { pattern: "draft_note", label: actionClassLabel("draft_note"), noun: "drafts", patient: true },
  { pattern: "read:*", label: actionClassLabel("read:*"), noun: "chart reads", patient: true },
  { pattern: "phone:sms", label: actionClassLabel("phone:sms"), noun: "text messages", patient: true },
  { pattern: "browser:read", label: actionClassLabel("browser:read"), noun: "browser reads", patient: false },
  { pattern: "browser:act", label: actionClassLabel("browser:act"), noun: "browser steps", patient: false },
];

export function catalogueEntry(action: string | null | undefined): CatalogueEntry | undefined {
  if (!action) return undefined;
  return alwaysAllowCatalogue.find((e) => matchesPattern(e.pattern, action));
}

/** Whether this request may be allowed from now on: a catalogue class with no overriding rule. */
export function offersAlwaysAllow(request: ApprovalRequest): boolean {
  return !!catalogueEntry(request.action) && !request.rule?.label;
}

const connectorApps: Record<string, string> = {
  google_calendar: "Google Calendar",
  google_docs: "Google Docs",
  google_sheets: "Google Sheets",
  google_slides: "Google Slides",
  google_drive: "Google Drive",
  google_contacts: "Google Contacts",
  gmail: "Gmail",
  google_chat: "Google Chat",
  outlook_mail: "Outlook mail",
  outlook_calendar: "Outlook calendar",
  onedrive: "OneDrive",
  teams_chat: "Teams chat",
};

// Tools whose calls read better under a plain label than under their action class.
const toolLabels: Record<string, string> = {
  ehr_write_note: "File a note to the record",
  ehr_file_note: "File a note to the record",
  browser_submit: "Submit the form",
  send_sms: "Send a text message",
  draft_note: "Prepare a draft",
};

export function toolLabel(summary: string | null | undefined): string | undefined {
  if (!summary) return undefined;
  const name = /^\s*([A-Za-z0-9_.:-]+)\s*\(/.exec(summary)?.[1] ?? summary.trim();
  return toolLabels[name];
}

const capitalise = (s: string) => s.charAt(0).toUpperCase() + s.slice(1);

export function actionTitle(request: ApprovalRequest): string {
  const tool = toolLabel(request.summary);
  if (tool) return tool;
  const action = request.action ?? "";
  if (action === "settings:change") return "Review setup changes";
  const connector = /^(?:send|ehr_write|read):connector:([^:]+):(.+)$/.exec(action);
  if (connector) {
    const [, app, verb] = connector;
    return `${capitalise(verb.replace(/_/g, " "))} in ${connectorApps[app] ?? app.replace(/_/g, " ")}`;
  }
  // The most consequential decisions never read as "actions like this": they carry the step-up's
  // own words and whatever the action says of itself.
  if (needsStepUp(action)) {
    const own = ownTitle(request);
    const title = stepUpTitle(action);
    // "Submit a form — Submit" says nothing twice.
    return own && !title.toLowerCase().includes(own.toLowerCase()) ? `${title} — ${own}` : title;
  }
  if (action === "vault:contact_update") return "saved contact changes";
  if (action === "code:write") return "workspace file changes";
  return catalogueEntry(action)?.noun ?? "actions like this";
}

// A card's heading names the deed; the step-up's own object ("this EHR write") belongs in its sentence.
const stepUpTitle = (action: string) => (action === "browser:submit" ? "Submit a form" : "Write to the record");

/** What the step-up confirms, for one request of a step-up class. */
export function stepUpName(action: string): string {
  return action === "browser:submit" ? "this form submission" : "this EHR write";
}

const ownTitleMax = 80;

// A summary that is a tool call ("update_allergy(penicillin)") reads as its words; arguments that are
// code (quotes, braces) stay in "Show detail".
function toolCallWords(summary: string | undefined): string | undefined {
  const call = summary ? /^([A-Za-z0-9_.:-]+)\s*\(([\s\S]*)\)$/.exec(summary) : null;
  if (!call) return summary;
  const args = call[2].trim();
  return humanWords(call[1]) + (args && !/[{}"'[\]=]/.test(args) ? ` (${args})` : "");
}

function ownTitle(request: ApprovalRequest): string | undefined {
  const title = request.payload?.title;
  const own = (typeof title === "string" && title.trim()) || toolCallWords(request.summary?.trim());
  if (!own) return undefined;
  return own.length > ownTitleMax ? own.slice(0, ownTitleMax - 1) + "…" : own;
}

export function standingNoteFor(
  request: ApprovalRequest | undefined,
  reply: { standing_permission?: unknown; note?: unknown } | null | undefined,
  options: ResolveOptions,
): StandingNote | null {
  if (!request) return null;
  if (reply?.standing_permission) {
    const name = options.scope === "bot" && request.bot?.name ? request.bot.name : "Quorval";
    const tail = catalogueEntry(request.action)?.patient
      ? " will handle this from now on for all your patients — manage in Settings → Permissions"
      : " will handle this from now on — manage in Settings → Permissions";
    return { text: name + tail, granted: true };
  }
  if (options.alwaysAllow && typeof reply?.note === "string" && reply.note) return { text: reply.note, granted: false };
  return null;
}

export function resolveBody(decision: Decision, options: ResolveOptions): Record<string, unknown> {
  const body: Record<string, unknown> = { decision };
  if (decision === "edit" && options.editedPayload) body.edited_payload = options.editedPayload;
  if (options.alwaysAllow) {
    body.always_allow = true;
    body.always_allow_scope = options.scope ?? "user";
  }
  if (options.stepUpVerified) body.mfa_verified = true;
  return body;
}

export async function resolveApprovalRequest(
  requestId: string,
  decision: Decision,
  options: ResolveOptions,
  request?: ApprovalRequest,
): Promise<StandingNote | null> {
  // A step-up class is never sent as allowed without the typed confirmation.
  if (decision !== "rejected" && needsStepUp(request?.action) && !options.stepUpVerified)
    throw new Error("Type APPROVE to confirm this step first.");
  const reply = await api.post<{ standing_permission?: unknown; note?: unknown } | undefined>(
    `/harness/approvals/${encodeURIComponent(requestId)}`,
    resolveBody(decision, options),
  );
  return standingNoteFor(request, reply, options);
}

export interface BatchOutcome {
  resolved: string[];
  failed: number;
  total: number;
}

export const batchChunkSize = 20;

export async function approveBatch(
  requestIds: string[],
  actions: Record<string, string | null | undefined>,
  options: { stepUpVerified?: boolean },
  post: (body: unknown) => Promise<{ results?: { request_id?: string; resolved?: boolean }[] } | undefined> = (body) =>
    api.post("/harness/approvals/batch", body),
): Promise<BatchOutcome> {
  if (!options.stepUpVerified && requestIds.some((id) => needsStepUp(actions[id])))
    throw new Error("Type APPROVE to confirm the flagged actions first.");
  const results: { request_id?: string; resolved?: boolean }[] = [];
  for (let i = 0; i < requestIds.length; i += batchChunkSize) {
    const items = requestIds.slice(i, i + batchChunkSize).map((id) => ({
      request_id: id,
      decision: "approved",
      ...(needsStepUp(actions[id]) && options.stepUpVerified ? { mfa_verified: true } : {}),
    }));
    const reply = await post({ items });
    results.push(...(reply?.results ?? []));
  }
  const asked = new Set(requestIds);
  const resolved = [...new Set(results.filter((r) => r.resolved === true && typeof r.request_id === "string" && asked.has(r.request_id)).map((r) => r.request_id as string))];
  return { resolved, failed: requestIds.length - resolved.length, total: requestIds.length };
}

export function batchFailureText(outcome: BatchOutcome): string | null {
  if (outcome.failed <= 0) return null;
  return `${outcome.failed} of ${outcome.total} staged actions could not be resolved — they may already have been decided.`;
}

export function stepUpObject(target: { kind: "single"; action: string } | { kind: "batch"; flagged: number }): string {
  if (target.kind === "single") return stepUpName(target.action);
  return target.flagged === 1
    ? "the flagged action in this batch (the rest approve alongside it)"
    : `the ${target.flagged} flagged actions in this batch (the rest approve alongside them)`;
}

export function batchNote(count: number, flagged: number): string {
  let note = `Allows exactly these ${count} listed actions once — nothing else.`;
  if (flagged > 0) note += ` ${plural(flagged, "requires", "require")} step-up verification.`;
  return note;
}

// ---------------------------------------------------------------------------------------------
// The approvals page: requests merged, grouped by bot, then by session.


export interface SessionGroup {
  sessionId: string;
  requests: ListedRequest[];
}

export interface BotGroup {
  key: string;
  name: string;
  bot: ApprovalBot | null;
  sessions: SessionGroup[];
  count: number;
}

export const quorvalGroupKey = "quorval";
export const quorvalGroupName = "Quorval sessions";

const timeOf = (r: ListedRequest) => {
  const t = r.request.created_at ? Date.parse(r.request.created_at) : NaN;
  return Number.isFinite(t) ? t : Number.POSITIVE_INFINITY;
};

const byTimeThenOrder = (a: ListedRequest, b: ListedRequest) => timeOf(a) - timeOf(b) || a.order - b.order;

export function groupApprovals(requests: ListedRequest[]): BotGroup[] {
  const groups = new Map<string, BotGroup>();
  for (const r of requests) {
    const bot = r.request.bot?.id ? r.request.bot : null;
    const key = bot ? bot.id : quorvalGroupKey;
    let group = groups.get(key);
    if (!group) {
      group = { key, name: bot ? bot.name || "A teammate" : quorvalGroupName, bot, sessions: [], count: 0 };
      groups.set(key, group);
    }
    let session = group.sessions.find((s) => s.sessionId === r.sessionId);
    if (!session) group.sessions.push((session = { sessionId: r.sessionId, requests: [] }));
    session.requests.push(r);
    group.count += 1;
  }
  for (const g of groups.values()) {
    for (const s of g.sessions) s.requests.sort(byTimeThenOrder);
    g.sessions.sort((a, b) => byTimeThenOrder(a.requests[0], b.requests[0]));
  }
  return [...groups.values()].sort((a, b) => {
    if (a.key === quorvalGroupKey) return 1;
    if (b.key === quorvalGroupKey) return -1;
    return a.name.localeCompare(b.name);
  });
}

export function waitingLine(count: number): string {
  if (count === 0) return "Nothing is waiting.";
  return `${plural(count, "action")} waiting for your decision.`;
}

/** The request that becomes active when the active one disappears: the next after it, else the one before. */
export function nextActive(previous: string[], current: string[], active: string | null): string | null {
  if (!current.length) return null;
  if (active && current.includes(active)) return active;
  if (!active) return current[0];
  const at = previous.indexOf(active);
  if (at < 0) return current[0];
  const still = new Set(current);
  for (let i = at + 1; i < previous.length; i++) if (still.has(previous[i])) return previous[i];
  for (let i = at - 1; i >= 0; i--) if (still.has(previous[i])) return previous[i];
  return current[0];
}

// ---------------------------------------------------------------------------------------------
// The offer to let Quorval handle a kind of action from now on.

// Which offers a clinician dismissed is theirs: kept under their id, so another clinician on this
// computer still sees the offers. The old unkeyed entry had no owner and is dropped.
export const legacyTrustRampDismissedKey = "quorval:trust-ramp-dismissed";
export const trustRampDismissedKey = (userId: string) => `quorval:trust-ramp-dismissed:${userId}`;

export function readDismissedOffers(userId: string | null | undefined): Record<string, true> {
  try {
    localStorage.removeItem(legacyTrustRampDismissedKey);
    if (!userId) return {};
    const parsed: unknown = JSON.parse(localStorage.getItem(trustRampDismissedKey(userId)) ?? "{}");
    if (typeof parsed !== "object" || parsed === null || Array.isArray(parsed)) return {};
    const out: Record<string, true> = {};
    for (const [k, v] of Object.entries(parsed)) if (v === true) out[k] = true;
    return out;
  } catch {
    return {};
  }
}

export function dismissOffer(userId: string | null | undefined, actionClass: string): void {
  if (!userId) return;
  try {
    localStorage.setItem(trustRampDismissedKey(userId), JSON.stringify({ ...readDismissedOffers(userId), [actionClass]: true }));
  } catch {
    // storage unavailable: the offer returns next time
  }
}

export function pickOffer(
  suggestions: { action_class?: unknown; streak?: unknown }[] | null | undefined,
  dismissed: Record<string, true>,
): { actionClass: string; streak: number; text: string } | null {
  let best: { actionClass: string; streak: number } | null = null;
  for (const s of suggestions ?? []) {
    if (typeof s?.action_class !== "string" || typeof s.streak !== "number" || dismissed[s.action_class]) continue;
    // Record writes and form submissions ask every time: they are never offered for good.
    if (needsStepUp(s.action_class)) continue;
    if (!best || s.streak > best.streak) best = { actionClass: s.action_class, streak: s.streak };
  }
  if (!best) return null;
  const noun = catalogueEntry(best.actionClass)?.noun ?? "actions like this";
  return {
    ...best,
    text: `You’ve approved ${best.streak} ${noun} without changes — want Quorval to handle these from now on?`,
  };
}
