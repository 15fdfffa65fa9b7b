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

/** Query-key prefixes to invalidate for one event, with the cached-list names the screens use. */
export function refreshKeys(e: LiveEvent): unknown[][] {
  const bot = e.bot_id;
  const room = e.room_id;
  const botKeys = () => [["plavex-bots"], ...(bot ? [["plavex-bot", bot]] : [])];
  const botRuns = () => (bot ? [["plavex-bot-runs", bot]] : []);
  switch (e.type) {
    case "plavex.approval_requested":
    case "plavex.approval_resolved":
      return [["plavex-approvals"], ...botKeys()];
    case "plavex.run_finished":
      return [...botKeys(), ...botRuns(), ["plavex-bot-usage"], ["plavex-usage"], ["plavex-approvals"]];
    case "plavex.run_expired":
      return [["plavex-approvals"], ...botKeys(), ...botRuns(), ["plavex-waiting-computers"]];
    case "plavex.approval_rules_updated":
      return [["plavex-approval-rules"], ["plavex-permissions"], ["plavex-approvals"]];
    case "plavex.bot_updated":
      return [...botKeys(), ["plavex-room-members"], ...(bot ? [["plavex-bot-history", bot]] : [])];
    case "plavex.question":
      return botKeys();
    case "plavex.device_needed":
      return [...botKeys(), ["plavex-waiting-computers"]];
    case "plavex.memory_review":
      return [["plavex-memories"]];
    case "plavex.device_updated":
      return [["plavex-devices"]];
    case "plavex.routine_updated":
    case "plavex.routine_skipped":
      return [["plavex-routines"], ["plavex-routine-occurrences"]];
    case "plavex.routine_run_finished":
      return [
        ["plavex-routines"],
        ["plavex-routine-occurrences"],
        ["plavex-routine-runs"],
        ...(bot ? [...botKeys(), ...botRuns()] : []),
      ];
    case "plavex.room_updated":
      return [
        ["plavex-rooms"],
        ...(room ? [["plavex-room", room], ["plavex-room-members", room], ["plavex-room-pathways", room]] : []),
        ["plavex-team-map"],
      ];
    case "plavex.room_activity":
      return [["plavex-rooms"], ...(room ? [["plavex-room", room]] : [])];
    case "plavex.delegation_started":
    case "plavex.delegation_finished":
    case "plavex.delegation_transferred":
      return [["plavex-delegations"], ["plavex-team-map"], ["plavex-rooms"], ...(bot ? botKeys() : [])];
    case "plavex.delegation_stalled":
      return [["plavex-delegations"], ["plavex-rooms"], ...(bot ? botKeys() : [])];
    default:
      return [];
  }
}
