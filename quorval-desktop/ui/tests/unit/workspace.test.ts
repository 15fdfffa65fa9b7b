import { QueryClient } from "@tanstack/react-query";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ApiError } from "../../src/api/errors";
import { addPin, pinsKey } from "../../src/practiceLibrary/library";
import { catalogue, homeCandidates, patientCandidates, searchCatalogue } from "../../src/workspace/catalogue";
import {
  addressedTeammate,
  underLeads,
  ageText,
  briefingGroup,
  briefingSummary,
  cleanPins,
  dailyPick,
  djb2,
  handPrompt,
  inSentence,
  loadPins,
  lookPrompt,
  matchesWords,
  replaceTrigger,
  savePins,
  seededRandom,
  teamLine,
  togglePin,
  triggerAt,
} from "../../src/workspace/workspaceRules";

const apiMock = vi.hoisted(() => ({ delete: vi.fn(), post: vi.fn(), get: vi.fn(), patch: vi.fn() }));
vi.mock("../../src/api/client", () => ({ api: apiMock }));

const { removeRecent, restoreRecents, clearRecents, recentSessionsKey, useRecentsStore } = await import("../../src/workspace/workspaceApi");

const user = { id: "u1", clinic_id: "c1" } as never;

describe("workspace pins", () => {
  beforeEach(() => localStorage.clear());

  it("drops invalid and repeated entries when loaded", () => {
    expect(
      cleanPins([{ kind: "teammate", id: "b1" }, { kind: "teammate", id: "b1" }, { kind: "room", id: "r" }, { kind: "team", id: "" }, null, "x", { kind: "team", id: "t1" }]),
    ).toEqual([
      { kind: "teammate", id: "b1" },
      { kind: "team", id: "t1" },
    ]);
    expect(cleanPins({ kind: "team", id: "t" })).toEqual([]);
  });

  it("reads the pins the practice library wrote, per account and clinic, and ignores an unreadable store", () => {
    addPin(user, { kind: "team", id: "t1" });
    expect(loadPins(user)).toEqual([{ kind: "team", id: "t1" }]);
    expect(loadPins({ id: "u1" } as never)).toEqual([]);
    savePins(user, togglePin(loadPins(user), { kind: "teammate", id: "b2" }));
    expect(JSON.parse(localStorage.getItem(pinsKey)!)["u1:c1"]).toEqual([
      { kind: "team", id: "t1" },
      { kind: "teammate", id: "b2" },
    ]);
    expect(togglePin(loadPins(user), { kind: "team", id: "t1" })).toEqual([{ kind: "teammate", id: "b2" }]);
    localStorage.setItem(pinsKey, "{not json");
    expect(loadPins(user)).toEqual([]);
  });
});

describe("composer triggers", () => {
  it.each([
    ["a patient after a space", "Review @Ad", "@", "Ad"],
    ["an app at the start", "#ema", "#", "ema"],
    ["a workflow", "run /call", "/", "call"],
    ["nothing inside a word", "email@host", null, null],
    ["nothing once a space follows", "see @Ada ", null, null],
  ])("finds %s", (_name, text, char, query) => {
    const t = triggerAt(text, text.length);
    expect(t?.char ?? null).toBe(char);
    expect(t?.query ?? null).toBe(query);
  });

  it("writes the chosen name in place of the trigger and keeps the rest", () => {
    const text = "Review @Ad results";
    const t = triggerAt(text, 10)!;
    expect(replaceTrigger(text, t, 10, "Ada Lovelace")).toBe("Review Ada Lovelace results");
  });

  it("routes to a teammate addressed by name at the start, preferring the longest name", () => {
    const bots = [
      { id: "b1", name: "Riley" },
      { id: "b2", name: "Riley Jones" },
    ];
    expect(addressedTeammate("Riley, call Mrs Green", bots)?.id).toBe("b1");
    expect(addressedTeammate("@riley jones please chase", bots)?.id).toBe("b2");
    expect(addressedTeammate("Rileys list", bots)).toBeNull();
    expect(addressedTeammate("Ask Riley", bots)).toBeNull();
  });
});

describe("daily suggestions", () => {
  it("hashes with djb2 over unsigned 32 bits and steps the generator", () => {
    expect(djb2("")).toBe(5381);
    expect(djb2("a")).toBe(177670);
    expect(djb2("x".repeat(40))).toBeLessThan(2 ** 32);
    expect(seededRandom(0)()).toBe(seededRandom(1)());
    expect(seededRandom(1)()).toBeCloseTo(1015568748 / 2 ** 32, 12);
  });

  it("draws the same suggestions all day and others on another day or context", () => {
    const morning = dailyPick(homeCandidates(catalogue), 5, "home", new Date("2026-12-15T01:00:00Z"));
    const evening = dailyPick(homeCandidates(catalogue), 5, "home", new Date("2026-12-15T23:00:00Z"));
    expect(morning).toEqual(evening);
    expect(morning).toHaveLength(5);
    expect(dailyPick(homeCandidates(catalogue), 5, "home", new Date("2026-12-16T01:00:00Z"))).not.toEqual(morning);
    expect(dailyPick(homeCandidates(catalogue), 5, "workspace", new Date("2026-12-15T01:00:00Z"))).not.toEqual(morning);
  });

  it("offers only ready tasks of the right context", () => {
    expect(catalogue).toHaveLength(100);
    expect(catalogue.filter((t) => t.number <= 55).every((t) => t.section !== "Coding, billing & prior authorization")).toBe(true);
    expect(homeCandidates(catalogue).every((t) => t.ready && !t.patient && !t.utterance.startsWith("("))).toBe(true);
    expect(patientCandidates(catalogue).some((t) => t.number === 1 || t.number === 19)).toBe(false);
    expect(searchCatalogue(catalogue, "MEDICATION SAFETY").length).toBeGreaterThan(0);
    expect(searchCatalogue(catalogue, "zzzz")).toEqual([]);
  });
});

describe("recent session wording", () => {
  const now = Date.parse("2026-12-15T12:00:00Z");
  it.each([
    ["2026-12-15T11:59:30Z", "just now"],
    ["2026-12-15T11:15:00Z", "45m ago"],
    ["2026-12-15T07:00:00Z", "5h ago"],
    ["2026-12-12T12:00:00Z", "3d ago"],
    ["not a date", ""],
  ])("gives %s as %s", (iso, text) => expect(ageText(iso, now)).toBe(text));

  it("requires every word somewhere in the fields", () => {
    expect(matchesWords("front riley", ["Riley", "Front desk"])).toBe(true);
    expect(matchesWords("front sam", ["Riley", "Front desk"])).toBe(false);
    expect(matchesWords("  ", [null])).toBe(true);
  });
});

describe("practice briefing", () => {
  it("sorts categories into attention, not connected and clear", () => {
    expect(briefingGroup({ id: "a", label: "x", state: "attention", count: 2 })).toBe("attention");
    expect(briefingGroup({ id: "a", label: "x", state: "attention", count: 0 })).toBe("clear");
    expect(briefingGroup({ id: "a", label: "x", state: "attention", count: null })).toBe("not_connected");
    expect(briefingGroup({ id: "a", label: "x", state: "not_connected", count: 3 })).toBe("not_connected");
    expect(briefingSummary({ attention: 1, clear: 2, not_connected: 0 })).toBe("1 needs attention · 2 clear");
    expect(briefingSummary({ attention: 0, clear: 0, not_connected: 3 })).toBe("Nothing needs attention · 3 not connected");
  });

  it("words the hand-over prompts keeping abbreviations and dropping trailing stops", () => {
    expect(inSentence("Unsigned letters")).toBe("unsigned letters");
    expect(inSentence("CT reports")).toBe("CT reports");
    expect(handPrompt({ id: "letters", label: "Unsigned letters", note: "Oldest is 3 days. ", count: 4 }, "Riley")).toBe(
      "Hand the 4 unsigned letters to Riley (oldest is 3 days). Ask Riley to work through them (practice worklist: letters) and report back with anything that needs my decision.",
    );
    expect(lookPrompt({ id: "ct", label: "CT reports", note: "", count: 2 })).toBe("Look into the 2 CT reports and tell me what needs doing.");
    expect(teamLine(1, 2)).toBe("1 lead and 2 specialists on your team.");
    expect(teamLine(0, 0)).toBeNull();
  });
});

describe("removing recent sessions", () => {
  let qc: QueryClient;
  beforeEach(() => {
    vi.useFakeTimers();
    qc = new QueryClient();
    qc.setQueryData(recentSessionsKey, [{ session_id: "s1", title: "Bloods", status: "idle" }]);
    useRecentsStore.setState({ notice: null, removed: [] });
    Object.values(apiMock).forEach((f) => f.mockReset());
  });
  afterEach(() => vi.useRealTimers());

  it("names the removed session, offers Undo for 8 s, and puts it back", async () => {
    apiMock.delete.mockResolvedValue(undefined);
    apiMock.post.mockResolvedValue({});
    expect(await removeRecent(qc, { session_id: "s1", title: "Bloods" })).toBe(true);
    expect(useRecentsStore.getState().notice).toMatchObject({ ids: ["s1"], message: "Removed “Bloods”", failed: false });
    expect(qc.getQueryData(recentSessionsKey)).toEqual([]);
    vi.advanceTimersByTime(7900);
    expect(useRecentsStore.getState().notice).not.toBeNull();
    expect(await restoreRecents(qc, ["s1"])).toBe(true);
    expect(apiMock.post).toHaveBeenCalledWith("/harness/sessions/s1/restore");
    expect(useRecentsStore.getState().notice).toBeNull();
    await removeRecent(qc, { session_id: "s2", title: "" });
    expect(useRecentsStore.getState().notice?.message).toBe("Removed “Untitled session”");
    vi.advanceTimersByTime(8000);
    expect(useRecentsStore.getState().notice).toBeNull();
  });

  it.each([
    [new ApiError(409, "conflict", "Running"), "Stop this task before removing it."],
    [new ApiError(500, "server", "Boom"), "The chat couldn't be removed. Try again."],
  ])("explains a failed removal", async (error, text) => {
    apiMock.delete.mockRejectedValue(error);
    expect(await removeRecent(qc, { session_id: "s1" })).toBe(false);
    expect(useRecentsStore.getState().notice).toMatchObject({ message: text, failed: true, ids: [] });
    expect(qc.getQueryData(recentSessionsKey)).toHaveLength(1);
  });

  it("counts cleared sessions and reports a partial undo as a failure", async () => {
    apiMock.post.mockResolvedValueOnce({ session_ids: ["s1", "s2"] });
    await clearRecents(qc);
    expect(useRecentsStore.getState().notice).toMatchObject({ ids: ["s1", "s2"], message: "Cleared 2 sessions" });
    apiMock.post.mockResolvedValueOnce({}).mockRejectedValueOnce(new Error("gone"));
    expect(await restoreRecents(qc, ["s1", "s2"])).toBe(false);
    expect(useRecentsStore.getState().notice?.message).toBe("Some sessions couldn't be put back. Reload and try again.");
    expect(useRecentsStore.getState().removed.map((r) => r.id)).toEqual(["s2"]);
    apiMock.post.mockResolvedValueOnce({ session_ids: [] });
    await clearRecents(qc);
    expect(useRecentsStore.getState().notice?.message).toBe("Nothing to clear");
    apiMock.post.mockRejectedValueOnce(new Error("down"));
    await clearRecents(qc);
    expect(useRecentsStore.getState().notice?.message).toBe("Recent sessions couldn't be cleared. Try again.");
  });
});

describe("teammates under their leads", () => {
  const bots = [
    { id: "m", name: "Morgan" },
    { id: "r", name: "Riley", lead_id: "m" },
    { id: "a", name: "Avery", lead_bot_id: "m" },
    { id: "x", name: "Orphan", lead_id: "gone" },
    { id: "s", name: "Self", lead_id: "s" },
  ];
  it.each([
    ["puts each specialist right after its lead", [], ["m:2", "r<m", "a<m", "x:0", "s:0"]],
    ["leaves out the specialists of a collapsed lead", ["m"], ["m:2", "x:0", "s:0"]],
  ])("%s", (_name, collapsed, expected) => {
    const rows = underLeads(bots, collapsed).map((r) => (r.under ? `${r.row.id}<${r.under}` : `${r.row.id}:${r.specialists}`));
    expect(rows).toEqual(expected);
  });
});
