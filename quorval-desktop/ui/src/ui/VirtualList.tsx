import { useVirtualizer } from "@tanstack/react-virtual";
import { useCallback, useEffect, useImperativeHandle, useLayoutEffect, useRef, useState, type KeyboardEvent, type ReactNode, type Ref } from "react";

export interface VirtualListHandle {
  /**
   * Brings row `index` into view (centred), rendering it first when it is off screen; with `focus`
   * the row then takes the focus, once it has been rendered.
   */
  reveal(index: number, options?: { focus?: boolean }): void;
}

interface Props {
  count: number;
  /** A row's height before it is measured, in pixels. */
  estimateSize: number;
  /** Space between rows, in pixels (the list's own gap does not reach positioned rows). */
  gap?: number;
  rowKey(index: number): string | number;
  renderRow(index: number): ReactNode;
  /** The list's accessible name. */
  label: string;
  className?: string;
  rowClassName?(index: number): string;
  handle?: Ref<VirtualListHandle>;
  /**
   * Whether a scroll renders the rows at once, inside the scroll event (the default: a fast scroll
   * shows no gap). A list scrolled by the page itself, many small steps at a time, may render with
   * the next frame instead.
   */
  syncScroll?: boolean;
  /** The list is moving to row `index` for a key or a `reveal`: a screen that follows the latest row stops. */
  onMove?(index: number): void;
  /**
   * The text of every row, for select-all: Ctrl or Cmd+A on a row selects the list, and copying that
   * selection yields every row, also the many not rendered.
   */
  allText?(): string;
}

// The nearest ancestor that scrolls: the list scrolls with the page around it, not in a box of its own.
function scrollParent(el: HTMLElement | null): HTMLElement | null {
  for (let p = el?.parentElement ?? null; p; p = p.parentElement) {
    const { overflowY } = getComputedStyle(p);
    if (overflowY === "auto" || overflowY === "scroll") return p;
  }
  return (document.scrollingElement as HTMLElement | null) ?? null;
}

/**
 * A list of thousands of rows that renders only those near the view. What a reader relies on stays:
 * the rows are in the document in their order, each tells assistive technology its place in the
 * whole list ("12 of 2,000"), the arrow keys, Page Up/Down, Home and End move from row to row
 * (rendering the next one first) while the focus is on a row itself (a field or button inside a row
 * keeps its keys), and `reveal` brings a row found by a search or a jump into view, focusing it when
 * asked.
 */
export function VirtualList({ count, estimateSize, gap = 0, rowKey, renderRow, label, className, rowClassName, handle, syncScroll = true, onMove, allText }: Props) {
  const list = useRef<HTMLOListElement>(null);
  // The selection select-all made, while it is still the one on the page.
  const allSelected = useRef<Range | null>(null);
  const [scroller, setScroller] = useState<HTMLElement | null>(null);
  const [margin, setMargin] = useState(0);
  const [active, setActive] = useState(0);
  // The row asked for (by a key or `reveal`) that takes the focus once it is rendered, however long
  // the jump takes on a busy computer. The reader going elsewhere first (a click, or the focus moving
  // to anything but one of these rows) withdraws the wish, so a late row never takes the focus back.
  const focusWanted = useRef<number | null>(null);
  useEffect(() => {
    const withdraw = (e: Event) => {
      if (e.type === "focusin" && e.target instanceof Element && e.target.parentElement === list.current) return;
      focusWanted.current = null;
    };
    document.addEventListener("focusin", withdraw, true);
    document.addEventListener("pointerdown", withdraw, true);
    return () => {
      document.removeEventListener("focusin", withdraw, true);
      document.removeEventListener("pointerdown", withdraw, true);
    };
  }, []);

  useLayoutEffect(() => setScroller(scrollParent(list.current)), []);
  function focusRow(index: number) {
    const row = list.current?.querySelector<HTMLElement>(`:scope > [data-index="${index}"]`);
    if (!row) return;
    focusWanted.current = null;
    row.focus({ preventScroll: true });
  }
  // Where the list starts inside the scrolling box. What sits above it can change height, so it is
  // read again when any of that is resized (after the browser's layout, which is then up to date),
  // not on every render: a read after each scroll step's new rows would lay the page out twice a frame.
  useLayoutEffect(() => {
    const el = list.current;
    if (!scroller || !el) return;
    const measure = () => {
      const top = el.getBoundingClientRect().top - scroller.getBoundingClientRect().top + scroller.scrollTop;
      setMargin((m) => (Math.abs(top - m) > 0.5 ? top : m));
    };
    measure();
    if (typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(measure);
    for (let at: Element | null = el; at && at !== scroller; at = at.parentElement)
      for (let above = at.previousElementSibling; above; above = above.previousElementSibling) observer.observe(above);
    return () => observer.disconnect();
  }, [scroller, count]);

  const virtualizer = useVirtualizer({
    count,
    getScrollElement: () => scroller,
    estimateSize: () => estimateSize,
    gap,
    overscan: 8,
    scrollMargin: margin,
    getItemKey: rowKey,
    // Before the box is measured (and where nothing is laid out) a screenful is rendered.
    initialRect: { width: 800, height: 800 },
    useFlushSync: syncScroll,
  });

  // A reveal asked for before the scrolling box is known (by a screen opening at a found row) waits for it.
  const pendingReveal = useRef<number | null>(null);
  const reveal = useCallback(
    (index: number, options?: { focus?: boolean }) => {
      if (index < 0 || index >= count) return;
      setActive(index);
      focusWanted.current = options?.focus ? index : null;
      onMove?.(index);
      if (!virtualizer.scrollElement) {
        pendingReveal.current = index;
        return;
      }
      virtualizer.scrollToIndex(index, { align: "center" });
      // A row already on screen renders no differently, so the effect below would not see it.
      if (options?.focus) focusRow(index);
    },
    [count, virtualizer, onMove],
  );
  useEffect(() => {
    if (!scroller || pendingReveal.current === null) return;
    const index = pendingReveal.current;
    pendingReveal.current = null;
    virtualizer.scrollToIndex(index, { align: "center" });
  }, [scroller, virtualizer]);
  useImperativeHandle(handle, () => ({ reveal }), [reveal]);

  const items = virtualizer.getVirtualItems();
  useEffect(() => {
    if (focusWanted.current !== null) focusRow(focusWanted.current);
  });
  // A list that shrinks keeps its focusable row inside it; a row scrolled out of the page hands the
  // tab stop to the first row in view, so Tab always reaches the list.
  const wanted = Math.min(active, Math.max(0, count - 1));
  const top = virtualizer.scrollOffset ?? 0;
  const current = items.some((v) => v.index === wanted) ? wanted : (items.find((v) => v.end > top)?.index ?? wanted);

  const onKeyDown = (e: KeyboardEvent<HTMLOListElement>) => {
    // Keys typed into a field or pressed on a button inside a row are theirs, not the list's.
    const row = e.target as HTMLElement;
    if (row.parentElement !== list.current) return;
    if (allText && (e.ctrlKey || e.metaKey) && !e.altKey && e.key.toLowerCase() === "a") {
      e.preventDefault();
      const range = document.createRange();
      range.selectNodeContents(list.current!);
      const selection = window.getSelection();
      selection?.removeAllRanges();
      selection?.addRange(range);
      allSelected.current = range;
      return;
    }
    const at = Number(row.getAttribute("data-index"));
    if (!Number.isInteger(at)) return;
    const page = Math.max(1, Math.floor((scroller?.clientHeight ?? 600) / estimateSize) - 1);
    const next = { ArrowDown: at + 1, ArrowUp: at - 1, PageDown: at + page, PageUp: at - page, Home: 0, End: count - 1 }[e.key];
    if (next === undefined) return;
    e.preventDefault();
    const to = Math.max(0, Math.min(count - 1, next));
    focusWanted.current = to;
    setActive(to);
    onMove?.(to);
    virtualizer.scrollToIndex(to, { align: "auto" });
  };

  return (
    <ol
      ref={list}
      aria-label={label}
      className={className}
      style={{ position: "relative", height: virtualizer.getTotalSize(), display: "block" }}
      onKeyDown={onKeyDown}
      onCopy={(e) => {
        const selection = window.getSelection();
        const mine = allSelected.current;
        if (!allText || !mine || !selection || selection.rangeCount !== 1 || selection.getRangeAt(0) !== mine) return;
        e.preventDefault();
        e.clipboardData.setData("text/plain", allText());
      }}
    >
      {items.map((v) => (
        <li
          key={v.key}
          data-index={v.index}
          ref={virtualizer.measureElement}
          aria-setsize={count}
          aria-posinset={v.index + 1}
          tabIndex={v.index === current ? 0 : -1}
          onFocus={() => setActive(v.index)}
          className={rowClassName?.(v.index)}
          style={{ position: "absolute", top: 0, left: 0, right: 0, transform: `translateY(${v.start - margin}px)` }}
        >
          {renderRow(v.index)}
        </li>
      ))}
    </ol>
  );
}
