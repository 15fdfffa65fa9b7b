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
  /** The capture ended by itself (the desktop's sentence why): nothing more comes on it. */
  onEnded(cb: Listener<string>): () => void;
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

/** The channel's last message when the capture ended by itself. */
interface SystemAudioEnd {
  ended: string;
}

/**
 * The microphone worklet ("pcm-tap"): it takes the first channel of its input to 16 kHz signed 16-bit
 * samples on the audio thread and posts each render block's share to the page.
 *
 * Resampler16k is a windowed-sinc low-pass (cut-off 7 kHz, Kaiser window, twelve 16 kHz samples to
 * each side; for input below 16 kHz, 0.4375 of its rate and twelve input samples) evaluated at the
 * fractional input position of every output sample: a plain pick of every third sample at 48 kHz would
 * fold everything above 8 kHz back into the speech band. The filter's history and the read position
 * (kept as integers, so it never drifts) carry from block to block: 16,000 samples a second whatever
 * the block sizes, delayed by the filter's half width. The phases of the rate ratio (160 at 44.1 kHz,
 * one at 48 kHz) are computed once; a ratio with more than 1024 phases rounds its phase down to the
 * nearest of 1024. At 16 kHz samples pass as they are; NaN counts as silence.
 * Plain script, not compiled: it runs as it stands in the worklet, and the tests load this same text.
 */
export const pcmTapSource = `
class Resampler16k {
  constructor(inputRate) {
    const rate = Math.max(1, Math.round(inputRate));
    const gcd = (a, b) => (b === 0 ? a : gcd(b, a % b));
    const g = gcd(rate, 16000);
    this.p = rate / g;
    this.q = 16000 / g;
    this.bypass = this.p === this.q;
    this.step = Math.floor(this.p / this.q);
    this.stepFrac = this.p % this.q;
    this.at = 0; // absolute index of the newest input sample the next output reads
    this.frac = 0; // and its fractional offset past it, in q-ths of a sample
    this.seen = 0; // input samples taken so far
    if (this.bypass) return;
    // Cycles per input sample: 7 kHz, or 0.4375 of the input rate below 16 kHz.
    const cutoff = (0.4375 * Math.min(rate, 16000)) / rate;
    const half = 12 * Math.max(1, rate / 16000);
    this.taps = Math.ceil(2 * half) + 1;
    this.phases = Math.min(this.q, 1024);
    const beta = 6;
    const bessel = (x) => {
      let sum = 1, term = 1;
      for (let k = 1; k < 40; k++) {
        term *= (x / (2 * k)) * (x / (2 * k));
        sum += term;
      }
      return sum;
    };
    const norm = bessel(beta);
    this.table = new Float32Array(this.phases * this.taps);
    for (let ph = 0; ph < this.phases; ph++) {
      const f = ph / this.phases;
      let total = 0;
      for (let m = 0; m < this.taps; m++) {
        const t = m + f - half;
        let h = 0;
        if (Math.abs(t) <= half) {
          const x = 2 * cutoff * t;
          const sinc = x === 0 ? 1 : Math.sin(Math.PI * x) / (Math.PI * x);
          const w = t / half;
          h = sinc * (bessel(beta * Math.sqrt(Math.max(0, 1 - w * w))) / norm);
        }
        this.table[ph * this.taps + m] = h;
        total += h;
      }
      for (let m = 0; m < this.taps; m++) this.table[ph * this.taps + m] /= total;
    }
    // The last taps - 1 inputs, then the current block.
    this.buf = new Float32Array(this.taps - 1 + 512);
  }

  static clean(v) {
    return v !== v ? 0 : v < -1 ? -1 : v > 1 ? 1 : v;
  }

  static toInt16(v) {
    const s = Resampler16k.clean(v);
    return Math.trunc(s < 0 ? s * 32768 : s * 32767);
  }

  push(block) {
    const end = this.seen + block.length;
    let count = 0;
    for (let a = this.at, r = this.frac; a < end; count++) {
      a += this.step;
      r += this.stepFrac;
      if (r >= this.q) {
        r -= this.q;
        a++;
      }
    }
    const out = new Int16Array(count);
    if (this.bypass) {
      for (let i = 0; i < count; i++) out[i] = Resampler16k.toInt16(block[this.at - this.seen + i]);
      this.at += count;
      this.seen = end;
      return out;
    }
    const keep = this.taps - 1;
    if (this.buf.length < keep + block.length) {
      const grown = new Float32Array(keep + block.length);
      grown.set(this.buf.subarray(0, keep));
      this.buf = grown;
    }
    const buf = this.buf;
    for (let i = 0; i < block.length; i++) buf[keep + i] = Resampler16k.clean(block[i]);
    const taps = this.taps, table = this.table, q = this.q, phases = this.phases;
    for (let i = 0; i < count; i++) {
      const newest = this.at - this.seen + keep;
      const row = (phases === q ? this.frac : Math.floor((this.frac * phases) / q)) * taps;
      let acc = 0;
      for (let m = 0; m < taps; m++) acc += table[row + m] * buf[newest - m];
      out[i] = Resampler16k.toInt16(acc);
      this.at += this.step;
      this.frac += this.stepFrac;
      if (this.frac >= q) {
        this.frac -= q;
        this.at++;
      }
    }
    buf.copyWithin(0, block.length, block.length + keep);
    this.seen = end;
    return out;
  }
}

class PcmTap extends AudioWorkletProcessor {
  constructor() {
    super();
    this.resampler = new Resampler16k(sampleRate);
  }

  process(inputs) {
    const input = inputs[0];
    if (input && input[0]) {
      const out = this.resampler.push(input[0]);
      if (out.length > 0) this.port.postMessage(out, [out.buffer]);
    }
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
    // The worklet resamples every block, listened to or not, so its filter and position stay true.
    tap.port.onmessage = (e: MessageEvent<Int16Array>) => {
      if (pcm.size > 0) pcm.emit(e.data);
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
  const ended = listeners<string>();
  const channel = openChannel((message) => {
    const end = message as SystemAudioEnd;
    if (typeof end.ended === "string") {
      ended.emit(end.ended);
      return;
    }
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
    onEnded: (cb) => ended.add(cb),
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
