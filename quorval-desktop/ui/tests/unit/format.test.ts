import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative } from "node:path";
import { describe, expect, it } from "vitest";
import { formatCalendarDay, formatWhen, shortcutLabel } from "../../src/ui/format";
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
      if (name === "ui/format.ts" || notDisplay.has(name)) return [];
      const text = readFileSync(path, "utf8");
      return [...text.matchAll(/\.toLocale(?:Date|Time)?String\(|new Intl\.DateTimeFormat\(/g)].map((m) => `${name}: ${m[0]}`);
    });
    expect(faults).toEqual([]);
  });
});
