// The build's source rules refuse what they are for: a write around the write primitive and a
// store made outside the user-scoped factory (the fixture files under tools/source-rules), and the
// page's own sources pass them.
import { resolve } from "node:path";
import { describe, expect, it } from "vitest";
// @ts-expect-error a plain script of the build, without types
import { checkSources } from "../../tools/source-rules/rules.mjs";

type Problem = { rule: string; file: string; line: number };
const check = (root: string): Problem[] => checkSources(resolve(__dirname, root));

describe("source rules", () => {
  const found = check("../../tools/source-rules/fixtures");
  const lines = (rule: string, file: string) => found.filter((p) => p.rule === rule && p.file === file).map((p) => p.line);

  it("refuses every write made around the write primitive, through the client, a service module or a feature's entry", () => {
    expect(lines("writes-through-the-primitive", "src/workspace/bypassingWrites.ts")).toEqual([7, 8, 9]);
    // No folder of clinical screens is let off: a room's pathway start and the board's sync are checked.
    expect(lines("writes-through-the-primitive", "src/rooms/startPathway.ts")).toEqual([5]);
    expect(lines("writes-through-the-primitive", "src/board/syncBoard.ts")).toEqual([4]);
  });

  it("refuses a zustand store and an empty collection made outside the factory, not a constant table", () => {
    expect(lines("stores-through-the-user-scope", "src/workspace/strayStores.ts")).toEqual([2, 5]);
  });

  it("finds nothing in the page's own sources", () => {
    expect(check("../..").map((p) => `${p.file}:${p.line} ${p.rule}`)).toEqual([]);
  });
});
