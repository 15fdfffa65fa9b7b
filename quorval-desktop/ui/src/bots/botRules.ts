import type { DeviceEntry } from "../device";
import { formatClockTime, formatMinutesSeconds, plural } from "../ui/format";

export type Presence = "idle" | "working" | "needs_you" | "waiting_device" | "paused" | "offline";
export type Autonomy = "check_with_me" | "handle_it";
export type Placement = "device" | "cloud" | "auto";
export type ApprovalMode = "manual" | "auto_review" | "full_auto";

export interface BotRecord {
  id: string;
  name: string;
  title?: string | null;
  description?: string | null;
  color_index?: number | null;
  avatar_url?: string | null;
  instructions?: string | null;
  wont_do?: string | null;
  model_profile?: string | null;
  skill_ids?: string[];
  integration_slugs?: string[];
  connector_ids?: string[];
  placement?: Placement | null;
  device_id?: string | null;
  autonomy?: Autonomy | null;
  auto_review?: boolean | null;
  notify_on?: Record<string, unknown> | null;
  voice?: { read_aloud?: boolean; voice_id?: string | null } | null;
  memory_enabled?: boolean | null;
  visibility?: "private" | "clinic" | null;
  status?: "active" | "archived" | string | null;
  presence?: string | null;
  pending_approvals?: number | null;
  can_edit?: boolean | null;
  version?: number | null;
  role?: { id: string; tier: "primary" | "specialist" } | null;
  origin?: { kind: string; session_id?: string | null } | null;
}

export type NotifySwitch = "approval" | "question" | "failed" | "finished" | "channels";

// A bot that never stored a switch notifies as these say; the background notifications read the same.
const notifyDefaults: Record<NotifySwitch, boolean> = { approval: true, question: true, failed: true, finished: false, channels: false };

/** The bot's notification switches, a missing one read as its default rather than as off. */
export function notifySwitches(stored: Record<string, unknown> | null | undefined): Record<NotifySwitch, boolean> {
  const out = { ...notifyDefaults };
  for (const key of Object.keys(out) as NotifySwitch[]) {
    const v = stored?.[key];
    if (typeof v === "boolean") out[key] = v;
  }
  return out;
}

export interface BotTemplate {
  id: string;
  kind: "bot" | "team";
  name: string;
  title?: string | null;
  description?: string | null;
  instructions?: string | null;
  color_index?: number | null;
  suggested_skill_ids?: string[];
  tier?: string | null;
  library_team?: boolean | null;
  members?: { id: string; name: string; title?: string | null; tier?: string | null; color_index?: number | null }[];
}

export const nameLimit = 60;
export const titleLimit = 80;
export const descriptionLimit = 400;

export const presenceLabels: Record<Presence, string> = {
  idle: "Ready",
  working: "Working",
  needs_you: "Needs you",
  waiting_device: "Waiting for a computer",
  paused: "Paused",
  offline: "Offline",
};

const presenceOrder: Presence[] = ["needs_you", "working", "waiting_device", "paused", "idle", "offline"];

function knownPresence(value: unknown): Presence {
  return typeof value === "string" && value in presenceLabels ? (value as Presence) : "idle";
}

/** Waiting approvals (the bot's own count or the caller's) outrank every state but paused and offline. */
export function presenceOf(bot: Pick<BotRecord, "presence" | "pending_approvals">, callerPending = 0): Presence {
  const p = knownPresence(bot.presence);
  if (p === "paused" || p === "offline") return p;
  if ((bot.pending_approvals ?? 0) > 0 || callerPending > 0) return "needs_you";
  return p;
}

export function presenceLabel(bot: Pick<BotRecord, "presence" | "pending_approvals">, callerPending = 0): string {
  return presenceLabels[presenceOf(bot, callerPending)];
}

export function sortByAttention<T extends Pick<BotRecord, "presence" | "pending_approvals">>(bots: T[]): T[] {
  return bots
    .map((b, i) => ({ b, i, r: presenceOrder.indexOf(presenceOf(b)) }))
    .sort((x, y) => x.r - y.r || x.i - y.i)
    .map((x) => x.b);
}

export const approvalModeLabels: Record<ApprovalMode, string> = {
  manual: "Manual",
  auto_review: "Auto review",
  full_auto: "Full auto · within permissions",
};

export function approvalModeOf(bot: Pick<BotRecord, "autonomy" | "auto_review">): ApprovalMode {
  if (bot.autonomy === "handle_it") return "full_auto";
  return bot.auto_review ? "auto_review" : "manual";
}

/** The fields that a mode writes; none when it is already the bot's mode. */
export function approvalModeChange(
  bot: Pick<BotRecord, "autonomy" | "auto_review">,
  mode: ApprovalMode,
): { autonomy: Autonomy; auto_review: boolean } | null {
  if (approvalModeOf(bot) === mode) return null;
  return { autonomy: mode === "full_auto" ? "handle_it" : "check_with_me", auto_review: mode !== "manual" };
}

/** The session mode a bot's conversation runs in. */
export function sessionModeOf(bot: Pick<BotRecord, "autonomy">): "ask" | "accept_edits" {
  return bot.autonomy === "handle_it" ? "accept_edits" : "ask";
}

/** Only the fields whose values differ; an empty object means nothing to save. */
export function changedFields<T extends object>(original: T, edited: Partial<T>): Partial<T> {
  const out: Partial<T> = {};
  for (const key of Object.keys(edited) as (keyof T)[]) {
    if (JSON.stringify(original[key] ?? null) !== JSON.stringify(edited[key] ?? null)) out[key] = edited[key];
  }
  return out;
}

// Queued message ids stay unique within a page even when two are made in the same millisecond.
let queuedCounter = 0;
export function queuedMessageId(now = Date.now()): string {
  queuedCounter += 1;
  return `queued-${now.toString(36)}-${queuedCounter}`;
}

export interface QueuedMessage {
  id: string;
  text: string;
}

/** Messages wait while a turn runs, before the session is ready, or while approvals wait. */
export function mustQueue(state: { ready: boolean; running: boolean; approvalsWaiting: boolean }): boolean {
  return !state.ready || state.running || state.approvalsWaiting;
}

export function joinQueued(queue: QueuedMessage[]): string {
  return queue.map((q) => q.text).join("\n");
}

function hostOf(url: unknown): string | null {
  if (typeof url !== "string" || !url) return null;
  try {
    return new URL(url).host || null;
  } catch {
    return null;
  }
}

export function loginNeededSite(event: Record<string, unknown>): string {
  if (typeof event.site === "string" && event.site.trim()) return event.site.trim();
  return hostOf(event.origin) ?? hostOf(event.url) ?? "a website";
}

export function greetingOf(bot: Pick<BotRecord, "description" | "title">): string {
  return (
    bot.description?.trim() ||
    bot.title?.trim() ||
    "Tell me what you need. I check with you before anything consequential."
  );
}

/** "m:ss" of a running turn. */
export function elapsedLabel(ms: number): string {
  return formatMinutesSeconds(ms / 1000);
}

export function shownDevice(bot: Pick<BotRecord, "device_id">, devices: DeviceEntry[]): DeviceEntry | undefined {
  return (
    (bot.device_id ? devices.find((d) => d.id === bot.device_id) : undefined) ??
    devices.find((d) => d.is_default) ??
    devices[0]
  );
}

export interface WorksOnOption {
  value: Placement;
  label: string;
  disabled: boolean;
  note?: string;
}

export const cloudOffNote = "Your clinic has switched cloud computers off";
export const cloudUncheckedNote = "Cloud use could not be checked.";

export function worksOnOptions(input: {
  bot: Pick<BotRecord, "placement" | "device_id" | "presence">;
  devices: DeviceEntry[];
  thisDeviceId: string | null;
  /** The clinic's policy; null while it has not been read or its read failed. */
  cloudAllowed: boolean | null;
}): { options: WorksOnOption[]; elsewhere: boolean; device: DeviceEntry | undefined } {
  const device = shownDevice(input.bot, input.devices);
  const elsewhere = !!device && device.id !== input.thisDeviceId;
  const working = knownPresence(input.bot.presence) === "working";
  let deviceLabel = device ? device.name || "This computer" : "This computer";
  if (elsewhere) deviceLabel += " (elsewhere)";
  if (device) deviceLabel += device.online ? ", ready" : ", not available right now";
  if (working && (input.bot.placement ?? "auto") === "device") deviceLabel += ", working now";
  const onCloud = input.bot.placement === "cloud";
  const cloudUsable = input.cloudAllowed === true || onCloud;
  return {
    device,
    elsewhere,
    options: [
      { value: "device", label: deviceLabel, disabled: false },
      { value: "auto", label: "Automatic", disabled: false },
      {
        value: "cloud",
        label: "Quorval cloud",
        disabled: !cloudUsable,
        note: cloudUsable ? undefined : input.cloudAllowed === null ? cloudUncheckedNote : cloudOffNote,
      },
    ],
  };
}

/** What choosing a placement writes; null when nothing changes. */
export function placementChange(
  bot: Pick<BotRecord, "placement" | "device_id">,
  choice: Placement,
  ctx: { elsewhere: boolean; thisDeviceId: string | null },
): { placement?: Placement; device_id?: string } | null {
  const moveHere = choice === "device" && ctx.elsewhere && !!ctx.thisDeviceId;
  if (bot.placement === choice && !moveHere) return null;
  const out: { placement?: Placement; device_id?: string } = {};
  if (bot.placement !== choice) out.placement = choice;
  if (moveHere) out.device_id = ctx.thisDeviceId!;
  return out;
}

/** Team packs offered for install: library teams have their own place. */
export function teamPacks(templates: BotTemplate[]): BotTemplate[] {
  return templates.filter((t) => t.kind === "team" && !t.library_team);
}

/** Role templates matching a search; library-team roles show only while searching. */
export function matchingRoles(templates: BotTemplate[], search: string): BotTemplate[] {
  const q = search.trim().toLowerCase();
  return templates.filter((t) => {
    if (t.kind !== "bot" || t.id === "blank") return false;
    if (!q) return !t.library_team;
    return [t.name, t.title, t.description].some((f) => (f ?? "").toLowerCase().includes(q));
  });
}

export function installSummary(created: number): string {
  if (created === 0) return "Your team already has every role";
  return `Added ${plural(created, "teammate")}`;
}

export function timeOfDay(iso: string | null | undefined): string {
  return formatClockTime(iso);
}
