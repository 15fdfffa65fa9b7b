export class ApiError extends Error {
  readonly status: number;
  readonly code: string;
  readonly details: Record<string, unknown> | undefined;
  /** The message is the status's own sentence: the reply carried no words of the service's. */
  readonly fromStatus: boolean;

  constructor(status: number, code: string, message: string, details?: Record<string, unknown>, fromStatus = false) {
    super(message);
    this.name = "ApiError";
    this.status = status;
    this.code = code;
    this.details = details;
    this.fromStatus = fromStatus;
  }
}

export const unreachableSentence = "Quorval can’t reach the service right now. It will reconnect on its own.";
export const partUnavailableSentence = "The service could not answer this just now. Try again in a moment.";
/**
 * A 413 with no words of the service's (a proxy's page): the limit that refused the file is the
 * service's, which can be below the one a screen shows beside it (a 3 MB file under "up to 10.0 MB
 * each"). It names no size, so it never contradicts that hint.
 */
export const tooLargeSentence =
  "The service refused this file as too large: its own limit can be lower than the size shown here. Try a smaller file.";

/**
 * What a status says when the reply has no words of the service's (an empty body, or the HTML page
 * a proxy answers with): a proxy's upload limit (413) is not the one the page shows.
 */
export function statusOwnSentence(status: number): string {
  switch (status) {
    case 400:
    case 422:
      return "The service could not accept this request.";
    case 401:
      return "Your session has ended. Sign in again.";
    case 403:
      return "You don’t have access to this.";
    case 404:
      return "That item could not be found. It may have been removed.";
    case 408:
      return "The service took too long to answer. Try again.";
    case 409:
      return "This was changed elsewhere in the meantime. Reload and try again.";
    case 413:
      return tooLargeSentence;
    case 429:
      return "Too many requests just now. Wait a moment and try again.";
    case 502:
    case 503:
    case 504:
      return unreachableSentence;
  }
  if (status >= 500) return "The service ran into a problem. Try again.";
  return "The service could not carry out this request.";
}

type Json = Record<string, unknown>;

const isObject = (v: unknown): v is Json => typeof v === "object" && v !== null && !Array.isArray(v);

function fieldLabel(name: string): string {
  const spaced = name.replace(/_/g, " ");
  return spaced.charAt(0).toUpperCase() + spaced.slice(1);
}

function errorsText(errors: unknown): string | undefined {
  if (!Array.isArray(errors)) return undefined;
  const texts = errors
    .filter((e): e is Json => isObject(e) && typeof e.msg === "string")
    .slice(0, 3)
    .map((e) => {
      const msg = (e.msg as string).replace(/^Value error, /, "");
      const loc = Array.isArray(e.loc) ? e.loc : [];
      const field = [...loc].reverse().find((part) => typeof part === "string" && part !== "body") as string | undefined;
      return field ? `${fieldLabel(field)}: ${msg}` : msg;
    });
  return texts.length ? texts.join(". ") : undefined;
}

function detailText(detail: unknown): string | undefined {
  if (typeof detail === "string") return detail;
  if (Array.isArray(detail)) {
    const texts = detail
      .slice(0, 3)
      .map((e) => (isObject(e) && typeof e.msg === "string" ? e.msg : "Invalid request value"));
    return texts.length ? texts.join(". ") : undefined;
  }
  if (isObject(detail) && typeof detail.message === "string") return detail.message;
  return undefined;
}

function messageText(message: unknown): string | undefined {
  if (typeof message === "string") return message;
  if (isObject(message) && typeof message.message === "string") return message.message;
  return undefined;
}

/** Maps an error reply's parsed body (an unreadable body is `{}`) to an `ApiError`. */
export function apiErrorFromBody(status: number, body: unknown): ApiError {
  const b: Json = isObject(body) ? body : {};
  const own = errorsText(b.errors) ?? messageText(b.message) ?? detailText(b.detail);
  const code =
    typeof b.code === "string"
      ? b.code
      : isObject(b.detail) && typeof b.detail.code === "string"
        ? b.detail.code
        : "UNKNOWN_ERROR";
  const details = isObject(b.details) ? b.details : isObject(b.detail) ? b.detail : undefined;
  return new ApiError(status, code, own ?? statusOwnSentence(status), details, own === undefined);
}

export function isApiError(error: unknown): error is ApiError {
  return error instanceof ApiError;
}

export function isDenied(error: unknown): boolean {
  return isApiError(error) && (error.status === 403 || error.status === 404);
}

// Texts that are a protocol's words, not a sentence for a clinician: the client's own fallback, the
// bare reason phrases a web framework sends, and the browser's words for a failed connection.
const reasonPhrases =
  /^(request failed \(\d+\)|not found|internal server error|service unavailable|bad gateway|gateway time-?out|forbidden|unauthorized|not authenticated|bad request|method not allowed|unprocessable entity|too many requests|request entity too large|payload too large|content too large|conflict|failed to fetch|load failed|networkerror when attempting to fetch resource\.?|network ?error|typeerror: failed to fetch|[a-z_ ]{1,40} not found)$/i;

/** Whether a message is a protocol's wording rather than a sentence worth showing. */
export function isRawMessage(message: string): boolean {
  return reasonPhrases.test(message.trim());
}

function statusSentence(error: unknown): string | null {
  if (error instanceof TypeError) return unreachableSentence;
  if (!isApiError(error)) return null;
  // A reply in the service's own form came from the service: it is reachable, only this part of it
  // is not answering (no banner is raised and nothing reconnects for it). A proxy's page, an empty
  // body or the client's own fallback means the service itself could not be reached.
  if ([502, 503, 504].includes(error.status))
    return error.fromStatus || /^request failed \(\d+\)$/i.test(error.message.trim()) ? unreachableSentence : partUnavailableSentence;
  if (error.status === 429) return "Too many requests just now. Wait a moment and try again.";
  if (error.status === 413) return tooLargeSentence;
  if (error.status === 404) return "That item could not be found. It may have been removed.";
  if (error.status === 403) return "You don’t have access to this.";
  return null;
}

/**
 * The message a screen shows: an error object's message when it is a sentence, else the screen's
 * fallback (or, when the service could not be reached, a sentence saying so).
 */
export function errorMessage(error: unknown, fallback: string): string {
  const message = error instanceof Error ? error.message : "";
  if (message && !isRawMessage(message)) return message;
  const reached = statusSentence(error);
  // These two say more than any screen's fallback could.
  if (reached === unreachableSentence || reached === tooLargeSentence) return reached;
  return fallback || reached || "Something went wrong. Try again.";
}

/**
 * What failed, then why in plain words (the service's own sentence) or what to do: the one way a
 * screen words a failure. Protocol words, internal names and a script's own errors never reach it.
 */
export function errorSentence(what: string, error: unknown, next = "Try again."): string {
  const message = error instanceof Error && !(error instanceof TypeError) ? error.message : typeof error === "string" ? error : "";
  const own = message.trim() && !isRawMessage(message) ? message.trim() : "";
  const reason = own ? (/[.!?…]$/.test(own) ? own : own + ".") : (statusSentence(error) ?? next);
  return what ? `${what} ${reason}` : reason;
}

/**
 * The live transcription's reconnect line for the page: when the next attempt comes, without the
 * socket's or the token request's own words.
 */
export function reconnectSentence(detail: string): string {
  const next = /retry \d+ in ([\d.]+)s/.exec(detail);
  return next ? `Trying again in ${next[1]} s.` : "Trying again shortly.";
}

/** A failure as one line: a plain sentence as it is, an error-like object's message, else its text. */
export function failureText(error: unknown): string {
  if (typeof error === "string") return isRawMessage(error) ? "Something went wrong. Try again." : error;
  // DOMExceptions (a refused microphone) carry a message without always being Errors.
  if (error && typeof error === "object" && typeof (error as { message?: unknown }).message === "string") {
    const message = (error as { message: string }).message;
    if (!isRawMessage(message)) return message;
    return statusSentence(error) ?? "Something went wrong. Try again.";
  }
  return String(error);
}
