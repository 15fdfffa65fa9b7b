
export interface ClipboardContent {
  /** What a plain-text field receives. */
  text: string;
  /** What a rich target (a word processor, an email, a record's rich editor) receives. */
  html?: string;
}

/**
 * Puts `content` on the clipboard: text and HTML together where the engine takes both, else the
 * text alone. Resolves once the clipboard holds it; rejects when nothing could be written, so a
 * caller never says "Copied" for a copy that did not happen.
 */
export async function writeClipboard(content: ClipboardContent): Promise<void> {
  const clipboard = typeof navigator !== "undefined" ? navigator.clipboard : undefined;
  if (!clipboard) throw new Error("The clipboard is not available here.");
  if (content.html && typeof ClipboardItem !== "undefined" && clipboard.write) {
    try {
      await clipboard.write([
        new ClipboardItem({
          "text/plain": new Blob([content.text], { type: "text/plain" }),
          "text/html": new Blob([content.html], { type: "text/html" }),
        }),
      ]);
      return;
    } catch {
      // An engine that refuses the rich form still takes the text.
    }
  }
  await clipboard.writeText(content.text);
}
