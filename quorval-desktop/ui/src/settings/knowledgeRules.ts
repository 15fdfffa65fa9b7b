import { formatBytes, plural } from "../ui/format";
export interface KnowledgeDocument {
  id: string;
  title: string;
  size_bytes?: number | null;
  content_type?: string | null;
  created_at?: string | null;
  source?: string | null;
  managed_in_ehr?: boolean | null;
  uploader_name?: string | null;
  uploaded_by?: string | null;
  status: string;
  status_detail?: string | null;
  chunk_count?: number | null;
}

export interface DocumentLimits {
  allowed_extensions: string[];
  max_file_bytes: number;
  max_documents: number;
}

export interface LastImport {
  kind?: string | null;
  error?: string | null;
  imported?: number;
  updated?: number;
  removed?: number;
  unchanged?: number;
  skipped_count?: number;
  skipped?: { name: string; reason: string }[];
  finished_at?: string | null;
}

export const sizeText = formatBytes;

export const isEhrDocument = (d: KnowledgeDocument) => d.source === "ehr" || d.managed_in_ehr === true;

export const ownDocumentCount = (docs: KnowledgeDocument[]) => docs.filter((d) => !isEhrDocument(d)).length;

function extensionOf(name: string): string | null {
  const dot = name.lastIndexOf(".");
  return dot < 0 ? null : name.slice(dot).toLowerCase();
}

/** Why a file cannot be uploaded, as the line shown under the drop zone; null when it may go. */
export function uploadProblem(file: { name: string; size: number }, limits: DocumentLimits | null): string | null {
  if (limits) {
    const ext = extensionOf(file.name);
    if (!ext || !limits.allowed_extensions.includes(ext))
      return `${file.name}: unsupported type. Use ${limits.allowed_extensions.join(", ")}.`;
    if (file.size > limits.max_file_bytes) return `${file.name}: larger than the ${sizeText(limits.max_file_bytes)} limit.`;
  }
  if (file.size === 0) return `${file.name}: the file is empty.`;
  return null;
}

export function documentStateText(d: KnowledgeDocument): string {
  switch (d.status) {
    case "pending":
      return "Waiting to be read…";
    case "processing":
      return "Reading and indexing…";
    case "failed":
      return d.status_detail || "Indexing failed.";
    default: {
      const n = d.chunk_count ?? 0;
      return `Ready · ${plural(n, "passage")} searchable`;
    }
  }
}

export function lastImportText(last: LastImport): string {
  if (last.error) return last.error;
  const head = last.kind === "resync" ? "Last update from Drive" : "Last import";
  const parts = (
    [
      [last.imported, "imported"],
      [last.updated, "updated"],
      [last.removed, "removed"],
      [last.unchanged, "unchanged"],
      [last.skipped_count, "skipped"],
    ] as [number | undefined, string][]
  )
    .filter(([n]) => typeof n === "number" && n > 0)
    .map(([n, word]) => `${n} ${word}`);
  return `${head}: ${parts.length ? parts.join(" · ") : "nothing to do"}`;
}

export function packReady(title: string, subtitle: string): boolean {
  const t = title.trim();
  const s = subtitle.trim();
  return t.length >= 4 && s.length >= 16 && s.toLowerCase() !== t.toLowerCase();
}

/**
 * The Drive picker's address: the service's path on the API's own origin. The path must start with
 * one "/" (a second one, a backslash or an "@" host would point the browser at another site).
 */
export function pickerAddress(apiBaseUrl: string, path: unknown): string | null {
  if (typeof path !== "string" || !/^\/(?![/\\])/.test(path) || /[\s\\]/.test(path)) return null;
  try {
    const origin = new URL(apiBaseUrl).origin;
    const u = new URL(origin + path);
    return u.origin === origin ? u.toString() : null;
  } catch {
    return null;
  }
}
