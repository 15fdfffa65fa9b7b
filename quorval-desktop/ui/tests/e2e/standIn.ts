// A stand-in for the service's web API, serving the built page on the same origin.
import { randomBytes } from "node:crypto";
import { createServer, type IncomingMessage, type Server, type ServerResponse } from "node:http";
import { readFile } from "node:fs/promises";
import { extname, join, normalize } from "node:path";
import type { AddressInfo, Socket } from "node:net";

export interface StandInUser {
  id: string;
  email: string;
  password: string;
  first_name: string | null;
  last_name: string | null;
  registration_status: string;
  team: { role: string | null; member_count: number; features: Record<string, boolean> | null } | null;
}

export interface RecordedRequest {
  method: string;
  path: string;
  headers: Record<string, string | string[] | undefined>;
  body: unknown;
}

/** One signed-in API request, as an area of the stand-in sees it. */
export interface AreaRequest {
  req: IncomingMessage;
  res: ServerResponse;
  url: URL;
  method: string;
  /** The path below /api/v1, without the query. */
  pathname: string;
  /** The parsed JSON body, or the raw text when it is not JSON. */
  body: unknown;
  text: string;
  user: StandInUser;
  send(status: number, payload?: unknown): void;
}

/** How often an open event stream carries a comment, as the service's streams do, so a quiet stream is not taken for a stalled one. */
export const streamKeepAliveMs = 15_000;

/** Opens a server-sent event stream: the head, an opening comment, then a comment every `streamKeepAliveMs` until it closes. */
export function openEventStream(res: ServerResponse): void {
  res.writeHead(200, { "Content-Type": "text/event-stream", "Cache-Control": "no-cache" });
  res.write(": open\n\n");
  const timer = setInterval(() => {
    if (!res.writableEnded && !res.destroyed) res.write(": keep-alive\n\n");
  }, streamKeepAliveMs);
  timer.unref();
  res.on("close", () => clearInterval(timer));
}

/**
 * A part of the service's API kept in its own file: `handle` answers what it knows and returns
 * true, `reset` clears its state between tests, `upgrade` may take a WebSocket upgrade.
 */
export interface StandInArea {
  handle(r: AreaRequest): boolean | Promise<boolean>;
  reset?(): void;
  upgrade?(req: IncomingMessage, socket: Socket, head: Buffer): boolean;
}

const types: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript",
  ".css": "text/css",
  ".png": "image/png",
  ".svg": "image/svg+xml",
  ".woff2": "font/woff2",
};

export class ServiceStandIn {
  readonly users = new Map<string, StandInUser>();
  readonly tokens = new Map<string, string>(); // token -> user id
  readonly requests: RecordedRequest[] = [];
  /** Every API request gets 503, as when the service is unavailable behind its gateway. */
  down = false;
  /** Overrides by "METHOD /path": a status and body to answer instead. */
  readonly overrides = new Map<string, { status: number; body: unknown }>();
  /** Requests by "METHOD /path" kept waiting until `hold`'s release runs (a write still in flight). */
  private readonly holds = new Map<string, Promise<void>>();
  /** "METHOD /path" whose next answer is lost: the request is done, then its connection is cut. */
  private readonly lostReplies = new Set<string>();
  /**
   * Writes sent with an "Idempotency-Key", by user and key: the request they stand for and the
   * answer it got (null while it runs, or when it failed and may be made again).
   */
  private readonly idempotent = new Map<string, { request: string; answer: Promise<{ status: number; payload: unknown } | null> }>();
  googleAccessTokens = new Map<string, string>(); // access token -> email
  readonly resetTokens = new Set<string>();
  resetEmail = "";
  /** Computers registered for device work, by id. */
  readonly devices = new Map<string, { id: string; name: string; online: boolean; is_default: boolean; user_id: string }>();
  /** The clinic's chat channels; `me.linked` says whether the signed-in user has linked their account. */
  channels: { id: string; kind: string; label: string; status: string; workspace: { name: string } | null; me: { linked: boolean } }[] = [];
  readonly linkCodes = new Map<string, string>(); // code -> channel id
  /** Standing permissions and earned-trust offers; null answers 404, as a service without them. */
  permissions: { id: string; action_class: string; source: string; granted_at: string; scope: unknown }[] | null = null;
  suggestions: { action_class: string; streak: number; evidence: { decided_at: string }[] }[] = [];
  /** Saved site logins as the service lists them; passwords are kept apart and never listed. */
  siteLogins: { id: string; label: string; slug: string; url: string; username: string; password_hint: string; has_totp: boolean; hints: string; last_used_at: string | null }[] = [];
  readonly sitePasswords = new Map<string, string>();
  /** Answer the import of this many rows, then fail the next one. */
  failImportAfter: number | null = null;
  contacts: { id: string; label: string; version: number; values: Record<string, string> }[] = [];
  /** The team's knowledge documents; uploads land here as "pending". */
  documents: { id: string; title: string; size_bytes: number; status: string; source: string; uploader_name: string; uploaded_by: string; created_at: string }[] = [];
  /** Connected clinical applications; `apiKeys` holds the keys apart, as the service keeps them. */
  integrations: Record<string, unknown>[] = [];
  readonly apiKeys = new Map<string, string>();
  teamCodes = new Map<string, { team_name: string; admin_first_name: string | null; email_hint: string | null }>();
  /**
   * Sees every request first (the page's files and the API alike); answers it and returns true, or
   * leaves it to the routes below. A runnable stand-in hangs its own endpoints here.
   */
  before: ((req: IncomingMessage, res: ServerResponse, url: URL) => boolean | Promise<boolean>) | undefined;
  private readonly areas: StandInArea[] = [];
  private server: Server | undefined;
  private sockets = new Set<Socket>();
  /** Decides whether a connection is served, once, before its first request is; unset, every one is. */
  admit: ((socket: Socket) => Promise<boolean>) | undefined;
  private admissions = new WeakMap<Socket, Promise<boolean>>();

  private admitted(socket: Socket): Promise<boolean> {
    if (!this.admit) return Promise.resolve(true);
    let decided = this.admissions.get(socket);
    if (!decided) {
      decided = this.admit(socket).catch(() => false);
      this.admissions.set(socket, decided);
    }
    return decided;
  }
  private seq = 0;

  constructor(private readonly distDir: string) {}

  get origin(): string {
    const addr = this.server!.address() as AddressInfo;
    return `http://127.0.0.1:${addr.port}`;
  }

  addUser(user: Partial<StandInUser> & { email: string; password: string }): StandInUser {
    const full: StandInUser = {
      id: `u${++this.seq}`,
      first_name: "Ada",
      last_name: "Lovelace",
      registration_status: "complete",
      team: { role: "owner", member_count: 1, features: null },
      ...user,
    };
    this.users.set(full.id, full);
    return full;
  }

  /** A session token no one can guess from another (they used to count up per user). */
  issueToken(userId: string): string {
    ++this.seq; // the ids handed out after it stay as they were
    const token = `tok-${randomBytes(24).toString("base64url")}`;
    this.tokens.set(token, userId);
    return token;
  }

  /** Adds an area of the API; signed-in requests reach it before the built-in routes. */
  use<A extends StandInArea>(area: A): A {
    this.areas.push(area);
    return area;
  }

  /** Keeps every "METHOD /path" request waiting, received but not answered, until the release runs. */
  hold(route: string): () => void {
    let release!: () => void;
    const held = new Promise<void>((r) => (release = r));
    this.holds.set(route, held);
    return () => {
      if (this.holds.get(route) === held) this.holds.delete(route);
      release();
    };
  }

  /** The next "METHOD /path" request is done as usual, but its answer never reaches the page. */
  loseNextReply(route: string): void {
    this.lostReplies.add(route);
  }

  count(method: string, path: string): number {
    return this.requests.filter((r) => r.method === method && r.path === path).length;
  }

  reset(): void {
    this.users.clear();
    this.tokens.clear();
    this.requests.length = 0;
    this.overrides.clear();
    this.holds.clear();
    this.lostReplies.clear();
    this.idempotent.clear();
    this.googleAccessTokens.clear();
    this.teamCodes.clear();
    this.devices.clear();
    this.channels = [];
    this.linkCodes.clear();
    this.permissions = null;
    this.siteLogins = [];
    this.sitePasswords.clear();
    this.failImportAfter = null;
    this.contacts = [];
    this.documents = [];
    this.integrations = [];
    this.apiKeys.clear();
    this.suggestions = [];
    this.resetTokens.clear();
    this.down = false;
    for (const a of this.areas) a.reset?.();
  }

  /** Listens on 127.0.0.1, on `port` when given, else on a free one. */
  async start(port = 0): Promise<void> {
    // A request that trips a route (a malformed escape in its path, say) gets a 500, not the process.
    this.server = createServer((req, res) =>
      this.admitted(req.socket)
        .then((ok) => (ok ? this.handle(req, res) : void req.socket.destroy()))
        .catch(() => {
          if (!res.headersSent) res.writeHead(500, { "Content-Type": "application/json" });
          res.end(JSON.stringify({ detail: "Internal Server Error" }));
        }),
    );
    this.server.on("connection", (s) => {
      this.sockets.add(s);
      s.on("close", () => this.sockets.delete(s));
    });
    // Sockets no area takes (the live-event socket among them) are refused.
    this.server.on("upgrade", (req, socket, head) => {
      // Node's own error handler leaves the socket with the upgrade. A peer that resets it (a client
      // that gave up on a refused upgrade) would otherwise throw out of the process and cut every
      // other connection with it; the socket just ends.
      socket.on("error", () => socket.destroy());
      // A fault in an area's upgrade costs that socket alone (said on stderr), as a request's costs
      // it a 500: an unhandled rejection would end the process and every connection of the run.
      void this.admitted(socket as Socket)
        .then((ok) => {
          if (!ok || this.halted) return void socket.destroy();
          if (!this.areas.some((a) => a.upgrade?.(req, socket as Socket, head))) socket.destroy();
        })
        .catch((error: unknown) => {
          // The path only: a query may carry a session token.
          process.stderr.write(`stand-in: the upgrade of ${(req.url ?? "?").split("?")[0]} failed: ${String(error)}\n`);
          socket.destroy();
        });
    });
    await new Promise<void>((resolve, reject) => {
      this.server!.once("error", reject);
      this.server!.listen(port, "127.0.0.1", () => {
        this.server!.off("error", reject);
        resolve();
      });
    });
  }

  async stop(): Promise<void> {
    for (const s of this.sockets) s.destroy();
    await new Promise<void>((resolve) => this.server?.close(() => resolve()));
  }

  /** Set by `halt`: the service's connections are cut and refused until `restart`. */
  private halted = false;

  /**
   * The service process goes away: its connections drop and new ones are cut until `restart`. The
   * page's own files stay served, as the program serves them from itself and not from the service.
   */
  async halt(): Promise<void> {
    this.halted = true;
    for (const s of this.sockets) s.destroy();
  }

  /** Comes back on the same address, with the same data, as a restarted service would. */
  async restart(): Promise<void> {
    this.halted = false;
  }

  private async handle(req: IncomingMessage, res: ServerResponse): Promise<void> {
    const url = new URL(req.url ?? "/", "http://x");
    if (url.pathname.startsWith("/api/v1/") && this.halted) return void req.socket.destroy();
    if (this.before && (await this.before(req, res, url))) return;
    if (url.pathname.startsWith("/api/v1/")) return this.api(req, res, url);
    if (url.pathname === "/__blank") {
      // An empty page on this origin, for clearing its storage between tests.
      res.writeHead(200, { "Content-Type": types[".html"] });
      res.end("<!doctype html><title>blank</title>");
      return;
    }
    const rel = normalize(url.pathname).replace(/^\/+/, "");
    const file = rel && !rel.includes("..") ? join(this.distDir, rel) : join(this.distDir, "index.html");
    try {
      const data = await readFile(file);
      res.writeHead(200, { "Content-Type": types[extname(file)] ?? "application/octet-stream" });
      res.end(data);
    } catch {
      res.writeHead(200, { "Content-Type": types[".html"] });
      res.end(await readFile(join(this.distDir, "index.html")));
    }
  }

  private userFor(req: IncomingMessage): StandInUser | undefined {
    const auth = req.headers.authorization ?? "";
    const token = auth.startsWith("Bearer ") ? auth.slice(7) : "";
    const id = this.tokens.get(token);
    return id ? this.users.get(id) : undefined;
  }

  /**
   * A write with an "Idempotency-Key", as the service takes one: a repeat of the same request with
   * the same key gets the first one's answer and is not done again (a retry after a lost reply);
   * the same key with another request is refused. Only a successful answer is kept, so a request
   * that failed may be made again with its key. Returns the `send` that keeps the answer, or null
   * when the request was answered here.
   */
  private async idempotently(
    user: StandInUser,
    key: string,
    request: string,
    res: ServerResponse,
    send: (status: number, payload?: unknown) => void,
  ): Promise<((status: number, payload?: unknown) => void) | null> {
    if (!key || key.length > 255) {
      send(422, { detail: "An Idempotency-Key is 1 to 255 characters long." });
      return null;
    }
    const id = user.id + "\n" + key;
    const earlier = this.idempotent.get(id);
    if (earlier && earlier.request !== request) {
      send(422, { detail: "This Idempotency-Key was already used for a different request. Send a new key with a new request." });
      return null;
    }
    const first = earlier ? await earlier.answer : null;
    if (first) {
      send(first.status, first.payload);
      return null;
    }
    let settle!: (answer: { status: number; payload: unknown } | null) => void;
    const answer = new Promise<{ status: number; payload: unknown } | null>((r) => (settle = r));
    const entry = { request, answer };
    this.idempotent.set(id, entry);
    let settled = false;
    const done = (kept: { status: number; payload: unknown } | null) => {
      if (settled) return;
      settled = true;
      if (!kept && this.idempotent.get(id) === entry) this.idempotent.delete(id);
      settle(kept);
    };
    // An answer written past `send` (a stream) is not kept: a repeat is done again.
    res.on("close", () => done(null));
    return (status, payload) => {
      done(status >= 200 && status < 300 ? { status, payload } : null);
      send(status, payload);
    };
  }

  private async api(req: IncomingMessage, res: ServerResponse, url: URL): Promise<void> {
    const chunks: Buffer[] = [];
    for await (const c of req) chunks.push(c as Buffer);
    const text = Buffer.concat(chunks).toString("utf8");
    let body: unknown = undefined;
    try {
      body = text ? JSON.parse(text) : undefined;
    } catch {
      body = text;
    }
    const path = url.pathname.slice("/api/v1".length) + url.search;
    const pathname = url.pathname.slice("/api/v1".length);
    this.requests.push({ method: req.method ?? "GET", path: pathname, headers: req.headers, body });
    if (this.down) {
      res.writeHead(503, { "Content-Type": "text/html" });
      res.end("<h1>Service Unavailable</h1>");
      return;
    }
    const route = `${req.method} ${pathname}`;
    let send = (status: number, payload?: unknown): void => {
      if (this.lostReplies.delete(route)) {
        // The answer starts and is cut: a browser retries a request on a reused connection that
        // closes before any answer by itself, so the loss must come after the first bytes.
        res.writeHead(status, { "Content-Type": "application/json", "Content-Length": "4096" });
        res.write("{");
        setTimeout(() => res.destroy(), 20);
        return;
      }
      if (payload === undefined) {
        res.writeHead(status);
        res.end();
        return;
      }
      res.writeHead(status, { "Content-Type": "application/json" });
      res.end(JSON.stringify(payload));
    };
    const held = this.holds.get(`${req.method} ${pathname}`);
    if (held) await held;
    const override = this.overrides.get(`${req.method} ${pathname}`);
    if (override) return send(override.status, override.body);

    const b = (body ?? {}) as Record<string, unknown>;
    switch (route) {
      // What a front of the service and the page's reachability probe ask: no session needed.
      case "GET /health":
        return send(200, { status: "ok" });
      case "POST /auth/login": {
        const user = [...this.users.values()].find((u) => u.email === b.email && u.password === b.password);
        if (!user) return send(401, { detail: "Incorrect email or password" });
        return send(200, { session_token: this.issueToken(user.id) });
      }
      case "POST /auth/register": {
        if ([...this.users.values()].some((u) => u.email === b.email))
          return send(409, { detail: { code: "email_taken", message: "An account with this email already exists" } });
        const profile = (b.profile ?? {}) as Record<string, string | null>;
        const user = this.addUser({
          email: String(b.email),
          password: String(b.password),
          first_name: profile.first_name ?? null,
          last_name: profile.last_name ?? null,
          team: b.team_code ? { role: "member", member_count: 3, features: null } : { role: "owner", member_count: 1, features: null },
        });
        return send(200, { session_token: this.issueToken(user.id) });
      }
      case "POST /auth/google/verify": {
        const email = this.googleAccessTokens.get(String(b.token));
        if (!email) return send(401, { detail: "Google sign-in could not be verified" });
        let user = [...this.users.values()].find((u) => u.email === email);
        user ??= this.addUser({ email, password: "" });
        return send(200, { session_token: this.issueToken(user.id) });
      }
      case "POST /auth/password/reset":
        return send(200, { ok: true });
      case "POST /auth/password/reset/confirm":
        if (!this.resetTokens.has(String(b.token))) return send(400, { detail: "This reset link has expired" });
        this.resetTokens.delete(String(b.token));
        for (const u of this.users.values()) if (u.email === this.resetEmail) u.password = String(b.new_password);
        return send(200, { ok: true });
      case "POST /auth/logout": {
        const auth = String(req.headers.authorization ?? "").slice(7);
        this.tokens.delete(auth);
        return send(204);
      }
    }
    if (req.method === "GET" && pathname.startsWith("/team/code/")) {
      const code = decodeURIComponent(pathname.slice("/team/code/".length));
      const team = this.teamCodes.get(code);
      return team ? send(200, team) : send(404, { detail: "No team uses that code" });
    }
    // The program's update check is a plain GET without a credential (the package's signature is
    // what is trusted); the stand-in has no newer version to offer.
    if (req.method === "GET" && /^\/desktop-updates\/[^/]+\/[^/]+\/[^/]+$/.test(pathname)) return send(204);
    const user = this.userFor(req);
    if (!user) return send(401, { detail: "Not authenticated" });
    const key = req.headers["idempotency-key"];
    if (typeof key === "string" && ["POST", "PUT", "PATCH"].includes(req.method ?? "")) {
      const kept = await this.idempotently(user, key, `${route}${url.search}\n${text}`, res, send);
      if (kept === null) return;
      send = kept;
    }
    for (const area of this.areas) {
      if (await area.handle({ req, res, url, method: req.method ?? "GET", pathname, body, text, user, send })) return;
    }
    switch (route) {
      case "GET /auth/me": {
        const { password: _password, ...rest } = user;
        void _password;
        return send(200, rest);
      }
      case "PATCH /auth/onboarding":
        user.registration_status = "complete";
        return send(200, { ok: true });
      case "GET /plavex/capabilities":
        return send(200, { features: { bots: true, routines: true, rooms: true, teach: true, search: false } });
      case "GET /bots":
        return send(200, { bots: [{ id: "b1", name: "Riley", title: "Front desk", status: "active" }] });
      case "GET /rooms":
        return send(200, { rooms: [] });
      case "GET /routines":
        return send(200, { routines: [] });
      case "GET /harness/teach/preflight":
        return send(200, { max_duration_ms: 900000, max_origins: 12 });
      case "GET /connectors":
        return send(200, { connectors: [] });
      case "GET /channels":
        return send(200, { providers: [], channels: this.channels, can_manage: false });
      case "GET /navomer/knowledge/documents":
        return send(200, {
          documents: this.documents,
          limits: { allowed_extensions: [".pdf", ".docx", ".md", ".txt"], max_file_bytes: 10 * 1024 * 1024, max_documents: 10 },
        });
      case "POST /navomer/knowledge/documents": {
        const name = /filename="([^"]*)"/.exec(text)?.[1] ?? "upload";
        const size = text.length;
        this.documents.push({
          id: `k${++this.seq}`,
          title: name,
          size_bytes: size,
          status: "pending",
          source: "upload",
          uploader_name: user.first_name ?? "",
          uploaded_by: user.id,
          created_at: new Date().toISOString(),
        });
        return send(201, this.documents.at(-1));
      }
      case "GET /integrations":
        return send(200, {
          integrations: this.integrations,
          vendors: { quorval_ehr: "Quorval EHR", emis_web: "EMIS Web", oryx: "Oryx" },
          api_keys_supported: true,
        });
      case "POST /integrations": {
        const vendor = String(b.vendor);
        const desktop = vendor === "emis_web";
        const integration = {
          id: `i${++this.seq}`,
          label: String(b.label ?? (vendor === "emis_web" ? "EMIS Web" : vendor)),
          mention_slug: vendor.replace(/_/g, "-"),
          vendor,
          vendor_label: vendor === "emis_web" ? "EMIS Web" : "Quorval EHR",
          status: "connected",
          api_connected: false,
          access: desktop ? "desktop" : "web",
          base_url: b.app_url ?? null,
          fhir_base_url: null,
          has_api_key: false,
          api_key_hint: null,
          api_key_set_at: null,
          has_saved_login: false,
        };
        this.integrations.push(integration);
        const urls = Array.isArray(b.knowledge_urls) ? (b.knowledge_urls as string[]) : [];
        return send(201, {
          integration,
          ingested: urls.map((u) => (u.includes("missing") ? { url: u, ok: false, error: "Not found (404)" } : { url: u, ok: true, title: "Booking recalls" })),
        });
      }
      case "GET /site-logins":
        return send(200, { logins: this.siteLogins, storable: true });
      case "POST /site-logins/import": {
        if (this.failImportAfter !== null && this.failImportAfter-- <= 0) {
          this.failImportAfter = null;
          return send(502, { detail: "Bad gateway" });
        }
        const origin = new URL(String(b.url)).origin;
        const found = this.siteLogins.find((l) => new URL(l.url).origin === origin && l.username === b.username);
        if (found) return send(200, { created: false, login: found });
        const login = {
          id: `l${++this.seq}`,
          label: String(b.label),
          slug: String(b.label).toLowerCase().replace(/[^a-z0-9]+/g, "-").replace(/^-+|-+$/g, ""),
          url: String(b.url),
          username: String(b.username),
          password_hint: "••••" + String(b.password).slice(-2).replace(/./g, "•"),
          has_totp: false,
          hints: "",
          last_used_at: null,
        };
        this.siteLogins.push(login);
        this.sitePasswords.set(login.id, String(b.password));
        return send(201, { created: true, login });
      }
      case "GET /vault/contacts":
        return send(200, { contacts: this.contacts.map(({ id, label, version }) => ({ id, label, version })), storable: true });
      case "POST /vault/contacts": {
        const contact = { id: `c${++this.seq}`, label: String(b.label), version: 1, values: b.values as Record<string, string> };
        this.contacts.push(contact);
        return send(201, { id: contact.id, label: contact.label, version: 1 });
      }
      case "GET /harness/permissions":
        return this.permissions ? send(200, { permissions: this.permissions }) : send(404, { detail: "Not Found" });
      case "GET /harness/permissions/suggestions":
        return this.permissions ? send(200, { suggestions: this.suggestions, threshold: 5 }) : send(404, { detail: "Not Found" });
      case "POST /harness/permissions": {
        if (!this.permissions) return send(404, { detail: "Not Found" });
        const granted = { id: `p${++this.seq}`, action_class: String(b.action_class), source: "trust_ramp_offer", granted_at: new Date().toISOString(), scope: b.scope ?? null };
        this.permissions.push(granted);
        this.suggestions = this.suggestions.filter((x) => x.action_class !== granted.action_class);
        return send(201, granted);
      }
      case "GET /consultations":
        return send(200, { items: [{ id: "c1", title: "" }] });
      case "GET /navomer/conversations":
        return send(200, { items: [{ id: "n1", title: "Asthma follow-up" }] });
      case "GET /plavex/search/capabilities":
        return send(200, { kinds: ["conversation"] });
      case "POST /devices": {
        const id = `d${++this.seq}`;
        this.devices.set(id, { id, name: String(b.name), online: true, is_default: this.devices.size === 0, user_id: user.id });
        return send(201, { device_id: id, device_token: `qdt_${id}_${"x".repeat(32)}` });
      }
      case "GET /devices":
        return send(200, {
          devices: [...this.devices.values()].filter((d) => d.user_id === user.id).map(({ user_id: _u, ...d }) => (void _u, d)),
        });
      case "PATCH /users/me/profile":
        for (const k of ["first_name", "last_name", "gender", "provider_id"]) if (k in b) (user as unknown as Record<string, unknown>)[k] = b[k];
        return send(200, { ok: true });
    }
    const channel = /^\/channels\/([^/]+)\/(link-code|link)$/.exec(pathname);
    if (channel) {
      const found = this.channels.find((c) => c.id === decodeURIComponent(channel[1]));
      if (!found) return send(404, { detail: "Not Found" });
      if (req.method === "POST" && channel[2] === "link-code") {
        const code = `LINK-${++this.seq}`;
        this.linkCodes.set(code, found.id);
        return send(200, { code, expires_at: new Date(Date.now() + 10 * 60_000).toISOString() });
      }
      if (req.method === "DELETE" && channel[2] === "link") {
        found.me = { linked: false };
        return send(204);
      }
    }
    if (req.method === "DELETE" && pathname.startsWith("/harness/permissions/") && this.permissions) {
      const id = decodeURIComponent(pathname.slice("/harness/permissions/".length));
      this.permissions = this.permissions.filter((p) => p.id !== id);
      return send(204);
    }
    const integration = /^\/integrations\/([^/]+)\/(api-connection|knowledge)$/.exec(pathname);
    if (integration) {
      const found = this.integrations.find((i) => i.id === integration[1]);
      if (!found) return send(404, { detail: "Not Found" });
      if (integration[2] === "knowledge" && req.method === "GET") return send(200, { items: [] });
      if (integration[2] === "api-connection" && req.method === "PUT") {
        found.fhir_base_url = b.fhir_base_url ?? null;
        if (typeof b.api_key === "string") {
          this.apiKeys.set(String(found.id), b.api_key);
          Object.assign(found, { has_api_key: true, api_key_hint: "…" + b.api_key.slice(-4), api_key_set_at: new Date().toISOString() });
        } else if (b.api_key === null) {
          this.apiKeys.delete(String(found.id));
          Object.assign(found, { has_api_key: false, api_key_hint: null, api_key_set_at: null });
        }
        found.api_connected = !!found.fhir_base_url && found.has_api_key === true;
        return send(200, { integration: found });
      }
    }
    if (pathname.startsWith("/vault/contacts/")) {
      const contact = this.contacts.find((c) => c.id === decodeURIComponent(pathname.slice("/vault/contacts/".length)));
      if (!contact) return send(404, { detail: "Not Found" });
      if (req.method === "GET") return send(200, contact);
      if (req.method === "PUT") {
        if (b.expected_version !== contact.version) return send(409, { detail: "This contact changed" });
        Object.assign(contact, { label: String(b.label), values: b.values, version: contact.version + 1 });
        return send(200, { id: contact.id, label: contact.label, version: contact.version });
      }
      if (req.method === "DELETE") {
        if (Number(url.searchParams.get("expected_version")) !== contact.version) return send(409, { detail: "This contact changed" });
        this.contacts = this.contacts.filter((c) => c !== contact);
        return send(204);
      }
    }
    if (pathname.startsWith("/devices/")) {
      const id = decodeURIComponent(pathname.slice("/devices/".length));
      const device = this.devices.get(id);
      if (!device || device.user_id !== user.id) return send(404, { detail: "Not Found" });
      if (req.method === "PATCH") {
        device.name = String(b.name);
        return send(200, { id, name: device.name, online: device.online, is_default: device.is_default });
      }
      if (req.method === "DELETE") {
        this.devices.delete(id);
        return send(204);
      }
    }
    void path;
    return send(404, { detail: "Not Found" });
  }
}
