import { describe, expect, it } from "vitest";
import { formatWhen } from "../../src/ui/format";
import {
  actionClassName,
  initialTab,
  linkCountdown,
  nullIfEmpty,
  parseJoinInput,
  permissionScopeText,
  streakText,
  timeSavedText,
  unsavedText,
  visibleTabs,
} from "../../src/settings/rules";
import { sortInvites } from "../../src/settings/TeamTab";

describe("settings tabs", () => {
  it("HidesTheClinicFromTeamMembersEvenWhenTheAddressNamesIt", () => {
    const member = visibleTabs({ isMember: true, deviceTab: false });
    expect(member.map((t) => t.id)).toEqual(["profile", "team", "knowledge", "integrations", "logins", "permissions"]);
    expect(initialTab("clinic", member)).toBe("profile");
    expect(initialTab("device", member)).toBe("profile");
    const owner = visibleTabs({ isMember: false, deviceTab: true });
    expect(initialTab("clinic", owner)).toBe("clinic");
    expect(initialTab("device", owner)).toBe("device");
    expect(initialTab("nonsense", owner)).toBe("profile");
    expect(initialTab(null, owner)).toBe("profile");
  });
});

describe("form wording", () => {
  const labels = { first_name: "First Name", gender: "Gender" };
  it.each([
    [{ first_name: "Ada", gender: "" }, null],
    [{ first_name: "Ad", gender: "" }, "Unsaved change · First Name"],
    [{ first_name: "Grace", gender: "Female" }, "Unsaved changes · First Name, Gender"],
  ])("%o", (edited, text) => {
    expect(unsavedText(labels, { first_name: "Ada", gender: "" }, edited)).toBe(text);
  });

  it("SendsEmptyAndBlankFieldsAsNull", () => {
    expect(nullIfEmpty({ a: " x ", b: "", c: "   " })).toEqual({ a: "x", b: null, c: null });
  });

  it.each([
    [0, "0 min"],
    [89, "89 min"],
    [89.6, "90 min"],
    [90, "1.5 hours"],
    [125, "2.1 hours"],
    [Number.NaN, "0 min"],
  ])("%s minutes saved read %s", (minutes, text) => {
    expect(timeSavedText(minutes)).toBe(text);
  });

  it.each([
    [600_000, "10:00"],
    [61_000, "1:01"],
    [900, "0:01"],
    [-5, "0:00"],
  ])("a link code with %s ms left shows %s", (ms, text) => {
    expect(linkCountdown(ms)).toBe(text);
  });
});

describe("standing permissions", () => {
  it.each([
    ["read:labs", "Read chart context and run clinical scores"],
    ["draft_note", "Prepare drafts (notes, letters, refills) — no EHR effect until you commit"],
    ["browser:act", "Navigate and type in the browser (form submissions still ask)"],
    ["ehr_write:note", "Writing to the EHR"],
    ["browser:actx", "Browser actx"],
  ])("%s is named %s", (cls, name) => {
    expect(actionClassName(cls)).toBe(name);
  });

  it.each([
    [null, "All your patients"],
    [{}, "All your patients"],
    [{ patient_id: "p-9" }, "One chart only (patient p-9)"],
    [{ patient_id: 9 }, "One chart only (patient 9)"],
    [{ bot_id: "b1" }, "Limited to bot id b1"],
    [["x"], "Limited scope"],
  ])("scope %o reads %s", (scope, text) => {
    expect(permissionScopeText(scope)).toBe(text);
  });

  it("NamesOneDayOrTheRangeOfTheEvidence", () => {
    expect(streakText(1, [])).toBe("1 clean approval — no edits, no rejections");
    const oneDay = streakText(3, [{ decided_at: "2026-12-01T09:00:00" }, { decided_at: "2026-12-01T17:00:00" }]);
    expect(oneDay).toBe(`3 clean approvals — no edits, no rejections, on ${formatWhen("2026-12-01T09:00:00", "day")}`);
    const range = streakText(5, [{ decided_at: "2026-11-28T09:00:00" }, { decided_at: "2026-12-02T09:00:00" }]);
    expect(range).toBe(`5 clean approvals — no edits, no rejections, ${formatWhen("2026-11-28T09:00:00", "day")} – ${formatWhen("2026-12-02T09:00:00", "day")}`);
  });
});

describe("joining a team", () => {
  it.each([
    ["0F8FAD5B-D9CB-469F-A165-70867728950E", { token: "0F8FAD5B-D9CB-469F-A165-70867728950E" }],
    ["https://app.quorval.ai/join?token=abc123&x=1", { token: "abc123" }],
    ["open this: token=abc123#top", { token: "abc123" }],
    ["  k7q2m9xb ", { code: "k7q2m9xb" }],
    ["   ", null],
  ])("%s", (text, parsed) => {
    expect(parseJoinInput(text)).toEqual(parsed);
  });

  it("ListsPendingInvitesFirstThenNewestFirst", () => {
    const invites = [
      { id: "a", email: "a@x", status: "accepted", created_at: "2026-12-10" },
      { id: "b", email: "b@x", status: "pending", created_at: "2026-12-01" },
      { id: "c", email: "c@x", status: "pending", created_at: "2026-12-05" },
      { id: "d", email: "d@x", status: "expired", created_at: "2026-12-12" },
    ];
    expect(sortInvites(invites).map((i) => i.id)).toEqual(["c", "b", "d", "a"]);
  });
});
