import { useEffect, useRef, type ReactNode } from "react";

/** A modal card: Escape closes it (unless `locked`), and the focus goes back where it was. */
export function Modal({
  label,
  onClose,
  locked,
  className,
  children,
}: {
  label: string;
  onClose(): void;
  locked?: boolean;
  className?: string;
  children: ReactNode;
}) {
  const card = useRef<HTMLDivElement>(null);
  const closeRef = useRef(onClose);
  const lockedRef = useRef(locked);
  closeRef.current = onClose;
  lockedRef.current = locked;

  useEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    const first = card.current?.querySelector<HTMLElement>("[data-autofocus]") ?? card.current;
    first?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || e.defaultPrevented) return;
      e.preventDefault();
      if (!lockedRef.current) closeRef.current();
    };
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("keydown", onKey);
      if (before && document.contains(before)) before.focus();
    };
  }, []);

  return (
    <div className="overlay tpl-overlay">
      <div ref={card} className={"card tpl-modal " + (className ?? "")} role="dialog" aria-modal="true" aria-label={label} tabIndex={-1}>
        {children}
      </div>
    </div>
  );
}
