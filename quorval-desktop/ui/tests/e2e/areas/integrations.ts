// The rest of a connected application's settings: its address, app sign-in with the sign-in
// browser, its knowledge (manual entries, ingest from an address, delete) and its removal. The
// list itself and the API connection are the stand-in's own routes.
import type { AreaRequest, ServiceStandIn, StandInArea } from "../standIn";
import { solidPng } from "./browser";
import { hasExactly } from "./team";

export interface KnowledgeItem {
  id: string;
  title: string;
  kind: string;
  status: string;
  source_url: string | null;
  success_count: number;
  body?: string;
}

export class IntegrationsArea implements StandInArea {
  /** Knowledge items by integration id. */
  readonly knowledge = new Map<string, KnowledgeItem[]>();
  /** Sign-in browser sessions: session id → integration id, and whether the browser was handed back. */
  readonly signIns = new Map<string, { integration: string; handedBack: boolean }>();
  /** The login the sign-in browser leaves saved when it is handed back. */
  signInSucceeds = true;
  /** Ingest replies by address; an address not named here fails with "Not found (404)". */
  readonly pages = new Map<string, { items: KnowledgeItem[]; report: Record<string, unknown>[] }>();
  private readonly frame = solidPng(64, 40);
  private seq = 0;

  constructor(private readonly service: ServiceStandIn) {}

  reset(): void {
    this.knowledge.clear();
    this.signIns.clear();
    this.signInSucceeds = true;
    this.pages.clear();
    this.seq = 0;
  }

  private integration(id: string): Record<string, unknown> | undefined {
    return this.service.integrations.find((i) => i.id === id);
  }

  handle(r: AreaRequest): boolean {
    const { method, pathname: p, send } = r;
    const b = r.body;
    const bad = () => (send(422, { detail: "Unexpected request body" }), true);

    let m = /^\/integrations\/knowledge\/([^/]+)$/.exec(p);
    if (m && method === "DELETE") {
      const id = decodeURIComponent(m[1]);
      for (const [k, items] of this.knowledge) {
        if (items.some((x) => x.id === id)) {
          this.knowledge.set(k, items.filter((x) => x.id !== id));
          send(204);
          return true;
        }
      }
      send(404, { detail: "No such knowledge item" });
      return true;
    }

    m = /^\/harness\/sessions\/([^/]+)\/browser\/(frame|takeover)$/.exec(p);
    if (m && this.signIns.has(m[1])) {
      const session = this.signIns.get(m[1])!;
      if (m[2] === "frame" && method === "GET") {
        if (session.handedBack) return send(404, { detail: "No page" }), true;
        r.res.writeHead(200, { "Content-Type": "image/png", "X-Browser-Url": encodeURIComponent("https://portal.oryx.test/login"), "X-Browser-Title": "Sign in", "X-Browser-Tab": "1/1" });
        r.res.end(this.frame);
        return true;
      }
      if (m[2] === "takeover" && method === "POST") {
        if (!hasExactly(b, ["active"]) || b.active !== false) return bad();
        session.handedBack = true;
        const integration = this.integration(session.integration);
        if (integration && this.signInSucceeds) integration.has_saved_login = true;
        send(200, { active: false, resumed: false, input_events: 0 });
        return true;
      }
      return false;
    }

    m = /^\/integrations\/([^/]+)(?:\/(login|knowledge|knowledge\/ingest-url))?$/.exec(p);
    if (!m) return false;
    const id = decodeURIComponent(m[1]);
    const integration = this.integration(id);
    if (!integration) return send(404, { detail: "Not Found" }), true;
    const items = this.knowledge.get(id) ?? [];
    switch (`${method} ${m[2] ?? ""}`) {
      case "PATCH ":
        if (!hasExactly(b, ["app_url"])) return bad();
        integration.base_url = b.app_url;
        send(200, { integration });
        return true;
      case "DELETE ":
        this.service.integrations = this.service.integrations.filter((i) => i !== integration);
        this.knowledge.delete(id);
        send(204);
        return true;
      case "POST login": {
        if (r.text !== "") return bad();
        const session = `signin${++this.seq}`;
        this.signIns.set(session, { integration: id, handedBack: false });
        send(201, { session_id: session });
        return true;
      }
      case "DELETE login":
        integration.has_saved_login = false;
        send(200, { has_saved_login: false });
        return true;
      case "GET knowledge":
        send(200, { items: items.map(({ body: _b, ...x }) => (void _b, x)) });
        return true;
      case "POST knowledge": {
        const keys = hasExactly(b, ["kind", "title", "body"]) || hasExactly(b, ["kind", "title", "body", "source_url"]);
        if (!keys || !["article", "clinic_note", "recipe"].includes(String(b!.kind)) || String(b!.title).length > 200) return bad();
        const body = b as Record<string, unknown>;
        const item: KnowledgeItem = {
          id: `kn${++this.seq}`,
          kind: String(body.kind),
          title: String(body.title),
          body: String(body.body),
          status: "draft",
          source_url: typeof body.source_url === "string" ? body.source_url : null,
          success_count: 0,
        };
        this.knowledge.set(id, [...items, item]);
        send(201, { item });
        return true;
      }
      case "POST knowledge/ingest-url": {
        if (!hasExactly(b, ["url"])) return bad();
        const page = this.pages.get(String(b.url));
        if (!page) return send(422, { detail: "Not found (404)" }), true;
        this.knowledge.set(id, [...items, ...page.items]);
        send(200, page);
        return true;
      }
    }
    return false;
  }
}
