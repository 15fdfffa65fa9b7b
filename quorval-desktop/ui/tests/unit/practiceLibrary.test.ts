import { beforeEach, describe, expect, it } from "vitest";
import { addPin, pinsKey, visibleTeams, type LibraryTeam } from "../../src/practiceLibrary/library";

const teams: LibraryTeam[] = [
  {
    id: "front",
    name: "Front desk",
    description: "Phones and booking",
    members: [{ id: "m1", name: "Riley" }],
    workflows: [
      { id: "w1", name: "Prior authorisation", pain_point: "Insurers wait", deliverable: "Submitted request", regions: ["us"] },
      { id: "w2", name: "Patient enrolment", pain_point: "Paper forms", deliverable: "Registered patient", regions: ["nhs", "uk_private"] },
    ],
  },
  {
    id: "billing",
    name: "Billing team",
    description: "Claims",
    members: [{ id: "m2", name: "Sam" }],
    workflows: [{ id: "w3", name: "Claim follow-up", pain_point: "Denials", deliverable: "Paid claim", regions: ["us"] }],
  },
];

const ids = (search: string, region: Parameters<typeof visibleTeams>[2] = "all") => visibleTeams(teams, search, region).map((t) => t.id);

describe("practice library search", () => {
  it.each([
    ["everything without a search", "", "all", ["front", "billing"]],
    ["the American spelling of a British workflow", "Prior Authorization", "all", ["front"]],
    ["enrollment spelt either way", "enrollment", "all", ["front"]],
    ["every word somewhere in the team", "riley booking", "all", ["front"]],
    ["a word that is nowhere", "riley dental", "all", []],
    ["a member's name", "sam", "all", ["billing"]],
  ])("finds %s", (_name, search, region, expected) => {
    expect(ids(search, region as "all")).toEqual(expected);
  });

  it("HidesATeamWithNoWorkflowInTheChosenSettingEvenWhenItsNameMatches", () => {
    expect(ids("billing", "nhs")).toEqual([]);
    expect(ids("", "nhs")).toEqual(["front"]);
  });

  it("SearchesOnlyTheWorkflowsInTheChosenSetting", () => {
    expect(ids("authorisation", "us")).toEqual(["front"]);
    expect(ids("authorisation", "nhs")).toEqual([]);
  });
});

describe("workspace pins", () => {
  beforeEach(() => localStorage.clear());

  it("AddsAPinOncePerAccountAndClinicAndDropsBrokenEntries", () => {
    localStorage.setItem(pinsKey, JSON.stringify({ "u1:personal": [{ kind: "team", id: "r0" }, { kind: "x" }, null], "u2:c9": [{ kind: "teammate", id: "b" }] }));
    const user = { id: "u1" };
    addPin(user, { kind: "team", id: "r1" });
    addPin(user, { kind: "team", id: "r1" });
    addPin({ id: "u2", clinic_id: "c9" }, { kind: "teammate", id: "b2" });
    expect(JSON.parse(localStorage.getItem(pinsKey)!)).toEqual({
      "u1:personal": [
        { kind: "team", id: "r0" },
        { kind: "team", id: "r1" },
      ],
      "u2:c9": [
        { kind: "teammate", id: "b" },
        { kind: "teammate", id: "b2" },
      ],
    });
  });

  it("StartsAgainFromUnreadablePins", () => {
    localStorage.setItem(pinsKey, "[broken");
    addPin({ id: "u1" }, { kind: "teammate", id: "b1" });
    expect(JSON.parse(localStorage.getItem(pinsKey)!)).toEqual({ "u1:personal": [{ kind: "teammate", id: "b1" }] });
  });
});
