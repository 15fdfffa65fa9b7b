import { api } from "../api/client";

export const boardSections = [
  { key: "safety", label: "Safety & Red Flags" },
  { key: "questions", label: "Suggested Questions" },
  { key: "diagnosis", label: "Differential Diagnosis" },
  { key: "treatment", label: "Treatment & Guidelines" },
  { key: "investigations", label: "Investigations" },
  { key: "medicolegal", label: "Medico-legal" },
] as const;

export type BoardSectionKey = (typeof boardSections)[number]["key"];

export interface BoardSource {
  id: number;
  url: string;
  domain: string;
  name: string;
  title: string;
  snippet: string;
  description: string;
}

export interface BoardItem {
  id: string;
  content: string;
}

export interface BoardSection {
  items: BoardItem[];
  sources: BoardSource[];
}

export type Board = Partial<Record<BoardSectionKey, BoardSection>>;

export const boardKey = (id: string) => ["thinking-board", id] as const;

const base = (id: string) => `/consultations/${encodeURIComponent(id)}/thinking-board`;

export const thinkingBoardApi = {
  get: (id: string) => api.get<Board>(base(id)),
  sync: (id: string) => api.post<Board>(`${base(id)}/sync`),
  dismiss: (id: string, itemId: string) => api.delete(`${base(id)}/items/${encodeURIComponent(itemId)}`),
  generateTreatment: (id: string) => api.post<Board>(`${base(id)}/treatment`),
  addInsight: (id: string, category: BoardSectionKey, content: string) => api.post(`${base(id)}/items`, { category, content }),
};

export const sectionOf = (board: Board | undefined, key: BoardSectionKey): BoardSection => ({
  items: Array.isArray(board?.[key]?.items) ? board![key]!.items : [],
  sources: Array.isArray(board?.[key]?.sources) ? board![key]!.sources : [],
});

export function itemCount(board: Board | undefined): number {
  return boardSections.reduce((n, s) => n + sectionOf(board, s.key).items.length, 0);
}

export function withoutItem(board: Board, itemId: string): Board {
  const out: Board = { ...board };
  for (const { key } of boardSections) {
    const section = board[key];
    if (section && Array.isArray(section.items)) out[key] = { ...section, items: section.items.filter((i) => i.id !== itemId) };
  }
  return out;
}

export type CitationPiece =
  | { kind: "text"; text: string }
  | { kind: "missing"; ids: number[] }
  | { kind: "chip"; sources: BoardSource[]; extra: number };

const marker = /<cite>([\d,\s]*)<\/cite>/gi;

/** An item's text split at its citation markers, each marker resolved against the section's sources. */
export function parseCitations(content: string, sources: BoardSource[]): CitationPiece[] {
  const out: CitationPiece[] = [];
  let last = 0;
  for (const m of content.matchAll(marker)) {
    if (m.index > last) out.push({ kind: "text", text: content.slice(last, m.index) });
    last = m.index + m[0].length;
    const ids = m[1]
      .split(",")
      .map((p) => p.trim())
      .filter((p) => /^\d+$/.test(p))
      .map(Number)
      .filter((n) => n > 0);
    if (!ids.length) continue;
    const found = ids.map((id) => sources.find((s) => s.id === id)).filter((s): s is BoardSource => !!s);
    if (!found.length) out.push({ kind: "missing", ids });
    else out.push({ kind: "chip", sources: found, extra: ids.length - 1 });
  }
  if (last < content.length) out.push({ kind: "text", text: content.slice(last) });
  return out;
}

export interface Rect {
  left: number;
  top: number;
  bottom: number;
}

/** Where the source list opens beside its chip, kept inside the window. */
export function popoverPlacement(chip: Rect, viewport: { width: number; height: number }) {
  const width = 288;
  const gap = 6;
  const margin = 12;
  const below = viewport.height - chip.bottom - gap - margin;
  const above = chip.top - gap - margin;
  const down = below >= above;
  const maxHeight = Math.max(0, Math.min(420, down ? below : above));
  const left = Math.max(margin, Math.min(chip.left, viewport.width - margin - width));
  return down
    ? { left, width, maxHeight, top: chip.bottom + gap }
    : { left, width, maxHeight, bottom: viewport.height - chip.top + gap };
}
