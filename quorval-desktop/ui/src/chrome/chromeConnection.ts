import { isRawMessage } from "../api/errors";
import { api } from "../api/client";
import { appConfig } from "../api/config";
import { invokeCommand, isDesktopRuntime } from "../platform/desktop";

export type BrowserMode = "auto" | "managed" | "extension_chrome" | "existing_chrome";
export type ChromeMode = "extension_chrome" | "existing_chrome";

export const browserModeLabels: Record<BrowserMode, string> = {
  auto: "Automatic · choose for this task",
  managed: "Quorval browser · separate saved sign-in",
  extension_chrome: "Chrome extension · my signed-in tabs",
  existing_chrome: "My Chrome tabs · debugging connection",
};

export const defaultChromeMode: ChromeMode = "existing_chrome";

export function isChromeMode(mode: unknown): mode is ChromeMode {
  return mode === "extension_chrome" || mode === "existing_chrome";
}

export type DiscoveryState = "connected" | "ambiguous" | "ready" | "incompatible" | "disabled" | "not_found";

export interface ExtensionStatus {
  available: boolean;
  connected: boolean;
  configured: boolean;
  detected: boolean;
  discovery_state: DiscoveryState;
  candidate_count: number;
  message: string;
}

export const offlineExtensionStatus: ExtensionStatus = {
  available: false,
  connected: false,
  configured: false,
  detected: false,
  discovery_state: "not_found",
  candidate_count: 0,
  message: "Open Quorval desktop to use your signed-in Chrome tabs.",
};

export interface ConnectionGrant {
  transport: string;
  path: string;
  ticket: string;
  origin: string;
  allowed_origins?: string[] | null;
  allow_navigation?: boolean | null;
  task_profile?: string | null;
}

const discoveryStates: DiscoveryState[] = ["connected", "ambiguous", "ready", "incompatible", "disabled", "not_found"];

/** Desktop commands fail with a plain sentence; the browser fallback fails with an Error. */
export function desktopErrorText(error: unknown, fallback: string): string {
  if (typeof error === "string" && error.trim()) return error;
  if (error instanceof Error && error.message && !isRawMessage(error.message)) return error.message;
  return fallback;
}

export function parseExtensionStatus(reply: unknown): ExtensionStatus {
  const r = (typeof reply === "object" && reply !== null ? reply : {}) as Record<string, unknown>;
  const state = discoveryStates.includes(r.discovery_state as DiscoveryState) ? (r.discovery_state as DiscoveryState) : "not_found";
  return {
    available: r.available === true,
    connected: r.connected === true,
    configured: r.configured === true,
    detected: r.detected === true,
    discovery_state: state,
    candidate_count: typeof r.candidate_count === "number" && Number.isFinite(r.candidate_count) ? r.candidate_count : 0,
    message: typeof r.message === "string" ? r.message : "",
  };
}

export async function readExtensionStatus(): Promise<ExtensionStatus> {
  if (!isDesktopRuntime()) return offlineExtensionStatus;
  return parseExtensionStatus(await invokeCommand("chrome_extension_status"));
}

export interface ReadinessTiming {
  now(): number;
  sleep(ms: number): Promise<void>;
}

const realTiming: ReadinessTiming = {
  now: () => Date.now(),
  sleep: (ms) => new Promise((r) => setTimeout(r, ms)),
};

export const extensionReadyWaitMs = 35_000;
export const extensionPollMs = 1_500;

/** Throws the sentence to show when the mode's path to Chrome is not ready. */
export async function ensureChromeReady(mode: ChromeMode = defaultChromeMode, timing: ReadinessTiming = realTiming): Promise<void> {
  if (!isDesktopRuntime()) throw new Error("Open this skill in the Quorval desktop app to connect to your Chrome tabs.");
  if (mode === "extension_chrome") {
    const started = timing.now();
    let status = await readExtensionStatus();
    // "ready" means the extension was found and is still joining the bridge.
    while (!status.available && status.discovery_state === "ready" && timing.now() - started < extensionReadyWaitMs) {
      await timing.sleep(extensionPollMs);
      status = await readExtensionStatus();
    }
    if (!status.available) throw new Error(status.message || "Chrome is not ready.");
    return;
  }
  let ready: { available?: unknown; message?: unknown } | null;
  try {
    ready = await invokeCommand<{ available?: unknown; message?: unknown } | null>("chrome_status");
  } catch (e) {
    throw new Error(desktopErrorText(e, "Chrome is not ready."));
  }
  if (ready?.available !== true) throw new Error(typeof ready?.message === "string" && ready.message ? ready.message : "Chrome is not ready.");
}

export function relayAddress(path: string, wsBase: string = appConfig.wsBaseUrl): string {
  return new URL(path, wsBase.endsWith("/") ? wsBase : wsBase + "/").toString();
}

/** The desktop command and its arguments for a grant; refuses a grant made for the other path. */
export function connectCommand(sessionId: string, mode: ChromeMode, grant: ConnectionGrant, wsBase?: string) {
  const extensionGrant = grant.transport === "extension";
  if (extensionGrant !== (mode === "extension_chrome"))
    throw new Error("This task uses a different Chrome connection. Reopen it before connecting.");
  const origins = Array.isArray(grant.allowed_origins) ? grant.allowed_origins : [grant.origin];
  return {
    command: extensionGrant ? "chrome_extension_connect" : "chrome_connect",
    args: {
      sessionId,
      relayUrl: relayAddress(grant.path, wsBase),
      ticket: grant.ticket,
      origin: grant.origin,
      allowedOrigins: origins,
      allowNavigation: grant.allow_navigation ?? false,
      taskProfile: grant.task_profile ?? "general",
    },
  };
}

export async function connectSessionChrome(sessionId: string, mode: ChromeMode = defaultChromeMode, timing?: ReadinessTiming): Promise<void> {
  await ensureChromeReady(mode, timing);
  const grant = await api.post<ConnectionGrant>(`/harness/sessions/${encodeURIComponent(sessionId)}/chrome`);
  const { command, args } = connectCommand(sessionId, mode, grant);
  try {
    await invokeCommand(command, args);
  } catch (e) {
    throw new Error(desktopErrorText(e, "Could not connect Chrome."));
  }
}

export async function disconnectSessionChrome(sessionId: string, mode: ChromeMode = defaultChromeMode): Promise<void> {
  if (!isDesktopRuntime()) return;
  try {
    await invokeCommand(mode === "extension_chrome" ? "chrome_extension_disconnect" : "chrome_disconnect", { sessionId });
  } catch (e) {
    throw new Error(desktopErrorText(e, "Could not disconnect Chrome."));
  }
}

export async function readSessionChromeConnected(sessionId: string): Promise<boolean> {
  const reply = await api.get<{ connected?: unknown }>(`/harness/sessions/${encodeURIComponent(sessionId)}/chrome`);
  return reply?.connected === true;
}

export async function openExtensionWebsiteSettings(): Promise<void> {
  if (!isDesktopRuntime()) throw new Error("Open the Quorval desktop app to manage the websites Chrome may use.");
  try {
    await invokeCommand("chrome_extension_open_settings");
  } catch (e) {
    throw new Error(desktopErrorText(e, "Cannot open Chrome extension settings"));
  }
}

/** Before a message is sent in a stopped Chrome session: connect it again when it is not connected. */
export async function reconnectBeforeSend(sessionId: string, mode: ChromeMode, timing?: ReadinessTiming): Promise<void> {
  let connected = false;
  try {
    connected = await readSessionChromeConnected(sessionId);
  } catch {
    connected = false;
  }
  if (!connected) await connectSessionChrome(sessionId, mode, timing);
}

export const reconnectingNotice = "Connecting to your task’s browser…";

export interface SkillBrowser {
  browser_mode?: string | null;
  browser_session?: string | null;
  pages?: unknown[] | null;
}

export type SessionBrowserChoice = "auto" | "existing";

export const sessionBrowserChoices: { value: SessionBrowserChoice; label: string }[] = [
  { value: "auto", label: "Quorval browser · no extension" },
  { value: "existing", label: "My Chrome tabs · optional extension" },
];

/**
 * The browser fields of a new session for a skill, after the readiness checks its mode needs.
 * `resourceOrigins` is the text of the "App connection options" field.
 */
export async function browserFieldsForStart(
  skill: SkillBrowser,
  choice: SessionBrowserChoice,
  website: string,
  resourceOrigins: string,
  timing?: ReadinessTiming,
): Promise<Record<string, unknown>> {
  const mode = skill.browser_mode;
  if (isChromeMode(mode)) await ensureChromeReady(mode, timing);
  const existing = skill.browser_session === "existing" || (mode === "auto" && choice === "existing");
  const hasPages = Array.isArray(skill.pages) && skill.pages.length > 0;
  const site = website.trim();
  let extensionAvailable = false;
  if (existing) {
    if (!hasPages && !site) throw new Error("Add the website for this task so Quorval can use only its Chrome tabs.");
    await ensureChromeReady("extension_chrome", timing);
  }
  try {
    extensionAvailable = (await readExtensionStatus()).available;
  } catch {
    extensionAvailable = false;
  }
  const fields: Record<string, unknown> = { desktop_browser: { extension_available: extensionAvailable } };
  const origins = existing
    ? []
    : resourceOrigins
        .split(/[\s,]+/)
        .map((s) => s.trim())
        .filter(Boolean);
  const sessionChoice = skill.browser_session === "existing" ? "existing" : mode === "auto" ? (choice === "existing" ? "existing" : "isolated") : null;
  if (sessionChoice || (site && !hasPages) || origins.length) {
    const requirements: Record<string, unknown> = { session: sessionChoice ?? "isolated" };
    if (site && !hasPages) requirements.urls = [site];
    if (origins.length) requirements.resource_origins = origins;
    fields.browser_requirements = requirements;
  }
  return fields;
}

/** After the session was created: connect it when its resolved mode is one of the Chrome paths. */
export async function connectCreatedSession(
  sessionId: string,
  skill: SkillBrowser,
  reply: { browser_runtime?: { resolved_mode?: string | null } | null },
  timing?: ReadinessTiming,
): Promise<BrowserMode | null> {
  if (skill.browser_mode === "auto" && !reply.browser_runtime)
    throw new Error("Update the local backend to use automatic browser selection. This task has not started.");
  const resolved = (reply.browser_runtime?.resolved_mode ?? skill.browser_mode ?? null) as BrowserMode | null;
  if (isChromeMode(resolved)) await connectSessionChrome(sessionId, resolved, timing);
  return resolved;
}
