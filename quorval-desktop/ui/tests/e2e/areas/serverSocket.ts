// The server side of one WebSocket for the test peers, on the `ws` package: as strict as a real
// service (client frames masked, control frames short, text valid UTF-8, messages within the size
// limit; anything else ends the link with 1002, 1007 or 1009), with the faults a test asks for:
// stall, reset, drop and refused upgrades.
import type { IncomingMessage } from "node:http";
import type { Socket } from "node:net";
import { WebSocketServer, type RawData, type WebSocket } from "ws";

export interface MessageSink {
  text(message: string): void;
  binary(message: Buffer): void;
  /** The link ended: the peer's close code (none when it sent none or just went away). */
  closed(code: number | undefined): void;
}

/** Whether `req` is a WebSocket upgrade; when not, it is refused with 400 and false is returned. */
export function acceptUpgrade(req: IncomingMessage, socket: Socket): boolean {
  const key = req.headers["sec-websocket-key"];
  const upgrade = String(req.headers.upgrade ?? "").toLowerCase();
  if (typeof key !== "string" || upgrade !== "websocket" || req.headers["sec-websocket-version"] !== "13") {
    refuseUpgrade(socket, 400, "Bad Request");
    return false;
  }
  return true;
}

export function refuseUpgrade(socket: Socket, status: number, reason: string): void {
  socket.end(`HTTP/1.1 ${status} ${reason}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n`);
}

function bytes(data: RawData): Buffer {
  if (Buffer.isBuffer(data)) return data;
  if (Array.isArray(data)) return Buffer.concat(data);
  return Buffer.from(data);
}

export class ServerSocket {
  private ws: WebSocket | undefined;
  private ended = false;
  /** Stalled: nothing more is read and nothing goes out, pongs included. */
  private stalled = false;
  /** When the last frame of any kind came in (ms since the epoch). */
  lastReceived = Date.now();

  /** Completes the upgrade of `req` (answers 101, choosing the first protocol offered when `protocol`). */
  constructor(
    req: IncomingMessage,
    private readonly socket: Socket,
    private readonly sink: MessageSink,
    maxMessage: number,
    head?: Buffer,
    options: { protocol?: boolean } = {},
  ) {
    socket.setNoDelay(true);
    const server = new WebSocketServer({
      noServer: true,
      clientTracking: false,
      perMessageDeflate: false,
      maxPayload: maxMessage,
      handleProtocols: options.protocol ? (offered) => offered.values().next().value ?? false : () => false,
    });
    // ws completes a plain upgrade at once, so the link is open (or refused) when this returns. A
    // refused one (a malformed key, a peer already gone) is ended now, but the sink hears of it only
    // after the constructor returned: its owner may name this socket in `closed`.
    server.handleUpgrade(req, socket, head ?? Buffer.alloc(0), (ws) => this.attach(ws));
    if (!this.ws) {
      this.ended = true;
      queueMicrotask(() => this.sink.closed(undefined));
    }
  }

  get open(): boolean {
    return !this.ended;
  }

  sendText(text: string): void {
    if (this.ended || this.stalled || !this.ws) return;
    this.ws.send(text);
  }

  sendBinary(data: Buffer): void {
    if (this.ended || this.stalled || !this.ws) return;
    this.ws.send(data, { binary: true });
  }

  /** Sends a close frame (with `code`, or none) and ends the link; the socket goes once the peer answers. */
  close(code?: number, reason = ""): void {
    if (this.ended) return;
    if (this.stalled || !this.ws) return this.drop();
    if (code === undefined) this.ws.close();
    else this.ws.close(code, Buffer.from(reason, "utf8").subarray(0, 120));
    this.finish(undefined);
  }

  /** Keeps the connection open but silent in both directions, as a hung peer or a dead route would. */
  stall(): void {
    this.stalled = true;
    this.socket.pause();
  }

  /** Cuts the connection with a TCP reset, as a middlebox that gives up on it would. */
  reset(): void {
    this.socket.resetAndDestroy();
    this.finish(undefined);
  }

  /** Cuts the connection without a closing handshake, as a failing network would. */
  drop(): void {
    this.socket.destroy();
    this.finish(undefined);
  }

  private attach(ws: WebSocket): void {
    this.ws = ws;
    const seen = () => {
      this.lastReceived = Date.now();
    };
    ws.on("ping", seen);
    ws.on("pong", seen);
    ws.on("message", (data: RawData, isBinary: boolean) => {
      if (this.ended || this.stalled) return;
      seen();
      if (isBinary) this.sink.binary(bytes(data));
      else this.sink.text(bytes(data).toString("utf8"));
    });
    // A protocol fault is answered by ws itself with its close code; the close event follows.
    ws.on("error", () => {});
    ws.on("close", (code: number) => this.finish(code === 1005 || code === 1006 ? undefined : code));
  }

  private finish(code: number | undefined): void {
    if (this.ended) return;
    this.ended = true;
    this.sink.closed(code);
  }
}
