import { desktopService } from "../platform/runtime";

const defaultApiBaseUrl = "https://api.quorval.ai/api/v1";

function resolveBase(setting: string | undefined): string {
  const raw = (setting ?? "").trim() || defaultApiBaseUrl;
  if (raw.startsWith("/") && typeof location !== "undefined") return new URL(raw, location.origin).toString().replace(/\/$/, "");
  return raw.replace(/\/$/, "");
}

// The desktop program names its service at run time; the build-time setting serves the page when it
// runs elsewhere (development server, end-to-end suite).
const given = desktopService();
const apiBaseUrl = given ? given.apiBaseUrl.replace(/\/$/, "") : resolveBase(import.meta.env.VITE_QUORVAL_API_BASE_URL);

export const appConfig = {
  releaseChannel: "stable" as const,
  apiBaseUrl,
  wsBaseUrl: given ? given.wsBaseUrl.replace(/\/$/, "") : apiBaseUrl.replace(/^http/, "ws"),
  clientType: "desktop" as const,
  google: {
    clientId: import.meta.env.VITE_GOOGLE_CLIENT_ID ?? "",
  },
};
