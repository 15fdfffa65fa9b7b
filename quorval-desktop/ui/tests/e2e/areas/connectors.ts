// The connections catalog, the clinic's MCP servers and their sign-ins, as the service answers them.
import type { AreaRequest, StandInArea } from "../standIn";
import { hasExactly as exactly } from "./team";

function defaultProviders(): Record<string, unknown>[] {
  return [{ kind: "slack", label: "Slack", fields: [{ key: "bot_token", label: "Bot token", secret: true }] }];
}

export class ConnectorsArea implements StandInArea {
  apps: Record<string, unknown>[] = [];
  servers: Record<string, unknown>[] = [];
  canManage = true;
  /** Authorize replies handed out, by app id, with the state each carried. */
  authorizations: { id: string; body: unknown; state: string }[] = [];
  secrets = new Map<string, string>();
  channels: Record<string, unknown>[] = [];
  deliveries: Record<string, unknown>[] = [];
  providers: Record<string, unknown>[] = defaultProviders();
  /** What the chat app says to the next credential save and check: "ok" or its error code. */
  credentialOutcome = "ok";
  verifyOutcome = "ok";
  /** The chat app's answer to a test message: sent at once, or queued behind its rate limit. */
  testOutcome: "sent" | "queued" = "sent";
  private seq = 0;

  reset(): void {
    this.apps = [];
    this.servers = [];
    this.canManage = true;
    this.authorizations = [];
    this.secrets.clear();
    this.channels = [];
    this.deliveries = [];
    this.providers = defaultProviders();
    this.credentialOutcome = "ok";
    this.verifyOutcome = "ok";
    this.testOutcome = "sent";
    this.seq = 0;
  }

  handle(r: AreaRequest): boolean {
    const { method, pathname: p, send } = r;
    const b = (r.body ?? {}) as Record<string, unknown>;
    if (method === "GET" && p === "/connections/catalog") {
      send(200, { categories: [{ id: "files", label: "Files" }, { id: "ref", label: "Reference" }], can_manage: this.canManage, apps: this.apps });
      return true;
    }
    if (method === "GET" && p === "/channels") {
      send(200, { providers: this.providers, channels: this.channels, can_manage: this.canManage });
      return true;
    }
    if (method === "POST" && p === "/channels") {
      if (!exactly(b, ["kind"]) || !this.providers.some((x) => x.kind === b.kind)) return send(422, { detail: "Unknown chat app" }), true;
      if (this.channels.some((c) => c.kind === b.kind)) return send(409, { detail: "That chat app is already connected" }), true;
      const label = String(this.providers.find((x) => x.kind === b.kind)!.label);
      const channel = { id: `chan${++this.seq}`, kind: b.kind, label, status: "pending", workspace: null, webhook_path: `/channels/hooks/${b.kind}-${this.seq}`, has_credentials: false, secret_hint: null, last_error: null, me: { linked: false }, links: [] };
      this.channels.push(channel);
      send(201, channel);
      return true;
    }
    const own = /^\/channels\/([^/]+)(?:\/(credentials|verify|test))?$/.exec(p);
    if (own) {
      const channel = this.channels.find((c) => c.id === own[1]);
      if (!channel) return send(404, { detail: "No such channel" }), true;
      const sub = own[2] ?? "";
      if (method === "POST" && sub === "credentials") {
        const provider = this.providers.find((x) => x.kind === channel.kind)!;
        const keys = (provider.fields as { key: string }[]).map((f) => f.key);
        const creds = b.credentials as Record<string, unknown> | undefined;
        if (!exactly(b, ["credentials"]) || typeof creds !== "object" || !creds || !Object.keys(creds).every((k) => keys.includes(k)))
          return send(422, { detail: "Unexpected credentials" }), true;
        if (this.credentialOutcome !== "ok") {
          const code = this.credentialOutcome;
          this.credentialOutcome = "ok";
          return send(400, { detail: `Slack refused those credentials (${code}).` }), true;
        }
        Object.assign(channel, { has_credentials: true, secret_hint: String(creds.bot_token ?? "").slice(-4) });
        send(200, channel);
      } else if (method === "POST" && sub === "verify") {
        if (r.text !== "") return send(422, { detail: "Unexpected body" }), true;
        if (this.verifyOutcome === "ok") Object.assign(channel, { status: "active", workspace: { name: "Riverside Clinic" }, last_error: null });
        else Object.assign(channel, { status: "error", last_error: this.verifyOutcome });
        send(200, channel);
      } else if (method === "POST" && sub === "test") {
        if (r.text !== "") return send(422, { detail: "Unexpected body" }), true;
        if (channel.status !== "active") return send(409, { detail: "Turn the channel on first." }), true;
        send(202, { status: this.testOutcome });
      } else if (method === "PATCH" && !sub) {
        if (!exactly(b, ["enabled"]) || typeof b.enabled !== "boolean") return send(422, { detail: "Unexpected body" }), true;
        channel.status = b.enabled ? "active" : "disabled";
        send(200, channel);
      } else if (method === "DELETE" && !sub) {
        this.channels = this.channels.filter((c) => c !== channel);
        send(204);
      } else return false;
      return true;
    }
    const clinic = /^\/connections\/([^/]+)\/clinic$/.exec(p);
    if (clinic && method === "PUT") {
      const app = this.apps.find((a) => a.id === clinic[1]);
      if (!app) return send(404, { detail: "Not in the catalogue" }), true;
      if (!this.canManage) return send(403, { detail: "Only a clinic owner or admin can change this." }), true;
      if (!exactly(b, ["enabled"]) || typeof b.enabled !== "boolean") return send(422, { detail: "Unexpected body" }), true;
      app.clinic_enabled = b.enabled;
      send(200, app);
      return true;
    }
    let m = /^\/channels\/([^/]+)\/(link|deliveries)(?:\/([^/]+)\/(resend|dismiss))?$/.exec(p);
    if (m) {
      const channel = this.channels.find((c) => c.id === m![1]);
      if (!channel) send(404, { detail: "No such channel" });
      else if (method === "DELETE" && m[2] === "link" && !m[3]) {
        channel.me = { linked: false };
        send(204);
      } else if (method === "GET" && m[2] === "deliveries" && !m[3]) {
        const status = r.url.searchParams.get("status");
        send(200, { deliveries: this.deliveries.filter((d) => d.status === status) });
      } else if (method === "POST" && m[3]) {
        const d = this.deliveries.find((x) => x.id === m![3]);
        if (!d) send(404, { detail: "No such message" });
        else {
          d.status = m[4] === "resend" ? "queued" : "cancelled";
          send(200, d);
        }
      } else return false;
      return true;
    }
    m = /^\/connections\/([^/]+)\/refresh$/.exec(p);
    if (m && method === "POST") {
      const app = this.apps.find((a) => a.id === m![1]);
      if (!app) send(404, { detail: "Not in the catalogue" });
      else {
        app.status = "connected";
        app.connection = { ...(app.connection as object), last_error: null };
        send(200, app);
      }
      return true;
    }
    m = /^\/connections\/([^/]+)\/(authorize|callback)$/.exec(p);
    if (m && method === "POST") {
      const app = this.apps.find((a) => a.id === m![1]);
      if (!app) send(404, { detail: "Not in the catalogue" });
      else if (m[2] === "authorize") {
        const state = `st-${++this.seq}`;
        this.authorizations.push({ id: String(app.id), body: b, state });
        send(200, { authorization_url: `https://vendor.test/oauth?state=${state}`, state, expires_at: new Date(Date.now() + 600_000).toISOString(), redirect: app.redirect ?? "loopback" });
      } else {
        const last = this.authorizations.filter((x) => x.id === app.id).at(-1);
        if (!last || b.state !== last.state) send(400, { detail: { code: "bad_state", message: "bad state" } });
        else {
          app.status = "connected";
          app.connection = { level: "read", connected_at: new Date().toISOString(), account: "ada@clinic.test" };
          send(200, {});
        }
      }
      return true;
    }
    if (method === "GET" && p === "/connectors") {
      send(200, { connectors: this.servers });
      return true;
    }
    if (method === "POST" && p === "/connectors") {
      const server = {
        id: `mcp${++this.seq}`,
        name: b.name,
        url: b.url,
        auth_kind: b.auth_kind,
        auth_header: b.auth_header,
        status: "pending",
        verified_at: null,
        has_secret: false,
        secret_hint: null,
        can_manage: true,
        tools: [],
      };
      this.servers.push(server);
      send(201, server);
      return true;
    }
    m = /^\/connectors\/([^/]+)(?:\/(.+))?$/.exec(p);
    if (m) {
      const server = this.servers.find((s) => s.id === m![1]);
      if (!server) {
        send(404, { detail: "No such server" });
        return true;
      }
      const sub = m[2] ?? "";
      if (method === "POST" && sub === "secret") {
        this.secrets.set(String(server.id), String(b.secret));
        Object.assign(server, { has_secret: true, secret_hint: String(b.secret).slice(-4) });
        send(200, server);
      } else if (method === "POST" && sub === "verify") {
        Object.assign(server, {
          status: "active",
          verified_at: new Date().toISOString(),
          tools: [
            { name: "lookup_result", title: "Look up a result", description: "Finds a lab result.", class: "read", effective_class: "read", suggested_class: "read", changed: false },
            { name: "order_test", title: "Order a test", description: "Orders a lab test.", class: "write", effective_class: "write", suggested_class: null, changed: false },
          ],
        });
        send(200, server);
      } else if (method === "PUT" && sub === "tool-policies") {
        const policies = (b.policies ?? {}) as Record<string, string>;
        for (const t of server.tools as Record<string, unknown>[]) if (policies[String(t.name)]) t.class = t.effective_class = policies[String(t.name)];
        send(200, server);
      } else return false;
      return true;
    }
    return false;
  }
}
