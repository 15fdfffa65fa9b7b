import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { pcmTapSource } from "../../src/audio/capture";
import { openBrowser } from "./harness";

// The microphone worklet's own script in Chromium's audio worklet: an offline context renders a tone
// through it as fast as it can, and everything the worklet posts is gathered.
// A loopback page: audio worklets exist only in a secure context.
let browser: Awaited<ReturnType<typeof openBrowser>>;
let page: Page;
let server: Server;
beforeAll(async () => {
  server = createServer((_, res) => res.writeHead(200, { "content-type": "text/html" }).end("<!doctype html><title>worklet</title>"));
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  browser = await openBrowser();
  page = browser.page;
  await page.goto(`http://127.0.0.1:${(server.address() as AddressInfo).port}/`);
});
afterAll(async () => {
  await browser?.close();
  await new Promise((resolve) => server?.close(resolve));
});

/** Samples due for `seconds` rendered at `rate`: every whole render block of the offline context. */
const dueFor = (rate: number, seconds: number) => (Math.ceil((rate * seconds) / 128) * 128 * 16000) / rate;

async function render(rate: number, hz: number, seconds: number): Promise<{ count: number; rms: number }> {
  return page.evaluate(
    async ({ source, rate, hz, seconds }) => {
      const ctx = new OfflineAudioContext(1, rate * seconds, rate);
      const url = URL.createObjectURL(new Blob([source], { type: "text/javascript" }));
      await ctx.audioWorklet.addModule(url);
      URL.revokeObjectURL(url);
      const tone = ctx.createOscillator();
      tone.frequency.value = hz;
      const gain = ctx.createGain();
      gain.gain.value = 0.5;
      const tap = new AudioWorkletNode(ctx, "pcm-tap");
      const samples: number[] = [];
      tap.port.onmessage = (e: MessageEvent<Int16Array>) => {
        for (const s of e.data) samples.push(s);
      };
      tone.connect(gain).connect(tap).connect(ctx.destination);
      tone.start();
      await ctx.startRendering();
      // The last blocks' messages cross from the audio thread after rendering ends. Rendering runs in
      // whole blocks of 128 frames, so it may go a part of a block past the length asked for.
      const due = Math.floor((Math.ceil((rate * seconds) / 128) * 128 * 16000) / rate) - 1;
      const deadline = performance.now() + 10000;
      while (samples.length < due && performance.now() < deadline) await new Promise((r) => setTimeout(r, 20));
      let sum = 0;
      const settled = samples.slice(160);
      for (const s of settled) sum += s * s;
      return { count: samples.length, rms: Math.sqrt(sum / settled.length) };
    },
    { source: pcmTapSource, rate, hz, seconds },
  );
}

describe("microphone worklet in Chromium", () => {
  it.each([48000, 44100])("LowPassesA12kHzToneAt%sHzAndKeeps16000SamplesASecond", async (rate) => {
    const pass = await render(rate, 1000, 1);
    const alias = await render(rate, 12000, 1);
    const attenuationDb = 20 * Math.log10(pass.rms / Math.max(alias.rms, 1e-9));
    console.info(`Chromium ${rate} Hz: 1 kHz rms ${pass.rms.toFixed(1)}, 12 kHz rms ${alias.rms.toFixed(2)}, ${attenuationDb.toFixed(1)} dB`);
    expect(Math.abs(pass.count - dueFor(rate, 1))).toBeLessThanOrEqual(1);
    expect(Math.abs(alias.count - dueFor(rate, 1))).toBeLessThanOrEqual(1);
    expect(attenuationDb).toBeGreaterThanOrEqual(40);
    expect(Math.abs(pass.rms - (0.5 * 32767) / Math.SQRT2)).toBeLessThan(0.02 * 0.5 * 32767);
  });

  it("GivesTenSecondsAs160000Samples", async () => {
    const { count } = await render(48000, 440, 10);
    expect(dueFor(48000, 10)).toBe(160000);
    expect(Math.abs(count - 160000)).toBeLessThanOrEqual(1);
  });
});
