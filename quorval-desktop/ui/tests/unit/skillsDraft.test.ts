import { describe, expect, it } from "vitest";
import { ApiError } from "../../src/api/errors";
import { canPublish, draftEditError, durationText, publishedPath, recordingFacts, variableEdit } from "../../src/skills/draftRules";
import { skillErrorText } from "../../src/skills/errors";
import { parseDrafts, type Draft } from "../../src/skills/skillsApi";
import { packageFileProblem } from "../../src/skills/PackageInstall";

describe("variable edits", () => {
  const v = { label: "Patient", type: "text", required: true };
  it("sends nothing when nothing differs", () => {
    expect(variableEdit("p", v, { label: "Patient ", type: "text", required: true, constant: "" })).toBeNull();
  });
  it("sends only the changed fields, and required only without a constant", () => {
    expect(variableEdit("p", v, { label: "Patient", type: "date", required: false, constant: "" })).toEqual({
      op: "set_variable",
      variable: "p",
      type: "date",
      required: false,
    });
    expect(variableEdit("p", v, { label: "Patient", type: "text", required: false, constant: "Jo" })).toEqual({
      op: "set_variable",
      variable: "p",
      constant: "Jo",
    });
  });
  it("sends an emptied constant as null and never changes a row's type", () => {
    expect(variableEdit("p", { ...v, constant: "Jo" }, { label: "Patient", type: "text", required: true, constant: " " })).toEqual({
      op: "set_variable",
      variable: "p",
      constant: null,
    });
    expect(variableEdit("r", { type: "row" }, { label: "", type: "text", required: false, constant: "" })).toBeNull();
    expect(variableEdit("p", v, { label: "Patient", type: "row", required: true, constant: "" })).toBeNull();
  });
});

describe("draft edit errors", () => {
  it.each([
    [new ApiError(409, "version_conflict", "x"), /^This draft changed elsewhere/, true],
    [new ApiError(409, "not_ready", "x"), /^This draft isn't ready for changes yet/, true],
    [new ApiError(422, "phi_detected", "x"), /^That looks like it contains patient details/, false],
    [new ApiError(404, "UNKNOWN_ERROR", "Request failed (404)"), /^This draft no longer exists\. It may/, true],
    [new ApiError(400, "bad", "Title too long"), /^Title too long$/, false],
    [new ApiError(500, "UNKNOWN_ERROR", "Request failed (500)"), /^The change couldn't be saved/, false],
    [new TypeError("Failed to fetch"), /^The change couldn't be saved/, false],
  ])("%s", (error, text, reload) => {
    const r = draftEditError(error);
    expect(r.text).toMatch(text);
    expect(r.reload).toBe(reload);
  });
});

describe("skill error table", () => {
  it("prefers the code's sentence, then the service's message, then the fallback", () => {
    expect(skillErrorText(new ApiError(409, "no_clinic", "m"), "f")).toBe("Join or create a clinic team to share skills with it.");
    expect(skillErrorText(new ApiError(400, "odd", "Something specific"), "f")).toBe("Something specific");
    expect(skillErrorText(new ApiError(502, "odd", "Request failed (502)"), "f")).toBe("f");
    expect(skillErrorText(new ApiError(404, "odd", "Skill not found"), "f")).toBe("f");
  });
});

describe("drafts and recordings", () => {
  it("lists only compiling, ready and failed drafts, newest first", () => {
    const list = parseDrafts({
      drafts: [
        { id: "a", name: "A", status: "ready", updatedAt: "2026-12-01T10:00:00Z", kind: "new" },
        { id: "b", name: "B", status: "published", updatedAt: "2026-12-03T10:00:00Z" },
        { id: "c", name: "C", status: "compiling", updatedAt: "2026-12-02T10:00:00Z", kind: "correction", baseSkillId: "s1" },
      ],
    });
    expect(list.map((d) => d.id)).toEqual(["c", "a"]);
    expect(list[0].kind).toBe("correction");
  });

  it("describes length and typed values", () => {
    expect(durationText(125_000)).toBe("2 min 5 s");
    expect(durationText(9_400)).toBe("9 s");
    expect(recordingFacts({ recording: { origins: ["https://ehr.test"], duration_ms: 61_000, events: 1 }, phi_summary: { findings: 2 } })).toEqual({
      websites: "ehr.test",
      duration: "1 min 1 s · 1 action",
      typed: "2 to check",
    });
    expect(recordingFacts({ recording: { duration_ms: 3000, events: 4 } }).typed).toBe("Stayed in your browser");
  });
});

describe("publishing", () => {
  const draft: Draft = { draft_id: "d", name: "N", status: "ready", version: 3, archive_sha256: "abc", kind: "new" };
  it("needs a digest and no pending start page", () => {
    expect(canPublish(draft, false)).toBe(true);
    expect(canPublish({ ...draft, archive_sha256: null }, false)).toBe(false);
    expect(canPublish({ ...draft, entry_review_required: true }, false)).toBe(false);
    expect(canPublish({ ...draft, publishable: false }, false)).toBe(false);
  });
  it("asks for the extra tick only from a correction that widens", () => {
    const narrow = { ...draft, kind: "correction", diff: { widened: [] } };
    const wide = { ...draft, kind: "correction", diff: { widened: [{ kind: "origins", message: "m" }], to_version: "1.1" } };
    expect(canPublish(narrow, false)).toBe(true);
    expect(canPublish(wide, false)).toBe(false);
    expect(canPublish(wide, true)).toBe(true);
    expect(publishedPath("s 1", wide, "b2")).toBe("/plavex/skills/s%201?published=1&version=1.1&bot=b2");
  });
});

describe("package files", () => {
  it.each([
    [{ name: "skill.ZIP", size: 10 }, null],
    [{ name: "skill.tar", size: 10 }, "Choose a .zip skill package."],
    [{ name: "skill.zip", size: 1024 * 1024 + 1 }, "Choose a package no larger than 1 MB."],
  ])("%j", (file, problem) => expect(packageFileProblem(file)).toBe(problem));
});
