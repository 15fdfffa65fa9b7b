import { isApiError } from "../api/errors";
import { plural, pluralWord } from "../ui/format";

export interface CatalogApp {
  id: string;
  name: string;
  description?: string;
  vendor?: string;
  icon?: string;
  category?: string;
  kind?: string;
  auth?: string;
  redirect?: "server" | "loopback" | string;
  status?: string;
  levels?: { id: string; label: string; description?: string; scopes?: string[] }[];
  services?: { id: string; label?: string; name?: string }[];
  connection?: { level?: string; tools?: string[]; connected_at?: string; last_error?: string | null; account?: string; email?: string; name?: string } | null;
  tools?: { name: string; title?: string; description?: string }[] | string[];
  notes?: string;
  setup?: { title?: string; steps?: string[] } | null;
  clinic_enabled?: boolean;
  docs?: string;
}

export interface Catalog {
  categories: { id: string; label: string }[];
  can_manage: boolean;
  apps: CatalogApp[];
}

export type ToolClass = "read" | "write" | "send" | "clinical_write" | "disabled";

export interface ConnectorTool {
  name: string;
  title?: string;
  description?: string;
  class: ToolClass | null;
  effective_class?: ToolClass;
  suggested_class?: ToolClass | null;
  changed?: boolean;
}

export interface McpServer {
  id: string;
  name: string;
  url: string;
  auth_kind: "bearer" | "header" | "oauth2" | "none";
  auth_header?: string | null;
  status: string;
  verified_at?: string | null;
  last_error?: string | null;
  has_secret?: boolean;
  secret_hint?: string | null;
  oauth_account?: string | null;
  can_manage?: boolean;
  tools?: ConnectorTool[];
}

export const appStatusLabels: Record<string, string> = {
  connected: "Connected",
  on: "On",
  available: "Available",
  off: "Off",
  reconnect: "Reconnect needed",
  admin_setup: "Admin setup needed",
  clinic_off: "Turned off by clinic",
  region: "Not in your region",
};

export function appStatusLabel(status: string | undefined): string {
  return (status && appStatusLabels[status]) || "Unavailable";
}

export function isUsable(app: Pick<CatalogApp, "status">): boolean {
  return app.status === "connected" || app.status === "on";
}

export const authKindLabels: Record<McpServer["auth_kind"], string> = {
  bearer: "API key (bearer token)",
  header: "API key in a named header",
  oauth2: "Sign in with the server (OAuth)",
  none: "No sign-in",
};

export function serverStatusLabel(status: string): string {
  switch (status) {
    case "active":
      return "Connected";
    case "error":
      return "Needs attention";
    case "disabled":
      return "Turned off";
    default:
      return "Not verified yet";
  }
}

export const toolClassLabels: Record<ToolClass, string> = {
  read: "Reads data",
  write: "Changes data",
  send: "Sends a message",
  clinical_write: "Writes to the record",
  disabled: "Off",
};

function sentence(text: string): string {
  const t = text.trim();
  if (!t) return t;
  const raised = t.charAt(0).toUpperCase() + t.slice(1);
  return /[.!?]$/.test(raised) ? raised : `${raised}.`;
}

/** The sentence for a failed app sign-in, by the service's code. */
export function signInErrorText(
  error: unknown,
  app: { name: string; vendor?: string },
  canManage: boolean,
): string {
  const vendor = app.vendor || app.name;
  const name = app.name;
  const raw = typeof error === "string" ? error : error instanceof Error ? error.message : "";
  if (/access_denied/.test(raw)) return "Sign-in was cancelled in the browser.";
  if (isApiError(error)) {
    switch (error.code) {
      case "admin_setup":
        return `${vendor} sign-in is not set up for this clinic yet. ${canManage ? "Follow the setup steps, then try again." : "Ask your clinic admin to set it up."}`;
      case "clinic_off":
        return `Your clinic has turned off ${name}. A clinic owner or admin can turn it back on.`;
      case "bad_state":
        return "That sign-in expired or was already used. Connect again to start a fresh one.";
      case "exchange_failed":
        return `${vendor} did not accept the sign-in. Try connecting again.`;
      case "unknown_level":
        return "That access level is no longer offered. Choose another and try again.";
      case "bad_redirect":
        return "Quorval could not receive the sign-in on this computer. Try again.";
      case "no_auth":
        return `${name} needs no sign-in — switch it on instead.`;
      case "no_services":
        return "Choose at least one service to connect.";
      case "unknown_services":
        return "One of those services is no longer offered. Close this and try again.";
      case "part_of_suite":
        return `${name} is connected through its suite — connect the suite instead.`;
    }
    if (error.status === 404) return `${name} is no longer in the catalogue.`;
  }
  // A status's own sentence says nothing about connecting this service.
  if (raw && !(isApiError(error) && error.fromStatus) && !raw.startsWith("Request failed")) return sentence(raw);
  return `Could not connect ${name}.`;
}

/** The first problem with a new MCP server, or null. */
export function serverFormProblem(form: { name: string; url: string; authKind: string; header: string }): string | null {
  if (!form.name.trim()) return "Name the server, e.g. Pathology lab.";
  const url = form.url.trim();
  if (!url) return "Paste the server's address.";
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    return "That isn't a web address — it should look like https://tools.example.com/mcp.";
  }
  if (parsed.protocol !== "https:") return "Use an https address — the connector's secret travels with every request.";
  if (parsed.username || parsed.password) return "Leave sign-in details out of the address; save them as the secret instead.";
  if (form.authKind === "header" && !form.header.trim()) return "Name the header the key goes in.";
  return null;
}

/** Tools to send: a chosen class that differs from the stored one, or any unclassed or server-changed tool. */
export function toolPolicyChanges(tools: ConnectorTool[], chosen: Record<string, ToolClass>): Record<string, ToolClass> {
  const out: Record<string, ToolClass> = {};
  for (const t of tools) {
    const pick = chosen[t.name] ?? t.class ?? t.suggested_class ?? t.effective_class;
    if (!pick) continue;
    if (t.class === null || t.changed || pick !== t.class) out[t.name] = pick;
  }
  return out;
}

export function unsettledToolsText(tools: ConnectorTool[]): string | null {
  const n = tools.filter((t) => t.class === null || t.changed).length;
  if (n === 0) return null;
  return `${plural(n, "tool")} ${pluralWord(n, "asks", "ask")} before every use until you choose what ${pluralWord(n, "it does", "they do")}.`;
}

export const slackBotTokenPrefix = "xoxb-";
const guid = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;

export interface ChannelField {
  key: string;
  label: string;
  secret?: boolean;
  hint?: string;
}

/** The first problem with pasted channel credentials, checked after trimming. */
export function credentialProblem(kind: string, fields: ChannelField[], values: Record<string, string>, stored: boolean): string | null {
  for (const f of fields) {
    const v = (values[f.key] ?? "").trim();
    // A stored secret left blank stays as it is.
    if (!v && f.secret && stored) continue;
    if (!v) return `Paste the ${f.label.toLowerCase()}.`;
    if (kind === "slack" && f.key === "bot_token" && !v.startsWith(slackBotTokenPrefix))
      return `A Slack bot token begins with “${slackBotTokenPrefix}”.`;
    if ((f.key === "app_id" || f.key === "tenant_id") && !guid.test(v))
      return `The ${f.label.toLowerCase()} is a GUID such as 00000000-0000-0000-0000-000000000000.`;
  }
  return null;
}

export const deliveryStatusLabels: Record<string, string> = {
  queued: "Waiting to send",
  sending: "Sending",
  sent: "Sent",
  failed: "Not sent",
  quarantined: "Outcome unknown",
  cancelled: "Dismissed",
};

export function attentionLine(quarantined: number, failedToday: number): string | null {
  const parts: string[] = [];
  if (quarantined > 0) parts.push(`${plural(quarantined, "message")} may not have arrived`);
  if (failedToday > 0) parts.push(`${failedToday} not sent today`);
  return parts.length ? parts.join(" · ") : null;
}

export const deliveryKindLabels: Record<string, string> = {
  reply: "Reply",
  approval: "Approval notice",
  question: "Question notice",
};

export interface Delivery {
  id: string;
  kind: string;
  status: string;
  preview?: string | null;
  created_at?: string | null;
  last_error?: string | null;
}

/** The log's rows: quarantined first (they may need a decision), then failed, newest first in each. */
export function deliveryRows(quarantined: Delivery[], failed: Delivery[]): Delivery[] {
  const newest = (a: Delivery, b: Delivery) => (Date.parse(b.created_at ?? "") || 0) - (Date.parse(a.created_at ?? "") || 0);
  const seen = new Set<string>();
  const out: Delivery[] = [];
  for (const d of [...[...quarantined].sort(newest), ...[...failed].sort(newest)]) {
    if (!d?.id || seen.has(d.id)) continue;
    seen.add(d.id);
    out.push(d);
  }
  return out;
}

export function deliveryLabel(d: Pick<Delivery, "kind" | "status">): string {
  return `${deliveryKindLabels[d.kind] ?? "Message"} · ${deliveryStatusLabels[d.status] ?? d.status}`;
}

/** Only messages that were not sent, or may not have arrived, can be sent again or dismissed. */
export function canRetryDelivery(status: string): boolean {
  return status === "failed" || status === "quarantined";
}
