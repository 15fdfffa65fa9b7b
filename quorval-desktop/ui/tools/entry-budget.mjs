// Prints what the engine fetches to show the first screen — every script (and stylesheet) the sign-in
// screen loads, through the entry, its module preloads and the imports it starts at once — gzipped, and
// fails above the budget, so a screen or a library that slips into the first screen is seen in the test
// run. It is measured, not read from the HTML: the build is served on loopback to headless Chromium,
// which shows the sign-in screen (no session), and every file it fetched until its network was quiet
// for half a second after the heading showed is counted.
//   node tools/entry-budget.mjs [dist folder] [budget in KB]
import { existsSync, readFileSync, statSync } from "node:fs";
import { createServer } from "node:http";
import { extname, join, normalize } from "node:path";
import { gzipSync } from "node:zlib";
import { chromium } from "playwright-core";

const dist = process.argv[2] ?? "dist";
const budgetKb = Number(process.argv[3] ?? 150);
const kb = (n) => (n / 1024).toFixed(1);
const types = { ".js": "text/javascript", ".css": "text/css", ".html": "text/html", ".svg": "image/svg+xml", ".woff2": "font/woff2" };

function fileFor(pathname) {
  const rel = normalize(decodeURIComponent(pathname)).replace(/^(\.\.[/\\])+/, "");
  const path = join(dist, rel);
  return existsSync(path) && statSync(path).isFile() ? path : join(dist, "index.html");
}

const server = createServer((req, res) => {
  const path = fileFor(new URL(req.url ?? "/", "http://x").pathname);
  res.writeHead(200, { "Content-Type": types[extname(path)] ?? "application/octet-stream" });
  res.end(readFileSync(path));
});
await new Promise((r) => server.listen(0, "127.0.0.1", r));
const origin = `http://127.0.0.1:${server.address().port}`;

const headlessShell = "/usr/bin/chromium-headless-shell";
const executablePath = process.env.CHROMIUM ?? (existsSync(headlessShell) ? headlessShell : "/usr/bin/chromium");
let browser;
try {
  browser = await chromium.launch({ executablePath, args: ["--no-sandbox"] });
} catch (error) {
  console.error(`entry-budget: Chromium (${executablePath}) could not be started to measure the first screen: ${error.message.split("\n")[0]}`);
  process.exit(1);
}
const fetched = new Map();
let out = 0;
let quietSince = Date.now();
try {
  const page = await browser.newPage();
  // Nothing leaves this machine: the page's service calls (none before sign-in) are refused.
  await page.route("**/*", (route) => (route.request().url().startsWith(origin) ? route.continue() : route.abort()));
  page.on("request", (request) => {
    out++;
    const url = new URL(request.url());
    if (url.origin === origin && /\.(js|css)$/.test(url.pathname)) fetched.set(url.pathname, request.resourceType());
  });
  const settle = () => {
    out--;
    quietSince = Date.now();
  };
  page.on("requestfinished", settle);
  page.on("requestfailed", settle);
  await page.goto(origin + "/", { timeout: 60000 });
  await page.getByRole("heading", { name: "Welcome back" }).waitFor({ timeout: 60000 });
  const until = Date.now() + 30000;
  while (out > 0 || Date.now() - quietSince < 500) {
    if (Date.now() > until) throw new Error("the first screen's network did not come to rest within 30 s");
    await new Promise((r) => setTimeout(r, 50));
  }
} catch (error) {
  console.error(`entry-budget: the first screen could not be measured: ${error.message.split("\n")[0]}`);
  process.exit(1);
} finally {
  await browser.close();
  server.close();
}

const sum = (files) => {
  let raw = 0;
  let gz = 0;
  for (const file of files) {
    const bytes = readFileSync(join(dist, file));
    raw += bytes.length;
    gz += gzipSync(bytes, { level: 9 }).length;
  }
  return { raw, gz };
};
const scripts = [...fetched.keys()].filter((f) => f.endsWith(".js"));
const styles = [...fetched.keys()].filter((f) => f.endsWith(".css"));
if (!scripts.length) throw new Error(`entry-budget: the first screen fetched no script from ${dist}`);
const js = sum(scripts);
const css = sum(styles);
const line =
  `first screen fetches ${scripts.length} scripts, ${kb(js.raw)} KB, ${kb(js.gz)} KB gzip (budget ${budgetKb} KB gzip)` +
  `; ${styles.length} stylesheets, ${kb(css.gz)} KB gzip`;
if (js.gz > budgetKb * 1024) {
  console.error(`entry-budget: over budget — ${line}`);
  for (const file of scripts) console.error(`  ${file} ${kb(gzipSync(readFileSync(join(dist, file)), { level: 9 }).length)} KB gzip`);
  process.exit(1);
}
console.error(`entry-budget: ${line}`);
