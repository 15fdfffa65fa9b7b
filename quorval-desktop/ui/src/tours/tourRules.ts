import { shortcutLabel } from "../ui/format";

export type Placement = "right" | "above" | "below";

export interface TourStep {
  id: string;
  anchor: string | null;
  title: string;
  body: string;
  placement: Placement;
}

export interface TourRecord {
  status: "done" | "dismissed" | null;
  seen: string[];
  at: string | null;
}

export const tourKey = (tour: string, userId: string) => `quorval:tour:${tour}:${userId}`;

export function readTour(tour: string, userId: string): TourRecord {
  const empty: TourRecord = { status: null, seen: [], at: null };
  try {
    const raw = JSON.parse(localStorage.getItem(tourKey(tour, userId)) ?? "null") as Partial<TourRecord> | null;
    if (!raw || typeof raw !== "object") return empty;
    return {
      status: raw.status === "done" || raw.status === "dismissed" ? raw.status : null,
      seen: Array.isArray(raw.seen) ? raw.seen.filter((s): s is string => typeof s === "string") : [],
      at: typeof raw.at === "string" ? raw.at : null,
    };
  } catch {
    return empty;
  }
}

export function writeTour(tour: string, userId: string, record: TourRecord): void {
  try {
    localStorage.setItem(tourKey(tour, userId), JSON.stringify(record));
  } catch {
    // progress then lasts for this page only
  }
}

export const withModifier = (text: string, apple: boolean) => text.replace(/\{mod\}(\S)/g, (_, key: string) => shortcutLabel(key, { apple }));

export const teamTourSteps: TourStep[] = [
  { id: "team.dock", anchor: "plavex-rail", title: "Everything in Plavex", placement: "right", body: "This rail holds your teammates, their work and everything that needs you." },
  { id: "team.new", anchor: "team-new-bot", title: "Add a teammate", placement: "right", body: "Add a teammate from Teams & teammates: a bot for a job your clinic does every day." },
  { id: "team.needs-you", anchor: "team-needs-you", title: "Needs you", placement: "right", body: "Approvals wait here. Nothing that matters happens until you say yes." },
  { id: "team.routines", anchor: "team-routines", title: "Routines", placement: "right", body: "Routines run work on a schedule or when something happens." },
  { id: "team.map", anchor: "team-map", title: "Team map", placement: "right", body: "The team map shows who works on what, and how work moves between teammates." },
  { id: "team.search", anchor: "palette", title: "Find anything", placement: "right", body: "Press {mod}K to search and jump anywhere." },
  { id: "team.shortcuts", anchor: null, title: "You're set", placement: "below", body: "Press ? for every shortcut. You can replay this tour from the command palette." },
];

export interface Rect {
  top: number;
  left: number;
  width: number;
  height: number;
}

export const highlightPad = 6;
export const cardMargin = 12;
export const cardGap = 12;
export const leastRoom = 160;

export function highlightOf(target: Rect): Rect {
  return {
    top: target.top - highlightPad,
    left: target.left - highlightPad,
    width: target.width + 2 * highlightPad,
    height: target.height + 2 * highlightPad,
  };
}

/** Where the card goes: beside or around the highlighted target, kept inside the window. */
export function cardPosition(
  highlight: Rect | null,
  placement: Placement,
  win: { width: number; height: number },
  cardHeight: number,
): { top: number; left: number; width: number } {
  const width = Math.min(320, win.width - 24);
  const clampLeft = (l: number) => Math.max(cardMargin, Math.min(l, win.width - cardMargin - width));
  if (!highlight) return { top: win.height * 0.3, left: (win.width - width) / 2, width };
  const h = highlight;
  if (placement === "right") {
    const left = h.left + h.width + cardGap;
    if (left + width <= win.width - cardMargin) {
      const top = Math.max(cardMargin, Math.min(h.top, win.height - 220));
      return { top, left, width };
    }
  }
  const roomAbove = h.top - cardMargin;
  const roomBelow = win.height - (h.top + h.height) - cardMargin;
  let above: boolean;
  if (placement === "above") above = roomAbove >= leastRoom || roomAbove > roomBelow;
  else above = roomBelow < leastRoom && roomAbove > roomBelow;
  const left = clampLeft(h.left);
  if (roomAbove < leastRoom && roomBelow < leastRoom) return { top: h.top + cardGap, left: clampLeft(h.left + h.width - width - cardGap), width };
  return above ? { top: Math.max(cardMargin, h.top - cardGap - cardHeight), left, width } : { top: h.top + h.height + cardGap, left, width };
}

export type TipId = "fc.approval" | "fc.composer" | "fc.tools";

/** The first-conversation tip to show now, or null. */
export function nextTip(s: { current: TipId | null; seen: string[]; approvalVisible: boolean; replyStarted: boolean; replyFinished: boolean }): TipId | null {
  if (s.current) return s.current;
  const unseen = (id: TipId) => !s.seen.includes(id);
  if (s.approvalVisible && unseen("fc.approval")) return "fc.approval";
  if ((s.replyStarted || s.replyFinished) && unseen("fc.composer")) return "fc.composer";
  if (s.replyFinished && !unseen("fc.composer") && unseen("fc.tools")) return "fc.tools";
  return null;
}

export const tipIds: TipId[] = ["fc.approval", "fc.composer", "fc.tools"];

/** The record after a tip was acknowledged: done once every tip has been seen. */
export function afterTip(record: TourRecord, tip: TipId, now: string): TourRecord {
  const seen = record.seen.includes(tip) ? record.seen : [...record.seen, tip];
  return { status: tipIds.every((t) => seen.includes(t)) ? "done" : null, seen, at: now };
}

export interface Tip {
  id: TipId;
  anchor: string;
  title: string;
  placement: Placement;
  body: string;
}

export const firstConversationTips: Tip[] = [
  {
    id: "fc.approval",
    anchor: "approval",
    title: "Nothing happens without you",
    placement: "above",
    body: "Before your teammate does anything that matters, it asks here. Approve it, or say no and it stops.",
  },
  {
    id: "fc.composer",
    anchor: "composer",
    title: "Keep talking while it works",
    placement: "above",
    body: "Type while your teammate works: your message waits for the step to finish. Use @ for a patient and # for an app.",
  },
  {
    id: "fc.tools",
    anchor: "conversation-tools",
    title: "Find, review and export",
    placement: "below",
    body: "Press {mod}F to search this conversation, and open the computer panel to see what your teammate has on screen.",
  },
];

export const exportSentence = " Export saves a copy of the conversation with patient details redacted.";

/** The tip as shown: the platform's modifier, and the export note when conversation search is offered. */
export function tipShown(id: TipId, apple: boolean, searchAvailable: boolean): Tip {
  const tip = firstConversationTips.find((t) => t.id === id)!;
  const body = withModifier(tip.body, apple) + (id === "fc.tools" && searchAvailable ? exportSentence : "");
  return { ...tip, body };
}
