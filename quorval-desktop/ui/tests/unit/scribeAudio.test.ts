import { afterEach, describe, expect, it } from "vitest";
import { byteLevel, FarAudioQueue, farAudioLimit, openSystemAudio, pcmFromBase64 } from "../../src/audio/capture";
import { bytesToBase64 } from "../../src/platform/platform";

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

  it("DropsTheOldestSamplesBeyondItsBoundAndCountsThem", () => {
    const drops: number[] = [];
    const q = new FarAudioQueue(4, (n) => drops.push(n));
    q.push(Int16Array.of(1, 2, 3));
    q.push(Int16Array.of(4, 5, 6));
    expect(q.unread).toBe(4);
    expect(q.dropped).toBe(2);
    expect(drops).toEqual([2]);
    q.push(Int16Array.of(7, 8, 9, 10, 11, 12));
    expect(q.dropped).toBe(8);
    expect(Array.from(q.take(5))).toEqual([9, 10, 11, 12, 0]);
  });

  it("StaysBoundedAndAlignedThroughAnHourLongCallWithAFastSystemClock", () => {
    // The microphone's 16 kHz blocks (the resampler's output, tested above) come every 100 ms in
    // sizes that vary by a sample; the system audio comes at a clock 1.6% fast in 50 ms chunks.
    // Every microphone sample must still get exactly one far sample beside it.
    const q = new FarAudioQueue();
    const chunk = new Int16Array(800);
    let micOut = 0;
    let farOut = 0;
    let farIn = 0;
    let farDue = 0;
    let peak = 0;
    for (let tick = 0; tick < 36000; tick++) {
      const n = 1600 + (tick % 3) - 1;
      micOut += n;
      farOut += q.take(n).length;
      farDue += n * 1.016;
      while (farIn + 800 <= farDue) {
        q.push(chunk);
        farIn += 800;
      }
      peak = Math.max(peak, q.unread);
    }
    expect(micOut).toBe(16000 * 3600);
    expect(farOut).toBe(micOut);
    expect(peak).toBeLessThanOrEqual(farAudioLimit);
    expect(q.dropped).toBeGreaterThan(16000 * 3600 * 0.015);
    expect(q.dropped).toBeLessThan(16000 * 3600 * 0.017);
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

describe("system-audio channel", () => {
  afterEach(() => {
    delete window.__QUORVAL_INTERNALS__;
    delete window.__QUORVAL_DESKTOP__;
  });

  it("HandsOnChunksAndTellsTheEndOfACaptureThatEndedByItself", async () => {
    let deliver: (message: unknown) => void = () => undefined;
    window.__QUORVAL_DESKTOP__ = true;
    window.__QUORVAL_INTERNALS__ = {
      windowLabel: "main",
      invoke: async () => null,
      listen: async () => 1,
      unlisten: async () => undefined,
      createChannel: (onMessage: (message: unknown) => void) => ((deliver = onMessage), 1),
      closeChannel: () => undefined,
    };
    const capture = await openSystemAudio(0);
    const levels: number[] = [];
    const pcm: number[][] = [];
    const ends: string[] = [];
    capture.onLevel((l) => levels.push(l));
    capture.onPcm((b) => pcm.push(Array.from(b)));
    capture.onEnded((reason) => ends.push(reason));
    deliver({ pcm: bytesToBase64(Uint8Array.of(0x01, 0x00)), level: 0.25 });
    deliver({ ended: "The computer's sound stopped being recorded: Connection terminated" });
    expect(levels).toEqual([0.25]);
    expect(pcm).toEqual([[1]]);
    expect(ends).toEqual(["The computer's sound stopped being recorded: Connection terminated"]);
  });
});
