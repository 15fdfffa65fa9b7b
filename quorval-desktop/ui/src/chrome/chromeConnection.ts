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
  if (error instanceof Error && error.message) return error.message;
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
