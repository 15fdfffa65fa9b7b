import { useEffect, useId, useMemo, useRef, useState, type KeyboardEvent } from "react";

export interface ChoiceOption {
  value: string;
  label: string;
  detail?: string;
  disabled?: boolean;
}

interface ChoiceProps {
  label: string;
  options: ChoiceOption[];
  value: string;
  onChange(value: string): void;
  searchPlaceholder?: string;
  emptyText?: (query: string) => string;
}

/** A list that opens on click or an arrow key, moves with the arrows (wrapping) and picks with Enter or space. */
export function Choice({ label, options, value, onChange, searchPlaceholder, emptyText }: ChoiceProps) {
  const searchable = searchPlaceholder !== undefined;
  const [open, setOpen] = useState(false);
  const [query, setQuery] = useState("");
  const [active, setActive] = useState(-1);
  const root = useRef<HTMLDivElement>(null);
  const list = useRef<HTMLUListElement>(null);
  const search = useRef<HTMLInputElement>(null);
  const trigger = useRef<HTMLButtonElement>(null);
  const id = useId();

  const shown = useMemo(() => {
    const q = query.trim().toLowerCase();
    if (!searchable || !q) return options;
    return options.filter((o) => o.label.toLowerCase().includes(q) || (o.detail ?? "").toLowerCase().includes(q));
  }, [options, query, searchable]);
  const selected = options.find((o) => o.value === value) ?? options[0];

  useEffect(() => {
    if (!open) return;
    const onPress = (e: PointerEvent) => {
      if (root.current && !root.current.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener("pointerdown", onPress);
    return () => document.removeEventListener("pointerdown", onPress);
  }, [open]);

  useEffect(() => {
    if (!open) return;
    if (searchable) search.current?.focus();
    else list.current?.focus();
  }, [open, searchable]);

  const openList = () => {
    setQuery("");
    const at = options.findIndex((o) => o.value === value);
    setActive(searchable ? -1 : Math.max(0, at));
    setOpen(true);
  };
  const close = (refocus: boolean) => {
    setOpen(false);
    if (refocus) trigger.current?.focus();
  };
  const pick = (o: ChoiceOption | undefined) => {
    if (!o || o.disabled) return;
    onChange(o.value);
    close(true);
  };
  const move = (step: number) => {
    if (shown.length === 0) return;
    setActive((a) => (a < 0 ? (step > 0 ? 0 : shown.length - 1) : (a + step + shown.length) % shown.length));
  };

  const onTriggerKey = (e: KeyboardEvent) => {
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      openList();
    }
  };
  const onListKey = (e: KeyboardEvent) => {
    if (e.key === "ArrowDown") move(1);
    else if (e.key === "ArrowUp") move(-1);
    else if (e.key === "Enter" || e.key === " ") pick(shown[active]);
    else if (e.key === "Escape") close(true);
    else return;
    e.preventDefault();
  };
  const onSearchKey = (e: KeyboardEvent) => {
    if (e.key === "ArrowDown") {
      setActive(0);
      list.current?.focus();
    } else if (e.key === "Enter") pick(shown[0]);
    else if (e.key === "Escape") close(true);
    else return;
    e.preventDefault();
  };

  return (
    <div className="scribe-choice" ref={root}>
      <span className="scribe-choice-label" id={`${id}-label`}>
        {label}
      </span>
      <button
        type="button"
        ref={trigger}
        className="scribe-choice-trigger"
        aria-haspopup="listbox"
        aria-expanded={open}
        // Named by its label, then everything it shows, so the spoken name holds the visible text.
        id={`${id}-trigger`}
        aria-labelledby={`${id}-label ${id}-trigger`}
        onClick={() => (open ? close(false) : openList())}
        onKeyDown={onTriggerKey}
      >
        <span id={`${id}-value`}>{selected?.label ?? ""}</span>
        {selected?.detail && (
          <span className="muted small">{selected.detail}</span>
        )}
      </button>
      {open && (
        <div className="scribe-choice-popup">
          {searchable && (
            <input
              ref={search}
              type="search"
              aria-label={searchPlaceholder}
              placeholder={searchPlaceholder}
              value={query}
              onChange={(e) => {
                setQuery(e.target.value);
                setActive(-1);
              }}
              onKeyDown={onSearchKey}
            />
          )}
          <ul
            ref={list}
            role="listbox"
            tabIndex={-1}
            aria-label={label}
            aria-activedescendant={active >= 0 && shown[active] ? `${id}-o${active}` : undefined}
            onKeyDown={onListKey}
          >
            {shown.map((o, i) => (
              <li
                key={o.value}
                id={`${id}-o${i}`}
                role="option"
                aria-selected={o.value === value}
                aria-disabled={o.disabled || undefined}
                className={i === active ? "active" : undefined}
                onMouseEnter={() => setActive(i)}
                onClick={() => pick(o)}
              >
                <span>{o.label}</span>
                {o.detail && <span className="muted small">{o.detail}</span>}
              </li>
            ))}
          </ul>
          {shown.length === 0 && emptyText && <p className="muted small scribe-choice-empty">{emptyText(query.trim())}</p>}
        </div>
      )}
    </div>
  );
}
