import { afterAll, afterEach } from "vitest";

// A React update outside act means the test may have judged a screen that had not settled: such a
// warning fails the test it came in (or the file, when it comes after the last test).
const outsideAct = /not wrapped in act\(/;
let seen: string[] = [];
const print = console.error.bind(console);
console.error = (...args: unknown[]) => {
  const text = args.map(String).join(" ");
  if (outsideAct.test(text)) seen.push(text.split("\n")[0]);
  print(...args);
};

function judge() {
  const found = seen;
  seen = [];
  if (found.length) throw new Error(`React updated outside act (await the screen settling, e.g. with until() from settle.ts):\n${found.join("\n")}`);
}

afterEach(judge);
afterAll(judge);
