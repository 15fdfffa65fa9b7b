/** Input to the service's browser while the user controls it: one queue, in order, nothing retried. */

export type BrowserInput =
  | { kind: "type"; text: string }
  | { kind: "key"; key: string }
  | { kind: "click"; x: number; y: number; count?: number }
  | { kind: "drag"; x: number; y: number; x2: number; y2: number }
  | { kind: "scroll"; dy: number };

export const typingDelayMs = 250;
export const wheelDelayMs = 160;
export const dragThresholdPx = 4;

const plainKeys = new Set([
  "Enter",
  "Tab",
  "Backspace",
  "Delete",
  "Escape",
  "ArrowUp",
  "ArrowDown",
  "ArrowLeft",
  "ArrowRight",
  "Home",
  "End",
  "PageUp",
  "PageDown",
]);
const shiftable = new Set(["ArrowUp", "ArrowDown", "ArrowLeft", "ArrowRight", "Home", "End", "PageUp", "PageDown"]);

export type KeyAction = { kind: "char"; text: string } | { kind: "key"; key: string } | null;

/** What a key press in the typing field means for the page. */
export function keyAction(e: { key: string; shiftKey: boolean; ctrlKey: boolean; metaKey: boolean; altKey: boolean }): KeyAction {
  if ((e.ctrlKey || e.metaKey) && !e.altKey && e.key.toLowerCase() === "a") return { kind: "key", key: "ControlOrMeta+a" };
  if (e.ctrlKey || e.metaKey) return null;
  if (plainKeys.has(e.key)) return { kind: "key", key: e.shiftKey && shiftable.has(e.key) ? "Shift+" + e.key : e.key };
  if (e.key.length === 1 || [...e.key].length === 1) return { kind: "char", text: e.key };
  return null;
}

/** A point on the shown picture in page pixels, clamped to the picture. */
export function pagePoint(
  offsetX: number,
  offsetY: number,
  shown: { width: number; height: number },
  natural: { width: number; height: number },
): { x: number; y: number } {
  const fx = shown.width > 0 ? offsetX / shown.width : 0;
  const fy = shown.height > 0 ? offsetY / shown.height : 0;
  const clamp = (v: number, max: number) => Math.min(Math.max(0, v), Math.max(0, max - 1));
  return { x: clamp(Math.round(fx * natural.width), natural.width), y: clamp(Math.round(fy * natural.height), natural.height) };
}

export function clickCount(detail: number): number | undefined {
  const n = Math.min(3, Math.max(1, Math.floor(detail || 1)));
  return n > 1 ? n : undefined;
}

export function isDrag(a: { x: number; y: number }, b: { x: number; y: number }): boolean {
  return Math.hypot(b.x - a.x, b.y - a.y) > dragThresholdPx;
}

export interface InputQueueOptions {
  send(input: BrowserInput): Promise<void>;
  /** After each input: the caller refreshes the picture. */
  afterEach?(): void;
  onFailure?(error: unknown): void;
  setTimer?(fn: () => void, ms: number): unknown;
  clearTimer?(handle: unknown): void;
}

export class BrowserInputQueue {
  private chain: Promise<void> = Promise.resolve();
  private typed = "";
  private typingTimer: unknown = null;
  private wheel = 0;
  private wheelTimer: unknown = null;
  /** Set when an input did not reach the page; cleared by the caller once the user has checked. */
  failed = false;
  private readonly setTimer: (fn: () => void, ms: number) => unknown;
  private readonly clearTimer: (handle: unknown) => void;

  constructor(private readonly options: InputQueueOptions) {
    this.setTimer = options.setTimer ?? ((fn, ms) => setTimeout(fn, ms));
    this.clearTimer = options.clearTimer ?? ((h) => clearTimeout(h as ReturnType<typeof setTimeout>));
  }

  private enqueue(input: BrowserInput): Promise<void> {
    this.chain = this.chain.then(async () => {
      try {
        await this.options.send(input);
      } catch (error) {
        this.failed = true;
        this.options.onFailure?.(error);
      }
      this.options.afterEach?.();
    });
    return this.chain;
  }

  typeChar(text: string): void {
    this.typed += text;
    if (this.typingTimer !== null) this.clearTimer(this.typingTimer);
    this.typingTimer = this.setTimer(() => void this.flushTyping(), typingDelayMs);
  }

  /** Pending typing goes first, before any other input. */
  flushTyping(): Promise<void> {
    if (this.typingTimer !== null) this.clearTimer(this.typingTimer);
    this.typingTimer = null;
    if (!this.typed) return this.chain;
    const text = this.typed;
    this.typed = "";
    return this.enqueue({ kind: "type", text });
  }

  private flushWheel(): Promise<void> {
    if (this.wheelTimer !== null) this.clearTimer(this.wheelTimer);
    this.wheelTimer = null;
    if (!this.wheel) return this.chain;
    const dy = Math.round(this.wheel);
    this.wheel = 0;
    return dy ? this.enqueue({ kind: "scroll", dy }) : this.chain;
  }

  paste(text: string): Promise<void> {
    void this.flushTyping();
    return text ? this.enqueue({ kind: "type", text }) : this.chain;
  }

  send(input: BrowserInput): Promise<void> {
    void this.flushTyping();
    void this.flushWheel();
    return this.enqueue(input);
  }

  scroll(dy: number): void {
    void this.flushTyping();
    this.wheel += dy;
    if (this.wheelTimer === null) this.wheelTimer = this.setTimer(() => void this.flushWheel(), wheelDelayMs);
  }

  /** Sends what is pending and waits for every queued input. */
  async drain(): Promise<void> {
    void this.flushTyping();
    await this.flushWheel();
    await this.chain;
  }

  dispose(): void {
    if (this.typingTimer !== null) this.clearTimer(this.typingTimer);
    if (this.wheelTimer !== null) this.clearTimer(this.wheelTimer);
    this.typingTimer = this.wheelTimer = null;
    this.typed = "";
    this.wheel = 0;
  }
}
