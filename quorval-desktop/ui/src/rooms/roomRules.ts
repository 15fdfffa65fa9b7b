import { formatAgo, plural } from "../ui/format";

export type Visibility = "private" | "clinic";

export interface Person {
  id: string;
  name?: string | null;
}

export interface RoomRecord {
  id: string;
  title: string;
  chief_bot_id: string;
  member_bot_ids: string[];
  visibility: Visibility;
  status: "active" | "archived" | string;
  owner?: Person | null;
  can_edit?: boolean | null;
  running?: boolean | null;
  pending_approvals?: number | null;
  waiting_on?: Person[] | null;
}

export interface RoomMember {
  id: string;
  name: string;
  title?: string | null;
  role?: string | null;
  status?: string | null;
  placement?: string | null;
  device_online?: boolean | null;
  skills?: string[] | null;
}

export type DelegationStatus = "queued" | "working" | "waiting" | "done" | "needs_person" | "failed" | "transient" | "cancelled";
export type BoardColumn = "queued" | "working" | "waiting" | "needs_you" | "done" | "failed" | "stopped";

export interface Delegation {
  id: string;
  bot: { id: string; name: string; color_index?: number | null; avatar_url?: string | null };
  status: DelegationStatus | string;
  wait_reason?: string | null;
  column?: BoardColumn | string | null;
  stalled?: boolean | null;
  attempt?: number | null;
  transferred_from?: string | null;
  superseded_by?: string | null;
  task?: string | null;
  summary?: string | null;
  brief?: { done_when?: string | null } | null;
  for?: Person | null;
  requested_by?: { id: string } | null;
  child_session_id?: string | null;
  can_act?: boolean | null;
  progress?: { steps?: number | null; last_step?: string | null; last_activity_at?: string | null } | null;
  started_at?: string | null;
  finished_at?: string | null;
  created_at?: string | null;
}

export interface BoardReply {
  columns: string[];
  delegations: Delegation[];
  stalled: number;
}

export interface PathwayStep {
  index: number;
  title: string;
  bot: { id: string; name?: string | null } | null;
  task: string;
  group?: string | null;
  gate?: string | null;
  done_when?: string | null;
  deliverable?: string | null;
}

export interface Pathway {
  id: string;
  name: string;
  description?: string | null;
  template?: boolean | null;
  missing?: number[] | null;
  steps: PathwayStep[];
}

export interface RoomEvent {
  type: string;
  seq?: number;
  text?: string;
  [key: string]: unknown;
}

export const statusLabels: Record<DelegationStatus, string> = {
  queued: "Queued",
  working: "Working",
  waiting: "Waiting",
  done: "Done",
  needs_person: "Needs you in its thread",
  failed: "Couldn't finish",
  transient: "Interrupted",
  cancelled: "Stopped",
};

export const waitReasonLabels: Record<string, string> = {
  approval: "Waiting for an approval",
  device: "Waiting for a computer to come online",
  delegation: "Waiting on a teammate",
};

export const columnLabels: Record<BoardColumn, string> = {
  queued: "Queued",
  working: "Working",
  waiting: "Waiting",
  needs_you: "Needs a person",
  done: "Done",
  failed: "Couldn't finish",
  stopped: "Stopped",
};

export type Tone = "ok" | "live" | "muted" | "attention";

export function statusLabel(status: string): string {
  return statusLabels[status as DelegationStatus] ?? status;
}

export function toneOf(status: string): Tone {
  if (status === "done") return "ok";
  if (status === "queued" || status === "working" || status === "waiting") return "live";
  if (status === "cancelled") return "muted";
  return "attention";
}

export const liveStatuses = new Set(["queued", "working", "waiting"]);
export const endedBadlyStatuses = new Set(["failed", "transient", "cancelled"]);

export function timeAgo(iso: string | null | undefined, now = Date.now()): string {
  const t = iso ? Date.parse(iso) : NaN;
  if (Number.isNaN(t)) return "";
  return formatAgo(t, now);
}

export type BoardFilter = "all" | "mine" | "attention";

export function needsAttention(d: Delegation): boolean {
  return !!d.stalled || d.column === "needs_you" || d.column === "failed" || d.column === "waiting";
}

export function filterBoard(list: Delegation[], filter: BoardFilter, userId: string | undefined): Delegation[] {
  if (filter === "mine") return list.filter((d) => !!userId && d.for?.id === userId);
  if (filter === "attention") return list.filter(needsAttention);
  return list;
}

export function boardSummary(count: number, stalled: number): string {
  const base = `${plural(count, "piece")} of work`;
  return stalled > 0 ? `${base} · ${stalled} stalled` : base;
}

/** Which of Retry, Move and Stop a board card offers. */
export function cardActions(d: Delegation, teammateCount: number): { retry: boolean; move: boolean; stop: boolean } {
  const live = liveStatuses.has(d.status);
  const bad = endedBadlyStatuses.has(d.status);
  if (!d.can_act || (!live && !bad)) return { retry: false, move: false, stop: false };
  return { retry: bad, move: teammateCount > 1, stop: live };
}

// ---- Pathway editor ----

export const stepLimit = 20;

export interface EditorStep {
  key: string;
  title: string;
  botId: string;
  task: string;
  sideBySide: boolean;
  pause: boolean;
  doneWhen: string;
  deliverable: string;
}

let keySeq = 0;
export function newEditorStep(): EditorStep {
  keySeq += 1;
  return { key: `s${keySeq}`, title: "", botId: "", task: "", sideBySide: false, pause: false, doneWhen: "", deliverable: "" };
}

/** Consecutive steps of one group come back marked side by side. */
export function editorStepsOf(steps: PathwayStep[]): EditorStep[] {
  const sorted = [...steps].sort((a, b) => a.index - b.index);
  return sorted.map((s, i) => ({
    ...newEditorStep(),
    title: s.title ?? "",
    botId: s.bot?.id ?? "",
    task: s.task ?? "",
    sideBySide: i > 0 && !!s.group && sorted[i - 1].group === s.group,
    pause: s.gate === "person",
    doneWhen: s.done_when ?? "",
    deliverable: s.deliverable ?? "",
  }));
}

const orNull = (v: string): string | null => (v.trim() ? v.trim() : null);

/** A run of side-by-side steps and the step just before it share the group "g" + the run's first index. */
export interface StepPayload {
  index: number;
  title: string;
  bot_id: string;
  task: string;
  group: string | null;
  gate: string | null;
  done_when: string | null;
  deliverable: string | null;
}

export function stepsPayload(steps: EditorStep[]): StepPayload[] {
  const groups: (string | null)[] = steps.map(() => null);
  for (let i = 1; i < steps.length; i++) {
    if (!steps[i].sideBySide) continue;
    const name = groups[i - 1] ?? `g${i}`;
    groups[i - 1] = name;
    groups[i] = name;
  }
  return steps.map((s, i) => ({
    index: i,
    title: s.title.trim(),
    bot_id: s.botId,
    task: s.task.trim(),
    group: groups[i],
    gate: s.pause ? "person" : null,
    done_when: orNull(s.doneWhen),
    deliverable: orNull(s.deliverable),
  }));
}

export function validatePathway(name: string, steps: EditorStep[], memberIds: Set<string>): string | null {
  if (!name.trim()) return "Give the pathway a name.";
  if (steps.length === 0) return "Add at least one step.";
  if (steps.length > stepLimit) return "A pathway has at most 20 steps.";
  for (let i = 0; i < steps.length; i++) {
    const s = steps[i];
    const n = i + 1;
    if (!s.title.trim()) return `Step ${n} needs a title.`;
    if (!s.botId) return `Step ${n} needs a teammate.`;
    if (!memberIds.has(s.botId)) return `Step ${n}'s teammate is not in this room.`;
    if (!s.task.trim()) return `Step ${n} needs an instruction.`;
  }
  return null;
}

// ---- Pathway progress ----

export type StageState = "pending" | "working" | "waiting" | "done" | "needs_person" | "failed";
export type RunState = "running" | "paused" | "halted" | "complete" | "stopped";

export interface Stage {
  index: number;
  botId: string;
  title: string;
  group: string | null;
  state: StageState;
  delegationId: string | null;
}

export interface PathwayProgress {
  name: string;
  state: RunState;
  notice: string;
  stages: Stage[];
}

export const runStateLabels: Record<RunState, string> = {
  running: "In progress",
  paused: "Needs your decision",
  halted: "Halted",
  complete: "Steps finished",
  stopped: "Stopped",
};

function stageFromStatus(status: string): StageState | null {
  switch (status) {
    case "done":
      return "done";
    case "needs_person":
      return "needs_person";
    case "waiting":
      return "waiting";
    case "queued":
    case "working":
      return "working";
    case "failed":
    case "transient":
    case "cancelled":
      return "failed";
    default:
      return null;
  }
}

const str = (v: unknown): string => (typeof v === "string" ? v : "");

function botIdOf(value: unknown): string {
  if (typeof value === "string") return value;
  if (value && typeof value === "object") return str((value as { id?: unknown }).id);
  return "";
}

const notices: [string, RunState][] = [
  ["[Pathway paused]", "paused"],
  ["[Pathway halted]", "halted"],
  ["[Pathway complete]", "complete"],
  ["[Pathway stopped]", "stopped"],
];

/** Rebuilds the latest pathway run from the room's events, in order. */
export function pathwayProgress(events: RoomEvent[], statuses: Map<string, string> = new Map()): PathwayProgress | null {
  let progress: PathwayProgress | null = null;
  for (const e of events) {
    if (e.type === "user_message") {
      const pathway = e.pathway as { name?: unknown; steps?: unknown } | undefined;
      if (pathway && Array.isArray(pathway.steps) && pathway.steps.length) {
        const steps = pathway.steps as Record<string, unknown>[];
        progress = {
          name: str(pathway.name),
          state: "running",
          notice: "",
          stages: steps.map((s, i) => ({
            index: typeof s.index === "number" ? s.index : i,
            botId: botIdOf(s.bot ?? s.bot_id),
            title: str(s.title),
            group: str(s.group) || null,
            state: "pending",
            delegationId: null,
          })),
        };
        continue;
      }
      if (!progress) continue;
      if (e.pathway_action === "continue") {
        progress.state = "running";
        progress.notice = "";
      } else if (e.pathway_action === "stop") progress.state = "stopped";
      continue;
    }
    if (!progress) continue;
    if (e.type === "delegation_started") {
      const botId = botIdOf(e.bot ?? e.bot_id);
      const id = str(e.delegation_id);
      const mine = progress.stages.filter((s) => s.botId === botId);
      const stage =
        mine.find((s) => s.state === "failed" || s.state === "needs_person") ?? mine.find((s) => s.state === "pending");
      if (!stage) continue;
      for (const other of progress.stages) {
        if (other === stage || other.state !== "working") continue;
        if (other.index >= stage.index) continue;
        if (stage.group && other.group === stage.group) continue;
        other.state = "done";
      }
      stage.state = "working";
      stage.delegationId = id || null;
    } else if (e.type === "delegation_finished") {
      const id = str(e.delegation_id);
      const stage = progress.stages.find((s) => s.delegationId === id && !!id);
      const next = stageFromStatus(str(e.status));
      if (stage && next) stage.state = next;
    } else if (e.type === "text") {
      const text = str(e.text).trimStart();
      const hit = notices.find(([prefix]) => text.startsWith(prefix));
      if (!hit) continue;
      const [prefix, state] = hit;
      progress.state = state;
      progress.notice = text.slice(prefix.length).trim();
      if (state === "halted") {
        for (const m of progress.notice.matchAll(/Step (\d+) of (\d+)/g)) {
          const stage = progress.stages[Number(m[1]) - 1];
          if (stage && stage.state !== "needs_person") stage.state = "failed";
        }
        for (const s of progress.stages) if (s.state === "working" || s.state === "waiting") s.state = "done";
      } else if (state === "paused" || state === "complete") {
        for (const s of progress.stages) if (s.state === "working") s.state = "done";
      }
    }
  }
  if (progress && progress.state === "running") {
    for (const s of progress.stages) {
      const status = s.delegationId ? statuses.get(s.delegationId) : undefined;
      const next = status ? stageFromStatus(status) : null;
      if (next) s.state = next;
    }
  }
  return progress;
}

// ---- Create / edit a team ----

export const memberLimit = 12;
export const roomTitleLimit = 80;

export interface TeamBot {
  id: string;
  name: string;
  title?: string | null;
  status?: string | null;
  visibility?: string | null;
}

export interface TeamDraft {
  title: string;
  chiefId: string;
  memberIds: string[];
  visibility: Visibility;
}

export function teamProblem(draft: TeamDraft, bots: TeamBot[], inClinic: boolean): string | null {
  if (!draft.title.trim()) return "Give the team a name.";
  if (!draft.chiefId) return "Choose the team lead.";
  const members = draft.memberIds.filter((id) => id !== draft.chiefId);
  if (members.length === 0) return "Add at least one teammate for the chief to route work to.";
  if (members.length > memberLimit) return "A team holds at most 12 teammates.";
  if (draft.visibility === "clinic") {
    if (!inClinic) return "Join or create a clinic to share teams.";
    for (const id of [draft.chiefId, ...members]) {
      const bot = bots.find((b) => b.id === id);
      if (bot && bot.visibility !== "clinic") return `Share ${bot.name} with the clinic first, or keep the team private.`;
    }
  }
  return null;
}

/** A new team starts with the first active bot as lead and the next three as members. */
export function initialTeam(bots: TeamBot[]): TeamDraft | null {
  const active = bots.filter((b) => !b.status || b.status === "active");
  if (active.length < 2) return null;
  return { title: "", chiefId: active[0].id, memberIds: active.slice(1, 4).map((b) => b.id), visibility: "private" };
}

export function placementLabel(m: RoomMember): string {
  if (m.device_online === null || m.device_online === undefined) {
    return m.placement === "cloud" ? "Quorval cloud" : "Runs on Quorval";
  }
  return m.device_online ? "Your computer · online" : "Your computer · offline";
}

// ---- Sending ----

export interface Mention {
  kind: string;
  id: string;
}

export interface QueuedMessage {
  text: string;
  mentions: Mention[];
}

/** Messages held while the room is busy go out as one: texts on their own lines, mentions once each. */
export function mergeQueued(queue: QueuedMessage[]): QueuedMessage {
  const mentions: Mention[] = [];
  for (const q of queue)
    for (const m of q.mentions) if (!mentions.some((x) => x.kind === m.kind && x.id === m.id)) mentions.push(m);
  return { text: queue.map((q) => q.text).join("\n"), mentions };
}

/** The room stream: 4xx other than 408 and 429 closes for good, anything else tries again. */
export function streamCloses(status: number | undefined): boolean {
  return status !== undefined && status >= 400 && status < 500 && status !== 408 && status !== 429;
}

const seenKey = "quorval:rooms-seen";

export function readSeen(userId: string, roomId: string): number {
  try {
    const all = JSON.parse(localStorage.getItem(seenKey) ?? "{}") as Record<string, unknown>;
    const v = all[`${userId}:${roomId}`];
    return typeof v === "number" ? v : 0;
  } catch {
    return 0;
  }
}

export function writeSeen(userId: string, roomId: string, seq: number): void {
  let all: Record<string, unknown> = {};
  try {
    const parsed = JSON.parse(localStorage.getItem(seenKey) ?? "{}");
    if (parsed && typeof parsed === "object" && !Array.isArray(parsed)) all = parsed;
  } catch {
    all = {};
  }
  const key = `${userId}:${roomId}`;
  if (typeof all[key] === "number" && (all[key] as number) >= seq) return;
  all[key] = seq;
  try {
    localStorage.setItem(seenKey, JSON.stringify(all));
  } catch {
    // storage full or blocked; the seen mark is only a convenience
  }
}

// ---- Team map ----

export const mapWidth = 760;
export const mapHeight = 520;

export interface MapBot {
  id: string;
  name: string;
  status?: string | null;
  role?: { id: string; tier: string } | null;
  lead_id?: string | null;
  lead_bot_id?: string | null;
}
export interface MapRoom {
  id: string;
  title: string;
  chief_bot_id: string;
  member_bot_ids: string[];
}
export interface MapDelegation {
  requester_bot_id?: string | null;
  bot_id?: string | null;
  requester?: { id?: string } | null;
  bot?: { id?: string } | null;
  status: string;
  created_at?: string | null;
}

export interface MapNode {
  id: string;
  kind: "bot" | "room";
  label: string;
  fullLabel: string;
  x: number;
  y: number;
}

export interface MapEdge {
  key: string;
  kind: "chief" | "member" | "lead" | "delegation";
  from: string;
  to: string;
  path: string;
  width: number;
  count: number;
  status: string;
  title: string;
}

export function cutLabel(text: string, limit: number): string {
  return text.length > limit ? text.slice(0, limit) + "…" : text;
}

const byNameThenId = <T extends { id: string }>(name: (t: T) => string) => (a: T, b: T) =>
  name(a).localeCompare(name(b)) || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0);

function leadOf(bot: MapBot): string | null {
  return bot.lead_id ?? bot.lead_bot_id ?? null;
}

/** Bots by name then id, each specialist right after its lead. */
export function orderBots(bots: MapBot[]): MapBot[] {
  const sorted = [...bots].sort(byNameThenId<MapBot>((b) => b.name));
  const ids = new Set(sorted.map((b) => b.id));
  const out: MapBot[] = [];
  const placed = new Set<string>();
  const place = (b: MapBot) => {
    if (placed.has(b.id)) return;
    placed.add(b.id);
    out.push(b);
    for (const s of sorted) if (leadOf(s) === b.id) place(s);
  };
  for (const b of sorted) {
    const lead = leadOf(b);
    if (lead && ids.has(lead) && lead !== b.id) continue;
    place(b);
  }
  for (const b of sorted) place(b);
  return out;
}

function shorten(ax: number, ay: number, bx: number, by: number, by_: number): [number, number] {
  const dx = bx - ax;
  const dy = by - ay;
  const len = Math.hypot(dx, dy) || 1;
  return [ax + (dx / len) * by_, ay + (dy / len) * by_];
}

const r2 = (n: number) => Math.round(n * 100) / 100;

function edgePath(a: MapNode, b: MapNode, bend: number | null): string {
  const [sx, sy] = shorten(a.x, a.y, b.x, b.y, 27);
  const [ex, ey] = shorten(b.x, b.y, a.x, a.y, 27);
  if (bend === null) return `M${r2(sx)},${r2(sy)} L${r2(ex)},${r2(ey)}`;
  const mx = (a.x + b.x) / 2;
  const my = (a.y + b.y) / 2;
  const dx = b.x - a.x;
  const dy = b.y - a.y;
  const len = Math.hypot(dx, dy) || 1;
  const cx = mx + (-dy / len) * bend;
  const cy = my + (dx / len) * bend;
  return `M${r2(sx)},${r2(sy)} Q${r2(cx)},${r2(cy)} ${r2(ex)},${r2(ey)}`;
}

export interface TeamMapLayout {
  nodes: MapNode[];
  edges: MapEdge[];
  handoffs: { from: string; to: string; count: number; status: string }[];
}

export function layoutTeamMap(
  botsIn: MapBot[],
  roomsIn: MapRoom[],
  delegations: MapDelegation[],
  width = mapWidth,
  height = mapHeight,
): TeamMapLayout {
  const bots = orderBots(botsIn.filter((b) => !b.status || b.status === "active"));
  const rooms = [...roomsIn].sort(byNameThenId<MapRoom>((r) => r.title));
  const cx = width / 2;
  const cy = height / 2;
  const outer = Math.max(80, Math.min(width, height) / 2 - 56);
  const inner = rooms.length <= 1 ? 0 : Math.min(0.45 * outer, 40 + 14 * rooms.length);
  const nodes: MapNode[] = [];
  const byId = new Map<string, MapNode>();
  bots.forEach((b, i) => {
    const angle = -Math.PI / 2 + (2 * Math.PI * i) / bots.length;
    const node: MapNode = { id: b.id, kind: "bot", label: cutLabel(b.name, 18), fullLabel: b.name, x: cx + outer * Math.cos(angle), y: cy + outer * Math.sin(angle) };
    nodes.push(node);
    byId.set(`bot:${b.id}`, node);
  });
  rooms.forEach((r, i) => {
    const step = (2 * Math.PI) / rooms.length;
    const angle = -Math.PI / 2 + step * i + step / 2;
    const node: MapNode = { id: r.id, kind: "room", label: cutLabel(r.title, 16), fullLabel: r.title, x: cx + inner * Math.cos(angle), y: cy + inner * Math.sin(angle) };
    nodes.push(node);
    byId.set(`room:${r.id}`, node);
  });
  const edges: MapEdge[] = [];
  const add = (kind: MapEdge["kind"], fromKey: string, toKey: string, title: string, count = 0, status = "") => {
    const a = byId.get(fromKey);
    const b = byId.get(toKey);
    if (!a || !b || a === b) return;
    const bend = kind === "delegation" ? 28 : kind === "lead" ? -18 : null;
    edges.push({
      key: `${kind}:${fromKey}>${toKey}`,
      kind,
      from: fromKey,
      to: toKey,
      path: edgePath(a, b, bend),
      width: kind === "delegation" ? Math.min(1.5 + 0.6 * count, 5) : 1,
      count,
      status,
      title,
    });
  };
  for (const r of rooms) {
    add("chief", `room:${r.id}`, `bot:${r.chief_bot_id}`, "Leads a room");
    for (const m of r.member_bot_ids ?? []) if (m !== r.chief_bot_id) add("member", `room:${r.id}`, `bot:${m}`, "In a room");
  }
  for (const b of bots) {
    const lead = leadOf(b);
    if (lead && lead !== b.id) add("lead", `bot:${lead}`, `bot:${b.id}`, "Specialist of this lead");
  }
  const pairs = new Map<string, { from: string; to: string; count: number; status: string; at: number }>();
  for (const d of delegations) {
    const from = d.requester_bot_id ?? d.requester?.id ?? "";
    const to = d.bot_id ?? d.bot?.id ?? "";
    if (!byId.has(`bot:${from}`) || !byId.has(`bot:${to}`) || from === to) continue;
    const key = `${from}>${to}`;
    const at = d.created_at ? Date.parse(d.created_at) || 0 : 0;
    const pair = pairs.get(key);
    if (!pair) pairs.set(key, { from, to, count: 1, status: d.status, at });
    else {
      pair.count += 1;
      if (at >= pair.at) {
        pair.at = at;
        pair.status = d.status;
      }
    }
  }
  const handoffs: TeamMapLayout["handoffs"] = [];
  for (const p of pairs.values()) {
    const a = byId.get(`bot:${p.from}`)!;
    const b = byId.get(`bot:${p.to}`)!;
    const line = handoffLine(a.fullLabel, b.fullLabel, p.count, p.status);
    add("delegation", `bot:${p.from}`, `bot:${p.to}`, line, p.count, p.status);
    handoffs.push({ from: a.fullLabel, to: b.fullLabel, count: p.count, status: p.status });
  }
  return { nodes, edges, handoffs };
}

export function handoffLine(from: string, to: string, count: number, status: string): string {
  const times = count === 1 ? "once" : plural(count, "time");
  return `${from} handed work to ${to} ${times} this week — latest: ${statusLabel(status)}`;
}
