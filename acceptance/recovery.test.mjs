// The program is killed (kill -9) while a device task runs. On the next start its ledger tells the
// service that the task is recovering, and the task is neither handed out nor done a second time.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { join } from "node:path";
import { promisify } from "node:util";
import { eventually, readyForDeviceWork, scenario } from "./harness.mjs";

const run = promisify(execFile);

scenario(test, "AKilledRunReportsItsTaskAsRecoveringAndNothingRunsTwice", "5-recovery", async (desktop) => {
  const folder = join(desktop.dirs.home, "Scans");
  const { service, device, grant } = await readyForDeviceWork(desktop, folder);
  // A large noisy scan keeps the text recognition busy for a while.
  await run("convert", ["-size", "2400x3200", "plasma:", "-colorspace", "Gray", join(folder, "scan.png")], { timeout: 60000 });
  const { task_id } = await service.post("/__stand-in/device/tasks", {
    kind: "document_ocr",
    payload: { grant_id: grant.id, relative_path: "scan.png", mode: "ocr" },
  });
  const task = () => service.get("/__stand-in/device/tasks").then((r) => r.tasks.find((t) => t.id === task_id));
  await eventually("the task to be running", async () => (await task()).state === "leased", 30000, 50);
  process.kill(await desktop.programPid(), "SIGKILL");
  const before = (await service.get("/__stand-in/device/reports")).reports.filter((r) => r.task_id === task_id);
  assert.deepEqual(before, [], "the task finished before the kill; the scan is too small");

  await desktop.relaunch();
  // The restarted program signs in from the keyring, as a user meets it after a crash.
  await desktop.waitText("Ada Lovelace", 30000);
  const notes = await eventually(
    "the recovering task in the device's hello",
    async () => {
      const d = (await service.get("/__stand-in/devices")).devices.find((x) => x.id === device.id);
      return d.recovery_notes?.length ? d.recovery_notes : false;
    },
    40000,
    200,
  );
  assert.ok(JSON.stringify(notes).includes(task_id), JSON.stringify(notes));
  assert.equal((await task()).state, "recovering");
  // A second task runs on the restarted program, so the worker is claiming again; the recovering one
  // is still handed out once only and has no report from the second run.
  const { task_id: next } = await service.post("/__stand-in/device/tasks", {
    kind: "document_ocr",
    payload: { grant_id: grant.id, relative_path: "missing.pdf" },
  });
  await eventually(
    "the second task's report",
    async () => (await service.get("/__stand-in/device/reports")).reports.find((r) => r.task_id === next),
    30000,
    200,
  );
  const t = await task();
  assert.equal(t.handed_out, 1);
  assert.equal(t.state, "recovering");
  const reports = (await service.get("/__stand-in/device/reports")).reports.filter((r) => r.task_id === task_id);
  assert.ok(reports.length <= 1 && reports.every((r) => r.action !== "complete"), JSON.stringify(reports));
});
