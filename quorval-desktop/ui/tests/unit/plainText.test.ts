import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative } from "node:path";
import { describe, expect, it } from "vitest";
import { writeClipboard } from "../../src/ui/clipboard";
import { markdownClipboard } from "../../src/ui/markdownClipboard";
import { markdownPlainText, markdownText } from "../../src/ui/plainText";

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

// Copy once put the note's markdown on the clipboard: "## Plan", "**Viral**" and table bars
// landed in the record. The clipboard carries the words in their shape, and HTML beside them.
describe("markdown as clipboard text", () => {
  it.each([
    ["headings and emphasis lose their marks", "## Plan\n\n**Viral** URTI, *rest* ~~no~~", "Plan\n\nViral URTI, rest no"],
    ["lists keep their items as lines", "- one\n- **two**\n  - nested", "- one\n- two\n  - nested"],
    ["numbered lists keep their numbers", "3. first\n4. second", "3. first\n4. second"],
    ["a table's cells part by tabs", "| Test | Value |\n|---|---|\n| Hb | 120 |", "Test\tValue\nHb\t120"],
    ["cells the parser did not take for a table lose their bars too", "## Assessment\n- **Viral** URTI\n| a | b |", "Assessment\n\n- Viral URTI\na\tb"],
    ["links keep their words, images go", "See [the chart](https://x.test) ![scan](https://x.test/a.png)", "See the chart"],
    ["entities read as characters", "BP &lt; 140 & HR > 60", "BP < 140 & HR > 60"],
    ["quotes and code keep their text", "> said so\n\n```\nrun()\n```", "said so\n\nrun()"],
  ])("%s", (_name, markdown, text) => {
    const out = markdownText(markdown);
    expect(out).toBe(text);
    expect(out).not.toMatch(/##|\*\*|\|/);
  });

  it("writes text and HTML together, and the text alone where the engine refuses the rich form", async () => {
    const written: unknown[] = [];
    const clipboard = {
      write: async (items: ClipboardItem[]) => void written.push(...items),
      writeText: async (t: string) => void written.push(t),
    };
    Object.defineProperty(navigator, "clipboard", { value: clipboard, configurable: true });
    class Item {
      constructor(readonly parts: Record<string, Blob>) {}
    }
    Object.defineProperty(globalThis, "ClipboardItem", { value: Item, configurable: true });
    const content = markdownClipboard("## Plan\n\n**Rest**");
    expect(content.html).toContain("<strong>Rest</strong>");
    await writeClipboard(content);
    const item = written[0] as Item;
    expect(Object.keys(item.parts).sort()).toEqual(["text/html", "text/plain"]);
    expect(await item.parts["text/plain"].text()).toBe("Plan\n\nRest");

    clipboard.write = async () => {
      throw new Error("NotAllowedError");
    };
    await writeClipboard(content);
    expect(written[1]).toBe("Plan\n\nRest");
  });

  it("leaves every copy to the one clipboard helper", () => {
    const src = join(__dirname, "../../src");
    const faults = sources(src).filter((path) => !path.endsWith("ui/clipboard.ts") && /navigator\.clipboard/.test(readFileSync(path, "utf8")));
    expect(faults.map((p) => relative(src, p))).toEqual([]);
  });
});

function sources(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return sources(path);
    return /\.tsx?$/.test(name) ? [path] : [];
  });
}
