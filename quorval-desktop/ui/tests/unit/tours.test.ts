import { beforeEach, describe, expect, it } from "vitest";
import { afterTip, cardPosition, exportSentence, nextTip, readTour, tipShown, tourKey, withModifier, writeTour } from "../../src/tours/tourRules";

beforeEach(() => localStorage.clear());
const win = { width: 1280, height: 800 };

describe("coach mark position", () => {
  it("CentresACardWithoutATarget", () => {
    expect(cardPosition(null, "below", win, 150)).toEqual({ top: 240, left: 480, width: 320 });
    expect(cardPosition(null, "below", { width: 300, height: 600 }, 150).width).toBe(276);
  });

  it("GoesRightWhenItFitsWithItsTopKeptClearOfTheBottom", () => {
    expect(cardPosition({ top: 700, left: 10, width: 200, height: 40 }, "right", win, 150)).toEqual({ top: 580, left: 222, width: 320 });
    expect(cardPosition({ top: -30, left: 10, width: 200, height: 40 }, "right", win, 150).top).toBe(12);
  });

  it.each([
    ["above with room above", { top: 400, left: 100, width: 100, height: 40 }, "above", 400 - 12 - 150],
    ["above without room goes below", { top: 100, left: 100, width: 100, height: 40 }, "above", 152],
    ["below with room below", { top: 400, left: 100, width: 100, height: 40 }, "below", 452],
    ["below without room goes above", { top: 700, left: 100, width: 100, height: 40 }, "below", 700 - 12 - 150],
    ["no room either side sits inside the corner", { top: 150, left: 100, width: 100, height: 500 }, "below", 162],
    ["a right card that would overflow falls back", { top: 400, left: 1100, width: 100, height: 40 }, "right", 452],
  ] as const)("%s", (_name, h, placement, top) => {
    const pos = cardPosition(h, placement, win, 150);
    expect(pos.top).toBe(top);
    expect(pos.left).toBeGreaterThanOrEqual(12);
    expect(pos.left + pos.width).toBeLessThanOrEqual(1280 - 12);
  });
});

describe("tour records", () => {
  it("ReadsAnUnreadableRecordAsNotSeen", () => {
    localStorage.setItem(tourKey("team", "u1"), "{broken");
    expect(readTour("team", "u1")).toEqual({ status: null, seen: [], at: null });
    localStorage.setItem(tourKey("team", "u1"), JSON.stringify({ status: "weird", seen: ["a", 3], at: 5 }));
    expect(readTour("team", "u1")).toEqual({ status: null, seen: ["a"], at: null });
    writeTour("team", "u1", { status: "dismissed", seen: [], at: "2026-12-15T10:00:00Z" });
    expect(readTour("team", "u1").status).toBe("dismissed");
    expect(readTour("team", "u2").status).toBeNull();
  });

  it("WritesTheModifierOfThePlatform", () => {
    expect(withModifier("Press {mod}K", true)).toBe("Press ⌘K");
    expect(withModifier("Press {mod}K or {mod}F", false)).toBe("Press Ctrl+K or Ctrl+F");
  });
});

describe("first-conversation tips", () => {
  const base = { current: null, seen: [] as string[], approvalVisible: false, replyStarted: false, replyFinished: false };
  it.each([
    ["nothing yet", base, null],
    ["an open tip stays", { ...base, current: "fc.tools" as const }, "fc.tools"],
    ["an approval card", { ...base, approvalVisible: true, replyStarted: true }, "fc.approval"],
    ["a reply under way", { ...base, replyStarted: true }, "fc.composer"],
    ["tools only after the composer tip", { ...base, replyFinished: true }, "fc.composer"],
    ["then the tools", { ...base, replyFinished: true, seen: ["fc.composer"] }, "fc.tools"],
    ["all seen", { ...base, approvalVisible: true, replyFinished: true, seen: ["fc.approval", "fc.composer", "fc.tools"] }, null],
  ])("%s", (_name, s, tip) => {
    expect(nextTip(s)).toBe(tip);
  });

  it("IsDoneOnceAllThreeTipsWereSeen", () => {
    let r = { status: null, seen: [], at: null } as ReturnType<typeof readTour>;
    r = afterTip(r, "fc.composer", "t1");
    r = afterTip(r, "fc.composer", "t2");
    expect(r).toEqual({ status: null, seen: ["fc.composer"], at: "t2" });
    r = afterTip(afterTip(r, "fc.tools", "t3"), "fc.approval", "t4");
    expect(r.status).toBe("done");
  });

  it.each([
    ["tools with search", "fc.tools", false, true, true],
    ["tools without search", "fc.tools", false, false, false],
    ["composer never carries the export note", "fc.composer", false, true, false],
  ] as const)("export note: %s", (_name, id, apple, search, hasNote) => {
    const tip = tipShown(id, apple, search);
    expect(tip.body.endsWith(exportSentence)).toBe(hasNote);
    expect(tip.body).not.toContain("{mod}");
  });

  it("WritesTheModifierIntoTheToolsTip", () => {
    expect(tipShown("fc.tools", true, false).body).toMatch(/^Press ⌘F /);
    expect(tipShown("fc.tools", false, false).body).toMatch(/^Press Ctrl\+F /);
  });
});
