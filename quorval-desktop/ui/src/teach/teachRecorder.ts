import { platform } from "../platform/platform";
import { formatMinutesSeconds, plural } from "../ui/format";

export type RecordingState = "recording" | "paused" | "stopped" | "interrupted" | "ended";

export interface RecentItem {
  type: string;
  [key: string]: unknown;
}

export interface TeachRecordingStatus {
  recording_id: string;
  state: RecordingState;
  reason: string | null;
  message: string | null;
  elapsed_ms: number;
  max_duration_ms: number;
  warning: boolean;
  recent: RecentItem[];
}

export interface RecordStatus {
  approved_origins: string[];
  open_origins: string[];
  lease_active: boolean;
  recording: { recording_id: string; elapsed_ms: number } | null;
  desktop: TeachRecordingStatus | null;
}

/** The trace of a kept recording, handed to the service as is. */
export type RecordingTrace = Record<string, unknown> & { recording_id?: string };

const states: RecordingState[] = ["recording", "paused", "stopped", "interrupted", "ended"];
const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);
const strings = (v: unknown) => (Array.isArray(v) ? v.filter((s): s is string => typeof s === "string") : []);

export function parseRecordingStatus(payload: unknown): TeachRecordingStatus | null {
  if (typeof payload !== "object" || payload === null) return null;
  const p = payload as Record<string, unknown>;
  if (!states.includes(p.state as RecordingState)) return null;
  return {
    recording_id: typeof p.recording_id === "string" ? p.recording_id : "",
    state: p.state as RecordingState,
    reason: typeof p.reason === "string" ? p.reason : null,
    message: typeof p.message === "string" && p.message ? p.message : null,
    elapsed_ms: num(p.elapsed_ms),
    max_duration_ms: num(p.max_duration_ms),
    warning: p.warning === true,
    recent: Array.isArray(p.recent)
      ? p.recent.filter((r): r is RecentItem => typeof r === "object" && r !== null && typeof (r as RecentItem).type === "string")
      : [],
  };
}

export function parseRecordStatus(reply: unknown): RecordStatus {
  const r = (typeof reply === "object" && reply !== null ? reply : {}) as Record<string, unknown>;
  const rec = r.recording as Record<string, unknown> | null | undefined;
  return {
    approved_origins: strings(r.approved_origins),
    open_origins: strings(r.open_origins),
    lease_active: r.lease_active === true,
    recording:
      rec && typeof rec === "object" && typeof rec.recording_id === "string"
        ? { recording_id: rec.recording_id, elapsed_ms: num(rec.elapsed_ms) }
        : null,
    desktop: parseRecordingStatus(r.desktop),
  };
}

function failureText(error: unknown): string {
  if (typeof error === "string" && error.trim()) return error;
  if (error instanceof Error && error.message) return error.message;
  return "Chrome did not respond.";
}

async function call<T>(command: string, args?: Record<string, unknown>): Promise<T> {
  try {
    return await platform().teachRecorder.invoke<T>(command, args);
  } catch (e) {
    throw new Error(failureText(e));
  }
}

/** The desktop's recording commands as the teach screens use them. */
export const teachRecorder = {
  status: async () => parseRecordStatus(await call("chrome_extension_record_status")),
  async start(origins: string[], maxDurationMs: number): Promise<{ recording_id: string }> {
    const reply = await call<{ recording_id?: unknown } | null>("chrome_extension_record_start", { origins, maxDurationMs });
    const id = typeof reply?.recording_id === "string" ? reply.recording_id : "";
    await platform()
      .teachHud.show()
      .catch(() => undefined);
    return { recording_id: id };
  },
  async pause(): Promise<string | null> {
    const reply = await call<{ state?: unknown } | null>("chrome_extension_record_mark", { kind: "pause" });
    return typeof reply?.state === "string" ? reply.state : null;
  },
  async resume(): Promise<string | null> {
    const reply = await call<{ state?: unknown } | null>("chrome_extension_record_mark", { kind: "resume" });
    return typeof reply?.state === "string" ? reply.state : null;
  },
  alwaysTheSame: async () => void (await call("chrome_extension_record_mark", { kind: "constant_request" })),
  note: async (text: string) => void (await call("chrome_extension_record_mark", { kind: "note", text })),
  async stop(): Promise<RecordingTrace> {
    const reply = await call<{ trace?: unknown } | null>("chrome_extension_record_stop", { discard: false });
    await platform()
      .teachHud.hide()
      .catch(() => undefined);
    const trace = reply?.trace;
    return (typeof trace === "object" && trace !== null ? trace : {}) as RecordingTrace;
  },
  async discard(): Promise<void> {
    await call("chrome_extension_record_stop", { discard: true });
    await platform()
      .teachHud.hide()
      .catch(() => undefined);
  },
};

export const teachRecordingEvent = "teach-recording";
export { teachReviewEvent } from "../state/frameEvents";

export function mmss(ms: number): string {
  return formatMinutesSeconds(ms / 1000, { padMinutes: true });
}

export function nameProblem(name: string): string | null {
  return name.includes("{{") || name.includes("}}") ? "A skill's name cannot contain {{ or }}." : null;
}

export function withoutScheme(origin: string): string {
  return origin.replace(/^https?:\/\//, "");
}

const placeholder = /\{\{\s*v\d+\s*\}\}/g;
const shownName = (name: string) => name.replace(placeholder, "[typed value]");

function control(target: unknown): string {
  const t = (typeof target === "object" && target !== null ? target : {}) as { name?: unknown; contains_var?: unknown };
  if (t.contains_var === true) return "an item matching a typed value";
  if (typeof t.name !== "string" || !t.name.trim()) return "a control";
  return `“${shownName(t.name.trim())}”`;
}

const at = (item: RecentItem, path: string[]): unknown =>
  path.reduce<unknown>((v, k) => (typeof v === "object" && v !== null ? (v as Record<string, unknown>)[k] : undefined), item);

/** One captured step as the HUD says it; a badge says what was kept out. */
export function stepSentence(item: RecentItem): { text: string; badge?: string } {
  switch (item.type) {
    case "navigate": {
      const page = at(item, ["nav", "url", "path_template"]);
      return { text: "Opened " + (typeof page === "string" && page ? shownName(page) : "a page") };
    }
    case "click":
      return { text: "Clicked " + control(item.target) + (item.revealed_by ? " in a menu" : "") };
    case "dblclick":
      return { text: "Double-clicked " + control(item.target) };
    case "context_click":
      return { text: "Right-clicked " + control(item.target) };
    case "drag": {
      const drop = at(item, ["drop", "name"]);
      return { text: `Dragged ${control(item.target)} to “${typeof drop === "string" && drop ? shownName(drop) : "a list"}”` };
    }
    case "input":
      return { text: "Typed in " + control(item.target), badge: "value hidden" };
    case "select":
      return { text: "Chose an option in " + control(item.target) };
    case "check":
      return { text: (item.checked === false ? "Cleared " : "Ticked ") + control(item.target) };
    case "key":
      return { text: "Pressed " + (typeof item.key === "string" && item.key ? item.key : "a key") };
    case "upload": {
      const n = num(at(item, ["files", "count"]));
      return { text: `Attached ${plural(n, "file")}` };
    }
    case "download_click":
      return { text: "Downloaded from " + control(item.target) };
    case "secret":
    case "secret_input":
    case "password":
      return { text: "Entered a password or code", badge: "not recorded" };
    case "scroll":
      return { text: "Scrolled the page" };
    case "scope_exit":
      return { text: "Left for " + (typeof item.origin === "string" && item.origin ? item.origin : "another website") };
    case "note":
      return { text: "Note: " + (typeof item.text === "string" ? item.text : "") };
    default:
      return { text: "A step Quorval can't repeat yet" };
  }
}

export function consentKey(userId: string): string {
  return "quorval:teach-consent:" + userId;
}

export function hasConsent(userId: string | undefined): boolean {
  if (!userId) return false;
  try {
    return !!localStorage.getItem(consentKey(userId));
  } catch {
    return false;
  }
}

export function storeConsent(userId: string | undefined): void {
  if (!userId) return;
  try {
    localStorage.setItem(consentKey(userId), new Date().toISOString());
  } catch {
    // Consent then lasts for this page only.
  }
}
