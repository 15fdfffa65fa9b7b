import { Lexer, type Token, type Tokens } from "marked";

/**
 * Markdown as one line of the words a reader sees, read by the same parser as the rest of the
 * page: code blocks and images drop out, links keep their words, emphasis and headings their
 * text, and blocks and table cells are parted by a space. For list previews and read-aloud.
 */
export function markdownPlainText(markdown: string): string {
  const out: string[] = [];
  const walk = (tokens: Token[]) => {
    for (const token of tokens) visit(token);
  };
  function visit(token: Token): void {
    switch (token.type) {
      case "code":
      case "image":
        break;
      case "table":
        for (const cell of token.header) cellText(cell.tokens);
        for (const row of token.rows) for (const cell of row) cellText(cell.tokens);
        break;
      case "list":
        for (const item of token.items) cellText(item.tokens);
        break;
      default:
        if ("tokens" in token && token.tokens) walk(token.tokens);
        else if (token.type !== "checkbox" && "text" in token && typeof token.text === "string") out.push(token.text);
    }
    if (!inlineTypes.has(token.type) || ("block" in token && token.block)) out.push(" ");
  }
  const cellText = (tokens: Token[]) => {
    walk(tokens);
    out.push(" ");
  };
  walk(Lexer.lex(markdown.replace(/\r\n?/g, "\n"), { gfm: true }));
  // A row of cells that the parser did not take for a table (no divider line below its head, or
  // run on from a list item) still reads as cells, so its bars part words like a table's do.
  return out.join("").replace(/\|/g, " ").replace(/\s+/g, " ").trim();
}

const inlineTypes = new Set(["text", "strong", "em", "del", "codespan", "link", "escape", "html"]);

const entities: Record<string, string> = { "&amp;": "&", "&lt;": "<", "&gt;": ">", "&quot;": '"', "&#39;": "'", "&nbsp;": " " };
const decode = (text: string) => text.replace(/&(?:amp|lt|gt|quot|#39|nbsp);/g, (m) => entities[m]);

function inlineText(tokens: Token[] | undefined): string {
  let out = "";
  for (const token of tokens ?? []) {
    switch (token.type) {
      case "image":
        break;
      case "br":
        out += "\n";
        break;
      case "html":
        out += decode(token.text.replace(/<[^>]*>/g, ""));
        break;
      case "checkbox":
        break;
      default:
        if ("tokens" in token && token.tokens?.length) out += inlineText(token.tokens);
        else if ("text" in token && typeof token.text === "string") out += decode(token.text);
    }
  }
  return out;
}

function blockText(tokens: Token[], indent: string): string[] {
  const blocks: string[] = [];
  for (const token of tokens) {
    switch (token.type) {
      case "space":
      case "hr":
      case "def":
        break;
      case "heading":
      case "paragraph":
        blocks.push(indent + inlineText(token.tokens));
        break;
      case "text":
        blocks.push(indent + ("tokens" in token && token.tokens ? inlineText(token.tokens) : decode(token.text)));
        break;
      case "code":
        blocks.push(token.text.split("\n").map((l: string) => indent + l).join("\n"));
        break;
      case "blockquote":
        blocks.push(...blockText(token.tokens ?? [], indent));
        break;
      case "list": {
        const start = typeof token.start === "number" ? token.start : 1;
        const items = (token.items as Tokens.ListItem[]).map((item, i) => {
          const mark = token.ordered ? `${start + i}. ` : "- ";
          const [first = "", ...rest] = blockText(item.tokens, "");
          const nested = rest.map((b) => b.split("\n").map((l) => (l ? indent + "  " + l : l)).join("\n"));
          return [indent + mark + first, ...nested].join("\n");
        });
        blocks.push(items.join("\n"));
        break;
      }
      case "table": {
        // Cells parted by tabs: a table pasted into a spreadsheet or a record's grid keeps its columns.
        const row = (cells: Tokens.TableCell[]) => indent + cells.map((c) => inlineText(c.tokens)).join("\t");
        blocks.push([row(token.header), ...token.rows.map(row)].join("\n"));
        break;
      }
      case "html":
        blocks.push(indent + decode(token.text.replace(/<[^>]*>/g, "")).trim());
        break;
      default:
        if ("tokens" in token && token.tokens) blocks.push(indent + inlineText(token.tokens));
        else if ("text" in token && typeof token.text === "string") blocks.push(indent + decode(token.text));
    }
  }
  return blocks.filter((b) => b.trim() !== "");
}

/**
 * Markdown as the text a reader sees, keeping its shape: headings and paragraphs on lines of their
 * own with a blank line between blocks, list items as "- " (or "1. ") lines, table rows with their
 * cells parted by tabs. No markup is left ("##", "**", "|"). For the clipboard.
 */
export function markdownText(markdown: string): string {
  return (
    blockText(Lexer.lex(markdown.replace(/\r\n?/g, "\n"), { gfm: true }), "")
      .join("\n\n")
      // A row of cells the parser did not take for a table still reads as cells, without its bars.
      .replace(/^([ \t]*(?:- |\d+\. )?)\|(.*)\|[ \t]*$/gm, (_m, lead: string, cells: string) => lead + cells.split("|").map((c) => c.trim()).join("\t"))
      .replace(/ +$/gm, "")
  );
}
