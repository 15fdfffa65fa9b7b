// Proxy bench: the release program signed in behind Debian's nginx with TLS (the acceptance
// suite's front, acceptance/proxy.mjs), and Chromium against the same nginx in the same run, which
// reuses its connections. Times 50 sequential page requests through the front in each (the page's
// own clock) and the program's home screen coming up again after a reload; prints both, the ratio
// and the goal (≤ 1.2×). A benchmark, not a test: it asserts nothing.
//
//   node bench/proxy_bench.mjs            (after the release build; build/bin/quorval-desktop)
//   PROXY_BENCH_REPS=5                    (the default)
import { createRequire } from "node:module";
import { createHash, X509Certificate } from "node:crypto";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { chromiumBinary, Desktop, StandIn, eventually, signIn, sourceDir } from "../acceptance/harness.mjs";
import { Nginx, Relay, makeAuthority } from "../acceptance/proxy.mjs";

const { chromium } = createRequire(join(sourceDir, "quorval-desktop", "ui", "package.json"))("playwright-core");
const reps = Number(process.env.PROXY_BENCH_REPS ?? 5);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor((xs.length - 1) / 2)];

// 50 sequential requests, through the program's relayed fetch or the browser's own.
const programFifty = `
  const [url] = args;
  const rt = window.__QUORVAL_INTERNALS__;
  const one = () => new Promise((resolve, reject) => {
    let ended;
    const body = new Promise((res, rej) => { ended = { res, rej }; });
    const id = rt.createChannel((m) => { if (m.kind === "end") ended.res(); else if (m.kind === "error") ended.rej(new Error(m.message)); });
    rt.invoke("plugin:http|fetch", { request: { method: "GET", url, headers: [], body: null }, onEvent: "__CHANNEL__:" + id })
      .then(async () => { await body; rt.closeChannel(id); resolve(); }, reject);
  });
  const t0 = performance.now();
  for (let i = 0; i < 50; i++) await one();
  return performance.now() - t0;
`;
const browserFifty = async (url) => {
  const t0 = performance.now();
  for (let i = 0; i < 50; i++) await (await fetch(url)).text();
  return performance.now() - t0;
};

const desktop = await Desktop.start("proxy-bench");
let relay;
let browser;
try {
  const tls = makeAuthority(join(desktop.root, "authority"));
  const service = await StandIn.start(desktop.root);
  relay = await Relay.start(Number(new URL(service.service_address).port));
  const nginx = await Nginx.start(desktop, { upstreamPort: relay.port, tls });
  await desktop.launch([`--service-address=${nginx.address}`, `--service-ca=${tls.ca}`]);
  desktop.service = service;
  await signIn(desktop);
  const url = `${nginx.address}/api/v1/health`;

  // Chromium trusts exactly the front's key, nothing else.
  const spki = new X509Certificate(readFileSync(tls.cert)).publicKey.export({ type: "spki", format: "der" });
  const pin = createHash("sha256").update(spki).digest("base64");
  browser = await chromium.launch({
    executablePath: chromiumBinary,
    args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking", `--ignore-certificate-errors-spki-list=${pin}`],
  });
  const page = await browser.newPage();
  await page.goto(url);

  const program = [];
  const chrome = [];
  const home = [];
  for (let i = 0; i < reps; i++) {
    program.push(await desktop.script(programFifty, url));
    chrome.push(await page.evaluate(browserFifty, url));
    const before = nginx.requests().length;
    const t0 = Date.now();
    await desktop.script("location.reload();").catch(() => undefined);
    await eventually("the home screen again", () => desktop.script(`return !!document.querySelector('nav[aria-label="Main navigation"]');`).catch(() => false), 30000, 50);
    home.push({ ms: Date.now() - t0, requests: nginx.requests().length - before });
  }
  const connections = new Set(nginx.requests().map((r) => r.connection)).size;
  const p = median(program);
  const c = median(chrome);
  console.log(`50 sequential page requests through nginx TLS: program ${p.toFixed(0)} ms, Chromium ${c.toFixed(0)} ms, ratio ${(p / c).toFixed(2)}× (goal ≤ 1.2×)`);
  console.log(`home screen after a reload: ${median(home.map((h) => h.ms))} ms, ${median(home.map((h) => h.requests))} requests through the front`);
  console.log(`connections nginx saw in the whole run: ${connections} for ${nginx.requests().length} requests`);
} finally {
  await browser?.close();
  await relay?.stop();
  await desktop.close();
}
