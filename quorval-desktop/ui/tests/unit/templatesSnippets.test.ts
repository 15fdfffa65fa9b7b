import { beforeEach, describe, expect, it } from "vitest";
import { snippetsChangedEvent, snippetsKey, useSnippetStore } from "../../src/templates/snippetStore";
import { matchingMacros } from "../../src/templates/SnippetsPage";
import { duplicateName, templateBody, templateCardText, templateCategories } from "../../src/templates/templatesApi";

const store = () => useSnippetStore.getState();

beforeEach(() => {
  localStorage.clear();
  store().reload();
});

describe("snippet store", () => {
  it("ReplacesTheSnippetWhoseTriggerDiffersOnlyInCase", () => {
    store().addSnippet(" /addr ", "old address");
    const [first] = store().snippets;
    store().addSnippet("/ADDR", "new address");
    expect(store().snippets).toHaveLength(1);
    expect(store().snippets[0]).toMatchObject({ id: first.id, trigger: "/ADDR", content: "new address", created_at: first.created_at });
    expect(JSON.parse(localStorage.getItem(snippetsKey)!)[0].trigger).toBe("/ADDR");
  });

  it("UpdatesAndDeletesByIdAndAnnouncesEveryWrite", () => {
    let announced = 0;
    window.addEventListener(snippetsChangedEvent, () => announced++);
    store().addSnippet("/a", "one");
    store().addSnippet("/b", "two");
    const [a, b] = store().snippets;
    store().updateSnippet(a.id, " /alpha ", "uno ");
    store().deleteSnippet(b.id);
    expect(store().snippets.map((s) => [s.trigger, s.content])).toEqual([["/alpha", "uno "]]);
    expect(announced).toBe(4);
  });

  it.each([
    ["missing", null],
    ["not JSON", "{oops"],
    ["not a list", JSON.stringify({ trigger: "/a" })],
  ])("CountsStorageThatIs %s AsNoSnippets", (_name, raw) => {
    if (raw !== null) localStorage.setItem(snippetsKey, raw);
    store().reload();
    expect(store().snippets).toEqual([]);
  });

  it("DropsMalformedRowsAndKeepsTheRest", () => {
    localStorage.setItem(snippetsKey, JSON.stringify([{ id: "1", trigger: "/ok", content: "fine" }, { id: 2 }, null]));
    store().reload();
    expect(store().snippets.map((s) => s.trigger)).toEqual(["/ok"]);
  });

  it("TreatsOnlyAStoredFalseAsOff", () => {
    localStorage.setItem("quorval_macros_enabled", "false");
    localStorage.setItem("quorval_abbreviations_enabled", "garbage");
    store().reload();
    expect([store().snippetsEnabled, store().macrosEnabled, store().abbreviationsEnabled]).toEqual([true, false, true]);
    store().setMacrosEnabled(true);
    expect(localStorage.getItem("quorval_macros_enabled")).toBe("true");
    expect(store().macrosEnabled).toBe(true);
  });

  it("FollowsAChangeMadeByAnotherPage", () => {
    localStorage.setItem(snippetsKey, JSON.stringify([{ id: "x", trigger: "/x", content: "from elsewhere" }]));
    window.dispatchEvent(new StorageEvent("storage", { key: snippetsKey }));
    expect(store().snippets.map((s) => s.content)).toEqual(["from elsewhere"]);
  });
});

describe("template rules", () => {
  it("CutsADuplicatedLongNameTo255Characters", () => {
    const name = duplicateName({ name: "n".repeat(250) });
    expect(name).toHaveLength(255);
    expect(name.endsWith(" (cop")).toBe(true);
    expect(duplicateName({ name: "" })).toBe("Template (copy)");
  });

  it("TrimsTheBodyAndRefusesAnEmptyNameOrContent", () => {
    expect(templateBody({ name: " Referral ", content: "  # Body\n", category: " ", description: " When " })).toEqual({
      name: "Referral",
      content: "  # Body\n",
      category: null,
      description: "When",
    });
    expect(templateBody({ name: "  ", content: "x", category: "", description: "" })).toBeNull();
    expect(templateBody({ name: "x", content: " \n", category: "", description: "" })).toBeNull();
  });

  it("ShowsTheDescriptionElseTheContentWithoutMarkdownMarks", () => {
    expect(templateCardText({ description: "Use for referrals", content: "# x" })).toBe("Use for referrals");
    expect(templateCardText({ description: null, content: "## Plan *now* _x_" + "y".repeat(200) })).toHaveLength(150);
    expect(templateCardText({ description: null, content: "## Plan *now*" })).toBe("   Plan  now ");
  });

  it("ListsCategoriesInOrderOfFirstAppearance", () => {
    const t = (category: string | null) => ({ id: "", name: "", content: "", description: null, is_system: false, category });
    expect(templateCategories([t("Letters"), t(null), t("Reports"), t("Letters"), t("")])).toEqual(["Letters", "Reports"]);
  });

  it("FindsMacrosByTag", () => {
    expect(matchingMacros("heart").map((m) => m.trigger)).toEqual([".cvs"]);
    expect(matchingMacros("UTILITY").map((m) => m.trigger)).toEqual([".today", ".now"]);
  });
});
