import type { WorkerStatus } from "../platform/worker";
import { formatClockTime } from "../ui/format";

export type PresentationState = "needs_sign_in" | "connecting" | "offline" | "paused" | "needs_chrome" | "online";
export type Tone = "ok" | "warn" | "muted";

export interface StatusPresentation {
  state: PresentationState;
  label: string;
  detail: string;
  tone: Tone;
}

/** How the worker's status reads to the user; the first matching row wins. */
export function presentStatus(status: WorkerStatus): StatusPresentation {
  const running = status.running.length;
  const queued = typeof status.queue === "number" && status.queue > 0 ? status.queue : 0;
  if (status.state === "signed_out")
    return { state: "needs_sign_in", label: "Needs sign-in", detail: "Set up this computer so teammates can work here", tone: "warn" };
  if (status.state === "connecting") return { state: "connecting", label: "Connecting", detail: "Reaching Quorval…", tone: "muted" };
  if (status.state === "offline")
    return { state: "offline", label: "Offline", detail: "Work waits until this computer reconnects", tone: "muted" };
  if (status.state === "paused" || status.paused === true)
    return {
      state: "paused",
      label: "Paused",
      detail: running > 0 ? `Finishing ${running} running, taking no new work` : "Taking no new work",
      tone: "warn",
    };
  if (status.extension === "needs_chrome")
    return {
      state: "needs_chrome",
      label: "Needs Chrome",
      detail: "Open Chrome with the Quorval extension to work on websites",
      tone: "warn",
    };
  const parts: string[] = [];
  if (running > 0) parts.push(`${running} running`);
  if (queued > 0) parts.push(`${queued} queued`);
  return { state: "online", label: "Online", detail: parts.length ? parts.join(" · ") : "Ready for work", tone: "ok" };
}

const capabilityLabels: Record<string, string> = {
  "browser.extension": "Websites in your Chrome",
  "document.ocr": "Reading documents in shared folders",
  "desktop.screen_read": "Reading the screen (text only)",
  "desktop.operator": "Using desktop apps, with your consent",
};

export function capabilityLabel(capability: string): string {
  return capabilityLabels[capability] ?? capability;
}

const taskKindLabels: Record<string, string> = {
  document_ocr: "Reading a document",
  screen_read: "Reading the screen",
  operator: "Using a desktop app",
  browser: "Working in Chrome",
};

export function taskKindLabel(kind: string): string {
  return taskKindLabels[kind] ?? "Working";
}

/** The expected length of a consent request, or null when the estimate says nothing usable. */
export function consentDurationText(estimateS: unknown): string | null {
  if (typeof estimateS !== "number" || !Number.isFinite(estimateS) || estimateS <= 0) return null;
  if (estimateS < 60) return "under a minute";
  if (estimateS < 3600) return `~${Math.round(estimateS / 60)} min`;
  return `~${Math.round((estimateS / 3600) * 2) / 2} h`;
}

export interface Consent {
  task_id: string;
  bot_name: string | null;
  app: string | null;
  estimate_s: number | null;
}

export function consentTitle(consent: Consent): string {
  const who = consent.bot_name || "A teammate";
  const app = consent.app || "an app on this computer";
  const duration = consentDurationText(consent.estimate_s);
  return `${who} wants to use ${app}` + (duration ? ` for ${duration}` : "");
}

export function consentText(consent: Consent): string {
  return `Quorval will use ${consent.app || "the app"} on this computer while you watch. Stop it any time from the menu bar.`;
}

/** A running task's start time as local hours and minutes; accepts epoch seconds, milliseconds or ISO text. */
export function startTimeText(startedAt: string | number | null): string | null {
  if (startedAt === null || startedAt === undefined || startedAt === "") return null;
  let ms: number;
  if (typeof startedAt === "number") ms = startedAt < 1e12 ? startedAt * 1000 : startedAt;
  else ms = Date.parse(startedAt);
  if (!Number.isFinite(ms)) return null;
  return formatClockTime(ms);
}
