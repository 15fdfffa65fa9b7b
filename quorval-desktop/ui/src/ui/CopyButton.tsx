import { useEffect, useState } from "react";
import { Button, type ButtonVariant } from "./Button";

/** Puts a text on the clipboard (read when pressed, so a long transcript is not built per render) and says "Copied" for two seconds. */
export function CopyButton({ text, label = "Copy", variant = "plain" }: { text: string | (() => string); label?: string; variant?: ButtonVariant }) {
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    if (!copied) return;
    const t = setTimeout(() => setCopied(false), 2000);
    return () => clearTimeout(t);
  }, [copied]);
  const copy = () => void navigator.clipboard?.writeText(typeof text === "string" ? text : text()).then(() => setCopied(true), () => undefined);
  return (
    <Button variant={variant} size="small" onClick={copy}>
      {copied ? "Copied" : label}
    </Button>
  );
}
