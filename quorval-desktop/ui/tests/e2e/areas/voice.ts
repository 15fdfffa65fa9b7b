// Voice calls with a bot: the options, the call's start and the call's WebSocket.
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
    this.calls.push(new LiveLink(url, [], req, socket));
    return true;
  }
}
