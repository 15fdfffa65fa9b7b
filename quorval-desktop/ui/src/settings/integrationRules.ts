export interface Integration {
  id: string;
  label: string;
  mention_slug: string;
  vendor: string;
  vendor_label?: string | null;
  status?: string | null;
  api_connected?: boolean;
  access?: string | null;
  base_url?: string | null;
  fhir_base_url?: string | null;
  has_api_key?: boolean;
  api_key_hint?: string | null;
  api_key_set_at?: string | null;
  has_saved_login?: boolean;
}

export const desktopVendors = new Set(["systmone", "emis_web", "vision"]);

export type Method = "api" | "screen";

export function directApiAllowed(vendor: string): boolean {
  return vendor !== "oryx" && !desktopVendors.has(vendor);
}

export function methodInForce(vendor: string, chosen: Method): Method {
  return directApiAllowed(vendor) ? chosen : "screen";
}

function hostOf(url: string): string {
  try {
    return new URL(url).hostname;
  } catch {
    return url;
  }
}

export function accessLine(i: Integration): string {
  if (i.api_connected) return "Direct API · reads the record straight from the EHR";
  if (i.access === "desktop") return "Screen control · desktop app, driven on your machine";
  if (i.base_url) return `Screen control · ${hostOf(i.base_url)}`;
  return "Not connected — add an API key, or an app URL for screen control";
}

/** The body of POST /integrations: empty parts are left out, and a desktop app has no address. */
export function connectBody(vendor: string, label: string, appUrl: string, knowledgeUrls: string): Record<string, unknown> {
  const body: Record<string, unknown> = { vendor };
  if (label.trim()) body.label = label.trim();
  if (!desktopVendors.has(vendor) && appUrl.trim()) body.app_url = appUrl.trim();
  const urls = knowledgeUrls
    .split(/\r?\n/)
    .map((l) => l.trim())
    .filter(Boolean);
  if (urls.length) body.knowledge_urls = urls;
  return body;
}

export interface IngestEntry {
  url: string;
  ok?: boolean;
  index?: boolean;
  found?: number;
  note?: string | null;
  title?: string | null;
  error?: string | null;
}

export function ingestLine(e: IngestEntry): string {
  if (e.ok === false) return e.error || "Fetch failed";
  if (e.index) return `index — found ${e.found ?? 0} articles` + (e.note ? ` · ${e.note}` : "");
  return e.title || e.url;
}

export function apiSavedHint(i: Integration): string | null {
  if (i.has_api_key && !i.fhir_base_url) return "Key saved — now add the FHIR base URL above so Quorval can connect.";
  if (i.fhir_base_url && !i.has_api_key) return "URL saved — now paste the API key from your EHR so Quorval can connect.";
  return null;
}

/** A knowledge item's source as an address the external opener may open: http or https only. */
export function sourceLink(url: unknown): { href: string; host: string } | null {
  if (typeof url !== "string" || !url.trim()) return null;
  try {
    const u = new URL(url.trim());
    if (u.protocol !== "http:" && u.protocol !== "https:") return null;
    return { href: u.toString(), host: u.hostname };
  } catch {
    return null;
  }
}
