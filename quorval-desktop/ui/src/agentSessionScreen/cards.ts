import type { TranscriptItem } from "../agentSession";
import { formatMinutesSeconds } from "../ui/format";

type Json = Record<string, unknown>;
const str = (v: unknown): string | null => (typeof v === "string" && v ? v : null);

// ---- Live phone calls ----

export const terminalCallStatuses = ["completed", "failed", "canceled", "no-answer", "busy"];

export interface CallCard {
  callId: string;
  /** The transcript item where the card is drawn: the first update of the call. */
  itemId: string;
  status: string;
  phase: string;
  recipient: string;
  purpose: string | null;
  connectedAtMs: number | null;
  durationS: number | null;
  activity: string[];
}

/** Every update of one call merges into one card, in place of its first update. */
export function callCards(items: TranscriptItem[]): Map<string, CallCard> {
  const cards = new Map<string, CallCard>();
  for (const item of items) {
    if (item.kind !== "event" || item.event.type !== "phone_call_update") continue;
    const e = item.event as Json;
    const callId = str(e.call_id);
    if (!callId) continue;
    const card: CallCard = cards.get(callId) ?? {
      callId,
      itemId: item.id,
      status: "",
      phase: "",
      recipient: "",
      purpose: null,
      connectedAtMs: null,
      durationS: null,
      activity: [],
    };
    card.status = str(e.status) ?? card.status;
    card.phase = str(e.phase) ?? card.phase;
    const to = (e.recipient ?? {}) as Json;
    card.recipient = str(to.name) ?? str(e.recipient_name) ?? str(to.number) ?? str(e.to) ?? card.recipient;
    card.purpose = str(e.purpose) ?? card.purpose;
    if (typeof e.connected_at_ms === "number") card.connectedAtMs = e.connected_at_ms;
    if (typeof e.duration_s === "number") card.durationS = e.duration_s;
    const summary = str(e.activity_summary) ?? str(e.summary);
    if (summary && card.activity[card.activity.length - 1] !== summary) card.activity.push(summary);
    cards.set(callId, card);
  }
  return cards;
}

export function callLive(card: CallCard): boolean {
  return !terminalCallStatuses.includes(card.status);
}

export function callTitle(card: CallCard): string {
  if (!callLive(card)) return card.status === "completed" ? "Call ended" : "Call couldn’t complete";
  switch (card.phase) {
    case "wrapping_up":
      return "Wrapping up";
    case "ringing":
      return "Ringing";
    case "connecting":
      return "Connecting";
    case "listening":
      return "Listening";
    case "responding":
      return "Responding";
    case "thinking":
      return "Thinking";
    default:
      return card.status === "ringing" ? "Ringing" : card.status === "queued" || card.status === "initiated" ? "Connecting" : "On the call";
  }
}

/** Minutes and seconds: the final duration once ended, else counted from the connection. */
export function callClock(card: CallCard, now: number): string | null {
  let seconds: number | null = null;
  if (!callLive(card) && card.durationS !== null) seconds = card.durationS;
  else if (card.connectedAtMs !== null) seconds = Math.max(0, Math.floor((now - card.connectedAtMs) / 1000));
  if (seconds === null) return null;
  return formatMinutesSeconds(seconds);
}

// ---- Team strip ----

export interface Delegation {
  id: string;
  bot?: { id?: string; name?: string } | null;
  status?: string;
  created_at?: string;
  child_session_id?: string | null;
}

export const delegationStatusLabels: Record<string, string> = {
  queued: "Queued",
  working: "Working",
  waiting: "Waiting",
  done: "Done",
  needs_person: "Needs you in its thread",
  failed: "Couldn't finish",
  transient: "Interrupted",
  cancelled: "Stopped",
};

export const unfinishedStatuses = ["queued", "working", "waiting"];
const unfinished = (d: Delegation) => unfinishedStatuses.includes(d.status ?? "");
const time = (d: Delegation) => {
  const t = Date.parse(d.created_at ?? "");
  return Number.isNaN(t) ? 0 : t;
};

export interface TeamChip {
  botId: string;
  name: string;
  shown: Delegation;
  parts: number;
  firstCreated: number;
}

/** One chip per teammate: its latest unfinished piece, else its latest; unfinished first, then by first creation, then name. */
export function teamChips(delegations: Delegation[]): TeamChip[] {
  const byBot = new Map<string, Delegation[]>();
  for (const d of delegations) {
    const id = d.bot?.id;
    if (!id) continue;
    byBot.set(id, [...(byBot.get(id) ?? []), d]);
  }
  const chips: TeamChip[] = [];
  for (const [botId, list] of byBot) {
    const sorted = [...list].sort((a, b) => time(b) - time(a));
    const shown = sorted.find(unfinished) ?? sorted[0];
    chips.push({ botId, name: shown.bot?.name ?? list.find((d) => d.bot?.name)?.bot?.name ?? "", shown, parts: list.length, firstCreated: Math.min(...list.map(time)) });
  }
  return chips.sort(
    (a, b) =>
      Number(unfinished(b.shown)) - Number(unfinished(a.shown)) || a.firstCreated - b.firstCreated || a.name.localeCompare(b.name),
  );
}

/** Ids of delegations that were unfinished before and are finished now. */
export function newlyFinished(before: Delegation[], after: Delegation[]): string[] {
  const was = new Set(before.filter(unfinished).map((d) => d.id));
  return after.filter((d) => was.has(d.id) && !unfinished(d)).map((d) => d.id);
}
