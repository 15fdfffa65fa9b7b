// Rules of sharing a skill: checking the signed approval of a catalog or library entry, and binding a
// library skill to the clinic's own websites.
import { base64ToBytes } from "../platform/platform";
import { plural, pluralWord } from "../ui/format";

export interface ApprovalEnvelope {
  v?: number;
  alg?: string;
  key_id?: string;
  signature?: string;
  payload?: { package_id?: string; version?: string; sha256?: string; scope?: string; key_id?: string } & Record<string, unknown>;
}

export interface SigningKey {
  key_id: string;
  algorithm: string;
  public_key: string;
}

export interface SignedEntry {
  package_id?: string;
  version?: string;
  sha256?: string;
  package?: { sha256?: string } | null;
  verified?: boolean;
  envelope?: ApprovalEnvelope | null;
}

export type ApprovalResult = "verified" | "server" | "fail";
/** A check as a screen sees it: "unchecked" when the keys to check with could not be read. */
export type ApprovalCheck = ApprovalResult | "checking" | "unchecked";

/** The signed text: keys sorted, undefined values left out, arrays in order, no spaces. */
export function canonicalJson(value: unknown): string {
  if (value === null || typeof value !== "object") return JSON.stringify(value) ?? "null";
  if (Array.isArray(value)) return "[" + value.map((v) => (v === undefined ? "null" : canonicalJson(v))).join(",") + "]";
  const obj = value as Record<string, unknown>;
  const keys = Object.keys(obj)
    .filter((k) => obj[k] !== undefined)
    .sort();
  return "{" + keys.map((k) => JSON.stringify(k) + ":" + canonicalJson(obj[k])).join(",") + "}";
}

const entryDigest = (e: SignedEntry) => e.sha256 ?? e.package?.sha256;

/** Whether an entry's approval is the service's signature over exactly this package, for this scope. */
export async function checkApproval(
  entry: SignedEntry,
  scope: string,
  keys: SigningKey[],
  cryptoApi?: SubtleCrypto | null,
): Promise<ApprovalResult> {
  // null stands for a platform without a cryptography interface.
  const subtle = cryptoApi === undefined ? globalThis.crypto?.subtle : (cryptoApi ?? undefined);
  const env = entry.envelope;
  const fallback: ApprovalResult = entry.verified ? "server" : "fail";
  if (!env) return fallback;
  const p = env.payload;
  if (env.v !== 1 || env.alg !== "Ed25519" || !p) return "fail";
  if (p.package_id !== entry.package_id || p.version !== entry.version || p.sha256 !== entryDigest(entry) || p.scope !== scope) return "fail";
  if (!env.key_id || p.key_id !== env.key_id) return "fail";
  const key = keys.find((k) => k.key_id === env.key_id && k.algorithm === "Ed25519");
  if (!key) return "fail";
  let imported: CryptoKey;
  try {
    if (!subtle) return fallback;
    imported = await subtle.importKey("raw", base64ToBytes(key.public_key) as BufferSource, { name: "Ed25519" }, false, ["verify"]);
  } catch {
    return fallback;
  }
  try {
    const ok = await subtle.verify(
      { name: "Ed25519" },
      imported,
      base64ToBytes(env.signature ?? "") as BufferSource,
      new TextEncoder().encode(canonicalJson(p)) as BufferSource,
    );
    return ok ? "verified" : "fail";
  } catch {
    return "fail";
  }
}

export function approvalLine(result: ApprovalCheck, byline: string): string {
  const tail = { verified: "verified", server: "verified by the server", fail: "the approval doesn't verify", checking: "checking…", unchecked: "the approval could not be checked" }[result];
  return `${byline} · ${tail}`;
}

export const needsApprovalCheck = (status: string | undefined) => status === "published" || status === "superseded" || status === "revoked";

// ---- binding ----

export type Binding = { origin: string; hint: string } | { error: string };

const localHosts = new Set(["localhost", "127.0.0.1", "[::1]"]);

/** The origin a typed website address binds to, or why it can't be used. */
export function bindAddress(typed: string, placeholder: string): Binding {
  let text = typed.trim();
  if (!/^[a-z][a-z0-9+.-]*:\/\//i.test(text)) text = "https://" + text;
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return { error: "That isn't a website address." };
  }
  if (url.protocol !== "http:" && url.protocol !== "https:") return { error: "Use the address you open in the browser, starting https://." };
  const hostOk = /^[a-z0-9.-]+$/i.test(url.hostname) || /^\[[0-9a-f:.]+\]$/i.test(url.hostname);
  if (!url.hostname || !hostOk || !/^\d{0,5}$/.test(url.port)) return { error: "That isn't a website address." };
  if (url.protocol === "http:" && !localHosts.has(url.hostname.toLowerCase()))
    return { error: "It must use https:// — Quorval never sends a skill to an unencrypted site." };
  const origin = url.origin.toLowerCase();
  const dropped = (url.pathname !== "/" && url.pathname !== "") || url.search !== "" || url.hash !== "";
  return { origin, hint: dropped ? `Quorval uses ${origin} — the website, not the page.` : `Replaces ${placeholder} in the approved skill.` };
}

/** Origins per slot when every slot is valid and distinct; else the first problem. */
export function bindAll(slots: { slot: string; placeholder: string }[], typed: Record<string, string>) {
  const results: Record<string, Binding> = {};
  for (const s of slots) results[s.slot] = bindAddress(typed[s.slot] ?? "", s.placeholder);
  const origins: Record<string, string> = {};
  const seen = new Set<string>();
  let problem: string | null = null;
  for (const s of slots) {
    const r = results[s.slot];
    if ("error" in r) {
      problem ??= r.error;
      continue;
    }
    if (seen.has(r.origin)) problem ??= "Each website of this skill needs its own address.";
    seen.add(r.origin);
    origins[s.slot] = r.origin;
  }
  return { results, origins: problem ? null : origins, problem };
}

export const changedFileLabel = (path: string) =>
  ({
    "skill.json": "What it's allowed to do",
    "SKILL.md": "Its instructions",
    "references/steps.json": "Its steps",
    "references/recovery.md": "What it does when a step fails",
  })[path] ?? (path.startsWith("tasks/") ? "Its task description" : path);

// ---- catalog ----

export const catalogStatusLabel = (status: string) =>
  ({
    pending_review: "Waiting for review",
    published: "Approved",
    rejected: "Not approved",
    revoked: "Withdrawn",
    superseded: "Replaced by a newer version",
  })[status] ?? status;

export interface CatalogEntry extends SignedEntry {
  id: string;
  name: string;
  description?: string;
  status: string;
  author?: { name?: string; mine?: boolean } | null;
  reviewed_by?: { name?: string } | null;
  submitted_at?: string;
  can_review?: boolean;
  can_revoke?: boolean;
  can_install?: boolean;
  installed?: { skill_id?: string; row_version?: number; up_to_date?: boolean; version?: string } | null;
  clinic_id?: string;
  autonomy_approved?: boolean;
  package?: {
    sha256?: string;
    manifest?: { allowed_origins?: string[]; browser_mode?: string; integration_vendor?: string | null; required_capabilities?: string[]; autonomous_actions?: string[] };
  } | null;
  steps?: { id: string; number: number; title: string; kind: string }[];
  inputs?: { label: string; required?: boolean }[];
  // library entries
  kind?: string;
  installs?: number;
  clinic?: { mine?: boolean } | null;
  slots?: { slot: string; label?: string; placeholder: string; source_origin?: string | null }[];
  host_mentions?: string[];
}

export function catalogGroups(entries: CatalogEntry[]) {
  return {
    toReview: entries.filter((e) => e.status === "pending_review" && e.can_review),
    available: entries.filter((e) => e.status === "published"),
    mine: entries.filter((e) => e.author?.mine && e.status !== "published"),
  };
}

export type InstallState = "installed" | "update" | "install" | "unavailable";

export function installState(e: CatalogEntry, approval: ApprovalCheck): InstallState {
  if (e.installed?.skill_id && e.installed.up_to_date) return "installed";
  if (e.status !== "published" || !e.can_install || approval === "fail") return "unavailable";
  return e.installed?.skill_id ? "update" : "install";
}

export const installsText = (n: number | undefined) => `${plural(n ?? 0, "clinic")} ${pluralWord(n ?? 0, "uses", "use")} it`;

export function libraryGroups(entries: CatalogEntry[]) {
  return {
    procedures: entries.filter((e) => e.kind === "markdown"),
    taught: entries.filter((e) => e.kind !== "markdown" && e.status === "published"),
    submissions: entries.filter((e) => e.kind !== "markdown" && e.status !== "published" && e.clinic?.mine),
  };
}

export type LibraryRowAction = "add" | "update" | "installed" | "unsigned" | "none";

/** What a library list row offers. A signature that fails the check is shown as such, never as "Add". */
export function libraryRowAction(e: CatalogEntry, approval: ApprovalCheck): LibraryRowAction {
  if (e.status !== "published") return "none";
  if (approval === "fail") return "unsigned";
  if (e.kind === "markdown") return e.installed?.skill_id ? "installed" : approval === "checking" || approval === "unchecked" ? "none" : "add";
  const state = installState({ ...e, can_install: e.can_install ?? true }, approval);
  if (state === "installed") return "installed";
  if (approval === "checking" || approval === "unchecked") return "none";
  return state === "update" ? "update" : state === "install" ? "add" : "none";
}

export interface ProcedureDraft {
  name: string;
  description: string;
  body: string;
}

/** Why a written procedure can't be sent yet, or null. */
export function procedureProblem(d: ProcedureDraft): string | null {
  if (!d.name.trim() || !d.description.trim() || !d.body.trim()) return "A name, when to use it and its steps are all needed.";
  if (d.name.trim().length > 120) return "Keep the name to 120 characters.";
  return null;
}
