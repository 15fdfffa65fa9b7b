// The server side of one WebSocket, as strict as a real service: client frames must be masked,
// control frames short, messages within the size limit; anything else ends the link with 1002/1009.
import { createHash } from "node:crypto";
import type { IncomingMessage } from "node:http";
import type { Socket } from "node:net";
import { frameHeader as header } from "../../../quorval-desktop/ui/tests/e2e/areas/scribe";

const acceptMagic = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

export interface MessageSink {
  text(message: string): void;
  binary(message: Buffer): void;
  /** The link ended: the peer's close code (none when it sent none or just went away). */
  closed(code: number | undefined): void;
}

/** Answers an upgrade with 101, or refuses it with `status` when the request is no WebSocket upgrade. */
export function acceptUpgrade(req: IncomingMessage, socket: Socket, protocol?: string): boolean {
  const key = req.headers["sec-websocket-key"];
  const upgrade = String(req.headers.upgrade ?? "").toLowerCase();
  if (typeof key !== "string" || upgrade !== "websocket" || req.headers["sec-websocket-version"] !== "13") {
    refuseUpgrade(socket, 400, "Bad Request");
    return false;
  }
  const accept = createHash("sha1").update(key + acceptMagic).digest("base64");
  socket.write(
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" +
      `Sec-WebSocket-Accept: ${accept}\r\n` +
      (protocol ? `Sec-WebSocket-Protocol: ${protocol}\r\n` : "") +
      "\r\n",
  );
  return true;
}

export function refuseUpgrade(socket: Socket, status: number, reason: string): void {
  socket.end(`HTTP/1.1 ${status} ${reason}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n`);
}

export class ServerSocket {
  private buffer: Buffer = Buffer.alloc(0);
  private fragments: Buffer[] = [];
  private fragmentOpcode = 0;
  private fragmentBytes = 0;
  private ended = false;
  /** Stalled: everything that comes in is dropped unread and nothing goes out, pongs included. */
  private stalled = false;
  /** When the last frame of any kind came in (ms since the epoch). */
  lastReceived = Date.now();

  constructor(
    private readonly socket: Socket,
    private readonly sink: MessageSink,
    private readonly maxMessage: number,
    head?: Buffer,
  ) {
    socket.setNoDelay(true);
    socket.on("data", (d: Buffer) => this.read(d));
    socket.on("close", () => this.finish(undefined));
    socket.on("error", () => this.finish(undefined));
    if (head && head.length) this.read(head);
  }

  get open(): boolean {
    return !this.ended;
  }

  sendText(text: string): void {
    if (this.ended || this.stalled) return;
    const payload = Buffer.from(text, "utf8");
    this.socket.write(Buffer.concat([header(0x81, payload.length), payload]));
  }

  /** Sends a close frame with `code` and ends the link; the socket goes once the frame is out. */
  close(code: number, reason = ""): void {
    if (this.ended) return;
    if (this.stalled) return this.drop();
    const text = Buffer.from(reason, "utf8").subarray(0, 120);
    const payload = Buffer.alloc(2 + text.length);
    payload.writeUInt16BE(code, 0);
    text.copy(payload, 2);
    this.socket.end(Buffer.concat([header(0x88, payload.length), payload]));
    this.finish(undefined);
  }

  /** Keeps the connection open but silent in both directions, as a hung peer or a dead route would. */
  stall(): void {
    this.stalled = true;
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

  private finish(code: number | undefined): void {
    if (this.ended) return;
    this.ended = true;
    this.sink.closed(code);
  }

  private read(chunk: Buffer): void {
    if (this.ended || this.stalled) return;
    this.lastReceived = Date.now();
    this.buffer = this.buffer.length ? Buffer.concat([this.buffer, chunk]) : chunk;
    while (!this.ended) {
      if (this.buffer.length < 2) return;
      const fin = (this.buffer[0] & 0x80) !== 0;
      const rsv = this.buffer[0] & 0x70;
      const opcode = this.buffer[0] & 0x0f;
      const masked = (this.buffer[1] & 0x80) !== 0;
      let length = this.buffer[1] & 0x7f;
      let offset = 2;
      if (length === 126) {
        if (this.buffer.length < 4) return;
        length = this.buffer.readUInt16BE(2);
        offset = 4;
      } else if (length === 127) {
        if (this.buffer.length < 10) return;
        const big = this.buffer.readBigUInt64BE(2);
        // Refused before anything is buffered for it.
        if (big > BigInt(this.maxMessage)) return this.close(1009, "message too big");
        length = Number(big);
        offset = 10;
      }
      if (rsv || !masked) return this.close(1002, "protocol error");
      const control = opcode >= 0x8;
      if (control && (length > 125 || !fin)) return this.close(1002, "protocol error");
      if (!control && this.fragmentBytes + length > this.maxMessage) return this.close(1009, "message too big");
      if (this.buffer.length < offset + 4 + length) return;
      const mask = this.buffer.subarray(offset, offset + 4);
      const payload = Buffer.from(this.buffer.subarray(offset + 4, offset + 4 + length));
      for (let i = 0; i < payload.length; i++) payload[i] ^= mask[i % 4];
      this.buffer = this.buffer.subarray(offset + 4 + length);
      if (opcode === 0x8) {
        const code = payload.length >= 2 ? payload.readUInt16BE(0) : undefined;
        this.socket.end(Buffer.concat([header(0x88, payload.length >= 2 ? 2 : 0), payload.subarray(0, 2)]));
        this.finish(code);
        return;
      }
      if (opcode === 0x9) {
        this.socket.write(Buffer.concat([header(0x8a, payload.length), payload]));
        continue;
      }
      if (opcode === 0xa) continue;
      if (opcode === 0x0) {
        if (!this.fragmentOpcode) return this.close(1002, "protocol error");
      } else if (opcode === 0x1 || opcode === 0x2) {
        if (this.fragmentOpcode) return this.close(1002, "protocol error");
        this.fragmentOpcode = opcode;
      } else {
        return this.close(1002, "protocol error");
      }
      this.fragments.push(payload);
      this.fragmentBytes += payload.length;
      if (!fin) continue;
      const message = Buffer.concat(this.fragments);
      const kind = this.fragmentOpcode;
      this.fragments = [];
      this.fragmentBytes = 0;
      this.fragmentOpcode = 0;
      if (kind === 0x1) {
        const text = new TextDecoder("utf-8", { fatal: true });
        let decoded: string;
        try {
          decoded = text.decode(message);
        } catch {
          return this.close(1007, "invalid text");
        }
        this.sink.text(decoded);
      } else {
        this.sink.binary(message);
      }
    }
  }
}
