// What the program keeps on this computer is the user's alone. Signed in, with a consultation's line
// kept in the transcript outbox (the page's local storage, where a line waits while the service
// cannot be reached), nothing the program or its web processes made under the home, XDG and runtime
// folders is open to group or others, even under the usual umask 022, and the line is in no file
// outside the program's private folders. A user of an older build, whose web engine kept that
// storage in folders open to everyone, is still signed in after the move and the kept line is sent.
import { test } from "node:test";
import assert from "node:assert/strict";
import { randomUUID } from "node:crypto";
import { createServer } from "node:http";
import { chmodSync, existsSync, lstatSync, mkdirSync, readdirSync, renameSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { eventually, scenario, screenshotDir, signIn } from "./harness.mjs";

// A line as the outbox keeps it for `userId` while it cannot be sent: one recording whose
// consultation is made at its first line (the outbox's stored form, version 2).
async function keepLine(desktop, userId, text) {
  await desktop.script(
    `const [key, value] = args; localStorage.setItem(key, value);`,
    `quorval:scribe-outbox:${userId}`,
    JSON.stringify({
      version: 2,
      userId,
      current: "r1",
      open: false,
      recordings: { r1: { consultationId: null, patientId: null } },
      lines: [{ text, speakerId: 1, recording: "r1" }],
    }),
  );
}

const privateFolders = (desktop) => [join(desktop.dirs.data, "ai.quorval.desktop"), join(desktop.dirs.cache, "ai.quorval.desktop")];

const inside = (folder, path) => path.startsWith(folder + "/");

// The entries the program made since `before` (a Map from entries()): path (relative to the
// machine), kind and mode. The keyring's files and the buses' sockets are their daemons' own: the
// session bus, and the accessibility bus it starts when the program asks for one (its socket sits
// in a folder of its own that only the user can enter).
function madeSince(desktop, before) {
  const theirs = [join(desktop.dirs.data, "keyrings"), join(desktop.dirs.runtime, "keyring"), join(desktop.dirs.runtime, "at-spi")];
  const made = [];
  for (const [path, { mode, kind }] of desktop.entries()) {
    if (before.has(path) || kind === "link") continue;
    if (theirs.some((k) => inside(k, path))) continue;
    if (kind === "socket" && /\/dbus-[^/]+$/.test(path)) continue;
    made.push({ path: path.slice(desktop.root.length + 1), kind, mode: mode.toString(8).padStart(4, "0") });
  }
  return made.sort((a, b) => a.path.localeCompare(b.path));
}

// Folders as an older build left them under umask 022.
function openUp(folder) {
  chmodSync(folder, 0o755);
  for (const e of readdirSync(folder, { withFileTypes: true })) {
    const p = join(folder, e.name);
    if (e.isDirectory()) openUp(p);
    else if (e.isFile()) chmodSync(p, 0o644);
  }
}

scenario(test, "UnderUmask022WhatItAndItsWebProcessesKeepIsTheUsersAlone", "6-private-files", async (desktop) => {
  const service = await desktop.standIn();
  const before = desktop.entries();
  // The session's usual umask; the program's own start-up must not depend on it.
  const umask = process.umask(0o022);
  try {
    await desktop.launch();
  } finally {
    process.umask(umask);
  }
  await signIn(desktop);
  const line = `Kept consultation line ${randomUUID()}`;
  // Kept for another clinician of this computer (signed out with a line unsent): the signed-in
  // user's own kept lines go to the service at once, and would leave the page's storage before the
  // engine writes it to disk.
  await keepLine(desktop, "u-another-clinician", line);
  const [data] = privateFolders(desktop);
  // The engine may keep the page's storage in memory until it ends: wherever the line is on disk
  // meanwhile, it is in the page's own private folder.
  await new Promise((r) => setTimeout(r, 3000));
  for (const f of desktop.filesHolding(line)) assert.ok(inside(join(data, "web"), f), `the kept line is in ${f}`);

  const check = (when) => {
    const made = madeSince(desktop, before);
    mkdirSync(screenshotDir, { recursive: true });
    writeFileSync(join(screenshotDir, `6-private-files-${when.replace(/ /g, "-")}.txt`), made.map((m) => `${m.mode} ${m.kind} ${m.path}`).join("\n") + "\n");
    assert.ok(made.some((m) => m.path.endsWith(".localstorage")), "the page's local storage was not found");
    const open = made.filter((m) => (parseInt(m.mode, 8) & 0o077) !== 0);
    assert.deepEqual(open, [], `open to group or others ${when}`);
  };
  check("while running");
  await desktop.quit();
  check("after the end");
  const holding = desktop.filesHolding(line);
  assert.ok(holding.length > 0, "the kept line was not written to disk");
  for (const f of holding) assert.ok(inside(join(data, "web"), f), `the kept line is in ${f}`);
});

scenario(test, "AnOlderBuildsSessionAndKeptLinesSurviveTheMoveIntoThePrivateFolders", "7-older-layout", async (desktop) => {
  const service = await desktop.standIn();
  // The service refuses lines through the first run, as during an outage: the signed-in user's line
  // stays in the outbox until the engine has written it to disk, instead of going out at once.
  await service.post("/__stand-in/scribe/fault", { fail_every_transcript: 1 });
  await desktop.launch();
  await signIn(desktop);
  const line = `Kept consultation line ${randomUUID()}`;
  await keepLine(desktop, await service.userId(), line);
  const marker = `kept by the page ${randomUUID()}`;
  await desktop.script(`localStorage.setItem("quorval:acceptance-marker", args[0]);`, marker);
  const [data, cache] = privateFolders(desktop);
  // The engine writes the page's storage a moment after it changes: both are waited for on disk, as the
  // move below is of what the engine wrote.
  for (const [what, text] of [["the kept line", line], ["the page's marker", marker]])
    await eventually(`${what} on disk`, () => desktop.filesHolding(text).some((f) => inside(join(data, "web"), f)), 30000, 200);
  await desktop.quit();

  // The layout an older build left: the engine's default folders, named after the program, beside ours.
  const older = { data: join(desktop.dirs.data, "quorval-desktop"), cache: join(desktop.dirs.cache, "quorval-desktop") };
  renameSync(join(data, "web"), older.data);
  renameSync(join(cache, "web"), older.cache);
  openUp(older.data);
  openUp(older.cache);

  await service.post("/__stand-in/scribe/fault", { fail_every_transcript: 0 });
  await desktop.launch();
  // Signed in without signing in again, and the line the older build's page kept goes out.
  await desktop.waitText("Ada Lovelace", 30000);
  const sent = await eventually(
    "the kept line at the service",
    async () => (await service.get("/__stand-in/consultations")).transcripts.find((t) => t.transcript === line),
    30000,
    200,
  );
  assert.equal(sent.speaker_id, 1);
  assert.equal(await desktop.script(`return localStorage.getItem("quorval:acceptance-marker");`), marker);
  assert.match(desktop.driver.log(), /The web view's data was moved from .*quorval-desktop to .*ai\.quorval\.desktop\/web\./);
  assert.equal(existsSync(older.data), false);
  assert.equal(existsSync(older.cache), false);
  const open = [...desktop.entries()]
    .filter(([p, { kind }]) => kind !== "link" && (inside(join(data, "web"), p) || inside(join(cache, "web"), p)))
    .filter(([, { mode }]) => (mode & 0o077) !== 0)
    .map(([p, { mode }]) => `${mode.toString(8)} ${p}`);
  assert.deepEqual(open, [], "moved but still open to others");
  assert.equal(lstatSync(join(data, "web")).mode & 0o777, 0o700);
});

// The service's answers are never written to the web engine's disk cache: not those the page fetches
// through the program (as its service client does), and not one it fetches through the engine itself,
// though the answer asks to be kept for a day. A server of this test stands at the service's address.
scenario(test, "TheServicesAnswersNeverReachTheEnginesDiskCache", "8-no-disk-cache", async (desktop) => {
  const answer = `service answer ${randomUUID()}`;
  let served = 0;
  const service = createServer((req, res) => {
    // The page's own calls at start (session, updates) find nothing here.
    if (req.url !== "/api/v1/cacheable") {
      res.writeHead(404).end();
      return;
    }
    served++;
    res.writeHead(200, {
      "content-type": "text/plain",
      "cache-control": "public, max-age=86400",
      "last-modified": "Tue, 15 Dec 2026 10:00:00 GMT",
      "access-control-allow-origin": "*",
    });
    res.end(answer);
  });
  await new Promise((r) => service.listen(0, "127.0.0.1", r));
  const base = `http://127.0.0.1:${service.address().port}`;
  try {
    await desktop.launch([`--service-address=${base}`]);
    const url = `${base}/api/v1/cacheable`;
    const relayed = await desktop.script(
      `const rt = window.__QUORVAL_INTERNALS__; const parts = []; let ended;
       const done = new Promise((r) => { ended = r; });
       const ch = rt.createChannel((m) => { if (m.kind === "chunk") parts.push(atob(m.data)); else ended(m.kind); });
       await rt.invoke("plugin:http|fetch", { request: { method: "GET", url: args[0], headers: [], body: null }, onEvent: "__CHANNEL__:" + ch });
       await done; rt.closeChannel(ch); return parts.join("");`,
      url,
    );
    assert.equal(relayed, answer);
    const direct = await desktop.script(`const t = []; for (let i = 0; i < 3; i++) t.push(await (await fetch(args[0])).text()); return t;`, url);
    assert.deepEqual(direct, [answer, answer, answer]);
    // Each went to the service: none was answered from a cache.
    assert.equal(served, 4);
    assert.deepEqual(desktop.filesHolding(answer), [], "a file holds the service's answer");
    await desktop.quit();
    assert.deepEqual(desktop.filesHolding(answer), [], "a file holds the service's answer after the end");
  } finally {
    await new Promise((r) => service.close(r));
  }
});
