// Part of format.ts, which every screen imports instead: running times, recording lengths, file sizes
// and weekday names, on Intl. Its formatters are made on first use, so loading it does nothing.

let digits: { one: Intl.NumberFormat; two: Intl.NumberFormat } | undefined;
const clockDigits = () =>
  (digits ??= {
    one: new Intl.NumberFormat("en", { useGrouping: false }),
    two: new Intl.NumberFormat("en", { minimumIntegerDigits: 2, useGrouping: false }),
  });

/**
 * A running time as minutes and seconds, "4:05"; `padMinutes` writes the minutes with two digits
 * ("04:05") for the recording clocks. Seconds are whole and never negative; minutes run on past 59.
 */
export function formatMinutesSeconds(seconds: number, opts: { padMinutes?: boolean } = {}): string {
  const s = Number.isFinite(seconds) ? Math.max(0, Math.floor(seconds)) : 0;
  const minutes = Math.floor(s / 60);
  const d = clockDigits();
  return `${(opts.padMinutes ? d.two : d.one).format(minutes)}:${d.two.format(s % 60)}`;
}

/**
 * A recording's length: "No audio" at 0, "<1 min" under a minute, "12 min" under an hour, else
 * "2h 5m". Minutes round to the nearest but never into the next unit: 59 min 59 s is "59 min",
 * not "1h 0m", so a length never reads longer than the hour it has not reached.
 */
export function formatDuration(totalSeconds: number | null | undefined): string {
  const s = Number.isFinite(totalSeconds) ? Math.max(0, Number(totalSeconds)) : 0;
  if (s < 60) return s > 0 ? "<1 min" : "No audio";
  const h = Math.floor(s / 3600);
  const m = Math.min(59, Math.round((s - h * 3600) / 60));
  return h > 0 ? `${h}h ${m}m` : `${Math.max(1, m)} min`;
}

let sizeDigits: { whole: Intl.NumberFormat; tenth: Intl.NumberFormat } | undefined;
const byteDigits = () =>
  (sizeDigits ??= {
    whole: new Intl.NumberFormat(undefined, { maximumFractionDigits: 0 }),
    tenth: new Intl.NumberFormat(undefined, { minimumFractionDigits: 1, maximumFractionDigits: 1 }),
  });

/** A file's size: "512 B", "12 KB", "3.4 MB" (binary units, one decimal from a megabyte up); "" for no size. */
export function formatBytes(bytes: unknown): string {
  if (typeof bytes !== "number" || !Number.isFinite(bytes) || bytes < 0) return "";
  if (bytes < 1024) return `${Math.round(bytes)} B`;
  const d = byteDigits();
  if (bytes < 1024 * 1024) return `${d.whole.format(Math.round(bytes / 1024))} KB`;
  if (bytes < 1024 ** 3) return `${d.tenth.format(bytes / 1024 ** 2)} MB`;
  return `${d.tenth.format(bytes / 1024 ** 3)} GB`;
}

/** Short weekday names, Monday first, in the user's locale ("Mon" … "Sun"). */
export function weekdayNames(style: "narrow" | "short" | "long" = "short"): string[] {
  const f = new Intl.DateTimeFormat(undefined, { weekday: style, timeZone: "UTC" });
  // 5 Jan 1970 was a Monday.
  return Array.from({ length: 7 }, (_, i) => f.format(new Date(Date.UTC(1970, 0, 5 + i))));
}
