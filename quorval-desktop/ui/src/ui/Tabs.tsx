import { useRef, type KeyboardEvent, type ReactNode } from "react";

export interface TabItem<T extends string> {
  id: T;
  label: ReactNode;
  /** Accessible name when the label is not plain text. */
  name?: string;
  disabled?: boolean;
}

/** Ids that tie a tab to its panel, so a screen can label its panel with `tabPanelProps`. */
export const tabId = (base: string, id: string) => `${base}-tab-${id}`;
export const panelId = (base: string, id: string) => `${base}-panel-${id}`;

export function tabPanelProps(base: string, id: string) {
  return { role: "tabpanel" as const, id: panelId(base, id), "aria-labelledby": tabId(base, id), tabIndex: 0 };
}

/**
 * A row (or column) of tabs: one tab stop, arrow keys (and Home/End) move the selection, skipping
 * disabled tabs. `idBase` ties each tab to a panel rendered with `tabPanelProps`.
 */
export function Tabs<T extends string>({
  label,
  items,
  value,
  onChange,
  idBase,
  vertical,
  className,
}: {
  label: string;
  items: readonly TabItem<NoInfer<T>>[];
  value: T;
  onChange(next: NoInfer<T>): void;
  idBase?: string;
  vertical?: boolean;
  className?: string;
}) {
  const refs = useRef<(HTMLButtonElement | null)[]>([]);
  const enabled = items.map((t, i) => (t.disabled ? -1 : i)).filter((i) => i >= 0);
  // With nothing selected (or the selected tab gone) the first usable tab holds the one tab stop.
  const selectedAt = items.findIndex((t) => t.id === value);
  const stop = selectedAt >= 0 && !items[selectedAt].disabled ? selectedAt : (enabled[0] ?? -1);

  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    if (!enabled.length) return;
    // A vertical list may wrap into a row on a narrow window, so it answers both axes.
    const forward = vertical ? ["ArrowDown", "ArrowRight"] : ["ArrowRight"];
    const back = vertical ? ["ArrowUp", "ArrowLeft"] : ["ArrowLeft"];
    const from = enabled.indexOf(refs.current.indexOf(document.activeElement as HTMLButtonElement));
    const at = from >= 0 ? from : Math.max(0, enabled.indexOf(stop));
    let next: number;
    if (forward.includes(e.key)) next = (at + 1) % enabled.length;
    else if (back.includes(e.key)) next = (at + enabled.length - 1) % enabled.length;
    else if (e.key === "Home") next = 0;
    else if (e.key === "End") next = enabled.length - 1;
    else return;
    e.preventDefault();
    const i = enabled[next];
    refs.current[i]?.focus();
    if (items[i].id !== value) onChange(items[i].id);
  };

  return (
    <div
      role="tablist"
      aria-label={label}
      aria-orientation={vertical ? "vertical" : "horizontal"}
      className={["tab-list", vertical ? "vertical" : "", className ?? ""].filter(Boolean).join(" ")}
      onKeyDown={onKeyDown}
    >
      {items.map((t, i) => {
        const selected = t.id === value;
        return (
          <button
            key={t.id}
            ref={(el) => {
              refs.current[i] = el;
            }}
            type="button"
            role="tab"
            id={idBase ? tabId(idBase, t.id) : undefined}
            aria-controls={idBase ? panelId(idBase, t.id) : undefined}
            aria-selected={selected}
            aria-label={t.name}
            tabIndex={i === stop ? 0 : -1}
            disabled={t.disabled}
            className={selected ? "tab-item selected" : "tab-item"}
            onClick={() => onChange(t.id)}
          >
            {t.label}
          </button>
        );
      })}
    </div>
  );
}
