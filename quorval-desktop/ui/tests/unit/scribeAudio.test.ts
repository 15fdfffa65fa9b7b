import { describe, expect, it } from "vitest";
import { byteLevel, FarAudioQueue, pcmFromBase64, resampleTo16k } from "../../src/audio/capture";
import { bytesToBase64 } from "../../src/platform/platform";

describe("resampleTo16k", () => {
  it.each([
    [-1, -32768],
    [1, 32767],
    [-3, -32768],
    [2.5, 32767],
    [0.5, 16383],
    [-0.5, -16384],
    [0, 0],
  ])("TurnsTheSample %s Into %s", (input, output) => {
    expect(Array.from(resampleTo16k(new Float32Array([input, 0, 0]), 48000))).toEqual([output]);
  });

  it("DecimatesEachRenderBlockOnItsOwnByTheRateRatio", () => {
    expect(resampleTo16k(new Float32Array(128), 48000)).toHaveLength(42);
    expect(resampleTo16k(new Float32Array(128), 44100)).toHaveLength(46);
    const block = Float32Array.from({ length: 12 }, (_, i) => i / 100);
    // Ratio 3: samples 0, 3, 6, 9 with no filtering.
    expect(Array.from(resampleTo16k(block, 48000))).toEqual([0, 983, 1966, 2949]);
  });
});

describe("FarAudioQueue", () => {
  it("PadsAShortQueueWithSilenceAndLeavesItEmpty", () => {
    const q = new FarAudioQueue();
    q.push(Int16Array.from({ length: 10 }, (_, i) => i + 1));
    const out = q.take(42);
    expect(out).toHaveLength(42);
    expect(Array.from(out.subarray(0, 10))).toEqual([1, 2, 3, 4, 5, 6, 7, 8, 9, 10]);
    expect(out.subarray(10).every((s) => s === 0)).toBe(true);
    expect(q.unread).toBe(0);
    expect(Array.from(q.take(2))).toEqual([0, 0]);
  });

  it("KeepsOrderAcrossPushesAndPartialTakes", () => {
    const q = new FarAudioQueue();
    q.push(Int16Array.of(1, 2, 3));
    expect(Array.from(q.take(2))).toEqual([1, 2]);
    q.push(Int16Array.of(4, 5));
    expect(Array.from(q.take(4))).toEqual([3, 4, 5, 0]);
  });
});

describe("system-audio chunks and levels", () => {
  it("ReadsLittleEndianSignedSamplesAndIgnoresAnOddTrailingByte", () => {
    const bytes = Uint8Array.of(0x01, 0x00, 0xff, 0xff, 0x00, 0x80, 0x7f);
    expect(Array.from(pcmFromBase64(bytesToBase64(bytes)))).toEqual([1, -1, -32768]);
  });

  it("MeasuresTheLevelAsThePeakDistanceFromTheMidpoint", () => {
    expect(byteLevel(Uint8Array.of(128, 128))).toBe(0);
    expect(byteLevel(Uint8Array.of(128, 192, 100))).toBe(0.5);
    expect(byteLevel(Uint8Array.of(0, 255))).toBe(1);
  });
});
