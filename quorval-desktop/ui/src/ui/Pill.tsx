import type { ReactNode } from "react";

export type PillTone = "neutral" | "ok" | "live" | "attention" | "warn" | "muted";

/** A short status word. Each tone keeps AA contrast in both appearances. */
export function Pill({ tone = "neutral", children, label }: { tone?: PillTone; children: ReactNode; label?: string }) {
  return (
    <span className={`pill pill-${tone}`} aria-label={label}>
      {children}
    </span>
  );
}
