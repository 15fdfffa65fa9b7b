export type UnitKind = "clinical" | "presentation";
export type UnitStatus = "linked" | "unsupported" | "uncertain" | "missing" | "presentation";
export type EvidenceStatus = "ready" | "blocked" | "stale" | "failed";

export interface CitationIdentity {
  id: string;
  name: string;
  dob?: string;
  record_id?: string;
}

export interface Citation {
  source_id: string;
  source_hash: string;
  quote: string;
  start: number;
  end: number;
  label: string;
  url: string;
  selector: string;
  kind: "field" | "identity";
  identity?: CitationIdentity;
}

export interface EvidenceUnit {
  id: string;
  start: number;
  end: number;
  text: string;
  kind: UnitKind;
  status: UnitStatus;
  reason?: string;
  citations: Citation[];
}

export interface SentenceEvidence {
  version: "sentence-evidence-v1";
  letter_hash: string;
  revision: number;
  status: EvidenceStatus;
  source_manifest_hash: string;
  evidence_hash?: string;
  message?: string;
  units: EvidenceUnit[];
}

const hex64 = /^[0-9a-f]{64}$/i;
const isText = (v: unknown): v is string => typeof v === "string";
const isPos = (v: unknown): v is number => typeof v === "number" && Number.isInteger(v);
const textOrAbsent = (v: unknown) => v === undefined || v === null || isText(v);
const unitKinds: readonly string[] = ["clinical", "presentation"];
const unitStatuses: readonly string[] = ["linked", "unsupported", "uncertain", "missing", "presentation"];
const evidenceStatuses: readonly string[] = ["ready", "blocked", "stale", "failed"];

/** Positions in letters count code points, so an emoji is one character. */
export function codePoints(text: string): string[] {
  return Array.from(text);
}

function validCitation(raw: unknown): raw is Citation {
  if (typeof raw !== "object" || raw === null) return false;
  const c = raw as Record<string, unknown>;
  if (!isText(c.source_id) || !c.source_id) return false;
  if (!isText(c.source_hash) || !hex64.test(c.source_hash)) return false;
  if (!isText(c.quote) || !c.quote.trim()) return false;
  if (!isPos(c.start) || !isPos(c.end) || c.start < 0 || c.end <= c.start) return false;
  if (codePoints(c.quote).length !== c.end - c.start) return false;
  if (!isText(c.label) || !isText(c.url) || !isText(c.selector)) return false;
  if (c.kind !== "field" && c.kind !== "identity") return false;
  if (c.identity !== undefined && c.identity !== null) {
    if (typeof c.identity !== "object") return false;
    const i = c.identity as Record<string, unknown>;
    if (!isText(i.id) || !isText(i.name) || !textOrAbsent(i.dob) || !textOrAbsent(i.record_id)) return false;
  }
  return true;
}

/**
 * The evidence of a letter when every structural rule holds, else null: evidence that does not
 * describe exactly this letter and revision must never unlock approval.
 */
export function validEvidence(raw: unknown, letter: string, letterHash: string, revision: number): SentenceEvidence | null {
  if (typeof raw !== "object" || raw === null) return null;
  const e = raw as Record<string, unknown>;
  if (e.version !== "sentence-evidence-v1") return null;
  if (e.letter_hash !== letterHash || e.revision !== revision) return null;
  if (!isText(e.status) || !evidenceStatuses.includes(e.status)) return null;
  if (!isText(e.source_manifest_hash) || !hex64.test(e.source_manifest_hash)) return null;
  if (!textOrAbsent(e.message)) return null;
  if (e.status === "ready" && (!isText(e.evidence_hash) || !hex64.test(e.evidence_hash))) return null;
  if (!Array.isArray(e.units) || e.units.length < 1 || e.units.length > 1000) return null;

  const chars = codePoints(letter);
  const blank = (from: number, to: number) => chars.slice(from, to).every((ch) => /\s/u.test(ch));
  const ids = new Set<string>();
  let previousEnd = 0;
  for (const rawUnit of e.units) {
    if (typeof rawUnit !== "object" || rawUnit === null) return null;
    const u = rawUnit as Record<string, unknown>;
    if (!isText(u.id) || !u.id || ids.has(u.id)) return null;
    ids.add(u.id);
    if (!isPos(u.start) || !isPos(u.end) || u.start < previousEnd || u.end <= u.start || u.end > chars.length) return null;
    if (!blank(previousEnd, u.start)) return null;
    if (!isText(u.text) || chars.slice(u.start, u.end).join("") !== u.text) return null;
    if (!isText(u.kind) || !unitKinds.includes(u.kind)) return null;
    if (!isText(u.status) || !unitStatuses.includes(u.status)) return null;
    if (!textOrAbsent(u.reason)) return null;
    const citations = u.citations ?? [];
    if (!Array.isArray(citations) || !citations.every(validCitation)) return null;
    if ((u.kind === "presentation") !== (u.status === "presentation")) return null;
    if (u.kind === "presentation" && citations.length > 0) return null;
    if (u.kind === "clinical" && u.status === "linked" && citations.length === 0) return null;
    if (e.status === "ready" && u.kind === "clinical" && u.status !== "linked") return null;
    previousEnd = u.end;
  }
  if (!blank(previousEnd, chars.length)) return null;
  return raw as SentenceEvidence;
}

/** A source address becomes a link only for plain web addresses without sign-in details. */
export function citationLink(url: string): string | null {
  try {
    const u = new URL(url);
    if (u.protocol !== "http:" && u.protocol !== "https:") return null;
    if (u.username || u.password) return null;
    return u.toString();
  } catch {
    return null;
  }
}

export const unitStatusLabel: Record<string, string> = {
  missing: "Missing evidence",
  unsupported: "Unsupported",
  uncertain: "Uncertain",
};

/** The letter cut into plain runs and evidence units, in order. */
export function letterRuns(letter: string, evidence: SentenceEvidence): ({ kind: "text"; text: string } | { kind: "unit"; unit: EvidenceUnit })[] {
  const chars = codePoints(letter);
  const runs: ({ kind: "text"; text: string } | { kind: "unit"; unit: EvidenceUnit })[] = [];
  let at = 0;
  for (const unit of evidence.units) {
    if (unit.start > at) runs.push({ kind: "text", text: chars.slice(at, unit.start).join("") });
    runs.push({ kind: "unit", unit });
    at = unit.end;
  }
  if (at < chars.length) runs.push({ kind: "text", text: chars.slice(at).join("") });
  return runs;
}
