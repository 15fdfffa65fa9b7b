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

/** Plain decimation to 16 kHz, block by block: no filter and no state carried over. */
export function resampleTo16k(block: Float32Array, rate: number): Int16Array {
  const ratio = rate / 16000;
  const length = Math.floor(block.length / ratio);
  const out = new Int16Array(length);
  for (let i = 0; i < length; i++) {
    const s = Math.max(-1, Math.min(1, block[Math.floor(i * ratio)]));
    out[i] = Math.trunc(s < 0 ? s * 32768 : s * 32767);
  }
  return out;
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
    tap.port.onmessage = (e: MessageEvent<Float32Array>) => {
      if (pcm.size === 0) return;
      pcm.emit(resampleTo16k(e.data, context.sampleRate));
    };
    const bytes = new Uint8Array(analyser.frequencyBinCount);
    let frame = 0;
    const tick = () => {
      analyser.getByteTimeDomainData(bytes);
      level.emit(byteLevel(bytes));
      frame = requestAnimationFrame(tick);
    };
    frame = requestAnimationFrame(tick);
    if (context.state === "suspended") void context.resume().catch(() => undefined);

    let stopped = false;
    return {
      stream,
      audioContext: context,
      deviceLabel: stream.getAudioTracks()[0]?.label ?? "",
      onPcm: (cb) => pcm.add(cb),
      onLevel: (cb) => level.add(cb),
      stop() {
        if (stopped) return;
        stopped = true;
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

/** System-audio samples waiting for the microphone's clock; missing samples read as silence. */
export class FarAudioQueue {
  private buffer = new Int16Array(0);
  private read = 0;

  get unread(): number {
    return this.buffer.length - this.read;
  }

  push(block: Int16Array): void {
    const next = new Int16Array(this.unread + block.length);
    next.set(this.buffer.subarray(this.read));
    next.set(block, this.unread);
    this.buffer = next;
    this.read = 0;
  }

  take(n: number): Int16Array {
    const out = new Int16Array(n);
    const count = Math.min(n, this.unread);
    out.set(this.buffer.subarray(this.read, this.read + count));
    this.read += count;
    return out;
  }

  clear(): void {
    this.buffer = new Int16Array(0);
    this.read = 0;
  }
}
