import { beforeEach, describe, expect, it } from "vitest";
import {
  citedFactIds,
  editedIntents,
  knownReviewsKey,
  locateReadBack,
  phaseForJob,
  pickOpenReview,
  readAutonomy,
  writeAutonomy,
  readKnownReviews,
  rememberReview,
  resolveLabel,
  storeErrorText,
} from "../../src/patientWorkspace/rules";
import { ApiError } from "../../src/api/errors";
import type { ActionBundle, Review, SnapshotNode } from "../../src/patientWorkspace/types";

beforeEach(() => localStorage.clear());

const node = (id: string, name: string, extra: Partial<SnapshotNode> = {}): SnapshotNode => ({ id, name, ...extra });

describe("label resolution", () => {
  it.each<[string, SnapshotNode[], string[], string, string | null]>([
    ["an exact name beats one that only contains the alias", [node("a", "Subject line"), node("b", " Subject ")], ["Subject"], "click", "b"],
    ["a containing name is used when nothing matches exactly", [node("a", "Email subject line")], ["subject"], "click", "a"],
    ["hidden and unnamed nodes are never candidates", [node("a", "Subject", { visible: false }), node("b", ""), node("c", "Subject field")], ["subject"], "click", "c"],
    ["typing prefers an editable candidate", [node("a", "Note"), node("b", "Note", { editable: true })], ["note"], "type", "b"],
    ["typing falls to an editable child of the label", [node("l", "Note"), node("x", "other"), node("f", "", { editable: true, parent_id: "l" })], ["note"], "type", "f"],
    ["typing falls to an editable node among the next three", [node("l", "Note"), node("1", "a"), node("2", "b", { editable: true })], ["note"], "replace", "2"],
    ["nothing editable within three nodes resolves to none", [node("l", "Note"), node("1", "a"), node("2", "b"), node("3", "c"), node("4", "d", { editable: true })], ["note"], "type", null],
    ["no alias on screen resolves to none", [node("a", "Plan")], ["subject"], "click", null],
  ])("%s", (_name, nodes, aliases, kind, expected) => {
    expect(resolveLabel(nodes, aliases, kind)?.id ?? null).toBe(expected);
  });
});

describe("read-back location", () => {
  it.each<[string, SnapshotNode[], string[], { identifier: string; source: string } | null]>([
    ["the node's own value", [node("a", "Record ID", { value: " R-77 " })], ["record id"], { identifier: "R-77", source: "record id" }],
    ["the rest of the name after bullets and colons", [node("a", "Record ID: • R-88")], ["Record ID"], { identifier: "R-88", source: "record id" }],
    ["a child that differs from the alias", [node("a", "Record ID"), node("c", "R-99", { parent_id: "a" })], ["record id"], { identifier: "R-99", source: "record id" }],
    ["one of the next two nodes", [node("a", "Record ID"), node("b", "record id"), node("c", "R-11")], ["record id"], { identifier: "R-11", source: "record id" }],
    ["the first alias that finds anything wins", [node("a", "Letter ref 5"), node("b", "Record ID 6")], ["record id", "letter ref"], { identifier: "6", source: "record id" }],
    ["nothing near the alias", [node("a", "Record ID"), node("b", "record id")], ["record id"], null],
  ])("%s", (_name, nodes, aliases, expected) => {
    expect(locateReadBack(nodes, aliases)).toEqual(expected);
  });
});

const review = (id: string, phase: string, updated: string, patient = "p1"): Review =>
  ({ review_id: id, phase, updated_at: updated, version: 1, patient: { id: patient, full_name: "Ada Lovelace" } }) as Review;

describe("reopening a review", () => {
  it("opens an executing review over a newer one still reasoning", () => {
    const picked = pickOpenReview([review("r2", "reasoning", "2026-01-02T00:00:00Z"), review("r1", "executing", "2026-01-01T00:00:00Z")], "p1");
    expect(picked?.review_id).toBe("r1");
  });

  it("takes the most recently updated within a phase and ignores closed reviews and other patients", () => {
    const picked = pickOpenReview(
      [
        review("old", "reasoning", "2026-01-01T00:00:00Z"),
        review("new", "reasoning", "2026-01-03T00:00:00Z"),
        review("done", "complete", "2026-01-05T00:00:00Z"),
        review("other", "awaiting_approval", "2026-01-05T00:00:00Z", "p2"),
      ],
      "p1",
    );
    expect(picked?.review_id).toBe("new");
  });

  it("keeps eight known reviews per patient, newest first, and a ninth pushes the oldest out", () => {
    for (let i = 1; i <= 9; i++) rememberReview("p1", `r${i}`);
    rememberReview("p2", "x");
    rememberReview("p1", "r5");
    const known = readKnownReviews();
    expect(known.p1).toEqual(["r5", "r9", "r8", "r7", "r6", "r4", "r3", "r2"]);
    expect(known.p2).toEqual(["x"]);
  });

  it("ignores an unreadable known-review list", () => {
    localStorage.setItem(knownReviewsKey, "{nope");
    expect(readKnownReviews()).toEqual({});
    rememberReview("p1", "r1");
    expect(readKnownReviews()).toEqual({ p1: ["r1"] });
  });
});

describe("small rules", () => {
  it("reads an unknown autonomy mode as ask", () => {
    localStorage.setItem("quorval:plavex-autonomy:u1", "yolo");
    expect(readAutonomy("u1")).toBe("ask");
    localStorage.setItem("quorval:plavex-autonomy:u1", "auto");
    expect(readAutonomy("u1")).toBe("auto");
  });

  it("keeps the autonomy mode per clinician: the next to sign in here, or nobody, starts at ask", () => {
    writeAutonomy("u1", "auto", true);
    expect(readAutonomy("u1")).toBe("auto");
    expect(readAutonomy("u2")).toBe("ask");
    expect(readAutonomy(null)).toBe("ask");
    writeAutonomy(null, "auto", true);
    expect(readAutonomy(null)).toBe("ask");
    // An entry of no known owner (kept before modes were per clinician) is dropped, never read.
    localStorage.setItem("quorval:plavex-autonomy", "auto");
    expect(readAutonomy("u2")).toBe("ask");
    expect(localStorage.getItem("quorval:plavex-autonomy")).toBeNull();
  });

  it.each([
    ["succeeded", "complete"],
    ["failed", "failed"],
    ["cancelled", "failed"],
    ["partial", "partial"],
    ["leased", "executing"],
    ["queued", "executing"],
  ])("a job that is %s puts the review in phase %s", (status, phase) => expect(phaseForJob(status)).toBe(phase));

  it("lists a claim's cited facts once each, supporting ids first", () => {
    expect(citedFactIds({ supporting_fact_ids: ["f1", "f2"], evidence: [{ id: "e", label: "", fact_id: "f2" }, { id: "e2", label: "", fact_id: "f3" }, { id: "e3", label: "" }] })).toEqual([
      "f1",
      "f2",
      "f3",
    ]);
  });

  it("puts edited text only into text effects", () => {
    const bundle = {
      intents: [
        { id: "a", kind: "note", title: "Note", effect: { text: "old", field: "plan" } },
        { id: "b", kind: "order", title: "Order", effect: { code: "X" } },
      ],
    } as unknown as ActionBundle;
    expect(editedIntents(bundle, { a: "new", b: "ignored" }).map((i) => i.effect)).toEqual([{ text: "new", field: "plan" }, { code: "X" }]);
  });

  it("turns errors into the store's sentence", () => {
    expect(storeErrorText(new ApiError(409, "conflict", "Review changed"))).toBe("Review changed (409)");
    expect(storeErrorText(new Error("boom"))).toBe("boom");
    expect(storeErrorText("??")).toBe("Unknown Plavex error");
  });
});

describe("daily patient suggestions", () => {
  it("OffersThreeReadyPatientTasksOtherThanTheReviewAndTheSameAllDay", async () => {
    const { patientSuggestions } = await import("../../src/app/patientSuggestions");
    const { catalogue } = await import("../../src/workspace/catalogue");
    const morning = patientSuggestions(new Date("2026-12-15T00:05:00Z"));
    expect(morning).toHaveLength(3);
    expect(patientSuggestions(new Date("2026-12-15T23:55:00Z"))).toEqual(morning);
    for (const text of morning) {
      const task = catalogue.find((t) => t.utterance === text)!;
      expect(task.ready && task.patient).toBe(true);
      expect([1, 19]).not.toContain(task.number);
    }
  });
});
