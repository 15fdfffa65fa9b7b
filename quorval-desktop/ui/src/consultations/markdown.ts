// Clinical notes as GitHub-flavoured markdown. On the way in one parser (marked) with the page's
// sanitiser after it, as every read-only note is shown; the editor's schema then keeps only the
// blocks and marks a note can hold. On the way out the editor's own markdown writer, set to the
// note's forms: ATX headings, "-" bullets, "*" emphasis, "**" strong, "~~" strike-through, GFM tables.
import { Editor, type Extensions, type JSONContent, type MarkdownRendererHelpers } from "@tiptap/core";
import { Markdown } from "@tiptap/markdown";
import StarterKit from "@tiptap/starter-kit";
import HardBreak from "@tiptap/extension-hard-break";
import { Table, TableCell, TableHeader, TableRow } from "@tiptap/extension-table";
import { Marked } from "marked";
import { sanitizeHtml } from "../ui/safeContent";

const escapeHtml = (s: string) => s.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;");

const webAddress = /^(https?:|mailto:)/i;

// Raw HTML in a note is shown as the text it is; links that are not web or mail addresses keep
// only their words.
const parser = new Marked({
  gfm: true,
  breaks: true,
  renderer: {
    html: ({ text }) => escapeHtml(text),
    link({ href, tokens }) {
      const label = this.parser.parseInline(tokens);
      return webAddress.test(href) ? `<a href="${escapeHtml(href)}">${label}</a>` : label;
    },
  },
});

/** Markdown to HTML the editor can show: GitHub-flavoured, single line breaks kept, sanitised. */
export function markdownToHtml(md: string): string {
  const html = parser.parse(md.replace(/\r\n?/g, "\n"), { async: false });
  return sanitizeHtml(html).replace(/\n(?=<|$)/g, "");
}

// A table row as GitHub writes it, without padding the cells to one width: a note that did not
// change keeps its bytes, and a cell edit does not rewrite the whole table.
function tableMarkdown(node: JSONContent, h: MarkdownRendererHelpers): string {
  const rows = (node.content ?? []).map((row) =>
    (row.content ?? []).map((cell) => ({
      header: cell.type === "tableHeader",
      align: cell.attrs?.align as string | null | undefined,
      text: (cell.content ?? [])
        .map((block) => h.renderChildren(block))
        .join("<br>")
        .replace(/[ \t]*\n[ \t]*/g, "<br>")
        .replace(/\|/g, "\\|")
        .trim(),
    })),
  );
  const width = Math.max(0, ...rows.map((r) => r.length));
  if (!width) return "";
  const line = (cells: string[]) => `| ${Array.from({ length: width }, (_, i) => cells[i] ?? "").join(" | ")} |`;
  const head = rows[0].some((c) => c.header) ? rows.shift()! : [];
  const rule = Array.from({ length: width }, (_, i) => {
    const align = (head[i] ?? rows[0]?.[i])?.align;
    return align === "left" ? ":---" : align === "right" ? "---:" : align === "center" ? ":---:" : "---";
  });
  return [line(head.map((c) => c.text)), line(rule), ...rows.map((r) => line(r.map((c) => c.text)))].join("\n");
}

/**
 * The note's schema: paragraphs, headings, lists, quotes, code, rules, tables and line breaks;
 * bold, italic, strike-through, inline code and web links. Anything else (pasted images, scripts,
 * styles, fonts, underline) has no place in it and is dropped, its text kept.
 */
export function noteExtensions(): Extensions {
  return [
    StarterKit.configure({
      underline: false,
      trailingNode: false,
      gapcursor: false,
      hardBreak: false,
      link: {
        openOnClick: false,
        autolink: false,
        linkOnPaste: false,
        HTMLAttributes: { rel: "noopener noreferrer", target: null },
        isAllowedUri: (url) => webAddress.test(url),
      },
    }),
    // A line break inside a paragraph stays a plain line break, as it was typed (notes are read with
    // single line breaks kept).
    HardBreak.extend({ renderMarkdown: () => "\n" }),
    Table.extend({ renderMarkdown: tableMarkdown }).configure({ resizable: false }),
    TableRow,
    TableHeader,
    TableCell,
    Markdown.configure({ indentation: { style: "space", size: 4 } }),
  ];
}

/** The editor's document as note markdown (what the owner stores). */
export function editorMarkdown(editor: Editor): string {
  return editor
    .getMarkdown()
    .replace(/\u00a0/g, " ")
    .trim();
}

/** HTML (a note as shown, or pasted text) cut down to the note's schema, as markdown. */
export function htmlToMarkdown(html: string): string {
  const editor = new Editor({ extensions: noteExtensions(), content: html, injectCSS: false });
  try {
    return editorMarkdown(editor);
  } finally {
    editor.destroy();
  }
}
