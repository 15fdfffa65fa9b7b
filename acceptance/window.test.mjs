// The main window as a Linux user meets it: the window manager draws its frame (title, move, resize,
// minimise, maximise, close) with the program's own icon; on a desktop where nothing shows the tray,
// closing it ends the program with 0 instead of hiding it where nobody could bring it back; Ctrl+Q
// quits. Its run leaves no GTK critical in the log.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { join } from "node:path";
import { promisify } from "node:util";
import { binDir, eventually, mainWindow, scenario } from "./harness.mjs";

const run = promisify(execFile);

// The values of one X property of window `id`, as numbers; none when it is not set.
async function property(desktop, id, name) {
  const { stdout } = await run("xprop", ["-id", id, name], { env: desktop.env, timeout: 5000 });
  if (!stdout.includes("=")) return undefined;
  return stdout
    .slice(stdout.indexOf("=") + 1)
    .split(",")
    .map((v) => Number(v.trim()));
}

scenario(test, "TheMainWindowHasTheSystemFrameAndClosingItQuitsWithoutATrayHost", "9-window-closed", async (desktop) => {
  const service = await desktop.standIn();
  const program = desktop.spawn("program", join(binDir, "quorval-desktop"), [`--service-address=${service.service_address}`]);
  const window = await eventually(
    "the main window on screen",
    async () => {
      if (program.done) throw new Error(`the program ended:\n${program.log()}`);
      const w = await mainWindow(desktop);
      return w.viewable ? w : false;
    },
    60000,
    200,
  );
  await eventually("the page in the main window", () => program.log().includes("window main: page loaded"), 60000, 200);
  await eventually("the tray host check", () => program.log().includes("no tray host"), 20000, 200);
  // The page has painted once the window is no longer all black.
  await eventually(
    "the page painted",
    async () => {
      const shot = join(desktop.root, "painted.png");
      await run("import", ["-display", desktop.env.DISPLAY, "-window", window.id, shot], { timeout: 20000 });
      const { stdout } = await run("convert", [shot, "-format", "%[fx:mean]", "info:"], { timeout: 20000 });
      return Number(stdout) > 0.05;
    },
    30000,
    500,
  );

  // The window manager framed it: a title bar above the page, and no request to leave it off.
  const extents = await eventually("the frame's extents", () => property(desktop, window.id, "_NET_FRAME_EXTENTS"), 10000, 200);
  const [left, right, top, bottom] = extents;
  assert.ok(top >= 10, `no title bar: _NET_FRAME_EXTENTS = ${extents}`);
  assert.ok(left >= 0 && right >= 0 && bottom >= 0);
  const motif = await property(desktop, window.id, "_MOTIF_WM_HINTS");
  if (motif) assert.ok(!((motif[0] & 2) && motif[2] === 0), `the window asks for no decorations: ${motif}`);
  // The program's own mark as the window icon, in the sizes the desktop picks from.
  const { stdout: icons } = await run("xprop", ["-id", window.id, "_NET_WM_ICON"], { env: desktop.env, timeout: 5000, maxBuffer: 64 << 20 });
  for (const size of [16, 32, 48, 128]) assert.ok(icons.includes(`Icon (${size} x ${size}):`), `no ${size} px window icon`);
  const screenshot = await desktop.screenshot("9-window-frame");
  assert.ok(screenshot);

  // Closed as any window is, by the window manager (what its close button and Alt+F4 do: a
  // _NET_CLOSE_WINDOW it turns into WM_DELETE_WINDOW): with no tray host it quits. A synthetic
  // Alt+F4 on a busy display can reach the manager before it has focused the window, and close nothing.
  await run("wmctrl", ["-i", "-c", window.id], { env: desktop.env, timeout: 5000 });
  await eventually("the close request", () => program.log().includes("window main: close requested"), 10000, 100);
  const killer = setTimeout(() => program.signal("SIGKILL"), 20000);
  const { code, signal } = await program.exited;
  clearTimeout(killer);
  assert.deepEqual({ code, signal }, { code: 0, signal: null }, program.log());

  const criticals = program.log().split("\n").filter((l) => /-CRITICAL \*\*/.test(l));
  assert.deepEqual(criticals, [], "GTK complained during the run");

  // Ctrl+Q in the window quits as on every Linux program (nothing runs, so nothing is asked).
  const again = desktop.spawn("program-again", join(binDir, "quorval-desktop"), [`--service-address=${service.service_address}`]);
  const second = await eventually(
    "the main window again",
    async () => {
      if (again.done) throw new Error(`the program ended:\n${again.log()}`);
      const w = await mainWindow(desktop);
      return w.viewable ? w : false;
    },
    60000,
    200,
  );
  await eventually("the page in the main window again", () => again.log().includes("window main: page loaded"), 60000, 200);
  await run("xdotool", ["windowactivate", "--sync", second.id], { env: desktop.env, timeout: 5000 });
  await run("xdotool", ["key", "ctrl+q"], { env: desktop.env, timeout: 5000 });
  const stopper = setTimeout(() => again.signal("SIGKILL"), 20000);
  const ended = await again.exited;
  clearTimeout(stopper);
  assert.deepEqual({ code: ended.code, signal: ended.signal }, { code: 0, signal: null }, again.log());
});
