import { useEffect } from "react";
import { abbreviationLibrary, macroLibrary } from "./library";
import { useSnippetStore, type Snippet } from "./snippetStore";

export interface ExpansionSources {
  snippets: readonly Snippet[];
  snippetsEnabled: boolean;
  macrosEnabled: boolean;
  abbreviationsEnabled: boolean;
}

export interface Expansion {
  trigger: string;
  text: string;
}

const months = ["January", "February", "March", "April", "May", "June", "July", "August", "September", "October", "November", "December"];
const two = (n: number) => String(n).padStart(2, "0");

/** "14 December 2026" */
export function longDate(d: Date): string {
  return `${d.getDate()} ${months[d.getMonth()]} ${d.getFullYear()}`;
}

/** "09:05" */
export function clockTime(d: Date): string {
  return `${two(d.getHours())}:${two(d.getMinutes())}`;
}

export function fillMacro(content: string, now: Date): string {
  return content.replaceAll("{{TODAY}}", longDate(now)).replaceAll("{{NOW}}", clockTime(now));
}

/** The text ends with the trigger, and the trigger starts the text or follows white space. */
function endsWithTrigger(text: string, trigger: string): boolean {
  if (!trigger || !text.endsWith(trigger)) return false;
  const before = text.length - trigger.length;
  return before === 0 || /\s/.test(text[before - 1]);
}

function longestFirst<T>(rows: readonly T[], trigger: (row: T) => string): T[] {
  return [...rows].sort((a, b) => trigger(b).length - trigger(a).length);
}

const macroRows = macroLibrary.filter((m) => m.region === "UK" || m.region === "GLOBAL");

/** Snippets first, then macros, then abbreviations; within each the longest trigger is tried first. */
export function findExpansion(textBefore: string, sources: ExpansionSources, now: Date = new Date()): Expansion | null {
  if (sources.snippetsEnabled) {
    const hit = longestFirst(sources.snippets, (s) => s.trigger).find((s) => endsWithTrigger(textBefore, s.trigger));
    if (hit) return { trigger: hit.trigger, text: hit.content };
  }
  if (sources.macrosEnabled) {
    const hit = longestFirst(macroRows, (m) => m.trigger).find((m) => endsWithTrigger(textBefore, m.trigger));
    if (hit) return { trigger: hit.trigger, text: fillMacro(hit.content, now) };
  }
  if (sources.abbreviationsEnabled) {
    const hit = longestFirst(abbreviationLibrary, (a) => a.abbreviation).find((a) => endsWithTrigger(textBefore, a.abbreviation));
    if (hit) return { trigger: hit.abbreviation, text: hit.expansion };
  }
  return null;
}

const expandKeys = new Set([" ", "Spacebar", "Tab", "Enter"]);

function isTextControl(el: Element): el is HTMLInputElement | HTMLTextAreaElement {
  return el instanceof HTMLTextAreaElement || el instanceof HTMLInputElement;
}

// Fields that have ever been password fields: "Show" turns one into a text field, and what it holds
// is still a secret.
const onceSecret = new WeakSet<Element>();

/** Marks the element as a secret field for good when it is, or was, a password field. */
export function rememberIfSecret(el: Element, oldType?: string | null): void {
  if (oldType?.toLowerCase() === "password" || (el instanceof HTMLInputElement && el.type === "password")) onceSecret.add(el);
}

const freeTextTypes = new Set(["text", "search", "tel", ""]);
const secretWords = /pass(word|code|phrase)?|secret|api[-_ ]?key|token|credential|one-time-code|\botp\b|\bpin\b/i;
const addressAutocomplete = /\b(email|url|username|impp)\b/i;

/**
 * Whether text expansion may act on this field: never on a secret (a password field, even one shown
 * as text, or one named for a key or token), an address (e-mail, URL) or verbatim code.
 */
export function expansionAllowed(el: Element): boolean {
  if (!isTextControl(el) && !(el instanceof HTMLElement && el.isContentEditable)) return false;
  rememberIfSecret(el);
  if (onceSecret.has(el)) return false;
  if (el instanceof HTMLInputElement && !freeTextTypes.has(el.type)) return false;
  if (el.closest("[data-expansion='off'], code, pre")) return false;
  // A field whose author turned spelling off holds verbatim text: codes, keys, typed confirmations.
  if (el.getAttribute("spellcheck") === "false") return false;
  const mode = (el.getAttribute("inputmode") ?? "").toLowerCase();
  if (mode === "email" || mode === "url") return false;
  const autocomplete = el.getAttribute("autocomplete") ?? "";
  if (addressAutocomplete.test(autocomplete) || /password|one-time-code|cc-/i.test(autocomplete)) return false;
  const names = [el.getAttribute("name"), el.id, el.getAttribute("aria-label"), el.getAttribute("placeholder")].filter(Boolean).join(" ");
  return !secretWords.test(names);
}

/** Sets the value through the element's own prototype setter, so React sees a real change. */
function setNativeValue(el: HTMLInputElement | HTMLTextAreaElement, value: string): void {
  const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  const setter = Object.getOwnPropertyDescriptor(proto, "value")?.set;
  if (setter) setter.call(el, value);
  else el.value = value;
}

function caretOf(el: HTMLInputElement | HTMLTextAreaElement): number {
  try {
    return el.selectionStart ?? el.value.length;
  } catch {
    // email inputs have no selection API
    return el.value.length;
  }
}

function expandInControl(el: HTMLInputElement | HTMLTextAreaElement, sources: ExpansionSources, now: Date): boolean {
  const value = el.value;
  const caret = caretOf(el);
  // The typed key must have left its white space before the caret: Enter in a one-line field or a
  // Tab that moved the focus types nothing, and the last real character must not be cut off.
  if (caret <= 0 || !/\s/.test(value[caret - 1])) return false;
  const before = value.slice(0, caret - 1);
  const hit = findExpansion(before, sources, now);
  if (!hit) return false;
  const start = before.length - hit.trigger.length;
  const next = value.slice(0, start) + hit.text + value.slice(caret - 1);
  setNativeValue(el, next);
  const at = start + hit.text.length + 1;
  try {
    el.setSelectionRange(at, at);
  } catch {
    // inputs without a selection API keep the caret where the browser puts it
  }
  el.dispatchEvent(new Event("input", { bubbles: true }));
  el.dispatchEvent(new Event("change", { bubbles: true }));
  return true;
}

/**
 * Replaces the trigger that ends `gap` characters before a collapsed caret in a text node (1: the
 * typed space or Tab after it, 0: none); the caret lands after the expansion and the gap.
 */
function replaceTriggerBeforeCaret(target: HTMLElement, gap: 0 | 1, sources: ExpansionSources, now: Date): boolean {
  const selection = target.ownerDocument.getSelection();
  if (!selection || selection.rangeCount === 0 || !selection.isCollapsed) return false;
  const node = selection.anchorNode;
  const offset = selection.anchorOffset;
  if (!node || node.nodeType !== Node.TEXT_NODE || offset === 0) return false;
  const text = node.textContent ?? "";
  if (gap === 1 && !/\s/.test(text[offset - 1])) return false;
  const end = offset - gap;
  const hit = findExpansion(text.slice(0, end), sources, now);
  if (!hit) return false;
  const start = end - hit.trigger.length;
  node.textContent = text.slice(0, start) + hit.text + text.slice(end);
  const range = target.ownerDocument.createRange();
  range.setStart(node, Math.min(start + hit.text.length + gap, node.textContent.length));
  range.collapse(true);
  selection.removeAllRanges();
  selection.addRange(range);
  const host = (node.parentElement?.closest("[contenteditable]:not([contenteditable='false'])") as HTMLElement | null) ?? target;
  host.dispatchEvent(new Event("input", { bubbles: true }));
  return true;
}

/**
 * Enter in an editable area: the editor splits the line on the key's press, so by its release the
 * trigger is on the line above. The trigger just before the caret is expanded on the press, before
 * the editor acts (a rich-text editor reads the changed text before it handles the key).
 */
export function expandBeforeEnter(e: KeyboardEvent, sources: ExpansionSources = useSnippetStore.getState(), now: Date = new Date()): boolean {
  if (e.key !== "Enter" || e.isComposing || e.ctrlKey || e.metaKey || e.altKey) return false;
  const target = e.target as HTMLElement | null;
  if (!target || !(target instanceof HTMLElement) || !target.isContentEditable || !expansionAllowed(target)) return false;
  return replaceTriggerBeforeCaret(target, 0, sources, now);
}

/** The key-up handler: expands a trigger just before the typed space, Tab or Enter. */
export function expandAtCaret(e: KeyboardEvent, sources: ExpansionSources = useSnippetStore.getState(), now: Date = new Date()): boolean {
  if (!expandKeys.has(e.key)) return false;
  const target = e.target as HTMLElement | null;
  if (!target || !(target instanceof Element)) return false;
  if (!expansionAllowed(target)) return false;
  if (isTextControl(target)) {
    if (target.readOnly || target.disabled) return false;
    return expandInControl(target, sources, now);
  }
  if (target.isContentEditable) return replaceTriggerBeforeCaret(target, 1, sources, now);
  return false;
}

/** Mounted once by the main window's layout: text expansion in every text field. */
export function useTextExpansion(): void {
  useEffect(() => {
    const onKeyUp = (e: KeyboardEvent) => void expandAtCaret(e);
    // A password field is remembered before it can be revealed: when it appears, gets the focus, or
    // has its type changed.
    const onFocus = (e: FocusEvent) => e.target instanceof Element && rememberIfSecret(e.target);
    for (const el of document.querySelectorAll("input[type=password]")) rememberIfSecret(el);
    const observer = new MutationObserver((records) => {
      for (const r of records) {
        if (r.type === "attributes" && r.target instanceof Element) rememberIfSecret(r.target, r.oldValue);
        for (const node of r.addedNodes) {
          if (!(node instanceof Element)) continue;
          rememberIfSecret(node);
          for (const el of node.querySelectorAll("input[type=password]")) rememberIfSecret(el);
        }
      }
    });
    observer.observe(document.documentElement, { subtree: true, childList: true, attributes: true, attributeFilter: ["type"], attributeOldValue: true });
    const onKeyDown = (e: KeyboardEvent) => void expandBeforeEnter(e);
    document.addEventListener("keyup", onKeyUp, true);
    document.addEventListener("keydown", onKeyDown, true);
    document.addEventListener("focusin", onFocus, true);
    return () => {
      observer.disconnect();
      document.removeEventListener("keyup", onKeyUp, true);
      document.removeEventListener("keydown", onKeyDown, true);
      document.removeEventListener("focusin", onFocus, true);
    };
  }, []);
}

export function TextExpansion(): null {
  useTextExpansion();
  return null;
}
