// A stand-in for the desktop program: the page-side runtime object and the program's side of
// the commands, including the loopback OAuth listener and a scripted "browser" that consents.
import { createHash } from "node:crypto";
import { createServer, request, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import type { Page } from "playwright-core";
import { WebSocket as WsClient, type RawData } from "ws";
import type { ServiceStandIn } from "./standIn";

export const googleAuthEndpoint = "https://accounts.google.com/o/oauth2/v2/auth";

/** Runs in the page before any of its scripts; forwards commands to `__standInDesktop`. */
function pageRuntime() {
  type Handler = (e: { event: string; payload: unknown; windowLabel: string }) => void;
  const listeners = new Map<number, { event: string; handler: Handler }>();
  const channels = new Map<number, (m: unknown) => void>();
  let nextId = 1;
  const w = window as unknown as Record<string, unknown>;
  const b64 = (bytes: Uint8Array) => {
    let s = "";
    for (const x of bytes) s += String.fromCharCode(x);
    return btoa(s);
  };
  const channelOf = (arg: unknown) => channels.get(Number(String(arg).slice("__CHANNEL__:".length)));
  const emit = (event: string, payload: unknown) => {
    for (const l of listeners.values()) if (l.event === event) l.handler({ event, payload, windowLabel: "main" });
  };
  async function httpFetch(args: Record<string, unknown>) {
    const r = args.request as { method: string; url: string; headers: [string, string][]; body: string | null };
    const channel = channelOf(args.onEvent)!;
    const body = r.body ? Uint8Array.from(atob(r.body), (c) => c.charCodeAt(0)) : undefined;
    const res = await fetch(r.url, { method: r.method, headers: r.headers, body });
    const headers: [string, string][] = [];
    res.headers.forEach((v, k) => headers.push([k, v]));
    void (async () => {
      const reader = res.body?.getReader();
      if (!reader) return channel({ kind: "end" });
      try {
        for (;;) {
          const { done, value } = await reader.read();
          if (done) break;
          channel({ kind: "chunk", data: b64(value) });
        }
      } catch (e) {
        // A body cut short is an error, as the program's HTTP side reports it.
        return channel({ kind: "error", message: String(e) });
      }
      channel({ kind: "end" });
    })();
    return { rid: nextId++, status: res.status, statusText: res.statusText, headers };
  }
  w.__standInEmit = emit;
  w.__standInChannel = (id: number, message: unknown) => channels.get(id)?.(message);
  w.__standInListening = (event: string) => [...listeners.values()].some((l) => l.event === event);
  w.__QUORVAL_DESKTOP__ = true;
  w.__QUORVAL_INTERNALS__ = {
    windowLabel: "main",
    async invoke(command: string, args: Record<string, unknown>) {
      if (command === "plugin:http|fetch") {
        try {
          return await httpFetch(args);
        } catch (e) {
          throw String(e);
        }
      }
      if (command === "plugin:event|emit") return emit(String(args.event), args.payload);
      if (command === "plugin:updater|download_and_install") {
        const forwardDownload = w.__standInDesktop as (c: string, a: string) => Promise<{ ok: boolean; value?: unknown; error?: string }>;
        const reply = await forwardDownload(command, "{}");
        const script = (reply.value ?? { events: [] }) as { events: unknown[]; error?: string };
        const channel = channelOf(args.onEvent);
        for (const e of script.events) channel?.(e);
        if (!reply.ok) throw reply.error;
        if (script.error) throw script.error;
        return null;
      }
      const forward = w.__standInDesktop as (c: string, a: string) => Promise<{ ok: boolean; value?: unknown; error?: string }>;
      const reply = await forward(command, JSON.stringify(args ?? {}));
      if (!reply.ok) throw reply.error;
      return reply.value ?? null;
    },
    async listen(event: string, handler: Handler) {
      const id = nextId++;
      listeners.set(id, { event, handler });
      return id;
    },
    async unlisten(_event: string, id: number) {
      listeners.delete(id);
    },
    createChannel(onMessage: (m: unknown) => void) {
      const id = nextId++;
      channels.set(id, onMessage);
      return id;
    },
    closeChannel(id: number) {
      channels.delete(id);
    },
  };
}

export interface StandInWorkerStatus {
  state: string;
  device_id: string | null;
  user_id: string | null;
  base_url: string | null;
  transport: string | null;
  paused: boolean;
  running: { task_id: string; kind: string; bot_name: string | null; started_at: string | null }[];
  queue: number;
  capabilities: string[];
  extension: string;
  last_error: string | null;
  preferences: Record<string, boolean>;
  folder_grants: { id: string; name: string }[];
}

export function signedOutWorker(): StandInWorkerStatus {
  return {
    state: "signed_out",
    device_id: null,
    user_id: null,
    base_url: null,
    transport: null,
    paused: false,
    running: [],
    queue: 0,
    capabilities: [],
    extension: "needs_chrome",
    last_error: null,
    preferences: { background_mode: false, autostart: false, notifications: true, notification_details: true, keep_awake: false },
    folder_grants: [],
  };
}

export class DesktopStandIn {
  /** The device worker as the program would report it; every change is sent as "worker://status". */
  worker: StandInWorkerStatus = signedOutWorker();
  /** Tasks waiting for the user's consent, by task id. */
  readonly consents = new Set<string>();
  /** What the folder picker answers next: a folder name, or null when the user cancels. */
  nextFolder: string | null = null;
  /** The updater: the found update, and the progress events and outcome of its install. */
  update: { version: string; body?: string } | null = null;
  install: { events: unknown[]; error?: string } = {
    events: [
      { event: "Started", data: { contentLength: 200 } },
      { event: "Progress", data: { chunkLength: 100 } },
      { event: "Progress", data: { chunkLength: 100 } },
      { event: "Finished" },
    ],
  };
  /**
   * The operator journal's uncertain writes, as `operator_uncertain_attempts` lists them; `journalFault`
   * makes that read fail with its text. A reconcile takes the evidence as the program does: a write
   * seen or not seen on a complete look at the right chart ends the attempt (its verdict kept in
   * `reconciled`), anything less leaves it uncertain with the evidence.
   */
  uncertainAttempts: Record<string, unknown>[] = [];
  journalFault: string | null = null;
  readonly reconciled: { attemptId: string; verdict: string; evidence: Record<string, unknown> }[] = [];
  /** Commands answered by a test or an area's own stand-in, before the built-in ones. */
  readonly handlers = new Map<string, (args: Record<string, unknown>) => unknown>();
  private page: Page | undefined;
  private grantSeq = 0;
  readonly appData: Record<string, unknown> = {};
  readonly credentials: Record<string, unknown> = {};
  readonly logs: { level: string; message: string }[] = [];
  readonly calls: { command: string; args: Record<string, unknown> }[] = [];
  /** What the scripted user does in the system browser when the consent page opens. */
  consent: "approve" | "ignore" = "approve";
  private listener: Server | undefined;
  private waiting: { resolve(code: string): void; reject(e: string): void } | undefined;
  private pendingCode: string | undefined;
  private challenge: string | undefined;
  private issuedCode: string | undefined;
  private redirectUri: string | undefined;

  constructor(
    private readonly service: ServiceStandIn,
    private readonly google: { clientId: string; email: string },
  ) {}

  async attach(page: Page): Promise<void> {
    this.page = page;
    await page.exposeFunction("__standInDesktop", async (command: string, argsJson: string) => {
      const args = JSON.parse(argsJson) as Record<string, unknown>;
      this.calls.push({ command, args });
      try {
        return { ok: true, value: await this.command(command, args) };
      } catch (e) {
        return { ok: false, error: typeof e === "string" ? e : String(e) };
      }
    });
    await page.addInitScript(pageRuntime);
  }

  /**
   * Sends a desktop event to the page, as the program does. The page subscribes a moment after it
   * draws, and an event sent before that is lost, as from the program: so it waits until the page
   * listens, and fails if it never does.
   */
  async emit(event: string, payload: unknown): Promise<void> {
    await this.page!.waitForFunction(
      (e) => (window as unknown as { __standInListening(e: string): boolean }).__standInListening(e),
      event,
      { timeout: 10000, polling: 50 },
    ).catch(() => {
      throw new Error(`nothing in the page listens to ${event}`);
    });
    await this.page!.evaluate(
      ([e, p]) => (window as unknown as { __standInEmit(e: string, p: unknown): void }).__standInEmit(e as string, p),
      [event, payload] as const,
    );
  }

  private async changeWorker(update: Partial<StandInWorkerStatus>): Promise<null> {
    this.worker = { ...this.worker, ...update };
    await this.emit("worker://status", this.worker);
    return null;
  }

  async close(): Promise<void> {
    for (const s of this.sockets.values()) s.ws.terminate();
    this.sockets.clear();
    await new Promise<void>((r) => (this.listener ? this.listener.close(() => r()) : r()));
  }

  /** The page's sockets, opened here as the program opens them: the credential in the upgrade's Authorization field. */
  readonly socketUpgrades: { url: string; authorization: string | null; protocols: string[] }[] = [];
  private readonly sockets = new Map<number, { ws: WsClient; chain: Promise<unknown> }>();
  private nextSid = 1;

  private toChannel(entry: { chain: Promise<unknown> }, channel: number, message: unknown): void {
    entry.chain = entry.chain.then(() =>
      this.page
        ?.evaluate(([id, m]) => (window as unknown as { __standInChannel(i: number, m: unknown): void }).__standInChannel(id as number, m), [channel, message] as const)
        .catch(() => undefined),
    );
  }

  private socketConnect(args: Record<string, unknown>): Promise<{ sid: number }> {
    const url = String(args.url);
    if (/[?&]token=/.test(url)) return Promise.reject("The connection's address carries a credential; it goes in its authorization.");
    const channel = Number(String(args.onEvent).slice("__CHANNEL__:".length));
    const protocols = Array.isArray(args.protocols) ? args.protocols.map(String) : [];
    const authorization = typeof args.authorization === "string" ? args.authorization : null;
    this.socketUpgrades.push({ url, authorization, protocols });
    const ws = new WsClient(url, protocols, authorization ? { headers: { Authorization: authorization } } : {});
    const entry = { ws, chain: Promise.resolve() as Promise<unknown> };
    return new Promise((resolve, reject) => {
      let opened = false;
      ws.on("unexpected-response", (_req, res) => {
        const sentence = `The server refused the WebSocket upgrade with status ${res.statusCode}.`;
        this.toChannel(entry, channel, { kind: "closed", code: 1006, reason: "", error: sentence });
        ws.terminate();
        reject(sentence);
      });
      ws.on("error", (e) => {
        if (opened) return;
        this.toChannel(entry, channel, { kind: "closed", code: 1006, reason: "", error: e.message });
        reject(e.message);
      });
      ws.on("open", () => {
        opened = true;
        const sid = this.nextSid++;
        this.sockets.set(sid, entry);
        ws.on("message", (data: RawData, isBinary: boolean) => {
          const bytes = Buffer.isBuffer(data) ? data : Array.isArray(data) ? Buffer.concat(data) : Buffer.from(data);
          this.toChannel(entry, channel, isBinary ? { kind: "message", binary: bytes.toString("base64") } : { kind: "message", text: bytes.toString("utf8") });
        });
        ws.on("close", (code: number, reason: Buffer) => {
          this.sockets.delete(sid);
          this.toChannel(entry, channel, { kind: "closed", code, reason: reason.toString("utf8") });
        });
        resolve({ sid });
      });
    });
  }

  private async command(command: string, args: Record<string, unknown>): Promise<unknown> {
    const handler = this.handlers.get(command);
    if (handler) return await handler(args);
    switch (command) {
      case "plugin:websocket|connect":
        return this.socketConnect(args);
      case "plugin:websocket|send": {
        const entry = this.sockets.get(Number(args.sid));
        if (!entry) throw "The connection is not open.";
        entry.ws.send(typeof args.text === "string" ? args.text : Buffer.from(String(args.binary), "base64"));
        return null;
      }
      case "plugin:websocket|close":
        this.sockets.get(Number(args.sid))?.ws.close(typeof args.code === "number" ? args.code : undefined, typeof args.reason === "string" ? args.reason : undefined);
        return null;
      case "plugin:store|get":
        return this.appData[String(args.key)] ?? null;
      case "plugin:store|set":
        this.appData[String(args.key)] = args.value;
        return null;
      case "plugin:store|delete":
        delete this.appData[String(args.key)];
        return null;
      case "plugin:credentials|get":
        return this.credentials[String(args.key)] ?? null;
      case "plugin:credentials|set":
        this.credentials[String(args.key)] = args.value;
        return null;
      case "plugin:credentials|delete":
        delete this.credentials[String(args.key)];
        return null;
      case "plugin:log|log":
        this.logs.push({ level: String(args.level), message: String(args.message) });
        return null;
      case "plugin:window|labels":
        return ["main", "scribe-widget", "teach-hud"];
      case "plugin:window|state":
        return { maximized: false, fullscreen: false };
      case "plugin:window|is_minimized":
        return false;
      case "plugin:opener|open_url":
        return this.openUrl(String(args.url));
      case "window_material":
        return "none";
      case "set_tray_menu":
        return null;
      case "worker_status":
        return this.worker;
      case "worker_sign_out":
        return this.changeWorker({ ...signedOutWorker(), preferences: this.worker.preferences });
      case "worker_set_credential": {
        for (const k of ["baseUrl", "deviceId", "deviceToken", "userId"])
          if (typeof args[k] !== "string" || !args[k]) throw `The device credential is missing ${k}.`;
        return this.changeWorker({
          state: "online",
          base_url: String(args.baseUrl),
          device_id: String(args.deviceId),
          user_id: String(args.userId),
          transport: "websocket",
          capabilities: ["document.ocr"],
        });
      }
      case "worker_pause":
        return this.changeWorker({ state: "paused", paused: true });
      case "worker_resume":
        return this.changeWorker({ state: "online", paused: false });
      case "worker_emergency_stop":
        this.consents.clear();
        await this.changeWorker({ state: "paused", paused: true, running: [] });
        await this.emit("worker://event", { kind: "stopped", source: "desktop" });
        return null;
      case "worker_drain":
        return null;
      case "worker_set_preferences":
        return this.changeWorker({ preferences: { ...this.worker.preferences, ...(args.preferences as Record<string, boolean>) } });
      case "worker_grant_folder": {
        if (this.nextFolder === null) return null;
        const grant = { id: `g${++this.grantSeq}`, name: this.nextFolder };
        await this.changeWorker({ folder_grants: [...this.worker.folder_grants, grant] });
        return grant;
      }
      case "worker_revoke_folder":
        return this.changeWorker({ folder_grants: this.worker.folder_grants.filter((g) => g.id !== args.grantId) });
      case "worker_operator_update":
        if (!this.consents.delete(String(args.taskId))) throw "No task is waiting for consent under that id.";
        return null;
      case "operator_uncertain_attempts":
        if (this.journalFault) throw this.journalFault;
        return this.uncertainAttempts;
      case "operator_reconcile_attempt":
        return this.reconcile(String(args.attemptId), (args.evidence ?? {}) as Record<string, unknown>);
      case "plugin:app|version":
        return "1.4.0";
      case "plugin:updater|check":
        return this.update;
      case "plugin:updater|download_and_install":
        return this.install;
      case "plugin:process|restart":
        return null;
      case "oauth_start":
        return this.oauthStart();
      case "oauth_wait":
        return this.oauthWait(args);
      case "oauth_cancel":
        this.waiting?.reject("sign-in was cancelled");
        this.waiting = undefined;
        return null;
      case "oauth_exchange":
        return this.exchange(args);
      default:
        if (command.startsWith("plugin:window|") || command.startsWith("plugin:notification|")) return null;
        throw `Unknown command ${command}`;
    }
  }

  private expectedState: string | undefined;

  private reconcile(attemptId: string, e: Record<string, unknown>): string {
    if (this.journalFault) throw this.journalFault;
    const attempt = this.uncertainAttempts.find((a) => a.attempt_id === attemptId);
    if (!attempt) throw "only an uncertain action can be reconciled";
    const verdict =
      !e.patient_matches || e.contradictory_candidate
        ? "ambiguous"
        : e.resulting_ehr_id || (e.exact_effect_visible && e.matching_author && e.matching_time_window)
          ? "committed"
          : e.exact_effect_visible || !e.scan_complete
            ? "ambiguous"
            : "not_committed";
    this.reconciled.push({ attemptId, verdict, evidence: e });
    if (verdict === "ambiguous") attempt.evidence = e;
    else this.uncertainAttempts = this.uncertainAttempts.filter((a) => a !== attempt);
    return verdict;
  }

  private async oauthStart(): Promise<number> {
    await this.close();
    this.pendingCode = undefined;
    const server = createServer((req, res) => {
      const url = new URL(req.url ?? "/", "http://127.0.0.1");
      const code = url.searchParams.get("code");
      // As the desktop does: only the redirect that carries the attempt's state ends the wait.
      if (url.pathname !== "/" || !this.expectedState || url.searchParams.get("state") !== this.expectedState) {
        res.writeHead(404, { Connection: "close" });
        res.end();
        return;
      }
      res.writeHead(200, { "Content-Type": "text/html", Connection: "close" });
      res.end("<h1>Signed in</h1><p>You're signed in</p><p>Return to the Quorval app to continue.</p>");
      if (!code) return;
      if (this.waiting) this.waiting.resolve(code);
      else this.pendingCode = code;
      this.waiting = undefined;
    });
    this.listener = server;
    await new Promise<void>((r) => server.listen(0, "127.0.0.1", r));
    return (server.address() as AddressInfo).port;
  }

  /** The desktop's wait: it takes the attempt's state and starts the browser on the consent page itself. */
  private oauthWait(args: Record<string, unknown>): Promise<string> {
    if (!this.listener) return Promise.reject("sign-in was not started");
    this.expectedState = typeof args.state === "string" ? args.state : undefined;
    if (typeof args.consentUrl === "string") this.openUrl(args.consentUrl);
    if (this.pendingCode) return Promise.resolve(this.pendingCode);
    return new Promise((resolve, reject) => (this.waiting = { resolve, reject }));
  }

  /** The user's browser: Google's consent page, then its redirect to the loopback address. */
  private openUrl(url: string): null {
    if (!url.startsWith(googleAuthEndpoint + "?")) return null;
    const q = new URL(url).searchParams;
    if (q.get("client_id") !== this.google.clientId || q.get("code_challenge_method") !== "S256") return null;
    this.challenge = q.get("code_challenge") ?? undefined;
    this.redirectUri = q.get("redirect_uri") ?? undefined;
    this.issuedCode = `code-${Date.now()}`;
    if (this.consent === "approve") {
      const target = new URL(this.redirectUri!);
      target.searchParams.set("code", this.issuedCode);
      target.searchParams.set("state", q.get("state") ?? "");
      setTimeout(() => request(target, (res) => res.resume()).end(), 50);
    }
    return null;
  }

  /**
   * Whether a service that exchanges the code itself (Google Drive) would get a token: the code
   * Google issued, the verifier of its challenge and the same redirect address.
   */
  grantMatches(code: unknown, verifier: unknown, redirectUri: unknown): boolean {
    const digest = createHash("sha256").update(String(verifier)).digest("base64url");
    return code === this.issuedCode && digest === this.challenge && redirectUri === this.redirectUri;
  }

  private exchange(args: Record<string, unknown>): string {
    const digest = createHash("sha256").update(String(args.codeVerifier)).digest("base64url");
    if (args.code !== this.issuedCode) throw "invalid_grant";
    if (digest !== this.challenge) throw "PKCE verification failed";
    if (args.redirectUri !== this.redirectUri) throw "redirect_uri_mismatch";
    if (args.clientId !== this.google.clientId || "clientSecret" in args) throw "invalid_client";
    const token = `ya29.${Date.now()}`;
    this.service.googleAccessTokens.set(token, this.google.email);
    return token;
  }
}
