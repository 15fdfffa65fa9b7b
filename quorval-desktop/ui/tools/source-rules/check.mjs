// `npm run lint:deps` runs this after dependency-cruiser: it fails when a write goes around the
// write primitive or a store is made outside the user-scoped factory (see rules.mjs).
import { fileURLToPath } from "node:url";
import { dirname, resolve } from "node:path";
import { checkSources } from "./rules.mjs";

const root = resolve(process.argv[2] ?? resolve(dirname(fileURLToPath(import.meta.url)), "../.."));
const problems = checkSources(root);
for (const p of problems) console.error(`${p.file}:${p.line}  ${p.rule}  ${p.message}`);
if (problems.length) {
  console.error(`\n${problems.length} problem(s).`);
  process.exit(1);
}
console.log("source rules: no write around the primitive, no store outside the factory.");
