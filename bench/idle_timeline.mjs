// What the page does while it sits idle on the workspace, from the page's own timeline: the page (an
// unminified end-to-end build, so stacks name functions) in Chromium signed in to the stand-in, with
// timers, intervals, animation frames, fetches, live-event sockets and event streams counted by the
// place that started them over an idle window, and the CSS animations still running at its end.
// A benchmark's companion, not a test: it prints what it saw and asserts nothing.
//
//   node bench/idle_timeline.mjs [seconds idle, 60] [seconds to settle first, 15] [route, /]
//   IDLE_TIMELINE_HIDDEN=1   the same with the page hidden (document.visibilityState "hidden")
//   IDLE_TIMELINE_PROGRAM=build/bin/quorval-desktop   the release program under the acceptance
//     harness instead: the recorder goes in once the page has loaded, and the screen is left and
//     entered again so what it mounts starts under it; the calls to the program are counted too.
import { execFile } from "node:child_process";
import { mkdirSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { join } from "node:path";
import { promisify } from "node:util";
import { buildDir, chromiumBinary, Desktop, signIn, sourceDir, StandIn } from "../acceptance/harness.mjs";

const run = promisify(execFile);
const uiDir = join(sourceDir, "quorval-desktop", "ui");
const { chromium } = createRequire(join(uiDir, "package.json"))("playwright-core");
const idleSeconds = Number(process.argv[2] ?? 60);
const settleSeconds = Number(process.argv[3] ?? 15);
const route = process.argv[4] ?? "/";

// Runs in the page before its own scripts. Each record names the kind and the first frames of the
// stack that scheduled it (outside this recorder).
const recorder = `(() => {
  if (window.__idleTimeline) return;
  const records = [];
  let recording = false;
  window.__idleTimeline = { start() { records.length = 0; recording = true; }, stop() { recording = false; return records; } };
  const site = () => (new Error().stack || "").split("\\n").slice(3, 6).map((l) => l.trim().replace(/^at /, "").replace(/https?:\\/\\/[^/]+/g, "")).join(" < ");
  const note = (kind, where, extra) => { if (recording) records.push({ kind, where, extra: extra ?? "" }); };
  const wrapTimer = (name) => {
    const original = window[name];
    window[name] = function (fn, ms, ...rest) {
      const where = site();
      if (typeof fn !== "function") return original.call(window, fn, ms, ...rest);
      return original.call(window, function (...a) { note(name, where, String(ms ?? 0)); return fn.apply(this, a); }, ms, ...rest);
    };
  };
  wrapTimer("setTimeout");
  wrapTimer("setInterval");
  const raf = window.requestAnimationFrame;
  window.requestAnimationFrame = (cb) => { const where = site(); return raf.call(window, (t) => { note("animationFrame", where); cb(t); }); };
  const fetch0 = window.fetch;
  window.fetch = function (input, init) {
    const url = typeof input === "string" ? input : input && input.url;
    note("fetch", site(), ((init && init.method) || "GET") + " " + String(url).replace(/^https?:\\/\\/[^/]+/, "").replace(/\\?.*/, ""));
    return fetch0.apply(this, arguments);
  };
  const WS = window.WebSocket;
  window.WebSocket = class extends WS {
    constructor(url, p) {
      super(url, p);
      const path = String(url).replace(/^wss?:\\/\\/[^/]+/, "").replace(/\\?.*/, "");
      note("socket open", site(), path);
      this.addEventListener("message", (e) => note("socket in", path, typeof e.data === "string" ? e.data.slice(0, 60) : "binary"));
      this.addEventListener("close", () => note("socket close", path));
    }
    send(d) { note("socket out", site(), typeof d === "string" ? d.slice(0, 60) : "binary"); return super.send(d); }
  };
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quorval;
  if (handler) {
    const post = handler.postMessage.bind(handler);
    handler.postMessage = (text) => {
      try {
        const m = JSON.parse(text);
        const a = m.args || {};
        const what = m.command === "plugin:http|fetch" && a.request ? (a.request.method || "GET") + " " + String(a.request.url).replace(/^https?:\\/\\/[^/]+/, "").replace(/\\?.*/, "") : "";
        note("program call", m.command, what);
      } catch {}
      return post(text);
    };
  }
  if (window.EventSource) {
    const ES = window.EventSource;
    window.EventSource = class extends ES {
      constructor(url, o) { super(url, o); note("event stream open", site(), String(url).replace(/\\?.*/, "")); }
    };
  }
})();`;

async function buildPage() {
  const out = join(buildDir, "bench", "idle-timeline-page");
  rmSync(out, { recursive: true, force: true });
  mkdirSync(out, { recursive: true, mode: 0o700 });
  await run(join(uiDir, "node_modules", ".bin", "vite"), ["build", "--mode", "e2e", "--minify", "false", "--outDir", out, "--emptyOutDir"], {
    cwd: uiDir,
    timeout: 300000,
    maxBuffer: 64 << 20,
  });
  return out;
}

function report(records, animations, at, hidden) {
  const counts = new Map();
  for (const r of records) {
    const key = `${r.kind.padEnd(18)} ${r.extra.padEnd(36).slice(0, 60)} ${r.where}`;
    counts.set(key, (counts.get(key) ?? 0) + 1);
  }
  console.log(`idle ${idleSeconds} s on ${at} after ${settleSeconds} s${hidden ? ", page hidden" : ""}: ${records.length} records, per minute:`);
  for (const [key, n] of [...counts].sort((a, b) => b[1] - a[1])) console.log(`${((n * 60) / idleSeconds).toFixed(1).padStart(7)}  ${key}`);
  console.log(`running animations at the end: ${animations.length}`);
  for (const a of animations) console.log(`  ${a}`);
}

const runningAnimations = `return document.getAnimations().filter((a) => a.playState === "running").map((a) => {
  const el = a.effect && a.effect.target;
  const name = a.animationName || a.transitionProperty || a.constructor.name;
  const timing = a.effect ? a.effect.getTiming() : {};
  return name + " on " + (el ? el.tagName.toLowerCase() + (typeof el.className === "string" && el.className.trim() ? "." + el.className.trim().split(/\\s+/).join(".") : "") : "?") + " (" + (timing.iterations === Infinity ? "infinite" : timing.iterations) + " x " + timing.duration + " ms)";
});`;

if (process.env.IDLE_TIMELINE_PROGRAM) {
  const desktop = await Desktop.start("idle-timeline");
  try {
    await desktop.standIn();
    await desktop.launch([], { binary: process.env.IDLE_TIMELINE_PROGRAM });
    await signIn(desktop);
    const early = await desktop.script("return !!window.__idleTimeline;");
    console.log(`recorder from the page's start: ${early ? "yes" : "no (put in now)"}`);
    await desktop.script(recorder);
    const at = await desktop.script("return location.pathname + location.search;");
    // Leave and enter the screen again: what it mounts now starts under the recorder.
    await desktop.script(`history.pushState({}, "", "/settings"); dispatchEvent(new PopStateEvent("popstate"));`);
    await new Promise((r) => setTimeout(r, 2000));
    await desktop.script(`history.pushState({}, "", ${JSON.stringify(at)}); dispatchEvent(new PopStateEvent("popstate"));`);
    await new Promise((r) => setTimeout(r, settleSeconds * 1000));
    await desktop.script("window.__idleTimeline.start();");
    await new Promise((r) => setTimeout(r, idleSeconds * 1000));
    const records = await desktop.script("return window.__idleTimeline.stop();");
    report(records, await desktop.script(runningAnimations), at, false);
  } finally {
    await desktop.close();
  }
  process.exit(0);
}

const root = join(buildDir, "bench", "idle-timeline");
rmSync(root, { recursive: true, force: true });
mkdirSync(root, { recursive: true, mode: 0o700 });
const page = process.env.IDLE_TIMELINE_PAGE ?? (await buildPage());
const service = await StandIn.start(root, { args: ["--page", page] });
const browser = await chromium.launch({ executablePath: chromiumBinary, headless: true, args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking"] });
try {
  const context = await browser.newContext({ viewport: { width: 1320, height: 860 } });
  await context.addInitScript(recorder);
  const tab = await context.newPage();
  await tab.goto(service.service_address + route);
  await tab.getByLabel("Work email").fill(service.email);
  await tab.getByLabel("Password", { exact: true }).fill(service.password);
  await tab.getByRole("button", { name: "Sign in securely" }).click();
  await tab.locator('nav[aria-label="Main navigation"]').waitFor({ timeout: 30000 });
  if (process.env.IDLE_TIMELINE_HIDDEN) {
    const cdp = await context.newCDPSession(tab);
    await cdp.send("Emulation.setFocusEmulationEnabled", { enabled: false });
    await tab.evaluate(() => {
      Object.defineProperty(document, "visibilityState", { get: () => "hidden", configurable: true });
      Object.defineProperty(document, "hidden", { get: () => true, configurable: true });
      document.dispatchEvent(new Event("visibilitychange"));
    });
  }
  await tab.waitForTimeout(settleSeconds * 1000);
  await tab.evaluate(() => window.__idleTimeline.start());
  await tab.waitForTimeout(idleSeconds * 1000);
  const records = await tab.evaluate(() => window.__idleTimeline.stop());
  const animations = await tab.evaluate(new Function(runningAnimations));
  report(records, animations, await tab.evaluate(() => location.pathname + location.search), !!process.env.IDLE_TIMELINE_HIDDEN);
} finally {
  await browser.close();
  service.proc.stdin.end();
  await service.exited;
}
