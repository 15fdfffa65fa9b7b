import { Lexer, type Token } from "marked";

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
