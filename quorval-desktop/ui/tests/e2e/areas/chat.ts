import type { AreaRequest, StandInArea } from "../standIn";

export interface StandInMessage {
  id: string;
  role: "user" | "assistant";
  content: string;
  artifacts: { verification?: unknown; citations?: unknown };
}

export interface StandInConversation {
  id: string;
  title: string | null;
  is_title_generated: boolean;
  created_at: string;
  updated_at: string;
  patient_id: string | null;
  owner: string;
  messages: StandInMessage[];
}

/** How the next question is answered: stream lines (after the created id for a new conversation), or fail. */
export interface ScriptedAnswer {
  lines?: Record<string, unknown>[];
  /** Keep the reply open after the lines until the page gives up on it. */
  hold?: boolean;
  fail?: { status: number; detail: string };
  /** The title a new conversation gets. */
  title?: string;
}

const pause = (ms: number) => new Promise((r) => setTimeout(r, ms));

/** The assistant chat: conversations, a scripted answer stream, share and save for team. */
export class ChatArea implements StandInArea {
  conversations: StandInConversation[] = [];
  patients: { id: string; full_name: string }[] = [];
  next: ScriptedAnswer = {};
  readonly shared: string[] = [];
  readonly savedForTeam: string[] = [];
  /** Set when a held reply was closed by the page. */
  holdClosed = false;
  private seq = 0;

  reset(): void {
    this.conversations = [];
    this.patients = [];
    this.next = {};
    this.shared.length = 0;
    this.savedForTeam.length = 0;
    this.holdClosed = false;
    this.seq = 0;
  }

  add(c: Partial<StandInConversation> & { id: string; owner: string }): StandInConversation {
    const now = new Date().toISOString();
    const full: StandInConversation = { title: null, is_title_generated: true, created_at: now, updated_at: now, patient_id: null, messages: [], ...c };
    this.conversations.push(full);
    return full;
  }

  async handle(r: AreaRequest): Promise<boolean> {
    const p = r.pathname;
    if (r.method === "GET" && p === "/patients" && this.patients.length) {
      r.send(200, { items: this.patients, total: this.patients.length });
      return true;
    }
    if (!p.startsWith("/navomer/conversations") && p !== "/navomer/chat") return false;
    const mine = this.conversations.filter((c) => c.owner === r.user.id);
    if (r.method === "GET" && p === "/navomer/conversations") {
      const items = [...mine]
        .sort((a, b) => b.updated_at.localeCompare(a.updated_at))
        .map(({ owner: _o, messages: _m, ...rest }) => rest);
      r.send(200, { items, total: items.length });
      return true;
    }
    if (r.method === "POST" && p === "/navomer/chat") {
      await this.answer(r, mine);
      return true;
    }
    const m = p.match(/^\/navomer\/conversations\/([^/]+)(?:\/messages\/([^/]+)\/(share|save-for-team))?$/);
    const conv = m ? mine.find((c) => c.id === decodeURIComponent(m[1])) : undefined;
    if (!m || !conv) {
      r.send(404, { detail: "Conversation not found" });
      return true;
    }
    if (!m[2]) {
      if (r.method === "GET") r.send(200, { id: conv.id, title: conv.title, messages: conv.messages });
      else if (r.method === "DELETE") {
        this.conversations = this.conversations.filter((c) => c !== conv);
        r.send(204);
      } else r.send(405, { detail: "Method not allowed" });
      return true;
    }
    const message = conv.messages.find((x) => x.id === decodeURIComponent(m[2]));
    if (!message) r.send(404, { detail: "Message not found" });
    else if (m[3] === "share") {
      this.shared.push(message.id);
      r.send(200, { url: `https://share.quorval.test/a/${message.id}` });
    } else {
      this.savedForTeam.push(message.id);
      r.send(200, { ok: true });
    }
    return true;
  }

  private async answer(r: AreaRequest, mine: StandInConversation[]): Promise<void> {
    const b = (r.body ?? {}) as { message?: string; conversation_id?: string | null };
    const script = this.next;
    this.next = {};
    if (script.fail) return r.send(script.fail.status, { detail: script.fail.detail });
    let conv = b.conversation_id ? mine.find((c) => c.id === b.conversation_id) : undefined;
    const lines = [...(script.lines ?? [{ type: "content", content: "An answer." }])];
    if (!conv) {
      conv = this.add({ id: `c${++this.seq}`, owner: r.user.id, title: script.title ?? null, is_title_generated: !!script.title });
      lines.unshift({ type: "metadata", metadata_type: "conversation_created", data: { conversation_id: conv.id } });
    }
    conv.messages.push({ id: `m${++this.seq}`, role: "user", content: String(b.message ?? ""), artifacts: {} });
    const content = lines.filter((l) => l.type === "content").map((l) => String(l.content));
    // The service keeps the answer as the page shows it: paragraphs where a status came between.
    let text = "";
    let gap = false;
    for (const l of lines) {
      if (l.type === "status") gap = true;
      if (l.type === "content") {
        text = gap && text ? text.replace(/\n+$/, "") + "\n\n" + String(l.content).replace(/^\n+/, "") : text + String(l.content);
        gap = false;
      }
    }
    const citations = lines.find((l) => l.metadata_type === "citations")?.data;
    const verification = lines.find((l) => l.metadata_type === "verification")?.data;
    if (content.length) conv.messages.push({ id: `m${++this.seq}`, role: "assistant", content: text, artifacts: { citations, verification } });
    conv.updated_at = new Date().toISOString();

    r.res.writeHead(200, { "Content-Type": "application/x-ndjson" });
    for (const l of lines) {
      r.res.write(JSON.stringify(l) + "\n");
      await pause(40);
    }
    if (script.hold) {
      await new Promise<void>((resolve) => {
        const end = () => {
          this.holdClosed = true;
          resolve();
        };
        r.req.on("close", end);
        r.res.on("close", end);
        setTimeout(resolve, 20000);
      });
      r.res.end();
      return;
    }
    r.res.end(JSON.stringify({ type: "done" }) + "\n");
  }
}
