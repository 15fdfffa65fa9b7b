// Teammates, their conversations and the sessions behind them, as the service answers them.
import type { AreaRequest, StandInArea } from "../standIn";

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
  private seq = 0;

  reset(): void {
    this.bots = [];
    this.templates = [];
    this.sessions.clear();
    this.messages = [];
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
    s.events.push({ type: "text", text: reply, seq: s.events.length });
    s.status = "completed";
  }

  handle(r: AreaRequest): boolean {
    const { method, pathname: p, send } = r;
    const b = (r.body ?? {}) as Record<string, unknown>;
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
    m = /^\/harness\/sessions\/([^/]+)(\/[a-z]+)?$/.exec(p);
    if (m) {
      const s = this.sessions.get(decodeURIComponent(m[1]));
      if (!s) {
        send(404, { detail: "Session not found" });
        return true;
      }
      const sub = m[2] ?? "";
      if (method === "GET" && sub === "") send(200, s);
      else if (method === "POST" && sub === "/messages") {
        const prompt = String(b.prompt);
        this.messages.push({ session_id: s.session_id, prompt, steer: b.steer === true });
        s.events.push({ type: "user_message", text: prompt, seq: s.events.length });
        if (this.holdTurns) s.status = "running";
        else {
          s.events.push({ type: "text", text: `On it: ${prompt}`, seq: s.events.length });
          s.status = "completed";
        }
        send(200, { streaming: false, status: s.status });
      } else if (method === "POST" && sub === "/stop") {
        s.status = "completed";
        send(200, {});
      } else return false;
      return true;
    }
    return false;
  }
}
