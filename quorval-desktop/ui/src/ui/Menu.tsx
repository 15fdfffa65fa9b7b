import { useEffect, useLayoutEffect, useRef, type HTMLAttributes, type KeyboardEvent, type ReactNode, type RefObject } from "react";

const itemSelector = '[role="menuitem"], [role="menuitemradio"], [role="menuitemcheckbox"]';

export interface MenuProps extends Omit<HTMLAttributes<HTMLDivElement>, "role" | "onKeyDown"> {
  /** Closes the menu; it is called again harmlessly when two ways of closing meet. */
  onClose(): void;
  /** The button that opened it: Escape gives it the focus back, and a press on it is its own. */
  trigger: RefObject<HTMLElement | null>;
  /** Tab and Shift+Tab go round the items instead of leaving (and so closing) the menu. */
  cycleTab?: boolean;
  children: ReactNode;
}

/**
 * The one menu of the interface, keeping what its role promises: the first item takes the focus,
 * Arrow Up and Down go round the items, Home and End reach the ends, a letter moves to the next
 * item it starts, Escape closes it and gives the focus back to its button, and a focus or a press
 * that goes elsewhere closes it. Items are reached by arrows only, so Tab leaves the menu at once.
 */
export function Menu({ onClose, trigger, cycleTab, children, ...rest }: MenuProps) {
  const ref = useRef<HTMLDivElement>(null);
  const closeRef = useRef(onClose);
  closeRef.current = onClose;

  const items = () =>
    [...(ref.current?.querySelectorAll<HTMLElement>(itemSelector) ?? [])].filter(
      (el) => el.closest('[role="menu"]') === ref.current && !(el as HTMLButtonElement).disabled,
    );

  // Items leave the Tab order on every render: a caller's item that appears later is held too.
  useLayoutEffect(() => {
    for (const el of ref.current?.querySelectorAll<HTMLElement>(itemSelector) ?? []) el.tabIndex = -1;
  });

  useLayoutEffect(() => {
    items()[0]?.focus();
    const menu = ref.current;
    return () => {
      // The menu goes while an item holds the focus (it was chosen): the focus goes back to the
      // button rather than to the page's start, and a dialog the item opens returns it there.
      if (menu?.contains(document.activeElement)) trigger.current?.focus();
    };
  }, []);

  useEffect(() => {
    const onDown = (e: PointerEvent) => {
      const t = e.target as Node | null;
      if (t && !ref.current?.contains(t) && !trigger.current?.contains(t)) closeRef.current();
    };
    document.addEventListener("pointerdown", onDown, true);
    return () => document.removeEventListener("pointerdown", onDown, true);
  }, [trigger]);

  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    if (e.defaultPrevented || e.nativeEvent.isComposing) return;
    const list = items();
    const at = list.indexOf(document.activeElement as HTMLElement);
    const go = (i: number) => {
      e.preventDefault();
      list[(i + list.length) % list.length]?.focus();
    };
    if (e.key === "ArrowDown") go(at + 1);
    else if (e.key === "ArrowUp") go(at < 0 ? -1 : at - 1);
    else if (e.key === "Home") go(0);
    else if (e.key === "End") go(-1);
    else if (e.key === "Tab" && cycleTab) go(e.shiftKey ? (at < 0 ? -1 : at - 1) : at + 1);
    else if (e.key === "Escape") {
      // Handled here, so a dialog holding the menu stays open.
      e.preventDefault();
      closeRef.current();
      trigger.current?.focus();
    } else if (e.key.length === 1 && e.key !== " " && !e.ctrlKey && !e.metaKey && !e.altKey) {
      const key = e.key.toLocaleLowerCase();
      // By the item's name, less any mark before it (a tick).
      const name = (el: HTMLElement) => (el.getAttribute("aria-label") ?? el.textContent ?? "").replace(/^[^\p{L}\p{N}]+/u, "").toLocaleLowerCase();
      const starts = (el: HTMLElement) => name(el).startsWith(key);
      const next = [...list.slice(at + 1), ...list.slice(0, at + 1)].find(starts);
      // Taken even when nothing matches: the letter is not typed ahead into the screen's field.
      e.preventDefault();
      next?.focus();
    }
  };

  return (
    <div
      {...rest}
      ref={ref}
      role="menu"
      onKeyDown={onKeyDown}
      onBlur={(e) => {
        // A focus that moves to something else (Tab, Shift+Tab, a click on another control) closes
        // the menu; a focus that goes nowhere is left to the press outside.
        const next = e.relatedTarget as Node | null;
        if (next && !ref.current?.contains(next) && !trigger.current?.contains(next)) closeRef.current();
      }}
    >
      {children}
    </div>
  );
}
