// Voice calls with a bot: the options, the call's start and the call's WebSocket.
import { createHash } from "node:crypto";
import type { IncomingMessage } from "node:http";
import type { Socket } from "node:net";
import type { AreaRequest, StandInArea } from "../standIn";
import { LiveLink } from "./scribe";

export class VoiceArea implements StandInArea {
  options = { enabled: true, available: true, voices: [{ id: "v1", label: "Calm", default: true }] };
  readonly calls: LiveLink[] = [];
  readonly tickets = new Map<string, string>(); // call id -> ticket
  private seq = 0;

  reset(): void {
    for (const c of this.calls) c.drop();
    this.calls.length = 0;
    this.tickets.clear();
    this.options = { enabled: true, available: true, voices: [{ id: "v1", label: "Calm", default: true }] };
  }

  get call(): LiveLink | undefined {
    return this.calls.at(-1);
  }

  handle(r: AreaRequest): boolean {
    if (r.method === "GET" && r.pathname === "/plavex/voice") {
      r.send(200, this.options);
      return true;
    }
    if (r.method === "POST" && /^\/bots\/[^/]+\/voice\/sessions$/.test(r.pathname)) {
      const id = `c${++this.seq}`;
      const ticket = `ticket-${id}`;
      this.tickets.set(id, ticket);
      r.send(201, { path: `/voice/calls/${id}`, ticket });
      return true;
    }
    return false;
  }

  upgrade(req: IncomingMessage, socket: Socket): boolean {
    const url = new URL(req.url ?? "/", "http://x");
    const m = /^\/api\/v1\/voice\/calls\/([^/]+)$/.exec(url.pathname);
    if (!m || !this.tickets.has(m[1])) return false;
    const accept = createHash("sha1")
      .update(String(req.headers["sec-websocket-key"]) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11")
      .digest("base64");
    socket.write(`HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`);
    this.calls.push(new LiveLink(url, [], socket));
    return true;
  }
}
