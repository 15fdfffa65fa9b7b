import { describe, expect, it } from "vitest";
import {
  teamPlacement,
  worksOnLine,
  avatarProblem,
  chatConfigureRequest,
  declinedLine,
  keptSkills,
  lineDiff,
  memorySource,
  notebook,
  remembersDirectly,
  searchSections,
  sectionOf,
  canGoBack,
  wordDiff,
  type Memory,
} from "../../src/bots/profileRules";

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

describe("bot memories", () => {
  const mem = (over: Partial<Memory> & { id: string }): Memory => ({ content: over.id, scope: "bot", status: "approved", revision: 1, ...over });

  it("lists pinned, then proposed, then approved, newest first within each, keeping declined ones out", () => {
    const list = [
      mem({ id: "old", updated_at: "2026-01-01" }),
      mem({ id: "new", updated_at: "2026-03-01" }),
      mem({ id: "asked", status: "proposed", updated_at: "2025-01-01" }),
      mem({ id: "pin", pinned: true, updated_at: "2024-01-01" }),
      mem({ id: "no1", status: "rejected" }),
      mem({ id: "no2", status: "rejected" }),
    ];
    expect(notebook(list, "all")).toEqual({ shown: ["pin", "asked", "new", "old"].map((id) => list.find((m) => m.id === id)), declined: 2 });
    expect(notebook(list, "pinned").shown.map((m) => m.id)).toEqual(["pin"]);
    expect(notebook(list, "waiting").shown.map((m) => m.id)).toEqual(["asked"]);
    expect(declinedLine(1)).toBe("1 declined suggestion is kept out of use.");
    expect(declinedLine(2)).toBe("2 declined suggestions are kept out of use.");
  });

  it.each([
    [{ kind: "chat", user_name: "Ada" }, "Riley remembered this while working with Ada"],
    [{ kind: "chat" }, "Riley remembered this in a conversation"],
    [{ kind: "manual", user_name: "Ada" }, "Added by Ada"],
    [null, "Added by hand"],
  ])("names the source %o", (source, line) => {
    expect(memorySource(mem({ id: "m", bot_name: "Riley", source }))).toBe(line);
  });

  it("remembers directly only where the user reviews that notebook", () => {
    const member = { canManage: false, editsBot: false };
    expect(remembersDirectly("user", member)).toBe(true);
    expect(remembersDirectly("clinic", member)).toBe(false);
    expect(remembersDirectly("clinic", { ...member, canManage: true })).toBe(true);
    expect(remembersDirectly("bot", member)).toBe(false);
    expect(remembersDirectly("bot", { ...member, editsBot: true })).toBe(true);
  });

  it("drops skills the library no longer holds", () => {
    expect(keptSkills(["a", "gone", "b"], [{ id: "a" }, { id: "b" }, { id: "c" }])).toEqual({ skill_ids: ["a", "b"], dropped: 1 });
  });
});

describe("memory history", () => {
  it("marks the words an edit kept, added and removed", () => {
    expect(wordDiff("Book new patients for 30 minutes", "Book all new patients for 40 minutes")).toEqual([
      { kind: "same", text: "Book" },
      { kind: "added", text: "all" },
      { kind: "same", text: "new patients for" },
      { kind: "removed", text: "30" },
      { kind: "added", text: "40" },
      { kind: "same", text: "minutes" },
    ]);
  });

  it.each([
    [{ revision: 1, kind: "created", content: "old" }, true],
    [{ revision: 2, kind: "edited", content: "now" }, false],
    [{ revision: 3, kind: "approved", content: "old" }, false],
    [{ revision: 4, kind: "reverted", content: "older" }, true],
  ])("offers going back to %o only when it set a different text", (r, offered) => {
    expect(canGoBack(r, "now")).toBe(offered);
  });
});

describe("place on the practice team", () => {
  const team = [
    { id: "pm", name: "Morgan" },
    { id: "a", name: "Ash", lead_id: "pm" },
    { id: "b", name: "Bea", lead_bot_id: "pm" },
    { id: "c", name: "Cal", lead_id: "gone" },
  ];
  const rooms = [{ title: "Front desk", chief_bot_id: "pm" }, { title: "Lab", chief_bot_id: "a" }];
  it.each([
    ["a lead with specialists and a room", "pm", ["Specialists: Ash, Bea", "Leads Front desk"]],
    ["a specialist who leads a room", "a", ["Works under Morgan", "Leads Lab"]],
    ["a specialist whose lead left", "c", []],
  ])("%s", (_name, id, lines) => {
    expect(teamPlacement(team.find((b) => b.id === id)!, team, rooms)).toEqual(lines);
  });
});

describe("works on", () => {
  it.each([
    ["device", "Works on this computer"],
    ["cloud", "Works on Quorval cloud"],
    ["auto", "Works where Quorval chooses"],
    [null, "Works where Quorval chooses"],
  ])("%s", (placement, line) => expect(worksOnLine(placement)).toBe(line));
});
