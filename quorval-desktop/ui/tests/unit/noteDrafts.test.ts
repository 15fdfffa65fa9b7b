import { describe, expect, it } from "vitest";
import { hasDraftIn, noteDraftKey } from "../../src/consultations/noteDrafts";

describe("note drafts", () => {
  const drafts = { [noteDraftKey("u1", "c1", "notes")]: "x", [noteDraftKey("u1", 'c"2,', "letter:r1")]: "y" };
  it.each<[string, string | undefined, string, boolean]>([
    ["the writer's own consultation", "u1", "c1", true],
    ["another user on the same computer", "u2", "c1", false],
    ["another consultation of the same user", "u1", "c3", false],
    ["a consultation id that merely begins like one with a draft", "u1", "c", false],
    ["an id with quotes and commas", "u1", 'c"2,', true],
    ["no signed-in user", undefined, "c1", false],
  ])("%s", (_name, user, consultation, expected) => {
    expect(hasDraftIn(drafts, user, consultation)).toBe(expected);
  });

  it("counts only the documents still there when they are named", () => {
    expect(hasDraftIn(drafts, "u1", 'c"2,', ["notes", "letter:r1"])).toBe(true);
    expect(hasDraftIn(drafts, "u1", 'c"2,', ["notes", "letter:r2"])).toBe(false);
  });
});
