// Prints what the page's first screen parses — the entry script and every script it imports before
// it runs (the build's module preloads) — gzipped, and fails above the budget, so a screen or a
// library that slips into the first screen is seen in the test run.
//   node tools/entry-budget.mjs [dist folder] [budget in KB]
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { gzipSync } from "node:zlib";

const dist = process.argv[2] ?? "dist";
const budgetKb = Number(process.argv[3] ?? 150);
const html = readFileSync(join(dist, "index.html"), "utf8");
const scripts = [
  ...html.matchAll(/<script type="module"[^>]*\ssrc="\/([^"]+)"/g),
  ...html.matchAll(/<link rel="modulepreload"[^>]*\shref="\/([^"]+)"/g),
].map((m) => m[1]);
if (!scripts.length) throw new Error(`entry-budget: no entry script in ${dist}/index.html`);
const kb = (n) => (n / 1024).toFixed(1);
let raw = 0;
let gz = 0;
for (const file of scripts) {
  const bytes = readFileSync(join(dist, file));
  raw += bytes.length;
  gz += gzipSync(bytes, { level: 9 }).length;
}
const line = `first screen: ${scripts.length} scripts, ${kb(raw)} KB, ${kb(gz)} KB gzip (budget ${budgetKb} KB gzip)`;
if (gz > budgetKb * 1024) {
  console.error(`entry-budget: over budget — ${line}`);
  process.exit(1);
}
console.error(`entry-budget: ${line}`);
