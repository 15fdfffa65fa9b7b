// The program is killed (kill -9) ten times at random moments of a stream of document tasks and
// started again after each: nothing is completed twice, nothing is lost, every task ends completed,
// failed with a reason or recovering once, and the ledger, the journal and the settings stay whole.
// bench/crash_soak runs the same loop for longer.
import { test } from "node:test";
import assert from "node:assert/strict";
import { crashLoop } from "./crash_loop.mjs";
import { scenario } from "./harness.mjs";

scenario(test, "TenKillsAtRandomMomentsLoseNothingAndDoNothingTwice", "11-crash-loop", async (desktop) => {
  const seed = Number(process.env.QUORVAL_CRASH_SEED ?? Date.now() % 100000);
  const { figures, problems } = await crashLoop(desktop, { runs: 10, seed, log: (l) => console.log(l) });
  console.log(`crash loop (seed ${seed}): ${JSON.stringify(figures)}`);
  assert.deepEqual(problems, [], `seed ${seed}`);
  assert.equal(figures.crashes, 10);
  assert.equal(figures.duplicates, 0);
  assert.equal(figures.lost, 0);
});
