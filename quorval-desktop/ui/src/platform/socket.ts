import { bytesToBase64, base64ToBytes } from "./platform";
import { channelArg, desktopRuntime, shellCommands as sc } from "./runtime";

/**
 * The page's WebSockets (live events, speech, voice calls), opened through `openSocket`.
 *
 * In the desktop program the program opens each socket with its own client: the web engine would
 * connect to whoever holds the address (another user of this computer who took the service's port
 * while it was down) and hand over what the page put in the address or the upgrade. The program
 * checks whose listener it reached on every connection and sends the credential only as the
 * upgrade's Authorization field; the page never puts it in the address.
 *
 * A plain browser (development, the end-to-end suite without the program) cannot set that field:
 * `browserCredential` says where the socket's service takes it instead — as subprotocols
 * (["bearer", token], the speech service's browser form) or as the first message
 * ({"type": "authorization", "authorization": "Bearer …"}).
 */

export const socketState = { connecting: 0, open: 1, closing: 2, closed: 3 } as const;

export interface SocketCredential {
  scheme: "Bearer" | "Token";
  value: string;
}

export interface SocketOptions {
  protocols?: string[];
  credential?: SocketCredential;
  browserCredential?: "protocols" | "first-message";
}

export interface SocketCloseEvent {
  code: number;
  reason: string;
  wasClean: boolean;
  /** Why the link failed, as one sentence, when it did. */
  error?: string;
}

export interface PageSocket {
  readonly readyState: number;
  binaryType: "arraybuffer" | "blob";
  onopen: ((e: { type: "open" }) => void) | null;
  onmessage: ((e: { data: string | ArrayBuffer | Blob }) => void) | null;
  onerror: ((e: { type: "error"; message: string }) => void) | null;
  onclose: ((e: SocketCloseEvent) => void) | null;
  send(data: string | ArrayBufferLike | ArrayBufferView): void;
  close(code?: number, reason?: string): void;
}

export function authorizationValue(c: SocketCredential): string {
  return `${c.scheme} ${c.value}`;
}

/** Opens `url` (no credential in it) the way this page can: through the program, or the browser's own. */
export function openSocket(url: string, options: SocketOptions = {}): PageSocket {
  return desktopRuntime() ? new ProgramSocket(url, options) : browserSocket(url, options);
}

function bytesOf(data: string | ArrayBufferLike | ArrayBufferView): Uint8Array {
  if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  return new Uint8Array(data as ArrayBufferLike);
}

type ProgramEvent =
  | { kind: "message"; text?: string; binary?: string }
  | { kind: "closed"; code: number; reason: string; error?: string };

/** A socket the program holds; its frames come back on a channel, in order. */
class ProgramSocket implements PageSocket {
  readyState: number = socketState.connecting;
  binaryType: "arraybuffer" | "blob" = "arraybuffer";
  onopen: PageSocket["onopen"] = null;
  onmessage: PageSocket["onmessage"] = null;
  onerror: PageSocket["onerror"] = null;
  onclose: PageSocket["onclose"] = null;
  private sid: number | null = null;
  private closeAsked: { code?: number; reason?: string } | null = null;
  // Messages that arrived before the open was told (the answer and the first frame can come together).
  private early: ProgramEvent[] = [];
  private readonly channel: { arg: string; close(): void };

  constructor(url: string, options: SocketOptions) {
    const rt = desktopRuntime()!;
    const id = rt.createChannel((m) => this.arrived(m as ProgramEvent));
    this.channel = { arg: channelArg(id), close: () => rt.closeChannel(id) };
    const args: Record<string, unknown> = { url, onEvent: this.channel.arg };
    if (options.protocols?.length) args.protocols = options.protocols;
    if (options.credential) args.authorization = authorizationValue(options.credential);
    rt.invoke(sc.socketConnect, args).then(
      (answer) => this.opened((answer as { sid: number }).sid),
      (error) => this.ended({ code: 1006, reason: "", wasClean: false, error: typeof error === "string" ? error : String(error) }),
    );
  }

  private opened(sid: number): void {
    if (this.readyState === socketState.closed) return;
    this.sid = sid;
    if (this.closeAsked) {
      this.requestClose();
      return;
    }
    this.readyState = socketState.open;
    this.onopen?.({ type: "open" });
    const early = this.early;
    this.early = [];
    for (const m of early) this.arrived(m);
  }

  private arrived(m: ProgramEvent): void {
    if (this.readyState === socketState.closed) return;
    if (m.kind === "closed") {
      if (this.sid === null && this.readyState === socketState.connecting) {
        // The refusal's answer carries the same sentence; the call's rejection ends the socket.
        this.early.push(m);
        return;
      }
      this.ended({ code: m.code, reason: m.reason, wasClean: !m.error, ...(m.error ? { error: m.error } : {}) });
      return;
    }
    if (this.readyState === socketState.connecting) {
      this.early.push(m);
      return;
    }
    if (this.readyState !== socketState.open) return;
    if (typeof m.text === "string") this.onmessage?.({ data: m.text });
    else if (typeof m.binary === "string") {
      // Binary frames arrive as ArrayBuffer whatever binaryType says: every caller asks for that.
      this.onmessage?.({ data: base64ToBytes(m.binary).buffer as ArrayBuffer });
    }
  }

  private ended(e: SocketCloseEvent): void {
    if (this.readyState === socketState.closed) return;
    this.readyState = socketState.closed;
    this.early = [];
    this.channel.close();
    if (e.error) this.onerror?.({ type: "error", message: e.error });
    this.onclose?.(e);
  }

  send(data: string | ArrayBufferLike | ArrayBufferView): void {
    if (this.readyState === socketState.connecting) throw new DOMException("The socket is not open yet.", "InvalidStateError");
    if (this.readyState !== socketState.open || this.sid === null) return;
    const args: Record<string, unknown> = { sid: this.sid };
    if (typeof data === "string") args.text = data;
    else args.binary = bytesToBase64(bytesOf(data));
    // A send the program refuses ends the link there too; its "closed" follows on the channel.
    desktopRuntime()!
      .invoke(sc.socketSend, args)
      .catch((error) => this.ended({ code: 1006, reason: "", wasClean: false, error: typeof error === "string" ? error : String(error) }));
  }

  close(code?: number, reason?: string): void {
    if (this.readyState >= socketState.closing) return;
    this.readyState = socketState.closing;
    this.closeAsked = { ...(code !== undefined ? { code } : {}), ...(reason !== undefined ? { reason } : {}) };
    if (this.sid !== null) this.requestClose();
  }

  private requestClose(): void {
    this.readyState = socketState.closing;
    desktopRuntime()!
      .invoke(sc.socketClose, { sid: this.sid, ...this.closeAsked })
      .catch(() => this.ended({ code: 1006, reason: "", wasClean: false }));
  }
}

/**
 * The browser's own socket, with the credential where that socket's service takes it from a browser.
 * Its own events are the page's: a close carries code, reason and wasClean; an error says nothing.
 */
function browserSocket(url: string, options: SocketOptions): PageSocket {
  const protocols = [...(options.protocols ?? [])];
  const c = options.credential;
  if (c && options.browserCredential === "protocols") protocols.unshift(c.scheme.toLowerCase(), c.value);
  const ws = protocols.length ? new WebSocket(url, protocols) : new WebSocket(url);
  // Registered before the caller's onopen, so it runs first: nothing goes out before the credential.
  if (c && options.browserCredential === "first-message")
    ws.addEventListener("open", () => ws.send(JSON.stringify({ type: "authorization", authorization: authorizationValue(c) })));
  return ws as unknown as PageSocket;
}
