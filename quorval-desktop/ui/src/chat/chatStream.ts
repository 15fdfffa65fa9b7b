import { errorSentence } from "../api/errors";
import { formatWhen } from "../ui/format";

export interface Citation {
  id: number;
  title?: string | null;
  url?: string | null;
  domain?: string | null;
  name?: string | null;
  description?: string | null;
}

export interface Citations {
  count: number;
  items: Citation[];
}

export interface Verification {
  status: string;
  [key: string]: unknown;
}

export interface ShownMessage {
  id: string;
  role: "user" | "assistant";
  content: string;
  verification: Verification | null;
  citations: Citations | null;
  streaming?: boolean;
  /** The progress line while an answer streams. */
  status?: string | null;
  /** A status came since the last content: the next content starts a new paragraph. */
  pendingBreak?: boolean;
  /** Nothing of the answer arrived: the sentence saying so; the question can be asked again. */
  failed?: string;
}

const notAnswered = "Your question was not answered.";

export interface AnswerState {
  message: ShownMessage;
  /** The conversation the service created for this answer, if it did. */
  createdId: string | null;
}

type Json = Record<string, unknown>;
const isObject = (v: unknown): v is Json => typeof v === "object" && v !== null && !Array.isArray(v);
const text = (v: unknown) => (typeof v === "string" ? v : "");

export function citationsFrom(data: unknown): Citations | null {
  if (!isObject(data)) return null;
  const items = (Array.isArray(data.items) ? data.items : [])
    .filter(isObject)
    .map((c) => ({ ...c, id: Number(c.id) }) as Citation)
    .filter((c) => Number.isInteger(c.id) && c.id > 0);
  const count = typeof data.count === "number" ? data.count : items.length;
  return { count, items };
}

export function verificationFrom(data: unknown): Verification | null {
  return isObject(data) && typeof data.status === "string" ? (data as Verification) : null;
}

/** One line of the answer stream applied to the answer being built. */
export function applyStreamMessage(state: AnswerState, raw: unknown): AnswerState {
  if (!isObject(raw)) return state;
  const m = state.message;
  switch (raw.type) {
    case "content": {
      const chunk = text(raw.content);
      if (!chunk) return state;
      // Exactly one blank line between the text before a status and the text after it.
      const joined = m.pendingBreak && m.content ? m.content.replace(/\n+$/, "") + "\n\n" + chunk.replace(/^\n+/, "") : m.content + chunk;
      return { ...state, message: { ...m, content: joined, status: null, pendingBreak: false } };
    }
    case "status":
      return { ...state, message: { ...m, status: text(raw.status_message) || m.status, pendingBreak: true } };
    case "tool_call": {
      const line = text(raw.status_message) || (text(raw.tool_name) ? `Using ${text(raw.tool_name)}…` : "");
      return line ? { ...state, message: { ...m, status: line } } : state;
    }
    case "metadata": {
      const data = raw.data;
      if (raw.metadata_type === "conversation_created" && isObject(data)) {
        const id = text(data.conversation_id) || text(data.id);
        return id ? { ...state, createdId: id } : state;
      }
      if (raw.metadata_type === "verification") return { ...state, message: { ...m, verification: verificationFrom(data) } };
      if (raw.metadata_type === "citations") return { ...state, message: { ...m, citations: citationsFrom(data) } };
      return state;
    }
    case "error":
      if (m.content) return state;
      return { ...state, message: { ...m, failed: errorSentence(notAnswered, text(raw.error)), status: null } };
    default:
      return state;
  }
}

/** A failed request (not the user's stop) marks the answer failed when nothing of it had arrived. */
export function applyFailure(state: AnswerState, error: unknown): AnswerState {
  if (state.message.content) return state;
  return { ...state, message: { ...state.message, failed: errorSentence(notAnswered, error) } };
}

export function finishAnswer(state: AnswerState): AnswerState {
  return { ...state, message: { ...state.message, streaming: false, status: null, pendingBreak: false } };
}

/** A message as the service keeps it, shown. */
export function shownFromServer(raw: unknown): ShownMessage | null {
  if (!isObject(raw) || typeof raw.id !== "string" && typeof raw.id !== "number") return null;
  const role = raw.role === "user" ? "user" : raw.role === "assistant" ? "assistant" : null;
  if (!role) return null;
  const artifacts = isObject(raw.artifacts) ? raw.artifacts : {};
  return {
    id: String(raw.id),
    role,
    content: text(raw.content),
    verification: verificationFrom(artifacts.verification),
    citations: citationsFrom(artifacts.citations),
  };
}

/** Text of a cite element whose numbers match no source. */
export function unmatchedCiteText(numbers: number[]): string {
  return numbers.length === 1 ? `Source ${numbers[0]}` : `Sources ${numbers.join(", ")}`;
}

export function sourceLabel(c: Citation): string {
  return c.domain || c.name || `Source ${c.id}`;
}

/** The server id of a shown answer: the last assistant message with exactly the same content. */
export function findServerMessageId(messages: unknown[], content: string): string | null {
  for (let i = messages.length - 1; i >= 0; i--) {
    const m = messages[i];
    if (isObject(m) && m.role === "assistant" && m.content === content && (typeof m.id === "string" || typeof m.id === "number")) return String(m.id);
  }
  return null;
}

/** The list keeps polling while a conversation younger than 90 s still waits for its title. */
export function awaitingTitle(items: { is_title_generated?: boolean | null; created_at?: string | null }[], now = Date.now()): boolean {
  return items.some((c) => {
    if (c.is_title_generated) return false;
    const at = c.created_at ? Date.parse(c.created_at) : NaN;
    return Number.isFinite(at) && now - at < 90_000;
  });
}

/** The time for a conversation of today, else the day and short month. */
export function listTime(iso: string | null | undefined, now = new Date()): string {
  const d = iso ? new Date(iso) : null;
  if (!d || Number.isNaN(d.getTime())) return "";
  const sameDay = d.getFullYear() === now.getFullYear() && d.getMonth() === now.getMonth() && d.getDate() === now.getDate();
  return formatWhen(d, sameDay ? "time" : "dayMonth");
}
