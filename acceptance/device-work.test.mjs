// The computer joins the clinic's device work: it registers, its gateway link comes up and the tray
// says so; a document task in a folder the person shared runs and its report reaches the service
// byte for byte; a second start of the program brings its window forward instead of a second copy.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { binDir, eventually, letterPdf, mainWindow, readyForDeviceWork, scenario } from "./harness.mjs";

scenario(test, "RegistersRunsADocumentTaskInASharedFolderAndComesForwardOnASecondStart", "2-device-work", async (desktop) => {
  const folder = join(desktop.dirs.home, "Documents", "Letters");
  const { service, device, grant } = await readyForDeviceWork(desktop, folder);
  assert.equal(device.platform, "linux");
  assert.equal(device.link.transport, "websocket");
  await eventually("the tray's status line", async () => (await desktop.trayLines()).includes("● Device work: Online"), 20000, 200);

  writeFileSync(join(folder, "referral.pdf"), letterPdf(["Referral for Ada Lovelace", "Please review the attached results."]));
  const { task_id } = await service.post("/__stand-in/device/tasks", {
    kind: "document_ocr",
    payload: { grant_id: grant.id, relative_path: "referral.pdf" },
  });
  const report = await eventually(
    "the task's report",
    async () => (await service.get("/__stand-in/device/reports")).reports.find((r) => r.task_id === task_id),
    30000,
    200,
  );
  assert.equal(report.action, "complete");
  const body = JSON.parse(report.body);
  assert.equal(typeof body.lease_token, "string");
  assert.equal(report.body, EXPECTED_REPORT.replace("LEASE", body.lease_token), report.body);
  const tasks = (await service.get("/__stand-in/device/tasks")).tasks;
  assert.deepEqual(tasks.map((t) => [t.id, t.state, t.handed_out]), [[task_id, "completed", 1]]);

  // A second start: the running program's window comes back in front; the second one ends at once.
  const window = await mainWindow(desktop);
  assert.ok(window.viewable);
  await desktop.wd("POST", "/window/minimize", {});
  await eventually("the window to go", async () => !(await mainWindow(desktop)).viewable, 10000);
  const second = spawn(join(binDir, "quorval-desktop"), [], { env: desktop.env, stdio: "ignore" });
  const killer = setTimeout(() => second.kill("SIGKILL"), 20000);
  const code = await new Promise((r) => second.once("exit", r));
  clearTimeout(killer);
  assert.equal(code, 0);
  await eventually("the main window in front", async () => {
    const w = await mainWindow(desktop);
    return w.viewable && w.active;
  }, 15000);
});

// The completion as the device writes it: keys in sorted order, the page's text with its line ends.
const EXPECTED_REPORT =
  '{"lease_token":"LEASE","result":{"chars":62,"pages":1,"text":"Referral for Ada Lovelace\\nPlease review the attached results.\\n","truncated":false}}';
