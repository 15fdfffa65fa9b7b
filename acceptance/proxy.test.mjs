// The program behind a real front of the service: Debian's nginx with TLS (an authority made for the
// run) between the program and the stand-in. The page's requests share a handful of connections; a
// device task is reported exactly once; an upstream that is down (502) and one that hangs (504) are
// shown by the app-wide banner, and its return within 10 s of the upstream's; an upload over the
// proxy's body limit comes back as 413. Left idle past the proxy's read limit, the live-event sockets
// it cuts come back quietly.
//
// The proxy's read time-out is 20 s here in place of the stock 60 s (the gateway's location keeps
// 60 s, more than its 30 s heartbeat), so the hung phase stays short while a probe that waited for
// the proxy's 504 would still be late.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { StandIn, eventually, letterPdf, pickFolderTitle, scenario, signIn } from "./harness.mjs";
import { Nginx, Relay, makeAuthority } from "./proxy.mjs";

// The page's relayed fetch, as the page's own code makes it (through the program's client).
const relayedFetch = `
  const [url, method, bodyText, count] = args;
  const rt = window.__QUORVAL_INTERNALS__;
  const one = () => new Promise((resolve, reject) => {
    let text = "";
    let ended;
    const body = new Promise((res, rej) => { ended = { res, rej }; });
    const id = rt.createChannel((m) => {
      if (m.kind === "chunk") text += atob(m.data);
      else if (m.kind === "end") ended.res();
      else if (m.kind === "error") ended.rej(new Error(m.message));
    });
    rt.invoke("plugin:http|fetch", {
      request: { method, url, headers: bodyText ? [["content-type", "application/octet-stream"]] : [], body: bodyText ? btoa(bodyText) : null },
      onEvent: "__CHANNEL__:" + id,
    }).then(async (head) => {
      await body;
      rt.closeChannel(id);
      resolve({ status: head.status, text, headers: head.headers });
    }, reject);
  });
  const out = [];
  for (let i = 0; i < count; i++) out.push(await one());
  return out;
`;

// A little over the proxy's 20 s read limit: each silent live-event socket is cut once.
const idleMs = 24000;

const downBanner = "Quorval can’t reach the service right now.";
const backBanner = "Connected again — the service can be reached.";

scenario(test, "BehindNginxOverTlsConnectionsAreReusedOutagesAreShownAndTheReturnIsSeenInTime", "12-proxy", async (desktop) => {
  const tls = makeAuthority(join(desktop.root, "authority"));
  const service = await StandIn.start(desktop.root);
  desktop.service = service;
  const relay = await Relay.start(Number(new URL(service.service_address).port));
  try {
    const nginx = await Nginx.start(desktop, { upstreamPort: relay.port, tls, readTimeout: "20s" });
    // The harness would put the stand-in's own address first; the proxy's is the one to use.
    desktop.service = undefined;
    await desktop.launch([`--service-address=${nginx.address}`, `--service-ca=${tls.ca}`]);
    desktop.service = service;
    await signIn(desktop);

    // Device work through the proxy: the task is reported once.
    const device = await eventually(
      "the device's gateway link through the proxy",
      async () => (await service.get("/__stand-in/devices")).devices.find((d) => d.link?.up),
      30000,
      200,
    );
    assert.ok(device);
    const folder = join(desktop.dirs.home, "Documents", "Letters");
    mkdirSync(folder, { recursive: true, mode: 0o700 });
    const granted = desktop.invoke("worker_grant_folder");
    await desktop.chooseFolder(pickFolderTitle, folder);
    const grant = await granted;
    writeFileSync(join(folder, "referral.pdf"), letterPdf(["Referral for Ada Lovelace"]));
    const { task_id } = await service.post("/__stand-in/device/tasks", {
      kind: "document_ocr",
      payload: { grant_id: grant.id, relative_path: "referral.pdf" },
    });
    await eventually(
      "the task's report",
      async () => (await service.get("/__stand-in/device/reports")).reports.some((r) => r.task_id === task_id),
      30000,
      200,
    );

    // 50 page requests through the program: a handful of connections, not 50. The page's own first
    // reads are over by now, so they take no connection from these.
    // A query of their own tells them from the page's requests made meanwhile.
    const ours = "/api/v1/health?from=proxy-scenario";
    const answers = await desktop.script(relayedFetch, `${nginx.address}${ours}`, "GET", null, 50);
    assert.equal(answers.length, 50);
    const mine = () => nginx.requests().filter((r) => r.path === ours);
    await eventually("nginx's log of the 50", () => mine().length >= 50, 10000);
    const fifty = mine();
    const connections = new Set(fifty.map((r) => r.connection));
    assert.ok(connections.size <= 3, `50 page requests took ${connections.size} connections`);
    assert.ok(Math.max(...fifty.map((r) => r.nth)) >= 40, JSON.stringify(fifty.slice(-3)));

    // An upload over the proxy's 1 MiB body limit: nginx's own 413 page reaches the page.
    const [tooLarge] = await desktop.script(relayedFetch, `${nginx.address}/api/v1/navomer/knowledge/documents`, "POST", "x".repeat(1100 * 1024), 1);
    assert.equal(tooLarge.status, 413);
    assert.match(tooLarge.text, /<html>/);

    // Idle past the proxy's read limit: it cuts the silent live-event sockets, which reconnect
    // quietly and re-read at most what their own events refresh, never every list.
    const before = nginx.requests().length;
    await new Promise((r) => setTimeout(r, idleMs));
    const idle = nginx.requests().slice(before);
    const cut = idle.filter((r) => r.status === 101 && r.seconds >= 19);
    const reads = idle.filter((r) => r.status !== 101 && !r.path.startsWith("/api/v1/health"));
    assert.ok(cut.length >= 1, `no live-event socket was cut while idle: ${JSON.stringify(idle)}; all upgrades: ${JSON.stringify(nginx.requests().filter((r) => r.status === 101 || r.path.includes("ws")))}`);
    assert.ok(reads.length <= 2 * cut.length + 2, `idle reconnects re-read ${reads.length} things: ${reads.map((r) => r.path).join(", ")}`);
    assert.ok((await desktop.text()).includes(backBanner) === false);

    // The upstream goes down: nginx answers 502 and the banner says so.
    relay.mode = "down";
    relay.cutAll();
    await desktop.script(`window.dispatchEvent(new Event("online"));`);
    await desktop.waitText(downBanner, 20000);
    const [bad] = await desktop.script(relayedFetch, `${nginx.address}/api/v1/health`, "GET", null, 1);
    assert.equal(bad.status, 502);

    // Then it hangs: each probe gives up after its 5 s, not after the proxy's 20 s.
    relay.mode = "hang";
    await new Promise((r) => setTimeout(r, 12000));
    assert.ok((await desktop.text()).includes(downBanner));

    // It returns: the banner says so within 10 s.
    relay.mode = "pass";
    const returned = Date.now();
    await desktop.waitText(backBanner, 10000);
    const late = Date.now() - returned;
    assert.ok(late <= 10000, `the return was seen ${late} ms after the upstream's`);

    const reports = (await service.get("/__stand-in/device/reports")).reports.filter((r) => r.task_id === task_id);
    assert.deepEqual(reports.map((r) => r.action), ["complete"], "exactly one accepted report for the task");
    const codes = nginx.requests().map((r) => r.status);
    assert.ok(codes.includes(502) && codes.includes(413), `nginx answered ${[...new Set(codes)].join(", ")}`);
    console.log(
      `proxy: 50 page requests on ${connections.size} connection(s); idle ${idleMs / 1000} s: ${cut.length} socket(s) cut, ${reads.length} re-read(s); return seen after ${late} ms`,
    );
  } finally {
    await relay.stop();
  }
}, 200000);
