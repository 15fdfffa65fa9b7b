import { useEffect, useState } from "react";
import { Button, type ButtonVariant } from "./Button";
import { writeClipboard } from "./clipboard";
import { markdownClipboard } from "./markdownClipboard";

type Source = string | (() => string);
const read = (s: Source) => (typeof s === "string" ? s : s());

/**
 * Copies when pressed (the text is read then, so a long transcript is not built per render) and
 * says "Copied" (or "Couldn't copy") for two seconds. `text` goes on the clipboard as it is; `markdown` goes as clean
 * text with HTML beside it, so neither "##" nor "**" nor a table's bars reach the target.
 */
export function CopyButton({
  text,
  markdown,
  label = "Copy",
  variant = "plain",
}: ({ text: Source; markdown?: undefined } | { markdown: Source; text?: undefined }) & { label?: string; variant?: ButtonVariant }) {
  const [outcome, setOutcome] = useState<"copied" | "failed" | null>(null);
  useEffect(() => {
    if (!outcome) return;
    const t = setTimeout(() => setOutcome(null), 2000);
    return () => clearTimeout(t);
  }, [outcome]);
  const copy = () =>
    void writeClipboard(markdown !== undefined ? markdownClipboard(read(markdown)) : { text: read(text!) }).then(
      () => setOutcome("copied"),
      () => setOutcome("failed"),
    );
  return (
    <Button variant={variant} size="small" onClick={copy}>
      {outcome === "copied" ? "Copied" : outcome === "failed" ? "Couldn't copy" : label}
    </Button>
  );
}
