import type { SessionEvent, TranscriptItem } from "../agentSession";

type Json = Record<string, unknown>;
const str = (v: unknown): string | null => (typeof v === "string" && v ? v : null);

const joinValues = (values: string[]) =>
  values.length <= 1 ? (values[0] ?? "") : values.slice(0, -1).join(", ") + " and " + values[values.length - 1];
const listOf = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === "string" && !!x) : []);

/** The session drove a browser: its page can be shown beside the conversation. */
export function hasBrowserEvents(items: TranscriptItem[]): boolean {
  return items.some((i) => i.kind === "event" && /^browser_|^page_|^navigate/.test(i.event.type));
}

/** The sentence of a workflow event, or null for other events. */
export function workflowText(event: SessionEvent, dryRun = false): string | null {
  switch (event.type) {
    case "workflow_step_finished": {
      const result = (event.result ?? {}) as Json;
      const parts: string[] = [];
      const branch = str(result.branch);
      parts.push(str(result.summary) ?? (branch ? branch + (str(result.why) ? " — " + result.why : "") : "Step done."));
      const missing = listOf(result.not_captured ?? event.not_captured);
      if (missing.length) {
        let s = "Couldn't get " + joinValues(missing) + ", and said so rather than filling" + (missing.length > 1 ? " them" : " it") + " in.";
        if (dryRun || event.dry_run === true)
          s += " This is a rehearsal, so later steps read a placeholder — they have not been proven against a real value.";
        parts.push(s);
      }
      const unreported = listOf(result.unreported ?? event.unreported);
      if (unreported.length)
        parts.push(
          "This step never reported " + joinValues(unreported) + ", which a later step reads. Steps after this one ran without " +
            (unreported.length > 1 ? "them" : "it") + ".",
        );
      return parts.join(" ");
    }
    case "workflow_steps_skipped": {
      const steps = Array.isArray(event.steps) ? (event.steps as unknown[]) : [];
      const named = steps.map((s) => {
        if (typeof s === "number") return String(s);
        const o = (s ?? {}) as Json;
        return String(o.index ?? "") + (str(o.title) ? " (" + o.title + ")" : "");
      });
      const to = str(event.to);
      return (named.length > 1 ? "Steps " : "Step ") + joinValues(named) + " not run — this branch goes" + (to ? " to " + to : " elsewhere") + ".";
    }
    case "workflow_awaiting_external":
      return (
        "Waiting on the outside world to finish this step" + (str(event.reference) ? " (" + event.reference + ")" : "") +
        ". The run picks itself up when the outcome arrives — nothing more is needed from you now."
      );
    case "workflow_awaiting_signoff":
      return (
        "Waiting for you to sign off on “" + (str(event.title) ?? "this step") + "”" + (str(event.ask) ? " — " + event.ask : "") +
        ". Nothing after this step runs until you decide."
      );
    case "workflow_signoff_rejected":
      return (
        "“" + (str(event.title) ?? "This step") + "” was not approved, so the run stopped here" +
        (str(event.reason) ? " — " + event.reason : "") + ". Nothing after it ran."
      );
    case "workflow_completed": {
      const unreported = listOf(event.unreported);
      if ((event.dry_run === true || dryRun) && unreported.length)
        return (
          "Every step ran, but " + joinValues(unreported) +
          " went unreported, so later steps worked from nothing. This rehearsal doesn't count towards publishing — fix the steps that skipped " +
          (unreported.length > 1 ? "those values" : "that value") + " and rehearse again."
        );
      return "Every step of this workflow finished.";
    }
    case "workflow_cancelled": {
      const index = event.index ?? event.after_step;
      const total = event.total ?? event.step_count;
      return "Stopped at your request" + (index != null && total != null ? " — after step " + index + " of " + total : "") + ". Steps already run keep what they recorded.";
    }
    case "workflow_failed":
      return str(event.error) ?? "A step failed and the run stopped.";
    default:
      return null;
  }
}

const browserOutcomes: Record<string, string> = {
  tab_limit: "Browser tab limit reached — no new tab opened",
  timeout: "Page timed out — check what loaded before continuing",
  unreachable: "Couldn't connect to this website",
  navigation_blocked: "Navigation blocked — page not opened",
  dialog_blocked: "Stayed on the page — a dialog blocked navigation",
  not_sent: "Browser action not sent — check the page",
  page_changed: "Page changed — stopped before this action",
  confirmation_missing: "Expected confirmation not found",
};

/** The fixed outcome line of a tool result, or null when the result speaks for itself. */
export function resultOutcome(result: SessionEvent): string | null {
  const text = typeof result.result === "string" ? result.result : typeof result.text === "string" ? result.text : "";
  if (text.startsWith("Denied:")) return "Action not approved — not performed";
  if (text.startsWith("Skipped:")) return "Step skipped";
  const status = str(result.status) ?? str((result.result as Json | null)?.status as unknown);
  if (status === "refused") return "App action refused — no input sent";
  if (status === "uncertain") return "App action outcome unknown — inspect before continuing";
  if (status === "interrupted" || status === "error") return "App step interrupted — check the app";
  const outcome = str(result.outcome) ?? str((result.result as Json | null)?.outcome as unknown);
  return outcome ? (browserOutcomes[outcome] ?? null) : null;
}

export interface StepRow {
  kind: "step";
  id: string;
  call: SessionEvent;
  result: SessionEvent | null;
  speaker: string;
  standalone: boolean;
  link: string | null;
}
export type Row =
  | { kind: "item"; item: TranscriptItem }
  | StepRow
  | { kind: "worklog"; id: string; steps: StepRow[] };

const callId = (e: SessionEvent) => str(e.call_id) ?? str(e.tool_call_id) ?? str(e.id);
const toolName = (e: SessionEvent) => str(e.name) ?? str(e.tool) ?? str(e.tool_name) ?? "tool";

function stepLink(call: SessionEvent, result: SessionEvent | null): string | null {
  const name = toolName(call);
  if (name === "google_drive__choose_files" && !result) return "Choose from Google Drive";
  if (/ehr.*(write|propose)|propose.*ehr/.test(name) && !result) return "Review the proposed actions";
  return null;
}

function failed(result: SessionEvent | null): boolean {
  if (!result) return false;
  if (result.is_error === true || result.error) return true;
  const outcome = resultOutcome(result);
  return outcome !== null;
}

/**
 * Tool calls and their results become step rows; runs of ordinary steps of one speaker fold into
 * one work-log row so the conversation stays readable.
 */
export function buildRows(items: TranscriptItem[]): Row[] {
  const results = new Map<string, SessionEvent>();
  const calls = new Set<string>();
  for (const item of items) {
    if (item.kind !== "event") continue;
    const id = callId(item.event);
    if (!id) continue;
    if (item.event.type === "tool_result") results.set(id, item.event);
    else if (item.event.type === "tool_call") calls.add(id);
  }
  const rows: Row[] = [];
  let run: StepRow[] = [];
  const flush = () => {
    if (run.length === 1) rows.push(run[0]);
    else if (run.length > 1) rows.push({ kind: "worklog", id: "log-" + run[0].id, steps: run });
    run = [];
  };
  for (const item of items) {
    if (item.kind === "event" && item.event.type === "tool_result") {
      const id = callId(item.event);
      if (id && calls.has(id)) continue;
    }
    if (item.kind === "event" && item.event.type === "tool_call") {
      const id = callId(item.event);
      const result = id ? (results.get(id) ?? null) : null;
      const link = stepLink(item.event, result);
      const standalone = !result || failed(result) || item.event.needs_user === true || link !== null;
      const step: StepRow = { kind: "step", id: item.id, call: item.event, result, speaker: item.speaker?.id ?? "", standalone, link };
      if (standalone) {
        flush();
        rows.push(step);
      } else {
        if (run.length && run[0].speaker !== step.speaker) flush();
        run.push(step);
      }
      continue;
    }
    flush();
    rows.push({ kind: "item", item });
  }
  flush();
  return rows;
}

/** A present and a past form of a tool's label. */
export function stepLabel(call: SessionEvent, done: boolean): string {
  const name = toolName(call).replace(/^.*__/, "");
  const known: Record<string, [string, string]> = {
    read_page: ["Reading the page", "Read the page"],
    navigate: ["Opening a page", "Opened a page"],
    click: ["Clicking", "Clicked"],
    type: ["Typing", "Typed"],
    screenshot: ["Looking at the page", "Looked at the page"],
    search: ["Searching", "Searched"],
    read_file: ["Reading a file", "Read a file"],
    write_file: ["Writing a file", "Wrote a file"],
  };
  const forms = known[name];
  if (forms) return done ? forms[1] : forms[0];
  const plain = name.replace(/[_-]+/g, " ").trim();
  return plain ? plain[0].toUpperCase() + plain.slice(1) : "Step";
}

export const replyQuoteLimit = 280;

/** The head a reply puts before what the user types. */
export function replyQuote(text: string): string {
  let collapsed = text.replace(/\s+/g, " ").trim();
  const chars = Array.from(collapsed);
  if (chars.length > replyQuoteLimit) collapsed = chars.slice(0, replyQuoteLimit - 1).join("") + "…";
  return "> " + collapsed + "\n\n";
}

/** A user message that opens with quoted lines and an empty line: the quotation and the rest. */
export function splitQuote(text: string): { quote: string | null; body: string } {
  const lines = text.split("\n");
  let n = 0;
  while (n < lines.length && lines[n].startsWith(">")) n++;
  if (n === 0 || n >= lines.length || lines[n] !== "") return { quote: null, body: text };
  const quote = lines.slice(0, n).map((l) => l.replace(/^> ?/, "")).join("\n");
  return { quote, body: lines.slice(n + 1).join("\n") };
}

/** The export's file name: the service's only when it is plainly safe for the file system. */
export function exportFileName(disposition: string | null, format: "pdf" | "markdown"): string {
  const fallback = "plavex-transcript" + (format === "pdf" ? ".pdf" : ".md");
  if (!disposition) return fallback;
  const m = /filename\*?=(?:UTF-8'')?("?)([^";]*)\1/i.exec(disposition);
  const name = m?.[2] ?? "";
  return /^[A-Za-z0-9_.-]+$/.test(name) && !/^\.+$/.test(name) ? name : fallback;
}

export function exportToast(kind: "copy" | "saved" | "exported", redacted: boolean, fileName = ""): string {
  const head = kind === "copy" ? "Transcript copied" : kind === "saved" ? "Saved " + fileName : "Transcript exported";
  return head + " (" + (redacted ? "patient details redacted" : "patient details included") + ").";
}

const pinKey = (sessionId: string) => "quorval.pins." + sessionId;

export function readPins(sessionId: string): string[] {
  try {
    const raw = JSON.parse(localStorage.getItem(pinKey(sessionId)) ?? "[]");
    return Array.isArray(raw) ? raw.filter((x): x is string => typeof x === "string") : [];
  } catch {
    return [];
  }
}

export function writePins(sessionId: string, pins: string[]): void {
  try {
    localStorage.setItem(pinKey(sessionId), JSON.stringify(pins));
  } catch {
    // Storage full or blocked: the pins last for this view only.
  }
}

/** Where each match of `query` begins, case-insensitively, across the shown messages. */
export function findMatches(texts: string[], query: string): { index: number; at: number }[] {
  const q = query.trim().toLowerCase();
  if (!q) return [];
  const out: { index: number; at: number }[] = [];
  texts.forEach((t, index) => {
    const lower = t.toLowerCase();
    for (let at = lower.indexOf(q); at >= 0; at = lower.indexOf(q, at + q.length)) out.push({ index, at });
  });
  return out;
}

/** The question card's answered state: a user message came after it. */
export function answeredQuestions(items: TranscriptItem[]): Set<string> {
  const answered = new Set<string>();
  let open: string[] = [];
  for (const item of items) {
    if (item.kind === "event" && item.event.type === "question") open.push(item.id);
    else if (item.kind === "user") {
      for (const id of open) answered.add(id);
      open = [];
    }
  }
  return answered;
}

export function autonomyLabel(mode: string | null): string | null {
  if (!mode) return null;
  if (mode === "ask") return "Check with me";
  if (mode === "accept_edits") return "Just handle it";
  return mode.replace(/_/g, " ");
}
