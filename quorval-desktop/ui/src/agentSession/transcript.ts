export type SpeakerKind = "bot" | "user" | "system";

export interface Speaker {
  kind: SpeakerKind;
  id: string;
  name: string;
  color_index?: number;
}

export type SessionEvent = { type: string; seq?: unknown; at?: unknown; message_id?: unknown; speaker?: unknown } & Record<string, unknown>;

export type TranscriptItem =
  | { kind: "user"; id: string; at: string; text: string; speaker?: Speaker; seq?: number; local?: boolean }
  | { kind: "event"; id: string; at: string; event: SessionEvent; speaker?: Speaker; seq?: number; streaming: boolean; repaired?: boolean }
  | {
      kind: "approval_resolved";
      id: string;
      at: string;
      action: string;
      summary: string;
      decision: string;
      note?: string;
      granted: boolean;
    }
  | { kind: "card"; id: string; at: string; title: string; body: string; bullets: string[]; linkLabel?: string; action?: string };

export interface TranscriptModel {
  items: TranscriptItem[];
  /** The next sequence number expected. */
  cursor: number;
  /** Set once any event carried a sequence number. */
  seqAware: boolean;
  /** Events seen on the current stream connection. */
  connectionIndex: number;
}

export const emptyModel: TranscriptModel = { items: [], cursor: 0, seqAware: false, connectionIndex: 0 };

let counter = 0;
export function itemId(now = Date.now()): string {
  counter += 1;
  return `t-${now}-${counter}`;
}

export function normaliseSpeaker(raw: unknown): Speaker | undefined {
  if (typeof raw !== "object" || raw === null) return undefined;
  const s = raw as Record<string, unknown>;
  if (s.kind !== "bot" && s.kind !== "user" && s.kind !== "system") return undefined;
  if (typeof s.id !== "string" || !s.id) return undefined;
  const name = typeof s.name === "string" ? s.name.trim() : "";
  if (!name) return undefined;
  const speaker: Speaker = { kind: s.kind, id: s.id, name };
  if (typeof s.color_index === "number" && Number.isInteger(s.color_index) && s.color_index >= 0 && s.color_index <= 7)
    speaker.color_index = s.color_index;
  return speaker;
}

const isSeq = (v: unknown): v is number => typeof v === "number" && Number.isSafeInteger(v) && v >= 0;

/** The event's own sequence number, else a numeric frame id of 1 to 15 digits. */
export function sequenceOf(event: SessionEvent, frameId?: string): number | undefined {
  if (isSeq(event.seq)) return event.seq;
  if (frameId !== undefined && /^\d{1,15}$/.test(frameId)) return Number(frameId);
  return undefined;
}

const timeOf = (event: SessionEvent, now: number) => (typeof event.at === "string" && event.at ? event.at : new Date(now).toISOString());

function isStreamingTextOf(item: TranscriptItem, messageId: string): boolean {
  return item.kind === "event" && item.streaming && item.event.message_id === messageId;
}

export interface Applied {
  model: TranscriptModel;
  /** The event was new by the cursor rule and was taken into the transcript. */
  fresh: boolean;
}

/** Applies one event; the model object is kept when nothing changed. */
export function applyEvent(model: TranscriptModel, event: SessionEvent, frameId?: string, now = Date.now()): Applied {
  if (!event || typeof event.type !== "string") return { model, fresh: false };
  if (event.type === "text_delta") {
    const messageId = event.message_id;
    const delta = event.delta;
    if (typeof messageId !== "string" || !messageId || typeof delta !== "string" || !delta) return { model, fresh: false };
    const at = model.items.findIndex((i) => i.kind === "event" && i.event.type === "text" && i.event.message_id === messageId);
    if (at < 0) {
      const item: TranscriptItem = {
        kind: "event",
        id: itemId(now),
        at: timeOf(event, now),
        event: { type: "text", message_id: messageId, text: delta },
        speaker: normaliseSpeaker(event.speaker),
        streaming: true,
      };
      return { model: { ...model, items: [...model.items, item] }, fresh: false };
    }
    const existing = model.items[at];
    if (existing.kind !== "event" || !existing.streaming) return { model, fresh: false };
    const items = model.items.slice();
    const text = (typeof existing.event.text === "string" ? existing.event.text : "") + delta;
    items[at] = { ...existing, event: { ...existing.event, text } };
    return { model: { ...model, items }, fresh: false };
  }
  if (event.type === "text_discarded") {
    const messageId = event.message_id;
    if (typeof messageId !== "string") return { model, fresh: false };
    const items = model.items.filter((i) => !isStreamingTextOf(i, messageId));
    return items.length === model.items.length ? { model, fresh: false } : { model: { ...model, items }, fresh: false };
  }

  const seq = sequenceOf(event, frameId);
  const position = seq ?? model.connectionIndex;
  const connectionIndex = model.connectionIndex + 1;
  if (position < model.cursor) return { model: { ...model, connectionIndex }, fresh: false };
  const next: TranscriptModel = {
    items: model.items,
    cursor: position + 1,
    seqAware: model.seqAware || seq !== undefined,
    connectionIndex,
  };
  const speaker = normaliseSpeaker(event.speaker);
  const messageId = typeof event.message_id === "string" && event.message_id ? event.message_id : undefined;

  if (event.type === "text" && messageId) {
    const at = model.items.findIndex((i) => isStreamingTextOf(i, messageId));
    if (at >= 0) {
      const items = model.items.slice();
      const old = items[at] as Extract<TranscriptItem, { kind: "event" }>;
      items[at] = { kind: "event", id: old.id, at: old.at, event, speaker: speaker ?? old.speaker, seq, streaming: false };
      return { model: { ...next, items }, fresh: true };
    }
  }
  if (event.type === "user_message") {
    const text = typeof event.text === "string" ? event.text : "";
    // The message this page just sent comes back from the service: it takes the place of the local copy.
    const local = model.items.findIndex((i) => i.kind === "user" && i.local && i.text === text);
    if (local >= 0) {
      const items = model.items.slice();
      const old = items[local] as Extract<TranscriptItem, { kind: "user" }>;
      items[local] = { ...old, seq, speaker: speaker ?? old.speaker, local: false };
      return { model: { ...next, items }, fresh: true };
    }
    const item: TranscriptItem = { kind: "user", id: itemId(now), at: timeOf(event, now), text, speaker, seq };
    return { model: { ...next, items: [...model.items, item] }, fresh: true };
  }
  const item: TranscriptItem = { kind: "event", id: itemId(now), at: timeOf(event, now), event, speaker, seq, streaming: false };
  return { model: { ...next, items: [...model.items, item] }, fresh: true };
}

/** The model of a loaded session record. */
export function modelFromRecord(events: unknown, streamCursor: unknown, now = Date.now()): TranscriptModel {
  let model: TranscriptModel = emptyModel;
  let highest = -1;
  let count = 0;
  for (const raw of Array.isArray(events) ? events : []) {
    if (typeof raw !== "object" || raw === null) continue;
    const event = raw as SessionEvent;
    count += 1;
    if (isSeq(event.seq)) highest = Math.max(highest, event.seq);
    model = applyEvent(model, event, undefined, now).model;
  }
  const cursor = isSeq(streamCursor) ? streamCursor : highest >= 0 ? highest + 1 : count;
  return { ...model, cursor, seqAware: highest >= 0, connectionIndex: 0 };
}

export function dropStreaming(model: TranscriptModel): TranscriptModel {
  const items = model.items.filter((i) => !(i.kind === "event" && i.streaming));
  return items.length === model.items.length ? model : { ...model, items };
}

const positionOf = (item: TranscriptItem): number | undefined => ("seq" in item ? item.seq : undefined);

/**
 * Merges a fetched record: user messages already shown are matched by their text (each shown copy
 * once), the rest goes through the cursor rule; a user message not shown yet goes before the first
 * event that does not come before it.
 */
export function mergeRecord(
  model: TranscriptModel,
  events: unknown,
  options: { dropUserMessages?: boolean } = {},
  now = Date.now(),
): TranscriptModel {
  const base = dropStreaming(model);
  let next: TranscriptModel = { ...base, connectionIndex: 0 };
  const used = new Set<string>();
  for (const raw of Array.isArray(events) ? events : []) {
    if (typeof raw !== "object" || raw === null) continue;
    const event = raw as SessionEvent;
    if (event.type === "user_message") {
      next = { ...next, connectionIndex: next.connectionIndex + 1 };
      if (options.dropUserMessages) continue;
      const text = typeof event.text === "string" ? event.text : "";
      const shown = next.items.find((i) => i.kind === "user" && i.text === text && !used.has(i.id));
      if (shown) {
        used.add(shown.id);
        continue;
      }
      const seq = sequenceOf(event);
      const item: TranscriptItem = { kind: "user", id: itemId(now), at: timeOf(event, now), text, speaker: normaliseSpeaker(event.speaker), seq };
      used.add(item.id);
      const items = next.items.slice();
      const at = seq === undefined ? -1 : items.findIndex((i) => i.kind === "event" && (positionOf(i) ?? -1) >= seq);
      if (at < 0) items.push(item);
      else items.splice(at, 0, item);
      next = { ...next, items, cursor: seq !== undefined ? Math.max(next.cursor, seq + 1) : next.cursor, seqAware: next.seqAware || seq !== undefined };
      continue;
    }
    next = applyEvent(next, event, undefined, now).model;
  }
  next = { ...next, connectionIndex: model.connectionIndex };
  return sameItems(next.items, model.items) && next.cursor === model.cursor && next.seqAware === model.seqAware ? model : next;
}

function sameItems(a: TranscriptItem[], b: TranscriptItem[]): boolean {
  return a.length === b.length && a.every((item, i) => item === b[i]);
}

export const repairedErrorText = "Task accounting repaired. No call or other action was repeated.";

/** Marks "runtime_completion_failed" errors that a later reconciliation event lists as repaired. */
export function markRepaired(items: TranscriptItem[]): TranscriptItem[] {
  const repaired = new Set<number>();
  for (const item of items) {
    if (item.kind !== "event" || item.event.type !== "runtime_completion_reconciled") continue;
    if (!["completed", "failed", "awaiting_user"].includes(String(item.event.status))) continue;
    const own = item.seq;
    const listed = item.event.recovered_error_seqs;
    if (own === undefined || !Array.isArray(listed)) continue;
    for (const n of listed) if (isSeq(n) && n < own) repaired.add(n);
  }
  if (!repaired.size) return items;
  return items.map((item) =>
    item.kind === "event" &&
    item.event.type === "error" &&
    item.event.code === "runtime_completion_failed" &&
    item.seq !== undefined &&
    repaired.has(item.seq)
      ? { ...item, repaired: true }
      : item,
  );
}

/** The tool call the session waits on after the user's last message, if any. */
export function latestToolAfterUser(items: TranscriptItem[]): string | undefined {
  for (let i = items.length - 1; i >= 0; i--) {
    const item = items[i];
    if (item.kind === "user") return undefined;
    if (item.kind === "event" && item.event.type === "tool_call") {
      const name = item.event.name ?? item.event.tool ?? item.event.tool_name;
      return typeof name === "string" ? name : undefined;
    }
  }
  return undefined;
}

export function statusLabel(status: string, step?: { index: number; total: number } | null): string {
  switch (status) {
    case "idle":
      return "Ready";
    case "running":
      return step ? `Working · step ${step.index} of ${step.total}` : "Working";
    case "awaiting_user":
      return "Needs your input";
    case "completed":
      return "Completed";
    default:
      return status.replace(/_/g, " ");
  }
}

/** The workflow step running now: the latest step start not followed by its finish. */
export function currentWorkflowStep(items: TranscriptItem[]): { index: number; total: number; title?: string } | null {
  for (let i = items.length - 1; i >= 0; i--) {
    const item = items[i];
    if (item.kind !== "event") continue;
    const t = item.event.type;
    if (t === "workflow_step_finished" || t === "workflow_completed" || t === "workflow_failed" || t === "workflow_cancelled") return null;
    if (t === "workflow_step_started") {
      const index = Number(item.event.index ?? item.event.step_index);
      const total = Number(item.event.total ?? item.event.step_count);
      if (!Number.isFinite(index) || !Number.isFinite(total)) return null;
      return { index, total, title: typeof item.event.title === "string" ? item.event.title : undefined };
    }
  }
  return null;
}
