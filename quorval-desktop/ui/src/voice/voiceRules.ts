import { isApiError, isRawMessage } from "../api/errors";
import { markdownPlainText } from "../ui/plainText";
import { formatMinutesSeconds } from "../ui/format";

export type Phase = "idle" | "starting" | "live" | "ended";
export type AgentState = "connecting" | "listening" | "thinking" | "speaking";
export type ProblemKind = "microphone_denied" | "microphone_missing" | "network" | "unavailable" | "busy" | "server";

export const agentLabels: Record<AgentState, string> = {
  connecting: "Connecting…",
  listening: "Listening",
  thinking: "Thinking…",
  speaking: "Speaking",
};

export const problemTitles: Record<ProblemKind, string> = {
  microphone_denied: "Microphone access is off",
  microphone_missing: "No microphone",
  network: "Connection lost",
  unavailable: "Calls aren't available",
  busy: "You're already on a call",
  server: "The call couldn't continue",
};

export const messages = {
  micDenied:
    "Quorval isn't allowed to use the microphone. Turn it on in System Settings → Privacy & Security → Microphone (Windows: Settings → Privacy → Microphone), then try again.",
  micMissing: "No microphone was found. Connect one, or check it isn't in use by another app, then try again.",
  busy: "You already have a call open. End it first.",
  unavailable: "Voice calls aren't available right now.",
  server: "Quorval couldn't start the call. Try again in a moment.",
  network: "Couldn't reach Quorval. Check your connection and try again.",
  connect: "Couldn't connect the call. Check your connection and try again.",
  dropped: "The connection dropped, so the call ended.",
  user: "Call ended.",
  limit: "This call reached its time limit. You can call again.",
  other: "The call ended.",
};

export interface Caption {
  id: number;
  role: string;
  text: string;
}

export interface ApprovalCardState {
  stage: string;
  voice?: string | null;
  action?: string | null;
  decision?: string | null;
}

export interface Problem {
  kind: ProblemKind;
  message: string;
}

export interface CallState {
  phase: Phase;
  agent: AgentState;
  muted: boolean;
  captions: Caption[];
  cards: Record<string, ApprovalCardState>;
  sentCount: number;
  maxSeconds: number | null;
  secondsLeftAtWarning: number | null;
  readyAt: number | null;
  ended: { reason: string; message: string } | null;
  problem: Problem | null;
}

export const captionLimit = 60;

export function idleCall(): CallState {
  return {
    phase: "idle",
    agent: "connecting",
    muted: false,
    captions: [],
    cards: {},
    sentCount: 0,
    maxSeconds: null,
    secondsLeftAtWarning: null,
    readyAt: null,
    ended: null,
    problem: null,
  };
}

export function microphoneProblem(error: unknown): Problem {
  const name = error instanceof Error || error instanceof DOMException ? (error as { name: string }).name : "";
  if (name === "NotAllowedError" || name === "SecurityError" || name === "PermissionDeniedError")
    return { kind: "microphone_denied", message: messages.micDenied };
  return { kind: "microphone_missing", message: messages.micMissing };
}

/** The service's refusal to start a call, as a problem to show. */
export function startProblem(error: unknown): Problem {
  if (!isApiError(error)) return { kind: "network", message: messages.network };
  const own = error.message && !isRawMessage(error.message) ? error.message : "";
  if (error.status === 409 && error.code === "voice_call_active") return { kind: "busy", message: messages.busy };
  if (error.status === 503) return { kind: "unavailable", message: own || messages.unavailable };
  if (error.status === 409 || error.status === 404) return { kind: "unavailable", message: own || messages.unavailable };
  if (error.status >= 500) return { kind: "server", message: messages.server };
  return { kind: "server", message: own || messages.server };
}

export function endedOf(reason: string, message?: string | null): { ended: { reason: string; message: string }; problem: Problem | null } {
  const text = message || (reason === "user" ? messages.user : reason === "limit" ? messages.limit : messages.other);
  const kind: ProblemKind | null = reason === "busy" ? "busy" : reason === "error" ? "server" : reason === "agent" ? "network" : null;
  return { ended: { reason, message: text }, problem: kind ? { kind, message: text } : null };
}

const agentStates = new Set(Object.keys(agentLabels));
const str = (v: unknown): string => (typeof v === "string" ? v : "");

/** One JSON frame of a live call applied to its state; unknown frames change nothing. */
export function applyFrame(state: CallState, frame: Record<string, unknown>, now: number, nextId: () => number): CallState {
  if (state.phase === "ended") return state;
  switch (frame.type) {
    case "ready":
      return {
        ...state,
        phase: "live",
        agent: "listening",
        readyAt: now,
        maxSeconds: typeof frame.max_seconds === "number" ? frame.max_seconds : null,
      };
    case "state": {
      const s = str(frame.state);
      return agentStates.has(s) ? { ...state, agent: s as AgentState } : state;
    }
    case "caption": {
      const text = str(frame.text);
      if (!text) return state;
      return { ...state, captions: [...state.captions, { id: nextId(), role: str(frame.role) || "agent", text }].slice(-captionLimit) };
    }
    case "sent": {
      const text = str(frame.text);
      return {
        ...state,
        sentCount: state.sentCount + 1,
        captions: text ? [...state.captions, { id: nextId(), role: "sent", text }].slice(-captionLimit) : state.captions,
      };
    }
    case "approval": {
      const id = str(frame.request_id);
      if (!id) return state;
      const stage = str(frame.stage);
      const cards = { ...state.cards };
      if (stage === "resolved_elsewhere") delete cards[id];
      else cards[id] = { stage, voice: str(frame.voice) || null, action: str(frame.action) || null, decision: str(frame.decision) || null };
      return { ...state, cards };
    }
    case "muted":
      return { ...state, muted: !!frame.muted };
    case "limit":
      return { ...state, secondsLeftAtWarning: typeof frame.seconds_left === "number" ? frame.seconds_left : state.secondsLeftAtWarning };
    case "ended": {
      const { ended, problem } = endedOf(str(frame.reason), str(frame.message) || null);
      return { ...state, phase: "ended", ended, problem: problem ?? state.problem };
    }
    default:
      return state;
  }
}

export function approvalLine(card: ApprovalCardState): string {
  switch (card.stage) {
    case "screen_only":
      return "Needs you on screen — can't be approved by voice.";
    case "queued":
      return "Will be read out next.";
    case "reading":
      return "Reading it out…";
    case "listening":
      return "Listening: say “approve” or “deny”.";
    case "confirming":
      return "Asking you to confirm…";
    case "awaiting_confirm":
      return card.decision === "deny" || card.action === "deny" ? "Say “confirm” to deny." : "Say “confirm” to finish.";
    case "resolving":
      return "Applying your decision…";
    case "on_screen":
      return "Decide on screen, or hear it again.";
    case "decided":
      return card.decision === "deny" || card.decision === "denied" ? "Denied by voice." : "Approved by voice.";
    default:
      return "";
  }
}

export function secondsLeft(state: Pick<CallState, "maxSeconds" | "readyAt">, now: number): number | null {
  if (state.maxSeconds === null || state.readyAt === null) return null;
  return Math.max(0, Math.floor(state.maxSeconds - (now - state.readyAt) / 1000));
}

export function formatLeft(seconds: number): string {
  return `${formatMinutesSeconds(seconds)} left`;
}

/** Who is heard: the bot while its speech is loud enough, else the user. */
export function speakerOf(speech: number, mic: number): "bot" | "user" | null {
  if (speech > 0.04) return "bot";
  if (mic > 0.04) return "user";
  return null;
}

export function peak(samples: Float32Array): number {
  let p = 0;
  for (const s of samples) p = Math.max(p, Math.abs(s));
  return p;
}

export function pcm16ToFloat(bytes: ArrayBuffer): Float32Array {
  const view = new DataView(bytes);
  const n = Math.floor(bytes.byteLength / 2);
  const out = new Float32Array(n);
  for (let i = 0; i < n; i++) out[i] = view.getInt16(i * 2, true) / 32768;
  return out;
}

/** The call socket's address: the service's path under its own WebSocket base, never elsewhere. */
export function callUrl(base: string, path: string): string | null {
  if (!path.startsWith("/") || path.startsWith("//")) return null;
  try {
    const baseUrl = new URL(base);
    const url = new URL(base + path);
    if (url.host !== baseUrl.host || url.protocol !== baseUrl.protocol) return null;
    return url.toString();
  } catch {
    return null;
  }
}

// ---- Read-aloud ----

export const speechLimit = 1200;

/** Markdown reduced to what is worth hearing. */
export function simplifyForSpeech(text: string): string {
  return markdownPlainText(text);
}

/** Long replies stop at a sentence end within the limit, when one lies past a third of it. */
export function cutForSpeech(text: string, limit = speechLimit): string {
  if (text.length <= limit) return text;
  const head = text.slice(0, limit);
  let end = -1;
  for (const m of head.matchAll(/[.!?](?=\s|$)/g)) end = (m.index ?? 0) + 1;
  const cut = end > limit / 3 ? head.slice(0, end) : head;
  return `${cut.trim()} … The rest is on screen.`;
}

export function speechOf(text: string): string {
  return cutForSpeech(simplifyForSpeech(text));
}
