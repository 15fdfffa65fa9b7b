/**
 * Final transcript lines on their way to the service. Lines are sent one at a time in the order they
 * were heard; a failed send is tried again with growing pauses, again at once when the link or the
 * network comes back, and the waiting lines are kept in local storage so a reload of the page does
 * not lose them. The stored copy goes once every line has arrived and the consultation is closed.
 */

export interface OutboxLine {
  text: string;
  speakerId: 1 | 0 | null;
}

/** Where one recording's lines go: its consultation, or the one to make for its patient. */
interface Recording {
  consultationId: string | null;
  patientId: string | null;
}

interface QueuedLine extends OutboxLine {
  recording: string;
}

interface Stored {
  version: 2;
  userId: string;
  current: string;
  open: boolean;
  recordings: Record<string, Recording>;
  lines: QueuedLine[];
}

export interface OutboxDeps {
  post(consultationId: string, line: OutboxLine): Promise<unknown>;
  create(patientId: string | null): Promise<string>;
  storage: Pick<Storage, "getItem" | "setItem" | "removeItem"> | null;
  onChange(state: { unsynced: number; consultationId: string | null; failing: boolean }): void;
  /** The delay before attempt n+1 after n failures in a row. */
  backoffMs?: (failures: number) => number;
}

/** Each user's waiting lines are stored under this key with ":" and the user id after it. */
export const outboxStorageKey = "quorval:scribe-outbox";
const maxStoredLines = 20000;

export const defaultBackoffMs = (failures: number) => Math.min(30000, 1000 * 2 ** Math.max(0, failures - 1));

export class TranscriptOutbox {
  private lines: QueuedLine[] = [];
  private recordings: Record<string, Recording> = {};
  private current = "";
  private userId = "";
  private open = false;
  private sending = false;
  private failures = 0;
  private timer: ReturnType<typeof setTimeout> | undefined;
  private waiters: (() => void)[] = [];
  private generation = 0;

  constructor(private readonly deps: OutboxDeps) {}

  get unsynced(): number {
    return this.lines.length;
  }

  private get storageKey(): string {
    return `${outboxStorageKey}:${this.userId}`;
  }

  /** The consultation of the current recording, once known. */
  get target(): string | null {
    return this.recordings[this.current]?.consultationId ?? null;
  }

  /**
   * A new recording: its lines go to `consultationId`, or to one made for `patientId` at its first
   * line. Lines of an earlier recording that still wait keep their own consultation and go first.
   */
  begin(options: { userId: string; consultationId: string | null; patientId: string | null }): void {
    // Another user's waiting lines stay stored under their own key for their next sign-in.
    if (options.userId !== this.userId) this.forget();
    this.userId = options.userId;
    this.current = crypto.randomUUID();
    const waiting = new Set(this.lines.map((l) => l.recording));
    for (const key of Object.keys(this.recordings)) if (!waiting.has(key)) delete this.recordings[key];
    this.recordings[this.current] = { consultationId: options.consultationId, patientId: options.patientId };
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

  /** The consultation is closed: once its lines are through, the stored copy goes. */
  close(): void {
    this.open = false;
    this.persist();
  }

  /** Try the waiting lines now: the link or the network is back. */
  kick(): void {
    if (this.lines.length === 0 || this.sending) return;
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

  /** Picks up what an earlier page of this user left unsent. */
  restore(userId: string): boolean {
    if (this.lines.length > 0 && this.userId === userId) return false;
    const stored = this.read(`${outboxStorageKey}:${userId}`);
    if (!stored || stored.userId !== userId || stored.lines.length === 0) {
      if (stored && stored.userId === userId && !stored.open) this.deps.storage?.removeItem(`${outboxStorageKey}:${userId}`);
      return false;
    }
    this.forget();
    this.userId = stored.userId;
    this.current = stored.current;
    this.recordings = stored.recordings;
    this.open = stored.open;
    this.lines = stored.lines;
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
    if (this.sending || this.timer !== undefined || this.lines.length === 0) return;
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
      () => {
        if (gen !== this.generation) return;
        this.sending = false;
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
      recording.consultationId = await this.deps.create(recording.patientId);
      this.persist();
      this.report();
    }
    await this.deps.post(recording.consultationId, { text: head.text, speakerId: head.speakerId });
  }

  private settle(): void {
    if (!this.open) this.deps.storage?.removeItem(this.storageKey);
    const waiters = this.waiters;
    this.waiters = [];
    for (const w of waiters) w();
  }

  private report(): void {
    this.deps.onChange({ unsynced: this.lines.length, consultationId: this.target, failing: this.failures > 0 });
  }

  private persist(): void {
    const storage = this.deps.storage;
    if (!storage) return;
    try {
      if (this.lines.length === 0 && !this.open) storage.removeItem(this.storageKey);
      else {
        const stored: Stored = {
          version: 2,
          userId: this.userId,
          current: this.current,
          open: this.open,
          recordings: this.recordings,
          lines: this.lines,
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
      const recordings: Record<string, Recording> = {};
      for (const [key, r] of Object.entries(v.recordings)) {
        recordings[key] = {
          consultationId: typeof r?.consultationId === "string" ? r.consultationId : null,
          patientId: typeof r?.patientId === "string" ? r.patientId : null,
        };
      }
      const lines = v.lines.filter(
        (l): l is QueuedLine =>
          !!l && typeof l.text === "string" && typeof l.recording === "string" && l.recording in recordings && [1, 0, null].includes(l.speakerId),
      );
      return { version: 2, userId: v.userId, current: typeof v.current === "string" ? v.current : "", open: v.open === true, recordings, lines };
    } catch {
      return null;
    }
  }
}
