import type { BloodReviewProgress } from "./bloodReview";

export const fixedRoutes = ["Oral", "Intravenous", "Intramuscular", "Subcutaneous", "Topical", "Inhaled", "Sublingual", "Rectal"];
export const dosageChoices = ["250mg", "500mg", "750mg", "1000mg", "5ml", "10ml", "15ml", "20ml"];
export const frequencyChoices = ["Once daily", "Twice daily", "Three times daily", "Every 4 hours", "Every 6 hours", "Every 8 hours", "As needed"];
export const durationChoices = ["3 days", "5 days", "7 days", "14 days", "28 days", "90 days"];
export const taskCategories = ["Administrative", "Billing", "General", "Clinical", "Patient Follow-up"];
export const paymentMethods = [
  { key: "", label: "Online payment" },
  { key: "pay_at_clinic", label: "Collect payment (POS/cash)" },
  { key: "pay_later", label: "Pay later (within 24h)" },
];

const capitalise = (s: string) => s.charAt(0).toUpperCase() + s.slice(1);

export function routeOptions(serviceRoutes: unknown): string[] {
  const out = [...fixedRoutes];
  for (const r of Array.isArray(serviceRoutes) ? serviceRoutes : []) {
    const name = typeof r === "string" ? r : typeof (r as { name?: unknown })?.name === "string" ? (r as { name: string }).name : "";
    const label = capitalise(name.trim());
    if (label && !out.some((o) => o.toLowerCase() === label.toLowerCase())) out.push(label);
  }
  return out;
}

const timesWords: Record<string, number> = { once: 1, twice: 2, thrice: 3, one: 1, two: 2, three: 3, four: 4, five: 5, six: 6 };
const perDayAbbreviations: Record<string, number> = {
  od: 1, qd: 1, daily: 1, "once daily": 1, mane: 1, nocte: 1, nightly: 1, "at night": 1, "at bedtime": 1, qhs: 1, hs: 1,
  "every morning": 1, "every night": 1, "every evening": 1, "each morning": 1, "each night": 1,
  bd: 2, bid: 2, tds: 3, tid: 3, qds: 4, qid: 4, qod: 0.5, "every other day": 0.5, "alternate days": 0.5,
  weekly: 1 / 7, "once weekly": 1 / 7, "once a week": 1 / 7, "every week": 1 / 7,
};

/**
 * Doses a day for the whole frequency text, or null when it is not one Quorval can count (as needed,
 * free text, anything unusual): then the clinician gives the quantity, nothing is guessed.
 */
export function dosesPerDay(frequency: string): number | null {
  const f = frequency.toLowerCase().replace(/[.,;]+/g, " ").replace(/\s+/g, " ").trim();
  if (!f) return null;
  if (f in perDayAbbreviations) return perDayAbbreviations[f];
  const count = (word: string) => timesWords[word] ?? (/^\d+$/.test(word) ? Number(word) : NaN);
  // "q4h", "q 4 h", "q4-6h" is a range and stays unrecognised.
  let m = /^q ?(\d+) ?(?:h|hr|hrly|hourly)$/.exec(f);
  if (m) return hoursApart(Number(m[1]));
  if (f === "qh" || f === "hourly" || f === "every hour") return 24;
  m = /^every (\d+|one|two|three|four|five|six) ?(?:hours?|hrs?|h)$/.exec(f);
  if (m) return hoursApart(count(m[1]));
  m = /^every (\d+|two|three|four|five|six) days?$/.exec(f);
  if (m) return count(m[1]) > 0 ? 1 / count(m[1]) : null;
  m = /^(once|twice|thrice|one|two|three|four|five|six|\d+) ?(?:times?|x)? ?(?:daily|a day|per day|each day|every day|in 24 hours|\/ ?day)$/.exec(f);
  if (m && (m[1] === "once" || m[1] === "twice" || m[1] === "thrice" || /times?|x/.test(f))) {
    const n = count(m[1]);
    return n > 0 && n <= 24 ? n : null;
  }
  return null;
}

function hoursApart(hours: number): number | null {
  return Number.isInteger(hours) && hours > 0 && hours <= 24 * 28 ? 24 / hours : null;
}

/** The leading whole number of a duration such as "14 days"; 0 when there is none. */
export function durationDays(duration: string): number {
  const m = /^\s*(\d+)/.exec(duration);
  return m ? Number(m[1]) : 0;
}

/**
 * Frequency × duration only: the dose does not enter the count. A part dose rounds up to a whole one
 * (every 48 hours for 7 days is 4). Null when the frequency or duration cannot be counted.
 */
export function autoQuantity(frequency: string, duration: string): number | null {
  const perDay = dosesPerDay(frequency);
  const days = durationDays(duration);
  if (perDay === null || days <= 0) return null;
  // The small allowance keeps 24/7 · 7 from rounding up past 24 through floating point.
  return Math.max(1, Math.ceil(perDay * days - 1e-9));
}

export function noteBadge(note: { status?: unknown; validation_status?: unknown; shared_with_patient_at?: unknown }): string {
  if (note.shared_with_patient_at) return "Shared with patient";
  if (note.validation_status === "validated") return "Approved for sharing";
  if (note.status === "edited") return "Edited — re-confirm";
  if (note.status === "failed") return "Generation failed";
  return "Draft";
}

const goodStatuses = new Set(["booked", "scheduled", "paid", "confirmed", "completed", "fulfilled"]);
const badStatuses = new Set(["cancelled", "noshow", "no_show", "unpaid", "pending_payment"]);
const goodPayments = new Set(["paid", "completed"]);
const badPayments = new Set(["unpaid", "pending", "pending_payment", "overdue"]);

export function statusTone(status: unknown): "good" | "bad" | "plain" {
  const s = String(status ?? "").toLowerCase();
  return goodStatuses.has(s) ? "good" : badStatuses.has(s) ? "bad" : "plain";
}

export function paymentTone(status: unknown): "good" | "bad" | "plain" {
  const s = String(status ?? "").toLowerCase();
  return goodPayments.has(s) ? "good" : badPayments.has(s) ? "bad" : "plain";
}

export function recurrenceText(frequency: unknown, interval: unknown): string {
  if (typeof frequency !== "string" || !frequency) return "Does not repeat";
  const n = Number(interval);
  return Number.isFinite(n) && n > 1 ? `${frequency} · every ${n}` : frequency;
}

/** Follow-through waits until the review has finished working. */
export function actionsLocked(progress: BloodReviewProgress | null): boolean {
  if (!progress || progress.read !== "answered") return true;
  if (progress.status === "running") return true;
  return Object.values(progress.stages).some((s) => s?.status === "started");
}

export function canDismiss(status: string): boolean {
  return ["running", "awaiting_approval", "failed_retryable", "needs_manual_review"].includes(status);
}

const escapeHtml = (s: string) => s.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;");

/** Escapes text but lets the inline tags a note may carry through (the sanitiser still runs after). */
function inline(text: string): string {
  return escapeHtml(text)
    .replace(/&lt;(\/?)(strong|b|em|i|u|s|sub|sup|code)&gt;/gi, "<$1$2>")
    .replace(/&lt;br\s*\/?&gt;/gi, "<br>")
    .replace(/&lt;a href=&quot;(https?:\/\/[^"&<>]*)&quot;&gt;/gi, '<a href="$1">')
    .replace(/&lt;\/a&gt;/gi, "</a>");
}

const blockMarkup = /<(p|h[1-6]|ul|ol|li|table|thead|tbody|tr|td|th|blockquote)\b/i;
const headingLine = /^[A-Z][A-Z \-/]*:?$/;

/**
 * A note as the editor loads it and writes it back: in the format it came in. Block HTML from the
 * service is shown and written back as markup; anything else is the EHR's plain text, shown as
 * formatted text and written back as plain text (its "#" headings and capital labels as lines).
 * `markdown` is the text as stored: an untouched note goes back as it came.
 */
export function noteSource(content: string): { markdown: string; html: string; format: "plain" | "html" } {
  if (blockMarkup.test(content)) return { markdown: content, html: content, format: "html" };
  return { markdown: content, html: noteHtml(content), format: "plain" };
}

/** A note's text as markup: headings, bold section labels, paragraphs; block HTML from the service as it is. */
export function noteHtml(content: string): string {
  if (blockMarkup.test(content)) return content;
  const out: string[] = [];
  let paragraph: string[] = [];
  const flush = () => {
    if (paragraph.length) out.push(`<p>${paragraph.join("<br>")}</p>`);
    paragraph = [];
  };
  for (const raw of content.split(/\r?\n/)) {
    const line = raw.trimEnd();
    const heading = /^(#{1,3})\s+(.*)$/.exec(line);
    if (!line.trim()) {
      flush();
    } else if (heading) {
      flush();
      const level = heading[1].length;
      out.push(`<h${level}>${inline(heading[2])}</h${level}>`);
    } else if (headingLine.test(line.trim()) && (line.match(/[A-Z]/g) ?? []).length >= 3) {
      flush();
      const label = line.trim().replace(/:$/, "");
      out.push(`<p><strong>${inline(label)}:</strong></p>`);
    } else {
      paragraph.push(inline(line));
    }
  }
  flush();
  return out.join("");
}
