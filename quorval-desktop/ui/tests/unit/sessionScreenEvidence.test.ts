import { describe, expect, it } from "vitest";
import { citationLink, letterRuns, validEvidence } from "../../src/agentSessionScreen/evidence";
import { acceptReply, type NativeLetter } from "../../src/agentSessionScreen/NativeLetterReview";

const h = (c: string) => c.repeat(64);
const letter = "Dear Dr Shaw,\nJane has 😀 asthma. Kind regards";
// Code-point positions: "Dear Dr Shaw," 0..13, newline, then the clinical sentence.
const cp = Array.from(letter);
const sentence = "Jane has 😀 asthma.";
const sStart = cp.indexOf("J");
const sEnd = sStart + Array.from(sentence).length;

const citation = { source_id: "src1", source_hash: h("b"), quote: "asthma", start: 10, end: 16, label: "Examination", url: "https://ehr.test/p/1", selector: "#exam", kind: "field" };

function evidence(over: Record<string, unknown> = {}, units?: unknown[]) {
  return {
    version: "sentence-evidence-v1",
    letter_hash: "H1",
    revision: 3,
    status: "ready",
    source_manifest_hash: h("a"),
    evidence_hash: h("c"),
    units: units ?? [
      { id: "u1", start: 0, end: 13, text: "Dear Dr Shaw,", kind: "presentation", status: "presentation", citations: [] },
      { id: "u2", start: sStart, end: sEnd, text: sentence, kind: "clinical", status: "linked", citations: [citation] },
      { id: "u3", start: sEnd + 1, end: cp.length, text: "Kind regards", kind: "presentation", status: "presentation", citations: [] },
    ],
    ...over,
  };
}
const base = evidence();
const units = base.units as Record<string, unknown>[];
const withUnit = (i: number, patch: Record<string, unknown>) => evidence({}, units.map((u, j) => (j === i ? { ...u, ...patch } : u)));

describe("sentence evidence", () => {
  it("accepts well-formed evidence whose positions count code points, emoji included", () => {
    const ok = validEvidence(base, letter, "H1", 3);
    expect(ok).not.toBeNull();
    const runs = letterRuns(letter, ok!);
    expect(runs.map((r) => (r.kind === "unit" ? r.unit.text : r.text)).join("")).toBe(letter);
  });

  it.each([
    ["another letter hash", evidence({ letter_hash: "H0" })],
    ["another revision", evidence({ revision: 2 })],
    ["an unknown version", evidence({ version: "v2" })],
    ["a short manifest hash", evidence({ source_manifest_hash: "abc" })],
    ["ready without an evidence hash", evidence({ evidence_hash: undefined })],
    ["no units", evidence({}, [])],
    ["text left uncovered between units", evidence({}, [units[0], units[2]])],
    ["a unit whose text differs from the letter", withUnit(1, { text: "Jane has asthma." })],
    ["UTF-16 positions for the emoji sentence", withUnit(1, { end: sStart + sentence.length })],
    ["duplicate unit ids", withUnit(2, { id: "u1" })],
    ["a ready evidence with an uncertain clinical unit", withUnit(1, { status: "uncertain" })],
    ["a presentation unit with citations", withUnit(0, { citations: [citation] })],
    ["a clinical unit marked presentation", withUnit(1, { status: "presentation" })],
    ["a linked clinical unit without citations", evidence({ status: "blocked" }, [units[0], { ...units[1], citations: [] }, units[2]])],
    ["a quote whose length is not end − start", withUnit(1, { citations: [{ ...citation, end: 20 }] })],
    ["a blank quote", withUnit(1, { citations: [{ ...citation, quote: "      " }] })],
    ["a citation of unknown kind", withUnit(1, { citations: [{ ...citation, kind: "page" }] })],
    ["an identity without a name", withUnit(1, { citations: [{ ...citation, kind: "identity", identity: { id: "p1" } }] })],
  ])("treats evidence with %s as absent", (_, raw) => {
    expect(validEvidence(raw, letter, "H1", 3)).toBeNull();
  });

  it("keeps blocked evidence that flags a clinical unit", () => {
    const blocked = evidence({ status: "blocked", evidence_hash: undefined }, [units[0], { ...units[1], status: "unsupported", citations: [] }, units[2]]);
    expect(validEvidence(blocked, letter, "H1", 3)?.status).toBe("blocked");
  });

  it.each([
    ["https://ehr.test/a?b=1", "https://ehr.test/a?b=1"],
    ["http://ehr.test/", "http://ehr.test/"],
    ["https://nurse:secret@ehr.test/a", null],
    ["https://nurse@ehr.test/a", null],
    ["javascript:alert(1)", null],
    ["file:///etc/passwd", null],
    ["not a url", null],
  ])("links the source %s only when it is a plain web address", (url, expected) => {
    expect(citationLink(url)).toBe(expected);
  });
});

describe("letter action replies", () => {
  const reply = (over: Partial<NativeLetter>): NativeLetter => ({ id: "d1", status: "ready", letter: "x", hash: "H1", revision: 3, ...over });
  const sent = { hash: "H1", revision: 3 };
  it.each([
    ["save", reply({ hash: "H2", revision: 4 }), true],
    ["save", reply({ revision: 2 }), false],
    ["save", reply({ id: "d2" }), false],
    ["evidence", reply({}), true],
    ["evidence", reply({ hash: "H2" }), false],
    ["approve", reply({ status: "approved" }), true],
    ["approve", reply({ status: "approved", revision: 4, hash: "H2" }), false],
    ["approve", null, false],
  ] as const)("%s reply %# is accepted: %s", (kind, r, ok) => {
    expect(acceptReply(kind, r, "d1", sent)).toBe(ok);
  });
});
