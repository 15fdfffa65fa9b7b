import { beforeEach, describe, expect, it, vi } from "vitest";
import { clampZoom, migrateTeamUi, readZoom, teamFeatures, teamRole, zoomKey } from "../../src/state/stores";

beforeEach(() => localStorage.clear());

describe("team-ui persistence", () => {
  it.each([
    ["version 1 takes the rail from dockExpanded", { dockExpanded: false, railExpanded: true }, 1, { railExpanded: false }],
    ["version 2 keeps the rail and string leads", { railExpanded: false, collapsedLeads: ["a", 3, "b"] }, 2, { railExpanded: false, collapsedLeads: ["a", "b"] }],
    ["a non-boolean rail falls back to expanded", { railExpanded: "no" }, 2, { railExpanded: true }],
    ["empty leads are left out", { railExpanded: true, collapsedLeads: [] }, 2, { railExpanded: true }],
    ["garbage", "???", 0, { railExpanded: true }],
  ])("%s", (_name, stored, version, expected) => {
    expect(migrateTeamUi(stored, version)).toEqual(expected);
  });

  it("LoadsAVersion1EntryFromLocalStorageAndWritesVersion2", async () => {
    localStorage.setItem("quorval:team-ui", JSON.stringify({ state: { dockExpanded: false }, version: 1 }));
    vi.resetModules();
    const { useTeamUiStore } = await import("../../src/state/stores");
    await useTeamUiStore.persist.rehydrate();
    expect(useTeamUiStore.getState().railExpanded).toBe(false);
    useTeamUiStore.getState().toggleLead("lead-1");
    useTeamUiStore.getState().setDraft("k", "text");
    expect(JSON.parse(localStorage.getItem("quorval:team-ui")!)).toEqual({
      state: { railExpanded: false, collapsedLeads: ["lead-1"] },
      version: 2,
    });
    useTeamUiStore.getState().setDraft("k", "");
    expect(useTeamUiStore.getState().drafts).toEqual({});
  });

  it("IgnoresAnUnreadableStoredEntry", async () => {
    localStorage.setItem("quorval:team-ui", "{not json");
    vi.resetModules();
    const { useTeamUiStore } = await import("../../src/state/stores");
    await useTeamUiStore.persist.rehydrate();
    expect(useTeamUiStore.getState().railExpanded).toBe(true);
  });
});

describe("zoom", () => {
  it.each([
    [0.3, 0.5],
    [2.4, 2],
    [1.04, 1],
    [1.25, 1.3],
    [Number.NaN, 1],
  ])("clamps %s to %s", (v, expected) => expect(clampZoom(v)).toBe(expected));

  it.each([
    ["abc", 1],
    ["", 1],
    ["1.7", 1.7],
    ["9", 2],
  ])("reads %j as %s", (stored, expected) => {
    localStorage.setItem(zoomKey, stored);
    expect(readZoom()).toBe(expected);
  });
});

describe("team role and features", () => {
  it("DerivesTheRoleFlags", () => {
    const staff = teamRole({ id: "1", team: { role: "staff", member_count: 3 } });
    expect(staff).toMatchObject({ isStaff: true, isMember: true, canManage: false, hasTeam: true });
    expect(teamRole({ id: "1", team: { role: "owner", member_count: 1 } })).toMatchObject({ isOwner: true, canManage: true, hasTeam: false, isMember: false });
    expect(teamRole(null)).toMatchObject({ role: null, memberCount: 0 });
  });

  it("TreatsMissingFeaturesAsEnabled", () => {
    expect(teamFeatures({ id: "1", team: { features: { plavex: false } } }).isEnabled("plavex")).toBe(false);
    expect(teamFeatures({ id: "1", team: { features: { other: false } } }).isEnabled("plavex")).toBe(true);
    expect(teamFeatures({ id: "1" }).isEnabled("plavex")).toBe(true);
  });
});
