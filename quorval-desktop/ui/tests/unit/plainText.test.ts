import { describe, expect, it } from "vitest";
import { markdownPlainText } from "../../src/ui/plainText";

// The list preview and read-aloud once stripped markdown with two sets of patterns that disagreed;
// these are the places they did.
describe("markdown as plain words", () => {
  it.each([
    ["struck text keeps its words", "plan ~~old~~ new", "plan old new"],
    ["underscores inside a word are not emphasis", "see file_name_here and _this_", "see file_name_here and this"],
    ["strong emphasis in emphasis", "***both*** here", "both here"],
    ["an image leaves no words, a link its own", "![scan](https://x.test/a.png) see [the chart](https://x.test)", "see the chart"],
    ["nested quotes and loose list items", ">> deep\n\n- one\n\n- two", "deep one two"],
    ["a fenced block says nothing", "before\n\n```js\nrun()\n```\nafter", "before after"],
    ["cells that are not a table still part their words", "## Plan\n- **Viral** URTI\n| a | b |", "Plan Viral URTI a b"],
    ["nothing at all", "", ""],
  ])("%s", (_name, markdown, words) => {
    expect(markdownPlainText(markdown)).toBe(words);
  });
});
