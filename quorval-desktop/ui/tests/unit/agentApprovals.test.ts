import { describe, expect, it } from "vitest";
import {
  actionTitle,
  approveBatch,
  batchFailureText,
  batchNote,
  dismissOffer,
  groupApprovals,
  mergeApprovals,
  needsStepUp,
  nextActive,
  offersAlwaysAllow,
  pickOffer,
  readDismissedOffers,
  resolveBody,
  standingNoteFor,
  stepUpObject,
} from "../../src/agentSession/approvals";

describe("approval rules", () => {
  it.each([
    ["ehr_write:note", true],
    ["ehr_write:", true],
    ["browser:submit", true],
    ["browser:submit_all", false],
    ["browser:act", false],
    ["xehr_write:note", false],
  ])("StepUpFor %s is %s", (action, expected) => {
    expect(needsStepUp(action)).toBe(expected);
  });

  it.each([
    [{ action: "settings:change" }, "Review setup changes"],
    [{ action: "send:connector:google_calendar:create_event" }, "Create event in Google Calendar"],
    [{ action: "read:connector:acme_crm:list_contacts" }, "List contacts in acme crm"],
    [{ action: "vault:contact_update" }, "saved contact changes"],
    [{ action: "code:write" }, "workspace file changes"],
    [{ action: "browser:submit", summary: "fill_form(x)" }, "Submit a form — Fill form (x)"],
    [{ action: "browser:submit" }, "Submit a form"],
    [{ action: "browser:submit", summary: "submit(form=referral)" }, "Submit a form"],
    [{ action: "ehr_write:allergy" }, "Write to the record"],
    [{ action: "ehr_write:allergy", summary: "  update_allergy(penicillin) " }, "Write to the record — Update allergy (penicillin)"],
    [{ action: "ehr_write:allergy", summary: 'update_allergy({"drug": "penicillin"})' }, "Write to the record — Update allergy"],
    [{ action: "ehr_write:letter", summary: "x(y)", payload: { title: " Discharge letter " } }, "Write to the record — Discharge letter"],
    [{ action: "ehr_write:note", summary: "ehr_write_note(plan)" }, "File a note to the record"],
    [{ action: "ehr_write:connector:google_docs:append_text" }, "Append text in Google Docs"],
    [{ action: "ehr_write:allergy", summary: "a".repeat(100) }, "Write to the record — " + "a".repeat(79) + "…"],
    [{ action: "read:labs" }, "chart reads"],
    [{ action: "something:else" }, "actions like this"],
    [{ action: "browser:submit", summary: "browser_submit({\"form\": 1})" }, "Submit the form"],
  ])("TitlesTheAction %#", (request, title) => {
    expect(actionTitle(request)).toBe(title);
  });

  it("OffersAlwaysAllowOnlyForCatalogueClassesWithoutARule", () => {
    expect(offersAlwaysAllow({ action: "browser:act" })).toBe(true);
    expect(offersAlwaysAllow({ action: "browser:act", rule: { label: "Always ask for portals" } })).toBe(false);
    expect(offersAlwaysAllow({ action: "ehr_write:note" })).toBe(false);
  });

  it("NamesTheBotInTheStandingNoteOnlyForABotScopedGrant", () => {
    const request = { action: "phone:sms", bot: { id: "b1", name: "Riley" } };
    expect(standingNoteFor(request, { standing_permission: { id: "p" } }, { alwaysAllow: true, scope: "bot" })).toEqual({
      text: "Riley will handle this from now on for all your patients — manage in Settings → Permissions",
      granted: true,
    });
    expect(standingNoteFor({ action: "browser:act", bot: request.bot }, { standing_permission: {} }, { alwaysAllow: true, scope: "user" })).toEqual({
      text: "Quorval will handle this from now on — manage in Settings → Permissions",
      granted: true,
    });
    expect(standingNoteFor(request, { note: "Not yet — approve a few more first." }, { alwaysAllow: true })).toEqual({
      text: "Not yet — approve a few more first.",
      granted: false,
    });
    expect(standingNoteFor(request, { note: "ignored" }, {})).toBeNull();
  });

  it("SendsScopeOnlyWithAlwaysAllowAndTheEditedPayloadOnlyForAnEdit", () => {
    expect(resolveBody("approved", { scope: "bot" })).toEqual({ decision: "approved" });
    expect(resolveBody("approved", { alwaysAllow: true, scope: "bot", stepUpVerified: true })).toEqual({
      decision: "approved",
      always_allow: true,
      always_allow_scope: "bot",
      mfa_verified: true,
    });
    expect(resolveBody("edit", { editedPayload: { conclusion: "x" } })).toEqual({ decision: "edit", edited_payload: { conclusion: "x" } });
  });

  it("WordsTheStepUpObjectAndTheBatchNote", () => {
    expect(stepUpObject({ kind: "single", action: "ehr_write:note" })).toBe("this EHR write");
    expect(stepUpObject({ kind: "single", action: "browser:submit" })).toBe("this form submission");
    expect(stepUpObject({ kind: "batch", flagged: 1 })).toBe("the flagged action in this batch (the rest approve alongside it)");
    expect(stepUpObject({ kind: "batch", flagged: 3 })).toBe("the 3 flagged actions in this batch (the rest approve alongside them)");
    expect(batchNote(4, 0)).toBe("Allows exactly these 4 listed actions once — nothing else.");
    expect(batchNote(4, 1)).toBe("Allows exactly these 4 listed actions once — nothing else. 1 requires step-up verification.");
    expect(batchNote(4, 2)).toBe("Allows exactly these 4 listed actions once — nothing else. 2 require step-up verification.");
  });
});

describe("batch approval", () => {
  it("SendsFortyFiveRequestsAsChunksOfTwentyTwentyAndFive", async () => {
    const ids = Array.from({ length: 45 }, (_, i) => `r${i}`);
    const bodies: { items: { request_id: string; decision: string; mfa_verified?: boolean }[] }[] = [];
    const outcome = await approveBatch(ids, { r3: "ehr_write:note" }, { stepUpVerified: true }, async (body) => {
      const b = body as (typeof bodies)[number];
      bodies.push(b);
      return { results: b.items.map((i) => ({ request_id: i.request_id, resolved: i.request_id !== "r44" })) };
    });
    expect(bodies.map((b) => b.items.length)).toEqual([20, 20, 5]);
    expect(bodies[0].items[3]).toEqual({ request_id: "r3", decision: "approved", mfa_verified: true });
    expect(bodies[0].items[2]).toEqual({ request_id: "r2", decision: "approved" });
    expect(outcome).toEqual({ resolved: ids.slice(0, 44), failed: 1, total: 45 });
    expect(batchFailureText(outcome)).toBe("1 of 45 staged actions could not be resolved — they may already have been decided.");
  });

  it("RefusesToSendAStepUpClassWithoutTheTypedConfirmation", async () => {
    let posted = false;
    await expect(
      approveBatch(["a", "b"], { b: "browser:submit" }, {}, async () => {
        posted = true;
        return { results: [] };
      }),
    ).rejects.toThrow();
    expect(posted).toBe(false);
  });
});

describe("approvals page order", () => {
  const list = {
    sessions: [{ session_id: "s1", items: [{ request_id: "a", created_at: "2026-01-01T10:05:00Z", bot: { id: "b2", name: "Zed" } }] }],
    pending: {
      a: { session_id: "s1", bot: { id: "b2", name: "Zed" } },
      b: { session_id: "s2", created_at: "2026-01-01T09:00:00Z" },
      c: { session_id: "s3", bot: { id: "b1", name: "Ava" } },
      d: { session_id: "s1", created_at: "2026-01-01T10:00:00Z", bot: { id: "b2", name: "Zed" } },
      e: { session_id: "s4", created_at: "2026-01-01T08:00:00Z", bot: { id: "b2", name: "Zed" } },
    },
  };

  it("MergesEachRequestOnceAndGroupsByBotWithQuorvalSessionsLast", () => {
    const merged = mergeApprovals(list);
    expect(merged.map((r) => r.id)).toEqual(["a", "b", "c", "d", "e"]);
    const groups = groupApprovals(merged);
    expect(groups.map((g) => [g.name, g.count])).toEqual([
      ["Ava", 1],
      ["Zed", 3],
      ["Quorval sessions", 1],
    ]);
    const zed = groups[1];
    expect(zed.sessions.map((s) => [s.sessionId, s.requests.map((r) => r.id)])).toEqual([
      ["s4", ["e"]],
      ["s1", ["d", "a"]],
    ]);
  });

  it.each([
    [["a", "b", "c"], ["a", "c"], "b", "c"],
    [["a", "b", "c"], ["a", "b"], "c", "b"],
    [["a", "b", "c"], ["a", "b", "c"], "b", "b"],
    [["a", "b"], [], "a", null],
    [[], ["x", "y"], null, "x"],
  ])("MovesTheActiveRequest %#", (previous, current, active, expected) => {
    expect(nextActive(previous, current, active)).toBe(expected);
  });

  it("OffersTheLongestStreakThatWasNotDismissed", () => {
    const suggestions = [
      { action_class: "browser:read", streak: 9 },
      { action_class: "draft_note", streak: 6 },
      { action_class: "phone:sms", streak: 3 },
    ];
    expect(pickOffer(suggestions, { "browser:read": true })?.text).toBe(
      "You’ve approved 6 drafts without changes — want Quorval to handle these from now on?",
    );
    expect(pickOffer([], {})).toBeNull();
    // Record writes and form submissions are never handed over for good, whatever their streak.
    expect(pickOffer([{ action_class: "ehr_write:note", streak: 12 }, { action_class: "browser:submit", streak: 11 }, ...suggestions], {})?.text).toBe(
      "You’ve approved 9 browser reads without changes — want Quorval to handle these from now on?",
    );
  });

  it("KeepsEachClinicianTheirOwnDismissedOffers", () => {
    localStorage.clear();
    dismissOffer("u1", "draft_note");
    expect(readDismissedOffers("u1")).toEqual({ draft_note: true });
    expect(readDismissedOffers("u2")).toEqual({});
    expect(readDismissedOffers(null)).toEqual({});
    // An entry of no known owner is dropped, not shared with whoever signs in next.
    localStorage.setItem("quorval:trust-ramp-dismissed", JSON.stringify({ "browser:read": true }));
    expect(readDismissedOffers("u2")).toEqual({});
    expect(localStorage.getItem("quorval:trust-ramp-dismissed")).toBeNull();
  });
});
