import type { AreaRequest, StandInArea } from "../standIn";

export interface StandInTemplate {
  id: string;
  name: string;
  content: string;
  category: string | null;
  description: string | null;
  is_system: boolean;
  owner: string | null;
}

/** Note templates: the built-in defaults plus each user's own. */
export class TemplatesArea implements StandInArea {
  templates: StandInTemplate[] = [];
  /** Answer the next save with this status and message instead of saving. */
  failNextSave: { status: number; detail: string } | null = null;
  private seq = 0;

  reset(): void {
    this.templates = [];
    this.failNextSave = null;
    this.seq = 0;
  }

  addDefault(t: Partial<StandInTemplate> & { name: string; content: string }): StandInTemplate {
    const full: StandInTemplate = { id: `sys${++this.seq}`, category: null, description: null, is_system: true, owner: null, ...t };
    this.templates.push(full);
    return full;
  }

  private view(t: StandInTemplate) {
    const { owner: _owner, ...rest } = t;
    void _owner;
    return rest;
  }

  handle(r: AreaRequest): boolean {
    if (r.pathname !== "/templates" && !r.pathname.startsWith("/templates/")) return false;
    const mine = (t: StandInTemplate) => t.is_system || t.owner === r.user.id;
    const b = (r.body ?? {}) as Record<string, unknown>;
    if (r.method === "GET" && r.pathname === "/templates") {
      const q = (r.url.searchParams.get("search") ?? "").toLowerCase();
      const list = this.templates.filter((t) => mine(t) && (!q || t.name.toLowerCase().includes(q) || t.content.toLowerCase().includes(q)));
      r.send(200, list.map((t) => this.view(t)));
      return true;
    }
    if (r.method === "POST" || r.method === "PATCH") {
      if (this.failNextSave) {
        const { status, detail } = this.failNextSave;
        this.failNextSave = null;
        r.send(status, { detail });
        return true;
      }
    }
    if (r.method === "POST" && r.pathname === "/templates") {
      const t: StandInTemplate = {
        id: `t${++this.seq}`,
        name: String(b.name),
        content: String(b.content),
        category: (b.category as string | null) ?? null,
        description: (b.description as string | null) ?? null,
        is_system: false,
        owner: r.user.id,
      };
      this.templates.push(t);
      r.send(201, this.view(t));
      return true;
    }
    const id = decodeURIComponent(r.pathname.slice("/templates/".length));
    const t = this.templates.find((x) => x.id === id && mine(x));
    if (!t) {
      r.send(404, { detail: "Template not found" });
      return true;
    }
    if (r.method === "GET") r.send(200, this.view(t));
    else if (r.method === "PATCH") {
      if (t.is_system) r.send(403, { detail: "Default templates cannot be changed" });
      else {
        Object.assign(t, { name: b.name, content: b.content, category: b.category ?? null, description: b.description ?? null });
        r.send(200, this.view(t));
      }
    } else r.send(405, { detail: "Method not allowed" });
    return true;
  }
}
