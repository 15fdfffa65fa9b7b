// The one place that turns times into text, so every screen shows a moment the same way: in the
// user's own locale, and in the clinic's time zone. The service keeps no zone for a clinic, so the
// clinic's zone is the one its computer is set to; a record that carries its own zone (an
// appointment booked elsewhere) passes it.
import { pageMap } from "./stores";

/**
 * - `day`: the calendar day, "15 Dec 2026" (order and month names follow the locale)
 * - `moment`: the day and the minute, "15 Dec 2026, 18:40"
 * - `time`: the minute alone, "18:40", for lists already grouped by day
 * - `month`: a calendar's month, "December 2026"
 * - `weekday`: a calendar column, "Tue 15"
 * - `dayMonth`: a day of this year in a list, "15 Dec"
 */
export type WhenStyle = "day" | "moment" | "time" | "month" | "weekday" | "dayMonth";

const styles: Record<WhenStyle, Intl.DateTimeFormatOptions> = {
  day: { day: "numeric", month: "short", year: "numeric" },
  moment: { day: "numeric", month: "short", year: "numeric", hour: "numeric", minute: "2-digit" },
  time: { hour: "numeric", minute: "2-digit" },
  month: { month: "long", year: "numeric" },
  weekday: { weekday: "short", day: "numeric" },
  dayMonth: { day: "numeric", month: "short" },
};

const cache = pageMap<string, Intl.DateTimeFormat>();

function formatter(style: WhenStyle, timeZone: string | undefined): Intl.DateTimeFormat {
  const key = `${style}|${timeZone ?? ""}`;
  let f = cache.get(key);
  if (!f) {
    try {
      f = new Intl.DateTimeFormat(undefined, { ...styles[style], timeZone });
    } catch {
      // A zone the runtime does not know (a typo in a record): the clinic's own zone, not a failure.
      f = new Intl.DateTimeFormat(undefined, styles[style]);
    }
    cache.set(key, f);
  }
  return f;
}

function toDate(value: string | number | Date | null | undefined): Date | null {
  if (value === null || value === undefined || value === "") return null;
  const d = value instanceof Date ? value : new Date(value);
  return Number.isNaN(d.getTime()) ? null : d;
}

/** `value` as text in `style`; "" when there is no valid time, so a caller can leave the slot out. */
export function formatWhen(value: string | number | Date | null | undefined, style: WhenStyle, timeZone?: string): string {
  const d = toDate(value);
  return d ? formatter(style, timeZone || undefined).format(d) : "";
}

/**
 * How long ago, in the short form lists use: "just now", "5m ago", "3h ago", "2d ago". A time
 * ahead of the clock reads "just now".
 */
export function formatAgo(then: number, now: number): string {
  const seconds = Math.max(0, Math.floor((now - then) / 1000));
  if (seconds < 60) return "just now";
  if (seconds < 3600) return `${Math.floor(seconds / 60)}m ago`;
  if (seconds < 86400) return `${Math.floor(seconds / 3600)}h ago`;
  return `${Math.floor(seconds / 86400)}d ago`;
}

/**
 * A calendar date with no time of day ("1980-02-03", a date of birth): shown as that day wherever
 * the clinic is, never shifted by the zone's offset from UTC.
 */
export function formatCalendarDay(ymd: string | null | undefined): string {
  const m = /^(\d{4})-(\d{2})-(\d{2})/.exec(ymd ?? "");
  if (!m) return "";
  const d = new Date(Date.UTC(Number(m[1]), Number(m[2]) - 1, Number(m[3]), 12));
  return Number.isNaN(d.getTime()) ? "" : formatter("day", "UTC").format(d);
}

/** The clinic's zone as an IANA name, for requests that ask for one; undefined when unknown. */
export function clinicTimeZone(): string | undefined {
  try {
    return Intl.DateTimeFormat().resolvedOptions().timeZone || undefined;
  } catch {
    return undefined;
  }
}

export const isApplePlatform = (): boolean => typeof navigator !== "undefined" && /Mac|iPhone|iPad/.test(navigator.userAgent);

/**
 * A shortcut's label as the platform writes it: `shortcutLabel("K")` is "⌘K" on a Mac and "Ctrl+K"
 * elsewhere; `shift` adds the Shift key ("⇧⌘A", "Ctrl+Shift+A").
 */
export function shortcutLabel(key: string, opts: { shift?: boolean; apple?: boolean } = {}): string {
  const apple = opts.apple ?? isApplePlatform();
  if (apple) return `${opts.shift ? "⇧" : ""}⌘${key}`;
  return `Ctrl+${opts.shift ? "Shift+" : ""}${key}`;
}

/**
 * A time as a record holds it, whatever its form: a calendar day ("2026-12-20") as that day, a
 * moment ("2026-12-20T09:00:00Z") with its minute. Text that is no time is shown as it is (a
 * record's own words are never lost); nothing at all is `none`.
 */
export function formatRecordTime(value: unknown, none = ""): string {
  if (typeof value === "number") return formatWhen(value, "moment") || none;
  if (typeof value !== "string" || !value.trim()) return none;
  const v = value.trim();
  if (/^\d{4}-\d{2}-\d{2}$/.test(v)) return formatCalendarDay(v);
  if (/^\d{4}-\d{2}-\d{2}[T ]\d{2}:\d{2}/.test(v)) return formatWhen(v, "moment") || v;
  return v;
}

// The system's words are English, so their singular and plural follow English rules whatever the
// user's locale; the numbers themselves follow the locale ("1,204").
const englishPlurals = new Intl.PluralRules("en");
const countFormat = new Intl.NumberFormat(undefined, { maximumFractionDigits: 0 });

/** A whole number as the locale groups it: 1204 → "1,204". */
export function formatCount(n: number): string {
  return countFormat.format(n);
}

/** The word for `n` things: `pluralWord(1, "step")` is "step", `pluralWord(3, "step")` "steps". */
export function pluralWord(n: number, one: string, other = one + "s"): string {
  return englishPlurals.select(n) === "one" ? one : other;
}

/** A count and its word: "1 step", "3 steps", "1,204 patients". */
export function plural(n: number, one: string, other = one + "s"): string {
  return `${formatCount(n)} ${pluralWord(n, one, other)}`;
}

/** The minute of a moment on the clock, in the user's locale ("09:05" or "9:05 AM"); "" for no time. */
export function formatClockTime(value: string | number | Date | null | undefined): string {
  return formatWhen(value, "time");
}

// Running times, recording lengths, sizes and weekday names are formatted here too, from a part of
// their own: the first screen, which shows none of them, does not carry it.
export { formatBytes, formatDuration, formatMinutesSeconds, weekdayNames } from "./formatQuantities";
