// Clinical notes as GitHub-flavoured markdown: one parser (marked) on the way in, with the page's
// sanitiser after it, and one converter (turndown with its GFM rules) on the editor's way back.
import { Marked } from "marked";
import TurndownService from "turndown";
import { gfm } from "turndown-plugin-gfm";
import { sanitizeHtml } from "../ui/safeContent";

const escapeHtml = (s: string) => s.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;");

// Raw HTML in a note is shown as the text it is; links that are not web or mail addresses keep
// only their words.
const parser = new Marked({
  gfm: true,
  breaks: true,
  renderer: {
    html: ({ text }) => escapeHtml(text),
    link({ href, tokens }) {
      const label = this.parser.parseInline(tokens);
      return /^(https?:|mailto:)/i.test(href) ? `<a href="${escapeHtml(href)}">${label}</a>` : label;
    },
  },
});

/** Markdown to HTML the editor can show: GitHub-flavoured, single line breaks kept, sanitised. */
export function markdownToHtml(md: string): string {
  const html = parser.parse(md.replace(/\r\n?/g, "\n"), { async: false });
  return sanitizeHtml(html).replace(/\n(?=<|$)/g, "");
}

const turndown = new TurndownService({
  headingStyle: "atx",
  bulletListMarker: "-",
  codeBlockStyle: "fenced",
  emDelimiter: "*",
  strongDelimiter: "**",
  br: "",
});
turndown.use(gfm);
// GitHub's single tilde pair reads back as strike-through, as the editor wrote it.
turndown.addRule("strike", { filter: ["del", "s"], replacement: (content) => (content.trim() ? `~~${content}~~` : content) });
// A line break inside a paragraph stays a plain line break, as it was typed.
turndown.addRule("lineBreak", { filter: "br", replacement: () => "\n" });

/** The editor's HTML back to markdown: ATX headings, "-" bullets, "*" emphasis, GFM tables. */
export function htmlToMarkdown(html: string): string {
  return turndown
    .turndown(html)
    .replace(/^(\s*)-\s{2,}/gm, "$1- ")
    .replace(/^(\s*\d+\.)\s{2,}/gm, "$1 ")
    .replace(/\u00a0/g, " ")
    .trim();
}
