/**
 * Final transcript lines on their way to the service. Lines are sent one at a time in the order they
 * were heard; a failed send is tried again with growing pauses, again at once when the link or the
 * network comes back, and the waiting lines are kept in local storage so a reload of the page does
 * not lose them. The stored copy goes once every line has arrived and the consultation is closed.
 */

export interface OutboxLine {
  text: string;
  /** 1 the clinician, 0 the patient, null any other speaker (the room's speakers in person). */
  speakerId: number | null;
}

/** A line the service refused for good: kept aside, shown, and sent again only when asked. */
export interface RefusedLine extends OutboxLine {
  reason: string;
}

/** A recording the last page left open (a reload or a crash of the page): resumed or ended by the user. */
export interface InterruptedRecording {
  consultationId: string | null;
  mode: string | null;
  /** Lines of it that still wait. */
  waiting: number;
}

export interface OutboxState {
  unsynced: number;
  consultationId: string | null;
  failing: boolean;
  refused: RefusedLine[];
  interrupted: InterruptedRecording | null;
}

/** Where one recording's lines go: its consultation, or the one to make for its patient. */
interface Recording {
  consultationId: string | null;
  patientId: string | null;
  /** How it was recorded ("virtual", "in-person"), so an interrupted one resumes the same way. */
  mode?: string;
  /** The last line the service confirmed for this consultation. */
  last?: OutboxLine;
}

interface QueuedLine extends OutboxLine {
  recording: string;
  /** It was posted and no answer came (the page went, the link dropped): the service may have it. */
  attempted?: true;
}

interface StoredRefusal extends QueuedLine {
  reason: string;
}

interface Stored {
  version: 2;
  userId: string;
  /** Milliseconds since the epoch after which the stored copy is ignored and removed. */
  expiresAt: number;
  current: string;
  open: boolean;
  recordings: Record<string, Recording>;
  lines: QueuedLine[];
  refused: StoredRefusal[];
}

export interface OutboxDeps {
  post(consultationId: string, line: OutboxLine): Promise<unknown>;
  /**
   * Makes the recording's consultation. `key` names the recording and is the same on every try, so
   * a creation whose reply was lost is answered with the same consultation, not a second one.
   */
  create(patientId: string | null, key: string): Promise<string>;
  /** The consultation's lines on the service, to tell whether a post that got no answer arrived. */
  saved?(consultationId: string): Promise<OutboxLine[]>;
  storage: Pick<Storage, "getItem" | "setItem" | "removeItem"> | null;
  onChange(state: OutboxState): void;
  /** The delay before attempt n+1 after n failures in a row. */
  backoffMs?: (failures: number) => number;
  now?: () => number;
}

/** Each user's waiting lines are stored under this key with ":" and the user id after it. */
export const outboxStorageKey = "quorval:scribe-outbox";
const maxStoredLines = 20000;
/** Unsent lines are kept this long on this computer, then forgotten. */
export const storedLinesTtlMs = 7 * 24 * 60 * 60 * 1000;

/**
 * A refusal that sending again cannot change: a 4xx answer other than a refused session (401), a
 * time-out (408) or a "too many requests" (429). Anything else (network, 5xx) is worth another try.
 */
export function refusedForGood(error: unknown): boolean {
  const status = (error as { status?: unknown } | null)?.status;
  // A 401 refuses the session, not the line: it waits for its user's next sign-in.
  return typeof status === "number" && status >= 400 && status < 500 && ![401, 408, 429].includes(status);
}

function reasonOf(error: unknown): string {
  const status = (error as { status?: unknown } | null)?.status;
  const message = error instanceof Error ? error.message : String(error);
  return typeof status === "number" ? `${status}: ${message}` : message;
}

const sameLine = (a: OutboxLine | undefined, b: OutboxLine) => !!a && a.text === b.text && a.speakerId === b.speakerId;

export const defaultBackoffMs = (failures: number) => Math.min(30000, 1000 * 2 ** Math.max(0, failures - 1));

export class TranscriptOutbox {
  private lines: QueuedLine[] = [];
  private refused: StoredRefusal[] = [];
  private interruptedKey: string | null = null;
  private recordings: Record<string, Recording> = {};
  private current = "";
  private userId = "";
  private open = false;
  private sending = false;
  private failures = 0;
  private timer: ReturnType<typeof setTimeout> | undefined;
  private waiters: (() => void)[] = [];
  private generation = 0;
  private held = false;

  constructor(private readonly deps: OutboxDeps) {}

  get unsynced(): number {
    return this.lines.length;
  }

  private get storageKey(): string {
    return `${outboxStorageKey}:${this.userId}`;
  }

  get refusedLines(): RefusedLine[] {
    return this.refused.map(({ text, speakerId, reason }) => ({ text, speakerId, reason }));
  }

  /** The recording an earlier page left open, if this page found one and it is not dealt with yet. */
  get interrupted(): InterruptedRecording | null {
    const key = this.interruptedKey;
    if (key === null) return null;
    return { consultationId: this.recordings[key]?.consultationId ?? null, mode: this.recordings[key]?.mode ?? null, waiting: this.lines.filter((l) => l.recording === key).length };
  }

  /** The interrupted recording is being resumed or ended: it no longer needs the user. */
  settleInterrupted(): void {
    this.interruptedKey = null;
    this.report();
  }

  /** Ends the interrupted recording: resolves with its consultation once its lines are through. */
  async finishInterrupted(): Promise<string | null> {
    const key = this.interruptedKey;
    if (key === null) return null;
    this.settleInterrupted();
    while (this.lines.some((l) => l.recording === key)) await this.drained();
    return this.recordings[key]?.consultationId ?? null;
  }

  /** Sends a refused line again, ahead of what waits. */
  retryRefused(index: number): void {
    const [line] = this.refused.splice(index, 1);
    if (!line) return;
    this.lines.unshift({ text: line.text, speakerId: line.speakerId, recording: line.recording });
    this.persist();
    this.report();
    this.kick();
  }

  private now(): number {
    return (this.deps.now ?? Date.now)();
  }

  /** The consultation of the current recording, once known. */
  get target(): string | null {
    return this.recordings[this.current]?.consultationId ?? null;
  }

  /**
   * A new recording: its lines go to `consultationId`, or to one made for `patientId` at its first
   * line. Lines of an earlier recording that still wait keep their own consultation and go first.
   */
  begin(options: { userId: string; consultationId: string | null; patientId: string | null; mode?: string }): void {
    this.held = false;
    // Another user's waiting lines stay stored under their own key for their next sign-in.
    if (options.userId !== this.userId) this.forget();
    this.userId = options.userId;
    this.current = crypto.randomUUID();
    const waiting = new Set([...this.lines, ...this.refused].map((l) => l.recording));
    if (this.interruptedKey !== null) waiting.add(this.interruptedKey);
    for (const key of Object.keys(this.recordings)) if (!waiting.has(key)) delete this.recordings[key];
    // Resumed into a consultation: its last confirmed line is still the one before the next.
    const last = options.consultationId ? Object.values(this.recordings).find((r) => r.consultationId === options.consultationId)?.last : undefined;
    this.recordings[this.current] = {
      consultationId: options.consultationId,
      patientId: options.patientId,
      ...(options.mode ? { mode: options.mode } : {}),
      ...(last ? { last } : {}),
    };
    this.open = true;
    this.persist();
    this.report();
  }

  add(line: OutboxLine): void {
    this.lines.push({ text: line.text, speakerId: line.speakerId, recording: this.current });
    if (this.lines.length > maxStoredLines) this.lines.shift();
    this.persist();
    this.report();
    this.pump();
  }

  /** The current recording is not closed yet. */
  get isOpen(): boolean {
    return this.open;
  }

  /** The recording lines are added to now; `close` with it closes that one only. */
  get recordingKey(): string {
    return this.current;
  }

  /**
   * The consultation is closed: once its lines are through, the stored copy goes. Given the key of
   * the recording it means, a later recording that began meanwhile stays open.
   */
  close(recordingKey?: string): void {
    if (recordingKey !== undefined && recordingKey !== this.current) return;
    this.open = false;
    this.persist();
  }

  /**
   * The user's session is ending: nothing more is sent (a reply still on its way counts for nothing),
   * while lines added meanwhile are still kept, under this user's key, for their next sign-in.
   */
  hold(): void {
    this.held = true;
    this.generation++;
    clearTimeout(this.timer);
    this.timer = undefined;
    this.sending = false;
  }

  /** Lets go of this user's lines in memory; the stored copy stays for their next sign-in. */
  release(): void {
    this.forget();
    this.userId = "";
    this.held = false;
  }

  /** Try the waiting lines now: the link or the network is back. */
  kick(): void {
    if (this.held || this.lines.length === 0 || this.sending) return;
    clearTimeout(this.timer);
    this.timer = undefined;
    this.failures = Math.min(this.failures, 1);
    this.pump();
  }

  /** Resolves when nothing waits, or after `ms` when given. */
  drained(ms?: number): Promise<boolean> {
    if (this.lines.length === 0) return Promise.resolve(true);
    return new Promise((resolve) => {
      let timer: ReturnType<typeof setTimeout> | undefined;
      const done = () => {
        clearTimeout(timer);
        resolve(true);
      };
      this.waiters.push(done);
      if (ms !== undefined)
        timer = setTimeout(() => {
          this.waiters = this.waiters.filter((w) => w !== done);
          resolve(false);
        }, ms);
    });
  }

  /**
   * Picks up what an earlier page of this user left: unsent and refused lines, and a recording it
   * never closed (the page was reloaded or crashed while recording), which `interrupted` then names.
   */
  restore(userId: string): boolean {
    this.held = false;
    if (this.userId === userId && (this.lines.length > 0 || this.open)) return false;
    const key = `${outboxStorageKey}:${userId}`;
    const stored = this.read(key);
    if (!stored || stored.userId !== userId) return false;
    const interrupted = stored.open && (stored.lines.length > 0 || !!stored.recordings[stored.current]?.consultationId);
    if (stored.lines.length === 0 && stored.refused.length === 0 && !interrupted) {
      this.deps.storage?.removeItem(key);
      return false;
    }
    this.forget();
    this.userId = stored.userId;
    this.current = stored.current;
    this.recordings = stored.recordings;
    this.open = stored.open;
    this.lines = stored.lines;
    this.refused = stored.refused;
    this.interruptedKey = interrupted ? stored.current : null;
    this.persist();
    this.report();
    this.pump();
    return true;
  }

  /** Forgets everything, this user's stored copy included. */
  reset(): void {
    this.deps.storage?.removeItem(this.storageKey);
    this.forget();
  }

  /** Lets go of the lines in memory; what is stored stays. */
  private forget(): void {
    this.generation++;
    clearTimeout(this.timer);
    this.timer = undefined;
    this.lines = [];
    this.refused = [];
    this.interruptedKey = null;
    this.recordings = {};
    this.current = "";
    this.open = false;
    this.failures = 0;
    this.sending = false;
    const waiters = this.waiters;
    this.waiters = [];
    for (const w of waiters) w();
  }

  private pump(): void {
    if (this.held || this.sending || this.timer !== undefined || this.lines.length === 0) return;
    this.sending = true;
    const gen = this.generation;
    void this.sendHead().then(
      () => {
        if (gen !== this.generation) return;
        this.sending = false;
        this.failures = 0;
        this.lines.shift();
        this.persist();
        this.report();
        if (this.lines.length === 0) this.settle();
        this.pump();
      },
      (error: unknown) => {
        if (gen !== this.generation) return;
        this.sending = false;
        if (refusedForGood(error)) {
          // Sending it again would be refused again: it goes aside, visibly, and the rest goes on.
          const [line] = this.lines.splice(0, 1);
          this.refused.push({ ...line, reason: reasonOf(error) });
          this.failures = 0;
          this.persist();
          this.report();
          if (this.lines.length === 0) this.settle();
          this.pump();
          return;
        }
        this.failures++;
        this.report();
        const wait = (this.deps.backoffMs ?? defaultBackoffMs)(this.failures);
        this.timer = setTimeout(() => {
          this.timer = undefined;
          this.pump();
        }, wait);
      },
    );
  }

  private async sendHead(): Promise<void> {
    const head = this.lines[0];
    const recording = (this.recordings[head.recording] ??= { consultationId: null, patientId: null });
    if (!recording.consultationId) {
      // One creation per recording: the id is kept (and stored) before any line is posted to it.
      recording.consultationId = await this.deps.create(recording.patientId, head.recording);
      this.persist();
      this.report();
    }
    const id = recording.consultationId;
    const line = { text: head.text, speakerId: head.speakerId };
    // A post that got no answer may have been stored: it then is the service's latest line, unless
    // the confirmed line before it reads the same (then it is sent again: a repeat, never a loss).
    if (head.attempted && this.deps.saved) {
      const saved = await this.deps.saved(id);
      if (sameLine(saved[saved.length - 1], line) && !sameLine(recording.last, line)) return this.confirmed(id, line);
    }
    head.attempted = true;
    this.persist();
    await this.deps.post(id, line);
    this.confirmed(id, line);
  }

  private confirmed(consultationId: string, line: OutboxLine): void {
    for (const r of Object.values(this.recordings)) if (r.consultationId === consultationId) r.last = line;
  }

  private settle(): void {
    if (!this.open && this.refused.length === 0) this.deps.storage?.removeItem(this.storageKey);
    const waiters = this.waiters;
    this.waiters = [];
    for (const w of waiters) w();
  }

  private report(): void {
    this.deps.onChange({
      unsynced: this.lines.length,
      consultationId: this.target,
      failing: this.failures > 0,
      refused: this.refusedLines,
      interrupted: this.interrupted,
    });
  }

  private persist(): void {
    const storage = this.deps.storage;
    if (!storage) return;
    try {
      if (this.lines.length === 0 && this.refused.length === 0 && !this.open) storage.removeItem(this.storageKey);
      else {
        const stored: Stored = {
          version: 2,
          userId: this.userId,
          expiresAt: this.now() + storedLinesTtlMs,
          current: this.current,
          open: this.open,
          recordings: this.recordings,
          lines: this.lines,
          refused: this.refused,
        };
        storage.setItem(this.storageKey, JSON.stringify(stored));
      }
    } catch {
      // a full storage keeps the lines in memory; they still go while the page lives
    }
  }

  private read(key: string): Stored | null {
    try {
      const raw = this.deps.storage?.getItem(key);
      if (!raw || raw.length > 8_000_000) return null;
      const v = JSON.parse(raw) as Partial<Stored>;
      if (v?.version !== 2 || typeof v.userId !== "string" || !Array.isArray(v.lines) || !v.recordings || typeof v.recordings !== "object")
        return null;
      // A copy without an expiry was written before lines had one: it gets the usual span from now.
      if (typeof v.expiresAt === "number" && v.expiresAt <= this.now()) {
        this.deps.storage?.removeItem(key);
        return null;
      }
      const recordings: Record<string, Recording> = {};
      for (const [key, r] of Object.entries(v.recordings)) {
        const last = r?.last;
        recordings[key] = {
          consultationId: typeof r?.consultationId === "string" ? r.consultationId : null,
          patientId: typeof r?.patientId === "string" ? r.patientId : null,
          ...(typeof r?.mode === "string" ? { mode: r.mode } : {}),
          ...(last && typeof last.text === "string" && (last.speakerId === null || typeof last.speakerId === "number") ? { last: { text: last.text, speakerId: last.speakerId } } : {}),
        };
      }
      const valid = (l: Partial<QueuedLine> | null): boolean =>
        !!l &&
        typeof l.text === "string" &&
        typeof l.recording === "string" &&
        l.recording in recordings &&
        (l.speakerId === null || (typeof l.speakerId === "number" && Number.isInteger(l.speakerId) && l.speakerId >= 0 && l.speakerId < 100));
      // Only the fields of a line are kept (`attempted` only as true).
      const lines = v.lines
        .filter((l): l is QueuedLine => valid(l))
        .map(({ text, speakerId, recording, attempted }) => ({ text, speakerId, recording, ...(attempted === true ? { attempted } : {}) }));
      const refused = (Array.isArray(v.refused) ? v.refused : [])
        .filter((l): l is StoredRefusal => valid(l))
        .map((l) => ({ ...l, reason: typeof l.reason === "string" ? l.reason : "" }));
      const expiresAt = typeof v.expiresAt === "number" ? v.expiresAt : this.now() + storedLinesTtlMs;
      return { version: 2, userId: v.userId, expiresAt, current: typeof v.current === "string" ? v.current : "", open: v.open === true, recordings, lines, refused };
    } catch {
      return null;
    }
  }
}
