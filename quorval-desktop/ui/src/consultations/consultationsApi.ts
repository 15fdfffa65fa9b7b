import type { QueryClient } from "@tanstack/react-query";
import { api } from "../api/client";
import { formatWhen } from "../ui/format";

export interface TranscriptLine {
  id: string;
  transcript: string;
  speaker_id: number | null;
}

export interface ReportRef {
  id: string;
  title: string;
  template_name: string | null;
}

export interface Consultation {
  id: string;
  title: string | null;
  patient_id: string | null;
  patient_name: string | null;
  created_at: string;
  total_audio_seconds: number;
  transcripts: TranscriptLine[];
  reports: ReportRef[];
  clinical_summary_text?: string | null;
  free_form_text: string | null;
}

export interface ConsultationListItem {
  id: string;
  title: string | null;
  patient_name: string | null;
  created_at: string;
  total_audio_seconds: number;
  clinical_summary_text: string | null;
}

export interface Report {
  id: string;
  title: string;
  content: string;
}

export type NoteType = "summary" | "free_form";

const seg = (id: string) => encodeURIComponent(id);

export const consultationsApi = {
  list: (page = 1, search = "") =>
    api.get<{ items: ConsultationListItem[] }>(
      `/consultations?page=${page}&page_size=30` + (search ? `&search=${encodeURIComponent(search)}` : ""),
    ),
  get: (id: string) => api.get<Consultation>(`/consultations/${seg(id)}`),
  update: (id: string, body: { title?: string; patient_id?: string | null; free_form_text?: string | null }) =>
    api.patch(`/consultations/${seg(id)}`, body),
  remove: (id: string) => api.delete(`/consultations/${seg(id)}`),
  generateNote: (id: string, type: NoteType) =>
    api.post<{ text: string }>(`/consultations/${seg(id)}/generate-note?note_type=${type}`, {}),
  saveTranscript: (id: string, transcript: string, speakerId: number | null, key?: string) =>
    api.post(`/consultations/${seg(id)}/transcripts`, { transcript, speaker_id: speakerId }, key ? { idempotencyKey: key } : undefined),
  // The recording's own calls: its transcription token, the record made at the first final line,
  // and the pause that ends it and asks for the summary.
  deepgramToken: () => api.get<{ token: string }>("/consultations/deepgram-token"),
  /** `key`, when given, is sent as the idempotency key: the same key makes one consultation. */
  create: (patientId: string | null, key?: string) =>
    api.post<{ id: string }>("/consultations", { patient_id: patientId }, key ? { idempotencyKey: key } : undefined),
  pause: (id: string) => api.post(`/consultations/${seg(id)}/pause`, { generate_summary: true }),
};

export const reportsApi = {
  create: (templateId: string, consultationId: string, key?: string) =>
    api.post<Report>("/reports", { template_id: templateId, consultation_id: consultationId }, key ? { idempotencyKey: key } : undefined),
  get: (id: string) => api.get<Report>(`/reports/${seg(id)}`),
  update: (id: string, content: string) => api.patch(`/reports/${seg(id)}`, { content }),
  remove: (id: string) => api.delete(`/reports/${seg(id)}`),
};

export const consultationKey = (id: string) => ["consultation", id] as const;
export const reportKey = (id: string) => ["report", id] as const;

/** Marks every consultation list stale and, given an id, that consultation too. */
export function invalidateConsultations(client: QueryClient, id?: string | null): Promise<unknown> {
  const lists = client.invalidateQueries({ queryKey: ["consultations"] });
  if (!id) return lists;
  return Promise.all([lists, client.invalidateQueries({ queryKey: consultationKey(id) })]);
}

export { formatDuration as durationText } from "../ui/format";

// The markup elements a generated summary strays into. Only these are taken as markup: text in angle
// brackets that is not one of them ("<L arm>", "<none known>", "<inaudible>") is the clinician's
// words and stays, shown as written.
const strayElements =
  "a|b|blockquote|br|code|div|em|font|h[1-6]|hr|i|li|ol|p|pre|s|small|span|strong|sub|sup|table|tbody|td|th|thead|tr|u|ul";
const strayTag = new RegExp(`(?<!\\\\)<\\/?(?:${strayElements})(?:\\s+[a-zA-Z-]+(?:\\s*=\\s*(?:"[^"<>]*"|'[^'<>]*'|[^\\s"'<>]+))?)*\\s*\\/?>`, "gi");

/**
 * Service text (markdown with stray simple HTML) as markdown: bold, italics and line breaks become
 * their markdown, other stray elements' tags go and their text stays. Nothing else is rewritten.
 */
export function normaliseSummary(text: string | null | undefined): string {
  let t = text ?? "";
  // A "<" escaped with a backslash is the note's text, not a tag.
  t = t.replace(/(?<!\\)<\/?(?:strong|b)>/gi, "**");
  t = t.replace(/(?<!\\)<\/?(?:em|i)>/gi, "*");
  t = t.replace(/(?<!\\)<br\s*\/?>/gi, "\n");
  return t.replace(strayTag, "");
}

export type ArchiveSort = "recent" | "oldest" | "duration";
export const sortLabels: Record<ArchiveSort, string> = {
  recent: "Most recent",
  oldest: "Oldest first",
  duration: "Longest session",
};

export function sortConsultations<T extends { created_at: string; total_audio_seconds: number }>(items: T[], sort: ArchiveSort): T[] {
  const time = (c: T) => Date.parse(c.created_at) || 0;
  const out = [...items];
  if (sort === "recent") out.sort((a, b) => time(b) - time(a));
  else if (sort === "oldest") out.sort((a, b) => time(a) - time(b));
  else out.sort((a, b) => (b.total_audio_seconds || 0) - (a.total_audio_seconds || 0));
  return out;
}

export function patientBadge(name: string | null | undefined): string {
  const words = (name ?? "").trim().split(/\s+/).filter(Boolean);
  if (!words.length) return "UC";
  return words.slice(0, 2).map((w) => w[0]).join("").toUpperCase();
}

/** The archive's date column: the day and month, the year only when it is not this year, and the time. */
export function archiveDate(iso: string, now = new Date()): { day: string; time: string } {
  const at = new Date(iso);
  const thisYear = !Number.isNaN(at.getTime()) && at.getFullYear() === now.getFullYear();
  return { day: formatWhen(iso, thisYear ? "dayMonth" : "day"), time: formatWhen(iso, "time") };
}

/** 1 the clinician, 0 the patient, 2 and up the room's speakers told apart in person ("Speaker 1", …). */
export function speakerLabel(id: number | null | undefined): string {
  if (id === 1) return "Doctor";
  if (id === 0) return "Patient";
  if (typeof id === "number" && Number.isInteger(id) && id >= 2) return `Speaker ${id - 1}`;
  return "Speaker";
}

/** The style of a saved line's speaker: the room's speakers alternate between two, so two voices never share one. */
export function speakerStyle(id: number | null | undefined): string {
  if (id === 1) return "doctor";
  if (id === 0) return "patient";
  if (typeof id === "number" && Number.isInteger(id) && id >= 2) return id % 2 === 0 ? "room-a" : "room-b";
  return "speaker";
}

/** Reports that the workspace shows in their own tab; the summaries generated with a recording have theirs. */
export const hiddenReportTemplates = ["SOAP Note", "Summary for Patient"];
export const letterTabs = (reports: ReportRef[]) =>
  reports.filter((r) => !hiddenReportTemplates.includes(r.template_name ?? ""));
