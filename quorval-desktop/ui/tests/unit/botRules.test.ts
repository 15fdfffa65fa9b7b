import { describe, expect, it } from "vitest";
import {
  notifySwitches,
  approvalModeChange,
  approvalModeOf,
  changedFields,
  joinQueued,
  loginNeededSite,
  matchingRoles,
  mustQueue,
  placementChange,
  presenceLabel,
  queuedMessageId,
  sortByAttention,
  teamPacks,
  worksOnOptions,
  type BotTemplate,
} from "../../src/bots/botRules";

describe("bot presence", () => {
  it.each([
    [{ presence: "working" }, 0, "Working"],
    [{ presence: "sleeping" }, 0, "Ready"],
    [{ presence: null }, 0, "Ready"],
    [{ presence: "working", pending_approvals: 2 }, 0, "Needs you"],
    [{ presence: "idle" }, 1, "Needs you"],
    [{ presence: "paused", pending_approvals: 3 }, 0, "Paused"],
    [{ presence: "offline" }, 2, "Offline"],
    [{ presence: "waiting_device" }, 0, "Waiting for a computer"],
  ])("labels %o with %i caller approvals as %s", (bot, caller, label) => {
    expect(presenceLabel(bot, caller)).toBe(label);
  });

  it("sorts by attention and keeps the list order among equals", () => {
    const bots = [
      { id: "a", presence: "offline" },
      { id: "b", presence: "idle" },
      { id: "c", presence: "working" },
      { id: "d", presence: "idle", pending_approvals: 1 },
      { id: "e", presence: "mystery" },
      { id: "f", presence: "paused" },
      { id: "g", presence: "waiting_device" },
    ];
    expect(sortByAttention(bots).map((b) => b.id)).toEqual(["d", "c", "g", "f", "b", "e", "a"]);
  });
});

describe("approval mode", () => {
  it.each([
    [{ autonomy: "check_with_me", auto_review: false }, "manual"],
    [{ autonomy: "check_with_me", auto_review: true }, "auto_review"],
    [{ autonomy: "handle_it", auto_review: false }, "full_auto"],
  ] as const)("reads %o as %s", (bot, mode) => {
    expect(approvalModeOf(bot)).toBe(mode);
  });

  it("writes handle_it only for full auto and auto review for all but manual; the current mode writes nothing", () => {
    const manual = { autonomy: "check_with_me", auto_review: false } as const;
    expect(approvalModeChange(manual, "manual")).toBeNull();
    expect(approvalModeChange(manual, "auto_review")).toEqual({ autonomy: "check_with_me", auto_review: true });
    expect(approvalModeChange(manual, "full_auto")).toEqual({ autonomy: "handle_it", auto_review: true });
    expect(approvalModeChange({ autonomy: "handle_it", auto_review: true }, "manual")).toEqual({
      autonomy: "check_with_me",
      auto_review: false,
    });
  });

  it("finds no change in an untouched form", () => {
    expect(changedFields({ name: "Riley", title: "Desk" }, { name: "Riley", title: "Desk" })).toEqual({});
    expect(changedFields<{ name: string; title: string | null }>({ name: "Riley", title: null }, { name: "Riley", title: "" })).toEqual({ title: "" });
  });
});

describe("queued messages", () => {
  it("queues while a turn runs, before the session is ready and while approvals wait", () => {
    expect(mustQueue({ ready: true, running: false, approvalsWaiting: false })).toBe(false);
    expect(mustQueue({ ready: false, running: false, approvalsWaiting: false })).toBe(true);
    expect(mustQueue({ ready: true, running: true, approvalsWaiting: false })).toBe(true);
    expect(mustQueue({ ready: true, running: false, approvalsWaiting: true })).toBe(true);
  });

  it("joins the queue with line breaks and makes distinct ids within one millisecond", () => {
    expect(joinQueued([{ id: "1", text: "first" }, { id: "2", text: "second" }])).toBe("first\nsecond");
    const a = queuedMessageId(1_000_000);
    const b = queuedMessageId(1_000_000);
    expect(a).toMatch(/^queued-lfls-\d+$/);
    expect(a).not.toBe(b);
  });
});

describe("sign-in notice site", () => {
  it.each([
    [{ site: "EMIS Web" }, "EMIS Web"],
    [{ origin: "https://portal.lab.test:8443" }, "portal.lab.test:8443"],
    [{ url: "https://records.test/login?x=1" }, "records.test"],
    [{ url: "not a url" }, "a website"],
    [{}, "a website"],
  ])("names %o as %s", (event, site) => {
    expect(loginNeededSite(event)).toBe(site);
  });
});

describe("works on", () => {
  const devices = [
    { id: "d1", name: "Front desk PC", online: true, is_default: false },
    { id: "d2", name: "Surgery 2", online: false, is_default: true },
  ];

  it("shows the bot's device, else the default, else the first, and says when it is elsewhere", () => {
    const own = worksOnOptions({ bot: { device_id: "d1", placement: "device" }, devices, thisDeviceId: "d1", cloudAllowed: true });
    expect(own.options[0].label).toBe("Front desk PC, ready");
    expect(own.elsewhere).toBe(false);
    const fallback = worksOnOptions({ bot: { device_id: "gone", placement: "device" }, devices, thisDeviceId: "d1", cloudAllowed: true });
    expect(fallback.device?.id).toBe("d2");
    expect(fallback.options[0].label).toBe("Surgery 2 (elsewhere), not available right now");
  });

  it("disables cloud when the clinic switched it off, unless the bot is already there", () => {
    const off = worksOnOptions({ bot: { placement: "device" }, devices, thisDeviceId: null, cloudAllowed: false });
    expect(off.options[2]).toMatchObject({ disabled: true, note: "Your clinic has switched cloud computers off" });
    const already = worksOnOptions({ bot: { placement: "cloud" }, devices, thisDeviceId: null, cloudAllowed: false });
    expect(already.options[2].disabled).toBe(false);
  });

  it("says cloud use could not be checked while the clinic's policy is unread or failed, never that it is off", () => {
    const unknown = worksOnOptions({ bot: { placement: "device" }, devices, thisDeviceId: null, cloudAllowed: null });
    expect(unknown.options[2]).toMatchObject({ disabled: true, note: "Cloud use could not be checked." });
  });

  it("writes this computer when choosing the device from elsewhere, and nothing for the current value", () => {
    expect(placementChange({ placement: "device" }, "device", { elsewhere: false, thisDeviceId: "d1" })).toBeNull();
    expect(placementChange({ placement: "device" }, "device", { elsewhere: true, thisDeviceId: "d1" })).toEqual({ device_id: "d1" });
    expect(placementChange({ placement: "cloud" }, "device", { elsewhere: true, thisDeviceId: "d1" })).toEqual({
      placement: "device",
      device_id: "d1",
    });
    expect(placementChange({ placement: "device" }, "auto", { elsewhere: true, thisDeviceId: "d1" })).toEqual({ placement: "auto" });
  });
});

describe("templates", () => {
  const t = (over: Partial<BotTemplate>): BotTemplate => ({ id: "x", kind: "bot", name: "X", ...over });
  const templates = [
    t({ id: "recep", name: "Reception", title: "Receptionist", description: "Answers the phones" }),
    t({ id: "lib", name: "Lab liaison", title: "Pathology", library_team: true }),
    t({ id: "blank", name: "Blank" }),
    t({ id: "practice-team", kind: "team", name: "Practice team" }),
    t({ id: "libteam", kind: "team", name: "Library team", library_team: true }),
  ];

  it("offers library-team roles only while searching and matches name, title and description", () => {
    expect(matchingRoles(templates, "").map((r) => r.id)).toEqual(["recep"]);
    expect(matchingRoles(templates, "patho").map((r) => r.id)).toEqual(["lib"]);
    expect(matchingRoles(templates, "PHONES").map((r) => r.id)).toEqual(["recep"]);
  });

  it("leaves library teams out of the team packs", () => {
    expect(teamPacks(templates).map((p) => p.id)).toEqual(["practice-team"]);
  });
});

describe("notification switches", () => {
  it.each<[string, Record<string, unknown> | null | undefined, Record<string, boolean>]>([
    ["no switches at all read as the defaults", undefined, { approval: true, question: true, failed: true, finished: false, channels: false }],
    ["a missing switch reads as its default, a stored one as stored", { approval: false, question: true }, { approval: false, question: true, failed: true, finished: false, channels: false }],
    ["only a boolean counts as stored", { failed: "no", finished: true, channels: true }, { approval: true, question: true, failed: true, finished: true, channels: true }],
  ])("%s", (_name, stored, expected) => {
    expect(notifySwitches(stored)).toEqual(expected);
  });
});
