import { describe, expect, it } from "vitest";
import { pcmTapSource } from "../../src/audio/capture";

interface FakePort {
  posted: { message: unknown; transfer?: Transferable[] }[];
  postMessage(message: unknown, transfer?: Transferable[]): void;
}
interface Tap {
  port: FakePort;
  process(inputs: Float32Array[][]): boolean;
}

/** Runs the worklet's own script in a stand-in of the audio worklet scope at the given rate. */
function loadTap(rate: number): Tap {
  class FakeProcessor {
    port: FakePort = {
      posted: [],
      postMessage(message, transfer) {
        this.posted.push({ message, transfer });
      },
    };
  }
  let processor: (new () => Tap) | undefined;
  const register = (name: string, cls: new () => Tap) => {
    expect(name).toBe("pcm-tap");
    processor = cls;
  };
  new Function("AudioWorkletProcessor", "registerProcessor", "sampleRate", pcmTapSource)(FakeProcessor, register, rate);
  if (!processor) throw new Error("the worklet registered no processor");
  return new processor();
}

/** What the tap posts for one block. */
function push(tap: Tap, block: Float32Array): Int16Array {
  const from = tap.port.posted.length;
  expect(tap.process([[block]])).toBe(true);
  const parts = tap.port.posted.slice(from).map((p) => p.message as Int16Array);
  const out = new Int16Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

function tone(rate: number, seconds: number, hz = 440, amplitude = 0.5): Float32Array {
  return Float32Array.from({ length: Math.round(rate * seconds) }, (_, i) => amplitude * Math.sin((2 * Math.PI * hz * i) / rate));
}

/** Feeds the signal in blocks whose sizes cycle through odd lengths, and joins what comes out. */
function inOddBlocks(tap: Tap, signal: Float32Array): Int16Array {
  const sizes = [127, 129, 383, 1, 17, 4097, 255, 128];
  const parts: Int16Array[] = [];
  for (let at = 0, k = 0; at < signal.length; k++) {
    const n = Math.min(sizes[k % sizes.length], signal.length - at);
    parts.push(push(tap, signal.subarray(at, at + n)));
    at += n;
  }
  const out = new Int16Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

function rms(samples: Int16Array): number {
  let sum = 0;
  for (const s of samples) sum += s * s;
  return Math.sqrt(sum / samples.length);
}

describe("microphone worklet resampling to 16 kHz", () => {
  it.each([48000, 44100, 96000, 22050, 16000, 8000])("GivesTenSecondsAt%sHzAs160000SamplesInOddBlocks", (rate) => {
    const out = inOddBlocks(loadTap(rate), tone(rate, 10));
    expect(Math.abs(out.length - 160000)).toBeLessThanOrEqual(1);
  });

  it.each([48000, 44100])("LowPassesAbove8kHzAt%sHz", (rate) => {
    // Equal tones: 12 kHz folds to 4 kHz (48 kHz) or 3.95 kHz (44.1 kHz) unless filtered first. The
    // first 10 ms, the filter filling, are left out.
    const level = (hz: number) => rms(inOddBlocks(loadTap(rate), tone(rate, 1, hz)).subarray(160));
    const pass = level(1000);
    const alias = level(12000);
    const attenuationDb = 20 * Math.log10(pass / Math.max(alias, 1e-9));
    console.info(`${rate} Hz: 1 kHz rms ${pass.toFixed(1)}, 12 kHz rms ${alias.toFixed(2)}, ${attenuationDb.toFixed(1)} dB`);
    expect(attenuationDb).toBeGreaterThanOrEqual(40);
    // The speech band keeps its level.
    expect(Math.abs(pass - (0.5 * 32767) / Math.SQRT2)).toBeLessThan(0.02 * 0.5 * 32767);
    expect(level(3500) / pass).toBeGreaterThan(0.97);
  });

  it("GivesTheSameSamplesWhateverTheBlockSizes", () => {
    const signal = tone(44100, 0.3, 3000);
    const whole = push(loadTap(44100), signal);
    expect(Array.from(inOddBlocks(loadTap(44100), signal))).toEqual(Array.from(whole));
  });

  it.each([
    [-1, -32768],
    [1, 32767],
    [-3, -32768],
    [2.5, 32767],
    [0.5, 16383],
    [-0.5, -16384],
    [0, 0],
    [NaN, 0],
  ])("TurnsTheSample %s Into %s", (input, output) => {
    // At 16 kHz samples pass unfiltered; at 48 kHz a steady value settles at the same sample.
    expect(Array.from(push(loadTap(16000), Float32Array.of(input, 0)))).toEqual([output, 0]);
    const settled = push(loadTap(48000), new Float32Array(4800).fill(input));
    expect(Math.abs(settled[settled.length - 1] - output)).toBeLessThanOrEqual(2);
  });

  it("KeepsGoingAfterABadSampleAndPostsEachBlockByTransfer", () => {
    const tap = loadTap(48000);
    const signal = new Float32Array(4800).fill(0.5);
    signal[1000] = NaN;
    signal[1001] = Infinity;
    const out = inOddBlocks(tap, signal);
    expect(Math.abs(out[out.length - 1] - 16383)).toBeLessThanOrEqual(2);
    for (const { message, transfer } of tap.port.posted) expect(transfer).toEqual([(message as Int16Array).buffer]);
    // No input channel (nothing connected yet): nothing posted, and the tap stays alive.
    const before = tap.port.posted.length;
    expect(tap.process([[]])).toBe(true);
    expect(tap.process([])).toBe(true);
    expect(tap.port.posted.length).toBe(before);
  });
});
