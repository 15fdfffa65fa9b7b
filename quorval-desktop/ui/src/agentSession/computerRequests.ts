import { api } from "../api/client";
import { ApiError, failureText as failureSentence, isRawMessage } from "../api/errors";
import { runLiveStream } from "../api/reconnect";
import { invokeCommand, isDesktopHost } from "../platform/desktop";
import { platform } from "../platform/platform";

export const pausedSessionsKey = "quorval-computer-paused-sessions";
const pausedLimit = 128;
const deliveryTableLimit = 128;
const errorTextLimit = 1000;

export const refusal = { status: "refused", input_dispatched: false, message: "Stopped before input dispatch." } as const;

export interface ClaimReply {
  token: string;
  operation: string;
  arguments: unknown;
}

export interface ResultBody {
  token: string;
  result: unknown;
  error?: string;
}

/** A desktop command fails with a plain sentence; anything else is turned into one. */
export function failureText(error: unknown): string {
  if (typeof error === "string") return error;
  // The browser's own words for a failed request are not a sentence to show.
  if (error instanceof Error) return isRawMessage(error.message) ? failureSentence(error) : error.message;
  try {
    return JSON.stringify(error) ?? String(error);
  } catch {
    return String(error);
  }
}

const enc = encodeURIComponent;

/** What the dispatcher needs from the outside; tests give their own. */
export interface DispatcherDeps {
  deviceId: string;
  claim(sessionId: string, requestId: string, deviceId: string): Promise<ClaimReply>;
  postResult(sessionId: string, requestId: string, body: ResultBody): Promise<void>;
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  sleep(ms: number): Promise<void>;
  paused: PausedSessions;
}

export class PausedSessions {
  private readonly ids: Set<string>;

  constructor(private readonly storage: Pick<Storage, "getItem" | "setItem"> | null) {
    this.ids = new Set(PausedSessions.read(storage));
  }

  private static read(storage: Pick<Storage, "getItem"> | null): string[] {
    try {
      const raw = storage?.getItem(pausedSessionsKey);
      if (!raw) return [];
      const parsed: unknown = JSON.parse(raw);
      return Array.isArray(parsed) ? parsed.filter((v): v is string => typeof v === "string") : [];
    } catch {
      return [];
    }
  }

  has(id: string): boolean {
    return this.ids.has(id);
  }

  add(id: string): void {
    // Re-adding moves the id to the end, so the newest pauses survive the cap.
    this.ids.delete(id);
    this.ids.add(id);
    this.persist();
  }

  delete(id: string): void {
    if (this.ids.delete(id)) this.persist();
  }

  private persist(): void {
    try {
      this.storage?.setItem(pausedSessionsKey, JSON.stringify([...this.ids].slice(-pausedLimit)));
    } catch {
      // storage full or unavailable: the set keeps working in memory
    }
  }
}

export class ComputerRequestDispatcher {
  private readonly deliveries = new Map<string, Promise<void>>();
  private readonly stopCounters = new Map<string, number>();

  constructor(private readonly deps: DispatcherDeps) {}

  respond(sessionId: string, requestId: string): Promise<void> {
    if (this.deps.paused.has(sessionId)) return Promise.resolve();
    const key = `${sessionId}:${requestId}`;
    const existing = this.deliveries.get(key);
    if (existing) return existing;
    const delivery = this.deliver(sessionId, requestId);
    this.deliveries.set(key, delivery);
    if (this.deliveries.size > deliveryTableLimit) {
      const forget = () => {
        if (this.deliveries.size > deliveryTableLimit) this.deliveries.delete(key);
      };
      delivery.then(forget, forget);
    }
    return delivery;
  }

  async cancel(sessionId: string): Promise<void> {
    this.deps.paused.add(sessionId);
    this.stopCounters.set(sessionId, (this.stopCounters.get(sessionId) ?? 0) + 1);
    await this.deps.invoke("computer_cancel", { sessionId });
  }

  resume(sessionId: string): void {
    this.deps.paused.delete(sessionId);
  }

  isPaused(sessionId: string): boolean {
    return this.deps.paused.has(sessionId);
  }

  private async deliver(sessionId: string, requestId: string): Promise<void> {
    const before = this.stopCounters.get(sessionId) ?? 0;
    const claim = await this.deps.claim(sessionId, requestId, this.deps.deviceId);
    let body: ResultBody;
    // A pause that arrived while the claim was out wins over the operation.
    if ((this.stopCounters.get(sessionId) ?? 0) !== before) {
      body = { token: claim.token, result: { ...refusal } };
    } else {
      try {
        const value = await this.deps.invoke("computer_request", {
          sessionId,
          requestId,
          operation: claim.operation,
          arguments: claim.arguments,
        });
        body = { token: claim.token, result: value ?? null };
      } catch (error) {
        body = { token: claim.token, result: {}, error: failureText(error).slice(0, errorTextLimit) };
      }
    }
    for (let attempt = 0; ; attempt++) {
      try {
        await this.deps.postResult(sessionId, requestId, body);
        return;
      } catch (error) {
        if (attempt >= 2 || (error instanceof ApiError && error.status < 500)) throw error;
        await this.deps.sleep(300 * (attempt + 1));
      }
    }
  }
}

function localStorageOrNull(): Storage | null {
  try {
    return typeof localStorage === "undefined" ? null : localStorage;
  } catch {
    return null;
  }
}

function newDeviceId(): string {
  if (typeof crypto !== "undefined" && typeof crypto.randomUUID === "function") return crypto.randomUUID();
  return "00000000-0000-4000-8000-" + Math.random().toString(16).slice(2, 14).padEnd(12, "0");
}

const pausedSessions = new PausedSessions(localStorageOrNull());

export const computerDispatcher = new ComputerRequestDispatcher({
  deviceId: newDeviceId(),
  claim: (s, r, deviceId) => api.post<ClaimReply>(`/harness/sessions/${enc(s)}/computer/${enc(r)}/claim`, { device_id: deviceId }),
  postResult: async (s, r, body) => {
    await api.post(`/harness/sessions/${enc(s)}/computer/${enc(r)}/result`, body);
  },
  invoke: (command, args) => invokeCommand(command, args),
  sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
  paused: pausedSessions,
});

/** Gone (404) or claimed elsewhere (409) ends quietly; everything else is the caller's to show. */
export async function deliverComputerRequest(sessionId: string, requestId: string): Promise<void> {
  if (!isDesktopHost()) return;
  try {
    await computerDispatcher.respond(sessionId, requestId);
  } catch (error) {
    if (error instanceof ApiError && (error.status === 404 || error.status === 409)) return;
    throw error;
  }
}

export async function pauseComputerSession(sessionId: string): Promise<void> {
  pausedSessions.add(sessionId);
  if (isDesktopHost()) await computerDispatcher.cancel(sessionId);
}

export function resumeComputerSession(sessionId: string): void {
  pausedSessions.delete(sessionId);
  computerDispatcher.resume(sessionId);
}

export function isComputerSessionPaused(sessionId: string): boolean {
  return pausedSessions.has(sessionId);
}

// ---------------------------------------------------------------------------------------------
// The watcher stream: requests of every session, also when no session screen is open.

export interface WatcherEvent {
  enabled?: boolean;
  pending?: { session_id?: unknown; request_id?: unknown }[];
  stopped?: unknown[];
}

export interface WatcherDeps {
  connect(onEvent: (value: unknown) => void, signal: AbortSignal): Promise<void>;
  deliver(sessionId: string, requestId: string): Promise<void>;
  pause(sessionId: string): Promise<void> | void;
  log(level: "warn", text: string): void;
  retryDelay?(attempt: number): number;
}

/** Runs until aborted or told the feature is off; on abort pauses every session it saw. */
export async function runDesktopTaskWatcher(signal: AbortSignal, deps: WatcherDeps): Promise<void> {
  const seen = new Set<string>();
  const inFlight = new Map<string, number>();
  const settle = (sessionId: string) => {
    const left = (inFlight.get(sessionId) ?? 1) - 1;
    if (left > 0) inFlight.set(sessionId, left);
    else inFlight.delete(sessionId);
  };
  const onAbort = () => {
    for (const id of seen) void Promise.resolve(deps.pause(id)).catch(() => undefined);
  };
  signal.addEventListener("abort", onAbort, { once: true });

  const onEvent = (event: WatcherEvent) => {
    for (const id of Array.isArray(event.stopped) ? event.stopped : []) {
      if (typeof id === "string" && inFlight.has(id)) void Promise.resolve(deps.pause(id)).catch(() => undefined);
    }
    for (const entry of Array.isArray(event.pending) ? event.pending : []) {
      const sessionId = entry?.session_id;
      const requestId = entry?.request_id;
      if (typeof sessionId !== "string" || typeof requestId !== "string") continue;
      seen.add(sessionId);
      inFlight.set(sessionId, (inFlight.get(sessionId) ?? 0) + 1);
      deps
        .deliver(sessionId, requestId)
        .catch((error) => deps.log("warn", "Desktop task delivery: " + failureText(error)))
        .finally(() => settle(sessionId));
    }
  };

  try {
    await runLiveStream<WatcherEvent>({
      signal,
      connect: async (deliver, outer) => {
        // The feature-off event ends the run even when the service keeps the reply open.
        const connection = new AbortController();
        const stop = () => connection.abort();
        outer.addEventListener("abort", stop, { once: true });
        try {
          await deps.connect((value) => {
            if (typeof value !== "object" || value === null) return;
            deliver(value as WatcherEvent);
            if ((value as WatcherEvent).enabled === false) connection.abort();
          }, connection.signal);
        } finally {
          outer.removeEventListener("abort", stop);
        }
      },
      onEvent,
      terminal: (event) => event.enabled === false,
      retryable: (error) => !(error instanceof ApiError && error.status < 500),
      maxRetries: Number.POSITIVE_INFINITY,
      retryDelay: deps.retryDelay,
    });
  } catch (error) {
    if (!signal.aborted) deps.log("warn", "Desktop task connection: " + failureText(error));
  }
}

export function startDesktopTaskWatcher(): () => void {
  const controller = new AbortController();
  void runDesktopTaskWatcher(controller.signal, {
    connect: (onEvent, signal) => api.streamGet("/harness/computer/stream", onEvent, signal),
    deliver: deliverComputerRequest,
    pause: pauseComputerSession,
    log: (level, text) => platform().log(level, text),
  });
  return () => controller.abort();
}

// ---------------------------------------------------------------------------------------------
// Screen observations.

export interface SnapshotIdentifier {
  kind: string;
  value: string;
  verified: boolean;
}

export interface UiSnapshotLike {
  application?: string | null;
  window_title?: string | null;
  screenshot_hash?: string | null;
  verified_identifier_kinds?: string[] | null;
  nodes?: { value?: string | null; name?: string | null }[] | null;
  ocr_blocks?: { text?: string | null }[] | null;
}

export const screenTextLimit = 60000;
export const truncationMarker = "…[truncated: screen text exceeded the 60,000-character limit]";

export function screenText(snapshot: UiSnapshotLike): string {
  const lines: string[] = [];
  for (const node of snapshot.nodes ?? []) {
    const value = typeof node?.value === "string" ? node.value.trim() : "";
    const name = typeof node?.name === "string" ? node.name.trim() : "";
    if (value) lines.push(value);
    else if (name) lines.push(name);
  }
  const ocr = (snapshot.ocr_blocks ?? [])
    .map((b) => (typeof b?.text === "string" ? b.text.trim() : ""))
    .filter(Boolean)
    .join(" ");
  if (ocr) lines.push(ocr);
  const text = lines.join("\n");
  if (text.length <= screenTextLimit) return text;
  return text.slice(0, screenTextLimit - truncationMarker.length - 1) + "\n" + truncationMarker;
}

const identifierKeys: Record<string, "name" | "dob" | "identifier"> = {
  name: "name",
  dob: "dob",
  mrn: "identifier",
  nhs_number: "identifier",
};

export function verifiedIdentifiers(
  identifiers: SnapshotIdentifier[],
  verifiedKinds: string[] | null | undefined,
): Partial<Record<"name" | "dob" | "identifier", string>> | null {
  const kinds = new Set(verifiedKinds ?? []);
  const out: Partial<Record<"name" | "dob" | "identifier", string>> = {};
  for (const id of identifiers) {
    const key = identifierKeys[id.kind];
    if (!key || !kinds.has(id.kind) || key in out) continue;
    out[key] = id.value;
  }
  return Object.keys(out).length ? out : null;
}

export function patientIdentifiers(patient: { full_name?: unknown; identifier?: unknown; date_of_birth?: unknown }): SnapshotIdentifier[] {
  const out: SnapshotIdentifier[] = [];
  const add = (kind: string, value: unknown) => {
    if (typeof value === "string" && value) out.push({ kind, value, verified: false });
  };
  add("name", patient.full_name);
  add("mrn", patient.identifier);
  add("dob", patient.date_of_birth);
  return out;
}

export type ObservationOutcome =
  | { posted: true }
  | { posted: false; reason: "not_desktop" | "stale" }
  | { posted: false; reason: "capture_failed" | "post_failed"; message: string };

export interface ObservationDeps {
  desktop: boolean;
  getPatient(patientId: string): Promise<{ full_name?: unknown; identifier?: unknown; date_of_birth?: unknown }>;
  capture(args: { patientId: string; identifiers: SnapshotIdentifier[]; section: null }): Promise<UiSnapshotLike>;
  post(sessionId: string, body: Record<string, unknown>): Promise<void>;
}

export async function observeScreen(
  deps: ObservationDeps,
  sessionId: string,
  requestId: string,
  patientId: string | null | undefined,
): Promise<ObservationOutcome> {
  if (!deps.desktop) return { posted: false, reason: "not_desktop" };
  let identifiers: SnapshotIdentifier[] = [];
  if (patientId) {
    try {
      identifiers = patientIdentifiers(await deps.getPatient(patientId));
    } catch {
      identifiers = [];
    }
  }
  let snapshot: UiSnapshotLike;
  try {
    snapshot = await deps.capture({ patientId: patientId ?? "", identifiers, section: null });
  } catch (error) {
    return { posted: false, reason: "capture_failed", message: failureText(error) };
  }
  const str = (v: unknown) => (typeof v === "string" ? v : "");
  try {
    await deps.post(sessionId, {
      request_id: requestId,
      foreground_app: str(snapshot?.application).slice(0, 200),
      window_title: str(snapshot?.window_title).slice(0, 500),
      ax_text: screenText(snapshot ?? {}),
      patient_identifiers: verifiedIdentifiers(identifiers, snapshot?.verified_identifier_kinds),
      screenshot_hash: str(snapshot?.screenshot_hash).slice(0, 128),
    });
  } catch (error) {
    if (error instanceof ApiError && error.status === 404) return { posted: false, reason: "stale" };
    return { posted: false, reason: "post_failed", message: failureText(error) };
  }
  return { posted: true };
}

export function postScreenObservation(
  sessionId: string,
  requestId: string,
  patientId: string | null | undefined,
): Promise<ObservationOutcome> {
  return observeScreen(
    {
      desktop: isDesktopHost(),
      getPatient: (id) => api.get(`/patients/${enc(id)}`),
      capture: (args) => invokeCommand<UiSnapshotLike>("operator_capture_snapshot", { ...args }),
      post: async (s, body) => {
        await api.post(`/harness/sessions/${enc(s)}/screen-observation`, body);
      },
    },
    sessionId,
    requestId,
    patientId,
  );
}

export interface NoticeCard {
  title: string;
  body: string;
  bullets: string[];
}

/** The transcript notice for an observation that failed where the user can act on it. */
export function observationNotice(outcome: ObservationOutcome): NoticeCard | null {
  if (outcome.posted) return null;
  if (outcome.reason === "capture_failed")
    return {
      title: "Couldn't capture the screen",
      body: "Quorval asked to look at your screen, but the desktop capture failed — nothing was read or sent. The request will time out on the server.",
      bullets: ["Check Accessibility permission for Quorval in System Settings."],
    };
  if (outcome.reason === "post_failed")
    return {
      title: "Couldn't capture the screen",
      body: "The screen was captured but the observation could not be sent — nothing reached this chat. The request will time out on the server.",
      bullets: [outcome.message],
    };
  return null;
}
