import { useLayoutEffect, type RefObject } from "react";

// Keys typed while no field has the focus, as happens while a screen is still loading: the screen's
// main field takes them when it appears, so text typed ahead of it is not lost.
//
// Each key is kept with its event and counted only if nothing handled it (a shortcut such as "?"
// calls preventDefault): by the time a field takes the text, every listener has seen the event.
// A press of the pointer means the user moved on, so it forgets them.
//
// A key that opens something is kept the same way: Ctrl/⌘+K pressed before the frame that handles
// it is there (the page still signing in) opens the palette once the frame appears, and the keys
// typed after it belong to the palette, not to the screen's field. So do the keys typed after a
// Ctrl/⌘+K the frame handled while the palette's own script was still loading.

const keptMs = 15_000;
let typed: { event: KeyboardEvent; at: number }[] = [];
let installed = false;
// The palette key the frame opened the palette with, until the palette takes its keys.
let opening: KeyboardEvent | null = null;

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
      if (isField(e.target) || e.altKey || e.isComposing) return;
      if (isPaletteKey(e)) typed.push({ event: e, at: performance.now() });
      else if (e.ctrlKey || e.metaKey) return;
      else if (e.key.length === 1 || e.key === "Backspace") typed.push({ event: e, at: performance.now() });
    },
    true,
  );
  target.addEventListener("pointerdown", () => (typed = []), true);
}

const isPaletteKey = (e: KeyboardEvent) => (e.ctrlKey || e.metaKey) && !e.altKey && !e.shiftKey && e.key.toLowerCase() === "k";

function textOf(entries: typeof typed, now: number, limit = keptMs): string {
  let text = "";
  for (const { event, at } of entries) {
    if (event.defaultPrevented || now - at > limit || isPaletteKey(event)) continue;
    text = event.key === "Backspace" ? text.slice(0, -1) : text + event.key;
  }
  return text;
}

/**
 * Where a palette key whose palette has not yet taken its keys lies in the store, or -1: one nobody
 * handled (kept as long as typed text is), or the one the frame opened the palette with, which waits
 * however long the palette's script takes — that palette is on its way. What follows it is the
 * palette's.
 */
function paletteAt(now: number): number {
  return typed.findIndex(
    ({ event, at }) => isPaletteKey(event) && (event === opening || (!event.defaultPrevented && now - at <= keptMs)),
  );
}

/** Whether the keys being typed belong to a palette that is yet to take them. */
export function paletteWaiting(now = performance.now()): boolean {
  return paletteAt(now) >= 0;
}

/**
 * The frame opened the palette with `key` (null: it closed it): the keys typed after it wait for the
 * palette's field, which may appear a while later, instead of going to the screen's.
 */
export function paletteOpenedBy(key: KeyboardEvent | null): void {
  opening = key;
}

/**
 * The text typed ahead and not yet taken; taking it empties the store, up to a palette key nobody
 * has handled yet, whose keys wait for the palette.
 */
export function takeTypedAhead(now = performance.now()): string {
  const at = paletteAt(now);
  const mine = at < 0 ? typed : typed.slice(0, at);
  typed = at < 0 ? [] : typed.slice(at);
  return textOf(mine, now);
}

/**
 * Whether Ctrl/⌘+K was pressed before anything could open the palette: the text typed after it, or
 * null when there was none. Taking it leaves only the keys typed before it.
 */
export function takePaletteRequest(now = performance.now()): string | null {
  const at = paletteAt(now);
  if (at < 0) {
    opening = null;
    return null;
  }
  const opened = typed[at].event === opening;
  opening = null;
  const after = typed.slice(at + 1);
  // What came before the palette key still waits for the screen's own field.
  typed = typed.slice(0, at);
  // The letters typed after the key that opened the palette are all its own, however long it took.
  return textOf(after, now, opened ? Infinity : keptMs);
}

/**
 * Whether text is being typed ahead of a field: kept keys that nobody handled. A key that would
 * open something ("?" for the shortcuts) is then part of that text, not a command.
 */
export function typingAhead(current?: Event, now = performance.now()): boolean {
  return typed.some(({ event, at }) => event !== current && !event.defaultPrevented && now - at <= keptMs && !isPaletteKey(event));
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
    // Not while a palette is opening: the keys typed meanwhile are the palette's.
    if ((!active || active === document.body || !isField(active)) && !paletteWaiting()) el.focus();
    const text = takeTypedAhead();
    if (text) take(text);
    // Only the field's first appearance takes the typed text.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
}
