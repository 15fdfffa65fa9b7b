import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  addStep,
  cohortSentence,
  DebouncedSaver,
  decisionProblem,
  deleteStep,
  groupNodes,
  guessCohortWindow,
  moveStep,
  type CapabilityNode,
  type Step,
} from "../../src/workflows/workflowRules";

const nodes: CapabilityNode[] = [
  { key: "select.patients", label: "Pick patients", kind: "source", category: "Who" },
  { key: "read.chart", label: "Read the chart", category: "Read" },
  { key: "decide", label: "Decide", kind: "decide", category: "Logic" },
  { key: "letter.draft", label: "Draft a letter", category: "Write", writes: true },
  { key: "read.labs", label: "Read labs", category: "Read" },
];
const step = (id: string, node: string, over: Partial<Step> = {}): Step => ({ id, node, title: id, ...over });

describe("steps", () => {
  it("deleting a step drops the branches that go to it and the parameters bound to it", () => {
    const steps = [
      step("a", "read.chart"),
      step("b", "decide", { branches: [{ when: "yes", goto: "c" }, { when: "no", goto: "d" }] }),
      step("c", "letter.draft", { params: { body: { from: "step", step: "a", path: "summary" }, to: { const: "GP" } } }),
      step("d", "letter.draft"),
    ];
    const afterC = deleteStep(steps, "c", nodes);
    expect(afterC.map((s) => s.id)).toEqual(["a", "b", "d"]);
    expect(afterC[1].branches).toEqual([{ when: "no", goto: "d" }]);
    const afterA = deleteStep(steps, "a", nodes);
    expect(afterA.find((s) => s.id === "c")!.params).toEqual({ to: { const: "GP" } });
    expect(afterA.find((s) => s.id === "d")).toBe(steps[3]);
  });

  it("deleting the source step also drops parameters bound to the selection", () => {
    const steps = [
      step("src", "select.patients"),
      step("x", "read.labs", { params: { result: { from: "selection", path: "result_id" }, who: { from: "patient", path: "full_name" } } }),
    ];
    expect(deleteStep(steps, "src", nodes)[0].params).toEqual({ who: { from: "patient", path: "full_name" } });
  });

  it("moves neighbours but never the source step nor across it", () => {
    const steps = [step("src", "select.patients"), step("a", "read.chart"), step("b", "letter.draft")];
    expect(moveStep(steps, 2, -1, nodes).map((s) => s.id)).toEqual(["src", "b", "a"]);
    expect(moveStep(steps, 1, -1, nodes)).toBe(steps);
    expect(moveStep(steps, 0, 1, nodes)).toBe(steps);
    expect(moveStep(steps, 2, 1, nodes)).toBe(steps);
  });

  it("puts a new source step first and any other last, titled with the node label", () => {
    const steps = [step("a", "read.chart")];
    expect(addStep(steps, nodes[0], "n1").map((s) => s.id)).toEqual(["n1", "a"]);
    const added = addStep(steps, nodes[3], "n2");
    expect(added.map((s) => s.id)).toEqual(["a", "n2"]);
    expect(added[1].title).toBe("Draft a letter");
  });

  it("groups nodes by category in first-met order and leaves out sources once one exists", () => {
    expect(groupNodes(nodes, false).map((g) => g.category)).toEqual(["Who", "Read", "Logic", "Write"]);
    expect(groupNodes(nodes, false)[1].nodes.map((n) => n.key)).toEqual(["read.chart", "read.labs"]);
    expect(groupNodes(nodes, true).map((g) => g.category)).toEqual(["Read", "Logic", "Write"]);
  });

  it("refuses to publish a decision with fewer than two branches", () => {
    expect(decisionProblem([step("d", "decide", { branches: [{ when: "y", goto: "x" }] })], nodes)).toBe(
      "A decision needs at least two branches before this workflow can be published.",
    );
    expect(decisionProblem([step("d", "decide", { branches: [{ when: "y", goto: "x" }, { when: "n", goto: "z" }] })], nodes)).toBeNull();
  });
});

describe("cohorts", () => {
  const source = (params: Record<string, string>) =>
    step("s", "select.patients", { params: Object.fromEntries(Object.entries(params).map(([k, v]) => [k, { const: v }])) });
  it.each([
    [{ mode: "blood_queue", test_codes: "FBC, DIA2" }, "Everyone with FBC, DIA2 waiting in the blood review queue"],
    [{ mode: "blood_queue", test_codes: "" }, "Everyone with these tests waiting in the blood review queue"],
    [{ mode: "appointments", window: "today" }, "Everyone booked today"],
    [{ mode: "appointments", window: "today_upcoming" }, "Everyone still booked today"],
    [{ mode: "appointments", window: "tomorrow" }, "Everyone booked tomorrow"],
    [{ mode: "appointments", window: "next_7_days" }, "Everyone booked in the next 7 days"],
    [{ mode: "appointments", window: "custom" }, "Everyone on the schedule"],
    [{ mode: "patients" }, "The patients you pick"],
  ])("describes %o as %s", (params, sentence) => {
    expect(cohortSentence(source(params))).toBe(sentence);
  });

  it.each([
    ["call every patient booked tomorrow", "tomorrow"],
    ["remind all appointments this week", "next_7_days"],
    ["check each patient scheduled for the coming week", "next_7_days"],
    ["text everyone booked this afternoon", "today_upcoming"],
    ["remind every patient", null],
    ["call patients tomorrow", null],
    ["call everyone tomorrow", null],
  ])("guesses %s as %s", (text, window) => {
    expect(guessCohortWindow(text)).toBe(window);
  });
});

describe("saving while editing", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("saves two quick edits once, 600 ms after the second", async () => {
    const save = vi.fn(async (_v: string) => undefined);
    const saver = new DebouncedSaver(save, 600);
    saver.change("a");
    await vi.advanceTimersByTimeAsync(400);
    saver.change("ab");
    await vi.advanceTimersByTimeAsync(599);
    expect(save).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(save.mock.calls).toEqual([["ab"]]);
  });

  it("keeps a failed edit pending so that flushing tries it again, and reports the failure", async () => {
    const states: string[] = [];
    let fail = true;
    const save = vi.fn(async (_v: string) => {
      if (fail) throw new Error("offline");
    });
    const saver = new DebouncedSaver(save, 600, (s) => states.push(s));
    saver.change("x");
    expect(await saver.flush()).toBe(false);
    expect(saver.hasPending()).toBe(true);
    fail = false;
    expect(await saver.flush()).toBe(true);
    expect(save.mock.calls).toEqual([["x"], ["x"]]);
    expect(states).toEqual(["saving", "failed", "saving", "saved"]);
    expect(await saver.flush()).toBe(true);
    expect(save).toHaveBeenCalledTimes(2);
  });

  it("saves an edit made during a save after that save ends", async () => {
    let release: () => void = () => undefined;
    const save = vi.fn((_v: string) => new Promise<void>((r) => (release = r)));
    const saver = new DebouncedSaver(save, 600);
    saver.change("one");
    const first = saver.flush();
    saver.change("two");
    const second = saver.flush();
    release();
    await vi.advanceTimersByTimeAsync(0);
    release();
    expect(await first).toBe(true);
    expect(await second).toBe(true);
    expect(save.mock.calls).toEqual([["one"], ["two"]]);
  });
});
