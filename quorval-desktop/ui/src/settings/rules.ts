import { formatMinutesSeconds, formatWhen, plural, pluralWord } from "../ui/format";
import { humanWords } from "../ui/labels";

// Wording and parsing rules of the settings tabs, kept apart from the screens so they can be checked.

export interface TabDef {
  id: string;
  label: string;
  detail: string;
}

export const settingsTabs: TabDef[] = [
  { id: "profile", label: "Profile", detail: "Identity and professional details" },
  { id: "clinic", label: "Clinic", detail: "Practice identity and address" },
  { id: "team", label: "Team", detail: "Colleagues and shared skills" },
  { id: "knowledge", label: "Knowledge", detail: "Team documents, answer memory and shared packs" },
  { id: "integrations", label: "Integrations", detail: "Connected EHRs & app knowledge" },
  { id: "logins", label: "Vault", detail: "Website sign-ins and personal contact details" },
  { id: "permissions", label: "Permissions", detail: "What Quorval may do without asking" },
  { id: "device", label: "This computer", detail: "Device work, notifications and folders" },
];

export function visibleTabs(opts: { isMember: boolean; deviceTab: boolean }): TabDef[] {
  return settingsTabs.filter((t) => (t.id === "clinic" ? !opts.isMember : t.id === "device" ? opts.deviceTab : true));
}

/** The tab the page opens on: the named one when it exists and is shown, else the profile. */
export function initialTab(requested: string | null, shown: TabDef[]): string {
  return requested && shown.some((t) => t.id === requested) ? requested : "profile";
}

/** "Unsaved change · First Name" or "Unsaved changes · First Name, Gender"; null when nothing differs. */
export function unsavedText<K extends string>(
  labels: Record<K, string>,
  saved: Record<K, string>,
  edited: Record<K, string>,
): string | null {
  const changed = (Object.keys(labels) as K[]).filter((k) => (saved[k] ?? "") !== (edited[k] ?? ""));
  if (!changed.length) return null;
  return `${pluralWord(changed.length, "Unsaved change")} · ${changed.map((k) => labels[k]).join(", ")}`;
}

/** Form values as the service takes them: empty text becomes null. */
export function nullIfEmpty<K extends string>(form: Record<K, string>): Record<K, string | null> {
  const out = {} as Record<K, string | null>;
  for (const k of Object.keys(form) as K[]) out[k] = form[k].trim() ? form[k].trim() : null;
  return out;
}

/** Standing permissions name their class and source from the one labels table. */
export { actionClassLabel as actionClassName, permissionSourceLabel as permissionSourceText } from "../ui/labels";

export function permissionScopeText(scope: unknown): string {
  if (scope === null || scope === undefined) return "All your patients";
  if (typeof scope === "object" && !Array.isArray(scope)) {
    const s = scope as Record<string, unknown>;
    if (Object.keys(s).length === 0) return "All your patients";
    if (typeof s.patient_id === "string" || typeof s.patient_id === "number") return `One chart only (patient ${s.patient_id})`;
    const parts = Object.entries(s).map(([k, v]) => `${humanWords(k).toLowerCase()} ${typeof v === "string" || typeof v === "number" ? v : "(set)"}`);
    return `Limited to ${parts.join(", ")}`;
  }
  return "Limited scope";
}

export function shortDate(value: unknown): string | null {
  if (typeof value !== "string" && typeof value !== "number") return null;
  return formatWhen(value, "day") || null;
}

export function streakText(streak: number, evidence: { decided_at?: unknown }[]): string {
  let text = `${plural(streak, "clean approval")} — no edits, no rejections`;
  const days = evidence.map((e) => shortDate(e.decided_at)).filter((d): d is string => d !== null);
  if (days.length) {
    const first = days[0];
    const last = days[days.length - 1];
    text += days.every((d) => d === first) ? `, on ${first}` : `, ${first} – ${last}`;
  }
  return text;
}

/** Minutes below 90, hours with one decimal from 90 on. */
export function timeSavedText(minutes: number): string {
  const m = Number.isFinite(minutes) ? Math.max(0, minutes) : 0;
  return m < 90 ? `${Math.round(m)} min` : `${(m / 60).toFixed(1)} hours`;
}

const uuid = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;

/** What the join field holds: an invite token to accept at once, or a team code to look up first. */
export function parseJoinInput(raw: string): { token: string } | { code: string } | null {
  const text = raw.trim();
  if (!text) return null;
  if (uuid.test(text)) return { token: text };
  const at = text.indexOf("token=");
  if (at >= 0) {
    let token: string | null = null;
    try {
      token = new URL(text).searchParams.get("token");
    } catch {
      token = text.slice(at + "token=".length).split(/[&#]/)[0];
    }
    if (token) return { token };
  }
  return { code: text };
}

export function linkCountdown(msLeft: number): string {
  // A countdown rounds up: it reads 0:00 only once the time is gone.
  return formatMinutesSeconds(Math.ceil(msLeft / 1000));
}

export const roleLabels: Record<string, string> = { owner: "Owner", admin: "Admin", member: "Member", staff: "Staff" };
