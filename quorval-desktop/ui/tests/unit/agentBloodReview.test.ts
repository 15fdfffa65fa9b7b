import { describe, expect, it } from "vitest";
import { applyReviewRecord, applyStageEvent } from "../../src/agent/bloodReview";
import { actionsLocked, autoQuantity, noteBadge, noteHtml, routeOptions } from "../../src/agent/bloodReviewRules";

describe("blood review", () => {
  it.each([
    ["Every 6 hours", "7 days", 28],
    ["As needed", "3 days", 3],
    ["Three times daily", "5 days", 15],
    ["every 4 hours", "3 days", 18],
    ["Twice daily", "no days", 1],
  ])("CountsTheQuantityFor %s over %s", (frequency, duration, quantity) => {
    expect(autoQuantity(frequency, duration)).toBe(quantity);
  });

  it("KeepsTheFixedRoutesAndAddsTheServicesOnceEach", () => {
    expect(routeOptions(["oral", "nasal", { name: "Nasal" }, "buccal"]).slice(8)).toEqual(["Nasal", "Buccal"]);
  });

  it("KeepsActionsLockedWhileAnyStageIsStarted", () => {
    let p = applyStageEvent(null, { review_id: "r", stage: "identify", status: "completed" })!;
    p = applyReviewRecord(p, { review_id: "r", status: "awaiting_approval" });
    expect(actionsLocked(p)).toBe(false);
    p = applyStageEvent(p, { review_id: "r", stage: "plan" })!;
    expect(p.stages.plan?.status).toBe("started");
    expect(actionsLocked(p)).toBe(true);
    const failed = applyStageEvent(p, { review_id: "r", stage: "plan", status: "failed", summary: "Lab feed unavailable" })!;
    expect(failed.failureReason).toBe("Lab feed unavailable");
  });

  it("BadgesANoteByItsState", () => {
    expect(noteBadge({ shared_with_patient_at: "2026-01-01", validation_status: "validated" })).toBe("Shared with patient");
    expect(noteBadge({ validation_status: "validated", status: "edited" })).toBe("Approved for sharing");
    expect(noteBadge({ status: "edited" })).toBe("Edited — re-confirm");
    expect(noteBadge({ status: "failed" })).toBe("Generation failed");
    expect(noteBadge({})).toBe("Draft");
  });

  it("FormatsPlainNoteTextAndEscapesAllButInlineTags", () => {
    expect(noteHtml("# Summary\nHAEMOGLOBIN LOW:\nHb <b>98</b> g/L\n<script>x</script>\n\nPlan next")).toBe(
      "<h1>Summary</h1><p><strong>HAEMOGLOBIN LOW:</strong></p><p>Hb <b>98</b> g/L<br>&lt;script&gt;x&lt;/script&gt;</p><p>Plan next</p>",
    );
    expect(noteHtml("OK\nAB: no")).toBe("<p>OK<br>AB: no</p>");
  });
});
