import { describe, expect, it } from "vitest";
import { applyReviewRecord, applyStageEvent } from "../../src/agentSession/bloodReview";
import { actionsLocked, autoQuantity, noteBadge, noteHtml, noteSource, routeOptions } from "../../src/agentSession/bloodReviewRules";

describe("blood review", () => {
  it.each([
    ["Every 6 hours", "7 days", 28],
    ["Every 48 hours", "7 days", 4],
    ["Every 12 hours", "7 days", 14],
    ["Every 3 hours", "1 day", 8],
    ["Every 24 hours", "5 days", 5],
    ["every 4 hours", "3 days", 18],
    ["Every 8 hrs", "3 days", 9],
    ["Once daily", "28 days", 28],
    ["Twice daily", "7 days", 14],
    ["Three times daily", "5 days", 15],
    ["Four times a day", "5 days", 20],
    ["3 times daily", "2 days", 6],
    ["Every other day", "7 days", 4],
    ["Every 2 days", "14 days", 7],
    ["od", "7 days", 7],
    ["BD", "7 days", 14],
    ["tds", "5 days", 15],
    ["TID", "5 days", 15],
    ["qds", "3 days", 12],
    ["QID", "3 days", 12],
    ["q4h", "1 day", 6],
    ["q6h", "2 days", 8],
    ["Q12H", "7 days", 14],
    ["nocte", "14 days", 14],
    ["weekly", "28 days", 4],
    // Not countable: the clinician gives the quantity.
    ["As needed", "3 days", null],
    ["PRN", "3 days", null],
    ["Every 4-6 hours", "3 days", null],
    ["Every 4 hours when in pain", "3 days", null],
    ["Twice daily for the first week", "7 days", null],
    ["Every 0 hours", "3 days", null],
    ["", "3 days", null],
    ["Twice daily", "no days", null],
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

  it("LoadsAPlainNoteAsFormattedTextAndBlockMarkupAsItIs", () => {
    const plain = "## Result\nFERRITIN:\nLow at 12.";
    expect(noteSource(plain)).toEqual({ markdown: plain, html: noteHtml(plain), format: "plain" });
    expect(noteSource("<p>Seen</p><ul><li>iron</li></ul>")).toEqual({ markdown: "<p>Seen</p><ul><li>iron</li></ul>", html: "<p>Seen</p><ul><li>iron</li></ul>", format: "html" });
  });
});
