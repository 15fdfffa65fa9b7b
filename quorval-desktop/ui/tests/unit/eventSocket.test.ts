import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { EventSocket as LazyEventSocket } from "../../src/api/eventSocket";
import { openSocket } from "../../src/platform/socket";

// The browser's own socket (the global stubbed below), opened at once.
class EventSocket extends LazyEventSocket {
  constructor(url: () => string) {
    super(url, openSocket);
  }
}

class FakeSocket {
  static CONNECTING = 0;
  static OPEN = 1;
  static all: FakeSocket[] = [];
  readyState = 0;
  onopen: (() => void) | null = null;
  onmessage: ((e: { data: unknown }) => void) | null = null;
  onclose: ((e: { code: number }) => void) | null = null;
  closedWith: [number, string] | null = null;
  readonly sent: string[] = [];
  constructor(readonly url: string) {
    FakeSocket.all.push(this);
  }
  send(data: string) {
    this.sent.push(data);
  }
  private openListeners: (() => void)[] = [];
  addEventListener(type: string, listener: () => void) {
    if (type === "open") this.openListeners.push(listener);
  }
  open() {
    this.readyState = 1;
    for (const l of this.openListeners) l();
    this.onopen?.();
  }
  drop(code = 1006) {
    this.readyState = 3;
    this.onclose?.({ code });
  }
  close(code: number, reason: string) {
    this.closedWith = [code, reason];
    this.drop(code);
  }
}

beforeEach(() => {
  vi.useFakeTimers();
  FakeSocket.all = [];
  vi.stubGlobal("WebSocket", FakeSocket);
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

const last = () => FakeSocket.all[FakeSocket.all.length - 1];

describe("EventSocket", () => {
  it("ConnectsWithTheTokenOutOfTheAddressAndDispatchesByEventType", () => {
    const s = new EventSocket(() => "wss://svc.test/api/v1");
    const got: unknown[] = [];
    const unsubscribe = s.subscribe("chat_title_generated", (d) => got.push(d));
    s.connect("a b/c");
    // The token never goes in the address; a browser's own socket sends it first, before anything else.
    expect(last().url).toBe("wss://svc.test/api/v1/ws/events");
    last().open();
    expect(last().sent).toEqual([JSON.stringify({ type: "authorization", authorization: "Bearer a b/c" })]);
    last().onmessage!({ data: JSON.stringify({ event_type: "chat_title_generated", data: { id: 1 } }) });
    last().onmessage!({ data: "not json" });
    last().onmessage!({ data: JSON.stringify({ event_type: "other", data: 2 }) });
    unsubscribe();
    last().onmessage!({ data: JSON.stringify({ event_type: "chat_title_generated", data: 3 }) });
    expect(got).toEqual([{ id: 1 }]);
  });

  it("ReconnectsAfterDoublingWaitsCappedAt30SecondsWhileNothingOpens", () => {
    const s = new EventSocket(() => "wss://x");
    s.connect("t");
    const waits: number[] = [];
    for (let i = 0; i < 8; i++) {
      const before = FakeSocket.all.length;
      last().drop();
      let waited = 0;
      while (FakeSocket.all.length === before) {
        vi.advanceTimersByTime(100);
        waited += 100;
      }
      waits.push(waited);
    }
    expect(waits).toEqual([1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000]);
  });

  it("StartsAgainAtOneSecondAfterASocketOpened", () => {
    const s = new EventSocket(() => "wss://x");
    s.connect("t");
    last().drop();
    vi.advanceTimersByTime(1000);
    last().drop();
    vi.advanceTimersByTime(2000);
    last().open();
    last().drop();
    const before = FakeSocket.all.length;
    vi.advanceTimersByTime(999);
    expect(FakeSocket.all.length).toBe(before);
    vi.advanceTimersByTime(1);
    expect(FakeSocket.all.length).toBe(before + 1);
  });

  it("DoesNotReconnectAfterAPolicyCloseOrASignOut", () => {
    const s = new EventSocket(() => "wss://x");
    s.connect("t");
    last().open();
    last().drop(1008);
    vi.advanceTimersByTime(120_000);
    expect(FakeSocket.all.length).toBe(1);

    s.connect("t2");
    last().open();
    s.disconnect();
    expect(FakeSocket.all[1].closedWith).toEqual([1000, "Signed out"]);
    vi.advanceTimersByTime(120_000);
    expect(FakeSocket.all.length).toBe(2);
    expect(s.token).toBeNull();
  });

  it("KeepsOneSocketWhileConnecting", () => {
    const s = new EventSocket(() => "wss://x");
    s.connect("t");
    s.connect("t");
    expect(FakeSocket.all.length).toBe(1);
  });

  // A proxy cuts a silent socket after its read time-out: it opens again, and what may have been
  // missed is read again by each handler once; nothing else is.
  it("AfterACutEachHandlerReadsAgainOnceAndTheReconnectIsQuiet", () => {
    const s = new EventSocket(() => "wss://x");
    const titles: unknown[] = [];
    const documents: unknown[] = [];
    const both = vi.fn();
    s.subscribe("chat_title_generated", (d) => titles.push(d));
    s.subscribe("knowledge_document_updated", (d) => documents.push(d));
    s.subscribe("knowledge_drive_import_finished", both);
    s.subscribe("knowledge_document_updated", both);
    const reconnected = vi.fn();
    s.onReconnected(reconnected);
    s.connect("t");
    last().open();
    expect(titles).toEqual([]);
    last().drop(1006);
    vi.advanceTimersByTime(1000);
    expect(FakeSocket.all).toHaveLength(2);
    last().open();
    expect(titles).toEqual([undefined]);
    expect(documents).toEqual([undefined]);
    expect(both).toHaveBeenCalledTimes(1);
    expect(reconnected).toHaveBeenCalledTimes(1);
  });
});
