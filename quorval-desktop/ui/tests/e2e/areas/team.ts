// The clinic team, its invitations and permissions, the shared skills list and the clinic record,
// as the service answers the Settings page's Team and Clinic tabs.
import type { AreaRequest, StandInArea, StandInUser } from "../standIn";

export interface TeamMember {
  user_id: string;
  first_name: string;
  last_name: string;
  email: string;
  role: string;
}

/** True when `body` is an object with exactly these keys; the service refuses anything else. */
export function hasExactly(body: unknown, keys: string[]): body is Record<string, unknown> {
  if (typeof body !== "object" || body === null || Array.isArray(body)) return false;
  const got = Object.keys(body).sort();
  return got.length === keys.length && [...keys].sort().every((k, i) => k === got[i]);
}

export class TeamArea implements StandInArea {
  members: TeamMember[] = [];
  invites: { id: string; email: string; code: string | null; status: string; created_at: string; expires_at: string }[] = [];
  features: { key: string; label: string; description: string; enabled: boolean }[] = [];
  skills: { id: string; name: string; ehr_product: string; description: string; clinic_id: string | null }[] = [];
  report: Record<string, unknown> | null = null;
  /** Invitation tokens that accept, and team codes that join, with the team size after. */
  readonly tokens = new Set<string>();
  readonly codes = new Set<string>();
  /** The last uploaded logo: its field name, file name and byte count as the multipart body carried them. */
  logo: { field: string; filename: string; type: string; bytes: number } | null = null;
  failLogo = false;
  private seq = 0;

  reset(): void {
    this.members = [];
    this.invites = [];
    this.features = [];
    this.skills = [];
    this.report = null;
    this.tokens.clear();
    this.codes.clear();
    this.logo = null;
    this.failLogo = false;
    this.seq = 0;
  }

  private joinTeam(user: StandInUser): void {
    user.team = { role: "member", member_count: 3, features: null };
  }

  handle(r: AreaRequest): boolean | Promise<boolean> {
    const { method, pathname: p, send, user } = r;
    const b = r.body;
    const bad = () => send(422, { detail: "Unexpected request body" });
    const route = `${method} ${p}`;
    switch (route) {
      case "GET /team":
        send(200, { members: this.members });
        return true;
      case "GET /team/invites":
        send(200, { items: this.invites });
        return true;
      case "POST /team/invites": {
        if (!hasExactly(b, ["email", "role"]) || !["member", "staff"].includes(String(b.role))) return bad(), true;
        const invite = {
          id: `inv${++this.seq}`,
          email: String(b.email),
          code: `QV-${100 + this.seq}`,
          status: "pending",
          created_at: new Date().toISOString(),
          expires_at: new Date(Date.now() + 7 * 86400_000).toISOString(),
        };
        this.invites.push(invite);
        send(201, invite);
        return true;
      }
      case "GET /team/value-report":
        if (r.url.search !== "?days=30") return send(422, { detail: "days must be 30" }), true;
        this.report ? send(200, this.report) : send(404, { detail: "Not Found" });
        return true;
      case "GET /team/permissions":
        send(200, { features: this.features, can_manage: user.team?.role === "owner" || user.team?.role === "admin" });
        return true;
      case "PATCH /team/permissions": {
        if (!hasExactly(b, ["disabled"]) || !Array.isArray(b.disabled)) return bad(), true;
        const off = new Set(b.disabled as string[]);
        for (const f of this.features) f.enabled = !off.has(f.key);
        send(200, { features: this.features, can_manage: true });
        return true;
      }
      case "GET /skills":
        if (r.url.search !== "?page=1&page_size=100") return send(422, { detail: "Unexpected paging" }), true;
        send(200, { items: this.skills, total: this.skills.length });
        return true;
      case "POST /team/leave":
        if (!hasExactly(b, [])) return bad(), true;
        user.team = { role: "owner", member_count: 1, features: null };
        send(200, { ok: true });
        return true;
      case "POST /team/join":
        if (!hasExactly(b, ["code"])) return bad(), true;
        if (!this.codes.has(String(b.code))) return send(404, { detail: "That code is not in use" }), true;
        this.joinTeam(user);
        send(200, { ok: true });
        return true;
      case "PATCH /users/me/clinic": {
        if (!hasExactly(b, ["clinic_name", "street_address", "city", "state", "pincode"])) return bad(), true;
        const u = user as unknown as { clinic?: Record<string, unknown> };
        u.clinic = { ...(u.clinic ?? {}), ...b };
        send(200, u.clinic);
        return true;
      }
      case "POST /users/me/clinic/logo": {
        const type = String(r.req.headers["content-type"] ?? "");
        const part = /name="([^"]+)"; filename="([^"]*)"\r\nContent-Type: ([^\r]+)\r\n\r\n/.exec(r.text);
        if (!type.startsWith("multipart/form-data") || !part) return bad(), true;
        if (this.failLogo) return send(500, { detail: "Internal Server Error" }), true;
        const start = r.text.indexOf(part[0]) + part[0].length;
        const end = r.text.indexOf("\r\n--", start);
        this.logo = { field: part[1], filename: part[2], type: part[3], bytes: Buffer.byteLength(r.text.slice(start, end), "latin1") };
        const u = user as unknown as { clinic?: Record<string, unknown> };
        u.clinic = { ...(u.clinic ?? {}), logo_url: "/clinic-logo.png" };
        send(200, { logo_url: "/clinic-logo.png" });
        return true;
      }
    }
    let m = /^\/team\/invites\/([^/]+)(\/accept)?$/.exec(p);
    if (m) {
      const id = decodeURIComponent(m[1]);
      if (method === "DELETE" && !m[2]) {
        const invite = this.invites.find((i) => i.id === id);
        if (!invite) return send(404, { detail: "No such invite" }), true;
        invite.status = "revoked";
        send(204);
        return true;
      }
      if (method === "POST" && m[2]) {
        if (!hasExactly(b, [])) return bad(), true;
        if (!this.tokens.has(id)) return send(404, { detail: "This invitation is not valid" }), true;
        this.joinTeam(user);
        send(200, { ok: true });
        return true;
      }
      return false;
    }
    m = /^\/team\/members\/([^/]+)$/.exec(p);
    if (m) {
      const member = this.members.find((x) => x.user_id === decodeURIComponent(m![1]));
      if (!member) return send(404, { detail: "No such member" }), true;
      if (method === "PATCH") {
        if (!hasExactly(b, ["role"])) return bad(), true;
        member.role = String(b.role);
        send(200, member);
        return true;
      }
      if (method === "DELETE") {
        this.members = this.members.filter((x) => x !== member);
        send(204);
        return true;
      }
      return false;
    }
    m = /^\/skills\/([^/]+)\/share$/.exec(p);
    if (m && method === "POST") {
      const skill = this.skills.find((s) => s.id === decodeURIComponent(m![1]));
      if (!skill) return send(404, { detail: "No such skill" }), true;
      if (!hasExactly(b, ["shared"]) || typeof b.shared !== "boolean") return bad(), true;
      skill.clinic_id = b.shared ? "clinic-1" : null;
      send(200, skill);
      return true;
    }
    return false;
  }
}
