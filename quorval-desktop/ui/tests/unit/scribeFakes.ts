import type { MicrophoneCapture, SystemAudioCapture } from "../../src/audio/capture";
import type { SocketOptions } from "../../src/platform/socket";
import type { LiveSocket, ScribeSessionDeps } from "../../src/scribe/ScribeSession";

type Listener<T> = (v: T) => void;

function hub<T>() {
  const set = new Set<Listener<T>>();
  return {
    set,
    add(cb: Listener<T>) {
      set.add(cb);
      return () => void set.delete(cb);
    },
    emit(v: T) {
      for (const cb of set) cb(v);
    },
  };
}

export function fakeCapture() {
  const pcm = hub<Int16Array>();
  const level = hub<number>();
  const ended = hub<string>();
  let stopped = 0;
  return {
    pcm,
    level,
    ended,
    get stopped() {
      return stopped;
    },
    mic(): MicrophoneCapture {
      return {
        stream: {} as MediaStream,
        audioContext: {} as AudioContext,
        deviceLabel: "Fake mic",
        onPcm: (cb) => pcm.add(cb),
        onLevel: (cb) => level.add(cb),
        stop: () => void stopped++,
      };
    },
    system(): SystemAudioCapture {
      return {
        onPcm: (cb) => pcm.add(cb),
        onLevel: (cb) => level.add(cb),
        onEnded: (cb) => ended.add(cb),
        stop: async () => void stopped++,
      };
    },
  };
}

export class FakeSocket implements LiveSocket {
  readyState = 0;
  binaryType: "arraybuffer" | "blob" = "blob";
  onopen: LiveSocket["onopen"] = null;
  onmessage: LiveSocket["onmessage"] = null;
  onerror: LiveSocket["onerror"] = null;
  onclose: LiveSocket["onclose"] = null;
  readonly sent: (string | Int16Array)[] = [];
  closed = false;
  /** Closes once told CloseStream, as the service does after its last results; off to hold it open. */
  answersCloseStream = true;
  constructor(
    readonly url: string,
    readonly options: SocketOptions,
  ) {}
  send(data: string | ArrayBufferLike | ArrayBufferView) {
    this.sent.push(typeof data === "string" ? data : (data as Int16Array));
    if (data === '{"type":"CloseStream"}' && this.answersCloseStream) queueMicrotask(() => this.drop());
  }
  close() {
    this.closed = true;
    this.readyState = 3;
  }
  open() {
    this.readyState = 1;
    this.onopen?.({ type: "open" });
  }
  results(body: Record<string, unknown>) {
    this.onmessage?.({ data: JSON.stringify({ type: "Results", ...body }) });
  }
  fail(reason: unknown = "boom") {
    this.onerror?.(reason as never);
  }
  drop() {
    this.readyState = 3;
    this.onclose?.({} as never);
  }
  get audio(): Int16Array[] {
    return this.sent.filter((s): s is Int16Array => typeof s !== "string");
  }
  get texts(): string[] {
    return this.sent.filter((s): s is string => typeof s === "string");
  }
}

/** Captures and sockets a test drives by hand. */
export function fakeDeps(options: { mic?: () => Promise<MicrophoneCapture>; system?: () => Promise<SystemAudioCapture> } = {}) {
  const mic = fakeCapture();
  const far = fakeCapture();
  const sockets: FakeSocket[] = [];
  const systemPids: (number | null)[] = [];
  const deps: ScribeSessionDeps = {
    openMicrophone: options.mic ?? (async () => mic.mic()),
    openSystemAudio: async (pid) => {
      systemPids.push(pid);
      return options.system ? options.system() : far.system();
    },
    createSocket: (url, options) => {
      const s = new FakeSocket(url, options);
      sockets.push(s);
      return s;
    },
  };
  return {
    deps,
    mic,
    far,
    sockets,
    systemPids,
    get socket() {
      return sockets.at(-1)!;
    },
  };
}

export async function flushPromises(times = 5): Promise<void> {
  for (let i = 0; i < times; i++) await Promise.resolve();
}
