import { Marked } from "marked";
import type { ClipboardContent } from "./clipboard";
import { markdownText } from "./plainText";
import { sanitizeHtml } from "./safeContent";

// Apart from the clipboard's writer: the parser stays out of screens that only copy plain text.
const parser = new Marked({ gfm: true, breaks: true });

/** A note, letter or message written in markdown as the clipboard carries it: clean text, and HTML for rich targets. */
export function markdownClipboard(markdown: string): ClipboardContent {
  const html = sanitizeHtml(parser.parse(markdown.replace(/\r\n?/g, "\n"), { async: false }));
  return { text: markdownText(markdown), html };
}
