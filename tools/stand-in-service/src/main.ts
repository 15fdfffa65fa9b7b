// quorval-stand-in: the service's web API, device API, gateway and speech socket on 127.0.0.1, for
// driving the real program end to end and for trying it by hand. A test peer: it never ships.
import { randomBytes } from "node:crypto";
import { closeSync, constants, fstatSync, lstatSync, mkdirSync, mkdtempSync, openSync, readFileSync, renameSync, writeFileSync } from "node:fs";
import type { IncomingMessage, ServerResponse } from "node:http";
import type { Socket } from "node:net";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { AgentArea } from "../../../quorval-desktop/ui/tests/e2e/areas/agent";
import { BotsArea } from "../../../quorval-desktop/ui/tests/e2e/areas/bots";
import { ChatArea } from "../../../quorval-desktop/ui/tests/e2e/areas/chat";
import { ConnectorsArea } from "../../../quorval-desktop/ui/tests/e2e/areas/connectors";
import { ConsultationsArea, type StandInConsultation, type StandInPatient } from "../../../quorval-desktop/ui/tests/e2e/areas/consultations";
import { PatientWorkspaceArea } from "../../../quorval-desktop/ui/tests/e2e/areas/patientWorkspace";
import { PracticeLibraryArea } from "../../../quorval-desktop/ui/tests/e2e/areas/practiceLibrary";
import { RoomsArea } from "../../../quorval-desktop/ui/tests/e2e/areas/rooms";
import { RoutinesArea } from "../../../quorval-desktop/ui/tests/e2e/areas/routines";
import { ScribeArea } from "../../../quorval-desktop/ui/tests/e2e/areas/scribe";
import { SkillsArea } from "../../../quorval-desktop/ui/tests/e2e/areas/skills";
import { TemplatesArea } from "../../../quorval-desktop/ui/tests/e2e/areas/templates";
import { WorkflowsArea } from "../../../quorval-desktop/ui/tests/e2e/areas/workflows";
import { WorkspaceArea } from "../../../quorval-desktop/ui/tests/e2e/areas/workspace";
import { ServiceStandIn } from "../../../quorval-desktop/ui/tests/e2e/standIn";
import { checkFault, type Device, DeviceArea, notes, readBody } from "./devices";
import { acceptUpgrade, ServerSocket } from "./websocket";
import { parseStrict } from "./records";
import { addLargeFixtures, isLargeFixture } from "./largeFixtures";
import { servePage } from "./page";
import { peerUid } from "./peer";
import { RequestLog } from "./requestLog";

const usage = "usage: quorval-stand-in [--port N] [--state-dir DIR] [--log FILE] [--fixtures large] [--page DIR]";
export const speechPath = "/v1/listen";
const email = "clinician@stand-in.test";
const maxStateBytes = 16 << 20;

function fail(message: string): never {
  process.stderr.write(`quorval-stand-in: ${message}\n`);
  process.exit(2);
}

interface Args {
  port: number;
  stateDir?: string;
  log?: string;
  /** Clinical data at full size, for the page-scale bench; the other suites keep their few rows. */
  large?: boolean;
  /** A build of the page to serve on this origin, so a plain browser can open the same page. */
  page?: string;
}

function parseArgs(argv: string[]): Args {
  const out: Args = { port: 0 };
  for (let i = 0; i < argv.length; i++) {
    const [flag, inline] = argv[i].includes("=") ? argv[i].split(/=(.*)/s, 2) : [argv[i], undefined];
    const value = () => inline ?? argv[++i] ?? fail(`${flag} needs a value\n${usage}`);
    if (flag === "--port") {
      const v = value();
      if (!/^\d{1,5}$/.test(v) || Number(v) > 65535) fail(`--port takes a number from 0 to 65535\n${usage}`);
      out.port = Number(v);
    } else if (flag === "--state-dir") out.stateDir = resolve(value());
    else if (flag === "--log") out.log = resolve(value());
    else if (flag === "--fixtures") {
      if (value() !== "large") fail(`--fixtures takes only "large"\n${usage}`);
      out.large = true;
    } else if (flag === "--page") out.page = resolve(value());
    else fail(usage);
  }
  return out;
}

/** Our folder, 0700: made when missing; refused when it is a link or someone else's. */
function stateFolder(dir: string | undefined): string {
  if (!dir) return mkdtempSync(join(tmpdir(), "quorval-stand-in-"));
  try {
    mkdirSync(dir, { mode: 0o700 });
  } catch (error) {
    if ((error as NodeJS.ErrnoException).code !== "EEXIST") fail(`cannot make ${dir}: ${String(error)}`);
  }
  const st = lstatSync(dir);
  if (!st.isDirectory()) fail(`${dir} is not a folder (a link is not followed)`);
  if (st.uid !== process.getuid!()) fail(`${dir} belongs to another user`);
  if (st.mode & 0o077) fail(`${dir} is open to other users; it must be 0700`);
  return dir;
}

/** Appends to the log, 0600; a link in its place is refused, not followed. */
function openLog(path: string): number {
  try {
    const fd = openSync(path, constants.O_WRONLY | constants.O_CREAT | constants.O_APPEND | constants.O_NOFOLLOW, 0o600);
    const st = fstatSync(fd);
    if (!st.isFile() || st.uid !== process.getuid!()) fail(`${path} is not a file of ours`);
    return fd;
  } catch (error) {
    fail(`cannot open the log ${path}: ${String(error)}`);
  }
}

interface SavedState {
  password: string;
  user_id: string;
  sessions: [string, string][];
  devices: Device[];
  /** The port of the last run: a program registered against this stand-in keeps its address. */
  port?: number;
  /** What the newcomer saved: patients and consultations (with their lines), found again next run. */
  records?: { patients: StandInPatient[]; consultations: StandInConsultation[] };
}

function loadState(file: string): SavedState | null {
  let fd: number;
  try {
    fd = openSync(file, constants.O_RDONLY | constants.O_NOFOLLOW);
  } catch (error) {
    if ((error as NodeJS.ErrnoException).code === "ENOENT") return null;
    fail(`cannot read ${file}: ${String(error)}`);
  }
  try {
    const st = fstatSync(fd);
    if (!st.isFile() || st.size > maxStateBytes) fail(`${file} is not a state file of ours`);
    const parsed = parseStrict(readFileSync(fd, "utf8"));
    const v = "value" in parsed ? (parsed.value as SavedState) : null;
    if (!v || typeof v.password !== "string" || typeof v.user_id !== "string" || !Array.isArray(v.sessions) || !Array.isArray(v.devices)) {
      fail(`${file} is damaged; remove it to start afresh`);
    }
    const r = v.records;
    if (r !== undefined && (!r || !Array.isArray(r.patients) || !Array.isArray(r.consultations))) fail(`${file} is damaged; remove it to start afresh`);
    return v;
  } finally {
    closeSync(fd);
  }
}

function isLoopback(req: IncomingMessage): boolean {
  const a = req.socket.remoteAddress ?? "";
  return a === "127.0.0.1" || a === "::ffff:127.0.0.1";
}

async function main(): Promise<void> {
  const args = parseArgs(process.argv.slice(2));
  const dir = stateFolder(args.stateDir);
  const logPath = args.log ?? join(dir, "requests.jsonl");
  const log = new RequestLog(openLog(logPath));
  const stateFile = join(dir, "state.json");
  const saved = loadState(stateFile);

  const service = new ServiceStandIn(dir);
  const password = saved?.password ?? randomBytes(9).toString("base64url");
  const user = service.addUser({ id: saved?.user_id ?? "u1", email, password, first_name: "Ada", last_name: "Lovelace" });
  for (const [token, id] of saved?.sessions ?? []) if (id === user.id) service.tokens.set(token, id);

  // One set of records for the scribe and the screens: what a recording makes is listed in
  // Consultations and the tray, and a patient saved in Patients is the one the recording can choose.
  const consultations = new ConsultationsArea();
  if (saved?.records) {
    // Only records of the shape the screens read; anything else in the file is left behind.
    const text = (v: unknown) => typeof v === "string";
    consultations.restore(
      saved.records.patients.filter((p) => p && text(p.id) && text(p.full_name)),
      saved.records.consultations.filter((c) => c && text(c.id) && Array.isArray(c.transcripts) && Array.isArray(c.reports)),
    );
  }
  let lastSaved = "";
  let tooLargeSaid = false;
  const save = () => {
    const state: SavedState = { password, user_id: user.id, sessions: [...service.tokens], devices: [...devices.devices.values()], port };
    const records = {
      patients: consultations.patients.filter((p) => !isLargeFixture(p.id)),
      consultations: consultations.consultations.filter((c) => !isLargeFixture(c.id)),
    };
    let text = JSON.stringify({ ...state, records });
    // Past the size a start reads back, the records stay in this run only; the account and the
    // device are kept whatever happens.
    if (Buffer.byteLength(text) > maxStateBytes) {
      if (!tooLargeSaid) process.stderr.write("stand-in: the saved patients and consultations are too large to keep; they last this run only\n");
      tooLargeSaid = true;
      text = JSON.stringify(state);
    }
    if (text === lastSaved) return;
    // Written whole beside the old one, then put in its place: a kill mid-write leaves the old file.
    const part = `${stateFile}.part`;
    writeFileSync(part, text, { mode: 0o600, flag: "w" });
    renameSync(part, stateFile);
    lastSaved = text;
  };
  const devices = new DeviceArea(service.devices, () => save());
  devices.restore(saved?.devices ?? []);
  const scribe = new ScribeArea(speechPath, consultations);
  const events = new Set<ServerSocket>();

  // The upgrades first: the gateway, then the speech socket; each one logged.
  service.use({
    handle: () => false,
    upgrade: (req: IncomingMessage, socket: Socket, head: Buffer) => {
      const started = Date.now();
      const url = new URL(req.url ?? "/", "http://x");
      const entry = (status: number, note: string) => log.add({ method: "GET", path: url.pathname, status, ms: Date.now() - started, note });
      if (devices.gateway(req, socket, head, entry)) return true;
      if (url.pathname === "/api/v1/ws/events") {
        // The live-event socket follows the session. The token comes in the upgrade's
        // Authorization field (the desktop program adds it) or, from a plain browser that cannot
        // set that field, as the first message; never in the address, where a listener or a log
        // on the way would have it. An unknown token is closed with 1008, which the page takes as final.
        if (!acceptUpgrade(req, socket)) {
          entry(400, "refused: not a WebSocket upgrade");
          return true;
        }
        const bearer = /^Bearer (.+)$/.exec(String(req.headers.authorization ?? ""))?.[1];
        let admitted = false;
        let waiting: ReturnType<typeof setTimeout> | undefined;
        const refuse = (note: string) => {
          clearTimeout(waiting);
          live.close(1008, "Not authenticated");
          entry(1008, note);
        };
        const admit = () => {
          clearTimeout(waiting);
          admitted = true;
          events.add(live);
          entry(101, "live-event socket open");
        };
        const live: ServerSocket = new ServerSocket(
          req,
          socket,
          {
            text: (message) => {
              if (admitted) return;
              let token: unknown;
              try {
                const m = JSON.parse(message) as { type?: unknown; authorization?: unknown };
                if (m.type === "authorization" && typeof m.authorization === "string") token = /^Bearer (.+)$/.exec(m.authorization)?.[1];
              } catch {
                token = undefined;
              }
              if (typeof token === "string" && service.tokens.has(token)) admit();
              else refuse("refused: live events without a valid session");
            },
            binary: () => {
              if (!admitted) refuse("refused: live events without a valid session");
            },
            closed: () => {
              clearTimeout(waiting);
              events.delete(live);
            },
          },
          65536,
          head,
        );
        // The old form is refused at once, whatever else came, so a page that still sends it is seen.
        if (url.searchParams.has("token")) refuse("refused: a token in the address is not taken");
        else if (bearer !== undefined) {
          if (service.tokens.has(bearer)) admit();
          else refuse("refused: live events without a valid session");
        } else {
          // A browser's socket says who it is at once; one that stays silent is not waited on.
          waiting = setTimeout(() => refuse("refused: live events without a session"), 5000);
        }
        return true;
      }
      const before = scribe.links.length;
      if (scribe.upgrade(req, socket)) {
        entry(scribe.links.length > before ? 101 : 401, scribe.links.length > before ? "speech socket open" : "refused: no speech token");
        return true;
      }
      entry(404, "refused: no socket here");
      socket.end("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return true;
    },
  });
  service.use(devices);
  service.use(scribe);
  service.use(consultations);
  const chat = new ChatArea();
  const bots = new BotsArea();
  if (args.large) addLargeFixtures({ consultations, bots, chat }, user.id);
  for (const area of [
    new WorkspaceArea(),
    bots,
    chat,
    new AgentArea(),
    new RoomsArea(),
    new RoutinesArea(),
    new TemplatesArea(),
    new SkillsArea(),
    new WorkflowsArea(),
    new ConnectorsArea(),
    new PracticeLibraryArea(),
    new PatientWorkspaceArea(),
  ]) {
    service.use(area);
  }

  let port = 0;
  const control = async (req: IncomingMessage, res: ServerResponse, url: URL): Promise<void> => {
    const send = (status: number, payload: unknown) => {
      res.writeHead(status, { "Content-Type": "application/json" });
      res.end(JSON.stringify(payload));
    };
    // Only this machine, by its own address, and only our own user: the endpoints hand out work
    // that reads the granted folders, so another local user must not reach them. A web page cannot
    // reach them by a name of its own, and a cross-site form cannot post JSON.
    const host = String(req.headers.host ?? "");
    if (!isLoopback(req) || (host !== `127.0.0.1:${port}` && host !== `localhost:${port}`)) {
      notes.set(req, "refused: not from this machine's own address");
      return send(403, { detail: "Forbidden" });
    }
    const uid = await peerUid(req.socket);
    if (uid !== process.getuid!()) {
      notes.set(req, `refused: the request comes from ${uid === null ? "an unknown user" : `uid ${uid}`}`);
      return send(403, { detail: "Forbidden" });
    }
    let body: unknown;
    if (req.method === "POST") {
      if (String(req.headers["content-type"] ?? "").split(";")[0].trim() !== "application/json") {
        notes.set(req, "refused: not application/json");
        return send(415, { detail: "Send JSON" });
      }
      const text = await readBody(req);
      const parsed = text === null ? { fault: "the body is over 1 MiB" } : parseStrict(text);
      if ("fault" in parsed) {
        notes.set(req, `refused: ${parsed.fault}`);
        return send(422, { detail: parsed.fault });
      }
      body = parsed.value;
    }
    const route = `${req.method} ${url.pathname.slice("/__stand-in".length)}`;
    switch (route) {
      case "POST /device/tasks": {
        const task = devices.addTask(body);
        if (typeof task === "string") {
          notes.set(req, `refused: ${task}`);
          return send(422, { detail: task });
        }
        notes.set(req, `task ${task.id} (${task.kind}) queued`);
        return send(201, { task_id: task.id, device_id: task.device_id });
      }
      case "GET /device/tasks":
        return send(200, { tasks: devices.taskList() });
      case "POST /device/cancel": {
        const id = (body as { task_id?: unknown } | null)?.task_id;
        const done = typeof id === "string" && devices.requestCancel(id);
        notes.set(req, done ? `cancel of ${String(id)} requested` : "refused: no running task by that id");
        return done ? send(200, { cancel_requested: true }) : send(404, { detail: "No leased task by that id" });
      }
      case "POST /device/fault": {
        const checked = checkFault(body);
        const refused = typeof checked === "string" ? checked : devices.applyFault(checked.device_id, checked.fault);
        if (refused) {
          notes.set(req, `refused: ${refused}`);
          return send(typeof checked === "string" ? 422 : 409, { detail: refused });
        }
        notes.set(req, `fault ${JSON.stringify((checked as { fault: unknown }).fault)} applied`);
        return send(200, { applied: true });
      }
      case "GET /device/reports":
        return send(200, { reports: devices.reports });
      case "GET /devices":
        return send(200, {
          devices: [...devices.devices.values()].map(({ token: _t, ...d }) => (void _t, { ...d, link: devices.linkState(d.id) })),
        });
      case "GET /requests":
        return send(200, { requests: log.entries });
      case "GET /speech":
        return send(200, {
          connections: scribe.links.map((l) => ({
            path: l.url.pathname,
            query: Object.fromEntries(l.url.searchParams),
            protocol: l.protocols[0] ?? null,
            // The scheme of the upgrade's Authorization field (the desktop program's form), never its credential.
            authorization: /^(\S+) /.exec(l.authorization)?.[1] ?? null,
            audio_bytes: l.audioBytes,
            audio_messages: l.audioMessages,
            messages: l.texts,
            closed: l.closed,
          })),
        });
      case "POST /speech/transcript": {
        const b = body as { text?: unknown; is_final?: unknown; channel_index?: unknown; speaker?: unknown } | null;
        if (!b || typeof b.text !== "string" || (b.is_final !== undefined && typeof b.is_final !== "boolean")) {
          notes.set(req, "refused: needs {text, is_final}");
          return send(422, { detail: 'Send {"text": …, "is_final": true}' });
        }
        const link = [...scribe.links].reverse().find((l) => !l.closed);
        if (!link) {
          notes.set(req, "refused: no speech socket is open");
          return send(409, { detail: "No speech socket is open" });
        }
        const channel = typeof b.channel_index === "number" ? b.channel_index : 0;
        const speaker = typeof b.speaker === "number" ? b.speaker : 0;
        const words = b.text.split(/\s+/).filter(Boolean).map((w) => ({ word: w.toLowerCase(), punctuated_word: w, speaker }));
        link.results({
          channel_index: [channel, 2],
          is_final: b.is_final ?? true,
          speech_final: b.is_final ?? true,
          channel: { alternatives: [{ transcript: b.text, confidence: 0.99, words }] },
        });
        return send(200, { sent: true });
      }
      case "POST /events": {
        const b = body as { event_type?: unknown; data?: unknown } | null;
        if (!b || typeof b.event_type !== "string") {
          notes.set(req, "refused: needs {event_type, data}");
          return send(422, { detail: 'Send {"event_type": …, "data": …}' });
        }
        for (const live of events) live.sendText(JSON.stringify({ event_type: b.event_type, data: b.data ?? null }));
        notes.set(req, `${b.event_type} sent to ${events.size} live-event socket(s)`);
        return send(200, { sent: events.size });
      }
      case "POST /scribe/fault": {
        // While set, every transcript line is refused with 503 (as during an outage), so a line
        // stays in the page's outbox; 0 clears it.
        const every = (body as { fail_every_transcript?: unknown } | null)?.fail_every_transcript;
        if (typeof every !== "number" || !Number.isInteger(every) || every < 0) {
          notes.set(req, "refused: needs {fail_every_transcript: n ≥ 0}");
          return send(422, { detail: 'Send {"fail_every_transcript": n}' });
        }
        scribe.failEveryTranscript = every;
        notes.set(req, every ? `every ${every}. transcript line refused` : "transcript lines accepted");
        return send(200, { applied: true });
      }
      case "GET /events":
        return send(200, { open: events.size });
      case "GET /consultations":
        return send(200, {
          created: scribe.created,
          transcripts: scribe.transcripts,
          paused: scribe.paused,
          patients: consultations.patients,
        });
    }
    notes.set(req, "no such control endpoint");
    return send(404, { detail: "Not Found" });
  };

  service.before = async (req, res, url) => {
    const started = Date.now();
    res.on("finish", () =>
      log.add({ method: req.method ?? "?", path: url.pathname + url.search, status: res.statusCode, ms: Date.now() - started, note: notes.get(req) }),
    );
    if (url.pathname.startsWith("/__stand-in/")) {
      await control(req, res, url);
      return true;
    }
    if (url.pathname.startsWith("/api/v1/")) return devices.deviceRequest(req, res, url);
    if (args.page && req.method === "GET") return servePage(args.page, url, res);
    // The program serves its own page; nothing else lives here.
    res.writeHead(404, { "Content-Type": "application/json" });
    res.end(JSON.stringify({ detail: "Not Found" }));
    return true;
  };

  // Another local user gets nothing from it (a newcomer may type real patients in): a connection
  // whose socket is not ours is closed before a byte of it is read, requests and sockets alike.
  service.admit = async (socket) => (await peerUid(socket)) === process.getuid!();

  // Without --port the last run's port is taken again, so the device credential and the page's
  // session saved for that address stay valid; a new one only when another program holds it.
  const lastPort = typeof saved?.port === "number" && Number.isInteger(saved.port) && saved.port > 1023 && saved.port < 65536 ? saved.port : 0;
  try {
    if (args.port === 0 && lastPort) {
      try {
        await service.start(lastPort);
      } catch {
        await service.start(0);
      }
    } else await service.start(args.port);
  } catch (error) {
    fail(`cannot listen on 127.0.0.1:${args.port}: ${String(error)}`);
  }
  port = Number(new URL(service.origin).port);
  save();
  const saver = setInterval(save, 2000);

  let stopping = false;
  const stop = async () => {
    if (stopping) return;
    stopping = true;
    clearInterval(saver);
    try {
      save();
    } catch (error) {
      process.stderr.write(`quorval-stand-in: the state could not be saved: ${String(error)}\n`);
    }
    devices.close();
    await service.stop();
    process.exit(0);
  };
  process.on("SIGTERM", () => void stop());
  process.on("SIGINT", () => void stop());
  // Ends with its parent: when stdin is a pipe, its closing means the parent is gone. A terminal or
  // /dev/null says nothing about the parent and is left alone.
  let stdin: ReturnType<typeof fstatSync> | undefined;
  try {
    stdin = fstatSync(0);
  } catch {
    stdin = undefined;
  }
  if (stdin && (stdin.isFIFO() || stdin.isSocket())) {
    process.stdin.on("data", () => {});
    process.stdin.on("end", () => void stop());
    process.stdin.on("error", () => void stop());
  }

  process.stdout.write(
    JSON.stringify({
      service_address: service.origin,
      api_base: `${service.origin}/api/v1`,
      speech_url: `ws://127.0.0.1:${port}${speechPath}`,
      email,
      password,
      log: logPath,
      state_dir: dir,
    }) + "\n",
  );
}

void main().catch((error) => fail(String(error?.stack ?? error)));
