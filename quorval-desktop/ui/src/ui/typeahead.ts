import { useLayoutEffect, type RefObject } from "react";

// Keys typed while no field has the focus, as happens while a screen is still loading: the screen's
// main field takes them when it appears, so text typed ahead of it is not lost.
//
// Each key is kept with its event and counted only if nothing handled it (a shortcut such as "?"
// calls preventDefault): by the time a field takes the text, every listener has seen the event.
// A press of the pointer means the user moved on, so it forgets them.

const keptMs = 15_000;
let typed: { event: KeyboardEvent; at: number }[] = [];
let installed = false;

function isField(target: EventTarget | null): boolean {
  const el = target as HTMLElement | null;
  if (!el || typeof el.tagName !== "string") return false;
  return el.isContentEditable || el.tagName === "INPUT" || el.tagName === "TEXTAREA" || el.tagName === "SELECT";
}

/** Starts keeping keys typed outside any field; once per page. */
export function installTypeahead(target: Window = window): void {
  if (installed) return;
  installed = true;
  target.addEventListener(
    "keydown",
    (e) => {
      if (isField(e.target) || e.ctrlKey || e.metaKey || e.altKey || e.isComposing) return;
      if (e.key.length === 1 || e.key === "Backspace") typed.push({ event: e, at: performance.now() });
    },
    true,
  );
  target.addEventListener("pointerdown", () => (typed = []), true);
}

/** The text typed ahead and not yet taken; taking it empties the store. */
export function takeTypedAhead(now = performance.now()): string {
  let text = "";
  for (const { event, at } of typed) {
    if (event.defaultPrevented || now - at > keptMs) continue;
    text = event.key === "Backspace" ? text.slice(0, -1) : text + event.key;
  }
  typed = [];
  return text;
}

/**
 * A screen's main field: focused in the same update that shows it (unless another field already
 * has the focus), and given what was typed before it was there.
 */
export function useTypeahead(ref: RefObject<HTMLInputElement | HTMLTextAreaElement | null>, take: (text: string) => void): void {
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const active = document.activeElement;
    if (!active || active === document.body || !isField(active)) el.focus();
    const text = takeTypedAhead();
    if (text) take(text);
    // Only the field's first appearance takes the typed text.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
}
