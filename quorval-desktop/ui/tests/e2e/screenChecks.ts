// The checks every screen and dialog visit runs: axe-core's serious and critical findings, and the
// layout faults a narrow window or a long name brings out. A screenshot of each visit lands in
// test-results/screens/ for a person to look through.
import { mkdirSync, readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { uiDir } from "./harness";

const axeSource = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");
const shots = join(uiDir, "test-results", "screens");

interface LayoutFault {
  kind: "overflow" | "overlap" | "same name";
  what: string;
}

/**
 * Runs in the page. An element overflows when the part of it that is painted (after every clipping
 * ancestor) reaches past the window's right or left edge; two controls overlap when their painted
 * boxes share more than a hairline and neither holds the other. A floating layer that is not modal (a
 * popover over the page) is a layer of its own: its controls are checked against each other, not
 * against the page's controls it lies over. Two buttons or links with one name in the same card, item
 * or dialog cannot be told apart by someone who hears or searches for them.
 */
export function layoutFaults(): LayoutFault[] {
  const W = window.innerWidth;
  const describe = (el: Element) => {
    const name = (el.getAttribute("aria-label") ?? el.textContent ?? "").trim().replace(/\s+/g, " ").slice(0, 40);
    const cls = typeof el.className === "string" && el.className ? "." + el.className.trim().split(/\s+/).join(".") : "";
    return `${el.tagName.toLowerCase()}${cls}${name ? ` "${name}"` : ""}`;
  };
  const painted = (el: Element): DOMRect | null => {
    const style = getComputedStyle(el);
    if (style.visibility === "hidden" || style.display === "contents") return null;
    // The content of a closed <details> keeps boxes but is not painted.
    if (!el.checkVisibility()) return null;
    let { left, top, right, bottom } = el.getBoundingClientRect();
    if (right - left <= 1 || bottom - top <= 1) return null;
    // A fixed box is placed by the window, so what holds it in the page does not clip it.
    for (let a = style.position === "fixed" ? null : el.parentElement; a && a !== document.documentElement; a = a.parentElement) {
      const s = getComputedStyle(a);
      if (s.overflowX !== "visible" || s.overflowY !== "visible" || s.clipPath !== "none") {
        const r = a.getBoundingClientRect();
        if (s.overflowX !== "visible" || s.clipPath !== "none") ({ left, right } = { left: Math.max(left, r.left), right: Math.min(right, r.right) });
        if (s.overflowY !== "visible" || s.clipPath !== "none") ({ top, bottom } = { top: Math.max(top, r.top), bottom: Math.min(bottom, r.bottom) });
      }
      if (right - left <= 1 || bottom - top <= 1) return null;
      if (s.position === "fixed") break;
    }
    return new DOMRect(left, top, right - left, bottom - top);
  };

  const faults: LayoutFault[] = [];
  if (document.documentElement.scrollWidth > W + 1)
    faults.push({ kind: "overflow", what: `the page scrolls sideways (${document.documentElement.scrollWidth}px in ${W}px)` });
  const all = [...document.body.querySelectorAll("*")];
  const boxes = new Map<Element, DOMRect>();
  for (const el of all) {
    const r = painted(el);
    if (!r) continue;
    boxes.set(el, r);
    if (r.right > W + 1 || r.left < -1) {
      // Report the outermost element only: its children overflow with it.
      const parent = el.parentElement && boxes.get(el.parentElement);
      if (!parent || (parent.right <= W + 1 && parent.left >= -1)) faults.push({ kind: "overflow", what: `${describe(el)} spans ${Math.round(r.left)}–${Math.round(r.right)}px in ${W}px` });
    }
  }
  // Text that runs out of the control, cell or region holding it, over whatever lies beside it.
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const parent = n.parentElement;
    if (!n.textContent?.trim() || !parent) continue;
    // A modal dialog is its whole-window layer: the card inside it is what holds its text.
    const holder = parent.closest("button, a, td, th, aside, main, nav, header, .ui-dialog, [role=dialog]");
    if (!boxes.has(parent) && parent !== holder) continue;
    // A cell squeezed to nothing has no painted box of its own, yet its text still shows.
    const hb = holder && (boxes.get(holder) ?? (holder.checkVisibility() && getComputedStyle(holder).visibility !== "hidden" ? holder.getBoundingClientRect() : null));
    if (!hb) continue;
    const range = document.createRange();
    range.selectNodeContents(n);
    let clipRight = Infinity;
    for (let a: Element | null = parent; a && a !== document.documentElement; a = a.parentElement) {
      const st = getComputedStyle(a);
      if (st.overflowX !== "visible" || st.clipPath !== "none") clipRight = Math.min(clipRight, a.getBoundingClientRect().right);
    }
    for (const r of range.getClientRects()) {
      const right = Math.min(r.right, clipRight);
      if (right > hb.right + 1 && r.width > 1) {
        faults.push({ kind: "overflow", what: `text "${n.textContent.trim().slice(0, 30)}" runs ${Math.round(right - hb.right)}px out of ${describe(holder)}` });
        break;
      }
    }
  }
  const interactive = all.filter(
    (el) =>
      boxes.has(el) &&
      el.matches("a[href], button, input:not([type=hidden]), select, textarea, summary, [role=button], [role=link], [role=tab], [role=switch], [role=checkbox], [role=menuitem], [tabindex]:not([tabindex='-1'])"),
  );
  // A control cut by the edge of its container cannot be read or reached without scrolling sideways.
  for (const el of interactive) {
    const r = el.getBoundingClientRect();
    const p = boxes.get(el)!;
    if (p.width < r.width - 2) faults.push({ kind: "overflow", what: `${describe(el)} is cut to ${Math.round(p.width)} of its ${Math.round(r.width)}px` });
  }
  // An open modal dialog's backdrop covers the page: what lies under it cannot be reached, so the
  // controls that must not lie over each other are the top dialog's own.
  const modals = [...document.querySelectorAll("[aria-modal='true']")];
  const top = modals.filter((m) => !modals.some((o) => o !== m && m.contains(o))).at(-1);
  const layer = top && (top.closest(".ui-dialog-layer") ?? top);
  const reachable = layer ? interactive.filter((el) => layer.contains(el)) : interactive;
  const floating = [...document.querySelectorAll("[role=dialog], [role=alertdialog], [role=menu], [role=listbox]")].filter(
    (el) => el.getAttribute("aria-modal") !== "true" && boxes.has(el) && ["absolute", "fixed"].includes(getComputedStyle(el).position),
  );
  const layerOf = (el: Element) => floating.filter((f) => f.contains(el)).at(-1) ?? null;
  const layers = new Map(reachable.map((el) => [el, layerOf(el)]));
  for (let i = 0; i < reachable.length; i++) {
    for (let j = i + 1; j < reachable.length; j++) {
      const a = reachable[i];
      const b = reachable[j];
      if (a.contains(b) || b.contains(a) || layers.get(a) !== layers.get(b)) continue;
      const ra = boxes.get(a)!;
      const rb = boxes.get(b)!;
      const w = Math.min(ra.right, rb.right) - Math.max(ra.left, rb.left);
      const h = Math.min(ra.bottom, rb.bottom) - Math.max(ra.top, rb.top);
      if (w > 2 && h > 2) faults.push({ kind: "overlap", what: `${describe(a)} and ${describe(b)} share ${Math.round(w)}×${Math.round(h)}px` });
    }
  }
  const nameOf = (el: Element) => {
    const ids = el.getAttribute("aria-labelledby");
    const name = ids ? ids.split(/\s+/).map((id) => document.getElementById(id)?.textContent ?? "").join(" ") : (el.getAttribute("aria-label") ?? el.textContent ?? "");
    return (name.trim() || el.getAttribute("title") || "").replace(/\s+/g, " ").trim().toLowerCase();
  };
  // Cards, items and dialogs only: a screen's regions hold lists whose items repeat their buttons.
  const region = "li, tr, article, form, fieldset, [role=dialog], [role=alertdialog], [role=listitem], [role=row], [role=group], [role=menu], [role=toolbar], .card";
  const named = new Map<Element, Map<string, Element>>();
  for (const el of reachable) {
    if (!el.matches("button, a[href], summary, [role=button], [role=link], [role=menuitem], [role=tab]") || el.closest("[aria-hidden=true], [inert]")) continue;
    const name = nameOf(el);
    const holder = el.parentElement?.closest(region);
    if (!name || !holder) continue;
    // Two links to one place under one name are one destination, not two things to tell apart.
    const key = el instanceof HTMLAnchorElement ? `${name}\n${el.href}` : name;
    const here = named.get(holder) ?? new Map<string, Element>();
    named.set(holder, here);
    const first = here.get(key);
    if (first) faults.push({ kind: "same name", what: `${describe(first)} and ${describe(el)} in ${describe(holder).slice(0, 60)}` });
    else here.set(key, el);
  }
  return faults;
}

interface AxeViolation {
  id: string;
  impact: string | null;
  help: string;
  nodes: { target: string[]; failureSummary?: string }[];
}

/** axe-core's serious and critical findings on the page, or on the element `within` selects. */
export async function seriousViolations(page: Page, within?: string): Promise<string[]> {
  if (!(await page.evaluate(() => "axe" in window))) await page.addScriptTag({ content: axeSource });
  const violations = await page.evaluate(async (within) => {
    const axe = (window as unknown as { axe: { run(ctx: Element | Document, opts: object): Promise<{ violations: AxeViolation[] }> } }).axe;
    const context = within ? document.querySelector(within) : document;
    if (!context) throw new Error(`nothing on the page matches ${within}`);
    const result = await axe.run(context, { resultTypes: ["violations"] });
    return result.violations.map((v) => ({ id: v.id, impact: v.impact, help: v.help, nodes: v.nodes.map((n) => ({ target: n.target, failureSummary: n.failureSummary })) }));
  }, within);
  return violations
    .filter((v) => v.impact === "serious" || v.impact === "critical")
    .flatMap((v) => v.nodes.map((n) => `${v.impact} ${v.id} (${v.help}) at ${n.target.join(" ")}: ${(n.failureSummary ?? "").replace(/\s+/g, " ").slice(0, 200)}`));
}

/** Waits for the fonts and the entrance animations, so what is measured is what stays on screen. */
export async function settle(page: Page): Promise<void> {
  await page.evaluate(() => document.fonts.ready.then(() => Promise.all(document.getAnimations().filter((a) => a.effect?.getTiming().iterations !== Infinity).map((a) => a.finished.catch(() => undefined)))));
}

/**
 * Settles the page, saves `<shot>-<w>x<h>.png` and answers every fault found, each led by the
 * window size and, for axe's findings, the appearance. The layout is checked on the whole page; axe
 * runs on the element `axeWithin` selects (a dialog, whose screen has its own visit) or the page.
 * `axeSeen` holds the dialogs already given to axe: a dialog whose markup and appearance are the
 * same as one of them (the same dialog at another window size) is not run again, as axe would
 * answer the same; the layout, which the size does change, is still checked.
 */
export async function viewProblems(page: Page, shot: string, appearance: string, axeWithin?: string, axeSeen?: Set<string>): Promise<string[]> {
  await settle(page);
  const { width, height } = page.viewportSize()!;
  const tag = `${width}x${height}`;
  mkdirSync(shots, { recursive: true });
  await page.screenshot({ path: join(shots, `${shot}-${tag}.png`) });
  const problems: string[] = [];
  for (const f of await page.evaluate(layoutFaults)) problems.push(`${tag} ${f.kind}: ${f.what}`);
  const seen = axeWithin && axeSeen ? `${appearance}\n${await page.locator(axeWithin).evaluate((el) => el.outerHTML)}` : undefined;
  if (seen && axeSeen!.has(seen)) return problems;
  for (const v of await seriousViolations(page, axeWithin)) problems.push(`${tag} ${appearance} axe ${v}`);
  if (seen) axeSeen!.add(seen);
  return problems;
}
