// The knowledge library's Google Drive import, the linked EHR account, answer packs and team
// answers, and the live-event socket that tells the page an import finished.
import type { IncomingMessage } from "node:http";
import type { Socket } from "node:net";
import type { AreaRequest, StandInArea } from "../standIn";
import { LiveLink } from "./scribe";
import { hasExactly } from "./team";

export interface Pack {
  id: string;
  title: string;
  subtitle: string;
  status: string;
  item_count: number;
  subscriber_count: number;
  subscribed: boolean;
  owner: "me" | "other";
  items: string[];
}

export class KnowledgeArea implements StandInArea {
  drive: Record<string, unknown> = { available: true, connected: false, needs_reconnect: false, google_email: null, imported_count: 0, last_import: null };
  /** Checks a Drive consent as Google would: set by the test from the desktop stand-in. */
  grantMatches: (code: unknown, verifier: unknown, redirectUri: unknown) => boolean = () => false;
  /** The drive status the next read after a resync answers, as the import job finishing would. */
  afterResync: Record<string, unknown> | null = null;
  pickerSessions = 0;
  ehrLinks: { id: string; region: string; ehr_name: string | null; ehr_email: string; kb_shared: boolean }[] = [];
  activeLinkId: string | null = null;
  /** The EHR password that links; anything else is refused, as the EHR would. */
  ehrPassword = "";
  answers: { id: string; question: string; answer: string; verification: { status: string } }[] = [];
  packs: Pack[] = [];
  /** Open live-event sockets, with the token each connected with. */
  readonly sockets: { link: LiveLink; token: string }[] = [];
  private seq = 0;

  reset(): void {
    this.drive = { available: true, connected: false, needs_reconnect: false, google_email: null, imported_count: 0, last_import: null };
    this.grantMatches = () => false;
    this.afterResync = null;
    this.pickerSessions = 0;
    this.ehrLinks = [];
    this.activeLinkId = null;
    this.ehrPassword = "";
    this.answers = [];
    this.packs = [];
    this.seq = 0;
    for (const s of this.sockets) s.link.close();
    this.sockets.length = 0;
  }

  /** Sends a live event to every open socket. */
  emit(eventType: string, data: unknown): void {
    for (const s of this.sockets) if (!s.link.closed) s.link.sendText(JSON.stringify({ event_type: eventType, data }));
  }

  upgrade(req: IncomingMessage, socket: Socket): boolean {
    const url = new URL(req.url ?? "/", "http://x");
    if (url.pathname !== "/api/v1/ws/events") return false;
    // The token comes in the Authorization field (from the desktop program), or from a plain
    // browser as its first message (the link keeps it with its texts); never in the address.
    const token = /^Bearer (.+)$/.exec(String(req.headers.authorization ?? ""))?.[1] ?? "";
    this.sockets.push({ link: new LiveLink(url, [], req, socket), token });
    return true;
  }

  private pack(id: string): Pack | undefined {
    return this.packs.find((p) => p.id === id);
  }

  private listed(p: Pack) {
    const { owner: _o, items: _i, ...rest } = p;
    void _o;
    void _i;
    return rest;
  }

  handle(r: AreaRequest): boolean {
    const { method, pathname: p, send } = r;
    const b = r.body;
    const bad = () => (send(422, { detail: "Unexpected request body" }), true);
    switch (`${method} ${p}`) {
      case "GET /navomer/knowledge/drive":
        if (this.afterResync && this.drive.status === "syncing") {
          this.drive = this.afterResync;
          this.afterResync = null;
        }
        send(200, this.drive);
        return true;
      case "POST /navomer/knowledge/drive/connect":
        if (!hasExactly(b, ["code", "code_verifier", "redirect_uri"])) return bad();
        if (!this.grantMatches(b.code, b.code_verifier, b.redirect_uri)) return send(400, { detail: "Google did not accept that sign-in" }), true;
        this.drive = { ...this.drive, connected: true, needs_reconnect: false, google_email: "ada.clinic@gmail.test" };
        send(200, this.drive);
        return true;
      case "POST /navomer/knowledge/drive/picker-session":
        if (!hasExactly(b, [])) return bad();
        if (!this.drive.connected) return send(409, { detail: "Connect Google Drive first" }), true;
        send(200, { path: `/drive/picker?session=ps${++this.pickerSessions}` });
        return true;
      case "POST /navomer/knowledge/drive/resync":
        if (!hasExactly(b, [])) return bad();
        this.drive = { ...this.drive, status: "syncing" };
        send(202, this.drive);
        return true;
      case "DELETE /navomer/knowledge/drive":
        this.drive = { available: true, connected: false, needs_reconnect: false, google_email: null, imported_count: 0, last_import: null };
        send(204);
        return true;
      case "GET /auth/ehr/links":
        send(200, { links: this.ehrLinks, active_link_id: this.activeLinkId });
        return true;
      case "POST /auth/ehr/link": {
        if (!hasExactly(b, ["email", "password", "region"]) || !["GB", "US", "IN"].includes(String(b.region))) return bad();
        if (b.password !== this.ehrPassword) return send(400, { detail: "The EHR did not accept that email and password." }), true;
        const link = { id: `el${++this.seq}`, region: String(b.region), ehr_name: "Harbour EHR", ehr_email: String(b.email), kb_shared: b.region === "GB" };
        this.ehrLinks.push(link);
        this.activeLinkId = link.id;
        send(201, link);
        return true;
      }
      case "GET /navomer/team-answers":
        send(200, { items: this.answers });
        return true;
      case "GET /navomer/packs/mine":
        send(200, { items: this.packs.filter((x) => x.owner === "me").map((x) => this.listed(x)) });
        return true;
      case "GET /navomer/packs":
        send(200, { items: this.packs.filter((x) => x.status === "published").map((x) => this.listed(x)) });
        return true;
      case "POST /navomer/packs": {
        if (!hasExactly(b, ["title", "subtitle"])) return bad();
        const pack: Pack = { id: `pk${++this.seq}`, title: String(b.title), subtitle: String(b.subtitle), status: "draft", item_count: 0, subscriber_count: 0, subscribed: false, owner: "me", items: [] };
        this.packs.push(pack);
        send(201, this.listed(pack));
        return true;
      }
    }
    let m = /^\/auth\/ehr\/link\/([^/]+)$/.exec(p);
    if (m && method === "DELETE") {
      const id = decodeURIComponent(m[1]);
      if (!this.ehrLinks.some((l) => l.id === id)) return send(404, { detail: "No such link" }), true;
      this.ehrLinks = this.ehrLinks.filter((l) => l.id !== id);
      if (this.activeLinkId === id) this.activeLinkId = null;
      send(204);
      return true;
    }
    m = /^\/navomer\/packs\/([^/]+)\/(items|publish|unpublish|subscribe)$/.exec(p);
    if (!m) return false;
    const pack = this.pack(decodeURIComponent(m[1]));
    if (!pack) return send(404, { detail: "No such pack" }), true;
    const own = pack.owner === "me";
    switch (`${method} ${m[2]}`) {
      case "POST items":
        if (!own || !hasExactly(b, ["team_answer_id"])) return bad();
        if (!this.answers.some((a) => a.id === b.team_answer_id)) return send(404, { detail: "No such answer" }), true;
        pack.items.push(String(b.team_answer_id));
        pack.item_count = pack.items.length;
        break;
      case "POST publish":
        if (!own || !hasExactly(b, [])) return bad();
        if (!pack.items.length) return send(409, { detail: "Add an answer before publishing" }), true;
        pack.status = "published";
        break;
      case "POST unpublish":
        if (!own || !hasExactly(b, [])) return bad();
        pack.status = "draft";
        break;
      case "POST subscribe":
      case "DELETE subscribe":
        if (own || pack.status !== "published") return send(409, { detail: "You cannot subscribe to this pack" }), true;
        pack.subscribed = method === "POST";
        pack.subscriber_count += method === "POST" ? 1 : -1;
        break;
      default:
        return false;
    }
    send(200, this.listed(pack));
    return true;
  }
}
