import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative } from "node:path";
import { describe, expect, it } from "vitest";
import {
  formatBytes,
  formatCalendarDay,
  formatClockTime,
  formatCount,
  formatDuration,
  formatMinutesSeconds,
  formatWhen,
  plural,
  pluralWord,
  shortcutLabel,
  weekdayNames,
} from "../../src/ui/format";
import { routeTitle } from "../../src/app/titles";
import { withModifier } from "../../src/tours/tourRules";

const gb = (opts: Intl.DateTimeFormatOptions, d: Date) => new Intl.DateTimeFormat(undefined, opts).format(d);

describe("dates and times", () => {
  it("ShowsOneMomentTheSameWayWhateverFormItArrivesIn", () => {
    const iso = "2026-12-15T18:40:40Z";
    for (const style of ["day", "moment", "time"] as const) {
      const text = formatWhen(iso, style, "UTC");
      expect(text).not.toBe("");
      expect(formatWhen(new Date(iso), style, "UTC")).toBe(text);
      expect(formatWhen(Date.parse(iso), style, "UTC")).toBe(text);
    }
    // The moment carries the day and the minute, never the seconds.
    expect(formatWhen(iso, "moment", "UTC")).toContain(formatWhen(iso, "day", "UTC"));
    expect(formatWhen(iso, "moment", "UTC")).not.toMatch(/40:40/);
  });

  it("UsesTheZoneItIsGivenAndFallsBackToTheClinicsForAnUnknownOne", () => {
    const iso = "2026-12-15T23:30:00Z";
    expect(formatWhen(iso, "day", "Asia/Tokyo")).toBe(gb({ day: "numeric", month: "short", year: "numeric", timeZone: "Asia/Tokyo" }, new Date(iso)));
    expect(formatWhen(iso, "day", "Asia/Tokyo")).not.toBe(formatWhen(iso, "day", "UTC"));
    expect(formatWhen(iso, "time", "Not/AZone")).toBe(formatWhen(iso, "time"));
  });

  it.each([[null], [undefined], [""], ["not a date"], [Number.NaN]])("GivesNothingForAMissingOrBrokenTime %s", (value) => {
    expect(formatWhen(value as string, "moment")).toBe("");
  });

  it("KeepsACalendarDayOnItsDayInEveryZone", () => {
    // Midnight UTC is the evening before west of Greenwich: a date of birth must not move.
    const expected = gb({ day: "numeric", month: "short", year: "numeric", timeZone: "UTC" }, new Date(Date.UTC(1980, 1, 3, 12)));
    expect(formatCalendarDay("1980-02-03")).toBe(expected);
    expect(formatCalendarDay("1980-02-03T00:00:00")).toBe(expected);
    expect(formatCalendarDay("03/02/1980")).toBe("");
  });
});

describe("durations, counts and sizes", () => {
  it.each([
    [0, "No audio"],
    [45, "<1 min"],
    [89, "1 min"],
    [90, "2 min"],
    [3599, "59 min"],
    [3600, "1h 0m"],
    [3629, "1h 0m"],
    [3630, "1h 1m"],
    [7199, "1h 59m"],
    [7500, "2h 5m"],
    [Number.NaN, "No audio"],
  ])("a recording of %s s lasts %s", (seconds, text) => {
    expect(formatDuration(seconds)).toBe(text);
  });

  it.each([
    [0, {}, "0:00"],
    [5.9, {}, "0:05"],
    [65, {}, "1:05"],
    [3725, {}, "62:05"],
    [65, { padMinutes: true }, "01:05"],
    [-3, { padMinutes: true }, "00:00"],
  ])("a running time of %s s reads %s", (seconds, opts, text) => {
    expect(formatMinutesSeconds(seconds, opts)).toBe(text);
  });

  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1 KB"],
    [256_000, "250 KB"],
    [5 * 1024 * 1024, "5.0 MB"],
    [3.45 * 1024 * 1024, "3.5 MB"],
    [2 * 1024 ** 3, "2.0 GB"],
    [-1, ""],
    ["12", ""],
  ])("%s bytes read %s", (bytes, text) => {
    expect(formatBytes(bytes)).toBe(text);
  });

  it.each([
    [0, "step", undefined, "0 steps"],
    [1, "step", undefined, "1 step"],
    [2, "step", undefined, "2 steps"],
    [1204, "patient", undefined, "1,204 patients"],
    [1, "piece of work", "pieces of work", "1 piece of work"],
    [3, "piece of work", "pieces of work", "3 pieces of work"],
  ])("%s %s", (n, one, other, text) => {
    expect(plural(n, one, other)).toBe(text);
  });

  it("AgreesTheVerbWithTheCount", () => {
    expect([1, 2].map((n) => `${plural(n, "line")} ${pluralWord(n, "is", "are")} waiting`)).toEqual(["1 line is waiting", "2 lines are waiting"]);
    expect(formatCount(1204)).toBe(new Intl.NumberFormat().format(1204));
  });

  it("NamesClockTimesAndWeekdaysInTheUsersLocale", () => {
    expect(formatClockTime("2026-12-15T09:05:00")).toBe(new Intl.DateTimeFormat(undefined, { hour: "numeric", minute: "2-digit" }).format(new Date("2026-12-15T09:05:00")));
    expect(formatClockTime("nonsense")).toBe("");
    const days = weekdayNames();
    expect(days).toHaveLength(7);
    // Monday first, whatever the zone of the computer.
    expect(days[0]).toBe(new Intl.DateTimeFormat(undefined, { weekday: "short" }).format(new Date(2026, 11, 14)));
    expect(days[6]).toBe(new Intl.DateTimeFormat(undefined, { weekday: "short" }).format(new Date(2026, 11, 20)));
  });
});

describe("shortcut labels", () => {
  it.each([
    ["N", {}, false, "Ctrl+N"],
    ["N", {}, true, "⌘N"],
    ["A", { shift: true }, false, "Ctrl+Shift+A"],
    ["A", { shift: true }, true, "⇧⌘A"],
  ] as const)("LabelsTheKeysAsThePlatformWritesThem %s", (key, opts, apple, label) => {
    expect(shortcutLabel(key, { ...opts, apple })).toBe(label);
  });

  it("WritesTourTextsWithTheSameLabels", () => {
    expect(withModifier("Press {mod}K or {mod}F", false)).toBe("Press Ctrl+K or Ctrl+F");
    expect(withModifier("Press {mod}K", true)).toBe("Press ⌘K");
  });
});

describe("window titles", () => {
  it.each([
    ["/patients", "Patients · Quorval"],
    ["/consultations/c1", "Consultations · Quorval"],
    ["/navomer/abc", "Ask Quorval · Quorval"],
    ["/plavex", "Plavex · Quorval"],
    ["/plavex/", "Plavex · Quorval"],
    ["/plavex/workflows/w1", "Workflows · Quorval"],
    ["/plavex/pt-7", "Patient · Quorval"],
    ["/plavex/skills/teach", "Skills · Quorval"],
    ["/diagnostics/mic", "Microphone check (diagnostic) · Quorval"],
    ["/patientsextra", "Quorval"],
  ])("NamesTheScreenAt %s", (path, title) => {
    expect(routeTitle(path)).toBe(title);
  });
});

// Screens once formatted dates themselves ("15:45" beside "7:33 AM", an ISO date of birth beside
// "Dec 9, 1946"): only format.ts turns a time into text. Zone arithmetic that reads parts of a
// fixed-locale formatter is not display and is named here.
const notDisplay = new Set(["routines/routineRules.ts"]);
// format.ts and the part of it the first screen does not load.
const formatModule = new Set(["ui/format.ts", "ui/formatQuantities.ts"]);

function sources(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return sources(path);
    return /\.tsx?$/.test(name) ? [path] : [];
  });
}

describe("one formatter for dates and times", () => {
  it("leaves every screen's dates and times to format.ts", () => {
    const src = join(__dirname, "../../src");
    const faults = sources(src).flatMap((path) => {
      const name = relative(src, path);
      if (formatModule.has(name) || notDisplay.has(name)) return [];
      const text = readFileSync(path, "utf8");
      return [...text.matchAll(/\.toLocale(?:Date|Time)?String\(|new Intl\.DateTimeFormat\(/g)].map((m) => `${name}: ${m[0]}`);
    });
    expect(faults).toEqual([]);
  });

  // A count's word, a clock's digits or a file's size written inline drifts from the rest ("1 files",
  // "3:5", "0.0 MB"): these shapes belong to format.ts alone.
  it.each([
    ["an inline plural", /=== 1 \? "" : "s"|=== 1 \? "1 [a-z]|\$\{\w+\} \$\{\w+ === 1 \?/],
    ["hand-made minutes and seconds", /% 60\)?\.toString\(\)\.padStart|String\([^)]*% 60\)\.padStart/],
    ["a hand-made clock time", /getHours\(\)\)?(?:\.toString\(\))?\.padStart/],
    ["a hand-made byte size", /\/ 1024\)\}? ?KB|\/ 2 \*\* 20/],
  ])("leaves %s to format.ts", (_what, shape) => {
    const src = join(__dirname, "../../src");
    const faults = sources(src).flatMap((path) => {
      const name = relative(src, path);
      if (formatModule.has(name)) return [];
      return shape.test(readFileSync(path, "utf8")) ? [name] : [];
    });
    expect(faults).toEqual([]);
  });
});
