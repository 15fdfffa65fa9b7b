// The stand-in as its users meet it: a real child process on loopback, driven over HTTP and
// WebSockets (Node's own client, not the stand-in's framing) as the page and the device worker do.
import assert from "node:assert/strict";
import { type ChildProcessWithoutNullStreams, spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { createServer, request } from "node:http";
import { connect } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { after, before, describe, test } from "node:test";
import { fileURLToPath } from "node:url";

interface Ready {
  service_address: string;
  api_base: string;
  speech_url: string;
  email: string;
  password: string;
  log: string;
}

const bundle = join(dirname(fileURLToPath(import.meta.url)), "quorval-stand-in.mjs");

function within<T>(p: Promise<T>, ms: number, what: string): Promise<T> {
  let timer: ReturnType<typeof setTimeout>;
  return Promise.race([
    p.finally(() => clearTimeout(timer)),
    new Promise<never>((_, reject) => (timer = setTimeout(() => reject(new Error(`timed out waiting for ${what}`)), ms))),
  ]);
}

/** The bundled stand-in as a child process on `dir`, once its ready line is read. */
async function startStandIn(dir: string, args: string[] = []): Promise<{ child: ChildProcessWithoutNullStreams; ready: Ready }> {
  const child = spawn(process.execPath, [bundle, "--state-dir", dir, ...args], { stdio: ["pipe", "pipe", "pipe"] });
  child.stderr.resume();
  const ready = await within(
    new Promise<Ready>((resolve, reject) => {
      let out = "";
      child.stdout.on("data", (d: Buffer) => {
        out += d.toString();
        if (out.includes("\n")) resolve(JSON.parse(out.split("\n")[0]) as Ready);
      });
      child.on("exit", (code) => reject(new Error(`the stand-in ended with ${code}`)));
    }),
    15000,
    "the ready line",
  );
  return { child, ready };
}

/** A WebSocket whose messages and end can be awaited, each with a deadline. */
class Peer {
  private readonly queue: (string | ArrayBuffer)[] = [];
  private waiter: (() => void) | undefined;
  readonly opened: Promise<void>;
  readonly ended: Promise<number>;
  readonly ws: WebSocket;

  /** `init`: subprotocols, or the upgrade's extra fields (Node's client takes them; a browser's cannot). */
  constructor(url: string, init?: string[] | { headers: Record<string, string> }) {
    this.ws = new WebSocket(url, init as string[]);
    this.ws.binaryType = "arraybuffer";
    this.opened = new Promise((resolve, reject) => {
      this.ws.onopen = () => resolve();
      this.ws.onerror = () => reject(new Error(`${url} failed`));
    });
    this.ended = new Promise((resolve) => (this.ws.onclose = (e) => resolve(e.code)));
    this.ws.onmessage = (e) => {
      this.queue.push(e.data as string | ArrayBuffer);
      this.waiter?.();
    };
  }

  async next(what: string, ms = 5000): Promise<unknown> {
    const deadline = Date.now() + ms;
    while (!this.queue.length) {
      await within(new Promise<void>((r) => (this.waiter = r)), Math.max(1, deadline - Date.now()), what);
    }
    return JSON.parse(String(this.queue.shift()));
  }

  closedWith(what: string): Promise<number> {
    return within(this.ended, 5000, what);
  }
}

const hello = (token: string, recovering: { task_id: string; phase: string }[] = []) =>
  JSON.stringify({
    type: "hello",
    token,
    protocol: 1,
    app_version: "26.163.0",
    platform: "linux",
    capabilities: ["document.ocr"],
    state: { paused: false, running: [], recovering },
  });

describe("stand-in service", () => {
  let child: ChildProcessWithoutNullStreams;
  let ready: Ready;
  let state: string;
  let session = "";
  let device = { device_id: "", device_token: "" };

  const call = async (method: string, path: string, body?: unknown, auth?: string, raw?: string) => {
    const res = await within(
      fetch(ready.service_address + path, {
        method,
        headers: { ...(auth ? { Authorization: auth } : {}), ...(body !== undefined || raw ? { "Content-Type": "application/json" } : {}) },
        body: raw ?? (body === undefined ? undefined : JSON.stringify(body)),
      }),
      5000,
      `${method} ${path}`,
    );
    const text = await res.text();
    return { status: res.status, body: text ? JSON.parse(text) : null };
  };
  const api = (method: string, path: string, body?: unknown) => call(method, "/api/v1" + path, body, `Bearer ${session}`);
  const deviceCall = (path: string, body: unknown, raw?: string) =>
    call("POST", `/api/v1/devices/${device.device_id}${path}`, body, `Device ${device.device_token}`, raw);
  const logged = async (fragment: string) => {
    const { body } = await call("GET", "/__stand-in/requests");
    return (body.requests as { note?: string }[]).some((r) => r.note?.includes(fragment));
  };

  before(async () => {
    state = mkdtempSync(join(tmpdir(), "stand-in-test-"));
    ({ child, ready } = await startStandIn(join(state, "s")));
  });

  after(() => {
    child.kill("SIGKILL");
    rmSync(state, { recursive: true, force: true });
  });

  test("the ready line names the addresses and the account; its files are ours alone", () => {
    const origin = new URL(ready.service_address);
    assert.equal(origin.hostname, "127.0.0.1");
    assert.equal(ready.api_base, `${ready.service_address}/api/v1`);
    assert.equal(ready.speech_url, `ws://127.0.0.1:${origin.port}/v1/listen`);
    assert.equal(statSync(join(state, "s")).mode & 0o777, 0o700);
    assert.equal(statSync(ready.log).mode & 0o777, 0o600);
  });

  test("sign-in, registration, gateway, hand-out, report and read-back", async () => {
    assert.equal((await call("POST", "/api/v1/auth/login", { email: ready.email, password: "wrong" })).status, 401);
    const login = await call("POST", "/api/v1/auth/login", { email: ready.email, password: ready.password });
    assert.equal(login.status, 200);
    session = login.body.session_token;
    assert.equal((await api("GET", "/auth/me")).body.email, ready.email);

    const reg = await api("POST", "/devices", { name: "Ada's computer", platform: "linux", app_version: "26.163.0" });
    assert.equal(reg.status, 201);
    device = reg.body;
    // The program keeps only a credential of the service's shape.
    assert.match(device.device_token, /^qvd1_[A-Z]{2,3}_[A-Za-z0-9_-]{43}$/);

    const gateway = new Peer(`${ready.api_base.replace("http", "ws")}/devices/connect`);
    await within(gateway.opened, 5000, "the gateway");
    gateway.ws.send(hello(device.device_token));
    const welcome = (await gateway.next("the welcome")) as Record<string, unknown>;
    assert.deepEqual(Object.keys(welcome), ["type", "protocol", "device_id", "heartbeat_s", "server_time"]);
    assert.deepEqual([welcome.type, welcome.protocol, welcome.device_id, welcome.heartbeat_s], ["welcome", 1, device.device_id, 30]);
    gateway.ws.send(JSON.stringify({ type: "hb", running: 0, queue: 0, paused: false }));
    assert.deepEqual(await gateway.next("the service's hb"), { type: "hb" });

    const payload = { grant_id: "g1", relative_path: "letters/referral.pdf", mode: "auto" };
    const queued = await call("POST", "/__stand-in/device/tasks", { kind: "document_ocr", payload });
    assert.equal(queued.status, 201);
    assert.deepEqual(await gateway.next("task_available"), { type: "task_available", kinds: ["document_ocr"] });

    assert.deepEqual((await deviceCall("/tasks/claim", { kinds: ["operator"] })).body, { task: null });
    const claim = await deviceCall("/tasks/claim", { kinds: ["document_ocr"] });
    const task = claim.body.task;
    assert.equal(task.id, queued.body.task_id);
    assert.deepEqual(task.payload, payload);
    assert.equal(typeof task.lease_token, "string");
    assert.deepEqual((await deviceCall("/tasks/claim", { kinds: ["document_ocr"] })).body, { task: null }, "a leased task is not handed out twice");

    const beat = await deviceCall(`/tasks/${task.id}/heartbeat`, { lease_token: task.lease_token });
    assert.equal(beat.body.cancel_requested, false);
    const report = `{"lease_token":${JSON.stringify(task.lease_token)},"result":{"chars":11,"text":"Dear Dr Who"}}`;
    assert.equal((await deviceCall(`/tasks/${task.id}/complete`, undefined, report)).status, 200);
    assert.equal((await deviceCall(`/tasks/${task.id}/complete`, undefined, report)).status, 409, "a second report finds no lease");

    const reports = (await call("GET", "/__stand-in/device/reports")).body.reports;
    assert.deepEqual(
      reports.map((r: Record<string, unknown>) => [r.task_id, r.action, r.body]),
      [[task.id, "complete", report]],
    );
    const listed = (await call("GET", "/__stand-in/devices")).body.devices[0];
    assert.deepEqual(listed.link, { up: true, transport: "websocket" });
    assert.deepEqual(listed.last_hello.hello.capabilities, ["document.ocr"]);
    assert.equal(listed.token, undefined, "the device credential is not shown");

    // The same device again: the old link is superseded.
    const second = new Peer(`${ready.api_base.replace("http", "ws")}/devices/connect`);
    await within(second.opened, 5000, "the second gateway");
    second.ws.send(hello(device.device_token, [{ task_id: task.id, phase: "writing" }]));
    await second.next("the second welcome");
    assert.equal(await gateway.closedWith("the superseded link"), 4409);
    const notes = (await call("GET", "/__stand-in/devices")).body.devices[0].recovery_notes;
    assert.deepEqual(notes.map((n: Record<string, unknown>) => [n.task_id, n.phase]), [[task.id, "writing"]]);
    second.ws.close();
  });

  test("the program's update check, which carries no credential, finds no update", async () => {
    assert.equal((await call("GET", "/api/v1/desktop-updates/linux/x86_64/26.163.0")).status, 204);
    assert.equal((await api("GET", "/desktop-updates/linux/x86_64/26.163.0")).status, 204);
    assert.equal((await call("GET", "/api/v1/desktop-updates/linux")).status, 401, "only the feed's own shape is open");
  });

  test("a task the device is recovering is not handed out again", async () => {
    const queued = await call("POST", "/__stand-in/device/tasks", { kind: "document_ocr", payload: { grant_id: "g1", relative_path: "a.txt" } });
    const task = (await deviceCall("/tasks/claim", { kinds: ["document_ocr"] })).body.task;
    assert.equal(task.id, queued.body.task_id);
    const peer = new Peer(`${ready.api_base.replace("http", "ws")}/devices/connect`);
    await within(peer.opened, 5000, "the gateway");
    peer.ws.send(hello(device.device_token, [{ task_id: task.id, phase: "dispatched" }]));
    await peer.next("the welcome");
    assert.deepEqual((await deviceCall("/tasks/claim", { kinds: ["document_ocr"] })).body, { task: null });
    const fail = { error: { code: "interrupted", message: "The program stopped mid-task." }, lease_token: task.lease_token, outcome: "uncertain" };
    assert.equal((await deviceCall(`/tasks/${task.id}/fail`, fail)).status, 200);
    const tasks = (await call("GET", "/__stand-in/device/tasks")).body.tasks;
    assert.deepEqual(tasks.find((t: Record<string, unknown>) => t.id === task.id).handed_out, 1);
    peer.ws.close();
  });

  test("faults asked for by the control side: close codes, reset, stall, error statuses and refused upgrades", async () => {
    const gatewayUrl = `${ready.api_base.replace("http", "ws")}/devices/connect`;
    const fault = (body: unknown) => call("POST", "/__stand-in/device/fault", body);
    const up = async () => {
      const peer = new Peer(gatewayUrl);
      await within(peer.opened, 5000, "the gateway");
      peer.ws.send(hello(device.device_token));
      await peer.next("the welcome");
      return peer;
    };
    // Checked as strictly as the device's records: every refusal names its reason.
    for (const [body, why] of [
      [{ fault: "explode" }, "fault must be one of"],
      [{ fault: "close" }, "needs code"],
      [{ fault: "close", code: 1006 }, "code must be a close code"],
      [{ fault: "close", code: 4000, extra: 1 }, "has no field extra"],
      [{ fault: "http_status", status: 200, count: 1 }, "status must be an error status"],
      [{ fault: "http_status", status: 503, count: 0 }, "count must be"],
      [{ fault: "reset", device_id: 7 }, "device_id must be a text"],
      [[], "the fault is not an object"],
    ] as [unknown, string][]) {
      const r = await fault(body);
      assert.equal(r.status, 422, JSON.stringify(body));
      assert.ok(String(r.body.detail).includes(why), `${JSON.stringify(body)}: ${r.body.detail}`);
    }
    assert.equal((await fault({ fault: "reset", device_id: "dev404" })).status, 409);

    const closed = await up();
    assert.equal((await fault({ fault: "close", code: 1011 })).status, 200);
    assert.equal(await closed.closedWith("the closed link"), 1011);
    assert.equal((await fault({ fault: "close", code: 1011 })).status, 409, "no link is up any more");

    const reset = await up();
    assert.equal((await fault({ fault: "reset" })).status, 200);
    assert.equal(await reset.closedWith("the reset link"), 1006);

    // A stalled link answers nothing, not even the heartbeat, and hands out no news.
    const stalled = await up();
    assert.equal((await fault({ fault: "stall" })).status, 200);
    stalled.ws.send(JSON.stringify({ type: "hb", running: 0, queue: 0, paused: false }));
    await call("POST", "/__stand-in/device/tasks", { kind: "nobody_claims_this", payload: {} });
    await assert.rejects(stalled.next("anything on a stalled link", 500), /timed out/);
    // The next link supersedes it; the stalled one is cut without a close frame.
    const after = await up();
    assert.equal(await stalled.closedWith("the stalled link"), 1006);
    after.ws.close();
    const probe = (await deviceCall("/tasks/claim", { kinds: ["nobody_claims_this"] })).body.task;
    assert.equal((await deviceCall(`/tasks/${probe.id}/complete`, { lease_token: probe.lease_token, result: {} })).status, 200);

    // Error statuses for the next requests of the device, in order, then normal answers again.
    assert.equal((await fault({ fault: "http_status", status: 503, count: 2 })).status, 200);
    assert.equal((await fault({ fault: "http_status", status: 401, count: 1 })).status, 200);
    const statuses = [];
    for (let i = 0; i < 4; i++) statuses.push((await deviceCall("/tasks/claim", { kinds: ["operator"] })).status);
    assert.deepEqual(statuses, [503, 503, 401, 200]);
    assert.ok(await logged("a 503 asked for by the control side"));

    // A refused upgrade is what makes the device fall back to the long poll.
    assert.equal((await fault({ fault: "refuse_upgrade", status: 503, count: 1 })).status, 200);
    const refused = new Peer(gatewayUrl);
    await assert.rejects(within(refused.opened, 5000, "the refused gateway"), /failed/);
    (await up()).ws.close();
  });

  test("a peer that resets an upgrade the stand-in refused leaves it serving", async () => {
    // Node's own error handling leaves a socket with its upgrade; the device drops a refused
    // upgrade it has given up on with a reset, which must not take the whole stand-in down.
    const port = Number(new URL(ready.service_address).port);
    const refusedThenReset = (path: string, headers: string) =>
      within(
        new Promise<string>((resolve, reject) => {
          const s = connect(port, "127.0.0.1", () => s.write(`GET ${path} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n${headers}\r\n`));
          s.once("data", (d: Buffer) => {
            // The status line only: the rest of the answer is left unread, so the close is a reset.
            s.resetAndDestroy();
            resolve(d.toString("latin1").split("\r\n")[0]);
          });
          s.on("error", reject);
        }),
        5000,
        `the refusal of ${path}`,
      );
    const upgrade = "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    // A key that is there but not 16 bytes of base64: the WebSocket layer refuses the upgrade itself,
    // as it does one whose peer has already gone, and the link ends before it began.
    const badKey = upgrade.replace("dGhlIHNhbXBsZSBub25jZQ==", "abc");
    for (const [path, headers, status, arm] of [
      ["/no/socket/here", upgrade, "HTTP/1.1 404 Not Found", null],
      ["/api/v1/devices/connect", badKey, "HTTP/1.1 400 Bad Request", null],
      ["/api/v1/ws/events?token=none", badKey, "HTTP/1.1 400 Bad Request", null],
      ["/api/v1/devices/connect?x=1", upgrade, "HTTP/1.1 400 Bad Request", null],
      ["/api/v1/devices/connect", "Connection: Upgrade\r\nUpgrade: websocket\r\n", "HTTP/1.1 400 Bad Request", null],
      ["/api/v1/devices/connect", upgrade, "HTTP/1.1 503 Injected fault", { fault: "refuse_upgrade", status: 503, count: 1 }],
    ] as [string, string, string, unknown][]) {
      if (arm) assert.equal((await call("POST", "/__stand-in/device/fault", arm)).status, 200);
      assert.equal(await refusedThenReset(path, headers), status, path);
      // The next request is served only after the reset was taken in: a stand-in the reset took
      // down answers nothing.
      assert.equal((await call("GET", "/__stand-in/devices")).status, 200, `after the reset of ${path}`);
    }
    assert.equal(child.exitCode, null);
  });

  test("a lease not renewed in its time runs out: the task is handed out again, the old lease refused", async () => {
    assert.equal((await call("POST", "/__stand-in/device/tasks", { kind: "lease_probe", lease_expiry_ms: 0 })).status, 422);
    const queued = await call("POST", "/__stand-in/device/tasks", { kind: "lease_probe", payload: {}, lease_ttl_s: 75, lease_expiry_ms: 800 });
    const first = (await deviceCall("/tasks/claim", { kinds: ["lease_probe"] })).body.task;
    assert.equal(first.id, queued.body.task_id);
    const task = async () => (await call("GET", "/__stand-in/device/tasks")).body.tasks.find((t: Record<string, unknown>) => t.id === first.id);
    const deadline = Date.now() + 5000;
    while ((await task()).state !== "pending") {
      assert.ok(Date.now() < deadline, "the lease did not run out");
      await new Promise((r) => setTimeout(r, 100));
    }
    assert.equal((await task()).expired, 1);
    assert.equal((await deviceCall(`/tasks/${first.id}/complete`, { lease_token: first.lease_token, result: {} })).status, 409);
    const second = (await deviceCall("/tasks/claim", { kinds: ["lease_probe"] })).body.task;
    assert.notEqual(second.lease_token, first.lease_token);
    assert.equal((await deviceCall(`/tasks/${first.id}/complete`, { lease_token: second.lease_token, result: {} })).status, 200);
    assert.deepEqual([(await task()).state, (await task()).handed_out], ["completed", 2]);
  });

  test("malformed device records are refused and logged", async () => {
    const cases: [string, () => Promise<number>, number, string][] = [
      ["claim kinds not a list", async () => (await deviceCall("/tasks/claim", { kinds: "document_ocr" })).status, 422, "the claim.kinds is not a list of texts"],
      ["claim with a field too many", async () => (await deviceCall("/tasks/claim", { kinds: [], extra: 1 })).status, 422, 'unknown field "extra"'],
      ["report with a key twice", async () => (await deviceCall("/tasks/t/complete", undefined, '{"lease_token":"a","lease_token":"b","result":1}')).status, 422, "names a field twice"],
      ["body not JSON", async () => (await deviceCall("/tasks/claim", undefined, "{kinds")).status, 422, "the body is not JSON"],
      ["unknown device credential", async () => (await call("POST", `/api/v1/devices/${device.device_id}/tasks/claim`, { kinds: [] }, "Device qdt_nobody")).status, 401, "unknown device credential"],
      ["another device's path", async () => (await call("POST", "/api/v1/devices/dev999/tasks/claim", { kinds: [] }, `Device ${device.device_token}`)).status, 403, "used for dev999"],
      ["poll keys unsorted", async () => (await call("POST", "/api/v1/devices/poll", undefined, `Device ${device.device_token}`, '{"protocol":1,"frames":[],"hello":null,"wait_s":0}')).status, 422, "sorted order"],
      ["a malformed escape in the path", async () => (await call("POST", `/api/v1/devices/${device.device_id}/tasks/%E0/heartbeat`, { lease_token: "x" }, `Device ${device.device_token}`)).status, 400, "a malformed escape"],
      ["registration platform", async () => (await api("POST", "/devices", { name: "x", platform: "beos", app_version: "1" })).status, 422, "the registration.platform is not one of"],
    ];
    // A route of the page's API tripped by the same: an error answer, and the stand-in stays up.
    assert.equal((await api("GET", "/team/code/%E0")).status, 500);
    for (const [name, run, status, note] of cases) {
      assert.equal(await run(), status, name);
      assert.ok(await logged(note), `${name}: logged as "${note}"`);
    }
    const frames: [string, string, string][] = [
      ["hello keys out of order", JSON.stringify({ token: device.device_token, ...JSON.parse(hello(device.device_token)) }), "out of their declared order"],
      ["hello with protocol 1.5", hello(device.device_token).replace('"protocol":1', '"protocol":1.5'), "hello.protocol is not an unsigned integer"],
      ["hb with a negative count", "HB", "hb frame.running is not an unsigned integer"],
    ];
    for (const [name, text, note] of frames) {
      const peer = new Peer(`${ready.api_base.replace("http", "ws")}/devices/connect`);
      await within(peer.opened, 5000, name);
      if (text === "HB") {
        peer.ws.send(hello(device.device_token));
        await peer.next("the welcome");
        peer.ws.send('{"type":"hb","running":-1,"queue":0,"paused":false}');
      } else peer.ws.send(text);
      assert.equal(await peer.closedWith(name), 4400, name);
      assert.ok(await logged(note), `${name}: logged as "${note}"`);
    }
    const unknown = new Peer(`${ready.api_base.replace("http", "ws")}/devices/connect`);
    await within(unknown.opened, 5000, "the gateway");
    unknown.ws.send(hello("qdt_nobody"));
    assert.equal(await unknown.closedWith("an unknown device's hello"), 4401);
  });

  test("a cancel reaches the device as a frame and on the lease's next renewal", async () => {
    const peer = new Peer(`${ready.api_base.replace("http", "ws")}/devices/connect`);
    await within(peer.opened, 5000, "the gateway");
    peer.ws.send(hello(device.device_token));
    await peer.next("the welcome");
    const queued = await call("POST", "/__stand-in/device/tasks", { kind: "screen_read", payload: {} });
    await peer.next("task_available");
    const task = (await deviceCall("/tasks/claim", { kinds: ["screen_read"] })).body.task;
    assert.equal(task.id, queued.body.task_id);
    assert.equal((await call("POST", "/__stand-in/device/cancel", { task_id: task.id })).status, 200);
    assert.deepEqual(await peer.next("the cancel frame"), { type: "cancel", task_id: task.id });
    assert.equal((await deviceCall(`/tasks/${task.id}/heartbeat`, { lease_token: task.lease_token })).body.cancel_requested, true);
    assert.equal((await call("POST", "/__stand-in/device/cancel", { task_id: "nothing" })).status, 404);
    peer.ws.close();
  });

  test("the long poll brings the welcome, then holds until a task is queued", async () => {
    const poll = (body: string) => call("POST", "/api/v1/devices/poll", undefined, `Device ${device.device_token}`, body);
    const opening = await poll(
      '{"frames":[],"hello":{"app_version":"26.163.0","capabilities":["document.ocr"],"platform":"linux","protocol":1,"state":{"paused":false,"recovering":[],"running":[]}},"protocol":1,"wait_s":0}',
    );
    assert.equal(opening.status, 200);
    assert.equal(opening.body.welcome.device_id, device.device_id);
    const held = poll('{"frames":[{"paused":false,"queue":0,"running":0,"type":"hb"}],"hello":null,"protocol":1,"wait_s":25}');
    const before = (await call("GET", "/__stand-in/devices")).body.devices[0];
    assert.deepEqual(before.link, { up: true, transport: "long_poll" });
    await call("POST", "/__stand-in/device/tasks", { kind: "document_ocr", payload: { grant_id: "g1", relative_path: "b.txt" } });
    const answered = await held;
    assert.deepEqual(answered.body.frames, [{ type: "task_available", kinds: ["document_ocr"] }]);
  });

  test("the live-event socket follows the session and carries what the control side sends", async () => {
    const base = ready.api_base.replace("http", "ws");
    // The token in the Authorization field (as the desktop program sends it) or as a browser's first
    // message; the old address form is not taken, nor an unknown token, nor silence.
    const authorize = (token: string) => JSON.stringify({ type: "authorization", authorization: `Bearer ${token}` });
    const inAddress = new Peer(`${base}/ws/events?token=${encodeURIComponent(session)}`);
    assert.equal(await inAddress.closedWith("a live-event socket with its token in the address"), 1008);
    const refused = new Peer(`${base}/ws/events`, { headers: { Authorization: "Bearer nobody" } });
    assert.equal(await refused.closedWith("a live-event socket without a session"), 1008);
    const wrongFirst = new Peer(`${base}/ws/events`);
    await within(wrongFirst.opened, 5000, "a browser's live-event socket");
    wrongFirst.ws.send(authorize("nobody"));
    assert.equal(await wrongFirst.closedWith("a first message without a session"), 1008);

    const live = new Peer(`${base}/ws/events`, { headers: { Authorization: `Bearer ${session}` } });
    await within(live.opened, 5000, "the live-event socket");
    const browser = new Peer(`${base}/ws/events`);
    await within(browser.opened, 5000, "a browser's live-event socket");
    browser.ws.send(authorize(session));
    const deadline = Date.now() + 5000;
    while ((await call("GET", "/__stand-in/events")).body.open < 2 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 20));
    const sent = await call("POST", "/__stand-in/events", { event_type: "plavex.approval_requested", data: { effect_id: "e1" } });
    assert.equal(sent.body.sent, 2);
    for (const peer of [live, browser])
      assert.deepEqual(await peer.next("the event"), { event_type: "plavex.approval_requested", data: { effect_id: "e1" } });
    live.ws.close();
    browser.ws.close();
  });

  test("the speech socket takes audio and sends a transcript back", async () => {
    const { token } = (await api("GET", "/consultations/deepgram-token")).body;
    const refused = new Peer(`${ready.speech_url}?encoding=linear16`, ["bearer", "not-issued"]);
    await assert.rejects(within(refused.opened, 5000, "a refused speech socket"));
    // The desktop program sends the token in the Authorization field instead.
    const refusedField = new Peer(`${ready.speech_url}?encoding=linear16`, { headers: { Authorization: "Bearer not-issued" } });
    await assert.rejects(within(refusedField.opened, 5000, "a refused speech socket"));
    const viaField = new Peer(`${ready.speech_url}?encoding=linear16`, { headers: { Authorization: `Bearer ${token}` } });
    await within(viaField.opened, 5000, "the speech socket with its token in the Authorization field");
    viaField.ws.close();
    const speech = new Peer(`${ready.speech_url}?encoding=linear16&channels=2`, ["bearer", token]);
    await within(speech.opened, 5000, "the speech socket");
    speech.ws.send(new Uint8Array(3200));
    speech.ws.send(JSON.stringify({ type: "KeepAlive" }));
    const deadline = Date.now() + 5000;
    let seen: Record<string, unknown> = {};
    while (Date.now() < deadline) {
      seen = (await call("GET", "/__stand-in/speech")).body.connections.at(-1);
      if (seen.audio_bytes === 3200 && (seen.messages as string[]).length === 1) break;
    }
    assert.equal(seen.audio_bytes, 3200);
    assert.deepEqual(seen.query, { encoding: "linear16", channels: "2" });
    assert.equal((await call("POST", "/__stand-in/speech/transcript", { text: "Any chest pain?", is_final: true })).status, 200);
    const result = (await speech.next("the transcript")) as { type: string; is_final: boolean; channel: { alternatives: { transcript: string }[] } };
    assert.deepEqual([result.type, result.is_final, result.channel.alternatives[0].transcript], ["Results", true, "Any chest pain?"]);
    speech.ws.close();
  });

  // A newcomer's first tries: a patient saved in Patients, then a consultation recorded for them.
  // Each must be found where the page and the tray look for it.
  test("a saved patient and a recorded consultation are listed where the page reads them", async () => {
    assert.equal((await api("POST", "/patients", { full_name: "Grace Hopper", identifier: "943 476 5919" })).status, 201);
    const patients = (await api("GET", "/patients")).body;
    const grace = patients.items.find((p: { full_name: string }) => p.full_name === "Grace Hopper");
    assert.ok(grace, JSON.stringify(patients));
    assert.equal((await api("GET", "/patients?search=grace")).body.items.length, 1);

    const made = await api("POST", "/consultations", { patient_id: grace.id });
    assert.equal(made.status, 201);
    const id = made.body.id as string;
    assert.equal((await api("POST", `/consultations/${id}/transcripts`, { transcript: "I've had a cough for a week.", speaker_id: 0 })).status, 200);
    assert.equal((await api("POST", `/consultations/${id}/pause`, {})).status, 200);

    const listed = (await api("GET", "/consultations")).body.items as { id: string; patient_name: string | null }[];
    assert.deepEqual(listed.find((c) => c.id === id)?.patient_name, "Grace Hopper");
    const one = (await api("GET", `/consultations/${id}`)).body;
    assert.equal(one.patient_id, grace.id);
    assert.deepEqual(one.transcripts.map((t: { transcript: string }) => t.transcript), ["I've had a cough for a week."]);
    // The control side's view of the recording is the same consultation.
    const control = (await call("GET", "/__stand-in/consultations")).body;
    assert.deepEqual(control.created.at(-1), { id, patient_id: grace.id });

    // An outage asked for by the control side refuses lines, unstored, until it is cleared.
    assert.equal((await call("POST", "/__stand-in/scribe/fault", { fail_every_transcript: -1 })).status, 422);
    assert.equal((await call("POST", "/__stand-in/scribe/fault", { fail_every_transcript: 1 })).status, 200);
    assert.equal((await api("POST", `/consultations/${id}/transcripts`, { transcript: "Lost in the outage?", speaker_id: 0 })).status, 503);
    assert.equal((await call("POST", "/__stand-in/scribe/fault", { fail_every_transcript: 0 })).status, 200);
    assert.equal((await api("POST", `/consultations/${id}/transcripts`, { transcript: "After the outage.", speaker_id: 0 })).status, 200);
    const lines = (await call("GET", "/__stand-in/consultations")).body.transcripts.map((t: { transcript: string }) => t.transcript);
    assert.ok(!lines.includes("Lost in the outage?") && lines.includes("After the outage."), JSON.stringify(lines));
  });

  test("a write repeated with its Idempotency-Key is answered once; the key with another body is refused", async () => {
    const keyed = async (key: string, body: unknown) => {
      const res = await fetch(ready.api_base + "/consultations", {
        method: "POST",
        headers: { Authorization: `Bearer ${session}`, "Content-Type": "application/json", "Idempotency-Key": key },
        body: JSON.stringify(body),
      });
      return { status: res.status, body: (await res.json()) as { id?: string; detail?: string } };
    };
    const before = (await api("GET", "/consultations")).body.items.length as number;
    const first = await keyed("k-retry", { patient_id: null });
    const again = await keyed("k-retry", { patient_id: null });
    assert.equal(first.status, 201);
    assert.deepEqual(again, first);
    const other = await keyed("k-retry", { patient_id: "p-someone-else" });
    assert.equal(other.status, 422);
    assert.match(String(other.body.detail), /different request/);
    assert.equal((await keyed("k-fresh", { patient_id: null })).status, 201);
    // A service that is sent no key does as before: each post makes one.
    assert.equal((await api("POST", "/consultations", { patient_id: null })).status, 201);
    assert.equal((await api("GET", "/consultations")).body.items.length, before + 3);
  });

  test("control endpoints answer only by this machine's own address", async () => {
    const port = Number(new URL(ready.service_address).port);
    const status = await within(
      new Promise<number>((resolve, reject) => {
        const req = request({ host: "127.0.0.1", port, path: "/__stand-in/device/reports", headers: { Host: `evil.example:${port}` } }, (res) => {
          res.resume();
          resolve(res.statusCode ?? 0);
        });
        req.on("error", reject);
        req.end();
      }),
      5000,
      "the control endpoint",
    );
    assert.equal(status, 403);
    const form = await within(
      fetch(`${ready.service_address}/__stand-in/device/tasks`, { method: "POST", headers: { "Content-Type": "text/plain" }, body: '{"kind":"operator"}' }),
      5000,
      "a form post",
    );
    assert.equal(form.status, 415);
  });

  test("another local user gets nothing: every connection of theirs is closed unread", { skip: process.getuid?.() !== 0 && "needs root to act as another user" }, async () => {
    // The control endpoints, sign-up and sign-in, the patients with the user's own session token,
    // and the live-event socket: each one a connection of another uid's.
    const address = JSON.stringify(ready.service_address);
    const script = `
      const base = ${address};
      const tries = [
        fetch(base + "/__stand-in/device/reports").then((r) => r.status),
        fetch(base + "/api/v1/auth/register", { method: "POST", headers: { "Content-Type": "application/json" }, body: '{"email":"x@y.z","password":"p"}' }).then((r) => r.status),
        fetch(base + "/api/v1/auth/login", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ email: ${JSON.stringify(ready.email)}, password: ${JSON.stringify(ready.password)} }) }).then((r) => r.status),
        fetch(base + "/api/v1/patients", { headers: { Authorization: "Bearer " + ${JSON.stringify(session)} } }).then((r) => r.status),
      ];
      Promise.all(tries.map((t) => t.then(String, () => "closed"))).then((all) => console.log(all.join(" ")));
    `;
    const other = spawn("setpriv", ["--reuid=65534", "--regid=65534", "--clear-groups", process.execPath, "-e", script], { stdio: ["ignore", "pipe", "inherit"] });
    let out = "";
    other.stdout.on("data", (d: Buffer) => (out += d.toString()));
    await within(new Promise((resolve) => other.on("exit", resolve)), 10000, "the other user's requests");
    assert.equal(out.trim(), "closed closed closed closed");
    // Our own user is still served.
    assert.equal((await api("GET", "/auth/me")).body.email, ready.email);
  });

  test("session tokens cannot be guessed from one another", async () => {
    const tokens: string[] = [];
    for (let i = 0; i < 2; i++) {
      const login = await call("POST", "/api/v1/auth/login", { email: ready.email, password: ready.password });
      tokens.push(login.body.session_token as string);
    }
    for (const t of tokens) assert.match(t, /^tok-[A-Za-z0-9_-]{32}$/);
    assert.notEqual(tokens[0], tokens[1]);
  });

  test("every request is a JSON line in the log, without credentials", () => {
    const lines = readFileSync(ready.log, "utf8").trim().split("\n").map((l) => JSON.parse(l) as Record<string, unknown>);
    assert.ok(lines.some((l) => l.path === "/api/v1/auth/login" && l.status === 200));
    assert.ok(lines.every((l) => typeof l.method === "string" && typeof l.status === "number"));
    const text = readFileSync(ready.log, "utf8");
    assert.ok(!text.includes(ready.password) && !text.includes(session) && !text.includes(device.device_token));
  });

  test("it ends when its stdin closes", async () => {
    const exited = new Promise<number | null>((resolve) => child.on("exit", (code) => resolve(code)));
    child.stdin.end();
    assert.equal(await within(exited, 5000, "the stand-in to end"), 0);
  });
});

describe("stand-in service across runs", () => {
  const start = async (dir: string, args: string[] = []) => {
    const { child, ready } = await startStandIn(dir, args);
    const stop = async () => {
      const exited = new Promise((resolve) => child.on("exit", resolve));
      child.stdin.end();
      await within(exited, 5000, "the stand-in to end");
    };
    return { port: Number(new URL(ready.service_address).port), ready, stop };
  };

  test("a patient and a recorded consultation of the first run are found in the second", async () => {
    const state = mkdtempSync(join(tmpdir(), "stand-in-test-"));
    try {
      const dir = join(state, "s");
      const signedIn = async (ready: Ready) => {
        const login = await fetch(`${ready.api_base}/auth/login`, {
          method: "POST",
          headers: { "Content-Type": "application/json" },
          body: JSON.stringify({ email: ready.email, password: ready.password }),
        });
        const token = ((await login.json()) as { session_token: string }).session_token;
        return async (method: string, path: string, body?: unknown) => {
          const r = await within(
            fetch(ready.api_base + path, {
              method,
              headers: { Authorization: `Bearer ${token}`, ...(body === undefined ? {} : { "Content-Type": "application/json" }) },
              body: body === undefined ? undefined : JSON.stringify(body),
            }),
            5000,
            `${method} ${path}`,
          );
          return r.json() as Promise<Record<string, any>>;
        };
      };
      const first = await start(dir);
      const api1 = await signedIn(first.ready);
      await api1("POST", "/patients", { full_name: "Grace Hopper" });
      const grace = (await api1("GET", "/patients")).items[0];
      const { id } = await api1("POST", "/consultations", { patient_id: grace.id });
      await api1("POST", `/consultations/${id}/transcripts`, { transcript: "Any fever?", speaker_id: 1 });
      await first.stop();

      const second = await start(dir);
      try {
        const api2 = await signedIn(second.ready);
        assert.deepEqual((await api2("GET", "/patients")).items.map((p: { full_name: string }) => p.full_name), ["Grace Hopper"]);
        const kept = await api2("GET", `/consultations/${id}`);
        assert.deepEqual([kept.patient_name, kept.transcripts.map((t: { transcript: string }) => t.transcript)], ["Grace Hopper", ["Any fever?"]]);
        // A new record does not take a kept one's id.
        await api2("POST", "/patients", { full_name: "Alan Turing" });
        const ids = (await api2("GET", "/patients")).items.map((p: { id: string }) => p.id);
        assert.equal(new Set(ids).size, 2, JSON.stringify(ids));
      } finally {
        await second.stop();
      }
    } finally {
      rmSync(state, { recursive: true, force: true });
    }
  });

  test("full-size data comes only with its switch and is never saved; the page is served only when named", async () => {
    const state = mkdtempSync(join(tmpdir(), "stand-in-test-"));
    try {
      const dir = join(state, "s");
      const page = join(state, "page");
      mkdirSync(join(page, "assets"), { recursive: true });
      writeFileSync(join(page, "index.html"), "<!doctype html><title>page</title>");
      writeFileSync(join(page, "assets", "app.js"), "export {};");
      writeFileSync(join(state, "secret.txt"), "not for the page");
      const api = async (ready: Ready, path: string, body?: unknown) => {
        const login = await fetch(`${ready.api_base}/auth/login`, {
          method: "POST",
          headers: { "Content-Type": "application/json" },
          body: JSON.stringify({ email: ready.email, password: ready.password }),
        });
        const token = ((await login.json()) as { session_token: string }).session_token;
        const r = await within(
          fetch(ready.api_base + path, {
            method: body === undefined ? "GET" : "POST",
            headers: { Authorization: `Bearer ${token}`, ...(body === undefined ? {} : { "Content-Type": "application/json" }) },
            body: body === undefined ? undefined : JSON.stringify(body),
          }),
          5000,
          path,
        );
        return r.json() as Promise<Record<string, any>>;
      };
      const large = await start(dir, ["--fixtures", "large", "--page", page]);
      try {
        assert.equal((await api(large.ready, "/patients")).total, 5000);
        assert.equal((await api(large.ready, "/consultations/c-long")).transcripts.length, 2000);
        assert.equal((await api(large.ready, "/consultations/c-short")).transcripts.length, 20);
        assert.equal((await api(large.ready, "/harness/sessions/s-long")).events.length, 600);
        await api(large.ready, "/patients", { full_name: "Grace Hopper" });
        const get = (path: string) => within(fetch(large.ready.service_address + path), 5000, path);
        assert.equal(await (await get("/assets/app.js")).text(), "export {};");
        assert.match(await (await get("/patients")).text(), /<title>page<\/title>/);
        // A path that climbs out of the page's folder, sent as written (fetch would tidy it).
        const climbed = await within(
          new Promise<string>((resolve, reject) => {
            const url = new URL(large.ready.service_address);
            const req = request({ host: url.hostname, port: url.port, path: "/assets/%2e%2e/%2e%2e/secret.txt" }, (res) => {
              let text = "";
              res.on("data", (d: Buffer) => (text += d.toString()));
              res.on("end", () => resolve(text));
            });
            req.on("error", reject);
            req.end();
          }),
          5000,
          "the climbing path",
        );
        assert.doesNotMatch(climbed, /not for the page/);
      } finally {
        await large.stop();
      }
      const plain = await start(dir);
      try {
        // Only what was typed in is kept; the made-up records and the page went with that run.
        assert.deepEqual((await api(plain.ready, "/patients")).items.map((p: { full_name: string }) => p.full_name), ["Grace Hopper"]);
        assert.equal((await within(fetch(plain.ready.service_address + "/assets/app.js"), 5000, "the page")).status, 404);
      } finally {
        await plain.stop();
      }
    } finally {
      rmSync(state, { recursive: true, force: true });
    }
  });

  test("a second run keeps the first run's port, and takes a new one only when it is held", async () => {
    const state = mkdtempSync(join(tmpdir(), "stand-in-test-"));
    try {
      const dir = join(state, "s");
      const first = await start(dir);
      await first.stop();
      const second = await start(dir);
      assert.equal(second.port, first.port);
      await second.stop();

      const holder = createServer();
      await new Promise<void>((resolve) => holder.listen(first.port, "127.0.0.1", resolve));
      try {
        const third = await start(dir);
        assert.notEqual(third.port, first.port);
        await third.stop();
      } finally {
        holder.close();
      }
    } finally {
      rmSync(state, { recursive: true, force: true });
    }
  });
});
