// What a word processor puts on the clipboard, read as the note's blocks before the editor cuts it
// down to its schema: a word processor writes a list as paragraphs that draw their own bullet or
// number ("·    Ferritin"), and a table's first row as ordinary cells. A note's table always has a
// header row (that is the only table the note's markdown can hold), so a table pasted without
// one takes its first row as the header, instead of gaining an empty one.

// A word processor's list paragraph: which list it belongs to and at what depth.
const wordListStyle = /mso-list:\s*(l\d+)\s+level(\d+)/i;
// The bullet a paragraph draws itself, followed by the space that lines the words up.
const drawnBullet = /^[\s\u00a0]*(?:[\u00b7\u2022\u2023\u2043\u2219\u25aa\u25ab\u25a0\u25a1\u25cf\u25cb\u25e6\u00a7\uf0a7\uf0b7\uf0d8\uf076\uf0fc][\s\u00a0]+|[o\-*\u2013][\s\u00a0]{2,}|[o\-*\u2013]\t)/;
const drawnNumber = /^[\s\u00a0]*(\d{1,3})[.)](?:[\s\u00a0]{2,}|\t)/;
const orderedMarker = /^(?:\d{1,3}|[a-z]{1,2}|[ivxlcdm]{1,6})[.)]$/i;

/** Pasted HTML with a word processor's drawn lists made lists and a header-less table given its first row as header. */
export function pastedHtml(html: string): string {
  // Copied from a note (this editor marks what it copies): already the note's own blocks, and a
  // table's rows copied alone must not become a header.
  if (/data-pm-slice=/.test(html) || !/mso-list|<table|<p/i.test(html)) return html;
  const doc = new DOMParser().parseFromString(html, "text/html");
  const body = doc.body;
  let changed = emptyParagraphs(body);
  changed = wordLists(body) || changed;
  changed = drawnLists(body) || changed;
  changed = headerRows(body) || changed;
  return changed ? body.innerHTML : html;
}

/** A word processor spaces its paragraphs with empty ones; a note's blocks are spaced by the note. */
function emptyParagraphs(body: HTMLElement): boolean {
  let changed = false;
  for (const p of Array.from(body.querySelectorAll("p"))) {
    if ((p.textContent ?? "").replace(/[\s\u00a0]+/g, "") || p.querySelector("img, br, input")) continue;
    p.remove();
    changed = true;
  }
  return changed;
}

interface ListItem {
  el: HTMLElement;
  level: number;
  list: string;
  ordered: boolean;
  start: number;
}

/** The next element after `el` with nothing but white space and comments between. */
function nextAdjacent(el: Element): Element | null {
  for (let n = el.nextSibling; n; n = n.nextSibling) {
    if (n.nodeType === 1) return n as Element;
    if (n.nodeType === 3 && (n.nodeValue ?? "").trim()) return null;
  }
  return null;
}

/** Replaces each run of adjacent list paragraphs by lists, nested by depth. */
function buildLists(items: ListItem[]): void {
  const doc = items[0].el.ownerDocument;
  const top = doc.createDocumentFragment();
  const open: { level: number; list: string; ordered: boolean; el: HTMLElement }[] = [];
  for (const item of items) {
    while (open.length && open[open.length - 1].level > item.level) open.pop();
    let current = open[open.length - 1];
    if (current && current.level === item.level && (current.ordered !== item.ordered || current.list !== item.list)) {
      open.pop();
      current = open[open.length - 1];
    }
    if (!current || current.level < item.level) {
      const el = doc.createElement(item.ordered ? "ol" : "ul");
      if (item.ordered && item.start !== 1) el.setAttribute("start", String(item.start));
      const parent = current?.el.lastElementChild;
      (parent ?? top).appendChild(el);
      current = { level: item.level, list: item.list, ordered: item.ordered, el };
      open.push(current);
    }
    const li = doc.createElement("li");
    const p = doc.createElement("p");
    while (item.el.firstChild) p.appendChild(item.el.firstChild);
    li.appendChild(p);
    current.el.appendChild(li);
  }
  items[0].el.before(top);
  for (const item of items) item.el.remove();
}

/** Runs of adjacent elements that `pick` reads as list items. */
function runs(body: HTMLElement, selector: string, pick: (el: HTMLElement) => ListItem | null): ListItem[][] {
  const out: ListItem[][] = [];
  const seen = new Set<Element>();
  for (const el of Array.from(body.querySelectorAll<HTMLElement>(selector))) {
    if (seen.has(el) || el.closest("li, table, pre")) continue;
    let item = pick(el);
    if (!item) continue;
    const run: ListItem[] = [];
    for (let at: Element | null = el; at && item; ) {
      run.push(item);
      seen.add(at);
      at = nextAdjacent(at);
      item = at && at.matches(selector) ? pick(at as HTMLElement) : null;
    }
    out.push(run);
  }
  return out;
}

/** The paragraphs of a word processor's list (marked by their style), with the drawn marker taken out. */
function wordLists(body: HTMLElement): boolean {
  const found = runs(body, "p, div", (el) => {
    const m = wordListStyle.exec(el.getAttribute("style") ?? "");
    if (!m) return null;
    // The marker is drawn in a span the word processor tells itself to ignore.
    const ignore = Array.from(el.querySelectorAll<HTMLElement>("span")).find((s) => /mso-list:\s*ignore/i.test(s.getAttribute("style") ?? ""));
    let marker = "";
    if (ignore) {
      marker = (ignore.textContent ?? "").replace(/[\s\u00a0]+/g, "");
      let drop: HTMLElement = ignore;
      while (drop.parentElement && drop.parentElement !== el && (drop.parentElement.textContent ?? "").trim() === (drop.textContent ?? "").trim())
        drop = drop.parentElement;
      drop.remove();
    } else {
      const lead = drawnBullet.exec(el.textContent ?? "") ?? drawnNumber.exec(el.textContent ?? "");
      if (lead) {
        marker = lead[0].replace(/[\s\u00a0]+/g, "");
        stripLead(el, lead[0].length);
      }
    }
    const ordered = orderedMarker.test(marker);
    return { el, level: Number(m[2]), list: m[1], ordered, start: ordered && /^\d/.test(marker) ? parseInt(marker, 10) : 1 };
  });
  for (const run of found) buildLists(run);
  return found.length > 0;
}

/** Paragraphs that draw their own bullet or number in their text, as some word processors paste them. */
function drawnLists(body: HTMLElement): boolean {
  const found = runs(body, "p", (el) => {
    const text = el.textContent ?? "";
    const bullet = drawnBullet.exec(text);
    const number = bullet ? null : drawnNumber.exec(text);
    const lead = bullet ?? number;
    if (!lead || !text.slice(lead[0].length).trim()) return null;
    stripLead(el, lead[0].length);
    return { el, level: 1, list: number ? "drawn-number" : "drawn-bullet", ordered: !!number, start: number ? parseInt(number[1], 10) : 1 };
  });
  for (const run of found) buildLists(run);
  return found.length > 0;
}

/** Takes the first `count` characters of text out of `el`, wherever its text nodes hold them. */
function stripLead(el: HTMLElement, count: number): void {
  const walker = el.ownerDocument.createTreeWalker(el, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n && count > 0; n = walker.nextNode()) {
    const value = n.nodeValue ?? "";
    const cut = Math.min(count, value.length);
    n.nodeValue = value.slice(cut);
    count -= cut;
  }
}

/** A table whose first row holds no header cell takes that row as its header. */
function headerRows(body: HTMLElement): boolean {
  let changed = false;
  for (const table of Array.from(body.querySelectorAll("table"))) {
    const first = table.rows[0];
    if (!first || first.querySelector("th") || !first.cells.length) continue;
    for (const cell of Array.from(first.cells)) {
      const th = table.ownerDocument.createElement("th");
      for (const attr of ["colspan", "rowspan", "align", "style"]) {
        const v = cell.getAttribute(attr);
        if (v !== null) th.setAttribute(attr, v);
      }
      while (cell.firstChild) th.appendChild(cell.firstChild);
      cell.replaceWith(th);
    }
    changed = true;
  }
  return changed;
}
