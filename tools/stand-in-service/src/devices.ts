// The device side of the service: registration from the page, the device API under
// /api/v1/devices/, the gateway WebSocket and the long poll, with tasks handed out to a registered
// device and every report kept with its exact body.
import { randomBytes } from "node:crypto";
import type { IncomingMessage, ServerResponse } from "node:http";
import type { Socket } from "node:net";
import type { AreaRequest, StandInArea } from "../../../quorval-desktop/ui/tests/e2e/standIn";
import {
  checkShape,
  claimBody,
  clientFrames,
  gatewayHello,
  heartbeatBody,
  parseStrict,
  pollRequest,
  registrationBody,
  reportBodies,
  type Order,
  type Shape,
} from "./records";
import { acceptUpgrade, refuseUpgrade, ServerSocket } from "./websocket";

/** Notes on a request for the log: why it was refused, or what it did. */
export const notes = new WeakMap<IncomingMessage, string>();

export const heartbeatSeconds = 30;
const gatewayMaxMessage = 65536;
const maxBody = 1 << 20;
const helloDeadlineMs = 15000;
const longestPollWaitS = 25;

export interface Device {
  id: string;
  token: string;
  user_id: string;
  name: string;
  platform: string;
  app_version: string;
  registered_at: string;
  revoked: boolean;
  /** What the device's last hello said, with when it came and over which transport. */
  last_hello: { at: string; transport: string; hello: unknown } | null;
  capabilities: string[];
  /** Tasks the device said it was recovering from its ledger, as each hello reported them. */
  recovery_notes: { at: string; task_id: string; phase: string; task_state: string | null }[];
  /** Client frames the device sent after its hello, in order. */
  frames: { at: string; frame: unknown }[];
  link_events: { at: string; event: string }[];
}

interface Link {
  transport: "websocket" | "long_poll";
  socket?: ServerSocket;
  /** Long poll: frames waiting for the next poll, and the poll held open for them. */
  queued: unknown[];
  waiting?: () => void;
  lastSeen: number;
  /** A stalled link neither reads nor answers: frames from the device are ignored, none is sent. */
  stalled?: boolean;
  /** The poll held open now, so a reset can cut its connection. */
  held?: ServerResponse;
}

/** A fault the control side asked for, applied to the device's link or to its next requests. */
export type Fault =
  | { fault: "close"; code: number }
  | { fault: "reset" }
  | { fault: "stall" }
  | { fault: "http_status"; status: number; count: number }
  | { fault: "refuse_upgrade"; status: number; count: number };

const faultKeys: Record<string, string[]> = {
  close: ["code"],
  reset: [],
  stall: [],
  http_status: ["count", "status"],
  refuse_upgrade: ["count", "status"],
};

/** The fault request checked as strictly as the device's own records; a sentence when refused. */
export function checkFault(body: unknown): { device_id?: string; fault: Fault } | string {
  if (typeof body !== "object" || body === null || Array.isArray(body)) return "the fault is not an object";
  const b = body as Record<string, unknown>;
  if (typeof b.fault !== "string" || !(b.fault in faultKeys)) return `fault must be one of ${Object.keys(faultKeys).join(", ")}`;
  const allowed = new Set(["fault", "device_id", ...faultKeys[b.fault]]);
  for (const k of Object.keys(b)) if (!allowed.has(k)) return `the ${b.fault} fault has no field ${k}`;
  for (const k of faultKeys[b.fault]) if (!(k in b)) return `the ${b.fault} fault needs ${k}`;
  if (b.device_id !== undefined && typeof b.device_id !== "string") return "device_id must be a text";
  const int = (v: unknown, lo: number, hi: number) => typeof v === "number" && Number.isInteger(v) && v >= lo && v <= hi;
  // Codes a server may send in a close frame: the registered ones a peer may use, and the private range.
  if (b.fault === "close" && !(int(b.code, 1000, 4999) && ![1004, 1005, 1006, 1015].includes(b.code as number))) {
    return "code must be a close code a server may send (1000-4999, not 1004-1006 or 1015)";
  }
  if ((b.fault === "http_status" || b.fault === "refuse_upgrade") && !int(b.status, 400, 599)) return "status must be an error status, 400-599";
  if ((b.fault === "http_status" || b.fault === "refuse_upgrade") && !int(b.count, 1, 1000)) return "count must be a whole number from 1 to 1000";
  const { device_id, ...fault } = b;
  return { device_id: device_id as string | undefined, fault: fault as unknown as Fault };
}

export interface Task {
  id: string;
  kind: string;
  payload: unknown;
  device_id: string | null;
  bot: { id: string; name: string } | null;
  lease_ttl_s: number;
  /** How long a lease lasts here unrenewed, in ms: lease_ttl_s unless a test on a sped-up clock says. */
  lease_expiry_ms: number;
  created_at: string;
  state: "pending" | "leased" | "recovering" | "completed" | "failed";
  lease_token: string | null;
  /** When the lease runs out unless renewed (ms since the epoch); 0 while not leased. */
  lease_until: number;
  handed_out: number;
  /** How many times a lease ran out unrenewed and the task went back to pending. */
  expired: number;
  cancel_requested: boolean;
}

export interface Report {
  at: string;
  device_id: string;
  task_id: string;
  action: string;
  /** The request body exactly as it arrived. */
  body: string;
  status: number;
}

/** A path segment decoded, or null for a malformed escape. */
function segment(raw: string): string | null {
  try {
    return decodeURIComponent(raw);
  } catch {
    return null;
  }
}

function secret(prefix: string, bytes = 24): string {
  return prefix + randomBytes(bytes).toString("base64url");
}

function send(res: ServerResponse, status: number, payload?: unknown): void {
  if (payload === undefined) {
    res.writeHead(status);
    res.end();
    return;
  }
  res.writeHead(status, { "Content-Type": "application/json" });
  res.end(JSON.stringify(payload));
}

export async function readBody(req: IncomingMessage): Promise<string | null> {
  const chunks: Buffer[] = [];
  let size = 0;
  for await (const c of req) {
    size += (c as Buffer).length;
    if (size > maxBody) return null;
    chunks.push(c as Buffer);
  }
  return Buffer.concat(chunks).toString("utf8");
}

export class DeviceArea implements StandInArea {
  readonly devices = new Map<string, Device>();
  readonly tasks: Task[] = [];
  readonly reports: Report[] = [];
  private readonly links = new Map<string, Link>();
  private seq = 0;
  /** Statuses owed to a device's next API requests, and to its next gateway upgrades, in order. */
  private readonly owedStatuses = new Map<string, number[]>();
  private readonly owedUpgrades = new Map<string, number[]>();
  private readonly sweep: ReturnType<typeof setInterval>;

  /** `registered`: a device was added or removed, for whoever keeps the state on disk. */
  constructor(
    private readonly mirror: Map<string, { id: string; name: string; online: boolean; is_default: boolean; user_id: string }>,
    private readonly changed: () => void,
  ) {
    // A link that stays silent past twice the heartbeat plus 15 s is gone, as the device sees it too;
    // a lease not renewed in its time runs out.
    this.sweep = setInterval(() => {
      this.dropSilent();
      this.expireLeases();
    }, 1000);
    this.sweep.unref();
  }

  restore(devices: Device[]): void {
    for (const d of devices) {
      this.devices.set(d.id, d);
      if (!d.revoked) this.mirror.set(d.id, { id: d.id, name: d.name, online: false, is_default: this.mirror.size === 0, user_id: d.user_id });
    }
    for (const d of devices) this.seq = Math.max(this.seq, Number(d.id.replace(/\D/g, "")) || 0);
  }

  linkState(id: string): { up: boolean; transport: string | null } {
    const link = this.links.get(id);
    return { up: !!link, transport: link?.transport ?? null };
  }

  // --- the page's registration (signed in with the session) ----------------------------------

  handle(r: AreaRequest): boolean {
    if (r.method === "POST" && r.pathname === "/devices") {
      const fault = parseStrict(r.text || "null");
      const shapeFault = "fault" in fault ? fault.fault : checkShape(fault.value, registrationBody, "the registration", "any");
      if (shapeFault) {
        notes.set(r.req, `refused: ${shapeFault}`);
        r.send(422, { detail: shapeFault });
        return true;
      }
      const b = (fault as { value: Record<string, string> }).value;
      const id = `dev${++this.seq}`;
      const device: Device = {
        id,
        // The shape the program checks: "qvd1_", a short upper-case region tag, "_", 32 random bytes.
        token: secret("qvd1_LNX_", 32),
        user_id: r.user.id,
        name: b.name,
        platform: b.platform,
        app_version: b.app_version,
        registered_at: new Date().toISOString(),
        revoked: false,
        last_hello: null,
        capabilities: [],
        recovery_notes: [],
        frames: [],
        link_events: [],
      };
      this.devices.set(id, device);
      this.mirror.set(id, { id, name: device.name, online: false, is_default: this.mirror.size === 0, user_id: r.user.id });
      notes.set(r.req, `registered ${id}`);
      this.changed();
      r.send(201, { device_id: id, device_token: device.token });
      return true;
    }
    const one = /^\/devices\/([^/]+)$/.exec(r.pathname);
    if (one && r.method === "DELETE") {
      const device = this.devices.get(segment(one[1]) ?? "");
      if (!device || device.user_id !== r.user.id || device.revoked) return false;
      device.revoked = true;
      this.mirror.delete(device.id);
      // The device learns at once: its link closes as revoked.
      this.links.get(device.id)?.socket?.close(4403, "revoked");
      this.endLink(device, "revoked from the page");
      this.changed();
      r.send(204);
      return true;
    }
    return false;
  }

  // --- the device API (the device credential) -------------------------------------------------

  /** Takes the device's own requests; the page's requests under /devices go on to `handle`. */
  async deviceRequest(req: IncomingMessage, res: ServerResponse, url: URL): Promise<boolean> {
    const path = url.pathname;
    const poll = path === "/api/v1/devices/poll";
    const task = /^\/api\/v1\/devices\/([^/]+)\/tasks\/(claim|([^/]+)\/(heartbeat|complete|fail|yield))$/.exec(path);
    const auth = String(req.headers.authorization ?? "");
    if (!poll && !task && !auth.startsWith("Device ")) return false;
    const refuse = (status: number, why: string, detail = why) => {
      notes.set(req, `refused: ${why}`);
      send(res, status, { detail });
      return true;
    };
    if (req.method !== "POST") return refuse(405, `${req.method} is not how the device API is called`, "Method Not Allowed");
    const text = await readBody(req);
    if (text === null) return refuse(413, "the body is over 1 MiB", "Payload Too Large");
    if (!auth.startsWith("Device ")) return refuse(401, "no device credential", "Not authenticated");
    const device = [...this.devices.values()].find((d) => d.token === auth.slice(7));
    if (!device) return refuse(401, "unknown device credential", "Not authenticated");
    if (device.revoked) return refuse(403, `device ${device.id} was revoked`, "Forbidden");
    const owed = this.owedStatuses.get(device.id)?.shift();
    if (owed !== undefined) return refuse(owed, `a ${owed} asked for by the control side`, "Injected fault");
    if (String(req.headers["content-type"] ?? "").split(";")[0].trim() !== "application/json") {
      return refuse(415, "the body is not sent as application/json", "Unsupported Media Type");
    }
    const parsed = parseStrict(text || "null");
    if ("fault" in parsed) return refuse(422, parsed.fault);
    if (poll) return this.poll(req, res, device, parsed.value);
    const [, rawDevice, action, rawTask, report] = task!;
    const pathDevice = segment(rawDevice);
    const taskId = rawTask === undefined ? undefined : segment(rawTask);
    if (pathDevice === null || taskId === null) return refuse(400, "a malformed escape in the path", "Bad Request");
    if (pathDevice !== device.id) return refuse(403, `the credential of ${device.id} used for ${pathDevice}`, "Forbidden");
    if (action === "claim") {
      const fault = checkShape(parsed.value, claimBody, "the claim");
      if (fault) return refuse(422, fault);
      return this.claim(req, res, device, (parsed.value as { kinds: string[] }).kinds);
    }
    const found = this.tasks.find((t) => t.id === taskId);
    const shape: Shape = report === "heartbeat" ? heartbeatBody : reportBodies[report];
    const fault = checkShape(parsed.value, shape, `the ${report} body`);
    if (fault) return refuse(422, fault);
    const lease = (parsed.value as { lease_token: string }).lease_token;
    if (!found || found.device_id !== device.id) return refuse(404, `no task ${taskId} for ${device.id}`, "Not Found");
    if (found.lease_token !== lease || (found.state !== "leased" && found.state !== "recovering")) {
      // The task's state goes with the refusal: "completed" or "failed" tells a device whose earlier
      // report was taken (its answer lost) that the report counts as delivered.
      notes.set(req, `refused: task ${found.id} is not leased with that token (it is ${found.state})`);
      send(res, 409, { detail: "Lease lost", state: found.state });
      return true;
    }
    if (report === "heartbeat") {
      if (found.state === "leased") found.lease_until = Date.now() + found.lease_expiry_ms;
      notes.set(req, `lease of ${found.id} renewed`);
      send(res, 200, { lease_expires_at: this.expiry(found), cancel_requested: found.cancel_requested });
      return true;
    }
    this.reports.push({ at: new Date().toISOString(), device_id: device.id, task_id: found.id, action: report, body: text, status: 200 });
    found.lease_token = null;
    if (report === "yield") {
      // Handed back: it goes out again to the next claim.
      found.state = "pending";
      this.announce(found);
    } else {
      found.state = report === "complete" ? "completed" : "failed";
    }
    notes.set(req, `${report} of ${found.id} accepted`);
    send(res, 200, { ok: true });
    return true;
  }

  private expiry(task: Task): string {
    return new Date(Date.now() + task.lease_ttl_s * 1000).toISOString();
  }

  private claim(req: IncomingMessage, res: ServerResponse, device: Device, kinds: string[]): boolean {
    const task = this.tasks.find((t) => t.state === "pending" && kinds.includes(t.kind) && (t.device_id === null || t.device_id === device.id));
    if (!task) {
      notes.set(req, "nothing to claim");
      send(res, 200, { task: null });
      return true;
    }
    task.state = "leased";
    task.device_id = device.id;
    task.lease_token = secret("lease_");
    task.lease_until = Date.now() + task.lease_expiry_ms;
    task.handed_out++;
    notes.set(req, `handed out ${task.id} (${task.kind})`);
    send(res, 200, {
      task: {
        id: task.id,
        kind: task.kind,
        session_id: null,
        run_id: null,
        effect_id: null,
        bot: task.bot,
        payload: task.payload,
        lease_token: task.lease_token,
        lease_expires_at: this.expiry(task),
        lease_ttl_s: task.lease_ttl_s,
        created_at: task.created_at,
      },
    });
    return true;
  }

  // --- the link: gateway WebSocket and long poll -------------------------------------------

  gateway(req: IncomingMessage, socket: Socket, head: Buffer, log: (status: number, note: string) => void): boolean {
    const url = new URL(req.url ?? "/", "http://x");
    if (url.pathname !== "/api/v1/devices/connect") return false;
    if (url.search) {
      refuseUpgrade(socket, 400, "Bad Request");
      log(400, "refused: the gateway address carries a query");
      return true;
    }
    for (const [id, owed] of this.owedUpgrades) {
      const status = owed.shift();
      if (!owed.length) this.owedUpgrades.delete(id);
      if (status === undefined) continue;
      refuseUpgrade(socket, status, "Injected fault");
      log(status, `refused: a ${status} on the upgrade asked for by the control side`);
      return true;
    }
    if (!acceptUpgrade(req, socket)) {
      log(400, "refused: not a WebSocket upgrade");
      return true;
    }
    let device: Device | undefined;
    const ws: ServerSocket = new ServerSocket(
      req,
      socket,
      {
        text: (message) => {
          if (!device) device = this.hello(ws, message, log);
          else this.clientFrame(device, ws, message, log);
        },
        binary: () => {
          log(1003, "refused: a binary message on the gateway");
          ws.close(4400, "binary message");
        },
        closed: (code) => {
          clearTimeout(deadline);
          if (device && this.links.get(device.id)?.socket === ws) this.endLink(device, `gateway closed (${code ?? "no code"})`);
        },
      },
      gatewayMaxMessage,
      head,
    );
    const deadline = setTimeout(() => {
      if (!device) {
        log(408, "refused: no hello within 15 s");
        ws.close(4400, "no hello");
      }
    }, helloDeadlineMs);
    deadline.unref();
    if (ws.open) log(101, "gateway socket open; waiting for the hello");
    else log(400, "refused: the WebSocket upgrade failed (a malformed key, or the peer had gone)");
    return true;
  }

  private hello(ws: ServerSocket, message: string, log: (status: number, note: string) => void): Device | undefined {
    const parsed = parseStrict(message);
    const fault = "fault" in parsed ? parsed.fault : checkShape(parsed.value, gatewayHello, "the hello", "declared");
    if (fault) {
      log(4400, `refused hello: ${fault}`);
      ws.close(4400, "bad hello");
      return undefined;
    }
    const hello = (parsed as { value: { token: string; protocol: number } }).value;
    const device = [...this.devices.values()].find((d) => d.token === hello.token);
    if (!device) {
      log(4401, "refused hello: unknown device credential");
      ws.close(4401, "unauthorized");
      return undefined;
    }
    if (device.revoked) {
      log(4403, `refused hello: device ${device.id} was revoked`);
      ws.close(4403, "revoked");
      return undefined;
    }
    if (hello.protocol !== 1) {
      log(4426, `refused hello: protocol ${hello.protocol}`);
      ws.close(4426, "upgrade required");
      return undefined;
    }
    // One link per device: the older one is superseded.
    const old = this.links.get(device.id);
    if (old?.socket && old.socket !== ws) old.socket.close(4409, "superseded");
    const { token: _token, type: _type, ...rest } = hello as unknown as Record<string, unknown>;
    void _token;
    void _type;
    this.noteHello(device, "websocket", rest);
    this.links.set(device.id, { transport: "websocket", socket: ws, queued: [], lastSeen: Date.now() });
    device.link_events.push({ at: new Date().toISOString(), event: "up over websocket" });
    ws.sendText(JSON.stringify(this.welcome(device)));
    log(101, `hello from ${device.id}; welcome sent`);
    for (const t of this.tasks) if (t.state === "pending") this.announce(t);
    return device;
  }

  private welcome(device: Device): unknown {
    return { type: "welcome", protocol: 1, device_id: device.id, heartbeat_s: heartbeatSeconds, server_time: new Date().toISOString() };
  }

  private noteHello(device: Device, transport: string, hello: Record<string, unknown>): void {
    const at = new Date().toISOString();
    device.last_hello = { at, transport, hello };
    const state = hello.state as { recovering: { task_id: string; phase: string }[] };
    device.capabilities = [...(hello.capabilities as string[])];
    for (const r of state.recovering) {
      const task = this.tasks.find((t) => t.id === r.task_id && t.device_id === device.id);
      // A task the device still holds in its ledger is not handed out again.
      if (task && task.state === "leased") task.state = "recovering";
      device.recovery_notes.push({ at, task_id: r.task_id, phase: r.phase, task_state: task?.state ?? null });
    }
    this.mirrorOnline(device, true);
  }

  private clientFrame(device: Device, ws: ServerSocket, message: string, log: (status: number, note: string) => void): void {
    const parsed = parseStrict(message);
    const fault = "fault" in parsed ? parsed.fault : this.frameFault(parsed.value, "declared");
    if (fault) {
      log(4400, `refused frame from ${device.id}: ${fault}`);
      ws.close(4400, "bad frame");
      return;
    }
    const link = this.links.get(device.id);
    if (link?.socket === ws && link.stalled) return;
    if (link) link.lastSeen = Date.now();
    this.takeFrame(device, (parsed as { value: { type: string } }).value);
    if ((parsed as { value: { type: string } }).value.type === "hb") ws.sendText('{"type":"hb"}');
  }

  private frameFault(frame: unknown, ordered: Order): string | null {
    const type = (frame as { type?: unknown } | null)?.type;
    const shape = typeof type === "string" ? clientFrames[type] : undefined;
    if (!shape) return `the frame's type ${JSON.stringify(type)} is not a client frame`;
    return checkShape(frame, shape, `the ${type} frame`, ordered);
  }

  private takeFrame(device: Device, frame: { type: string; capabilities?: string[] }): void {
    device.frames.push({ at: new Date().toISOString(), frame });
    if (device.frames.length > 1000) device.frames.splice(0, 1);
    if (frame.type === "capabilities") {
      device.capabilities = [...frame.capabilities!];
      for (const t of this.tasks) if (t.state === "pending") this.announce(t);
    }
  }

  private poll(req: IncomingMessage, res: ServerResponse, device: Device, body: unknown): boolean {
    const fault = checkShape(body, pollRequest, "the poll");
    const refuse = (why: string) => {
      notes.set(req, `refused: ${why}`);
      send(res, 422, { detail: why });
      return true;
    };
    if (fault) return refuse(fault);
    const p = body as { hello: Record<string, unknown> | null; frames: unknown[]; protocol: number; wait_s: number };
    if (p.protocol !== 1) {
      notes.set(req, `refused: protocol ${p.protocol}`);
      send(res, 426, { detail: "Upgrade Required" });
      return true;
    }
    if (p.wait_s > longestPollWaitS) return refuse(`wait_s ${p.wait_s} is over ${longestPollWaitS}`);
    for (const f of p.frames) {
      const frameFault = this.frameFault(f, "sorted");
      if (frameFault) return refuse(frameFault);
    }
    let link = this.links.get(device.id);
    if (p.hello) {
      link?.socket?.close(4409, "superseded");
      link?.waiting?.();
      this.noteHello(device, "long_poll", p.hello);
      link = { transport: "long_poll", queued: [], lastSeen: Date.now() };
      this.links.set(device.id, link);
      device.link_events.push({ at: new Date().toISOString(), event: "up over long_poll" });
    } else if (!link || link.transport !== "long_poll") {
      // A poll without the opening hello on this link: the device must say hello again.
      notes.set(req, "refused: a poll before the opening poll");
      send(res, 409, { detail: "Conflict" });
      return true;
    }
    if (link.stalled) {
      // Never answered: the device's own time-out ends the poll.
      notes.set(req, `poll from ${device.id} left unanswered (stalled)`);
      link.held = res;
      return true;
    }
    link.lastSeen = Date.now();
    for (const f of p.frames) this.takeFrame(device, f as { type: string });
    if (p.hello) for (const t of this.tasks) if (t.state === "pending") this.announce(t);
    const answer = () => {
      const frames = link!.queued.splice(0);
      const reply: Record<string, unknown> = { frames, heartbeat_s: heartbeatSeconds };
      if (p.hello) reply.welcome = this.welcome(device);
      send(res, 200, reply);
    };
    if (p.wait_s === 0 || link.queued.length) {
      notes.set(req, p.hello ? `opening poll from ${device.id}; welcome sent` : `poll from ${device.id}`);
      answer();
      return true;
    }
    // Held until a frame is queued or the wait is over.
    notes.set(req, `long poll from ${device.id}`);
    link.waiting?.();
    const timer = setTimeout(() => finish(), p.wait_s * 1000);
    const finish = () => {
      clearTimeout(timer);
      if (link!.waiting === finish) link!.waiting = undefined;
      if (!res.writableEnded) answer();
    };
    link.waiting = finish;
    link.held = res;
    res.on("close", () => {
      clearTimeout(timer);
      if (link!.held === res) link!.held = undefined;
    });
    return true;
  }

  /** Tells the task's device, if its link is up, that there is work of this kind. */
  private announce(task: Task): void {
    const targets = task.device_id ? [task.device_id] : [...this.links.keys()];
    for (const id of targets) this.sendFrame(id, { type: "task_available", kinds: [task.kind] });
  }

  sendFrame(deviceId: string, frame: unknown): boolean {
    const link = this.links.get(deviceId);
    if (!link) return false;
    if (link.stalled) return true;
    if (link.socket) link.socket.sendText(JSON.stringify(frame));
    else {
      link.queued.push(frame);
      link.waiting?.();
    }
    return true;
  }

  private endLink(device: Device, why: string): void {
    const link = this.links.get(device.id);
    if (!link) return;
    this.links.delete(device.id);
    link.waiting?.();
    device.link_events.push({ at: new Date().toISOString(), event: `down: ${why}` });
    this.mirrorOnline(device, false);
  }

  private mirrorOnline(device: Device, online: boolean): void {
    const shown = this.mirror.get(device.id);
    if (shown) shown.online = online;
  }

  private dropSilent(): void {
    const limit = (2 * heartbeatSeconds + 15) * 1000;
    for (const [id, link] of this.links) {
      const last = link.socket ? link.socket.lastReceived : link.lastSeen;
      if (Date.now() - last <= limit) continue;
      const device = this.devices.get(id)!;
      link.socket?.drop();
      this.endLink(device, "silent past the heartbeat limit");
    }
  }

  /**
   * A lease that ran out unrenewed gives the task back to pending, as the service does, so a device
   * that died between the claim and its first record of the task does not leave it leased for ever.
   * A task the device named as recovering is the device's word that it holds it: it does not expire.
   */
  private expireLeases(): void {
    const now = Date.now();
    for (const t of this.tasks) {
      if (t.state !== "leased" || now <= t.lease_until) continue;
      t.state = "pending";
      t.lease_token = null;
      t.lease_until = 0;
      t.expired++;
      this.announce(t);
    }
  }

  // --- the control side -------------------------------------------------------------------

  /** A task to hand out; returns it, or a sentence saying what is wrong with the request. */
  addTask(body: unknown): Task | string {
    if (typeof body !== "object" || body === null || Array.isArray(body)) return "the task is not an object";
    const b = body as Record<string, unknown>;
    if (typeof b.kind !== "string" || !b.kind) return "kind must be a text";
    if (b.device_id !== undefined && (typeof b.device_id !== "string" || !this.devices.has(b.device_id))) return "device_id names no registered device";
    if (b.id !== undefined && (typeof b.id !== "string" || this.tasks.some((t) => t.id === b.id))) return "id must be a text no other task has";
    const ttl = b.lease_ttl_s ?? 75;
    if (typeof ttl !== "number" || !Number.isInteger(ttl) || ttl < 0) return "lease_ttl_s must be an unsigned integer";
    const expiry = b.lease_expiry_ms ?? ttl * 1000;
    if (b.lease_expiry_ms !== undefined && (typeof expiry !== "number" || !Number.isInteger(expiry) || expiry < 1 || expiry > 86400000)) {
      return "lease_expiry_ms must be a whole number of milliseconds from 1 to 86400000";
    }
    const bot = b.bot ?? { id: "b1", name: "Riley" };
    if (bot !== null && (typeof bot !== "object" || typeof (bot as { id?: unknown }).id !== "string" || typeof (bot as { name?: unknown }).name !== "string")) {
      return "bot must be null or {id, name}";
    }
    const only = [...this.devices.values()].filter((d) => !d.revoked);
    const task: Task = {
      id: (b.id as string | undefined) ?? `task-${++this.seq}`,
      kind: b.kind,
      payload: b.payload ?? null,
      device_id: (b.device_id as string | undefined) ?? (only.length === 1 ? only[0].id : null),
      bot: bot as Task["bot"],
      lease_ttl_s: ttl,
      lease_expiry_ms: expiry as number,
      created_at: new Date().toISOString(),
      state: "pending",
      lease_token: null,
      lease_until: 0,
      handed_out: 0,
      expired: 0,
      cancel_requested: false,
    };
    this.tasks.push(task);
    this.announce(task);
    return task;
  }

  /** Asks the device to stop a task: a "cancel" frame now, and `cancel_requested` on its next renewal. */
  requestCancel(id: string): boolean {
    const task = this.tasks.find((t) => t.id === id && (t.state === "leased" || t.state === "recovering"));
    if (!task) return false;
    task.cancel_requested = true;
    this.sendFrame(task.device_id!, { type: "cancel", task_id: task.id });
    return true;
  }

  /** Applies a fault; a sentence when it cannot be applied now. */
  applyFault(deviceId: string | undefined, fault: Fault): string | null {
    const only = [...this.devices.values()].filter((d) => !d.revoked);
    const id = deviceId ?? (only.length === 1 ? only[0].id : undefined);
    const device = id === undefined ? undefined : this.devices.get(id);
    if (!device) return "device_id names no registered device (needed when there is not exactly one)";
    if (fault.fault === "http_status" || fault.fault === "refuse_upgrade") {
      const owed = fault.fault === "http_status" ? this.owedStatuses : this.owedUpgrades;
      owed.set(device.id, [...(owed.get(device.id) ?? []), ...Array<number>(fault.count).fill(fault.status)]);
      return null;
    }
    const link = this.links.get(device.id);
    if (!link) return `the link of ${device.id} is not up`;
    if (fault.fault === "stall") {
      link.stalled = true;
      link.socket?.stall();
      device.link_events.push({ at: new Date().toISOString(), event: "stalled by the control side" });
      return null;
    }
    if (fault.fault === "close") {
      if (link.socket) link.socket.close(fault.code, "closed by the control side");
      this.endLink(device, `closed with ${fault.code} by the control side`);
      return null;
    }
    // A reset: the connection is cut with a TCP reset, without a closing handshake.
    const cut = link.socket ? link.socket.reset() : link.held?.socket?.resetAndDestroy();
    void cut;
    this.endLink(device, "reset by the control side");
    return null;
  }

  /** The tasks as the control endpoint shows them; lease tokens stay inside. */
  taskList(): unknown[] {
    return this.tasks.map(({ lease_token: _l, lease_until: _u, ...t }) => (void _l, void _u, t));
  }

  close(): void {
    clearInterval(this.sweep);
    for (const link of this.links.values()) {
      link.socket?.drop();
      link.waiting?.();
    }
  }
}
