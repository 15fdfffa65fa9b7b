import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  maxPendingSamples,
  overflowDetail,
  readResults,
  ScribeSession,
  systemRetryMs,
  type SessionReport,
  type TranscriptLine,
} from "../../src/scribe/ScribeSession";
import { noMicrophoneText } from "../../src/audio/microphoneError";
import { fakeDeps, flushPromises } from "./scribeFakes";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

function session(options: Parameters<typeof fakeDeps>[0] = {}, token: () => Promise<string> = async () => "tok") {
  const fake = fakeDeps(options);
  const statuses: [SessionReport, string | undefined][] = [];
  const lines: TranscriptLine[] = [];
  const levels: { mic: number; far: number }[] = [];
  const s = new ScribeSession(
    {
      onStatus: (status, detail) => statuses.push([status, detail]),
      onLevels: (l) => levels.push(l),
      onTranscript: (l) => lines.push(l),
    },
    fake.deps,
    "wss://dg.test/v1/listen",
  );
  const start = (mode: "virtual" | "in-person" = "virtual", targetPid: number | null = 0) =>
    s.start({ mode, targetPid, getToken: token });
  return { s, fake, statuses, lines, levels, start };
}

describe("ScribeSession link", () => {
  it("ConnectsWithTheModesOptionsAndTheTokenAsBearerSubprotocol", async () => {
    const v = session();
    await v.start("virtual", 0);
    expect(v.fake.socket.url).toBe(
      "wss://dg.test/v1/listen?model=nova-3-medical&encoding=linear16&sample_rate=16000&channels=2&multichannel=true&interim_results=true&smart_format=true",
    );
    expect(v.fake.socket.options).toEqual({ credential: { scheme: "Bearer", value: "tok" }, browserCredential: "protocols" });
    expect(v.fake.systemPids).toEqual([0]);

    const p = session();
    await p.start("in-person");
    expect(p.fake.socket.url).toBe(
      "wss://dg.test/v1/listen?model=nova-3-medical&encoding=linear16&sample_rate=16000&channels=1&diarize=true&interim_results=true&smart_format=true",
    );
    expect(p.fake.systemPids).toEqual([]);
  });

  it("InterleavesMicrophoneAndSystemAudioOnTheMicrophonesClockWithSilenceForMissingSamples", async () => {
    const { fake, start } = session();
    await start();
    fake.socket.open();
    fake.far.pcm.emit(Int16Array.of(-1, -2));
    fake.mic.pcm.emit(Int16Array.of(10, 20, 30));
    fake.mic.pcm.emit(Int16Array.of(40));
    expect(fake.socket.audio.map((b) => Array.from(b))).toEqual([[10, -1, 20, -2, 30, 0], [40, 0]]);
  });

  it("SendsInPersonAudioUnchanged", async () => {
    const { fake, start } = session();
    await start("in-person");
    fake.socket.open();
    const block = Int16Array.of(1, 2, 3);
    fake.mic.pcm.emit(block);
    expect(fake.socket.audio).toEqual([block]);
  });

  it("BuffersUntilOpenThenFlushesInOrderAndKeepsTheLinkAlive", async () => {
    const { fake, start, statuses } = session();
    await start("in-person");
    const blocks = [Int16Array.of(1), Int16Array.of(2), Int16Array.of(3)];
    fake.mic.pcm.emit(blocks[0]);
    fake.mic.pcm.emit(blocks[1]);
    expect(fake.socket.sent).toEqual([]);
    fake.socket.open();
    fake.mic.pcm.emit(blocks[2]);
    expect(fake.socket.audio).toEqual(blocks);
    expect(statuses.map((s) => s[0])).toEqual(["connecting", "live"]);
    vi.advanceTimersByTime(10_000);
    expect(fake.socket.texts).toEqual(['{"type":"KeepAlive"}', '{"type":"KeepAlive"}']);
  });

  it("RetriesWithDoublingDelaysCountingAttemptsAndStartsOverAfterAnOpen", async () => {
    const { fake, start, statuses } = session();
    await start();
    const details: string[] = [];
    for (let i = 0; i < 7; i++) {
      fake.socket.drop();
      details.push(statuses.at(-1)![1]!);
      const before = fake.sockets.length;
      await vi.advanceTimersByTimeAsync(8000);
      expect(fake.sockets.length).toBe(before + 1);
    }
    expect(details).toEqual([
      "connection closed — retry 1 in 0.3s (audio buffered)",
      "connection closed — retry 2 in 0.5s (audio buffered)",
      "connection closed — retry 3 in 1s (audio buffered)",
      "connection closed — retry 4 in 2s (audio buffered)",
      "connection closed — retry 5 in 4s (audio buffered)",
      "connection closed — retry 6 in 8s (audio buffered)",
      "connection closed — retry 7 in 8s (audio buffered)",
    ]);
    fake.socket.open();
    fake.socket.fail("socket hiccup");
    expect(statuses.at(-1)).toEqual(["reconnecting", "socket hiccup — retry 1 in 0.3s (audio buffered)"]);
  });

  it("WaitsTheBackOffDelayBeforeReconnecting", async () => {
    const { fake, start } = session();
    await start();
    fake.socket.drop();
    await vi.advanceTimersByTimeAsync(249);
    expect(fake.sockets).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(fake.sockets).toHaveLength(2);
  });

  it("CountsOneDropPerConnectionAndIgnoresEventsOfAnOlderConnection", async () => {
    const { fake, start, statuses, lines } = session();
    await start();
    const first = fake.socket;
    first.fail({ code: 1006 });
    first.drop();
    expect(statuses.filter((s) => s[0] === "reconnecting")).toEqual([
      ["reconnecting", '{"code":1006} — retry 1 in 0.3s (audio buffered)'],
    ]);
    await vi.advanceTimersByTimeAsync(250);
    const second = fake.socket;
    expect(second).not.toBe(first);
    first.open();
    first.results({ is_final: true, channel_index: [0], channel: { alternatives: [{ transcript: "late" }] } });
    expect(statuses.at(-1)![0]).toBe("reconnecting");
    expect(lines).toEqual([]);
    second.open();
    expect(statuses.at(-1)![0]).toBe("live");
  });

  it("TreatsAFailedTokenFetchAsADropAndRetries", async () => {
    let calls = 0;
    const { fake, start, statuses } = session({}, async () => {
      if (calls++ === 0) throw new Error("403 Forbidden");
      return "tok2";
    });
    await start();
    expect(fake.sockets).toHaveLength(0);
    expect(statuses.at(-1)).toEqual(["reconnecting", "token fetch failed: 403 Forbidden — retry 1 in 0.3s (audio buffered)"]);
    await vi.advanceTimersByTimeAsync(250);
    expect(fake.socket.options.credential).toEqual({ scheme: "Bearer", value: "tok2" });
  });

  it("DropsTheOldestWholeBlocksPastTheLimitWithOneNoticeUntilTheNextOpen", async () => {
    const { s, fake, start, statuses } = session();
    await start("in-person");
    fake.socket.drop();
    const big = new Int16Array(10_000_000);
    const block = (i: number) => big.subarray(i, i + 4_000_000);
    const blocks = Array.from({ length: 9 }, (_, i) => block(i));
    for (const b of blocks) s.sendOrBuffer(b);
    expect(statuses.filter((x) => x[1] === overflowDetail)).toHaveLength(1);
    expect(s.pendingSamples).toBeLessThanOrEqual(maxPendingSamples);
    await vi.advanceTimersByTimeAsync(250);
    fake.socket.open();
    // 7 × 4,000,000 fits the limit of 28,800,000; 8 would not.
    const sent = fake.socket.audio;
    expect(sent).toHaveLength(7);
    expect(sent.every((b, i) => b === blocks[i + 2])).toBe(true);
    fake.socket.drop();
    for (const b of blocks) s.sendOrBuffer(b);
    expect(statuses.filter((x) => x[1] === overflowDetail)).toHaveLength(2);
  });

  it("KeepsOneBlockEvenWhenItAloneExceedsTheLimit", async () => {
    const { s, start } = session();
    await start();
    s.sendOrBuffer(new Int16Array(maxPendingSamples + 1));
    expect(s.pendingBlocks).toBe(1);
  });
});

describe("ScribeSession microphone stall", () => {
  it("OpensAMicrophoneThatDeliversNothingAgainAndStreamsFromTheNewOne", async () => {
    const dead = fakeDeps();
    const live = fakeDeps();
    const mics = [dead.mic.mic(), live.mic.mic()];
    let opened = 0;
    const { s, fake, start } = session({ mic: async () => mics[Math.min(opened++, 1)] });
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    await start("in-person");
    fake.socket.open();
    // The first capture never delivers a block: the stream would stay silent for good.
    await vi.advanceTimersByTimeAsync(4000);
    expect(opened).toBe(1);
    await vi.advanceTimersByTimeAsync(1000);
    expect(opened).toBe(2);
    expect(dead.mic.stopped).toBe(1);
    live.mic.pcm.emit(Int16Array.of(5, 6));
    dead.mic.pcm.emit(Int16Array.of(9));
    expect(fake.socket.audio).toEqual([Int16Array.of(5, 6)]);
    expect(s.micReopens).toBe(1);
    warn.mockRestore();
    await s.stop();
    expect(live.mic.stopped).toBe(1);
  });

  it("GivesTheMicrophoneItsTimeAgainWhenThePageItselfWasHeldUp", async () => {
    let opened = 0;
    const mic = fakeDeps().mic;
    const { s, fake, start } = session({ mic: async () => (opened++, mic.mic()) });
    await start("in-person");
    fake.socket.open();
    // The page's thread is held for 6 s: its timers come late, and the queued blocks after them.
    vi.setSystemTime(Date.now() + 6000);
    await vi.advanceTimersByTimeAsync(1000);
    expect(opened).toBe(1);
    await s.stop();
  });

  it("LeavesAMicrophoneThatKeepsDeliveringAlone", async () => {
    let opened = 0;
    const mic = fakeDeps().mic;
    const { s, fake, start } = session({ mic: async () => (opened++, mic.mic()) });
    await start("in-person");
    fake.socket.open();
    for (let i = 0; i < 20; i++) {
      mic.pcm.emit(Int16Array.of(i));
      await vi.advanceTimersByTimeAsync(1000);
    }
    expect(opened).toBe(1);
    expect(fake.socket.audio).toHaveLength(20);
    await s.stop();
    // Stopped: the check is gone with it.
    await vi.advanceTimersByTimeAsync(10_000);
    expect(opened).toBe(1);
  });
});

describe("ScribeSession computer's sound", () => {
  it("SaysTheFarSideEndedStartsItAgainUntilItRunsAndStreamsFromTheNewCapture", async () => {
    const first = fakeDeps().far;
    const second = fakeDeps().far;
    let opens = 0;
    const system = async () => {
      opens++;
      if (opens === 1) return first.system();
      if (opens === 2) throw "The sound server is not running.";
      return second.system();
    };
    const fake = fakeDeps({ system });
    const reports: boolean[] = [];
    const s = new ScribeSession(
      { onStatus: () => undefined, onLevels: () => undefined, onTranscript: () => undefined, onSystemAudio: (r) => reports.push(r) },
      fake.deps,
      "wss://dg.test/v1/listen",
    );
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    await s.start({ mode: "virtual", targetPid: 42, getToken: async () => "tok" });
    fake.socket.open();

    first.ended.emit("The computer's sound stopped being recorded: Connection terminated");
    await flushPromises();
    expect(reports).toEqual([false]);
    expect(first.stopped).toBe(1);
    expect(opens).toBe(2);
    // The far channel is silence on the microphone's clock meanwhile; the old capture is not heard.
    first.pcm.emit(Int16Array.of(7));
    fake.mic.pcm.emit(Int16Array.of(1));
    await vi.advanceTimersByTimeAsync(systemRetryMs);
    expect(opens).toBe(3);
    expect(reports).toEqual([false, true]);
    expect(fake.systemPids).toEqual([42, 42, 42]);
    second.pcm.emit(Int16Array.of(9));
    fake.mic.pcm.emit(Int16Array.of(2));
    expect(fake.socket.audio.map((b) => Array.from(b))).toEqual([
      [1, 0],
      [2, 9],
    ]);
    expect(s.systemRestarts).toBe(1);

    await s.stop();
    expect(second.stopped).toBe(1);
    second.ended.emit("ended after the stop");
    await vi.advanceTimersByTimeAsync(10 * systemRetryMs);
    expect(opens).toBe(3);
    warn.mockRestore();
  });
});

describe("ScribeSession stop", () => {
  it("SendsCloseStreamTakesTheServicesLastResultsUntilItClosesThenIgnoresLaterOnes", async () => {
    const { s, fake, start, statuses, lines } = session();
    await start();
    const socket = fake.socket;
    socket.answersCloseStream = false;
    socket.open();
    socket.results({ is_final: false, channel_index: [1], channel: { alternatives: [{ transcript: "for a we" }] } });
    let done = false;
    const stopped = s.stop().then(() => (done = true));
    await flushPromises();
    expect(socket.texts.at(-1)).toBe('{"type":"CloseStream"}');
    expect(socket.closed).toBe(false);
    expect(fake.mic.stopped).toBe(1);
    fake.mic.pcm.emit(Int16Array.of(1));
    expect(socket.audio).toEqual([]);
    // The last words come back after CloseStream and count; the close ends the wait.
    socket.results({ is_final: true, channel_index: [1], channel: { alternatives: [{ transcript: "for a week." }] } });
    expect(done).toBe(false);
    socket.drop();
    await stopped;
    expect(lines.map((l) => [l.text, l.isFinal])).toEqual([
      ["for a we", false],
      ["for a week.", true],
    ]);
    expect(fake.far.stopped).toBe(1);
    expect(statuses.at(-1)).toEqual(["stopped", undefined]);
    socket.results({ is_final: true, channel: { alternatives: [{ transcript: "after" }] } });
    expect(lines).toHaveLength(2);
  });

  it("MakesTheLastInterimLineOfEachTrackFinalWhenNothingBetterArrivesWithinTheGrace", async () => {
    const { s, fake, start, lines } = session();
    await start();
    const socket = fake.socket;
    socket.answersCloseStream = false;
    socket.open();
    socket.results({ is_final: false, channel_index: [0], channel: { alternatives: [{ transcript: "Any fev" }] } });
    socket.results({ is_final: false, channel_index: [1], channel: { alternatives: [{ transcript: "No" }] } });
    socket.results({ is_final: false, channel_index: [0], channel: { alternatives: [{ transcript: "Any fever" }] } });
    const stopped = s.stop();
    await vi.advanceTimersByTimeAsync(2999);
    expect(lines.filter((l) => l.isFinal)).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    await stopped;
    expect(socket.closed).toBe(true);
    expect(lines.filter((l) => l.isFinal)).toEqual([
      { speaker: "Doctor", text: "Any fever", isFinal: true, track: 0 },
      { speaker: "Patient", text: "No", isFinal: true, track: 1 },
    ]);
  });

  it("KeepsNoInterimThatAFinalResultSettledInPerson", async () => {
    const { s, fake, start, lines } = session();
    await start("in-person");
    fake.socket.open();
    const words = (...w: [number, string][]) => ({ channel: { alternatives: [{ transcript: "", words: w.map(([speaker, word]) => ({ speaker, word })) }] } });
    fake.socket.results({ is_final: false, ...words([0, "Hello"], [1, "Hi"]) });
    fake.socket.results({ is_final: true, ...words([0, "Hello."]) });
    await s.stop();
    expect(lines.filter((l) => l.isFinal).map((l) => l.text)).toEqual(["Hello."]);
  });

  it("CountsTheBufferedAudioInSecondsOfItsMode", async () => {
    const v = session();
    await v.start("virtual");
    v.fake.socket.drop();
    v.fake.mic.pcm.emit(new Int16Array(16000));
    expect(v.s.pendingSeconds).toBe(1);
    const p = session();
    await p.start("in-person");
    p.fake.socket.drop();
    p.fake.mic.pcm.emit(new Int16Array(16000));
    expect(p.s.pendingSeconds).toBe(1);
  });

  it("CancelsAPendingReconnectAndDiscardsTheBuffer", async () => {
    const { s, fake, start } = session();
    await start();
    fake.socket.drop();
    fake.mic.pcm.emit(Int16Array.of(1, 2));
    await s.stop();
    expect(s.pendingBlocks).toBe(0);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(fake.sockets).toHaveLength(1);
  });

  it("ClosesACaptureThatFinishesOpeningAfterTheEndAndMakesNoConnection", async () => {
    let grant!: () => void;
    const fake0 = fakeDeps();
    const { s, fake, start } = session({
      mic: () => new Promise((resolve) => (grant = () => resolve(fake0.mic.mic()))),
    });
    const started = start();
    await flushPromises();
    await s.stop();
    grant();
    await started;
    expect(fake0.mic.stopped).toBe(1);
    expect(fake.sockets).toHaveLength(0);
    expect(fake.systemPids).toEqual([]);
  });

  // A computer without a microphone: the web view says "Invalid constraint" (or names a missing
  // device); the setup screen shows what to do instead. A refusal keeps the platform's own words.
  it.each([
    ["OverconstrainedError", "Invalid constraint", noMicrophoneText],
    ["NotFoundError", "Requested device not found", noMicrophoneText],
    ["NotReadableError", "Could not start audio source", noMicrophoneText],
    ["NotAllowedError", "Permission denied", "Permission denied"],
  ])("SaysWhatToDoWhenTheMicrophoneCannotBeOpened %s", async (name, message, shown) => {
    const refused = Object.assign(new Error(message), { name });
    const { fake, start } = session({ mic: () => Promise.reject(refused) });
    await expect(start()).rejects.toThrow(shown);
    expect(fake.systemPids).toEqual([]);
    expect(fake.sockets).toHaveLength(0);
  });

  it("RejectsAndReleasesTheMicrophoneWhenSystemAudioFails", async () => {
    const { fake, start } = session({ system: () => Promise.reject("System audio capture is not available.") });
    await expect(start()).rejects.toBe("System audio capture is not available.");
    expect(fake.mic.stopped).toBe(1);
    expect(fake.sockets).toHaveLength(0);
  });
});

describe("readResults", () => {
  const alt = (a: Record<string, unknown>, extra: Record<string, unknown> = {}) => ({
    type: "Results",
    is_final: true,
    channel: { alternatives: [a] },
    ...extra,
  });
  it.each<[string, unknown, "virtual" | "in-person", TranscriptLine[]]>([
    ["channel 0 is the doctor", alt({ transcript: "Hello" }, { channel_index: [0, 2] }), "virtual", [{ speaker: "Doctor", text: "Hello", isFinal: true, track: 0 }]],
    ["channel 1 is the patient", alt({ transcript: "Hi" }, { channel_index: [1, 2], is_final: false }), "virtual", [{ speaker: "Patient", text: "Hi", isFinal: false, track: 1 }]],
    ["an empty virtual transcript", alt({ transcript: "" }, { channel_index: [0] }), "virtual", []],
    ["another message type", { type: "Metadata", channel: { alternatives: [{ transcript: "x" }] } }, "virtual", []],
    ["in person without words", alt({ transcript: "Just text" }), "in-person", [{ speaker: "Speaker", text: "Just text", isFinal: true, track: 0 }]],
    ["in person with neither", alt({ transcript: "", words: [] }), "in-person", []],
    [
      "two speakers in word order",
      alt({
        transcript: "ignored",
        words: [
          { speaker: 0, punctuated_word: "How", word: "how" },
          { speaker: 0, punctuated_word: "are", word: "are" },
          { speaker: 0, punctuated_word: "you?", word: "you" },
          { speaker: 1, word: "fine" },
          { punctuated_word: "Good." },
        ],
      }),
      "in-person",
      [
        { speaker: "Speaker 1", text: "How are you?", isFinal: true, track: 0 },
        { speaker: "Speaker 2", text: "fine", isFinal: true, track: 1 },
        { speaker: "Speaker 1", text: "Good.", isFinal: true, track: 0 },
      ],
    ],
  ])("Reads %s", (_name, message, mode, expected) => {
    expect(readResults(message, mode)).toEqual(expected);
  });
});
