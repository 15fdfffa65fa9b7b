export class ApiError extends Error {
  readonly status: number;
  readonly code: string;
  readonly details: Record<string, unknown> | undefined;

  constructor(status: number, code: string, message: string, details?: Record<string, unknown>) {
    super(message);
    this.name = "ApiError";
    this.status = status;
    this.code = code;
    this.details = details;
  }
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
  const message =
    errorsText(b.errors) ?? messageText(b.message) ?? detailText(b.detail) ?? `Request failed (${status})`;
  const code =
    typeof b.code === "string"
      ? b.code
      : isObject(b.detail) && typeof b.detail.code === "string"
        ? b.detail.code
        : "UNKNOWN_ERROR";
  const details = isObject(b.details) ? b.details : isObject(b.detail) ? b.detail : undefined;
  return new ApiError(status, code, message, details);
}

export function isApiError(error: unknown): error is ApiError {
  return error instanceof ApiError;
}

export function isDenied(error: unknown): boolean {
  return isApiError(error) && (error.status === 403 || error.status === 404);
}

/** The message a screen shows: an error object's message, else the screen's fallback. */
export function errorMessage(error: unknown, fallback: string): string {
  return error instanceof Error && error.message ? error.message : fallback;
}

/** A failure as one line: a plain sentence as it is, an error-like object's message, else its text. */
export function failureText(error: unknown): string {
  if (typeof error === "string") return error;
  // DOMExceptions (a refused microphone) carry a message without always being Errors.
  if (error && typeof error === "object" && typeof (error as { message?: unknown }).message === "string")
    return (error as { message: string }).message;
  return String(error);
}
