import { describe, expect, it } from "vitest";
import {
  chosenCandidates,
  commitFieldLines,
  diffNotes,
  inputChangeText,
  ordinal,
  pageAddress,
  parsePlan,
  plainText,
  runSummary,
  segments,
  stepChangeText,
  stepSentence,
  summaryCounts,
  targetSegments,
  toggleCandidate,
  unchangedStepsText,
  valueSegments,
  type Plan,
  type PlanStep,
} from "../../src/skills/plan";

const variables = {
  patient: { label: "Patient name", type: "text" },
  clinic: { label: "Clinic", type: "text", constant: "Harbour" },
  row_pick: { label: "Visit", type: "row" },
};

describe("template segments", () => {
  it("splits two references, one with spaces in its braces, and leaves a capitalised name as text", () => {
    expect(segments("Find {{patient}} at {{ clinic }} or {{Other}}", variables)).toEqual([
      { kind: "text", text: "Find " },
      { kind: "var", name: "patient", label: "Patient name" },
      { kind: "text", text: " at " },
      { kind: "var", name: "clinic", label: "Clinic", constant: "Harbour" },
      { kind: "text", text: " or {{Other}}" },
    ]);
  });

  it("names an unknown variable by its name", () => {
    expect(segments("{{dob}}")).toEqual([{ kind: "var", name: "dob", label: "dob" }]);
  });

  it.each([
    [true, "ticked"],
    [false, "cleared"],
    ["Flu jab", "“Flu jab”"],
    ["{{patient}}", "{Patient name}"],
  ])("words the value %j as %s", (value, text) => {
    expect(plainText(valueSegments(value, variables))).toBe(text);
  });
});

describe("control names", () => {
  it.each([
    [{ role: "button", name: "Save" }, "the “Save” button"],
    [{ role: "textbox", label: "Surname", dialog: "New visit" }, "the field labelled “Surname” in the “New visit” dialog"],
    [{ tag: "select", placeholder: "Pick one", form_name: "Booking" }, "the drop-down showing “Pick one” in the “Booking” form"],
    [{ role: "checkbox", text_near: "Consent", landmark: { name: "Sidebar" } }, "the tick box next to “Consent” in “Sidebar”"],
    [{ role: "combobox", name_var: "patient", nth: { index: 1, of: 3 } }, "the drop-down matching {Patient name}"],
    [{ role: "link", name: "Open", nth: { index: 1, of: 3 } }, "the “Open” link — the 2nd of 3"],
    [{ role: "region", frame: "f1" }, "a area (inside an embedded page)"],
    [{ tag: "div" }, "a control"],
  ])("%j reads %s", (target, text) => {
    expect(plainText(targetSegments(target, variables))).toBe(text);
  });

  it.each([
    [1, "1st"],
    [2, "2nd"],
    [3, "3rd"],
    [4, "4th"],
    [11, "11th"],
    [12, "12th"],
    [13, "13th"],
    [21, "21st"],
    [112, "112th"],
  ])("ordinal %i is %s", (n, text) => expect(ordinal(n)).toBe(text));
});

describe("page addresses", () => {
  it("shows the path on its host with {id} as an ellipsis", () => {
    expect(pageAddress("https://ehr.example.com/patients/{id}/notes?tab=1")).toBe("/patients/…/notes on ehr.example.com");
  });
  it("shows an address it cannot parse as it is", () => {
    expect(pageAddress("not a url")).toBe("not a url");
  });
});

describe("step sentences", () => {
  const step = (s: Partial<PlanStep>): PlanStep => ({ id: "s", kind: "click", ...s });
  it.each([
    [step({ kind: "navigate", url: "https://ehr.test/home" }), "Open /home on ehr.test"],
    [step({ kind: "fill_search", target: { role: "searchbox" }, value: "{{patient}}" }), "Search a search box for {Patient name}"],
    [step({ kind: "press", key: "Enter", target: { role: "textbox", name: "Notes" } }), "Press Enter in the “Notes” field"],
    [step({ kind: "select_row", row: { var: "row_pick", container: "Visits" } }), "Choose the row matching {Visit} in “Visits”"],
    [step({ kind: "commit", commit: { reason: "fill" } }), "Fill in the form (nothing is submitted by this step)"],
    [step({ kind: "commit", commit: { reason: "drag" } }), "Move it"],
    [
      step({ kind: "commit", commit: { reason: "submit", dialog: { action: "accept", message_contains: "Save changes" } } }),
      "Fill in the form and submit it and confirm “Save changes…”",
    ],
    [step({ kind: "hover", target: { role: "menuitem", name: "More" } }), "Point at the “More” menu item to open its menu"],
    [step({ kind: "context_click", target: { role: "row" } }), "Right-click a row to open its menu"],
    [step({ kind: "handoff" }), "Do this step yourself, then hand the browser back."],
    [step({ kind: "handoff", handoff: { reason: "secret", instruction: "Sign in" } }), "Sign in"],
    [step({ kind: "ask" }), "Asks you before continuing"],
    [step({ kind: "verify_identity" }), "Check the page shows the right patient before going on"],
    [
      step({ kind: "verify_identity", expect: { markers: [{ text_template: "{{patient}}", role: "heading" }, { text: "Active" }] } }),
      "Check the page shows “{Patient name}” (heading) and “Active” before going on",
    ],
  ])("%#: %s", (s, text) => expect(plainText(stepSentence(s, variables))).toBe(text));

  it("lists the fields a commit fills", () => {
    const commit = step({
      kind: "commit",
      group: [
        { action: "fill", target: { role: "textbox", label: "Name" }, value: "{{patient}}" },
        { action: "select", target: { tag: "select", name: "Type" }, value: "Review" },
        { action: "check", target: { role: "checkbox", name: "Urgent" }, value: false },
        { action: "click", target: { role: "button", name: "Save" } },
        { action: "upload", target: { role: "button", name: "Attach" }, value: "letter.pdf" },
        { action: "drag", target: { role: "item", name: "Card" }, to: { role: "list", name: "Done" } },
      ],
    });
    expect(commitFieldLines(commit, variables).map(plainText)).toEqual([
      "Type {Patient name} in the field labelled “Name”",
      "Choose “Review” in the “Type” drop-down",
      "Untick the “Urgent” tick box",
      "Then click the “Save” button",
      "Attach the file “letter.pdf” with the “Attach” button",
      "Then drag the “Card” item to the “Done” list",
    ]);
  });
});

describe("plans", () => {
  it("accepts only an object with a steps list and a variables object", () => {
    expect(parsePlan('{"steps":[],"variables":{}}')).toEqual({ steps: [], variables: {} });
    expect(parsePlan('{"steps":{},"variables":{}}')).toBeNull();
    expect(parsePlan('{"steps":[]}')).toBeNull();
    expect(parsePlan("{oops")).toBeNull();
  });

  it("counts inputs without rows or fixed values, approvals and handoffs", () => {
    const plan: Plan = {
      steps: [
        { id: "a", kind: "commit" },
        { id: "b", kind: "handoff" },
        { id: "c", kind: "click" },
      ],
      variables,
      done: { summary_template: "Booked {{patient}}" },
    };
    expect(summaryCounts(plan)).toEqual({ steps: 3, approvals: 1, byYou: 1, inputs: 1 });
    expect(plainText(runSummary(plan)!)).toBe("When it finishes, Quorval reports: Booked {Patient name}");
  });
});

describe("chosen checks", () => {
  const candidates = [{ text: "A" }, { text: "B", role: "heading" }, { text: "C" }, { text: "D" }];
  it("counts a candidate as chosen only when text, template and role all match", () => {
    expect(chosenCandidates(candidates, [{ text: "B", role: "heading" }, { text: "C", role: "alert" }])).toEqual([1]);
  });
  it("removes a chosen candidate and refuses a fourth", () => {
    expect(toggleCandidate([0, 2], 2)).toEqual([0]);
    expect(toggleCandidate([0, 2], 1)).toEqual([0, 1, 2]);
    expect(toggleCandidate([0, 1, 2], 3)).toBeNull();
  });
});

describe("difference of a correction", () => {
  it("words changed fields and the unchanged remainder", () => {
    expect(stepChangeText({ change: "changed", fields: ["target", "on_fail", "wait_ms"] })).toBe(
      "Changed which control it uses, what happens if it fails and wait ms",
    );
    expect(inputChangeText({ change: "added", required: true })).toBe("Added · Required on every run.");
    expect(inputChangeText({ change: "added" })).toBe("Added · Optional.");
    expect(unchangedStepsText({ steps: [{ change: "unchanged" }] })).toBe("No step does anything different.");
    expect(unchangedStepsText({ steps: [{ change: "added" }, { change: "unchanged" }] })).toBe("1 other step unchanged.");
  });
  it("adds the readiness note only for a correction", () => {
    const diff = { breaks_routines: true, readiness_resets: true, reordered: true };
    expect(diffNotes(diff, true)).toHaveLength(3);
    expect(diffNotes(diff, false)).toEqual([
      "Routines and workflows that use this skill need their inputs updated after you publish.",
      "Some steps now run in a different order.",
    ]);
  });
});
