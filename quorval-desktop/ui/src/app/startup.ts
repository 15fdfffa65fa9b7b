import { createBrowserPlatform } from "../platform/browser";
import { createDesktopPlatform, isDesktopHost } from "../platform/desktop";
import { platform, setPlatform } from "../platform/platform";

export type Mode = "main" | "scribe-widget" | "teach-hud";

export function modeFromSearch(search: string): Mode {
  const widget = new URLSearchParams(search).get("widget");
  if (widget === null) return "main";
  return widget === "teach" ? "teach-hud" : "scribe-widget";
}

export function installPlatform(): boolean {
  const desktop = isDesktopHost();
  setPlatform(desktop ? createDesktopPlatform() : createBrowserPlatform());
  return desktop;
}

export function describeReason(reason: unknown): string {
  if (reason instanceof Error) return `${reason.name}: ${reason.message}\n${reason.stack ?? ""}`;
  if (typeof reason === "string") return reason;
  try {
    return JSON.stringify(reason);
  } catch {
    return String(reason);
  }
}

export function registerGlobalErrorLogging(): void {
  window.addEventListener("unhandledrejection", (e) => {
    platform().log("error", `Quorval: unhandled promise rejection — ${describeReason(e.reason)}`);
  });
  window.addEventListener("error", (e) => {
    platform().log("error", `Quorval: uncaught error — ${describeReason(e.error ?? e.message)}`);
  });
}

export function documentClasses(userAgent: string, desktop: boolean): string[] {
  if (userAgent.includes("Windows")) return desktop ? ["os-windows", "native-windows"] : ["os-windows"];
  if (userAgent.includes("Mac")) return ["os-mac"];
  return [];
}
