import { describe, expect, it } from "vitest";
import { actionClassLabel, permissionSourceLabel, sessionActionLabel } from "../../src/ui/labels";
import { formatRecordTime, formatWhen, formatCalendarDay } from "../../src/ui/format";

describe("words a clinician reads in place of codes", () => {
  it.each([
    ["ehr_write:note", "Writing to the EHR"],
    ["ehr_write:allergy", "Writing to the EHR"],
    ["read:labs", "Read chart context and run clinical scores"],
    ["phone:call", "Phone calls and texts"],
    ["phone:sms", "Send text messages"],
    ["draft_note", "Prepare drafts (notes, letters, refills) — no EHR effect until you commit"],
    ["mystery:new_kind", "Mystery new kind"],
  ])("the action class %s reads %s", (cls, label) => {
    expect(actionClassLabel(cls)).toBe(label);
  });

  it.each([
    ["approval_card_always_allow", "Always allow on an approval card"],
    ["always_allow", "Always allow on an approval card"],
    ["trust_ramp_offer", "Trust-ramp offer you accepted"],
    ["admin_grant", "Admin grant"],
    [undefined, "Granted earlier"],
  ])("a permission granted by %s reads %s", (source, label) => {
    expect(permissionSourceLabel(source)).toBe(label);
  });

  it.each([
    ["appointment_booked", { appointment_id: "ap1" }, "Follow-up appointment", "booked"],
    ["prescription_created", { medication_name: "Ramipril 5 mg" }, "Ramipril 5 mg", "filed"],
    ["task_created", { title: "Repeat U&E" }, "Repeat U&E", "filed"],
    ["note_filed", { note_type: "blood_result" }, "Blood result note", "filed"],
    ["note_generated", { title: "Shared note" }, "Shared note", "generated"],
    ["letter_sent", {}, "Letter sent", "done"],
  ])("the session action %s shows as %s · %s", (kind, payload, title, outcome) => {
    expect(sessionActionLabel(kind, payload)).toEqual({ title, outcome });
  });

  it.each([
    ["2026-12-20", formatCalendarDay("2026-12-20")],
    ["2026-12-20T09:05:00Z", formatWhen("2026-12-20T09:05:00Z", "moment")],
    ["next Tuesday", "next Tuesday"],
    ["", "N/A"],
    [null, "N/A"],
  ])("a record's time %s shows as %s, never as its ISO form", (value, shown) => {
    expect(formatRecordTime(value, "N/A")).toBe(shown);
    if (value) expect(formatRecordTime(value, "N/A")).not.toMatch(/T\d{2}:/);
  });
});
