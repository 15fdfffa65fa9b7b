import { describe, expect, it } from "vitest";
import { ApiError } from "../../src/api/errors";
import { featureGate, featureStateOf, parseCapabilities } from "../../src/state/features";
import { liveNotification, parseLiveEvent } from "../../src/api/liveEvents";
import { retryUnlessDenied } from "../../src/api/queryClient";
import { activeNavPath, initials, roleLine, visibleNavItems } from "../../src/app/nav";
import { filterCommands, paletteCommands, resultPath, type PaletteContext } from "../../src/app/palette";
import { staffOnlyEntry } from "../../src/state/staffOnly";
import { documentClasses, modeFromSearch } from "../../src/app/startup";
import { base64Url, makePkce } from "../../src/api/google";
import { resetTokenFrom } from "../../src/signIn/resetToken";

describe("start-up", () => {
  it.each([
    ["", "main"],
    ["?x=1", "main"],
    ["?widget=1", "scribe-widget"],
    ["?widget=", "scribe-widget"],
    ["?widget=teach", "teach-hud"],
    ["?widget=TEACH", "scribe-widget"],
  ])("mode of %j is %s", (search, mode) => expect(modeFromSearch(search)).toBe(mode));

  it.each([
    ["Mozilla/5.0 (Windows NT 10.0)", true, ["os-windows", "native-windows"]],
    ["Mozilla/5.0 (Windows NT 10.0)", false, ["os-windows"]],
    ["Mozilla/5.0 (Macintosh; Mac OS X)", true, ["os-mac"]],
    ["Mozilla/5.0 (X11; Linux x86_64)", true, []],
  ])("classes for %s (desktop %s)", (ua, desktop, classes) => expect(documentClasses(ua, desktop)).toEqual(classes));
});

describe("staff-only areas", () => {
  it.each([
    ["/patients", "Patients"],
    ["/patients/p1/notes", "Patients"],
    ["/patientsx", undefined],
    ["/plavex/skills/teach", "Skills"],
    ["/plavex/session/1", undefined],
    ["/diagnostics/mic", "Microphone check"],
    ["/plavex/team-map", "Team map"],
  ])("%s", (path, name) => expect(staffOnlyEntry(path)?.name).toBe(name));
});

describe("navigation", () => {
  const all = visibleNavItems({ plavexEnabled: true, rail: "absent", isStaff: false });

  it("PicksTheLongestMatchingItem", () => {
    expect(activeNavPath("/plavex/workflows/w1", all)).toBe("/plavex/workflows");
    expect(activeNavPath("/plavex/bots/b1", all)).toBe("/plavex");
    expect(activeNavPath("/scribes", all)).toBeNull();
  });

  it("HidesWorkflowsWithTheRailOrWhileTheRailIsNotKnownAndClinicianItemsForStaff", () => {
    const paths = (rail: "present" | "absent" | "unknown") => visibleNavItems({ plavexEnabled: true, rail, isStaff: false }).map((i) => i.path);
    expect(paths("absent")).toContain("/plavex/workflows");
    expect(paths("present")).not.toContain("/plavex/workflows");
    // Shown while the rail's reads were out, it vanished a moment later and pushed the last links
    // under the sidebar's foot meanwhile.
    expect(paths("unknown")).not.toContain("/plavex/workflows");
    expect(visibleNavItems({ plavexEnabled: true, rail: "absent", isStaff: true }).map((i) => i.path)).toEqual(["/plavex"]);
    expect(visibleNavItems({ plavexEnabled: false, rail: "absent", isStaff: false }).map((i) => i.path)).not.toContain("/plavex");
  });

  it("BuildsTheAccountLines", () => {
    expect(initials("ada", "lovelace")).toBe("AL");
    expect(initials(null, "")).toBe("•");
    expect(roleLine("admin", 1)).toBe("Team admin");
    expect(roleLine("owner", 4)).toBe("Team");
    expect(roleLine("owner", 1)).toBeNull();
  });
});

describe("command palette", () => {
  const ctx: PaletteContext = {
    plavexEnabled: true,
    botsOn: true,
    routinesOn: true,
    roomsOn: true,
    teachOn: true,
    connectorsAvailable: true,
    recording: false,
    isStaff: false,
    bots: [
      { id: "b1", name: "Riley", title: null, status: "active" },
      { id: "b2", name: "Old", status: "archived" },
    ],
    rooms: [{ id: "r 1", title: "Front desk" }],
    approvalsHint: "Ctrl+Shift+A",
  };

  it("ListsTheCommandsInOrder", () => {
    const labels = paletteCommands(ctx).map((c) => c.label);
    expect(labels).toEqual([
      "Start a consultation", "Go to Scribe", "Ask Quorval", "Open Plavex workspace", "Open workflows",
      "Open connectors", "Message Riley", "New teammate", "Open approvals", "Routines", "New routine",
      "Open Front desk", "New room", "Team map", "Open skills", "Teach a new skill", "Go to Consultations",
      "Go to Patients", "Go to Templates", "Go to Snippets & macros", "Open Settings", "Keyboard shortcuts",
      "Take the Plavex tour",
    ]);
    expect(paletteCommands(ctx).find((c) => c.label === "Message Riley")).toMatchObject({ hint: "Teammate", path: "/plavex/bots/b1" });
  });

  it("RemovesClinicianEntriesForStaffAndConsultationsWhileRecording", () => {
    expect(paletteCommands({ ...ctx, isStaff: true }).map((c) => c.label)).toEqual([
      "Open Plavex workspace", "Message Riley", "New teammate", "Open approvals", "Open Settings",
      "Keyboard shortcuts", "Take the Plavex tour",
    ]);
    expect(paletteCommands({ ...ctx, recording: true }).map((c) => c.label)).not.toContain("Go to Consultations");
    expect(filterCommands(paletteCommands(ctx), "  GO TO p").map((c) => c.label)).toEqual(["Go to Patients"]);
  });

  it.each([
    ["a name no command holds", "Grace Hopper", false, [{ label: "Find “Grace Hopper” in Patients", path: "/patients?q=Grace%20Hopper" }]],
    ["a name typed by staff, who have no directory", "Grace", true, []],
    ["a lone letter", "ü", false, []],
  ])("OffersThePatientDirectoryFor %s", (_case, text, isStaff, expected) => {
    expect(filterCommands(paletteCommands({ ...ctx, isStaff }), text).map(({ label, path }) => ({ label, path }))).toEqual(expected);
  });

  it("NavigatesSearchResultsByKind", () => {
    const t = { teachOn: true, firstActiveBotId: "b1" };
    expect(resultPath({ kind: "conversation", id: "c", title: "", bot_id: "b/2", seq: 3, role: "user" }, "asthma", t)).toBe(
      "/plavex/bots/b%2F2?seq=3&role=user&q=asthma",
    );
    expect(resultPath({ kind: "conversation", id: "c", title: "", session_id: "s1", is_room: true }, "x", t)).toMatch(/^\/plavex\/rooms\/s1\?/);
    expect(resultPath({ kind: "skill", id: "k", title: "", is_draft: true }, "", t)).toBe("/plavex/skills/drafts/k");
    expect(resultPath({ kind: "skill", id: "k", title: "" }, "", { teachOn: false })).toBe("/plavex");
    expect(resultPath({ kind: "memory", id: "m", title: "" }, "", t)).toBe("/plavex/bots/b1?profile=memory");
    expect(resultPath({ kind: "memory", id: "m", title: "" }, "", { teachOn: true })).toBe("/plavex");
  });
});

describe("feature availability", () => {
  it("KeepsOnlyBooleanEntriesOfKnownFeatures", () => {
    expect(parseCapabilities({ features: { bots: true, rooms: "yes", unknown: true, teach: false } })).toEqual({ bots: true, teach: false });
  });

  it("WaitsThenProbesUnlessTheFeatureIsOff", async () => {
    expect(featureStateOf({ isSuccess: false, isError: false }, "bots")).toBe("wait");
    expect(featureStateOf({ isSuccess: false, isError: true }, "bots")).toBe("probe");
    expect(featureStateOf({ isSuccess: true, isError: false, data: { bots: false } }, "bots")).toBe("off");
    expect(featureStateOf({ isSuccess: true, isError: false, data: {} }, "bots")).toBe("probe");
    const off = featureGate("off", async () => 1);
    expect(off.ready).toBe(true);
    await expect(off.queryFn()).rejects.toMatchObject({ status: 404, code: "feature_off", message: "Not Found" });
    expect(featureGate("wait", async () => 1).ready).toBe(false);
  });

  it("RetriesOnceUnlessDenied", () => {
    expect(retryUnlessDenied(0, new TypeError("offline"))).toBe(true);
    expect(retryUnlessDenied(1, new TypeError("offline"))).toBe(false);
    for (const s of [401, 403, 404]) expect(retryUnlessDenied(0, new ApiError(s, "x", "y"))).toBe(false);
    expect(retryUnlessDenied(0, new ApiError(500, "x", "y"))).toBe(true);
  });
});

describe("password reset link", () => {
  const id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  it.each([
    [`https://app.test/reset?token=${id}`, id],
    [`https://app.test/reset?token=${id.toUpperCase()}`, id.toUpperCase()],
    [`https://app.test/reset?token=nope&x=${id}`, id],
    [`Your link: ${id} thanks`, id],
    ["https://app.test/reset?token=abc", null],
    ["", null],
  ])("%s", (text, token) => expect(resetTokenFrom(text)).toBe(token));
});

describe("PKCE", () => {
  it("MakesA64CharacterVerifierAndItsS256Challenge", async () => {
    const { verifier, challenge } = await makePkce();
    expect(verifier).toMatch(/^[A-Za-z0-9_-]{64}$/);
    expect(challenge).toMatch(/^[A-Za-z0-9_-]{43}$/);
    const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", new TextEncoder().encode(verifier)));
    expect(base64Url(digest)).toBe(challenge);
  });
});

describe("team live events", () => {
  it("ReadsFieldsFromTheTopLevelOrData", () => {
    const e = parseLiveEvent(
      JSON.stringify({ event_type: "plavex.question", bot_id: "", data: { bot_id: "b1", notify: { title: "T", route: "//evil" } } }),
    );
    expect(e).toMatchObject({ type: "plavex.question", bot_id: "b1", notify: { title: "T" } });
    expect(e!.notify!.route).toBeUndefined();
    expect(parseLiveEvent("[1]")).toBeNull();
    expect(parseLiveEvent(JSON.stringify({ type: "" }))).toBeNull();
  });

  it.each([
    [{ type: "plavex.approval_requested", bot_id: "b1" }, { title: "Riley needs your approval", body: "Open Quorval to decide.", route: "/plavex/approvals" }],
    [{ type: "plavex.question", bot_id: "zz" }, { title: "A teammate has a question for you", route: "/plavex/bots/zz" }],
    [{ type: "plavex.run_finished", bot_id: "b1", status: "completed" }, null],
    [{ type: "plavex.run_finished", bot_id: "b1", status: "failed" }, { title: "Riley couldn't finish a task", route: "/plavex/bots/b1" }],
    [{ type: "plavex.routine_run_finished", routine_id: "r/1", status: "expired" }, { title: "A routine couldn't finish", body: "Open Quorval to see what happened.", route: "/plavex/routines/r%2F1" }],
    [{ type: "plavex.device_updated" }, null],
  ])("%j", (fields, expected) => {
    const e = parseLiveEvent(JSON.stringify(fields))!;
    expect(liveNotification(e, [{ id: "b1", name: "Riley" }])).toEqual(expected);
  });

  it("FollowsTheBotsSwitches", () => {
    const e = parseLiveEvent(JSON.stringify({ type: "plavex.run_finished", bot_id: "b1", status: "completed" }))!;
    expect(liveNotification(e, [{ id: "b1", name: "Riley", notify_on: { finished: true } }])?.title).toBe("Riley finished a task");
  });
});
