// The crash loop shared by the acceptance scenario and bench/crash_soak: the real program, signed in
// to the stand-in with a shared folder, runs a stream of document tasks through the real helper and is
// killed (SIGKILL) at a random moment of a batch's life, then started again, `runs` times. After every
// restart and at the end the service's books and the program's files are checked:
// - no task is completed twice, nor handed out more often than its yields and expired leases allow;
// - a task the device was killed on is named as recovering in the next start's hello only, and in no
//   later one (the welcome settles it);
// - at the end every task is completed, failed with a reason, or recovering (the device's uncertain
//   outcome, the service's to settle) — none still pending or leased;
// - `PRAGMA integrity_check` answers "ok" on each SQLite file of ours; no file was set aside as corrupt
//   (`*.corrupt-*`); no start logs an unreadable ledger or a failed journal recovery.
import { execFile } from "node:child_process";
import { createHash } from "node:crypto";
import { readdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { promisify } from "node:util";
import { binDir, eventually, letterPdf, readyForDeviceWork } from "./harness.mjs";

const run = promisify(execFile);
const ourDatabases = ["device-ledger.sqlite3", "operator-journal.sqlite3"];
const badStartLines = ["device ledger unreadable", "operator journal recovery failed", "dropping an unreadable device ledger entry"];

// A small deterministic generator, so a failing run can be replayed with its seed.
function random(seed) {
  let s = seed >>> 0 || 1;
  return () => {
    s ^= s << 13;
    s >>>= 0;
    s ^= s >>> 17;
    s ^= s << 5;
    s >>>= 0;
    return s / 4294967296;
  };
}

function walk(dir, out = []) {
  let entries = [];
  try {
    entries = readdirSync(dir, { withFileTypes: true });
  } catch {
    return out;
  }
  for (const e of entries) {
    const p = join(dir, e.name);
    if (e.isDirectory()) walk(p, out);
    else out.push(p);
  }
  return out;
}

/**
 * Runs the loop on `desktop` (a fresh harness machine). `runs` kills; `batch` tasks queued each time;
 * `log(line)` gets a line per restart. Resolves with the figures and the list of problems found.
 */
export async function crashLoop(desktop, { runs = 10, batch = 2, seed = 1, log = () => {} } = {}) {
  const rnd = random(seed);
  const folder = join(desktop.dirs.home, "Letters");
  const { service, device, grant } = await readyForDeviceWork(desktop, folder);
  const files = [];
  for (let i = 0; i < 6; i++) {
    const name = `letter-${i}.pdf`;
    writeFileSync(join(folder, name), letterPdf([`Letter ${i} for Ada Lovelace`, "Results enclosed.", "x".repeat(40 * i)]), { mode: 0o600 });
    files.push(name);
  }
  // From here on the program is started directly, as a crash and a login start it: the page signed in
  // once, the device credential is in the keyring.
  await desktop.quit();

  // Every problem is said as it is found, with the start it belongs to, so a long run shows it early.
  const problems = [];
  const problem = (line) => {
    log(`crash_soak: PROBLEM ${line}`);
    problems.push(line);
  };
  const figures = { crashes: 0, tasks: 0, completed: 0, failed: 0, uncertain: 0, duplicates: 0, lost: 0, integrityFailures: 0, corruptFiles: 0, expiredLeases: 0 };
  const recoveringSeenIn = new Map(); // task id -> run numbers whose hello named it
  let program;
  let launches = 0;

  const devices = async () => (await service.get("/__stand-in/devices")).devices.find((d) => d.id === device.id);
  const books = async () => ({ tasks: (await service.get("/__stand-in/device/tasks")).tasks, reports: (await service.get("/__stand-in/device/reports")).reports });

  const start = async () => {
    const before = (await devices()).last_hello?.at ?? "";
    launches++;
    program = desktop.spawn(`program-${launches}`, join(binDir, "quorval-desktop"), [`--service-address=${service.service_address}`]);
    // This start's hello (the previous one's is older), and its link up.
    const hello = await eventually(
      `the hello of start ${launches}`,
      async () => {
        if (program.done) throw new Error(`the program ended on start ${launches}:\n${program.log().slice(-3000)}`);
        const d = await devices();
        return d.link?.up && d.last_hello && d.last_hello.at > before ? d.last_hello : false;
      },
      30000,
      50,
    );
    for (const r of hello.hello.state.recovering) {
      const seen = recoveringSeenIn.get(r.task_id) ?? new Set();
      seen.add(launches);
      recoveringSeenIn.set(r.task_id, seen);
    }
    // The welcome settles what the hello named: those rows leave the ledger (a row is keyed by the
    // SHA-256 of its task id). Only then may the next kill come, or a kill between the hello and the
    // welcome would rightly name them again.
    const named = hello.hello.state.recovering.map((r) => createHash("sha256").update(r.task_id).digest("hex"));
    if (named.length) {
      const ledger = walk(desktop.root).find((f) => f.endsWith("/device-ledger.sqlite3"));
      const settled = await eventually(
        `the rows named by start ${launches} to leave the ledger`,
        async () => {
          const { stdout } = await run("sqlite3", ["-cmd", ".timeout 5000", ledger, "SELECT id_hash FROM device_task_ledger;"], { timeout: 10000 }).catch(() => ({ stdout: null }));
          return stdout !== null && named.every((h) => !stdout.includes(h));
        },
        15000,
        50,
      ).catch(() => false);
      if (!settled) problem(`start ${launches}: the recovering rows it named are still in the ledger after its welcome`);
    }
    return hello;
  };

  const queue = async (n) => {
    const ids = [];
    for (let i = 0; i < n; i++) {
      const { task_id } = await service.post("/__stand-in/device/tasks", {
        kind: "document_ocr",
        payload: { grant_id: grant.id, relative_path: files[Math.floor(rnd() * files.length)] },
        // Short leases: a task the device lost before its first record comes back within seconds.
        lease_ttl_s: 8,
      });
      ids.push(task_id);
      figures.tasks++;
    }
    return ids;
  };

  // What must hold after every restart (and, with `final`, at the end).
  const check = async (when, final = false) => {
    const { tasks, reports } = await books();
    for (const t of tasks) {
      const mine = reports.filter((r) => r.task_id === t.id);
      const completes = mine.filter((r) => r.action === "complete").length;
      const finals = mine.filter((r) => r.action !== "yield");
      const yields = mine.length - finals.length;
      if (completes > 1 || finals.length > 1 || t.handed_out > 1 + yields + t.expired) {
        problem(`${when}: ${t.id} completed ${completes} times, ${finals.length} final reports, handed out ${t.handed_out} (yields ${yields}, expired ${t.expired})`);
      }
      const seen = recoveringSeenIn.get(t.id);
      if (seen && seen.size > 1) problem(`${when}: ${t.id} named as recovering by starts ${[...seen].join(", ")}`);
      if (t.state === "failed") {
        const body = JSON.parse(finals[0]?.body ?? "{}");
        if (!body.error?.code || !body.error?.message) problem(`${when}: ${t.id} failed without a reason: ${finals[0]?.body}`);
      }
      if (final && (t.state === "pending" || t.state === "leased")) problem(`${when}: ${t.id} is still ${t.state}`);
    }
    // Our databases are whole, and nothing was set aside as corrupt.
    for (const file of walk(desktop.root)) {
      const name = file.split("/").at(-1);
      if (/\.corrupt-/.test(name)) problem(`${when}: ${file} was set aside as corrupt`);
      if (!ourDatabases.includes(name)) continue;
      // While the program runs it may hold a write: the check waits for it as the program's own
      // connections do, instead of reading "database is locked" as a fault of the file.
      const { stdout } = await run("sqlite3", ["-cmd", ".timeout 5000", file, "PRAGMA integrity_check;"], { timeout: 20000 }).catch((e) => ({ stdout: String(e) }));
      if (stdout.trim() !== "ok") problem(`${when}: integrity_check of ${name}: ${stdout.trim()}`);
    }
    return { tasks, reports };
  };

  // A first batch without a kill measures how long a batch lives: the kills fall uniformly over it.
  await start();
  const t0 = Date.now();
  const first = await queue(batch);
  await eventually("the first batch's reports", async () => {
    const { reports } = await books();
    return first.every((id) => reports.some((r) => r.task_id === id && r.action !== "yield"));
  }, 30000, 20);
  const life = Math.max(200, Date.now() - t0);
  log(`crash_soak: a batch of ${batch} lives about ${life} ms`);

  for (let i = 1; i <= runs; i++) {
    await queue(batch);
    const delay = Math.floor(rnd() * life * 1.1);
    await new Promise((r) => setTimeout(r, delay));
    process.kill(program.pid, "SIGKILL");
    await program.exited;
    figures.crashes++;
    await check(`after kill ${i}`);
    await start();
    await check(`after restart ${i}`);
    const bad = badStartLines.filter((l) => program.log().includes(l));
    if (bad.length) problem(`start ${launches} logged: ${bad.join("; ")}`);
    if (i % 10 === 0 || i === runs) log(`crash_soak: ${i}/${runs} kills, ${figures.tasks} tasks, ${problems.length} problems`);
  }

  // The end: the last start works off what is left (expired leases come back), then ends as a user
  // quits it.
  await eventually("every task to end", async () => {
    const { tasks } = await books();
    return tasks.every((t) => t.state !== "pending" && t.state !== "leased");
  }, 60000, 200).catch(() => {});
  program.signal("SIGTERM");
  await program.exited;
  const { tasks, reports } = await check("at the end", true);
  for (const t of tasks) {
    if (t.state === "completed") figures.completed++;
    else if (t.state === "failed") figures.failed++;
    else if (t.state === "recovering") figures.uncertain++;
    else figures.lost++;
    figures.expiredLeases += t.expired;
    if (reports.filter((r) => r.task_id === t.id && r.action === "complete").length > 1) figures.duplicates++;
  }
  figures.integrityFailures = problems.filter((p) => p.includes("integrity_check")).length;
  figures.corruptFiles = problems.filter((p) => p.includes("set aside as corrupt")).length;
  return { figures, problems };
}
