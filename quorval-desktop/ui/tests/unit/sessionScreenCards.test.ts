import { describe, expect, it } from "vitest";
import type { TranscriptItem } from "../../src/agentSession/transcript";
import { callCards, callClock, callTitle, newlyFinished, teamChips, type Delegation } from "../../src/agentSessionScreen/cards";

let n = 0;
const update = (e: Record<string, unknown>): TranscriptItem => ({
  kind: "event",
  id: "c" + ++n,
  at: "",
  event: { type: "phone_call_update", ...e } as never,
  streaming: false,
});

describe("phone call cards", () => {
  it("merges a call's updates in place of its first, dropping repeated activity", () => {
    const first = update({ call_id: "k1", status: "ringing", recipient: { name: "Dr Shaw", number: "+441" }, purpose: "Book review" });
    const cards = callCards([
      first,
      update({ call_id: "k1", status: "in-progress", phase: "listening", connected_at_ms: 1_000, activity_summary: "Greeted" }),
      update({ call_id: "k1", activity_summary: "Greeted" }),
      update({ call_id: "k2", status: "queued" }),
      update({ call_id: "k1", activity_summary: "Asked for Tuesday" }),
    ]);
    expect(cards.size).toBe(2);
    const k1 = cards.get("k1")!;
    expect(k1.itemId).toBe(first.id);
    expect(k1).toMatchObject({ recipient: "Dr Shaw", purpose: "Book review", phase: "listening", activity: ["Greeted", "Asked for Tuesday"] });
    expect(callTitle(k1)).toBe("Listening");
    expect(callClock(k1, 1_000 + 75_400)).toBe("1:15");
  });

  it.each([
    [{ status: "completed", phase: "listening" }, "Call ended"],
    [{ status: "no-answer" }, "Call couldn’t complete"],
    [{ status: "in-progress" }, "On the call"],
    [{ status: "ringing" }, "Ringing"],
  ])("titles %j as %s", (e, title) => {
    expect(callTitle(callCards([update({ call_id: "x", ...e })]).get("x")!)).toBe(title);
  });

  it("shows the final duration once the call has ended", () => {
    const card = callCards([update({ call_id: "x", status: "completed", connected_at_ms: 0, duration_s: 125 })]).get("x")!;
    expect(callClock(card, 999_999)).toBe("2:05");
  });
});

describe("team strip", () => {
  const d = (id: string, bot: string, status: string, created: string): Delegation => ({
    id,
    bot: { id: bot, name: bot.toUpperCase() },
    status,
    created_at: "2026-12-15T10:" + created + ":00Z",
  });

  it("shows one chip per teammate, unfinished first, then by first creation, then by name", () => {
    const chips = teamChips([
      d("1", "ann", "done", "01"),
      d("2", "bob", "done", "02"),
      d("3", "ann", "working", "03"),
      d("4", "ann", "done", "05"),
      d("5", "cat", "done", "02"),
    ]);
    expect(chips.map((c) => [c.name, c.shown.id, c.parts])).toEqual([
      ["ANN", "3", 3],
      ["BOB", "2", 1],
      ["CAT", "5", 1],
    ]);
  });

  it("notices work that has just finished", () => {
    const before = [d("1", "a", "working", "01"), d("2", "b", "done", "01"), d("3", "c", "queued", "01")];
    const after = [d("1", "a", "done", "01"), d("2", "b", "done", "01"), d("3", "c", "working", "01")];
    expect(newlyFinished(before, after)).toEqual(["1"]);
  });
});
