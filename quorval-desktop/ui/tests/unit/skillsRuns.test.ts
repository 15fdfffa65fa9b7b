import { describe, expect, it } from "vitest";
import {
  addLocalRun,
  autonomyState,
  availableModes,
  fieldsFromSchema,
  isNumberText,
  milestones,
  previewValue,
  readinessHeadline,
  runOutcome,
  stepSummary,
  stopText,
  validateRun,
  type Readiness,
  type RunField,
} from "../../src/skills/runRules";

const base: Readiness = {
  version: "3",
  rehearsals_passed: 0,
  live_successes: 0,
  clean_live_successes: 0,
  uncertain_runs: 0,
  thresholds: { routine: { rehearsals: 2, live: 1 }, autonomy: { clean_live: 5, uncertain: 0 } },
  routine_eligible: false,
  autonomy_eligible: false,
  missing: { routine: ["2 passed rehearsals", "1 supervised live run"], autonomy: ["5 clean live runs", "no uncertain outcomes", "owner approval"] },
};

describe("readiness", () => {
  it.each([
    [{}, "Not proven yet", /^Start with a rehearsal/],
    [{ rehearsals_passed: 1 }, "Getting there", /^Before it can run on a routine it needs 2 passed rehearsals and 1 supervised live run\.$/],
    [{ routine_eligible: true }, "Ready for a routine", /still needs 5 clean live runs, no uncertain outcomes and owner approval\.$/],
    [{ routine_eligible: true, autonomy_eligible: true }, "Proven on this version", /^$/],
  ])("%j reads %s", (over, title, detail) => {
    const head = readinessHeadline({ ...base, ...over });
    expect(head.title).toBe(title);
    expect(head.detail).toMatch(detail);
  });

  it("caps milestones at their goal and says none for no uncertain outcomes", () => {
    const m = milestones({ ...base, rehearsals_passed: 7, uncertain_runs: 0 });
    expect(m.routine[0]).toEqual({ label: "Rehearsals passed", text: "2 of 2", done: true });
    expect(m.autonomy[1]).toMatchObject({ text: "none", done: true });
    expect(milestones({ ...base, uncertain_runs: 2 }).autonomy[1].done).toBe(false);
  });

  it.each([
    [{ autonomy: { enabled: true, active: true } }, "On"],
    [{ autonomy: { enabled: true, active: false } }, "Paused"],
    [{ autonomy_eligible: true, autonomy: { requires_owner_approval: true, owner_approved: false } }, "Waiting for the clinic owner"],
    [{ autonomy_eligible: true, autonomy: { requires_owner_approval: true, owner_approved: true } }, "Off"],
    [{}, "Not earned yet"],
  ])("autonomy %j is %s", (over, label) => expect(autonomyState({ ...base, ...over }).label).toBe(label));
});

describe("run fields", () => {
  it.each([
    ["1,5", true],
    ["-2", true],
    ["+3.25", true],
    ["1e3", false],
    ["1.", false],
    ["", false],
  ])("number text %j passes: %s", (text, ok) => expect(isNumberText(text)).toBe(ok));

  it("derives field types from the schema", () => {
    const fields = fieldsFromSchema({
      properties: {
        a: { title: "Visit", "x-quorval-type": "date" },
        b: { enum: ["x", "y"] },
        c: { type: "boolean" },
        d: { type: "integer" },
        e: { format: "time" },
        f: { "x-quorval-type": "row", maxLength: 20 },
      },
      required: ["a"],
    });
    expect(fields.map((f) => [f.name, f.type, f.required, f.maxLength])).toEqual([
      ["a", "date", true, 500],
      ["b", "choice", false, 500],
      ["c", "boolean", false, 500],
      ["d", "number", false, 500],
      ["e", "time", false, 500],
      ["f", "text", false, 20],
    ]);
  });

  const fields: RunField[] = [
    { name: "who", label: "Patient name", type: "text", required: true, maxLength: 5 },
    { name: "dose", label: "Dose", type: "number", required: false, maxLength: 500 },
    { name: "site", label: "Site", type: "choice", required: false, maxLength: 500, options: ["Left", "Right"] },
  ];
  it.each([
    [{}, { name: "who", message: "Enter patient name." }],
    [{ who: "  Jo  " }, null],
    [{ who: "Joanna" }, { name: "who", message: "Patient name is at most 5 characters." }],
    [{ who: "Jo", dose: "1e3" }, { name: "dose", message: "Dose must be a number." }],
    [{ who: "Jo", site: "Up" }, { name: "site", message: "Choose one of the options for site." }],
  ])("values %j give %j", (values, result) => expect(validateRun(fields, values)).toEqual(result));
});

describe("modes", () => {
  it("offers all four with the inputs endpoint, three without, none once replay is known unsupported", () => {
    expect(availableModes(true, "unknown")).toEqual(["rehearsal", "trial", "live_test", "normal"]);
    expect(availableModes(false, "supported")).toEqual(["rehearsal", "trial", "live_test"]);
    expect(availableModes(true, "unsupported")).toEqual([]);
  });
});

describe("runs", () => {
  it.each([
    [{ status: "finished", kind: "rehearsal", uncertain: true }, "Outcome uncertain"],
    [{ status: "started", kind: "trial" }, "In progress"],
    [{ status: "rejected", kind: "normal" }, "You stopped it"],
    [{ status: "failed", kind: "normal" }, "Didn't finish"],
    [{ status: "finished", kind: "trial" }, "Passed"],
    [{ status: "finished", kind: "live_test" }, "Done"],
  ])("%j is %s", (run, text) => expect(runOutcome({ run_id: "r", ...run })).toBe(text));

  it("summarises steps", () => {
    expect(stepSummary({ run_id: "r", kind: "x", status: "finished", steps: { exact: 3, repaired_by_ai: 1, done_by_you: 0, total: 4 } })).toBe(
      "3 replayed exactly · 1 repaired by AI · 0 done by you",
    );
    expect(stepSummary({ run_id: "r", kind: "x", status: "finished", steps: { total: 1 } })).toBe("1 step");
    expect(stepSummary({ run_id: "r", kind: "x", status: "failed" })).toBe("No steps ran");
  });

  it("says where a run stopped", () => {
    const run = { run_id: "r", kind: "trial", status: "failed" };
    expect(stopText({ ...run, stopped_at: { step: 2, title: "Save", code: "target_not_found" } }, 3)).toMatch(/^Stopped at step 2, “Save”: /);
    expect(stopText({ ...run, stopped_at: { step: 4, code: "weird_thing" } }, 3)).toBe("Stopped at the final check: weird thing.");
    expect(stopText({ ...run, stopped_at: { code: "stopped" } }, 3)).toMatch(/^Stopped before finishing: /);
  });

  it("cuts long preview values and words booleans", () => {
    expect(previewValue("")).toBe("—");
    expect(previewValue(true)).toBe("On");
    expect(previewValue("x".repeat(160))).toHaveLength(160);
    const cut = previewValue("x".repeat(161));
    expect(cut).toHaveLength(158);
    expect(cut.endsWith("…")).toBe(true);
  });

  it("keeps 20 local runs per skill, one per session, newest first", () => {
    let all = {};
    for (let i = 0; i < 25; i++) all = addLocalRun(all, "s", { session_id: `x${i}`, mode: "rehearsal", started_at: String(i) });
    all = addLocalRun(all, "s", { session_id: "x10", mode: "trial", started_at: "99" });
    const list = (all as Record<string, { session_id: string; mode: string }[]>).s;
    expect(list).toHaveLength(20);
    expect(list[0]).toMatchObject({ session_id: "x10", mode: "trial" });
    expect(list.filter((r) => r.session_id === "x10")).toHaveLength(1);
    expect(list[1].session_id).toBe("x24");
  });
});
