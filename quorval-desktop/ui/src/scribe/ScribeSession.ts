import { openSocket, type PageSocket, type SocketOptions } from "../platform/socket";
import { microphoneError, FarAudioQueue, farAudioLimit, openMicrophone as openMicrophoneDefault, openSystemAudio as openSystemAudioDefault, type MicrophoneCapture, type SystemAudioCapture } from "../audio";
import { deepgramListenUrl, liveUrl } from "../api/listen";

export type ScribeMode = "virtual" | "in-person";
/** What a session reports of its link; the recording's own state is the store's machine. */
export type SessionReport = "connecting" | "live" | "reconnecting" | "stopped";

export interface TranscriptLine {
  speaker: string;
  text: string;
  isFinal: boolean;
  track: number;
}

/** The part of a WebSocket the session uses; tests hand in their own. */
/** The transcription link: the page's socket, which in the desktop program the program holds. */
export type LiveSocket = PageSocket;

export interface ScribeSessionDeps {
  openMicrophone: () => Promise<MicrophoneCapture>;
  openSystemAudio: (targetPid: number | null) => Promise<SystemAudioCapture>;
  createSocket: (url: string, options: SocketOptions) => LiveSocket;
}

export interface ScribeSessionCallbacks {
  onStatus(status: SessionReport, detail?: string): void;
  /** The microphone stopped delivering (false), or delivers again (true). */
  onMicrophone?(delivering: boolean): void;
  /** The computer's sound (the far side) stopped being recorded (false), or is recorded again (true). */
  onSystemAudio?(recording: boolean): void;
  onLevels(levels: { mic: number; far: number }): void;
  onTranscript(line: TranscriptLine): void;
}

/** Fifteen minutes of two-channel audio at 16 kHz. */
export const maxPendingSamples = 16000 * 2 * 60 * 15;
export const keepAliveMs = 5000;
/** How long End waits for the service's last results after `CloseStream`. */
export const closeGraceMs = 3000;
/**
 * The microphone is the stream's clock: without its blocks nothing is sent, the system audio
 * included. A capture that delivers nothing this long (it never started, or its audio graph or
 * track stalled) is closed and opened again.
 */
export const micStallMs = 4000;
const micCheckMs = 1000;
/** How long after a failed restart of the computer's sound capture the next one is tried. */
export const systemRetryMs = 2000;
export const overflowDetail = "outage exceeded buffer limit — oldest audio is being dropped";

const socketOpen = 1;

export function liveOptions(mode: ScribeMode): [string, string][] {
  return mode === "virtual"
    ? [
        ["model", "nova-3-medical"],
        ["encoding", "linear16"],
        ["sample_rate", "16000"],
        ["channels", "2"],
        ["multichannel", "true"],
        ["interim_results", "true"],
        ["smart_format", "true"],
      ]
    : [
        ["model", "nova-3-medical"],
        ["encoding", "linear16"],
        ["sample_rate", "16000"],
        ["channels", "1"],
        ["diarize", "true"],
        ["interim_results", "true"],
        ["smart_format", "true"],
      ];
}

/** 250 ms doubling per failed attempt, at most 8 s. */
export function reconnectDelayMs(attempts: number): number {
  return Math.min(8000, 250 * 2 ** attempts);
}

/** Seconds to one decimal, halves up, without trailing zeros: 0.3, 0.5, 1, 2. */
export function retrySeconds(ms: number): string {
  return String(Math.round(ms / 100) / 10);
}

export function reconnectDetail(reason: string, attempt: number, delayMs: number): string {
  return `${reason} — retry ${attempt} in ${retrySeconds(delayMs)}s (audio buffered)`;
}

/** Microphone at even positions (channel 0), system audio at odd ones (channel 1). */
export function interleave(mic: Int16Array, far: Int16Array): Int16Array {
  const out = new Int16Array(mic.length * 2);
  for (let i = 0; i < mic.length; i++) {
    out[2 * i] = mic[i];
    out[2 * i + 1] = far[i];
  }
  return out;
}

interface ResultsMessage {
  type?: string;
  is_final?: boolean;
  channel_index?: number[];
  channel?: { alternatives?: { transcript?: string; words?: { speaker?: number; punctuated_word?: string; word?: string }[] }[] };
}

/** The lines of one "Results" message; anything else yields none. */
export function readResults(message: unknown, mode: ScribeMode): TranscriptLine[] {
  if (!message || typeof message !== "object") return [];
  const m = message as ResultsMessage;
  if (m.type !== "Results") return [];
  const alt = m.channel?.alternatives?.[0];
  const isFinal = Boolean(m.is_final);
  const text = alt?.transcript ?? "";
  if (mode === "virtual") {
    if (!text) return [];
    const track = m.channel_index?.[0] ?? 0;
    return [{ speaker: track === 0 ? "Doctor" : "Patient", text, isFinal, track }];
  }
  const words = alt?.words ?? [];
  if (words.length === 0) return text ? [{ speaker: "Speaker", text, isFinal, track: 0 }] : [];
  const lines: TranscriptLine[] = [];
  let group: string[] = [];
  let speaker = words[0].speaker ?? 0;
  const flush = () => lines.push({ speaker: `Speaker ${speaker + 1}`, text: group.join(" "), isFinal, track: speaker });
  for (const w of words) {
    const s = w.speaker ?? 0;
    if (s !== speaker) {
      flush();
      group = [];
      speaker = s;
    }
    group.push(w.punctuated_word ?? w.word ?? "");
  }
  flush();
  return lines;
}

function describeError(error: unknown): string {
  if (typeof error === "string") return error;
  // DOMExceptions (a refused microphone) carry a message without always being Errors.
  if (error && typeof error === "object" && typeof (error as { message?: unknown }).message === "string")
    return (error as { message: string }).message;
  try {
    return JSON.stringify(error) ?? String(error);
  } catch {
    return String(error);
  }
}

function errorReason(event: unknown): string {
  if (typeof event === "string") return event;
  if (event && typeof event === "object") {
    // An Event carries no enumerable fields; its type is the one thing it says.
    const json = JSON.stringify(event);
    if (json && json !== "{}") return json;
    if ("type" in event) return JSON.stringify({ type: (event as Event).type });
  }
  return String(event);
}

export const defaultSessionDeps: ScribeSessionDeps = {
  openMicrophone: openMicrophoneDefault,
  openSystemAudio: openSystemAudioDefault,
  createSocket: (url, options) => openSocket(url, options),
};

/** One recording: the captures, the transcription link with its buffer, and the reading of results. */
export class ScribeSession {
  mode: ScribeMode = "virtual";
  getToken: () => Promise<string> = () => Promise.reject(new Error("no token source"));
  options: [string, string][] = liveOptions("virtual");
  mic: MicrophoneCapture | null = null;
  system: SystemAudioCapture | null = null;
  // Far audio beyond the bound means the two clocks drift apart; the oldest goes and the log counts it,
  // once a minute at most, so a long call neither grows without end nor floods the log.
  readonly farQueue = new FarAudioQueue(farAudioLimit, (_samples, total) => {
    const now = Date.now();
    if (now - this.lastFarDropWarning < 60000) return;
    this.lastFarDropWarning = now;
    console.warn(`Quorval: system audio ran ahead of the microphone; ${total} samples dropped so far in this recording`);
  });
  private lastFarDropWarning = -Infinity;
  private micUnsubs: (() => void)[] = [];
  private micWatch: ReturnType<typeof setInterval> | undefined;
  private lastMicBlockAt = 0;
  private reopening = false;
  private micSilent = false;
  /** Times the microphone was opened again because it had stalled. */
  micReopens = 0;
  /** Times the computer's sound capture was started again after it ended by itself. */
  systemRestarts = 0;
  private targetPid: number | null = null;
  private systemUnsubs: (() => void)[] = [];
  private systemTimer: ReturnType<typeof setTimeout> | undefined;
  conn: LiveSocket | null = null;
  opened = false;
  stopped = false;
  attempts = 0;
  private keepAliveTimer: ReturnType<typeof setInterval> | undefined;
  private reconnectTimer: ReturnType<typeof setTimeout> | undefined;
  // A queue with a moving head: dropping the oldest block must not copy a long outage's list.
  private pending: Int16Array[] = [];
  private pendingHead = 0;
  pendingSamples = 0;
  warnedOverflow = false;
  // The latest interim line of each track not yet followed by a final one: End makes it final if
  // the service sends nothing better.
  private interims = new Map<number, TranscriptLine>();
  // Resolves the wait of End for the service's last results once the link has closed.
  private closed: (() => void) | null = null;

  constructor(
    private readonly callbacks: ScribeSessionCallbacks,
    private readonly deps: ScribeSessionDeps = defaultSessionDeps,
    private readonly listenUrl: string = deepgramListenUrl,
  ) {}

  get pendingBlocks(): number {
    return this.pending.length - this.pendingHead;
  }

  /** Seconds of captured audio that have not reached the transcription service yet. */
  get pendingSeconds(): number {
    return this.pendingSamples / (16000 * (this.mode === "virtual" ? 2 : 1));
  }

  /** Oldest audio has been dropped since the link was last up: the buffer no longer holds it all. */
  get audioLost(): boolean {
    return this.warnedOverflow;
  }

  async start(options: { mode: ScribeMode; getToken: () => Promise<string>; targetPid: number | null }): Promise<void> {
    this.stopped = false;
    this.mode = options.mode;
    this.getToken = options.getToken;
    this.callbacks.onStatus("connecting");
    this.options = liveOptions(options.mode);
    this.targetPid = options.targetPid;
    try {
      const mic = await this.takeMicrophone().catch((error: unknown) => {
        throw microphoneError(error);
      });
      if (!mic) return;
      if (options.mode === "virtual") {
        const system = await this.deps.openSystemAudio(options.targetPid);
        if (this.stopped) {
          void system.stop().catch(() => undefined);
          return;
        }
        this.system = system;
      }
    } catch (error) {
      this.releaseCaptures();
      throw error;
    }
    this.wireCapture();
    await this.connect();
  }

  private releaseCaptures(): void {
    clearInterval(this.micWatch);
    this.micWatch = undefined;
    clearTimeout(this.systemTimer);
    this.systemTimer = undefined;
    for (const u of [...this.micUnsubs, ...this.systemUnsubs]) u();
    this.micUnsubs = [];
    this.systemUnsubs = [];
    this.mic?.stop();
    this.mic = null;
    const system = this.system;
    this.system = null;
    void system?.stop().catch(() => undefined);
  }

  private micLevel = 0;
  private farLevel = 0;

  private wireCapture(): void {
    if (this.system) this.wireSystem(this.system);
    this.wireMicrophone(this.mic!);
    clearInterval(this.micWatch);
    let lastCheck = Date.now();
    this.micWatch = setInterval(() => {
      const now = Date.now();
      // A check that comes late means the page itself was held up: the blocks queued meanwhile
      // are still to come, so the microphone gets its full time again.
      if (now - lastCheck > 2 * micCheckMs) this.lastMicBlockAt = now;
      lastCheck = now;
      if (!this.stopped && !this.reopening && now - this.lastMicBlockAt > micStallMs) {
        // Nothing is captured now, the patient's audio included: the screen and the widget say so.
        if (!this.micSilent) {
          this.micSilent = true;
          this.callbacks.onMicrophone?.(false);
        }
        void this.reopenMicrophone();
      }
    }, micCheckMs);
  }

  private wireSystem(system: SystemAudioCapture): void {
    this.systemUnsubs.push(
      system.onLevel((l) => {
        this.farLevel = l;
        this.callbacks.onLevels({ mic: this.micLevel, far: this.farLevel });
      }),
      system.onPcm((block) => this.farQueue.push(block)),
      system.onEnded((reason) => void this.systemEnded(system, reason)),
    );
  }

  /**
   * The computer's sound capture ended by itself (the sound server went, its stream failed): the
   * far side is no longer recorded, which the page is told, and it is started again until it runs
   * or the recording ends. Meanwhile the far channel carries silence on the microphone's clock.
   */
  private async systemEnded(system: SystemAudioCapture, reason: string): Promise<void> {
    if (this.stopped || this.system !== system) return;
    console.warn(`Quorval: ${reason}; starting it again`);
    for (const u of this.systemUnsubs) u();
    this.systemUnsubs = [];
    this.system = null;
    this.farLevel = 0;
    this.callbacks.onLevels({ mic: this.micLevel, far: this.farLevel });
    this.callbacks.onSystemAudio?.(false);
    // Its channel is closed before a new capture starts, so the old stop cannot reach the new one.
    await system.stop().catch(() => undefined);
    await this.restartSystem();
  }

  private async restartSystem(): Promise<void> {
    this.systemTimer = undefined;
    if (this.stopped) return;
    try {
      const system = await this.deps.openSystemAudio(this.targetPid);
      if (this.stopped) {
        void system.stop().catch(() => undefined);
        return;
      }
      this.system = system;
      this.systemRestarts++;
      this.wireSystem(system);
      this.callbacks.onSystemAudio?.(true);
    } catch (error) {
      console.warn(`Quorval: the computer's sound could not be recorded again: ${describeError(error)}`);
      if (!this.stopped) this.systemTimer = setTimeout(() => void this.restartSystem(), systemRetryMs);
    }
  }

  private wireMicrophone(mic: MicrophoneCapture): void {
    const virtual = this.mode === "virtual";
    this.lastMicBlockAt = Date.now();
    this.micUnsubs.push(
      mic.onLevel((l) => {
        this.micLevel = l;
        this.callbacks.onLevels({ mic: this.micLevel, far: this.farLevel });
      }),
      mic.onPcm((block) => {
        this.lastMicBlockAt = Date.now();
        if (this.micSilent) {
          this.micSilent = false;
          this.callbacks.onMicrophone?.(true);
        }
        this.sendOrBuffer(virtual ? interleave(block, this.farQueue.take(block.length)) : block);
      }),
    );
  }

  /** Opens the microphone and keeps it, unless the session was stopped meanwhile (then it is closed). */
  private async takeMicrophone(): Promise<MicrophoneCapture | null> {
    const mic = await this.deps.openMicrophone();
    if (this.stopped) {
      mic.stop();
      return null;
    }
    this.mic = mic;
    return mic;
  }

  /** Closes a microphone that stalled and opens it again; the system audio and the link stay. */
  private async reopenMicrophone(): Promise<void> {
    this.reopening = true;
    this.micReopens++;
    console.warn(`Quorval: the microphone delivered no audio for ${micStallMs} ms; opening it again`);
    for (const u of this.micUnsubs) u();
    this.micUnsubs = [];
    this.mic?.stop();
    this.mic = null;
    try {
      const mic = await this.takeMicrophone();
      if (!mic) return;
      this.wireMicrophone(mic);
    } catch (error) {
      // Tried again at the next check.
      console.warn(`Quorval: the microphone could not be opened again: ${describeError(error)}`);
      this.lastMicBlockAt = Date.now();
    } finally {
      this.reopening = false;
    }
  }

  sendOrBuffer(block: Int16Array): void {
    if (this.opened && this.conn) {
      this.conn.send(block);
      return;
    }
    this.pending.push(block);
    this.pendingSamples += block.length;
    while (this.pendingSamples > maxPendingSamples && this.pendingBlocks > 1) {
      this.pendingSamples -= this.pending[this.pendingHead].length;
      this.pendingHead++;
      if (!this.warnedOverflow) {
        this.warnedOverflow = true;
        this.callbacks.onStatus("reconnecting", overflowDetail);
      }
    }
    if (this.pendingHead > 4096 && this.pendingHead * 2 > this.pending.length) {
      this.pending = this.pending.slice(this.pendingHead);
      this.pendingHead = 0;
    }
  }

  private flush(): void {
    const conn = this.conn!;
    for (let i = this.pendingHead; i < this.pending.length; i++) conn.send(this.pending[i]);
    this.clearPending();
    this.warnedOverflow = false;
  }

  private clearPending(): void {
    this.pending = [];
    this.pendingHead = 0;
    this.pendingSamples = 0;
  }

  async connect(): Promise<void> {
    if (this.stopped) return;
    let socket: LiveSocket;
    try {
      const token = await this.getToken();
      if (this.stopped) return;
      // The token goes in the upgrade's authorization (a browser's own socket: its subprotocols).
      socket = this.deps.createSocket(liveUrl(this.listenUrl, this.options), {
        credential: { scheme: "Bearer", value: token },
        browserCredential: "protocols",
      });
    } catch (error) {
      this.handleDrop(`token fetch failed: ${describeError(error)}`);
      return;
    }
    socket.binaryType = "arraybuffer";
    this.conn = socket;
    this.opened = false;
    let dropped = false;
    const drop = (reason: string) => {
      if (this.conn !== socket || dropped) return;
      dropped = true;
      this.handleDrop(reason);
    };
    socket.onopen = () => {
      if (this.conn !== socket || dropped) return;
      this.opened = true;
      this.attempts = 0;
      this.callbacks.onStatus("live");
      this.flush();
      clearInterval(this.keepAliveTimer);
      this.keepAliveTimer = setInterval(() => {
        if (this.conn === socket && this.opened && socket.readyState === socketOpen) socket.send(JSON.stringify({ type: "KeepAlive" }));
      }, keepAliveMs);
    };
    socket.onmessage = (e) => {
      if (this.conn !== socket || typeof e.data !== "string") return;
      let message: unknown;
      try {
        message = JSON.parse(e.data);
      } catch {
        return;
      }
      this.report(readResults(message, this.mode));
    };
    socket.onerror = (e) => drop(errorReason(e));
    socket.onclose = () => {
      if (this.conn === socket) this.closed?.();
      drop("connection closed");
    };
  }

  private report(lines: TranscriptLine[]): void {
    for (const line of lines) {
      if (!line.isFinal) this.interims.set(line.track, line);
      // One room channel: a final result settles every speaker's interim guess of that speech.
      else if (this.mode === "in-person") this.interims.clear();
      else this.interims.delete(line.track);
      this.callbacks.onTranscript(line);
    }
  }

  private handleDrop(reason: string): void {
    this.opened = false;
    clearInterval(this.keepAliveTimer);
    this.keepAliveTimer = undefined;
    if (this.stopped) {
      this.callbacks.onStatus("stopped");
      return;
    }
    const old = this.conn;
    this.conn = null;
    // A socket that reported an error may still be half open; it is no longer ours.
    if (old && old.readyState <= socketOpen) {
      try {
        old.close();
      } catch {
        // already closing
      }
    }
    const delay = reconnectDelayMs(this.attempts);
    this.attempts++;
    this.callbacks.onStatus("reconnecting", reconnectDetail(reason, this.attempts, delay));
    clearTimeout(this.reconnectTimer);
    this.reconnectTimer = setTimeout(() => {
      this.reconnectTimer = undefined;
      void this.connect();
    }, delay);
  }

  /**
   * Ends the recording: the captures stop, and an open link is told `CloseStream` and given up to
   * `closeGraceMs` to send its last results and close; the last interim line of each track then
   * becomes final unless a final one came after it. Audio still buffered for a link that is down
   * is lost: the caller asks the user first (`pendingSeconds`).
   */
  async stop(): Promise<void> {
    this.stopped = true;
    clearTimeout(this.reconnectTimer);
    this.reconnectTimer = undefined;
    clearInterval(this.keepAliveTimer);
    this.keepAliveTimer = undefined;
    clearInterval(this.micWatch);
    this.micWatch = undefined;
    clearTimeout(this.systemTimer);
    this.systemTimer = undefined;
    for (const u of [...this.micUnsubs, ...this.systemUnsubs]) u();
    this.micUnsubs = [];
    this.systemUnsubs = [];
    this.mic?.stop();
    this.mic = null;
    const system = this.system;
    this.system = null;
    const systemStopped = system ? system.stop().catch(() => undefined) : Promise.resolve();
    const conn = this.conn;
    if (conn && this.opened && conn.readyState === socketOpen) {
      try {
        // Normally empty while open; whatever is there goes before the close.
        if (this.pendingBlocks > 0) this.flush();
        conn.send(JSON.stringify({ type: "CloseStream" }));
        await new Promise<void>((resolve) => {
          const timer = setTimeout(resolve, closeGraceMs);
          this.closed = () => {
            clearTimeout(timer);
            resolve();
          };
        });
      } catch {
        // the link is going anyway
      }
      this.closed = null;
    }
    this.conn = null;
    this.opened = false;
    if (conn && conn.readyState <= socketOpen) {
      try {
        // One still opening would otherwise open later and be held with nothing to say.
        conn.close();
      } catch {
        // already closing
      }
    }
    const last = [...this.interims.values()].sort((a, b) => a.track - b.track);
    this.interims.clear();
    for (const line of last) this.callbacks.onTranscript({ ...line, isFinal: true });
    await systemStopped;
    this.farQueue.clear();
    this.clearPending();
    this.callbacks.onStatus("stopped");
  }
}
