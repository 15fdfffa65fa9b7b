import { openSocket as openPageSocket } from "../platform/socket";
import { api } from "../api/client";
import { appConfig } from "../api/config";
import { openMicrophone } from "../audio";
import {
  applyFrame,
  callUrl,
  endedOf,
  idleCall,
  messages,
  microphoneProblem,
  pcm16ToFloat,
  peak,
  startProblem,
  type CallState,
} from "./voiceRules";

export interface CallMicrophone {
  onPcm(cb: (pcm: Int16Array) => void): () => void;
  onLevel(cb: (level: number) => void): () => void;
  stop(): void;
}

export interface CallSocket {
  binaryType: string;
  readyState: number;
  onopen: ((e: unknown) => void) | null;
  onmessage: ((e: { data: unknown }) => void) | null;
  onclose: ((e: { code: number }) => void) | null;
  onerror: ((e: unknown) => void) | null;
  send(data: string | ArrayBufferLike | ArrayBufferView): void;
  close(code?: number): void;
}

/** The part of an audio context that speech playback needs. */
export interface PlaybackContext {
  currentTime: number;
  destination: unknown;
  createBuffer(channels: number, length: number, rate: number): { getChannelData(c: number): Float32Array; copyToChannel?(d: Float32Array, c: number): void };
  createBufferSource(): {
    buffer: unknown;
    connect(d: unknown): void;
    start(when: number): void;
    stop(): void;
    onended: (() => void) | null;
  };
  close(): Promise<void>;
}

export const speechRate = 24000;
export const scheduleLead = 0.06;

/** The bot's speech on one timeline: each frame starts when the one before it ends. */
export class SpeechPlayer {
  private endAt = 0;
  private scheduled: { source: ReturnType<PlaybackContext["createBufferSource"]>; start: number; end: number; peak: number }[] = [];

  constructor(private readonly context: PlaybackContext) {}

  play(bytes: ArrayBuffer): { start: number; end: number } | null {
    const samples = pcm16ToFloat(bytes);
    if (samples.length === 0) return null;
    const buffer = this.context.createBuffer(1, samples.length, speechRate);
    buffer.getChannelData(0).set(samples);
    const source = this.context.createBufferSource();
    source.buffer = buffer;
    source.connect(this.context.destination);
    const start = Math.max(this.context.currentTime + scheduleLead, this.endAt);
    const end = start + samples.length / speechRate;
    this.endAt = end;
    const entry = { source, start, end, peak: peak(samples) };
    this.scheduled.push(entry);
    source.onended = () => {
      this.scheduled = this.scheduled.filter((x) => x !== entry);
    };
    source.start(start);
    return { start, end };
  }

  clear(): void {
    for (const s of this.scheduled) {
      try {
        s.source.stop();
      } catch {
        // a source that never started cannot be stopped
      }
    }
    this.scheduled = [];
    this.endAt = 0;
  }

  level(): number {
    const t = this.context.currentTime;
    return this.scheduled.find((s) => s.start <= t && t < s.end)?.peak ?? 0;
  }

  close(): void {
    this.clear();
    void this.context.close().catch(() => undefined);
  }
}

export interface CallDeps {
  openMicrophone(): Promise<CallMicrophone>;
  startSession(botId: string): Promise<{ path: string; ticket: string }>;
  openSocket(url: string): CallSocket;
  createPlayback(): PlaybackContext;
  now(): number;
  setTimeout(fn: () => void, ms: number): unknown;
}

export const browserCallDeps: CallDeps = {
  openMicrophone: () => openMicrophone(),
  startSession: (botId) => api.post<{ path: string; ticket: string }>(`/bots/${encodeURIComponent(botId)}/voice/sessions`),
  // Through the program in the desktop: it checks whose listener it reached before the ticket goes.
  openSocket: (url) => openPageSocket(url) as unknown as CallSocket,
  createPlayback: () => new AudioContext({ sampleRate: speechRate }) as unknown as PlaybackContext,
  now: () => Date.now(),
  setTimeout: (fn, ms) => setTimeout(fn, ms),
};

/**
 * One voice call with a bot. Each call has its own generation; frames, closes and late replies
 * of an earlier call are dropped.
 */
export class VoiceCall {
  state: CallState = idleCall();
  micLevel = 0;
  private listeners = new Set<() => void>();
  private generation = 0;
  private mic: CallMicrophone | null = null;
  private socket: CallSocket | null = null;
  private player: SpeechPlayer | null = null;
  private unsubscribe: (() => void)[] = [];
  private captionSeq = 0;

  constructor(private readonly deps: CallDeps = browserCallDeps) {}

  subscribe(cb: () => void): () => void {
    this.listeners.add(cb);
    return () => void this.listeners.delete(cb);
  }

  private set(next: CallState): void {
    if (next === this.state) return;
    this.state = next;
    for (const cb of [...this.listeners]) cb();
  }

  speechLevel(): number {
    return this.player?.level() ?? 0;
  }

  async start(botId: string): Promise<void> {
    if (this.state.phase === "starting" || this.state.phase === "live") this.hangUp();
    const generation = ++this.generation;
    const current = () => generation === this.generation;
    this.captionSeq = 0;
    this.set({ ...idleCall(), phase: "starting" });

    let mic: CallMicrophone;
    try {
      mic = await this.deps.openMicrophone();
    } catch (error) {
      if (current()) this.fail(microphoneProblem(error), "microphone");
      return;
    }
    if (!current()) {
      mic.stop();
      return;
    }
    this.mic = mic;

    let session: { path: string; ticket: string };
    try {
      session = await this.deps.startSession(botId);
    } catch (error) {
      if (current()) this.fail(startProblem(error), "start");
      return;
    }
    if (!current()) return;
    const url = callUrl(appConfig.wsBaseUrl, String(session?.path ?? ""));
    if (!url) {
      this.fail({ kind: "network", message: messages.connect }, "connect");
      return;
    }

    let socket: CallSocket;
    try {
      socket = this.deps.openSocket(url);
    } catch {
      this.fail({ kind: "network", message: messages.connect }, "connect");
      return;
    }
    socket.binaryType = "arraybuffer";
    this.socket = socket;
    this.player = new SpeechPlayer(this.deps.createPlayback());
    socket.onopen = () => {
      if (current()) socket.send(JSON.stringify({ type: "hello", ticket: session.ticket }));
    };
    socket.onmessage = (e) => {
      if (current()) this.onFrame(e.data);
    };
    socket.onclose = () => {
      if (!current() || this.state.phase === "ended") return;
      const message = this.state.phase === "starting" ? messages.connect : messages.dropped;
      this.fail({ kind: "network", message }, "closed");
    };
    socket.onerror = () => undefined;
    this.unsubscribe.push(
      mic.onPcm((pcm) => {
        if (!current() || this.state.phase !== "live" || this.state.muted) return;
        if (socket.readyState === 1) socket.send(pcm.buffer.slice(pcm.byteOffset, pcm.byteOffset + pcm.byteLength));
      }),
      mic.onLevel((level) => {
        this.micLevel = level;
      }),
    );
  }

  private onFrame(data: unknown): void {
    if (this.state.phase === "ended") return;
    if (data instanceof ArrayBuffer) {
      this.player?.play(data);
      return;
    }
    if (typeof data !== "string") return;
    let frame: unknown;
    try {
      frame = JSON.parse(data);
    } catch {
      return;
    }
    if (!frame || typeof frame !== "object" || typeof (frame as { type?: unknown }).type !== "string") return;
    const f = frame as Record<string, unknown>;
    if (f.type === "clear") {
      this.player?.clear();
      return;
    }
    const next = applyFrame(this.state, f, this.deps.now(), () => ++this.captionSeq);
    this.set(next);
    if (next.phase === "ended") this.release(false);
  }

  setMuted(muted: boolean): void {
    if (this.state.phase !== "live" && this.state.phase !== "starting") return;
    this.set({ ...this.state, muted });
    if (this.socket?.readyState === 1) this.socket.send(JSON.stringify({ type: "mute", muted }));
  }

  readAgain(requestId: string): void {
    if (this.state.phase === "live" && this.socket?.readyState === 1)
      this.socket.send(JSON.stringify({ type: "approval_read", request_id: requestId }));
  }

  hangUp(): void {
    if (this.state.phase !== "starting" && this.state.phase !== "live") return;
    this.generation += 1;
    const socket = this.socket;
    if (socket?.readyState === 1) socket.send(JSON.stringify({ type: "end" }));
    const { ended } = endedOf("user");
    this.set({ ...this.state, phase: "ended", ended });
    this.release(true, socket);
  }

  /** Back to idle after an ended call is dismissed. */
  reset(): void {
    if (this.state.phase === "ended") this.set(idleCall());
  }

  private fail(problem: CallState["problem"], _where: string): void {
    void _where;
    this.set({ ...this.state, phase: "ended", problem, ended: { reason: "error", message: problem!.message } });
    this.release(true);
  }

  private release(closeSocket: boolean, socket: CallSocket | null = this.socket): void {
    for (const u of this.unsubscribe.splice(0)) u();
    this.mic?.stop();
    this.mic = null;
    this.player?.close();
    this.player = null;
    this.micLevel = 0;
    if (socket && closeSocket) {
      socket.onmessage = null;
      this.deps.setTimeout(() => {
        try {
          socket.close(1000);
        } catch {
          // already closed
        }
      }, 1500);
    }
    this.socket = null;
  }
}
