import { base64ToBytes } from "../platform/platform";
import { invokeCommand, openChannel } from "../platform/desktop";

export type Listener<T> = (value: T) => void;

export interface MicrophoneCapture {
  stream: MediaStream;
  audioContext: AudioContext;
  deviceLabel: string;
  onPcm(cb: Listener<Int16Array>): () => void;
  onLevel(cb: Listener<number>): () => void;
  stop(): void;
}

export interface SystemAudioCapture {
  onPcm(cb: Listener<Int16Array>): () => void;
  onLevel(cb: Listener<number>): () => void;
  stop(): Promise<void>;
}

export interface AudioSource {
  pid: number | null;
  name: string;
}

interface SystemAudioChunk {
  pcm: string;
  level: number;
}

const pcmTapSource = `
class PcmTap extends AudioWorkletProcessor {
  process(inputs) {
    const input = inputs[0];
    if (input && input[0]) this.port.postMessage(input[0].slice(0));
    return true;
  }
}
registerProcessor("pcm-tap", PcmTap);
`;

function listeners<T>() {
  const set = new Set<Listener<T>>();
  return {
    get size() {
      return set.size;
    },
    add(cb: Listener<T>): () => void {
      set.add(cb);
      return () => void set.delete(cb);
    },
    emit(value: T) {
      for (const cb of [...set]) cb(value);
    },
  };
}

function toInt16(sample: number): number {
  const s = Math.max(-1, Math.min(1, sample));
  return Math.trunc(s < 0 ? s * 32768 : s * 32767);
}

/**
 * Plain decimation to 16 kHz without a filter. The read position is carried from block to block,
 * so the output keeps 16,000 samples a second whatever the render block sizes.
 */
export class Resampler16k {
  // Output samples made so far and input samples seen before the current block; integers, so the
  // position of output n, n·rate/16000, never drifts the way a running float sum would.
  private produced = 0;
  private consumed = 0;

  constructor(private readonly rate: number) {}

  push(block: Float32Array): Int16Array {
    const end = this.consumed + block.length;
    const first = this.produced;
    // Output n reads input floor(n·rate/16000); every n whose input lies before `end` is due now.
    let last = Math.ceil((end * 16000) / this.rate);
    while (last > first && Math.floor(((last - 1) * this.rate) / 16000) >= end) last--;
    while (Math.floor((last * this.rate) / 16000) < end) last++;
    const out = new Int16Array(Math.max(0, last - first));
    for (let i = 0; i < out.length; i++) {
      out[i] = toInt16(block[Math.floor(((first + i) * this.rate) / 16000) - this.consumed]);
    }
    this.produced = first + out.length;
    this.consumed = end;
    return out;
  }
}

/** The largest distance from the midpoint of the analyser's unsigned bytes, as 0..1. */
export function byteLevel(bytes: Uint8Array): number {
  let peak = 0;
  for (const b of bytes) peak = Math.max(peak, Math.abs(b - 128) / 128);
  return peak;
}

export async function openMicrophone(): Promise<MicrophoneCapture> {
  const stream = await navigator.mediaDevices.getUserMedia({
    audio: { echoCancellation: true, noiseSuppression: true },
    video: false,
  });
  let audioContext: AudioContext | undefined;
  try {
    audioContext = new AudioContext();
    const url = URL.createObjectURL(new Blob([pcmTapSource], { type: "text/javascript" }));
    try {
      await audioContext.audioWorklet.addModule(url);
    } finally {
      URL.revokeObjectURL(url);
    }
    const context = audioContext;
    const source = context.createMediaStreamSource(stream);
    const analyser = context.createAnalyser();
    analyser.fftSize = 512;
    const tap = new AudioWorkletNode(context, "pcm-tap");
    source.connect(analyser);
    source.connect(tap);

    const pcm = listeners<Int16Array>();
    const level = listeners<number>();
    const resampler = new Resampler16k(context.sampleRate);
    tap.port.onmessage = (e: MessageEvent<Float32Array>) => {
      // Every block goes through the resampler, listened to or not, so its position stays true.
      const block = resampler.push(e.data);
      if (pcm.size > 0) pcm.emit(block);
    };
    const bytes = new Uint8Array(analyser.frequencyBinCount);
    let frame = 0;
    const tick = () => {
      analyser.getByteTimeDomainData(bytes);
      level.emit(byteLevel(bytes));
      frame = requestAnimationFrame(tick);
    };
    frame = requestAnimationFrame(tick);
    let stopped = false;
    // The worklet's blocks come only while the context runs: one that starts suspended, or is
    // suspended by the engine later (its output device stalled), is asked to run again.
    const keepRunning = () => {
      if (!stopped && context.state !== "running" && context.state !== "closed") void context.resume().catch(() => undefined);
    };
    context.addEventListener("statechange", keepRunning);
    keepRunning();

    return {
      stream,
      audioContext: context,
      deviceLabel: stream.getAudioTracks()[0]?.label ?? "",
      onPcm: (cb) => pcm.add(cb),
      onLevel: (cb) => level.add(cb),
      stop() {
        if (stopped) return;
        stopped = true;
        context.removeEventListener("statechange", keepRunning);
        cancelAnimationFrame(frame);
        tap.port.onmessage = null;
        tap.disconnect();
        source.disconnect();
        for (const track of stream.getTracks()) track.stop();
        void context.close().catch(() => undefined);
      },
    };
  } catch (error) {
    for (const track of stream.getTracks()) track.stop();
    void audioContext?.close().catch(() => undefined);
    throw error;
  }
}

/** 16-bit little-endian samples; a trailing odd byte is not a sample. */
export function pcmFromBase64(text: string): Int16Array {
  const bytes = base64ToBytes(text);
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const out = new Int16Array(bytes.byteLength >> 1);
  for (let i = 0; i < out.length; i++) out[i] = view.getInt16(i * 2, true);
  return out;
}

export async function openSystemAudio(targetPid: number | null): Promise<SystemAudioCapture> {
  const pcm = listeners<Int16Array>();
  const level = listeners<number>();
  const channel = openChannel((message) => {
    const chunk = message as SystemAudioChunk;
    if (level.size > 0 && typeof chunk.level === "number") level.emit(chunk.level);
    if (pcm.size > 0 && typeof chunk.pcm === "string") pcm.emit(pcmFromBase64(chunk.pcm));
  });
  try {
    await invokeCommand("start_system_audio", { targetPid, onChunk: channel.arg });
  } catch (error) {
    channel.close();
    throw error;
  }
  let stopped = false;
  return {
    onPcm: (cb) => pcm.add(cb),
    onLevel: (cb) => level.add(cb),
    async stop() {
      if (stopped) return;
      stopped = true;
      try {
        await invokeCommand("stop_system_audio");
      } finally {
        channel.close();
      }
    },
  };
}

export function listAudioSources(): Promise<AudioSource[]> {
  return invokeCommand<AudioSource[]>("list_audio_sources");
}

/** Two seconds at 16 kHz: more far audio than this waiting means its clock runs ahead of the microphone's. */
export const farAudioLimit = 16000 * 2;

/**
 * System-audio samples waiting for the microphone's clock; missing samples read as silence. A ring
 * with a fixed bound: beyond it the oldest samples go, so the two streams stay within the bound of
 * each other however far the two clocks drift apart over a long call.
 */
export class FarAudioQueue {
  private ring: Int16Array;
  private head = 0;
  private count = 0;
  /** Samples dropped since the queue was made or cleared. */
  dropped = 0;

  constructor(
    private readonly limit: number = farAudioLimit,
    private readonly onDrop?: (samples: number, total: number) => void,
  ) {
    this.ring = new Int16Array(limit);
  }

  get unread(): number {
    return this.count;
  }

  push(block: Int16Array): void {
    let src = block;
    const over = this.count + src.length - this.limit;
    if (over > 0) {
      const fromQueue = Math.min(over, this.count);
      this.head = (this.head + fromQueue) % this.limit;
      this.count -= fromQueue;
      src = src.subarray(over - fromQueue);
      this.dropped += over;
      this.onDrop?.(over, this.dropped);
    }
    const tail = (this.head + this.count) % this.limit;
    const firstPart = Math.min(src.length, this.limit - tail);
    this.ring.set(src.subarray(0, firstPart), tail);
    this.ring.set(src.subarray(firstPart), 0);
    this.count += src.length;
  }

  take(n: number): Int16Array {
    const out = new Int16Array(n);
    const count = Math.min(n, this.count);
    const firstPart = Math.min(count, this.limit - this.head);
    out.set(this.ring.subarray(this.head, this.head + firstPart));
    out.set(this.ring.subarray(0, count - firstPart), firstPart);
    this.head = (this.head + count) % this.limit;
    this.count -= count;
    return out;
  }

  clear(): void {
    this.head = 0;
    this.count = 0;
    this.dropped = 0;
  }
}
