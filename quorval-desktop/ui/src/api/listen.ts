import { desktopService } from "../platform/runtime";

const defaultListenUrl = "wss://api.deepgram.com/v1/listen";

function resolveListenUrl(setting: string | undefined): string {
  const raw = (setting ?? "").trim() || defaultListenUrl;
  if (raw.startsWith("/") && typeof location !== "undefined") return new URL(raw, location.origin).toString().replace(/^http/, "ws");
  return raw;
}

/**
 * Deepgram's live listen endpoint; a path such as "/v1/listen" means the page's own origin. A desktop
 * program pointed at a service on this computer names that service's own listen socket instead.
 */
export const deepgramListenUrl = desktopService()?.listenUrl ?? resolveListenUrl(import.meta.env.VITE_DEEPGRAM_LISTEN_URL);

/** The listen socket's address with its options as query parameters. */
export function liveUrl(base: string, options: [string, string][]): string {
  return `${base}?${new URLSearchParams(options).toString()}`;
}
