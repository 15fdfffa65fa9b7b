const defaultListenUrl = "wss://api.deepgram.com/v1/listen";

function resolveListenUrl(setting: string | undefined): string {
  const raw = (setting ?? "").trim() || defaultListenUrl;
  if (raw.startsWith("/") && typeof location !== "undefined") return new URL(raw, location.origin).toString().replace(/^http/, "ws");
  return raw;
}

/** Deepgram's live listen endpoint; a path such as "/v1/listen" means the page's own origin. */
export const deepgramListenUrl = resolveListenUrl(import.meta.env.VITE_DEEPGRAM_LISTEN_URL);
