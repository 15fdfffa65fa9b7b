import { describe, expect, it } from "vitest";
import { activeMention, insertMention, mentionedTeammates, withMentionLines } from "../../src/agentSessionScreen/mentions";

describe("mention word at the caret", () => {
  it.each([
    ["@ja", 3, { trigger: "@", start: 0, query: "ja" }],
    ["see #ac", 7, { trigger: "#", start: 4, query: "ac" }],
    ["run /pl", 7, { trigger: "/", start: 4, query: "pl" }],
    ["line\n@", 6, { trigger: "@", start: 5, query: "" }],
    ["mail a@b", 8, null],
    ["@jane doe", 9, null],
    ["and/or", 6, null],
    ["plain", 5, null],
  ] as const)("%j at %i", (text, caret, expected) => {
    expect(activeMention(text, caret)).toEqual(expected);
  });

  it("inserts the pick with one following space", () => {
    const m = activeMention("hi @ja", 6)!;
    expect(insertMention("hi @ja", m, 6, "Jane Doe")).toEqual({ text: "hi Jane Doe ", caret: 12 });
    const m2 = activeMention("hi @ja please", 6)!;
    expect(insertMention("hi @ja please", m2, 6, "Jane Doe").text).toBe("hi Jane Doe please");
  });
});

describe("mention lines on sending", () => {
  it("names only patients and apps still in the text, once each", () => {
    const text = "Book Jane Doe via #acme";
    const out = withMentionLines(
      text,
      [
        { id: "p1", name: "Jane Doe" },
        { id: "p1", name: "Jane Doe" },
        { id: "emis:77", name: "Tom Roe" },
      ],
      [
        { slug: "acme", label: "Acme EHR" },
        { slug: "other", label: "Other" },
      ],
    );
    expect(out).toBe(text + "\n\n[Mentioned patient: Jane Doe — patient_id p1]\n[Mentioned app: Acme EHR — #acme]");
  });

  it("passes along teammates still addressed", () => {
    expect(mentionedTeammates("ask @Riley and @Sam", [{ name: "Riley" }, { name: "Max" }, { name: "Riley" }])).toEqual([{ name: "Riley" }]);
  });
});
