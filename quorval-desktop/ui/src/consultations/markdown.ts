// Clinical notes as GitHub-flavoured markdown. On the way in one parser (marked) with the page's
// sanitiser after it, as every read-only note is shown; the editor's schema then keeps only the
// blocks and marks a note can hold. On the way out the editor's own markdown writer, set to the
// note's forms: ATX headings, "-" bullets, "*" emphasis, "**" strong, "~~" strike-through, GFM tables.
import { Editor, getSchema, type Extensions, type JSONContent, type MarkdownRendererHelpers } from "@tiptap/core";
import { DOMParser as DocParser, type Node as DocNode, type Schema } from "@tiptap/pm/model";
import { Markdown } from "@tiptap/markdown";
import StarterKit from "@tiptap/starter-kit";
import HardBreak from "@tiptap/extension-hard-break";
import { Table, TableCell, TableHeader, TableRow } from "@tiptap/extension-table";
import { Marked } from "marked";
import { sanitizeHtml } from "../ui/safeContent";
import { normaliseSummary } from "./consultationsApi";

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
        .trim(),
    })),
  );
  const width = Math.max(0, ...rows.map((r) => r.length));
  if (!width) return "";
  const line = (cells: string[]) => `| ${Array.from({ length: width }, (_, i) => cells[i] ?? "").join(" | ")} |`;
  // The note's markdown has no table without a header row: one without takes its first row.
  const head = rows.shift()!;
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
    NoteMarkdown.configure({ indentation: { style: "space", size: 4 } }),
  ];
}

// Text is written as it was typed. The editor's writer marks each character of the text that could
// be read as markup (the marker is a private-use character no note holds); once the whole note is
// written, each marked character is looked at where it landed and escaped only when it would start
// markup there. Nothing is entity-encoded: "eGFR <60 & K+ >5.5" is stored as it reads.
const marker = "\uE000";
const markable = /[\\`*_~[\]<>&#|+\-=.)!:]/g;

// The editor's markdown writer, with the note's own treatment of text.
const NoteMarkdown = Markdown.extend({
  onBeforeCreate(event) {
    this.parent?.(event);
    const manager = this.storage.manager as unknown as {
      encodeTextForMarkdown(text: string, node: JSONContent, parent?: JSONContent): string;
    };
    manager.encodeTextForMarkdown = (text, node, parent) => {
      const inCode = parent?.type === "codeBlock" || (node.marks ?? []).some((m) => (typeof m === "string" ? m : m.type) === "code");
      return inCode ? text : text.replace(markable, (c) => marker + c);
    };
  },
});

const isSpace = (c: string | undefined) => c === undefined || c === " " || c === "\t" || c === "\n" || c === "\u00a0";
const isPunct = (c: string | undefined) => c !== undefined && /[!-/:-@[-`{-~\p{P}\p{S}]/u.test(c);
const isAsciiPunct = (c: string | undefined) => c !== undefined && /[!-/:-@[-`{-~]/.test(c);
// What a "<" opens: a tag, a closing tag, a comment or declaration, an address in angle brackets.
const markupAfterLt = /^<(?:[A-Za-z][A-Za-z0-9-]*(?:\s[^<>]*)?\/?>|\/[A-Za-z][A-Za-z0-9-]*\s*>|!|\?|[A-Za-z][A-Za-z0-9+.-]{1,31}:[^\s<>]*>|[^\s<>@]+@[^\s<>]+>)/;
const entity = /^&(?:#\d{1,7}|#[xX][0-9a-fA-F]{1,6}|[A-Za-z][A-Za-z0-9]{1,31});/;

/**
 * Escapes the marked characters of written markdown only where they would start markup, and drops
 * the markers. Works on one group of lines between blank lines at a time (the widest inline
 * context a character can pair within), so a pair is judged against everything it could pair with.
 */
export function placeEscapes(written: string, everywhere = false): string {
  if (!written.includes(marker)) return written;
  return written
    .split(/(\n[ \t]*\n)/)
    .map((group, i) => (i % 2 ? group : escapeGroup(group, everywhere)))
    .join("");
}

function escapeGroup(group: string, everywhere: boolean): string {
  const chars: string[] = [];
  const text: boolean[] = [];
  for (let i = 0; i < group.length; i++) {
    if (group[i] === marker && i + 1 < group.length) {
      chars.push(group[++i]);
      text.push(true);
    } else if (group[i] !== marker) {
      chars.push(group[i]);
      text.push(false);
    }
  }
  const n = chars.length;
  const at = (i: number) => (i >= 0 && i < n ? chars[i] : undefined);
  const escape = new Array<boolean>(n).fill(false);

  // Where each line's own words start: after its quote marks, list markers and indentation, all of
  // them the writer's (a marked character is the note's text, never a block marker).
  const lineOf = new Array<number>(n);
  const contentStart: number[] = [];
  const lineEnd: number[] = [];
  const headingLine: boolean[] = [];
  const tableLine: boolean[] = [];
  const listLine: boolean[] = [];
  for (let start = 0, line = 0; start <= n; line++) {
    let end = start;
    while (end < n && chars[end] !== "\n") end++;
    let p = start;
    let list = false;
    for (;;) {
      let q = p;
      while (q < end && (chars[q] === " " || chars[q] === "\t") && !text[q]) q++;
      if (q < end && chars[q] === ">" && !text[q]) {
        p = q + 1;
        continue;
      }
      let r = q;
      if (r < end && "-+*".includes(chars[r]) && !text[r]) r++;
      else {
        while (r < end && /\d/.test(chars[r]) && !text[r] && r - q < 9) r++;
        if (r > q && r < end && ".)".includes(chars[r]) && !text[r]) r++;
        else r = q;
      }
      if (r > q && (r === end || chars[r] === " " || chars[r] === "\t")) {
        list = true;
        p = r;
        continue;
      }
      p = q;
      break;
    }
    for (let k = start; k <= end && k < n; k++) lineOf[k] = line;
    contentStart.push(p);
    lineEnd.push(end);
    listLine.push(list);
    let h = p;
    while (h < end && chars[h] === "#" && !text[h]) h++;
    headingLine.push(h > p && h - p <= 6 && (h === end || chars[h] === " "));
    tableLine.push(p < end && chars[p] === "|" && !text[p]);
    start = end + 1;
  }

  const others = (c: string, from: number, to: number) => {
    for (let k = 0; k < n; k++) if ((k < from || k >= to) && chars[k] === c) return true;
    return false;
  };
  // An unmatched "[" of the writer before `i` in the group: `i` sits inside a link's words.
  const inLinkWords = (i: number) => {
    let depth = 0;
    for (let k = 0; k < i; k++) {
      if (text[k]) continue;
      if (chars[k] === "[") depth++;
      else if (chars[k] === "]" && depth > 0) depth--;
    }
    return depth > 0;
  };

  for (let i = 0; i < n; i++) {
    if (!text[i]) continue;
    const c = chars[i];
    const line = lineOf[i];
    const start = contentStart[line];
    const end = lineEnd[line];
    const prev = at(i - 1);
    const next = at(i + 1);

    if (i === start) {
      const rest = chars.slice(i, end).join("");
      if ("-+*".includes(c) && (i + 1 === end || next === " " || next === "\t")) escape[i] = true;
      if (c === "#" && /^#{1,6}(?:[ \t]|$)/.test(rest)) escape[i] = true;
      if (c === ">") escape[i] = true;
      // A rule, a heading's underline or a table's delimiter row.
      if (/^[-=*_:|+ \t]+$/.test(rest) && /[-=*_]/.test(rest)) escape[i] = true;
      if (/^(?:```|~~~)/.test(rest)) escape[i] = true;
      if (c === "[" && listLine[line] && /^\[[ xX]\]/.test(rest)) escape[i] = true;
    }
    if ((c === "." || c === ")") && i > start && i - start <= 9) {
      let digits = true;
      for (let k = start; k < i; k++) if (!/\d/.test(chars[k])) digits = false;
      if (digits && (i + 1 === end || next === " " || next === "\t")) escape[i] = true;
    }

    if (everywhere && "\\`*_~[]<|".includes(c)) escape[i] = true;
    switch (c) {
      case "\\":
        if (next === "\n" || isAsciiPunct(next)) escape[i] = true;
        break;
      case "*":
      case "_":
      case "~": {
        if (prev === c && text[i - 1]) break; // decided with the run's first character
        let runEnd = i;
        while (runEnd < n && chars[runEnd] === c && text[runEnd]) runEnd++;
        const before = at(i - 1);
        const after = at(runEnd);
        const left = !isSpace(after) && (!isPunct(after) || isSpace(before) || isPunct(before));
        const right = !isSpace(before) && (!isPunct(before) || isSpace(after) || isPunct(after));
        const opens = c === "_" ? left && (!right || isPunct(before)) : left;
        const closes = c === "_" ? right && (!left || isPunct(after)) : right;
        if ((opens || closes) && others(c, i, runEnd)) for (let k = i; k < runEnd; k++) escape[k] = true;
        break;
      }
      case "`": {
        if (prev === c && text[i - 1]) break;
        let runEnd = i;
        while (runEnd < n && chars[runEnd] === c && text[runEnd]) runEnd++;
        if (others(c, i, runEnd)) for (let k = i; k < runEnd; k++) escape[k] = true;
        break;
      }
      case "[": {
        let later = false;
        for (let k = i + 1; k < n && !later; k++) if (chars[k] === "]" && "([:".includes(at(k + 1) ?? " ")) later = true;
        if (later || inLinkWords(i)) escape[i] = true;
        break;
      }
      case "]":
        if ("([:".includes(next ?? " ") || inLinkWords(i)) escape[i] = true;
        break;
      case "!":
        if (next === "[") escape[i] = true;
        break;
      case "<":
        if (markupAfterLt.test(chars.slice(i, i + 200).join(""))) escape[i] = true;
        break;
      case "&":
        if (entity.test(chars.slice(i, i + 40).join(""))) escape[i] = true;
        break;
      case "#":
        // Hashes closing a heading's line are not its words.
        if (headingLine[line] && (prev === " " || prev === "\t") && !escape[i]) {
          let k = i;
          while (k < end && chars[k] === "#") k++;
          while (k < end && (chars[k] === " " || chars[k] === "\t")) k++;
          if (k === end) escape[i] = true;
        }
        break;
      case "|":
        if (tableLine[line]) escape[i] = true;
        break;
    }
  }

  let out = "";
  for (let i = 0; i < n; i++) out += (escape[i] ? "\\" : "") + chars[i];
  return out;
}

/**
 * Markup as the note's document. White space between two inline elements is a space of the text
 * ("[bad link](…) [NICE](…)"), so the markup is read as the browser reads it, white space and all,
 * never with the line breaks between tags taken out first.
 */
export function htmlDocument(html: string, schema: Schema): DocNode {
  const body = new window.DOMParser().parseFromString(`<!doctype html><body>${html}</body>`, "text/html").body;
  return DocParser.fromSchema(schema).parse(body);
}

/** The document a stored note is loaded as: its markdown, or the markup it is shown as. */
export function noteDocument(source: { markdown: string } | { html: string }, schema: Schema): DocNode {
  return htmlDocument("html" in source ? source.html : markdownToHtml(normaliseSummary(source.markdown)), schema);
}

/** The format a note is written back in: the one it came in. */
export type NoteFormat = "markdown" | "plain" | "html";

/**
 * The note as the owner stores it. A note whose document is still the one it was loaded as is
 * given back as it came, byte for byte (typing a character and deleting it changes nothing); else
 * it is written in its own format.
 */
export function noteText(editor: Editor, loaded: { doc: DocNode; text: string } | null, format: NoteFormat): string {
  if (loaded && editor.state.doc.eq(loaded.doc)) return loaded.text;
  if (format === "plain") return editorPlainText(editor);
  if (format === "html") return editor.getHTML();
  return (loaded && splicedMarkdown(editor, loaded)) ?? editorMarkdown(editor);
}

/** The editor's document as note markdown (what the owner stores). */
export function editorMarkdown(editor: Editor): string {
  return writtenMarkdown(editor, editor.state.doc);
}

/** A document (the editor's, or some of its blocks) as note markdown. */
function writtenMarkdown(editor: Editor, doc: DocNode): string {
  const written = editor.markdown!.serialize(doc.toJSON() as JSONContent);
  const md = placeEscapes(written).replace(/\u00a0/g, " ").trim();
  // The note must read back as what is on screen. Should a form slip through the escapes above,
  // every character that can pair is escaped instead: more backslashes, never other words. (A
  // pasted document may also hold what markdown cannot say, such as a cell's alignment.)
  if (!doc.textContent.includes(marker) && noteDocument({ markdown: md }, editor.schema).eq(doc)) return md;
  return placeEscapes(written, true).replace(/\u00a0/g, " ").trim();
}

/** One block of a stored note: its text as stored, the blank lines after it, the nodes it reads as. */
interface SourceBlock {
  text: string;
  gap: string;
  nodes: DocNode[];
}

const sourceBlocks = new WeakMap<object, SourceBlock[] | null>();

/**
 * The stored note cut into its blocks, each with the document nodes it reads as; null when the
 * note cannot be cut so (a block that reads differently alone, text the loader rewrites first).
 */
function blocksOf(loaded: { doc: DocNode; text: string }): SourceBlock[] | null {
  if (sourceBlocks.has(loaded)) return sourceBlocks.get(loaded)!;
  const cut = (): SourceBlock[] | null => {
    const text = loaded.text;
    if (!text || text.includes("\r") || /^\s/.test(text) || normaliseSummary(text) !== text) return null;
    const tokens = parser.lexer(text);
    if (tokens.map((t) => t.raw).join("") !== text) return null;
    const blocks: SourceBlock[] = [];
    let at = 0;
    for (const token of tokens) {
      if (token.type === "space") {
        if (!blocks.length) return null;
        blocks[blocks.length - 1].gap += token.raw;
        continue;
      }
      const body = token.raw.replace(/\n+$/, "");
      const alone = noteDocument({ markdown: body }, loaded.doc.type.schema);
      const nodes: DocNode[] = [];
      alone.forEach((n) => void nodes.push(n));
      if (!nodes.length || at + nodes.length > loaded.doc.childCount) return null;
      for (let k = 0; k < nodes.length; k++) if (!nodes[k].eq(loaded.doc.child(at + k))) return null;
      blocks.push({ text: body, gap: token.raw.slice(body.length), nodes });
      at += nodes.length;
    }
    return at === loaded.doc.childCount ? blocks : null;
  };
  const blocks = cut();
  sourceBlocks.set(loaded, blocks);
  return blocks;
}

/**
 * An edited note with every block the edit did not touch kept as it was stored, its line breaks
 * and blank lines included: only the blocks between the first and the last that changed are
 * written anew. Null when the result would not read back as the document (the whole note is then
 * written).
 */
function splicedMarkdown(editor: Editor, loaded: { doc: DocNode; text: string }): string | null {
  const blocks = blocksOf(loaded);
  if (!blocks) return null;
  const doc = editor.state.doc;
  const same = (b: SourceBlock, from: number) =>
    from >= 0 && from + b.nodes.length <= doc.childCount && b.nodes.every((n, k) => n.eq(doc.child(from + k)));
  let first = 0;
  let from = 0;
  while (first < blocks.length && same(blocks[first], from)) from += blocks[first++].nodes.length;
  let last = blocks.length;
  let to = doc.childCount;
  while (last > first && to - blocks[last - 1].nodes.length >= from && same(blocks[last - 1], to - blocks[last - 1].nodes.length))
    to -= blocks[--last].nodes.length;
  const kept = (list: SourceBlock[]) => list.map((b) => b.text + b.gap).join("");
  const head = kept(blocks.slice(0, first));
  const tail = kept(blocks.slice(last)).replace(/\n+$/, "");
  const middle: DocNode[] = [];
  for (let k = from; k < to; k++) middle.push(doc.child(k));
  const written = middle.length ? writtenMarkdown(editor, doc.type.create(null, middle)) : "";
  // The gap after the new text is the one the replaced blocks had before what follows.
  const gapAfter = last > first ? blocks[last - 1].gap || "\n\n" : "\n\n";
  // A block the note ended with has no gap after it yet.
  const before = head && written && !head.endsWith("\n") ? head + "\n\n" : head;
  const tries = [
    before + written + (tail && written ? gapAfter : "") + tail,
    // What the stored gaps allowed before may join the new text to a neighbour: a blank line each side.
    head.replace(/\n*$/, head ? "\n\n" : "") + written + (tail && written ? "\n\n" : "") + tail,
  ];
  for (const t of tries) {
    const md = t.replace(/\n+$/, "");
    if (noteDocument({ markdown: md }, editor.schema).eq(doc)) return md;
  }
  return null;
}

/** A note written back as plain text, the way a plain note is read: "#" headings, capital labels, inline tags. */
export function editorPlainText(editor: Editor): string {
  const inline = (node: DocNode): string => {
    let out = "";
    node.forEach((child) => {
      if (child.type.name === "hardBreak") {
        out += "\n";
        return;
      }
      let t = child.text ?? "";
      for (const m of [...child.marks].reverse()) {
        const tag = ({ bold: "b", italic: "i", strike: "s", code: "code" } as Record<string, string>)[m.type.name];
        if (tag) t = `<${tag}>${t}</${tag}>`;
        else if (m.type.name === "link") t = `<a href="${String(m.attrs.href)}">${t}</a>`;
      }
      out += t;
    });
    return out;
  };
  // A paragraph that is one bold line of capitals is how a plain note's label line is shown.
  const label = (node: DocNode) => {
    if (node.type.name !== "paragraph" || !node.childCount) return null;
    let bold = true;
    node.forEach((c) => {
      if (!c.isText || c.marks.length !== 1 || c.marks[0].type.name !== "bold") bold = false;
    });
    return bold && /^[A-Z][A-Z \-/]*:?$/.test(node.textContent) ? node.textContent : null;
  };
  const blocks: { text: string; own: boolean }[] = [];
  const walk = (node: DocNode, prefix: (i: number) => string) => {
    node.forEach((block, _o, index) => {
      const name = block.type.name;
      if (name === "heading") blocks.push({ text: "#".repeat(Math.min(3, Number(block.attrs.level))) + " " + inline(block), own: true });
      else if (name === "paragraph") {
        const l = label(block);
        blocks.push({ text: prefix(index) + (l ?? inline(block)), own: l !== null });
      } else if (name === "bulletList" || name === "orderedList") {
        const first = Number(block.attrs.start ?? 1);
        block.forEach((item, _p, k) => walk(item, () => (name === "bulletList" ? "- " : `${first + k}. `)));
      } else if (name === "codeBlock") blocks.push({ text: block.textContent, own: false });
      else if (name === "table") {
        block.forEach((row) => {
          const cells: string[] = [];
          row.forEach((cell) => void cells.push(cell.textContent));
          blocks.push({ text: cells.join(" | "), own: true });
        });
      } else if (name === "horizontalRule") blocks.push({ text: "---", own: true });
      else walk(block, prefix);
    });
  };
  walk(editor.state.doc, () => "");
  // A heading or a label is a block of its own on its line; paragraphs need a blank line between.
  return blocks
    .map((b, i) => (i === 0 ? "" : b.own || blocks[i - 1].own ? "\n" : "\n\n") + b.text)
    .join("")
    .replace(/\u00a0/g, " ")
    .trim();
}

/** HTML (a note as shown, or pasted text) cut down to the note's schema, as markdown. */
export function htmlToMarkdown(html: string): string {
  const extensions = noteExtensions();
  const editor = new Editor({ extensions, content: htmlDocument(html, getSchema(extensions)).toJSON(), injectCSS: false });
  try {
    return editorMarkdown(editor);
  } finally {
    editor.destroy();
  }
}
