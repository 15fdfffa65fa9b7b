import { describe, expect, it } from "vitest";
import {
  boardSummary,
  cardActions,
  editorStepsOf,
  filterBoard,
  layoutTeamMap,
  mergeQueued,
  newEditorStep,
  pathwayProgress,
  readSeen,
  stepsPayload,
  streamCloses,
  teamProblem,
  initialTeam,
  timeAgo,
  validatePathway,
  writeSeen,
  type Delegation,
  type EditorStep,
  type RoomEvent,
} from "../../src/rooms/roomRules";

const step = (over: Partial<EditorStep> = {}): EditorStep => ({ ...newEditorStep(), title: "T", botId: "b1", task: "Do it", ...over });

describe("pathway steps and their groups", () => {
  it("saves a step and the side-by-side run after it as one group named after the run's first index", () => {
    const payload = stepsPayload([step(), step({ sideBySide: true }), step({ sideBySide: true }), step()]);
    expect(payload.map((s) => s.group)).toEqual(["g1", "g1", "g1", null]);
  });

  it("gives separate runs their own groups and leaves lone steps ungrouped", () => {
    const payload = stepsPayload([step(), step(), step({ sideBySide: true }), step(), step({ sideBySide: true })]);
    expect(payload.map((s) => s.group)).toEqual([null, "g2", "g2", "g4", "g4"]);
  });

  it("sends the decision tick as a person gate and empty optional texts as null", () => {
    const [s] = stepsPayload([step({ pause: true, doneWhen: "  ", deliverable: "A letter" })]);
    expect(s).toMatchObject({ index: 0, gate: "person", done_when: null, deliverable: "A letter", bot_id: "b1" });
  });

  it("shows consecutive steps of one group as side by side again, and survives a round trip", () => {
    const saved = stepsPayload([step(), step({ sideBySide: true }), step(), step({ sideBySide: true })]);
    const back = editorStepsOf(saved.map((s) => ({ ...s, bot: { id: s.bot_id } })));
    expect(back.map((s) => s.sideBySide)).toEqual([false, true, false, true]);
    expect(stepsPayload(back).map((s) => s.group)).toEqual(saved.map((s) => s.group));
  });

  it.each([
    ["", [step()], "Give the pathway a name."],
    ["P", [], "Add at least one step."],
    ["P", Array.from({ length: 21 }, () => step()), "A pathway has at most 20 steps."],
    ["P", [step(), step({ title: " " })], "Step 2 needs a title."],
    ["P", [step({ botId: "" })], "Step 1 needs a teammate."],
    ["P", [step({ botId: "gone" })], "Step 1's teammate is not in this room."],
    ["P", [step({ task: "" })], "Step 1 needs an instruction."],
    ["P", [step()], null],
  ])("validates %j with %#", (name, steps, expected) => {
    expect(validatePathway(name as string, steps as EditorStep[], new Set(["b1"]))).toBe(expected);
  });
});

const started = (bot: string, id: string): RoomEvent => ({ type: "delegation_started", bot: { id: bot }, delegation_id: id });
const finished = (id: string, status: string): RoomEvent => ({ type: "delegation_finished", delegation_id: id, status });
const run = (bots: string[], groups: (string | null)[] = []): RoomEvent => ({
  type: "user_message",
  text: "Start",
  pathway: { name: "Intake", steps: bots.map((b, i) => ({ index: i, title: `S${i + 1}`, bot: { id: b }, group: groups[i] ?? null })) },
});
const states = (events: RoomEvent[], statuses?: Map<string, string>) => pathwayProgress(events, statuses)?.stages.map((s) => s.state);

describe("pathway progress from the room's events", () => {
  it("is absent until a message starts a pathway", () => {
    expect(pathwayProgress([{ type: "user_message", text: "hi" }, started("a", "d1")])).toBeNull();
  });

  it("moves through the stages as work is handed out and reported", () => {
    const events = [run(["a", "b", "c"]), started("a", "d1"), finished("d1", "done"), started("b", "d2")];
    expect(states(events)).toEqual(["done", "working", "pending"]);
    expect(pathwayProgress(events)?.state).toBe("running");
  });

  it("ends earlier working stages when the next starts, but not within a side-by-side group", () => {
    expect(states([run(["a", "b", "c"], [null, "g2", "g2"]), started("a", "d1"), started("b", "d2"), started("c", "d3")])).toEqual([
      "done",
      "working",
      "working",
    ]);
  });

  it("gives a restarted bot its failed stage again before a pending one", () => {
    const events = [run(["a", "b", "a"]), started("a", "d1"), finished("d1", "failed"), started("a", "d2")];
    const p = pathwayProgress(events)!;
    expect(p.stages.map((s) => [s.state, s.delegationId])).toEqual([
      ["working", "d2"],
      ["pending", null],
      ["pending", null],
    ]);
  });

  it.each([
    ["done", "done"],
    ["needs_person", "needs_person"],
    ["waiting", "waiting"],
    ["queued", "working"],
    ["transient", "failed"],
    ["cancelled", "failed"],
  ])("maps a finished status %s to the stage state %s", (status, expected) => {
    expect(states([run(["a"]), started("a", "d1"), finished("d1", status)])).toEqual([expected]);
  });

  it("marks the step a halted notice names as failed and settles working ones", () => {
    const events = [
      run(["a", "b", "c", "d"], [null, null, "g2", "g2"]),
      started("a", "d1"),
      finished("d1", "done"),
      started("b", "d2"),
      { type: "text", text: "[Pathway halted] Step 2 of 4 could not finish: the letter was rejected." },
    ];
    const p = pathwayProgress(events)!;
    expect(p.state).toBe("halted");
    expect(p.notice).toBe("Step 2 of 4 could not finish: the letter was rejected.");
    expect(p.stages.map((s) => s.state)).toEqual(["done", "failed", "pending", "pending"]);
  });

  it("pauses, continues and stops on the user's actions", () => {
    const base = [run(["a", "b"]), started("a", "d1"), { type: "text", text: "[Pathway paused] Check step 1." }];
    expect(pathwayProgress(base)).toMatchObject({ state: "paused", notice: "Check step 1." });
    expect(states(base)).toEqual(["done", "pending"]);
    const resumed = [...base, { type: "user_message", pathway_action: "continue" }];
    expect(pathwayProgress(resumed)).toMatchObject({ state: "running", notice: "" });
    expect(pathwayProgress([...resumed, { type: "user_message", pathway_action: "stop" }])?.state).toBe("stopped");
  });

  it("refreshes a running pathway's stages from the current delegation statuses only while running", () => {
    const events = [run(["a"]), started("a", "d1")];
    expect(states(events, new Map([["d1", "needs_person"]]))).toEqual(["needs_person"]);
    const complete = [...events, { type: "text", text: "[Pathway complete] All done." }];
    expect(states(complete, new Map([["d1", "failed"]]))).toEqual(["done"]);
  });

  it("starts over when a new pathway begins", () => {
    expect(states([run(["a"]), started("a", "d1"), run(["b", "c"])])).toEqual(["pending", "pending"]);
  });
});

const delegation = (over: Partial<Delegation>): Delegation => ({ id: "d", bot: { id: "a", name: "Avery" }, status: "working", ...over });

describe("the board", () => {
  it("filters mine by the person the work runs for and attention by stall or column", () => {
    const list = [
      delegation({ id: "1", for: { id: "u1" }, column: "working" }),
      delegation({ id: "2", for: { id: "u2" }, column: "working", stalled: true }),
      delegation({ id: "3", for: { id: "u2" }, column: "needs_you" }),
      delegation({ id: "4", column: "done", status: "done" }),
    ];
    expect(filterBoard(list, "mine", "u1").map((d) => d.id)).toEqual(["1"]);
    expect(filterBoard(list, "mine", undefined)).toEqual([]);
    expect(filterBoard(list, "attention", "u1").map((d) => d.id)).toEqual(["2", "3"]);
    expect(filterBoard(list, "all", "u1")).toHaveLength(4);
  });

  it("counts the work and its stalls", () => {
    expect(boardSummary(1, 0)).toBe("1 piece of work");
    expect(boardSummary(5, 2)).toBe("5 pieces of work · 2 stalled");
  });

  it.each([
    ["working", true, 3, { retry: false, move: true, stop: true }],
    ["failed", true, 3, { retry: true, move: true, stop: false }],
    ["cancelled", true, 1, { retry: true, move: false, stop: false }],
    ["done", true, 3, { retry: false, move: false, stop: false }],
    ["needs_person", true, 3, { retry: false, move: false, stop: false }],
    ["working", false, 3, { retry: false, move: false, stop: false }],
  ])("offers the right actions for %s work (can act: %s, teammates: %s)", (status, canAct, teammates, expected) => {
    expect(cardActions(delegation({ status, can_act: canAct }), teammates)).toEqual(expected);
  });

  it("tells times as just now, minutes, hours and days ago", () => {
    const now = Date.parse("2026-01-10T12:00:00Z");
    expect(timeAgo("2026-01-10T11:59:30Z", now)).toBe("just now");
    expect(timeAgo("2026-01-10T11:15:00Z", now)).toBe("45m ago");
    expect(timeAgo("2026-01-10T07:00:00Z", now)).toBe("5h ago");
    expect(timeAgo("2026-01-07T12:00:00Z", now)).toBe("3d ago");
    expect(timeAgo("nonsense", now)).toBe("");
  });
});

describe("the room conversation", () => {
  it("keeps reconnecting after 408, 429 and server errors, and closes on other client errors", () => {
    expect([403, 404, 400, 410].map(streamCloses)).toEqual([true, true, true, true]);
    expect([408, 429, 500, 503, undefined].map(streamCloses)).toEqual([false, false, false, false, false]);
  });

  it("joins held messages with line breaks and their mentions once each", () => {
    expect(
      mergeQueued([
        { text: "One", mentions: [{ kind: "bot", id: "a" }] },
        { text: "Two", mentions: [{ kind: "bot", id: "a" }, { kind: "bot", id: "b" }] },
      ]),
    ).toEqual({ text: "One\nTwo", mentions: [{ kind: "bot", id: "a" }, { kind: "bot", id: "b" }] });
  });

  it("remembers the last seen event per user and room, never going back, and ignores unreadable storage", () => {
    localStorage.clear();
    writeSeen("u1", "r1", 7);
    writeSeen("u1", "r1", 3);
    writeSeen("u2", "r1", 1);
    expect(readSeen("u1", "r1")).toBe(7);
    expect(readSeen("u2", "r1")).toBe(1);
    localStorage.setItem("quorval:rooms-seen", "{broken");
    expect(readSeen("u1", "r1")).toBe(0);
    writeSeen("u1", "r1", 2);
    expect(readSeen("u1", "r1")).toBe(2);
  });
});

describe("creating a team", () => {
  const bots = [
    { id: "a", name: "Avery", status: "active", visibility: "clinic" },
    { id: "b", name: "Blake", status: "active", visibility: "private" },
    { id: "x", name: "Xen", status: "archived" },
    { id: "c", name: "Casey", status: "active" },
    { id: "d", name: "Dana", status: "active" },
    { id: "e", name: "Eli", status: "active" },
  ];

  it("starts with the first active bot as lead and the next three as members", () => {
    expect(initialTeam(bots)).toMatchObject({ chiefId: "a", memberIds: ["b", "c", "d"], visibility: "private" });
    expect(initialTeam([bots[0], bots[2]])).toBeNull();
  });

  it.each([
    [{ title: "" }, true, "Give the team a name."],
    [{ chiefId: "" }, true, "Choose the team lead."],
    [{ memberIds: ["a"] }, true, "Add at least one teammate for the chief to route work to."],
    [{ memberIds: Array.from({ length: 13 }, (_, i) => `m${i}`) }, true, "A team holds at most 12 teammates."],
    [{ visibility: "clinic" }, false, "Join or create a clinic to share teams."],
    [{ visibility: "clinic" }, true, "Share Blake with the clinic first, or keep the team private."],
    [{}, true, null],
  ])("checks %j", (over, inClinic, expected) => {
    const draft = { title: "Front desk", chiefId: "a", memberIds: ["b"], visibility: "private" as const, ...over };
    expect(teamProblem(draft as Parameters<typeof teamProblem>[0], bots, inClinic as boolean)).toBe(expected);
  });
});

describe("the team map", () => {
  const bots = [
    { id: "b2", name: "Blake", status: "active" },
    { id: "s1", name: "Aaron", status: "active", lead_id: "b2" },
    { id: "a1", name: "Avery", status: "active" },
    { id: "z", name: "Zed", status: "archived" },
  ];

  it("places bots by name with specialists after their lead, on a circle starting at the top", () => {
    const { nodes } = layoutTeamMap(bots, [], []);
    const botNodes = nodes.filter((n) => n.kind === "bot");
    expect(botNodes.map((n) => n.id)).toEqual(["a1", "b2", "s1"]);
    expect(botNodes[0].x).toBeCloseTo(380);
    expect(botNodes[0].y).toBeCloseTo(260 - 204);
  });

  it("puts one room in the middle and several on an inner circle rotated by half a step", () => {
    const one = layoutTeamMap(bots, [{ id: "r1", title: "Front", chief_bot_id: "a1", member_bot_ids: ["b2"] }], []);
    const room = one.nodes.find((n) => n.kind === "room")!;
    expect([room.x, room.y]).toEqual([380, 260]);
    const two = layoutTeamMap(
      bots,
      [
        { id: "r2", title: "B room", chief_bot_id: "a1", member_bot_ids: [] },
        { id: "r1", title: "A room", chief_bot_id: "a1", member_bot_ids: [] },
      ],
      [],
    );
    const rooms = two.nodes.filter((n) => n.kind === "room");
    expect(rooms.map((n) => n.id)).toEqual(["r1", "r2"]);
    const radius = Math.min(0.45 * 204, 40 + 28);
    expect(rooms[0].x).toBeCloseTo(380 + radius);
    expect(rooms[0].y).toBeCloseTo(260);
  });

  it("draws room, lead and delegation edges, counting a pair's hand-offs with the latest status", () => {
    const layout = layoutTeamMap(
      bots,
      [{ id: "r1", title: "A very long room title indeed", chief_bot_id: "a1", member_bot_ids: ["a1", "b2"] }],
      [
        { requester_bot_id: "a1", bot_id: "b2", status: "done", created_at: "2026-01-01T10:00:00Z" },
        { requester_bot_id: "a1", bot_id: "b2", status: "failed", created_at: "2026-01-02T10:00:00Z" },
        { requester_bot_id: "a1", bot_id: "z", status: "done" },
        { requester_bot_id: "ghost", bot_id: "b2", status: "done" },
      ],
    );
    const kinds = layout.edges.map((e) => e.kind).sort();
    expect(kinds).toEqual(["chief", "delegation", "lead", "member"]);
    const hand = layout.edges.find((e) => e.kind === "delegation")!;
    expect(hand).toMatchObject({ count: 2, status: "failed" });
    expect(hand.width).toBeCloseTo(2.7);
    expect(hand.path).toMatch(/^M[\d.,-]+ Q/);
    expect(layout.edges.find((e) => e.kind === "chief")!.path).toMatch(/ L/);
    expect(layout.handoffs).toEqual([{ from: "Avery", to: "Blake", count: 2, status: "failed" }]);
    expect(layout.nodes.find((n) => n.kind === "room")!.label).toBe("A very long room…");
  });

  it("caps a busy pair's edge width and stops each end short of the node", () => {
    const many = Array.from({ length: 10 }, () => ({ requester_bot_id: "a1", bot_id: "b2", status: "done" }));
    const layout = layoutTeamMap(bots, [], many);
    const hand = layout.edges.find((e) => e.kind === "delegation")!;
    expect(hand.width).toBe(5);
    const a = layout.nodes.find((n) => n.id === "a1")!;
    const [sx, sy] = hand.path.slice(1).split(" ")[0].split(",").map(Number);
    expect(Math.hypot(sx - a.x, sy - a.y)).toBeCloseTo(27, 1);
  });
});
