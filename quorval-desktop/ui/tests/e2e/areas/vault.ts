// Saved site logins as the service stores them: the list (and whether it can store at all), new
// logins, edits and removal. Passwords and authenticator secrets are kept apart and never listed.
import type { AreaRequest, ServiceStandIn, StandInArea } from "../standIn";

export class VaultArea implements StandInArea {
  /** False as a service without an encryption key: it lists, but refuses to store. */
  storable = true;
  readonly totpSecrets = new Map<string, string>();
  private seq = 0;

  constructor(private readonly service: ServiceStandIn) {}

  reset(): void {
    this.storable = true;
    this.totpSecrets.clear();
    this.seq = 0;
  }

  handle(r: AreaRequest): boolean {
    const { method, pathname: p, send } = r;
    const b = r.body as Record<string, unknown>;
    const bad = () => (send(422, { detail: "Unexpected request body" }), true);
    const svc = this.service;
    if (p === "/site-logins" && method === "GET") {
      send(200, { logins: svc.siteLogins, storable: this.storable });
      return true;
    }
    const fields = (extra: string[], optional: string[]) => {
      const keys = Object.keys(b ?? {});
      const base = ["label", "url", "username", "hints", ...extra];
      return typeof b === "object" && b !== null && base.every((k) => k in b) && keys.every((k) => base.includes(k) || optional.includes(k));
    };
    const hint = (password: string) => "••••" + password.slice(-2);
    if (p === "/site-logins" && method === "POST") {
      if (!fields(["password"], ["totp_secret"]) || !b.password) return bad();
      if (!this.storable) return send(503, { detail: "This server cannot store credentials" }), true;
      const login = {
        id: `l${++this.seq}`,
        label: String(b.label),
        slug: String(b.label).toLowerCase().replace(/[^a-z0-9]+/g, "-").replace(/^-+|-+$/g, ""),
        url: String(b.url),
        username: String(b.username),
        password_hint: hint(String(b.password)),
        has_totp: typeof b.totp_secret === "string",
        hints: String(b.hints),
        last_used_at: null,
      };
      svc.siteLogins.push(login);
      svc.sitePasswords.set(login.id, String(b.password));
      if (typeof b.totp_secret === "string") this.totpSecrets.set(login.id, b.totp_secret);
      send(201, login);
      return true;
    }
    const m = /^\/site-logins\/([^/]+)$/.exec(p);
    if (!m || m[1] === "import") return false;
    const login = svc.siteLogins.find((l) => l.id === decodeURIComponent(m[1]));
    if (!login) return send(404, { detail: "No such sign-in" }), true;
    if (method === "PUT") {
      if (!fields(["clear_totp"], ["password", "totp_secret"]) || typeof b.clear_totp !== "boolean" || b.password === "") return bad();
      if (b.clear_totp && "totp_secret" in b) return send(422, { detail: "Either clear the secret or give a new one" }), true;
      Object.assign(login, { label: String(b.label), url: String(b.url), username: String(b.username), hints: String(b.hints) });
      if (typeof b.password === "string") {
        svc.sitePasswords.set(login.id, b.password);
        login.password_hint = hint(b.password);
      }
      if (b.clear_totp) this.totpSecrets.delete(login.id);
      if (typeof b.totp_secret === "string") this.totpSecrets.set(login.id, b.totp_secret);
      login.has_totp = this.totpSecrets.has(login.id);
      send(200, login);
      return true;
    }
    if (method === "DELETE") {
      svc.siteLogins = svc.siteLogins.filter((l) => l !== login);
      svc.sitePasswords.delete(login.id);
      send(204);
      return true;
    }
    return false;
  }
}
