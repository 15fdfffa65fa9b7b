// Password-manager exports are read and checked on this computer; only accepted rows leave it.

export const maxCsvBytes = 5 * 1024 * 1024;
export const maxCsvColumns = 64;
export const maxCsvAccountRows = 20_000;

export class CsvImportError extends Error {}

export interface ImportCandidate {
  label: string;
  url: string;
  username: string;
  password: string;
}

export interface ImportSummary {
  ready: ImportCandidate[];
  skipped: number;
  invalid: number;
}

export interface ExistingLogin {
  url?: string | null;
  username?: string | null;
  slug?: string | null;
  label?: string | null;
}

export function slugOf(label: string): string {
  const slug = label
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, "-")
    .replace(/^-+|-+$/g, "")
    .slice(0, 60);
  return slug || "site";
}

/** The file's text, refused when too large or not UTF-8. */
export async function readCsvFile(file: Blob): Promise<string> {
  if (file.size >= maxCsvBytes) throw new CsvImportError("Choose a CSV smaller than 5 MB.");
  const bytes = new Uint8Array(await file.arrayBuffer());
  return decodeCsv(bytes);
}

export function decodeCsv(bytes: Uint8Array): string {
  let text: string;
  try {
    text = new TextDecoder("utf-8", { fatal: true }).decode(bytes);
  } catch {
    throw new CsvImportError("Choose a UTF-8 CSV. Export it again so passwords are preserved exactly.");
  }
  if (text.charCodeAt(0) === 0xfeff) text = text.slice(1);
  if (new TextEncoder().encode(text).length >= maxCsvBytes) throw new CsvImportError("Choose a CSV smaller than 5 MB.");
  return text;
}

const badQuoting = "Invalid CSV quoting. Export the file again.";
const tooManyColumns = "Choose a CSV with at most 64 columns.";
const tooManyRows = "Choose a CSV with at most 20,000 account rows.";

/** Rows of fields: "," between fields; LF, CR or CRLF between rows; "" inside quotes is one quote. */
export function parseCsv(text: string): string[][] {
  const rows: string[][] = [];
  let row: string[] = [];
  let field = "";
  let quoted = false; // inside an open quoted part
  let closed = false; // the field's quoted part has ended
  let started = false; // the field has characters or a quoted part
  const endField = () => {
    row.push(field);
    if (row.length > maxCsvColumns) throw new CsvImportError(tooManyColumns);
    field = "";
    closed = false;
    started = false;
  };
  const endRow = () => {
    endField();
    rows.push(row);
    if (rows.length > maxCsvAccountRows + 1) throw new CsvImportError(tooManyRows);
    row = [];
  };
  for (let i = 0; i < text.length; i++) {
    const ch = text[i];
    if (quoted) {
      if (ch === '"') {
        if (text[i + 1] === '"') {
          field += '"';
          i++;
        } else {
          quoted = false;
          closed = true;
        }
      } else field += ch;
      continue;
    }
    if (ch === ",") endField();
    else if (ch === "\n") endRow();
    else if (ch === "\r") {
      if (text[i + 1] === "\n") i++;
      endRow();
    } else if (ch === '"') {
      if (started) throw new CsvImportError(badQuoting);
      quoted = true;
      started = true;
    } else {
      if (closed) throw new CsvImportError(badQuoting);
      field += ch;
      started = true;
    }
  }
  if (quoted) throw new CsvImportError("The CSV has an unfinished quoted field. Export the file again.");
  // The last row counts only when it holds something: a final line break adds no row.
  if (row.length > 0 || started) endRow();
  if (rows.length > maxCsvAccountRows + 1 || rows.some((r) => r.length > maxCsvColumns))
    throw new CsvImportError("Choose a CSV with at most 20,000 account rows and 64 columns.");
  return rows;
}

const roles: Record<string, string[]> = {
  url: ["url", "website", "login_uri", "origin_url"],
  username: ["username", "login_username", "user name"],
  password: ["password", "login_password"],
  name: ["name", "title"],
  type: ["type"],
};

function columns(header: string[]): Record<string, number> {
  const found: Record<string, number> = {};
  header.forEach((raw, index) => {
    const name = raw.trim().toLowerCase();
    for (const [role, names] of Object.entries(roles)) {
      if (!names.includes(name)) continue;
      if (role in found)
        throw new CsvImportError("The CSV has ambiguous columns. Export it again with one website, username and password column.");
      found[role] = index;
    }
  });
  if (!("url" in found) || !("username" in found) || !("password" in found))
    throw new CsvImportError("This CSV needs website, username and password columns from a supported password-manager export.");
  return found;
}

function originOf(url: string | null | undefined): string | null {
  try {
    return url ? new URL(url).origin : null;
  } catch {
    return null;
  }
}

const hasControl = (s: string) => [...s].some((c) => c.charCodeAt(0) <= 31 || c.charCodeAt(0) === 127);

/** Sorts the rows of an export into accounts ready to send, duplicates or other items, and invalid rows. */
export function reviewImport(rows: string[][], existing: ExistingLogin[]): ImportSummary {
  if (!rows.length) throw new CsvImportError("This CSV needs website, username and password columns from a supported password-manager export.");
  const [header, ...body] = rows;
  const col = columns(header);
  const keys = new Set<string>();
  for (const l of existing) {
    const origin = originOf(l.url);
    if (origin) keys.add(`${origin}\n${(l.username ?? "").trim()}`);
  }
  const slugs = new Set(existing.map((l) => l.slug || slugOf(l.label ?? "")));
  const summary: ImportSummary = { ready: [], skipped: 0, invalid: 0 };

  for (const row of body) {
    if (row.every((f) => f.trim() === "")) continue;
    if ("type" in col && (row[col.type] ?? "").trim().toLowerCase() !== "login") {
      summary.skipped += 1;
      continue;
    }
    const address = (row[col.url] ?? "").trim();
    let url: URL | null = null;
    if (!hasControl(address)) {
      try {
        url = new URL(address);
      } catch {
        url = null;
      }
    }
    const username = (row[col.username] ?? "").trim();
    const password = row[col.password] ?? "";
    if (
      !url ||
      row.length !== header.length ||
      url.protocol !== "https:" ||
      !url.hostname ||
      url.username ||
      url.password ||
      !username ||
      username.length > 255 ||
      !password ||
      address.length > 1000
    ) {
      summary.invalid += 1;
      continue;
    }
    const key = `${url.origin}\n${username}`;
    if (keys.has(key)) {
      summary.skipped += 1;
      continue;
    }
    keys.add(key);
    const base = (("name" in col ? (row[col.name] ?? "").trim() : "") || url.hostname).slice(0, 100);
    let label = base;
    for (let n = 2; slugs.has(slugOf(label)); n++) label = `${base.slice(0, 50)} ${n}`;
    slugs.add(slugOf(label));
    summary.ready.push({ label, url: address, username, password });
  }
  return summary;
}
