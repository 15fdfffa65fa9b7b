// One way to make a clinical write from the page (a note, a prescription, a task, a chart fact, an
// approval's edit, a message, a letter). Every screen goes through here so that none can forget a
// step: one write in flight per target, the control busy meanwhile, the typed text kept and given
// back on failure, a pending edit saved before anything that depends on it.
import { pageSet, userMap, userSet } from "./stores";

export type WriteResult<T> =
  | { status: "done"; value: T }
  | { status: "failed"; error: unknown }
  /** Another write to the same target was still in flight: nothing was sent. */
  | { status: "refused" };

/** What a write holds while it runs: one record, or several (a batch holds each of its items). */
export type WriteTarget = string | readonly string[];

// Each held target names the run holding it: the user's scope empties the map at sign-out (one
// clinician's hung write must not refuse the next one's), and the old run, ending later, lets go
// only of what it still holds.
const inFlight = userMap<string, symbol>();
const targetsOf = (target: WriteTarget): readonly string[] => (typeof target === "string" ? [target] : target);
const listeners = pageSet<() => void>();
const tell = () => listeners.forEach((l) => l());

/** Whether a write to `target` (to any of them, for several) is in flight anywhere on the page. */
export function writeInFlight(target: WriteTarget): boolean {
  return targetsOf(target).some((t) => inFlight.has(t));
}

export function subscribeWrites(listener: () => void): () => void {
  listeners.add(listener);
  return () => void listeners.delete(listener);
}

/**
 * Runs `write` unless another write to `target` is still in flight, in which case nothing is sent.
 * The target is a string naming what is written (e.g. "prescription:<session>"): two screens that
 * write the same record share it, so a second press anywhere cannot send the write twice. A write
 * of several records (a batch) holds each of them, so none of them can be decided alone meanwhile.
 */
export async function runClinicalWrite<T>(target: WriteTarget, write: () => Promise<T>): Promise<WriteResult<T>> {
  const held = targetsOf(target);
  if (held.some((t) => inFlight.has(t))) return { status: "refused" };
  const run = Symbol(held.join(","));
  for (const t of held) inFlight.set(t, run);
  tell();
  try {
    return { status: "done", value: await write() };
  } catch (error) {
    return { status: "failed", error };
  } finally {
    for (const t of held) if (inFlight.get(t) === run) inFlight.delete(t);
    tell();
  }
}

/** The error a write gets when another write to its target was in flight and nothing was sent. */
export class WriteRefused extends Error {
  constructor() {
    super("This is still being saved: wait for it to finish.");
    this.name = "WriteRefused";
  }
}

/**
 * `runClinicalWrite` for a caller that handles failure as a thrown error: the reply, or the
 * write's own error, or `WriteRefused` when nothing was sent.
 */
export async function clinicalWrite<T>(target: WriteTarget, write: () => Promise<T>): Promise<T> {
  const result = await runClinicalWrite(target, write);
  if (result.status === "done") return result.value;
  throw result.status === "failed" ? result.error : new WriteRefused();
}

/**
 * A write handed to a control that makes it under its own target (an approval card calls the
 * page's decision): it runs only while that target is held, so it cannot be made around the
 * control's one-in-flight rule by a caller that never took it.
 */
export function underWrite<T>(target: WriteTarget, write: () => Promise<T>): Promise<T> {
  if (!targetsOf(target).every((t) => inFlight.has(t))) return Promise.reject(new Error("This write was made outside its control: nothing was sent."));
  return write();
}

/**
 * The text a failed send gives back to its box: the failed text, followed by whatever was typed
 * since (so neither is lost), or the failed text alone when the box is empty or already holds it.
 */
export function restoredText(current: string, failed: string): string {
  if (!failed.trim() || current.includes(failed)) return current;
  if (!current.trim()) return failed;
  return failed + "\n\n" + current;
}

/** A fresh idempotency key: kept across retries of one write, replaced once it succeeds. */
export function newWriteKey(): string {
  const c = globalThis.crypto;
  if (c && typeof c.randomUUID === "function") return c.randomUUID();
  return Date.now().toString(36) + "-" + Math.random().toString(36).slice(2);
}

export type EditState = "Unsaved" | "Saving…" | "Saved" | "Save failed" | null;

// Every edit with text the service does not hold yet, and what hands over keys not yet given to
// an edit (a rich editor's): sign-out saves them all while the token still holds.
const unsavedEdits = userSet<PendingEdit>();
const handOvers = pageSet<() => void>();

/** Whether any edit holds text the service does not have yet. */
export function hasPendingEdits(): boolean {
  return unsavedEdits.size > 0;
}

/** Registers what hands an editor's pending keys to its edit (run before pending edits are saved). */
export function onPendingKeys(handOver: () => void): () => void {
  handOvers.add(handOver);
  return () => void handOvers.delete(handOver);
}

/**
 * Saves every pending edit now (the page's sign-out runs it before the token goes), waiting at most
 * `deadlineMs`; says whether every one was taken by the service.
 */
export async function flushPendingEdits(deadlineMs = 5000): Promise<boolean> {
  for (const handOver of [...handOvers]) {
    try {
      handOver();
    } catch {
      // one editor's failure does not keep the others' text
    }
  }
  const all = Promise.all([...unsavedEdits].map((e) => e.flush())).then((oks) => oks.every(Boolean));
  let timer: ReturnType<typeof setTimeout> | undefined;
  const late = new Promise<boolean>((r) => (timer = setTimeout(() => r(false), deadlineMs)));
  try {
    return await Promise.race([all, late]);
  } finally {
    clearTimeout(timer);
  }
}

export interface EditTimers {
  set(fn: () => void, ms: number): unknown;
  clear(handle: unknown): void;
}

const realTimers: EditTimers = {
  set: (fn, ms) => setTimeout(fn, ms),
  clear: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

/**
 * An edit saved a while after the last change. The pending text is dropped only once the service
 * took that very text; saves go one at a time, the latest text last; `flush()` saves what is
 * pending now and says whether the service holds the latest text, so an approval or a send that
 * depends on the edit waits for it (and does not go out when the save failed).
 */
export class PendingEdit {
  private pending: string | null = null;
  private saved: string | null = null;
  private timer: unknown = undefined;
  private running: Promise<boolean> | null = null;
  private current: EditState = null;
  private readonly listeners = new Set<() => void>();

  constructor(
    private readonly save: (text: string) => Promise<void>,
    private readonly delayMs = 1200,
    private readonly timers: EditTimers = realTimers,
  ) {}

  get state(): EditState {
    return this.current;
  }

  /** The text not yet held by the service (null when there is none). */
  get unsaved(): string | null {
    return this.pending;
  }

  /** The last text the service took in this editor (null before the first save). */
  get lastSaved(): string | null {
    return this.saved;
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  };

  getState = (): EditState => this.current;

  edit(text: string): void {
    this.pending = text;
    unsavedEdits.add(this);
    this.set("Unsaved");
    this.timers.clear(this.timer);
    this.timer = this.timers.set(() => void this.flush(), this.delayMs);
  }

  /** Saves what is pending; true when the service holds the latest text. */
  async flush(): Promise<boolean> {
    this.timers.clear(this.timer);
    this.timer = undefined;
    for (;;) {
      if (this.running) {
        const ok = await this.running;
        if (!ok) return false;
        continue;
      }
      if (this.pending === null) return this.current !== "Save failed";
      this.running = this.drain().finally(() => (this.running = null));
    }
  }

  /** Stops the timer; what is pending stays pending (the caller decides whether to flush it). */
  dispose(): void {
    this.timers.clear(this.timer);
    this.timer = undefined;
  }

  /** Drops what is pending (the record it edits is gone). */
  discard(): void {
    this.dispose();
    this.pending = null;
    unsavedEdits.delete(this);
  }

  private async drain(): Promise<boolean> {
    while (this.pending !== null) {
      const text = this.pending;
      this.set("Saving…");
      try {
        await this.save(text);
      } catch {
        this.set("Save failed");
        return false;
      }
      this.saved = text;
      if (this.pending === text) this.pending = null;
    }
    unsavedEdits.delete(this);
    this.set("Saved");
    return true;
  }

  private set(state: EditState): void {
    if (this.current === state) return;
    this.current = state;
    this.listeners.forEach((l) => l());
  }
}
