import { actionClassLabel } from "../ui/labels";
import { diffArrays } from "diff";
import { plural, pluralWord } from "../ui/format";

export const profileSections = [
  { id: "overview", label: "Overview", keywords: "status checklist runs prompt archive" },
  { id: "identity", label: "Identity", keywords: "name avatar photo colour color title blurb" },
  { id: "instructions", label: "Instructions", keywords: "soul role won't do rules persona" },
  { id: "model", label: "Model", keywords: "profile advanced quality speed" },
  { id: "skills", label: "Skills", keywords: "package workflow teach" },
  { id: "access", label: "Access", keywords: "apps integrations ehr computer placement cloud device" },
  { id: "permissions", label: "Permissions", keywords: "autonomy always allow approval rules auto review check with me manual full auto" },
  { id: "routines", label: "Routines", keywords: "schedule cron trigger calendar" },
  { id: "memory", label: "Memory", keywords: "remember notes forget" },
  { id: "alerts", label: "Alerts & voice", keywords: "notifications notify read aloud voice call channels slack teams" },
  { id: "visibility", label: "Visibility", keywords: "private clinic share team" },
  { id: "history", label: "History", keywords: "changes revert versions audit" },
] as const;

export type ProfileSection = (typeof profileSections)[number]["id"];

export function sectionOf(query: string | null): ProfileSection {
  return profileSections.find((s) => s.id === query)?.id ?? "overview";
}

/** Sections whose label and keywords hold every typed word. */
export function searchSections(text: string): (typeof profileSections)[number][] {
  const words = text.toLowerCase().split(/\s+/).filter(Boolean);
  if (words.length === 0) return [...profileSections];
  return profileSections.filter((s) => {
    const hay = `${s.label} ${s.keywords}`.toLowerCase();
    return words.every((w) => hay.includes(w));
  });
}

export interface LineChange {
  kind: "added" | "removed";
  text: string;
}

/** Lines added and removed between two texts; blank lines are left out. */
export function lineDiff(before: string, after: string): LineChange[] {
  return diffArrays(before.split("\n"), after.split("\n"))
    .flatMap((c) => (c.added || c.removed ? c.value.map((text) => ({ kind: c.added ? ("added" as const) : ("removed" as const), text })) : []))
    .filter((c) => c.text.trim() !== "");
}

export const avatarTypes = ["image/png", "image/jpeg", "image/webp"];
export const avatarLimitBytes = 2 * 1024 * 1024;

export function avatarProblem(file: { type: string; size: number }): string | null {
  if (!avatarTypes.includes(file.type)) return "Use a PNG, JPEG or WebP image.";
  if (file.size >= avatarLimitBytes) return "Use an image under 2 MB.";
  return null;
}

export function chatConfigureRequest(section: ProfileSection): string {
  const name = section === "overview" ? "role and settings" : section;
  return `Help me configure your ${name} through chat. Read the current setup, ask what I want to change and explain any effects on other settings or teams before saving.`;
}

export interface Memory {
  id: string;
  content: string;
  scope: "bot" | "clinic" | "user";
  bot_id?: string | null;
  bot_name?: string | null;
  status: "proposed" | "approved" | "rejected" | string;
  pinned?: boolean;
  revision: number;
  use_count?: number;
  can_review?: boolean;
  can_withdraw?: boolean;
  source?: { kind?: string; user_name?: string | null } | null;
  updated_at?: string | null;
}

export const memoryLimit = 1000;

const statusRank = (m: Memory) => (m.pinned ? 0 : m.status === "proposed" ? 1 : m.status === "approved" ? 2 : 3);

export type MemoryFilter = "all" | "pinned" | "waiting";

/** A notebook's memories in reading order; declined ones are kept out and only counted. */
export function notebook(list: Memory[], filter: MemoryFilter): { shown: Memory[]; declined: number } {
  const kept = list.filter((m) => m.status !== "rejected");
  const shown = kept
    .filter((m) => filter === "all" || (filter === "pinned" ? m.pinned === true : m.status === "proposed"))
    .sort((a, b) => statusRank(a) - statusRank(b) || (b.updated_at ?? "").localeCompare(a.updated_at ?? ""));
  return { shown, declined: list.length - kept.length };
}

export function declinedLine(n: number): string {
  return `${plural(n, "declined suggestion")} ${pluralWord(n, "is", "are")} kept out of use.`;
}

export function memorySource(m: Memory): string {
  const name = m.bot_name || "This teammate";
  const user = m.source?.user_name;
  if (m.source?.kind === "chat") return user ? `${name} remembered this while working with ${user}` : `${name} remembered this in a conversation`;
  return user ? `Added by ${user}` : "Added by hand";
}

export const usedLine = (n: number) => `used ${plural(n, "time")}`;

/** Whether adding to a notebook takes effect at once or waits for a reviewer. */
export function remembersDirectly(scope: Memory["scope"], who: { canManage: boolean; editsBot: boolean }): boolean {
  if (scope === "user") return true;
  if (scope === "clinic") return who.canManage;
  return who.editsBot || who.canManage;
}

export const askRuleActions: [string, string][] = ["ehr_write:*", "browser:submit", "send:*", "phone:*", "browser:act", "draft_note", "read:*"].map((a) => [a, actionClassLabel(a)]);

/** The ticked skills that the library still holds, and how many were dropped. */
export function keptSkills(ticked: string[], library: { id: string }[]): { skill_ids: string[]; dropped: number } {
  const known = new Set(library.map((s) => s.id));
  const skill_ids = ticked.filter((id) => known.has(id));
  return { skill_ids, dropped: ticked.length - skill_ids.length };
}

export interface MemoryRevision {
  revision: number;
  kind: "created" | "edited" | "approved" | "rejected" | "pinned" | "unpinned" | "reverted" | string;
  content?: string | null;
  created_at?: string | null;
  user_name?: string | null;
}

export const revisionLabels: Record<string, string> = {
  created: "Added",
  edited: "Edited",
  approved: "Approved",
  rejected: "Declined",
  pinned: "Pinned",
  unpinned: "Unpinned",
  reverted: "Went back",
};

export type WordPart = { kind: "same" | "added" | "removed"; text: string };

/** Words kept, added and removed between two texts, each run's words parted by one space. */
export function wordDiff(before: string, after: string): WordPart[] {
  const words = (text: string) => text.split(/\s+/).filter(Boolean);
  return diffArrays(words(before), words(after)).map((c) => ({ kind: c.added ? "added" : c.removed ? "removed" : "same", text: c.value.join(" ") }));
}

/** A revision can be gone back to when it set a text that differs from the current one. */
export function canGoBack(r: MemoryRevision, current: string): boolean {
  return ["created", "edited", "reverted"].includes(r.kind) && typeof r.content === "string" && r.content !== current;
}

/** A teammate as the practice team lists it: who it works under and which rooms it leads. */
export interface TeamMember {
  id: string;
  name: string;
  lead_id?: string | null;
  lead_bot_id?: string | null;
}

const leadOf = (b: TeamMember) => b.lead_id ?? b.lead_bot_id ?? null;

/** The overview's place on the practice team: "Works under …", "Specialists: …", "Leads …". */
export function teamPlacement(
  bot: TeamMember,
  team: TeamMember[],
  rooms: { title: string; chief_bot_id?: string | null }[],
): string[] {
  const lines: string[] = [];
  const leadId = leadOf(bot);
  const lead = leadId ? team.find((b) => b.id === leadId && b.id !== bot.id) : undefined;
  if (lead) lines.push(`Works under ${lead.name}`);
  const specialists = team.filter((b) => b.id !== bot.id && leadOf(b) === bot.id).map((b) => b.name);
  if (specialists.length) lines.push(`Specialists: ${specialists.join(", ")}`);
  for (const r of rooms) if (r.chief_bot_id === bot.id && r.title) lines.push(`Leads ${r.title}`);
  return lines;
}

/** Where the teammate does its work, as the overview's status line names it. */
export function worksOnLine(placement: string | null | undefined): string {
  if (placement === "device") return "Works on this computer";
  if (placement === "cloud") return "Works on Quorval cloud";
  return "Works where Quorval chooses";
}
