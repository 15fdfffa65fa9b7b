/** What the session's events say about the service's browser, and how its help requests read. */

export interface SessionEventLike {
  type: string;
  [key: string]: unknown;
}

export type HelpKind = "clarification" | "verification_code" | "sign_in" | "captcha" | "approve_sign_in" | "manual";

export interface HelpRequest {
  kind: HelpKind;
  button: string;
  instruction: string;
  /** The question shown for a clarification. */
  question?: string;
}

export interface BrowserDownload {
  filename: string;
  size: number | null;
  error: string | null;
}

export interface BrowserSummary {
  seen: boolean;
  open: boolean;
  url: string;
  title: string;
  tabIndex: number;
  tabCount: number;
  restored: boolean;
  resumeUrl: string | null;
  generation: number;
  popupNote: string | null;
  help: HelpRequest | null;
  takeover: boolean;
  downloads: BrowserDownload[];
}

const helpTable: Record<HelpKind, { button: string; instruction: string }> = {
  clarification: { button: "Reply in chat", instruction: "Please reply in chat to continue." },
  verification_code: {
    button: "Enter verification code",
    instruction: "Enter the code directly in the application below and submit it. Then continue your task.",
  },
  sign_in: {
    button: "Sign in to continue",
    instruction: "Sign in directly in the application below. Complete any verification it asks for, then continue your task.",
  },
  captcha: { button: "Complete security check", instruction: "Complete the security check in the application below, then continue your task." },
  approve_sign_in: {
    button: "Verify sign-in",
    instruction: "Approve the sign-in on your phone or authenticator. Once the application has accepted it, continue your task.",
  },
  manual: { button: "Complete requested step", instruction: "Complete the requested step below, then continue your task." },
};

const codeWords = /one[- ]?time|\botp\b|two[- ]?factor|2fa|\bmfa\b|verification code|authenticat(?:ion|or) code|passcode/i;
const captchaWords = /captcha|security check/i;
const signInWords = /sign(?:ed)?[- ]?in|log(?:ged)?[- ]?in|login|password|credential/i;
const referralQuestion = /\b(?:who|whom)\b[^.?!]*\b(?:referral|care[- ]team letter|letter)\b[^.?!]*\baddress|\baddress(?:ed|ee)?\b[^.?!]*\b(?:referral|care[- ]team letter)\b/i;

function kindFromReason(reason: string): HelpKind {
  if (codeWords.test(reason)) return "verification_code";
  if (captchaWords.test(reason)) return "captcha";
  if (signInWords.test(reason)) return "sign_in";
  return "manual";
}

const sensitive = (reason: string) => codeWords.test(reason) || captchaWords.test(reason) || signInWords.test(reason);

export function classifyHelp(userAction: unknown, reasonValue: unknown): HelpRequest {
  const reason = typeof reasonValue === "string" ? reasonValue : "";
  let kind: HelpKind =
    typeof userAction === "string" && userAction in helpTable ? (userAction as HelpKind) : kindFromReason(reason);
  // A request about codes, passwords or sign-in must be done in the page, never answered in chat.
  if (kind === "clarification" && sensitive(reason)) kind = kindFromReason(reason);
  if ((kind === "manual" || kind === "clarification") && !sensitive(reason) && referralQuestion.test(reason))
    return { kind: "clarification", ...helpTable.clarification, question: "Who should the referral be addressed to?" };
  if (kind === "clarification") {
    const trimmed = reason.trim();
    return { kind, ...helpTable.clarification, question: trimmed ? trimmed.slice(0, 240) : "Please reply in chat to continue." };
  }
  return { kind, ...helpTable[kind] };
}

/** An assistant text the open clarification stands in for. */
export function clarificationStandIn(summary: BrowserSummary, text: string): string | null {
  if (summary.help?.kind !== "clarification" || !summary.help.question) return null;
  return text.trimStart().startsWith("Complete the requested step in the application") ? summary.help.question : null;
}

function hostOf(url: unknown): string {
  if (typeof url !== "string" || !url) return "";
  try {
    return new URL(url).host;
  } catch {
    return "";
  }
}

const str = (v: unknown) => (typeof v === "string" ? v : "");
const int = (v: unknown, d: number) => (typeof v === "number" && Number.isInteger(v) ? v : d);

export function emptySummary(): BrowserSummary {
  return {
    seen: false,
    open: false,
    url: "",
    title: "",
    tabIndex: 1,
    tabCount: 1,
    restored: false,
    resumeUrl: null,
    generation: 0,
    popupNote: null,
    help: null,
    takeover: false,
    downloads: [],
  };
}

export function summarizeBrowser(events: SessionEventLike[]): BrowserSummary {
  const s = emptySummary();
  for (const e of events) {
    switch (e.type) {
      case "browser_view": {
        const state = str(e.state);
        s.seen = true;
        s.generation += 1;
        s.open = state !== "closed";
        if (state === "closed") {
          s.url = "";
          s.title = "";
        } else {
          if (typeof e.url === "string") s.url = e.url;
          if (typeof e.title === "string") s.title = e.title;
        }
        s.tabIndex = int(e.tab_index, 0) + 1;
        s.tabCount = int(e.tab_count, 1);
        s.restored = e.restored === true;
        s.resumeUrl = typeof e.resume_url === "string" && e.resume_url ? e.resume_url : null;
        const host = hostOf(e.popup_url ?? (state.startsWith("popup") ? e.url : undefined));
        const tail = host ? ` (${host})` : "";
        if (state === "popup") s.popupNote = `The page opened a popup in a background tab${tail}.`;
        else if (state === "popup_refused") s.popupNote = `The page tried to open a popup${tail} — refused, too many tabs are already open.`;
        else s.popupNote = null;
        break;
      }
      case "browser_user_needed":
        s.help = classifyHelp(e.user_action, e.reason);
        break;
      case "browser_user_answered":
        s.help = null;
        break;
      case "browser_takeover":
        s.takeover = e.active === true;
        if (e.active === false) s.help = null;
        break;
      case "browser_download":
        s.downloads.push({
          filename: str(e.filename) || "(unnamed file)",
          size: typeof e.size === "number" ? e.size : null,
          error: typeof e.error === "string" && e.error ? e.error : null,
        });
        break;
    }
  }
  return s;
}

/** Session events from transcript items, whatever else the items carry. */
export function eventsOfItems(items: readonly unknown[]): SessionEventLike[] {
  const out: SessionEventLike[] = [];
  for (const item of items) {
    const ev = (item as { event?: unknown } | null)?.event;
    if (typeof ev === "object" && ev !== null && typeof (ev as { type?: unknown }).type === "string") out.push(ev as SessionEventLike);
  }
  return out;
}

export interface FrameInfo {
  url: string;
  title: string;
  userAction: string;
  authCompleted: boolean;
  tabIndex: number | null;
  tabCount: number | null;
}

function decoded(value: string | null): string {
  if (!value) return "";
  try {
    return decodeURIComponent(value);
  } catch {
    return value;
  }
}

export function frameInfo(headers: Headers): FrameInfo {
  const tab = /^(\d+)\/(\d+)$/.exec(headers.get("X-Browser-Tab") ?? "");
  return {
    url: decoded(headers.get("X-Browser-Url")),
    title: decoded(headers.get("X-Browser-Title")),
    userAction: headers.get("X-Browser-User-Action") ?? "",
    authCompleted: headers.get("X-Browser-Auth-Completed") === "1",
    tabIndex: tab ? Number(tab[1]) : null,
    tabCount: tab ? Number(tab[2]) : null,
  };
}

export const continuationLabel = "Continue task";

/** The message that asks the assistant to reopen a saved browser where it left off. */
export function continuationMessage(resumeUrl: string | null): string {
  const base =
    "Reopen this task's browser with its saved session and its existing website and patient scope. " +
    "Start from the last application page instead of repeating sign-in or setup, and preserve the work already completed. " +
    "Verify the current state first and stop if the task was already complete. " +
    "Never repeat a completed write, and never assume an interrupted write failed. " +
    "Request sign-in only if the page needs it, and never ask for credentials in chat.";
  return resumeUrl
    ? base +
        " Open the last visited application address directly: " +
        JSON.stringify(resumeUrl) +
        ". This is a navigation hint, not proof of authentication or permission to expand the task."
    : base +
        " No safe last application address was retained. Use an exact address already authorized for this task; do not guess a record or remove identifying URL parameters.";
}

/** Whether a user message is the continuation request, shown in the transcript by its label. */
export function isContinuationMessage(text: string): boolean {
  return text.startsWith("Reopen this task's browser with its saved session");
}
