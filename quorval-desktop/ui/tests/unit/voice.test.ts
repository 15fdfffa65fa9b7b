import { describe, expect, it } from "vitest";
import { ApiError } from "../../src/api/errors";
import { SpeechPlayer, VoiceCall, type CallDeps, type CallSocket, type PlaybackContext } from "../../src/voice/voiceCall";
import { callUrl, cutForSpeech, formatLeft, messages, secondsLeft, simplifyForSpeech, speakerOf, speechOf, startProblem } from "../../src/voice/voiceRules";
import { appConfig } from "../../src/api/config";

class FakeSocket implements CallSocket {
  binaryType = "blob";
  readyState = 0;
  onopen: CallSocket["onopen"] = null;
  onmessage: CallSocket["onmessage"] = null;
  onclose: CallSocket["onclose"] = null;
  onerror: CallSocket["onerror"] = null;
  sent: unknown[] = [];
  closedWith: number | null = null;
  constructor(readonly url: string) {}
  send(data: string | ArrayBufferLike | ArrayBufferView) {
    this.sent.push(typeof data === "string" ? JSON.parse(data) : data);
  }
  close(code?: number) {
    this.closedWith = code ?? null;
  }
  open() {
    this.readyState = 1;
    this.onopen?.({});
  }
  frame(value: unknown) {
    this.onmessage?.({ data: value instanceof ArrayBuffer ? value : JSON.stringify(value) });
  }
  drop() {
    this.readyState = 3;
    this.onclose?.({ code: 1006 });
  }
  json() {
    return this.sent.filter((s) => !(s instanceof ArrayBuffer));
  }
  audio() {
    return this.sent.filter((s) => s instanceof ArrayBuffer) as ArrayBuffer[];
  }
}

function fakeContext(): PlaybackContext & { starts: number[]; stopped: number } {
  const ctx = {
    currentTime: 10,
    destination: {},
    starts: [] as number[],
    stopped: 0,
    createBuffer: (_c: number, length: number) => {
      const data = new Float32Array(length);
      return { getChannelData: () => data };
    },
    createBufferSource: () => ({
      buffer: null as unknown,
      onended: null as (() => void) | null,
      connect() {},
      start(when: number) {
        ctx.starts.push(when);
      },
      stop() {
        ctx.stopped += 1;
      },
    }),
    close: () => Promise.resolve(),
  };
  return ctx;
}

function pcmBytes(samples: number[]): ArrayBuffer {
  const view = new DataView(new ArrayBuffer(samples.length * 2));
  samples.forEach((s, i) => view.setInt16(i * 2, s, true));
  return view.buffer;
}

function setup(over: Partial<CallDeps> = {}) {
  const sockets: FakeSocket[] = [];
  const pcmListeners = new Set<(p: Int16Array) => void>();
  const mic = {
    stopped: 0,
    onPcm: (cb: (p: Int16Array) => void) => {
      pcmListeners.add(cb);
      return () => pcmListeners.delete(cb);
    },
    onLevel: () => () => undefined,
    stop() {
      mic.stopped += 1;
    },
  };
  const timers: (() => void)[] = [];
  const deps: CallDeps = {
    openMicrophone: async () => mic,
    startSession: async () => ({ path: "/voice/ws/abc", ticket: "t-1" }),
    openSocket: (url) => {
      const s = new FakeSocket(url);
      sockets.push(s);
      return s;
    },
    createPlayback: fakeContext,
    now: () => 1_000_000,
    setTimeout: (fn) => timers.push(fn),
    ...over,
  };
  const call = new VoiceCall(deps);
  const speak = (samples: number[]) => pcmListeners.forEach((cb) => cb(Int16Array.from(samples)));
  return { call, sockets, mic, timers, speak };
}

async function live(s: ReturnType<typeof setup>) {
  await s.call.start("b1");
  const socket = s.sockets[0];
  socket.open();
  socket.frame({ type: "ready", max_seconds: 300 });
  return socket;
}

describe("a voice call", () => {
  it("says hello with the ticket, then sends microphone audio only once ready and not while muted", async () => {
    const s = setup();
    await s.call.start("b1");
    const socket = s.sockets[0];
    expect(socket.url).toBe(appConfig.wsBaseUrl + "/voice/ws/abc");
    expect(socket.binaryType).toBe("arraybuffer");
    socket.open();
    expect(socket.json()).toEqual([{ type: "hello", ticket: "t-1" }]);
    s.speak([1, 2]);
    expect(socket.audio()).toHaveLength(0);

    socket.frame({ type: "ready", max_seconds: 300 });
    expect(s.call.state).toMatchObject({ phase: "live", agent: "listening", maxSeconds: 300 });
    s.speak([1, -2]);
    expect(new Int16Array(socket.audio()[0])).toEqual(Int16Array.from([1, -2]));

    s.call.setMuted(true);
    s.speak([3]);
    expect(socket.audio()).toHaveLength(1);
    s.call.setMuted(false);
    s.speak([4]);
    expect(socket.audio()).toHaveLength(2);
    expect(socket.json().slice(1)).toEqual([
      { type: "mute", muted: true },
      { type: "mute", muted: false },
    ]);
  });

  it("reports a socket that closes before ready as a connect failure and one after as a dropped call", async () => {
    const early = setup();
    await early.call.start("b1");
    early.sockets[0].drop();
    expect(early.call.state.phase).toBe("ended");
    expect(early.call.state.problem).toEqual({ kind: "network", message: messages.connect });
    expect(early.mic.stopped).toBe(1);

    const late = setup();
    const socket = await live(late);
    socket.drop();
    expect(late.call.state.problem?.message).toBe(messages.dropped);
  });

  it.each([
    [{ reason: "user" }, "Call ended.", null],
    [{ reason: "limit" }, "This call reached its time limit. You can call again.", null],
    [{ reason: "other" }, "The call ended.", null],
    [{ reason: "busy" }, "The call ended.", "busy"],
    [{ reason: "error", message: "The voice service failed." }, "The voice service failed.", "server"],
    [{ reason: "agent" }, "The call ended.", "network"],
  ])("ends on an ended frame %j", async (frame, message, kind) => {
    const s = setup();
    const socket = await live(s);
    socket.frame({ type: "ended", ...frame });
    expect(s.call.state.ended?.message).toBe(message);
    expect(s.call.state.problem?.kind ?? null).toBe(kind);
    socket.frame({ type: "caption", role: "agent", text: "late" });
    socket.drop();
    expect(s.call.state.captions).toEqual([]);
    expect(s.call.state.ended?.message).toBe(message);
  });

  it("hangs up by sending end and closing with 1000 a moment later, ignoring what follows", async () => {
    const s = setup();
    const socket = await live(s);
    s.call.hangUp();
    expect(socket.json().at(-1)).toEqual({ type: "end" });
    expect(s.call.state.ended?.message).toBe("Call ended.");
    expect(socket.closedWith).toBeNull();
    s.timers.forEach((t) => t());
    expect(socket.closedWith).toBe(1000);
    socket.drop();
    expect(s.call.state.problem).toBeNull();
  });

  it("applies only the current call's frames when a new call replaces an old one", async () => {
    const s = setup();
    const first = await live(s);
    await s.call.start("b1");
    expect(first.json().at(-1)).toEqual({ type: "end" });
    first.frame({ type: "caption", role: "agent", text: "old" });
    const second = s.sockets[1];
    second.open();
    second.frame({ type: "caption", role: "agent", text: "new" });
    expect(s.call.state.captions.map((c) => c.text)).toEqual(["new"]);
  });

  it("keeps the last 60 captions, counts posted texts, tracks approval cards and ignores junk frames", async () => {
    const s = setup();
    const socket = await live(s);
    for (let i = 0; i < 65; i++) socket.frame({ type: "caption", role: "user", text: `c${i}` });
    socket.frame({ type: "sent", text: "Booked for Tuesday." });
    socket.onmessage?.({ data: "not json" });
    socket.onmessage?.({ data: JSON.stringify({ nope: 1 }) });
    socket.frame({ type: "approval", request_id: "a1", stage: "listening", action: "Send the letter" });
    socket.frame({ type: "approval", request_id: "a2", stage: "queued" });
    socket.frame({ type: "approval", request_id: "a2", stage: "resolved_elsewhere" });
    const st = s.call.state;
    expect(st.captions).toHaveLength(60);
    expect(st.captions.at(-1)).toMatchObject({ role: "sent", text: "Booked for Tuesday." });
    expect(st.captions[0].text).toBe("c6");
    expect(st.sentCount).toBe(1);
    expect(Object.keys(st.cards)).toEqual(["a1"]);
  });

  it.each([
    [new ApiError(409, "voice_call_active", "conflict"), "busy", "You already have a call open. End it first."],
    [new ApiError(503, "x", "Request failed (503)"), "unavailable", "Voice calls aren't available right now."],
    [new ApiError(503, "x", "Calls are paused for maintenance."), "unavailable", "Calls are paused for maintenance."],
    [new ApiError(404, "x", "This teammate has no voice."), "unavailable", "This teammate has no voice."],
    [new ApiError(502, "x", "Bad gateway"), "server", "Quorval couldn't start the call. Try again in a moment."],
    [new ApiError(400, "x", "Pick a voice first."), "server", "Pick a voice first."],
    [new TypeError("Failed to fetch"), "network", "Couldn't reach Quorval. Check your connection and try again."],
  ])("turns a start failure %s into a %s problem", async (error, kind, message) => {
    expect(startProblem(error)).toEqual({ kind, message });
    const s = setup({ startSession: () => Promise.reject(error) });
    await s.call.start("b1");
    expect(s.call.state.problem).toEqual({ kind, message });
    expect(s.mic.stopped).toBe(1);
  });

  it("tells a refused microphone from a missing one", async () => {
    const denied = setup({ openMicrophone: () => Promise.reject(new DOMException("no", "NotAllowedError")) });
    await denied.call.start("b1");
    expect(denied.call.state.problem?.kind).toBe("microphone_denied");
    const missing = setup({ openMicrophone: () => Promise.reject(new DOMException("none", "NotFoundError")) });
    await missing.call.start("b1");
    expect(missing.call.state.problem).toEqual({ kind: "microphone_missing", message: messages.micMissing });
  });

  it("refuses a call path that would leave the service", async () => {
    expect(callUrl("wss://api.example/api/v1", "/voice/1")).toBe("wss://api.example/api/v1/voice/1");
    expect(callUrl("wss://api.example", ".evil.test/x")).toBeNull();
    expect(callUrl("wss://api.example", "//evil.test/x")).toBeNull();
    const s = setup({ startSession: async () => ({ path: "@evil.test", ticket: "t" }) });
    await s.call.start("b1");
    expect(s.sockets).toHaveLength(0);
    expect(s.call.state.problem?.message).toBe(messages.connect);
  });
});

describe("speech playback", () => {
  it("plays two frames received together one after the other, and clear forgets them", () => {
    const ctx = fakeContext();
    const player = new SpeechPlayer(ctx);
    const a = player.play(pcmBytes(new Array(2400).fill(16384)))!;
    const b = player.play(pcmBytes(new Array(1200).fill(-8192)))!;
    expect(a.start).toBeCloseTo(10.06);
    expect(a.end).toBeCloseTo(10.16);
    expect(b.start).toBeCloseTo(a.end);
    ctx.currentTime = 10.1;
    expect(player.level()).toBeCloseTo(0.5);
    player.clear();
    expect(ctx.stopped).toBe(2);
    expect(player.level()).toBe(0);
    const c = player.play(pcmBytes([1, 2]))!;
    expect(c.start).toBeCloseTo(10.16);
  });

  it("shows the bot as speaker over the user, each above the threshold", () => {
    expect(speakerOf(0.05, 0.9)).toBe("bot");
    expect(speakerOf(0.04, 0.05)).toBe("user");
    expect(speakerOf(0.01, 0.02)).toBeNull();
  });

  it("counts the time left from ready", () => {
    expect(secondsLeft({ maxSeconds: 300, readyAt: 0 }, 61_500)).toBe(238);
    expect(formatLeft(238)).toBe("3:58 left");
    expect(formatLeft(5)).toBe("0:05 left");
    expect(secondsLeft({ maxSeconds: 10, readyAt: 0 }, 60_000)).toBe(0);
  });
});

describe("read-aloud wording", () => {
  it("reads markdown as plain sentences", () => {
    const md = [
      "# Results",
      "- **Sodium** is `141`, see [the chart](https://x.test).",
      "> _Normal_ range.",
      "![scan](https://x.test/a.png)",
      "```",
      "raw()",
      "```",
      "| a | b |",
      "|---|---|",
      "| 1 | 2 |",
      "keep file_name_here",
    ].join("\n");
    expect(simplifyForSpeech(md)).toBe("Results Sodium is 141, see the chart. Normal range. a b 1 2 keep file_name_here");
  });

  it("cuts a long reply at a sentence end near the limit and says the rest is on screen", () => {
    const sentence = "The patient was seen today and the plan was agreed. ";
    const long = sentence.repeat(60).trim();
    expect(long.length).toBeGreaterThan(3000);
    const spoken = speechOf(long);
    expect(spoken.endsWith("agreed. … The rest is on screen.")).toBe(true);
    const body = spoken.replace(/ … The rest is on screen\.$/, "");
    expect(body.length).toBeLessThanOrEqual(1200);
    expect(body.length).toBeGreaterThan(1200 - sentence.length);
  });

  it("cuts at the limit when no sentence ends past a third of it", () => {
    const text = "Short. " + "x".repeat(2000);
    expect(cutForSpeech(text)).toBe(`${text.slice(0, 1200)} … The rest is on screen.`);
    expect(cutForSpeech("Fits.")).toBe("Fits.");
  });
});
