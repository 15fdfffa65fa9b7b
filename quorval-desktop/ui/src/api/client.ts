import { platform } from "../platform/platform";
import { appConfig } from "./config";
import { ApiError, apiErrorFromBody } from "./errors";
import { EventStreamParser, JsonLineSplitter, frameValues } from "./eventStream";
import { eventSocket } from "./eventSocket";
import { gatewayFailure, markReachable, markUnreachable } from "./reachability";
import { readStreamWithStall } from "./streams";

let token: string | null = null;
let unauthorizedHandler: ((sentWith: string | null) => void) | null = null;
// The session token each reply's request carried: a 401 to a request of an earlier session (one
// still under way when its user signed out) must not end the session that followed it.
const sentWith = new WeakMap<Response, string | null>();

function fetchWithSession(url: string, init: RequestInit): Promise<Response> {
  const carried = token;
  return platform()
    .fetch(url, init)
    .then((res) => {
      sentWith.set(res, carried);
      return res;
    });
}

export function setSessionToken(next: string | null): void {
  token = next;
  if (next) eventSocket.connect(next);
  else eventSocket.disconnect();
}

export function sessionToken(): string | null {
  return token;
}

/** `handler` hears every 401 reply, with the session token its request carried. */
export function setUnauthorizedHandler(handler: ((sentWith: string | null) => void) | null): void {
  unauthorizedHandler = handler;
}

export type StreamMeta =
  | { type: "open" }
  | { type: "frame"; id?: string; event: string; lastEventId: string }
  | { type: "comment"; text: string }
  | { type: "retry"; ms: number };

function headers(json: boolean, extra?: Record<string, string>): Record<string, string> {
  const h: Record<string, string> = { "X-Client-Type": appConfig.clientType };
  if (json) h["Content-Type"] = "application/json";
  if (token) h["Authorization"] = `Bearer ${token}`;
  return { ...h, ...extra };
}

async function failure(res: Response): Promise<ApiError> {
  let body: unknown = {};
  try {
    body = await res.json();
  } catch {
    body = {};
  }
  const error = apiErrorFromBody(res.status, body);
  if (res.status === 401) unauthorizedHandler?.(sentWith.has(res) ? (sentWith.get(res) ?? null) : token);
  return error;
}

/** Every reply tells whether the service can be reached; the app-wide banner follows it. */
export function noteReachability<T extends Response>(request: Promise<T>, signal?: AbortSignal): Promise<T> {
  return request.then(
    (res) => {
      if (gatewayFailure(res.status, res.headers?.get("Content-Type"))) markUnreachable();
      else markReachable();
      return res;
    },
    (error: unknown) => {
      if (!signal?.aborted && !(error instanceof DOMException && error.name === "AbortError")) markUnreachable();
      throw error;
    },
  );
}

/** How a write goes out. */
export interface WriteOptions {
  /**
   * Sent as the "Idempotency-Key" header: the service answers a repeat of the same request with
   * the same key with the first one's answer instead of doing it again (a retry after a lost
   * reply). A service that does not know the header does the write as it would without it.
   */
  idempotencyKey?: string;
}

async function send(method: string, path: string, body?: unknown, signal?: AbortSignal, options?: WriteOptions): Promise<Response> {
  const json = body !== undefined;
  return noteReachability(
    fetchWithSession(appConfig.apiBaseUrl + path, {
      method,
      headers: headers(json, options?.idempotencyKey ? { "Idempotency-Key": options.idempotencyKey } : undefined),
      body: json ? JSON.stringify(body) : undefined,
      signal,
    }),
    signal,
  );
}

async function parse<T>(res: Response): Promise<T> {
  if (!res.ok) throw await failure(res);
  if (res.status === 204) return undefined as T;
  return (await res.json()) as T;
}

async function binary(res: Response): Promise<{ blob: Blob; headers: Headers }> {
  if (!res.ok) throw await failure(res);
  return { blob: await res.blob(), headers: res.headers };
}

/** How long a read that everything else waits on may take before it counts as failed. */
export const readDeadlineMs = 10_000;

/** A read the service did not answer within its deadline (it was given up, not refused). */
export class ReadDeadlineError extends Error {
  constructor() {
    super("The service did not answer in time.");
    this.name = "ReadDeadlineError";
  }
}

export const isReadDeadline = (error: unknown): boolean => error instanceof ReadDeadlineError;

/** A GET given up after `deadlineMs` (or when `signal` aborts): a hung service fails it, never holds it. */
async function getWithin<T>(path: string, deadlineMs: number, signal?: AbortSignal): Promise<T> {
  const abort = new AbortController();
  let late = false;
  const timer = setTimeout(() => {
    late = true;
    abort.abort();
  }, deadlineMs);
  const onAbort = () => abort.abort();
  if (signal?.aborted) abort.abort();
  signal?.addEventListener("abort", onAbort, { once: true });
  try {
    // The body is read under the same deadline: a head answered and a body held is a hang too.
    return await send("GET", path, undefined, abort.signal).then(parse<T>);
  } catch (error) {
    throw late ? new ReadDeadlineError() : error;
  } finally {
    clearTimeout(timer);
    signal?.removeEventListener("abort", onAbort);
  }
}

export const api = {
  get: <T = unknown>(path: string, signal?: AbortSignal) => send("GET", path, undefined, signal).then(parse<T>),
  getWithin,
  post: <T = unknown>(path: string, body?: unknown, options?: WriteOptions) => send("POST", path, body, undefined, options).then(parse<T>),
  put: <T = unknown>(path: string, body?: unknown, options?: WriteOptions) => send("PUT", path, body, undefined, options).then(parse<T>),
  patch: <T = unknown>(path: string, body?: unknown, options?: WriteOptions) => send("PATCH", path, body, undefined, options).then(parse<T>),
  delete: <T = unknown>(path: string) => send("DELETE", path).then(parse<T>),

  async upload<T = unknown>(path: string, formData: FormData): Promise<T> {
    const res = await noteReachability(
      fetchWithSession(appConfig.apiBaseUrl + path, {
        method: "POST",
        headers: headers(false),
        body: formData,
      }),
    );
    // An upload that answers with no content (an install) succeeded; it is not a failure to read.
    return parse<T>(res);
  },

  async stream(path: string, body: unknown, onJson: (value: unknown) => void, signal?: AbortSignal): Promise<void> {
    const res = await send("POST", path, body, signal);
    if (!res.ok || !res.body) throw await failure(res);
    const decoder = new TextDecoder();
    const lines = new JsonLineSplitter(onJson);
    const reader = res.body.getReader();
    try {
      for (;;) {
        const { done, value } = await reader.read();
        if (done) break;
        lines.feed(decoder.decode(value, { stream: true }));
      }
      lines.feed(decoder.decode());
    } finally {
      reader.releaseLock();
    }
  },

  getBinary: (path: string) =>
    fetchWithSession(appConfig.apiBaseUrl + path, { method: "GET", headers: headers(false) })
      .then(binary),

  postBinary: (path: string, body: unknown) => send("POST", path, body).then(binary),

  async streamGet(
    path: string,
    onJson: (value: unknown) => void,
    signal?: AbortSignal,
    options: { lastEventId?: string; onMeta?: (meta: StreamMeta) => void } = {},
  ): Promise<void> {
    const extra: Record<string, string> = {};
    if (options.lastEventId) extra["Last-Event-ID"] = options.lastEventId;
    const res = await fetchWithSession(appConfig.apiBaseUrl + path, {
      method: "GET",
      headers: headers(false, extra),
      signal,
    });
    if (!res.ok || !res.body) throw await failure(res);
    const onMeta = options.onMeta ?? (() => undefined);
    onMeta({ type: "open" });
    const parser: EventStreamParser = new EventStreamParser(
      {
        onFrame: (frame) => {
          onMeta({ type: "frame", id: frame.id, event: frame.event, lastEventId: parser.lastEventId });
          for (const value of frameValues(frame.data)) onJson(value);
        },
        onComment: (text) => onMeta({ type: "comment", text }),
        onRetry: (ms) => onMeta({ type: "retry", ms }),
      },
      true,
    );
    const decoder = new TextDecoder();
    await readStreamWithStall(res.body, (chunk) => parser.feed(decoder.decode(chunk, { stream: true })), signal);
    parser.feed(decoder.decode());
  },
};
