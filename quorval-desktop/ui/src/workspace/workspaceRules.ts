import { clinicIdOf, pinsKey, type Pin } from "../practiceLibrary";
import type { SessionUser } from "../state/sessionStore";
import { formatAgo, plural } from "../ui/format";

export type { Pin };

export function pinScope(user: SessionUser | null | undefined): string | null {
  return user ? `${user.id}:${clinicIdOf(user) ?? "personal"}` : null;
}

function readAll(): Record<string, unknown> {
  try {
    const parsed: unknown = JSON.parse(localStorage.getItem(pinsKey) ?? "{}");
    return parsed && typeof parsed === "object" && !Array.isArray(parsed) ? (parsed as Record<string, unknown>) : {};
  } catch {
    return {};
  }
}

/** The pins of one scope, without invalid or repeated entries. */
export function cleanPins(raw: unknown): Pin[] {
  if (!Array.isArray(raw)) return [];
  const seen = new Set<string>();
  const out: Pin[] = [];
  for (const p of raw) {
    if (!p || typeof p !== "object") continue;
    const { kind, id } = p as Record<string, unknown>;
    if ((kind !== "team" && kind !== "teammate") || typeof id !== "string" || !id) continue;
    const key = kind + ":" + id;
    if (seen.has(key)) continue;
    seen.add(key);
    out.push({ kind, id });
  }
  return out;
}

export function loadPins(user: SessionUser | null | undefined): Pin[] {
  const scope = pinScope(user);
  return scope ? cleanPins(readAll()[scope]) : [];
}

export function savePins(user: SessionUser | null | undefined, pins: Pin[]): void {
  const scope = pinScope(user);
  if (!scope) return;
  const all = readAll();
  all[scope] = cleanPins(pins);
  try {
    localStorage.setItem(pinsKey, JSON.stringify(all));
  } catch {
    // storage full or disabled: the pins last for this page only
  }
}

export function togglePin(pins: Pin[], pin: Pin): Pin[] {
  const has = pins.some((p) => p.kind === pin.kind && p.id === pin.id);
  return has ? pins.filter((p) => !(p.kind === pin.kind && p.id === pin.id)) : [...pins, pin];
}

export const isPinned = (pins: Pin[], kind: Pin["kind"], id: string) => pins.some((p) => p.kind === kind && p.id === id);

/** Pins whose team or teammate still exists, in pinned order. */
export function livePins(pins: Pin[], teammateIds: Set<string>, teamIds: Set<string>): Pin[] {
  return pins.filter((p) => (p.kind === "teammate" ? teammateIds.has(p.id) : teamIds.has(p.id)));
}

// ---- recent sessions

export interface RecentSession {
  session_id: string;
  title?: string | null;
  subtitle?: string | null;
  status?: string | null;
  patient_id?: string | null;
  patient_name?: string | null;
  updated_at?: string | null;
}

export const isFinished = (s: { status?: string | null }) => s.status !== "running" && s.status !== "awaiting_user";

export function ageText(iso: string | null | undefined, now = Date.now()): string {
  const t = iso ? Date.parse(iso) : NaN;
  if (!Number.isFinite(t)) return "";
  return formatAgo(t, now);
}

export const sessionTitle = (s: { title?: string | null }) => (s.title && s.title.trim()) || "Untitled session";

export const clearedText = (count: number) => "Cleared " + plural(count, "session");

// ---- search of the workspace view

/** Every word of the query must occur in one of the fields. */
export function matchesWords(query: string, fields: (string | null | undefined)[]): boolean {
  const words = query.toLowerCase().split(/\s+/).filter(Boolean);
  if (!words.length) return true;
  const hay = fields.filter(Boolean).join(" ").toLowerCase();
  return words.every((w) => hay.includes(w));
}

// ---- daily suggestions: in a module of their own, which the first screen reads without the rest.

export { dailyPick, djb2, seededRandom, utcDay } from "./dailyPick";

// ---- the composer's triggers

export type Trigger = { char: "@" | "#" | "/"; query: string; start: number };

/** The mention being typed at the caret: "@", "#" or "/" at a word start, up to the caret. */
export function triggerAt(text: string, caret: number): Trigger | null {
  const before = text.slice(0, caret);
  const m = /(^|\s)([@#/])([^\s@#/]*)$/.exec(before);
  if (!m) return null;
  return { char: m[2] as Trigger["char"], query: m[3], start: before.length - m[3].length - 1 };
}

export function replaceTrigger(text: string, trigger: Trigger, caret: number, name: string): string {
  return text.slice(0, trigger.start) + name + " " + text.slice(caret).replace(/^\s+/, "");
}

/** A teammate addressed by name at the start of the message ("Ava, …" or "@Ava …"). */
export function addressedTeammate<T extends { name: string }>(text: string, teammates: T[]): T | null {
  const t = text.trim().replace(/^@/, "").toLowerCase();
  const sorted = [...teammates].sort((a, b) => b.name.length - a.name.length);
  for (const bot of sorted) {
    const name = bot.name.trim().toLowerCase();
    if (!name) continue;
    if (t.startsWith(name) && /^($|[\s,:;—-])/.test(t.slice(name.length))) return bot;
  }
  return null;
}

export function modeForConsent(consent: string | null | undefined): string | undefined {
  if (consent === "check_with_me") return "ask";
  if (consent === "handle_it") return "accept_edits";
  return undefined;
}

// ---- practice briefing

export interface BriefingCategory {
  id: string;
  label: string;
  note?: string | null;
  state?: string | null;
  count?: number | null;
  owner?: { bot?: { id?: string; name: string } | null; title?: string | null; role_id?: string | null } | null;
}

export type BriefingGroup = "attention" | "not_connected" | "clear";

export function briefingGroup(c: BriefingCategory): BriefingGroup {
  const numeric = typeof c.count === "number" && Number.isFinite(c.count);
  if (c.state === "attention" && numeric && (c.count as number) > 0) return "attention";
  if (c.state === "not_connected" || !numeric) return "not_connected";
  return "clear";
}

/** Lower-cases the first letter unless the word is an abbreviation ("CT", "HbA1c" stays). */
export function inSentence(text: string): string {
  if (!text) return text;
  if (text.length > 1 && text[1] >= "A" && text[1] <= "Z") return text;
  return text[0].toLowerCase() + text.slice(1);
}

const cleanNote = (note: string | null | undefined) => (note ?? "").replace(/[.\s]+$/, "");

export function handPrompt(c: BriefingCategory, name: string): string {
  const note = cleanNote(c.note);
  const label = inSentence(c.label);
  return (
    `Hand the ${c.count} ${label} to ${name}` +
    (note ? ` (${inSentence(note)})` : "") +
    `. Ask ${name} to work through them (practice worklist: ${c.id}) and report back with anything that needs my decision.`
  );
}

export function lookPrompt(c: BriefingCategory): string {
  const note = cleanNote(c.note);
  return `Look into the ${c.count} ${inSentence(c.label)}` + (note ? ` (${inSentence(note)})` : "") + " and tell me what needs doing.";
}

export function briefingSummary(groups: Record<BriefingGroup, number>): string {
  const parts = [groups.attention ? `${plural(groups.attention, "needs", "need")} attention` : "Nothing needs attention"];
  if (groups.clear) parts.push(`${groups.clear} clear`);
  if (groups.not_connected) parts.push(`${groups.not_connected} not connected`);
  return parts.join(" · ");
}

export function teamLine(leads: number, specialists: number): string | null {
  if (!leads && !specialists) return null;
  const part = (n: number, one: string) => plural(n, one);
  return `${part(leads, "lead")} and ${part(specialists, "specialist")} on your team.`;
}

/** A teammate row of the workspace list: a lead carries how many specialists work under it. */
export interface TeamListRow<T> {
  row: T;
  specialists: number;
  under: string | null;
}

/**
 * Teammates with each specialist right after its lead; the specialists of a lead in `collapsed`
 * are left out. A specialist whose lead is not in the list stands on its own.
 */
export function underLeads<T extends { id: string; lead_id?: string | null; lead_bot_id?: string | null }>(
  rows: T[],
  collapsed: string[],
): TeamListRow<T>[] {
  const ids = new Set(rows.map((r) => r.id));
  const leadOf = (r: T) => {
    const lead = r.lead_id ?? r.lead_bot_id ?? null;
    return lead && lead !== r.id && ids.has(lead) ? lead : null;
  };
  const out: TeamListRow<T>[] = [];
  for (const r of rows) {
    if (leadOf(r)) continue;
    const team = rows.filter((s) => leadOf(s) === r.id);
    out.push({ row: r, specialists: team.length, under: null });
    if (!collapsed.includes(r.id)) for (const s of team) out.push({ row: s, specialists: 0, under: r.id });
  }
  return out;
}
