import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { EventSocket } from "../../src/api/eventSocket";
import type { DesktopRuntime } from "../../src/platform/runtime";
import { openSocket, socketState, type SocketCloseEvent } from "../../src/platform/socket";

/** The program's side of the page's sockets: the calls it got, and the channel it writes to. */
class FakeProgram {
  readonly calls: { command: string; args: Record<string, unknown> }[] = [];
  readonly channels = new Map<number, (m: unknown) => void>();
  private pending: { resolve(v: unknown): void; reject(e: unknown): void }[] = [];
  private nextChannel = 1;
  readonly runtime: DesktopRuntime = {
    windowLabel: "main",
    invoke: (command, args) => {
      this.calls.push({ command, args });
      if (command === "plugin:websocket|connect") return new Promise((resolve, reject) => this.pending.push({ resolve, reject }));
      return Promise.resolve(null);
    },
    listen: async () => 1,
    unlisten: async () => undefined,
    createChannel: (onMessage) => {
      const id = this.nextChannel++;
      this.channels.set(id, onMessage);
      return id;
    },
    closeChannel: (id) => void this.channels.delete(id),
  };
  /** Answers the oldest connect and, in the same turn, writes `first` on its channel. */
  accept(sid: number, ...first: unknown[]) {
    this.pending.shift()!.resolve({ sid });
    for (const m of first) this.channel()(m);
  }
  refuse(sentence: string) {
    this.channel()({ kind: "closed", code: 1006, reason: "", error: sentence });
    this.pending.shift()!.reject(sentence);
  }
  channel(): (m: unknown) => void {
    return [...this.channels.values()].at(-1)!;
  }
  sent(command: string) {
    return this.calls.filter((c) => c.command === command).map((c) => c.args);
  }
}

const flush = () => new Promise((r) => setTimeout(r, 0));

let program: FakeProgram;
beforeEach(() => {
  program = new FakeProgram();
  (window as { __QUORVAL_INTERNALS__?: DesktopRuntime }).__QUORVAL_INTERNALS__ = program.runtime;
});
afterEach(() => {
  delete (window as { __QUORVAL_INTERNALS__?: DesktopRuntime }).__QUORVAL_INTERNALS__;
});

describe("the page's socket in the desktop program", () => {
  it("AsksTheProgramToOpenItWithTheTokenAsItsAuthorizationNeverInTheAddress", async () => {
    const s = new EventSocket(() => "ws://127.0.0.1:8443/api/v1");
    const got: unknown[] = [];
    s.subscribe("chat_title_generated", (d) => got.push(d));
    s.connect("tok-1");
    await vi.dynamicImportSettled();
    const [connect] = program.sent("plugin:websocket|connect");
    expect(connect.url).toBe("ws://127.0.0.1:8443/api/v1/ws/events");
    expect(connect.authorization).toBe("Bearer tok-1");
    expect(JSON.stringify(program.calls)).not.toContain("token=");
    // The first event may come with the answer: it is delivered after the open, not lost.
    program.accept(7, { kind: "message", text: JSON.stringify({ event_type: "chat_title_generated", data: 1 }) });
    await flush();
    expect(s.socket?.readyState).toBe(socketState.open);
    expect(got).toEqual([1]);
    // Nothing of the browser's form reaches the program's socket: no first message.
    expect(program.sent("plugin:websocket|send")).toEqual([]);
    s.disconnect();
    expect(program.sent("plugin:websocket|close")).toEqual([{ sid: 7, code: 1000, reason: "Signed out" }]);
  });

  it("ReportsTheProgramsRefusalAsOneSentenceAndClosesOnce", async () => {
    const socket = openSocket("ws://127.0.0.1:8443/v1/listen?model=nova-2", { credential: { scheme: "Bearer", value: "dg1" } });
    const errors: string[] = [];
    const closes: SocketCloseEvent[] = [];
    socket.onerror = (e) => errors.push(e.message);
    socket.onclose = (e) => closes.push(e);
    socket.onopen = () => errors.push("opened");
    program.refuse("The service at 127.0.0.1:8443 on this computer belongs to another user.");
    await flush();
    expect(errors).toEqual(["The service at 127.0.0.1:8443 on this computer belongs to another user."]);
    expect(closes).toEqual([
      { code: 1006, reason: "", wasClean: false, error: "The service at 127.0.0.1:8443 on this computer belongs to another user." },
    ]);
    expect(socket.readyState).toBe(socketState.closed);
    expect(program.channels.size).toBe(0);
  });

  it("TheLiveEventSocketKeepsTheRefusalsSentenceAndTriesAgainLater", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const s = new EventSocket(() => "ws://127.0.0.1:8443/api/v1");
    s.connect("tok-1");
    await vi.dynamicImportSettled();
    const sentence = "The service at 127.0.0.1:8443 on this computer belongs to another user.";
    program.refuse(sentence);
    await flush();
    expect(s.lastError).toBe(sentence);
    expect(warn).toHaveBeenCalledWith(`Quorval: live events: ${sentence}`);
    expect(s.socket).toBeNull();
    s.disconnect();
    warn.mockRestore();
  });

  it("CarriesTextAndBinaryBothWaysAndHearsTheServicesClose", async () => {
    const socket = openSocket("wss://api.deepgram.com/v1/listen", { protocols: ["x"], credential: { scheme: "Token", value: "k" } });
    socket.binaryType = "arraybuffer";
    expect(() => socket.send("early")).toThrow();
    const data: unknown[] = [];
    const closes: SocketCloseEvent[] = [];
    socket.onmessage = (e) => data.push(e.data);
    socket.onclose = (e) => closes.push(e);
    expect(program.sent("plugin:websocket|connect")[0]).toMatchObject({ protocols: ["x"], authorization: "Token k" });
    program.accept(3);
    await flush();
    socket.send("hello");
    socket.send(new Int16Array([1, -1]));
    expect(program.sent("plugin:websocket|send")).toEqual([
      { sid: 3, text: "hello" },
      { sid: 3, binary: btoa(String.fromCharCode(1, 0, 255, 255)) },
    ]);
    const channel = program.channel();
    channel({ kind: "message", binary: btoa(String.fromCharCode(9, 8)) });
    channel({ kind: "closed", code: 1000, reason: "bye" });
    channel({ kind: "message", text: "after the end" });
    expect(data).toHaveLength(1);
    expect([...new Uint8Array(data[0] as ArrayBuffer)]).toEqual([9, 8]);
    expect(closes).toEqual([{ code: 1000, reason: "bye", wasClean: true }]);
  });

  it("AClosedBeforeTheAnswerIsClosedAtTheProgramAndNeverOpens", async () => {
    const socket = openSocket("ws://127.0.0.1:8443/api/v1/ws/events");
    let opened = false;
    socket.onopen = () => (opened = true);
    socket.close(1000);
    program.accept(5);
    await flush();
    expect(opened).toBe(false);
    expect(program.sent("plugin:websocket|close")).toEqual([{ sid: 5, code: 1000 }]);
  });
});
