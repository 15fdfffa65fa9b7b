// Teams (rooms): their conversation with its stream, board, pathways, members and the team map.
import type { ServerResponse } from "node:http";
import { type AreaRequest, openEventStream, type StandInArea } from "../standIn";

type Json = Record<string, unknown>;

export const roomBots = [
  { id: "a1", name: "Avery", title: "Coordinator", status: "active", visibility: "private" },
  { id: "b2", name: "Blake", title: "Letters", status: "active", visibility: "private" },
  { id: "c3", name: "Casey", title: "Recalls", status: "active", visibility: "private" },
];

export class RoomsArea implements StandInArea {
  rooms: Json[] = [];
  events = new Map<string, Json[]>();
  board = new Map<string, Json>();
  pathways = new Map<string, Json[]>();
  delegations: Json[] = [];
  map: Json = { bots: [], rooms: [], delegations: [] };
  /** Status answers for the next stream requests of a room, oldest first; 200 opens the stream. */
  streamAnswers = new Map<string, { status: number; body?: unknown }[]>();
  streams = new Map<string, ServerResponse[]>();
  streamRequests: { room: string; lastEventId: string | undefined }[] = [];
  /** The pathway starts and hand-ons the service carried out (a repeat answered from its key is not one). */
  carriedOut: string[] = [];
  private seq = 0;

  reset(): void {
    this.rooms = [];
    this.events.clear();
    this.board.clear();
    this.pathways.clear();
    this.delegations = [];
    this.carriedOut = [];
    this.map = { bots: [], rooms: [], delegations: [] };
    this.streamAnswers.clear();
    for (const list of this.streams.values()) for (const res of list) res.end();
    this.streams.clear();
    this.streamRequests = [];
  }

  addRoom(over: Json = {}): Json {
    const room = {
      id: `r${++this.seq}`,
      title: "Front desk",
      chief_bot_id: "a1",
      member_bot_ids: ["b2", "c3"],
      visibility: "private",
      status: "active",
      owner: { id: "u1", name: "Ada" },
      can_edit: true,
      running: false,
      pending_approvals: 0,
      waiting_on: [],
      ...over,
    };
    this.rooms.push(room);
    this.events.set(String(room.id), []);
    return room;
  }

  /** Sends one item on every open stream of the room; events get the next sequence number. */
  push(roomId: string, item: Json): void {
    let out = item;
    if (item.type !== "status" && item.type !== "approvals") {
      const list = this.events.get(roomId) ?? [];
      out = { seq: list.length, ...item };
      list.push(out);
      this.events.set(roomId, list);
    }
    for (const res of this.streams.get(roomId) ?? []) {
      const id = typeof out.seq === "number" ? `id: ${out.seq}\n` : "";
      res.write(`${id}data: ${JSON.stringify(out)}\n\n`);
    }
  }

  openStreams(roomId: string): number {
    return (this.streams.get(roomId) ?? []).length;
  }

  handle(r: AreaRequest): boolean {
    const { method, pathname: p, send } = r;
    const b = (r.body ?? {}) as Json;
    if (method === "GET" && p === "/bots") {
      send(200, { bots: roomBots });
      return true;
    }
    if (method === "GET" && p === "/team/map") {
      send(200, this.map);
      return true;
    }
    const del = /^\/delegations\/([^/]+)(?:\/(cancel|transfer))?$/.exec(p);
    if (del) {
      const d = this.delegations.find((x) => x.id === del[1]);
      if (!d) send(404, { detail: "No such work" });
      else if (method === "GET" && !del[2]) send(200, d);
      else if (method === "POST" && del[2] === "cancel") send(200, { ...d, status: "cancelled", column: "stopped" }); else if (method === "POST" && del[2] === "transfer") {
        this.carriedOut.push(`transfer ${d.id}`);
        send(200, { ...d, id: `${d.id}-next` });
      }
      else return false;
      return true;
    }
    if (method === "POST" && p === "/rooms") {
      send(201, this.addRoom(b));
      return true;
    }
    const m = /^\/rooms\/([^/]+)(?:\/(.+))?$/.exec(p);
    if (!m) return false;
    const room = this.rooms.find((x) => x.id === m[1]);
    if (!room) {
      send(404, { detail: "No such team" });
      return true;
    }
    const id = String(room.id);
    const sub = m[2] ?? "";
    if (method === "GET" && sub === "") send(200, room);
    else if (method === "PATCH" && sub === "") {
      Object.assign(room, b);
      send(200, room);
    } else if (method === "POST" && (sub === "activate" || sub === "archive")) {
      // Neither takes fields: anything in the body is a client fault.
      if (r.body !== undefined && r.body !== null && Object.keys(r.body as Json).length > 0) {
        send(422, { detail: `${sub} takes no fields` });
        return true;
      }
      room.status = sub === "archive" ? "archived" : "active";
      send(200, room);
    } else if (method === "GET" && sub === "members") {
      const ids = [room.chief_bot_id, ...(room.member_bot_ids as string[])];
      send(200, {
        members: ids.map((bid) => {
          const bot = roomBots.find((x) => x.id === bid)!;
          return { ...bot, role: bid === room.chief_bot_id ? "chief" : null, placement: "cloud", device_online: null, skills: ["Letters", "Recalls", "Forms", "Calls", "Extra"] };
        }),
      });
    } else if (method === "GET" && sub === "thread") {
      const events = this.events.get(id) ?? [];
      send(200, { events, stream_cursor: events.length, room, status: "idle", pending_approvals: {} });
    } else if (method === "GET" && sub === "stream") {
      this.streamRequests.push({ room: id, lastEventId: r.req.headers["last-event-id"] as string | undefined });
      const answer = this.streamAnswers.get(id)?.shift();
      if (answer && answer.status !== 200) {
        send(answer.status, answer.body ?? { detail: "Refused" });
        return true;
      }
      openEventStream(r.res);
      const list = this.streams.get(id) ?? [];
      list.push(r.res);
      this.streams.set(id, list);
      r.res.on("close", () => this.streams.set(id, (this.streams.get(id) ?? []).filter((x) => x !== r.res)));
    } else if (method === "POST" && sub === "messages") send(202, { ok: true, client_message_id: b.client_message_id });
    else if (method === "POST" && sub === "stop") send(409, { detail: "Nothing is running" });
    else if (method === "GET" && sub === "board") send(200, this.board.get(id) ?? { columns: [], delegations: [], stalled: 0 });
    else if (method === "GET" && sub === "pathways")
      send(200, { pathways: this.pathways.get(id) ?? [], templates: [], can_edit: !!room.can_edit });
    else if (method === "POST" && sub === "pathways") {
      const pathway = { id: `p${++this.seq}`, ...b, steps: (b.steps as Json[]).map((s) => ({ ...s, bot: { id: s.bot_id } })) };
      this.pathways.set(id, [...(this.pathways.get(id) ?? []), pathway]);
      send(201, pathway);
    } else if (method === "POST" && /^pathways\/[^/]+\/start$/.test(sub)) {
      this.carriedOut.push(`start ${id}/${sub.split("/")[1]}`);
      send(202, { ok: true });
    }
    else return false;
    return true;
  }
}
