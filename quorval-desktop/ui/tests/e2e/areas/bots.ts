// Teammates, their conversations and the sessions behind them, as the service answers them.
import type { ServerResponse } from "node:http";
import { type AreaRequest, openEventStream, type StandInArea } from "../standIn";

export interface StandInBot {
  id: string;
  name: string;
  title: string;
  description: string;
  instructions: string;
  color_index: number;
  status: string;
  presence: string;
  pending_approvals: number;
  autonomy: string;
  auto_review: boolean;
  placement: string;
  device_id: string | null;
  version: number;
  can_edit: boolean;
  [key: string]: unknown;
}

export interface StandInSession {
  session_id: string;
  status: string;
  events: Record<string, unknown>[];
  pending_approvals: Record<string, unknown>;
}

export class BotsArea implements StandInArea {
  bots: StandInBot[] = [];
  templates: Record<string, unknown>[] = [];
  sessions = new Map<string, StandInSession>();
  policy: Record<string, unknown> = { max_autonomy: "handle_it", auto_review: true, cloud: { enabled: false } };
  /** Messages sent to sessions, in order, with the session id. */
  messages: { session_id: string; prompt: string; steer: boolean }[] = [];
  /** Each message leaves its session running until the test finishes the turn. */
  holdTurns = false;
  /** The clinic's "always ask for" rules; null answers 404, as a service without them. */
  rules: { id: string; action: string; bot_id: string | null }[] | null = null;
  /** Memories of every notebook; null answers 404. */
  memories: Record<string, unknown>[] | null = null;
  /** Standing permissions with the bot they belong to; null leaves them to the shared stand-in. */
  permissions: { id: string; action_class: string; granted_at: string; scope: { bot_id: string } }[] | null = null;
  /** Apps of the connections catalog; null leaves them to another area. */
  catalogApps: Record<string, unknown>[] | null = null;
  /** The call voices; null leaves them to another area. */
  voiceOptions: Record<string, unknown> | null = null;
  /** The user's skills; null leaves them to another area. */
  skills: { id: string; name: string; ready?: boolean }[] | null = null;
  /** Approval decisions sent from a teammate's thread, in order. */
  resolutions: { id: string; body: Record<string, unknown> }[] = [];
  private seq = 0;
  /** Open live streams of each session. */
  private streams = new Map<string, ServerResponse[]>();

  /** Model profiles; null answers 404. History by bot id (missing answers 404) and the fields of each version. */
  modelProfiles: { id: string; label: string; description?: string }[] | null = null;
  readonly history = new Map<string, { version: number; fields: string[]; changed_at: string; changed_by: { name: string } }[]>();
  readonly snapshots = new Map<string, Record<string, unknown>>();
  /** Pictures, reverts and archive changes, as sent. */
  readonly botCalls: { botId: string; action: string; body: unknown }[] = [];

  reset(): void {
    this.modelProfiles = null;
    this.history.clear();
    this.snapshots.clear();
    this.botCalls.length = 0;
    for (const list of this.streams.values()) for (const res of list) res.end();
    this.streams.clear();
    this.rules = null;
    this.memories = null;
    this.permissions = null;
    this.voiceOptions = null;
    this.catalogApps = null;
    this.skills = null;
    this.bots = [];
    this.templates = [];
    this.sessions.clear();
    this.messages = [];
    this.resolutions = [];
    this.holdTurns = false;
    this.policy = { max_autonomy: "handle_it", auto_review: true, cloud: { enabled: false } };
  }

  addBot(over: Partial<StandInBot> & { name: string }): StandInBot {
    const bot: StandInBot = {
      id: `bot${++this.seq}`,
      title: "",
      description: "",
      instructions: "",
      color_index: 0,
      status: "active",
      presence: "idle",
      pending_approvals: 0,
      autonomy: "check_with_me",
      auto_review: false,
      placement: "auto",
      device_id: null,
      version: 1,
      can_edit: true,
      ...over,
    };
    this.bots.push(bot);
    return bot;
  }

  sessionOf(botId: string): StandInSession {
    const id = `s-${botId}`;
    let s = this.sessions.get(id);
    if (!s) {
      s = { session_id: id, status: "idle", events: [], pending_approvals: {} };
      this.sessions.set(id, s);
    }
    return s;
  }

  /** Ends the running turn with the bot's reply. */
  finishTurn(sessionId: string, reply: string): void {
    const s = this.sessions.get(sessionId)!;
    this.push(s, { type: "text", text: reply });
    s.status = "completed";
    this.settle(s);
  }

  /** Appends an event to the session, numbered by its place, and sends it on the open streams. */
  push(s: StandInSession, event: Record<string, unknown>): void {
    const numbered = { ...event, seq: s.events.length };
    s.events.push(numbered);
    for (const res of this.streams.get(s.session_id) ?? []) res.write(`id: ${numbered.seq}\ndata: ${JSON.stringify(numbered)}\n\n`);
  }

  /** A session that stopped running ends its streams with its status, as the service does. */
  private settle(s: StandInSession): void {
    if (s.status === "running") return;
    for (const res of this.streams.get(s.session_id) ?? []) {
      res.write(`data: ${JSON.stringify({ type: "status", status: s.status })}\n\n`);
      res.end();
    }
    this.streams.delete(s.session_id);
  }

  openStreams(sessionId: string): number {
    return (this.streams.get(sessionId) ?? []).filter((res) => !res.writableEnded && !res.destroyed).length;
  }

  /** The stream replays what follows the reader's last event id, then stays open while the turn runs. */
  private openStream(r: AreaRequest, s: StandInSession): void {
    const last = Number(r.req.headers["last-event-id"] ?? "-1");
    openEventStream(r.res);
    for (const e of s.events) {
      const seq = typeof e.seq === "number" ? e.seq : -1;
      if (seq > last) r.res.write(`id: ${seq}\ndata: ${JSON.stringify(e)}\n\n`);
    }
    const list = this.streams.get(s.session_id) ?? [];
    list.push(r.res);
    this.streams.set(s.session_id, list);
    this.settle(s);
  }

  handle(r: AreaRequest): boolean {
    const { method, pathname: p, send } = r;
    const b = (r.body ?? {}) as Record<string, unknown>;
    if (this.catalogApps && method === "GET" && p === "/connections/catalog") {
      send(200, { categories: [], can_manage: false, apps: this.catalogApps });
      return true;
    }
    if (this.voiceOptions && method === "GET" && p === "/plavex/voice") {
      send(200, this.voiceOptions);
      return true;
    }
    if (this.skills && method === "GET" && p === "/harness/plavex-skills") {
      send(200, { skills: this.skills });
      return true;
    }
    if (p === "/approval-rules" || p.startsWith("/approval-rules/")) {
      if (!this.rules) send(404, { detail: "Not Found" });
      else if (method === "GET") send(200, { rules: this.rules });
      else if (method === "POST") {
        const rule = { id: `r${++this.seq}`, action: String(b.action), bot_id: (b.bot_id as string | null) ?? null };
        this.rules.push(rule);
        send(201, rule);
      } else if (method === "DELETE") {
        const id = decodeURIComponent(p.slice("/approval-rules/".length));
        this.rules = this.rules.filter((x) => x.id !== id);
        send(200, {});
      } else return false;
      return true;
    }
    if (p === "/memories" || p.startsWith("/memories/")) {
      if (!this.memories) {
        send(404, { detail: "Not Found" });
        return true;
      }
      const q = r.url.searchParams;
      if (method === "GET" && p === "/memories") {
        send(200, {
          memories: this.memories.filter(
            (x) => (!q.get("scope") || x.scope === q.get("scope")) && (!q.get("bot_id") || x.bot_id === q.get("bot_id")) && (!q.get("status") || x.status === q.get("status")),
          ),
        });
        return true;
      }
      if (method === "POST" && p === "/memories") {
        const memory = { id: `mem${++this.seq}`, scope: b.scope, bot_id: b.bot_id, content: b.content, status: "approved", revision: 1, use_count: 0, can_review: true, source: { kind: "manual", user_name: "Ada" }, updated_at: new Date().toISOString() };
        this.memories.push(memory);
        send(201, memory);
        return true;
      }
      const mm = /^\/memories\/([^/]+)(\/[a-z]+)?$/.exec(p);
      const memory = mm && this.memories.find((x) => x.id === decodeURIComponent(mm[1]));
      if (!mm || !memory) {
        send(404, { detail: "No such memory" });
        return true;
      }
      const sub = mm[2] ?? "";
      if (method === "PATCH" && sub === "") {
        if ("content" in b && b.expected_revision !== memory.revision) send(409, { detail: "Revision conflict" });
        else {
          const { expected_revision: _r, ...fields } = b;
          void _r;
          Object.assign(memory, fields, { revision: Number(memory.revision) + 1 });
          send(200, memory);
        }
      } else if (method === "POST" && sub === "/approve") send(200, Object.assign(memory, { status: "approved" }));
      else if (method === "POST" && sub === "/reject") send(200, Object.assign(memory, { status: "rejected" }));
      else if (method === "GET" && sub === "/revisions") send(200, { revisions: memory.revisions ?? [] });
      else if (method === "POST" && sub === "/revert") {
        const to = ((memory.revisions ?? []) as { revision: number; content?: string }[]).find((x) => x.revision === b.revision);
        Object.assign(memory, { content: to?.content, revision: Number(memory.revision) + 1 });
        send(200, memory);
      } else if (method === "DELETE" && sub === "") {
        this.memories = this.memories.filter((x) => x !== memory);
        send(200, {});
      } else return false;
      return true;
    }
    if (this.permissions && method === "GET" && p === "/harness/permissions") {
      send(200, { permissions: this.permissions });
      return true;
    }
    if (this.permissions && method === "DELETE" && p.startsWith("/harness/permissions/")) {
      const id = decodeURIComponent(p.slice("/harness/permissions/".length));
      this.permissions = this.permissions.filter((x) => x.id !== id);
      send(200, {});
      return true;
    }
    if (method === "GET" && p === "/bots") {
      const all = r.url.searchParams.get("include_archived") === "1";
      send(200, { bots: this.bots.filter((x) => all || x.status === "active") });
      return true;
    }
    if (method === "GET" && p === "/bots/templates") {
      send(200, { templates: this.templates });
      return true;
    }
    if (method === "GET" && p === "/team/bot-policy") {
      send(200, this.policy);
      return true;
    }
    if (method === "POST" && p === "/bots") {
      if (this.bots.some((x) => x.name.toLowerCase() === String(b.name).toLowerCase())) {
        send(409, { detail: "A bot with that name exists" });
        return true;
      }
      const bot = this.addBot({
        name: String(b.name),
        title: String(b.title ?? ""),
        description: String(b.description ?? ""),
        instructions: String(b.instructions ?? ""),
        color_index: Number(b.color_index ?? 0),
        autonomy: String(b.autonomy),
      });
      send(201, bot);
      return true;
    }
    let m = /^\/bots\/templates\/([^/]+)\/install$/.exec(p);
    if (m && method === "POST") {
      const t = this.templates.find((x) => x.id === decodeURIComponent(m![1]));
      if (!t) {
        send(404, { detail: "No such template" });
        return true;
      }
      const created: StandInBot[] = [];
      const skipped: string[] = [];
      for (const member of (t.members ?? []) as { id: string; name: string; title: string }[]) {
        if (this.bots.some((x) => x.title === member.title)) skipped.push(member.id);
        else created.push(this.addBot({ name: member.name, title: member.title }));
      }
      send(200, { bots: created, skipped, room_id: null });
      return true;
    }
    if (method === "GET" && p === "/bots/model-profiles") {
      if (!this.modelProfiles) send(404, { detail: "Not Found" });
      else send(200, { profiles: this.modelProfiles });
      return true;
    }
    m = /^\/bots\/([^/]+)\/(history|revert|avatar)$/.exec(p);
    if (m) {
      const bot = this.bots.find((x) => x.id === decodeURIComponent(m![1]));
      if (!bot) return send(404, { detail: "Bot not found" }), true;
      const route = `${method} ${m[2]}`;
      if (route === "GET history") {
        const changes = this.history.get(bot.id);
        if (!changes) send(404, { detail: "Not Found" });
        else send(200, { changes });
      } else if (route === "POST revert") {
        const to = this.snapshots.get(`${bot.id}@${String(b.version)}`);
        if (Object.keys(b).join() !== "version" || !to) return send(422, { detail: "Unknown version" }), true;
        this.botCalls.push({ botId: bot.id, action: "revert", body: b });
        Object.assign(bot, to, { version: bot.version + 1 });
        this.history.get(bot.id)?.push({ version: bot.version, fields: Object.keys(to), changed_at: new Date().toISOString(), changed_by: { name: "Ada Lovelace" } });
        send(200, bot);
      } else if (route === "POST avatar") {
        const type = String(r.req.headers["content-type"] ?? "");
        const file = /name="file"; filename="([^"]+)"\r\nContent-Type: ([^\r]+)/.exec(r.text);
        if (!type.startsWith("multipart/form-data") || !file) return send(422, { detail: "file is required" }), true;
        this.botCalls.push({ botId: bot.id, action: "avatar", body: { filename: file[1], type: file[2] } });
        Object.assign(bot, { avatar_url: `/avatars/${bot.id}.png`, version: bot.version + 1 });
        send(200, bot);
      } else if (route === "DELETE avatar") {
        this.botCalls.push({ botId: bot.id, action: "remove-avatar", body: r.body });
        Object.assign(bot, { avatar_url: null, version: bot.version + 1 });
        send(200, bot);
      } else return false;
      return true;
    }
    m = /^\/bots\/([^/]+)(\/[a-z]+)?$/.exec(p);
    if (m) {
      const bot = this.bots.find((x) => x.id === decodeURIComponent(m![1]));
      if (!bot) {
        send(404, { detail: "Bot not found" });
        return true;
      }
      const sub = m[2] ?? "";
      if (method === "GET" && sub === "") send(200, bot);
      else if (method === "GET" && sub === "/thread") send(200, { session_id: this.sessionOf(bot.id).session_id, steer: true });
      else if (method === "PATCH" && sub === "") {
        if (b.expected_version !== bot.version) send(409, { detail: "Version conflict" });
        else {
          const { expected_version: _v, ...fields } = b;
          void _v;
          Object.assign(bot, fields, { version: bot.version + 1 });
          send(200, bot);
        }
      } else if ((method === "POST" && (sub === "/activate" || sub === "/archive")) && (r.text === "" || r.text === "{}") === false) {
        send(422, { detail: "Expected an empty body" });
      } else if (method === "POST" && sub === "/activate") {
        bot.status = "active";
        bot.version += 1;
        send(200, bot);
      } else if (method === "POST" && sub === "/archive") {
        bot.status = "archived";
        bot.version += 1;
        send(200, bot);
      } else return false;
      return true;
    }
    m = /^\/harness\/approvals\/([^/]+)$/.exec(p);
    if (method === "POST" && m) {
      const id = decodeURIComponent(m[1]);
      const s = [...this.sessions.values()].find((x) => id in x.pending_approvals);
      if (!s) return false;
      this.resolutions.push({ id, body: b });
      delete s.pending_approvals[id];
      send(200, {});
      return true;
    }
    m = /^\/harness\/sessions\/([^/]+)(\/[a-z]+)?$/.exec(p);
    if (m) {
      const s = this.sessions.get(decodeURIComponent(m[1]));
      if (!s) {
        send(404, { detail: "Session not found" });
        return true;
      }
      const sub = m[2] ?? "";
      if (method === "GET" && sub === "") send(200, { ...s, stream_cursor: s.events.length });
      else if (method === "GET" && sub === "/stream") this.openStream(r, s);
      else if (method === "GET" && sub === "/activity")
        // Read from the record itself, so a test that changes the record directly is seen too.
        send(200, {
          session_id: s.session_id,
          stream_cursor: s.events.length,
          activity_version: `${s.events.length}:${s.status}:${Object.keys(s.pending_approvals).join(",")}`,
          status: s.status,
        });
      else if (method === "POST" && sub === "/messages") {
        const prompt = String(b.prompt);
        this.messages.push({ session_id: s.session_id, prompt, steer: b.steer === true });
        this.push(s, { type: "user_message", text: prompt });
        if (this.holdTurns) s.status = "running";
        else {
          this.push(s, { type: "text", text: `On it: ${prompt}` });
          s.status = "completed";
        }
        send(200, { streaming: false, status: s.status });
        this.settle(s);
      } else if (method === "POST" && sub === "/stop") {
        s.status = "completed";
        send(200, {});
        this.settle(s);
      } else return false;
      return true;
    }
    return false;
  }
}
