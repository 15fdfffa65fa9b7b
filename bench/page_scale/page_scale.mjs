// Page-scale bench: the release program under a virtual display (the acceptance harness: private
// bus, keyring, sound server, WebKitWebDriver, --automation) signed in to the stand-in with clinical
// data at full size, and the same page in Chromium against the same stand-in in the same run, as the
// anchor. Prints each figure for both (medians of the repetitions) and their ratio, with the goal
// beside it. A benchmark, not a test: it asserts nothing.
//
//   node bench/page_scale/page_scale.mjs        (after the release build; build/bin/quorval-desktop)
//   PAGE_SCALE_REPS=3 PAGE_SCALE_KEYS=200 PAGE_SCALE_PRELOAD=600  (the defaults)
//   PAGE_SCALE_ONLY=screens,editors,live  PAGE_SCALE_PAGE=<a page build to reuse>
//   PAGE_SCALE_BINARY=<another build of the program>
//   PAGE_SCALE_SCREENS=session  (only the screens and editors of these keys)
import { execFile } from "node:child_process";
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { join, resolve } from "node:path";
import { promisify } from "node:util";
import { buildDir, chromiumBinary, Desktop, eventually, signIn, sourceDir } from "../../acceptance/harness.mjs";
import * as probe from "./probes.mjs";

const run = promisify(execFile);
const uiDir = join(sourceDir, "quorval-desktop", "ui");
const { chromium } = createRequire(join(uiDir, "package.json"))("playwright-core");

const reps = Number(process.env.PAGE_SCALE_REPS ?? 3);
const keys = Number(process.env.PAGE_SCALE_KEYS ?? 200);
const preload = Number(process.env.PAGE_SCALE_PRELOAD ?? 600);
const liveWindows = 3;
const liveLinesPerWindow = 30;
const only = process.env.PAGE_SCALE_ONLY ? new Set(process.env.PAGE_SCALE_ONLY.split(",")) : null;
const want = (part) => !only || only.has(part);
const onlyScreens = process.env.PAGE_SCALE_SCREENS ? new Set(process.env.PAGE_SCALE_SCREENS.split(",")) : null;
const wantScreen = (s) => !onlyScreens || onlyScreens.has(s.key);
const log = (...a) => console.error(`[${new Date().toISOString().slice(11, 19)}]`, ...a);

// The screens, by what the bench opens and what shows that their content is there.
const screens = [
  { key: "consult-short", label: "Consultation, 20 lines", path: "/consultations/c-short?tab=transcript", rows: ".consult-line", min: 10 },
  { key: "consult-long", label: "Consultation, 2,000 lines", path: "/consultations/c-long?tab=transcript", rows: ".consult-line", min: 10, scroll: true },
  { key: "patients", label: "Patients, 5,000", path: "/patients", rows: "tbody tr", min: 10, scroll: true },
  { key: "archive", label: "Archive, 3,000", path: "/consultations", rows: "tr[data-id]", min: 10, scroll: true },
  { key: "session", label: "Agent session, 600 events", path: "/plavex/session/s-long", rows: "[data-row]", min: 10, scroll: true },
];
const editors = [
  { key: "note", label: "Note editor (5,000 words)", path: "/consultations/c-long?tab=notes", field: '[aria-label="Clinical notes"][contenteditable="true"]', after: "Cancel" },
  { key: "chat", label: "Assistant chat composer (60 messages)", path: "/navomer/n-long", field: 'textarea[placeholder="Ask a clinical question…"]' },
  { key: "session", label: "Session composer (600 events)", path: "/plavex/session/s-long", field: 'textarea[aria-label="Message"]' },
];
const neutral = "/settings";

const median = (xs) => {
  const s = xs.filter((x) => typeof x === "number").sort((a, b) => a - b);
  return s.length ? s[Math.floor((s.length - 1) / 2)] : null;
};

async function pss(pid) {
  try {
    const m = /^Pss:\s+(\d+) kB/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, "utf8"));
    return m ? Number(m[1]) / 1024 : null;
  } catch {
    return null;
  }
}

function descendants(root) {
  const kids = new Map();
  for (const d of readdirSync("/proc")) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = readFileSync(`/proc/${d}/stat`, "utf8");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      if (!kids.has(ppid)) kids.set(ppid, []);
      kids.get(ppid).push(Number(d));
    } catch {
      /* gone */
    }
  }
  const out = [];
  const walk = (p) => {
    for (const k of kids.get(p) ?? []) {
      out.push(k);
      walk(k);
    }
  };
  walk(root);
  return out;
}

// One text: Chromium's processes rewrite their argument list into a single string.
const cmdline = (pid) => {
  try {
    return readFileSync(`/proc/${pid}/cmdline`, "utf8").replace(/\0/g, " ");
  } catch {
    return "";
  }
};

// The largest page process under `root` that `isPage` names: the one that holds the measured page.
async function largestPageProcess(root, isPage) {
  let best = null;
  for (const pid of descendants(root)) {
    if (!isPage(pid)) continue;
    const mb = await pss(pid);
    if (mb !== null && (best === null || mb > best)) best = mb;
  }
  return best;
}

class ProgramTarget {
  name = "program";
  constructor(desktop) {
    this.desktop = desktop;
  }
  eval(body, ...args) {
    return this.desktop.script(body, ...args);
  }
  async open(path) {
    // A fresh document at a light screen: nothing of the last screen stays cached.
    await this.desktop.script(`window.__pageScaleOld = true; setTimeout(() => { location.href = new URL(args[0], location.href).href; }, 0);`, path);
    await eventually(`the page at ${path}`, async () => {
      const fresh = await this.desktop.script(`return !window.__pageScaleOld && !!document.querySelector('nav[aria-label="Main navigation"]');`).catch(() => false);
      return fresh || false;
    }, 30000, 100);
  }
  async memory() {
    const pid = await this.desktop.programPid();
    return { heap: null, process: await largestPageProcess(pid, (p) => (readFileSync(`/proc/${p}/comm`, "utf8").trim().startsWith("WebKitWebProces"))) };
  }
}

const marker = `--page-scale-bench=${process.pid}`;

class ChromiumTarget {
  name = "chromium";
  static async start(service, viewport) {
    const t = new ChromiumTarget();
    t.service = service;
    t.browser = await chromium.launch({
      executablePath: chromiumBinary,
      headless: true,
      timeout: 30000,
      // The marker finds this browser's processes among the machine's (an unknown switch is ignored).
      args: [marker, "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync", "--use-fake-device-for-media-stream", "--use-fake-ui-for-media-stream"],
    });
    t.context = await t.browser.newContext({ viewport, permissions: ["microphone"] });
    t.page = await t.context.newPage();
    t.page.setDefaultTimeout(30000);
    t.cdp = await t.context.newCDPSession(t.page);
    await t.page.goto(service.service_address + "/");
    await t.page.getByLabel("Work email").fill(service.email);
    await t.page.getByLabel("Password", { exact: true }).fill(service.password);
    await t.page.getByRole("button", { name: "Sign in securely" }).click();
    await t.page.locator('nav[aria-label="Main navigation"]').waitFor({ timeout: 30000 });
    return t;
  }
  eval(body, ...args) {
    return this.page.evaluate(`(async (args) => { ${body} })(${JSON.stringify(args)})`);
  }
  async open(path) {
    await this.page.goto(this.service.service_address + path);
    await this.page.locator('nav[aria-label="Main navigation"]').waitFor({ timeout: 30000 });
  }
  async memory() {
    await this.cdp.send("HeapProfiler.collectGarbage");
    const { usedSize } = await this.cdp.send("Runtime.getHeapUsage");
    const pid = readdirSync("/proc").find((d) => /^\d+$/.test(d) && cmdline(d).includes(marker) && !cmdline(d).includes("--type="));
    const process = pid ? await largestPageProcess(Number(pid), (p) => cmdline(p).includes("--type=renderer")) : null;
    return { heap: usedSize / 2 ** 20, process };
  }
  async close() {
    await this.browser.close();
  }
}

const settle = (t, ms = 400) => t.eval(probe.settle, ms);

async function measureScreens(t, results) {
  for (const s of screens.filter(wantScreen)) {
    for (let i = 0; i < reps; i++) {
      try {
        await measureScreen(t, s, i, results);
      } catch (e) {
        log(t.name, s.key, `rep ${i + 1} failed:`, e.message);
      }
    }
  }
}

async function measureScreen(t, s, i, results) {
  await t.open(neutral);
  await settle(t);
  const ms = await t.eval(probe.navigate, s.path, s.rows, s.min);
  push(results, `paint:${s.key}`, t.name, ms);
  const mem = await t.memory();
  push(results, `heap:${s.key}`, t.name, mem.heap);
  push(results, `pss:${s.key}`, t.name, mem.process);
  if (s.scroll) {
    await settle(t, 300);
    const sc = await t.eval(probe.scroll, s.rows, 120);
    push(results, `scroll-p95:${s.key}`, t.name, sc.p95);
    push(results, `scroll-worst:${s.key}`, t.name, sc.worst);
    if (sc.reached < 0.99) log(t.name, s.key, `scrolled ${Math.round(sc.reached * 100)}% of the list in 30 s`);
  }
  log(t.name, s.key, `rep ${i + 1}`, Math.round(ms), "ms");
}

async function measureEditors(t, results) {
  for (const e of editors.filter(wantScreen)) {
    for (let i = 0; i < reps; i++) {
      await t.open(e.path);
      await settle(t);
      const r = await t.eval(probe.typeInto, e.field, keys);
      push(results, `keys-p95:${e.key}`, t.name, r.p95);
      push(results, `keys-handlers:${e.key}`, t.name, r.handlersP95);
      // The typed text is thrown away, so the next load starts from the stored note again.
      if (e.after) await t.eval(probe.clickNamed, e.after).catch(() => {});
      log(t.name, e.key, `rep ${i + 1}`, r);
    }
  }
}

async function measureLive(t, service, results) {
  await t.open("/scribe");
  // The same watch on the setup screen with nothing recording: what the machine alone costs.
  await settle(t, 1000);
  await t.eval(probe.startMonitor);
  await new Promise((r) => setTimeout(r, 10000));
  const idle = await t.eval(probe.stopMonitor);
  push(results, "idle-long-tasks", t.name, idle.longTasks);
  log(t.name, "idle window", idle);
  await t.eval(`
    const start = (sel, text) => [...document.querySelectorAll(sel)].find((e) => e.textContent.trim().startsWith(text));
    const end = performance.now() + 20000;
    while (!start("button", "In person")) { if (performance.now() > end) throw new Error("no In person"); await new Promise((r) => setTimeout(r, 100)); }
    start("button", "In person").click();
    const consent = start("label", "Consent confirmed");
    const box = consent.control || consent.querySelector("input") ;
    if (box && !box.checked) box.click();
    await new Promise((r) => setTimeout(r, 200));
    start("button", "Start consultation").click();
    return true;`);
  const before = (await service.get("/__stand-in/speech")).connections.length;
  await eventually("the recording's speech socket", async () => {
    const c = (await service.get("/__stand-in/speech")).connections;
    return c.length > before && !c.at(-1).closed;
  }, 30000, 200);
  await eventually("the live status", async () => (await t.eval(probe.hasText, "Listening…")) || false, 20000, 200);
  const say = (i) => service.post("/__stand-in/speech/transcript", { text: `Line ${i}: the patient describes the pain getting worse at night and better with rest.`, is_final: true, speaker: i % 2 });
  const shown = () => t.eval(probe.count, ".scribe-line:not(.interim)");
  let sent = 0;
  for (; sent < preload; sent++) await say(sent);
  await eventually(`${preload} lines shown`, async () => (await t.eval(probe.hasText, `${preload} captured lines`)) || false, 300000, 500);
  log(t.name, "live preload done", await shown(), "rows in the page");
  for (let w = 0; w < liveWindows; w++) {
    await t.eval(probe.startMonitor);
    for (let i = 0; i < liveLinesPerWindow; i++) {
      const next = Date.now() + 333;
      await say(sent++);
      await new Promise((r) => setTimeout(r, Math.max(0, next - Date.now())));
    }
    await new Promise((r) => setTimeout(r, 400));
    const m = await t.eval(probe.stopMonitor);
    push(results, "live-long-tasks", t.name, m.longTasks);
    push(results, "live-worst-task", t.name, m.worst);
    if (m.native !== null) push(results, "live-native-long-tasks", t.name, m.native);
    log(t.name, "live window", w + 1, m);
  }
  const mem = await t.memory();
  push(results, "heap:live", t.name, mem.heap);
  push(results, "pss:live", t.name, mem.process);
  // End the recording: End, then its confirmation when one is asked.
  for (let i = 0; i < 3; i++) {
    await t.eval(probe.clickNamed, "End").catch(() => {});
    await new Promise((r) => setTimeout(r, 500));
    if (!(await t.eval(probe.hasText, "Recording"))) break;
  }
  await eventually("the speech socket closed", async () => (await service.get("/__stand-in/speech")).connections.every((c) => c.closed), 30000, 200).catch(() => log("the speech socket stayed open"));
}

function push(results, metric, target, value) {
  if (value === null || value === undefined) return;
  const row = results.get(metric) ?? { program: [], chromium: [] };
  row[target].push(value);
  results.set(metric, row);
}

const rowsOut = [
  ...screens.map((s) => [`paint:${s.key}`, `Painted after navigation, ${s.label} (ms)`, "≤ 1000"]),
  ...screens.filter((s) => s.scroll).flatMap((s) => [
    [`scroll-p95:${s.key}`, `Scroll frame p95, ${s.label} (ms)`, "≤ 20"],
    [`scroll-worst:${s.key}`, `Scroll frame worst, ${s.label} (ms)`, ""],
  ]),
  ...editors.flatMap((e) => [
    [`keys-p95:${e.key}`, `Key to paint p95, ${e.label} (ms)`, "≤ 16"],
    [`keys-handlers:${e.key}`, `  of it in the page's handlers, p95 (ms)`, ""],
  ]),
  ["idle-long-tasks", "Tasks > 50 ms per 10 s, setup screen, nothing recording", ""],
  ["live-long-tasks", `Tasks > 50 ms per 10 s of live lines at 3/s (${preload}+ lines shown)`, "0"],
  ["live-worst-task", "  longest of them (ms)", ""],
  ["live-native-long-tasks", "  long tasks the engine itself reports", "0"],
  ...screens.map((s) => [`heap:${s.key}`, `JS heap after GC, ${s.label} (MiB)`, ""]),
  ["heap:live", "JS heap after GC, live transcript (MiB)", ""],
  ...screens.map((s) => [`pss:${s.key}`, `Page process PSS, ${s.label} (MiB)`, ""]),
  ["pss:live", "Page process PSS, live transcript (MiB)", ""],
];

function table(results) {
  const fmt = (v) => (v === null ? "—" : v >= 100 ? v.toFixed(0) : v.toFixed(1));
  const lines = [];
  const w = Math.max(...rowsOut.map(([, l]) => l.length));
  lines.push(`${"".padEnd(w)}  ${"program".padStart(8)}  ${"chromium".padStart(8)}  ${"ratio".padStart(6)}  goal`);
  for (const [metric, label, goal] of rowsOut) {
    const row = results.get(metric);
    if (!row) continue;
    const p = median(row.program);
    const c = median(row.chromium);
    const ratio = p !== null && c ? (p / c).toFixed(2) + "×" : "—";
    lines.push(`${label.padEnd(w)}  ${fmt(p).padStart(8)}  ${fmt(c).padStart(8)}  ${ratio.padStart(6)}  ${goal}`);
  }
  const heap = (k, t) => median(results.get(`${k}:consult-long`)?.[t] ?? []) / median(results.get(`${k}:consult-short`)?.[t] ?? []);
  lines.push("");
  if (results.has("heap:consult-long"))
    lines.push(`2,000-line over 20-line consultation: JS heap ${heap("heap", "chromium").toFixed(2)}× in Chromium (goal ≤ 2×); page process ${heap("pss", "program").toFixed(2)}× in the program, ${heap("pss", "chromium").toFixed(2)}× in Chromium`);
  lines.push("The program's goal against Chromium: ≤ 1.2× on each figure.");
  return lines.join("\n");
}

async function buildPage() {
  // The page as a plain browser loads it from the stand-in's origin: the end-to-end build (service
  // on the page's own origin), with the stand-in's speech socket as the live transcription service.
  const out = join(buildDir, "bench", "page-scale-page");
  rmSync(out, { recursive: true, force: true });
  mkdirSync(out, { recursive: true, mode: 0o700 });
  await run(join(uiDir, "node_modules", ".bin", "vite"), ["build", "--mode", "e2e", "--outDir", out, "--emptyOutDir"], {
    cwd: uiDir,
    env: { ...process.env, VITE_DEEPGRAM_LISTEN_URL: "/v1/listen" },
    timeout: 300000,
    maxBuffer: 64 << 20,
  });
  return out;
}

async function main() {
  // PAGE_SCALE_TARGETS=chromium runs the anchor alone (for working on the probes without a build).
  const withProgram = (process.env.PAGE_SCALE_TARGETS ?? "program,chromium").includes("program");
  // PAGE_SCALE_BINARY measures another build of the program (an earlier one kept aside, say).
  const binary = process.env.PAGE_SCALE_BINARY ?? join(buildDir, "bin", "quorval-desktop");
  if (withProgram && !existsSync(binary)) throw new Error(`build the program first: ${binary} is missing`);
  log("building the page for Chromium");
  const page = process.env.PAGE_SCALE_PAGE ?? (await buildPage());
  const desktop = await Desktop.start("page-scale");
  const results = new Map();
  const failures = [];
  let chrome;
  try {
    const service = await desktop.standIn({ args: ["--fixtures", "large", "--page", page] });
    const targets = [];
    let viewport = { width: 1280, height: 800 };
    if (withProgram) {
      await desktop.launch([], { binary });
      await signIn(desktop);
      targets.push(new ProgramTarget(desktop));
      viewport = await desktop.script("return { width: innerWidth, height: innerHeight };");
      log("program viewport", viewport);
    }
    chrome = await ChromiumTarget.start(service, viewport);
    targets.push(chrome);
    // The two run in turn, part by part, so both see the same machine load over the run. A part
    // that fails is said and skipped: the others still print.
    const parts = [
      ["screens", measureScreens],
      ["editors", measureEditors],
      ["live", (t, r) => measureLive(t, service, r)],
    ];
    for (const [name, measure] of parts) {
      if (!want(name)) continue;
      for (const t of targets) {
        try {
          await measure(t, results);
        } catch (e) {
          failures.push(`${t.name} ${name}: ${e.message}`);
          log(`${t.name} ${name} failed:`, e.message);
        }
      }
    }
  } catch (e) {
    failures.push(e.message);
    console.error(desktop.logs().slice(-20000));
  } finally {
    console.log(`page_scale: ${reps} repetitions, ${keys} keys per editor, live windows of ${liveLinesPerWindow} lines; medians`);
    console.log(table(results));
    for (const f of failures) console.log(`not measured: ${f}`);
    await chrome?.close().catch(() => {});
    await desktop.close();
  }
}

await main();
