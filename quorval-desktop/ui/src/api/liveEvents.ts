export interface LiveEvent {
  type: string;
  data: Record<string, unknown>;
  session_id?: string;
  bot_id?: string;
  routine_id?: string;
  room_id?: string;
  delegation_id?: string;
  effect_id?: string;
  action?: string;
  status?: string;
  notify?: { title: string; body?: string; route?: string };
}

const idFields = [
  "session_id",
  "bot_id",
  "routine_id",
  "room_id",
  "delegation_id",
  "effect_id",
  "action",
  "status",
] as const;

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
const nonEmpty = (v: unknown): v is string => typeof v === "string" && v !== "";

export function parseLiveEvent(raw: unknown): LiveEvent | null {
  if (typeof raw !== "string") return null;
  let m: unknown;
  try {
    m = JSON.parse(raw);
  } catch {
    return null;
  }
  if (!isObject(m)) return null;
  const type = nonEmpty(m.type) ? m.type : nonEmpty(m.event_type) ? m.event_type : "";
  if (!type) return null;
  const data = isObject(m.data) ? m.data : {};
  const event: LiveEvent = { type, data };
  for (const f of idFields) {
    const v = nonEmpty(m[f]) ? m[f] : nonEmpty(data[f]) ? data[f] : undefined;
    if (v !== undefined) event[f] = v;
  }
  const notify = isObject(m.notify) ? m.notify : isObject(data.notify) ? data.notify : undefined;
  if (notify && typeof notify.title === "string") {
    event.notify = { title: notify.title };
    if (typeof notify.body === "string") event.notify.body = notify.body;
    if (typeof notify.route === "string" && notify.route.startsWith("/") && !notify.route.startsWith("//"))
      event.notify.route = notify.route;
  }
  return event;
}

export interface NotifiableBot {
  id: string;
  name?: string | null;
  notify_on?: Partial<Record<"approval" | "question" | "finished" | "failed", boolean>> | null;
}

export interface LiveNotification {
  title: string;
  body?: string;
  route: string;
}

export function defaultRoute(e: LiveEvent): string {
  if (e.type === "plavex.approval_requested") return "/plavex/approvals";
  if (e.routine_id) return `/plavex/routines/${encodeURIComponent(e.routine_id)}`;
  if (e.bot_id) return `/plavex/bots/${encodeURIComponent(e.bot_id)}`;
  return "/plavex";
}

export function liveNotification(e: LiveEvent, bots: NotifiableBot[] | undefined): LiveNotification | null {
  const route = defaultRoute(e);
  if (e.notify) {
    const n: LiveNotification = { title: e.notify.title, route: e.notify.route ?? route };
    if (e.notify.body !== undefined) n.body = e.notify.body;
    return n;
  }
  const bot = e.bot_id ? bots?.find((b) => b.id === e.bot_id) : undefined;
  const on = { approval: true, question: true, finished: false, failed: true, ...(bot?.notify_on ?? {}) };
  const name = bot?.name || "A teammate";
  switch (e.type) {
    case "plavex.approval_requested":
      return on.approval ? { title: `${name} needs your approval`, body: "Open Quorval to decide.", route } : null;
    case "plavex.question":
      return on.question ? { title: `${name} has a question for you`, route } : null;
    case "plavex.run_finished":
      if (e.status === "failed" && on.failed) return { title: `${name} couldn't finish a task`, route };
      if (e.status === "completed" && on.finished) return { title: `${name} finished a task`, route };
      return null;
    case "plavex.device_needed":
      return { title: `${name} is waiting for a computer`, body: "Keep Quorval open so the work can run.", route };
    case "plavex.routine_run_finished":
      if (e.status === "failed" || e.status === "expired" || e.status === "interrupted")
        return { title: "A routine couldn't finish", body: "Open Quorval to see what happened.", route };
      if (e.status === "completed") return { title: "A routine finished", route };
      return null;
    case "plavex.routine_skipped":
      return { title: "A routine didn't run", body: "Open Quorval to see why.", route };
    default:
      return null;
  }
}

type Keys = unknown[][];

/**
 * What each live event refreshes: the query-key prefixes of the lists and records the screens read
 * (each prefix is the one its screen's query uses, so an event never refreshes a key nobody reads).
 */
export const refreshTable: Record<string, (e: LiveEvent) => Keys> = (() => {
  const botKeys = (e: LiveEvent): Keys => [["plavex-bots"], ...(e.bot_id ? [["plavex-bot", e.bot_id]] : [])];
  const botRuns = (e: LiveEvent): Keys => (e.bot_id ? [["plavex-bot-runs", e.bot_id], ["plavex-bot-thread", e.bot_id]] : []);
  const delegations = (e: LiveEvent): Keys => [["plavex-delegations"], ["plavex-rooms"], ...(e.bot_id ? botKeys(e) : [])];
  return {
    "plavex.approval_requested": (e) => [["plavex-approvals"], ...botKeys(e)],
    "plavex.approval_resolved": (e) => [["plavex-approvals"], ...botKeys(e)],
    "plavex.run_finished": (e) => [...botKeys(e), ...botRuns(e), ["plavex-approvals"]],
    "plavex.run_expired": (e) => [["plavex-approvals"], ...botKeys(e), ...botRuns(e), ["devices-waiting"]],
    "plavex.approval_rules_updated": () => [["approval-rules"], ["harness-permissions"], ["plavex-approvals"]],
    "plavex.bot_updated": (e) => [...botKeys(e), ["plavex-room-members"], ...(e.bot_id ? [["plavex-bot-history", e.bot_id]] : [])],
    "plavex.question": (e) => [...botKeys(e), ...(e.bot_id ? [["plavex-bot-thread", e.bot_id]] : [])],
    "plavex.device_needed": (e) => [...botKeys(e), ["devices-waiting"]],
    "plavex.memory_review": () => [["memories"]],
    "plavex.device_updated": () => [["devices"], ["devices-waiting"]],
    "plavex.routine_updated": () => [["plavex-routines"], ["plavex-routine-occurrences"]],
    "plavex.routine_skipped": () => [["plavex-routines"], ["plavex-routine-occurrences"]],
    "plavex.routine_run_finished": (e) => [
      ["plavex-routines"],
      ["plavex-routine-occurrences"],
      ["plavex-routine-runs"],
      ...(e.bot_id ? [...botKeys(e), ...botRuns(e)] : []),
    ],
    "plavex.room_updated": (e) => [
      ["plavex-rooms"],
      ...(e.room_id ? [["plavex-room", e.room_id], ["plavex-room-members", e.room_id], ["plavex-room-pathways", e.room_id]] : []),
      ["plavex-team-map"],
    ],
    "plavex.room_activity": (e) => [["plavex-rooms"], ...(e.room_id ? [["plavex-room", e.room_id]] : [])],
    "plavex.delegation_started": (e) => [...delegations(e), ["plavex-team-map"]],
    "plavex.delegation_finished": (e) => [...delegations(e), ["plavex-team-map"]],
    "plavex.delegation_transferred": (e) => [...delegations(e), ["plavex-team-map"]],
    "plavex.delegation_stalled": delegations,
  };
})();

/** Query-key prefixes to invalidate for one event. */
export function refreshKeys(e: LiveEvent): unknown[][] {
  return Object.hasOwn(refreshTable, e.type) ? refreshTable[e.type](e) : [];
}

/**
 * Every cached list a team event may refresh (by the first part of its key, so a bot's or a room's
 * own entries are included): what may have changed while the socket was cut.
 */
export const teamEventKeys: unknown[][] = (() => {
  const names = new Set<string>();
  for (const type of Object.keys(refreshTable))
    for (const key of refreshKeys({ type, data: {}, bot_id: "b", room_id: "r" })) names.add(String(key[0]));
  return [...names].map((name) => [name]);
})();
