import { describe, expect, it } from "vitest";
import { avatarProblem, chatConfigureRequest, lineDiff, searchSections, sectionOf } from "../../src/bots/profileRules";

describe("bot profile", () => {
  it("opens the overview for an unknown section and finds sections by every typed word", () => {
    expect(sectionOf("nonsense")).toBe("overview");
    expect(sectionOf(null)).toBe("overview");
    expect(sectionOf("memory")).toBe("memory");
    expect(searchSections("read aloud").map((s) => s.id)).toEqual(["alerts"]);
    expect(searchSections("AUTO review").map((s) => s.id)).toEqual(["permissions"]);
    expect(searchSections("cloud device").map((s) => s.id)).toEqual(["access"]);
    expect(searchSections("cloud slack")).toEqual([]);
  });

  it("lists added and removed instruction lines", () => {
    expect(lineDiff("Greet the patient\nBook visits\nBe brief", "Greet the patient\nBe brief\nNever give advice")).toEqual([
      { kind: "removed", text: "Book visits" },
      { kind: "added", text: "Never give advice" },
    ]);
    expect(lineDiff("same", "same")).toEqual([]);
    expect(lineDiff("", "First rule")).toEqual([{ kind: "added", text: "First rule" }]);
  });

  it.each([
    [{ type: "image/png", size: 1000 }, null],
    [{ type: "image/webp", size: 2 * 1024 * 1024 - 1 }, null],
    [{ type: "image/jpeg", size: 2 * 1024 * 1024 }, "Use an image under 2 MB."],
    [{ type: "image/gif", size: 10 }, "Use a PNG, JPEG or WebP image."],
  ])("checks the picture %o", (file, problem) => {
    expect(avatarProblem(file)).toBe(problem);
  });

  it("names the overview as role and settings in the chat request", () => {
    expect(chatConfigureRequest("overview")).toMatch(/^Help me configure your role and settings through chat\./);
    expect(chatConfigureRequest("alerts")).toMatch(/^Help me configure your alerts through chat\./);
  });
});
