import { describe, expect, it } from "vitest";
import {
  defaultSchedule,
  emptyDraft,
  monthGrid,
  relativeNext,
  routineBody,
  scheduleToTrigger,
  triggerSentence,
  triggerToSchedule,
  zonedInstant,
  type ScheduleForm,
} from "../../src/routines/routineRules";

const base: ScheduleForm = { ...defaultSchedule(new Date(2026, 0, 10), "Europe/London") };
const cron = (c: string) => ({ kind: "cron" as const, cron: c, timezone: "Europe/London" });

describe("schedule form to trigger", () => {
  it.each([
    [{ kind: "daily", time: "07:05" }, "5 7 * * *"],
    [{ kind: "weekdays", time: "08:00" }, "0 8 * * 1-5"],
    [{ kind: "weekly", time: "18:30", days: [5, 1, 0, 5, 1] }, "30 18 * * 0,1,5"],
    [{ kind: "monthly", time: "09:00", monthDay: "L" }, "0 9 L * *"],
    [{ kind: "monthly", time: "09:00", monthDay: "28" }, "0 9 28 * *"],
    [{ kind: "custom", cron: "  */15  9-17 * * 1-5 " }, "*/15 9-17 * * 1-5"],
  ] as const)("turns %o into %s", (patch, expected) => {
    const t = scheduleToTrigger({ ...base, ...patch, days: "days" in patch ? [...patch.days] : base.days });
    expect(t).toEqual({ trigger: { kind: "cron", cron: expected, timezone: "Europe/London" } });
  });

  it.each([
    [{ kind: "interval", intervalMinutes: 4 }, "Choose how often it runs."],
    [{ kind: "interval", intervalMinutes: 90.5 }, "Choose how often it runs."],
    [{ kind: "custom", cron: "0 8 * *" }, "A custom schedule needs five fields: minute hour day month weekday."],
    [{ kind: "daily", time: "24:00" }, "Choose a time."],
    [{ kind: "daily", time: "7:30" }, "Choose a time."],
    [{ kind: "once", date: "" }, "Choose a date."],
    [{ kind: "weekly", days: [] }, "Choose at least one day."],
    [{ kind: "monthly", monthDay: "29" }, "Choose a day between 1 and 28, or the last day."],
    [{ kind: "monthly", monthDay: "0" }, "Choose a day between 1 and 28, or the last day."],
  ] as const)("refuses %o with %s", (patch, error) => {
    const form = { ...base, ...patch, days: "days" in patch ? [...patch.days] : base.days };
    expect(scheduleToTrigger(form)).toEqual({ error });
  });

  it("places a one-time run at the wall-clock time of its zone, across a daylight-saving change", () => {
    expect(zonedInstant("2026-07-01", "09:00", "Europe/London").toISOString()).toBe("2026-07-01T08:00:00.000Z");
    expect(zonedInstant("2026-01-15", "09:00", "Europe/London").toISOString()).toBe("2026-01-15T09:00:00.000Z");
    expect(zonedInstant("2026-03-29", "12:00", "Europe/London").toISOString()).toBe("2026-03-29T11:00:00.000Z");
    expect(zonedInstant("2026-11-01", "08:30", "America/New_York").toISOString()).toBe("2026-11-01T13:30:00.000Z");
    const t = scheduleToTrigger({ ...base, kind: "once", date: "2026-07-01", time: "09:00" });
    expect(t).toEqual({ trigger: { kind: "once", run_at: "2026-07-01T08:00:00.000Z", timezone: "Europe/London" } });
  });
});

describe("trigger read back into the form", () => {
  it.each([
    ["30 7 * * 1-5", { kind: "weekdays", time: "07:30" }],
    ["30 7 L * *", { kind: "monthly", time: "07:30", monthDay: "L" }],
    ["0 9 15 * *", { kind: "monthly", time: "09:00", monthDay: "15" }],
    ["5 18 * * *", { kind: "daily", time: "18:05" }],
    ["0 8 * * 5,1,1", { kind: "weekly", time: "08:00", days: [1, 5] }],
    ["30 7 * 2 *", { kind: "custom" }],
    ["30 7 29 * *", { kind: "custom" }],
    ["*/5 7 * * *", { kind: "custom" }],
    ["0 24 * * *", { kind: "custom" }],
    ["0 8 * * 1-3", { kind: "custom" }],
  ])("reads %s as %o", (c, expected) => {
    expect(triggerToSchedule(cron(c), base)).toMatchObject(expected);
  });

  it("reads intervals and one-time runs back directly", () => {
    expect(triggerToSchedule({ kind: "interval", interval_minutes: 480 }, base)).toMatchObject({ kind: "interval", intervalMinutes: 480 });
    expect(
      triggerToSchedule({ kind: "once", run_at: "2026-07-01T08:00:00.000Z", timezone: "Europe/London" }, base),
    ).toMatchObject({ kind: "once", date: "2026-07-01", time: "09:00" });
  });
});

describe("routine body", () => {
  it("checks in order and sends nothing on the first problem", () => {
    expect(routineBody({ ...emptyDraft(), name: "  " })).toEqual({ error: "Give the routine a name." });
    expect(routineBody({ ...emptyDraft(), name: "Daily", prompt: "" })).toEqual({ error: "Write what the routine should do." });
    expect(routineBody({ ...emptyDraft(), name: "Daily", targetKind: "workflow" })).toEqual({ error: "Choose a published workflow." });
    expect(routineBody({ ...emptyDraft(), name: "P", targetKind: "pathway", roomId: "r", pathwayId: "p" })).toEqual({
      error: "Say what the pathway runs for each time.",
    });
  });

  it("runs workflows as the user, binds event runs to new threads and sends placement only when chosen", () => {
    const wf = routineBody({ ...emptyDraft(), name: "W", botId: "b1", targetKind: "workflow", workflowId: "wf1", placement: "cloud", destination: "bot_thread" });
    expect("body" in wf && wf.body).toMatchObject({ bot_id: null, results: { destination: "new_thread" } });
    expect("body" in wf && "placement" in wf.body).toBe(false);
    const ev = routineBody({ ...emptyDraft(), name: "E", botId: "b1", startKind: "event", targetKind: "workflow", prompt: "Triage it", destination: "bot_thread" });
    expect("body" in ev && ev.body).toMatchObject({
      bot_id: "b1",
      trigger: { kind: "event", event_type: "results_inbox.new" },
      target: { kind: "prompt", prompt: "Triage it" },
      results: { destination: "new_thread" },
    });
    const bot = routineBody({ ...emptyDraft(), name: "B", botId: "b1", prompt: "Do it", placement: "device", destination: "bot_thread" });
    expect("body" in bot && bot.body).toMatchObject({ placement: "device", results: { destination: "bot_thread", notify: true } });
  });
});

describe("routine wording and calendar", () => {
  it("says how a routine starts", () => {
    const types = [{ type: "results_inbox.new", label: "New results arrive" }];
    expect(triggerSentence({ trigger: { kind: "event", event_type: "results_inbox.new" } }, types)).toBe("When new results arrive");
    expect(triggerSentence({ trigger: { kind: "event", event_type: "other" } }, types)).toBe("When an event happens");
    expect(triggerSentence({ trigger: { kind: "webhook" } })).toBe("When another system calls its webhook");
    expect(triggerSentence({ trigger: { ...cron("0 8 * * 1-5"), description: "Weekdays at 08:00" } })).toBe("Weekdays at 08:00");
    expect(triggerSentence({ trigger: cron("0 8 * * 1-5") })).toBe("On a schedule");
  });

  it.each([
    [-60_000, "now"],
    [0, "now"],
    [25 * 60_000, "in 25 min"],
    [3 * 3_600_000, "in 3 h"],
    [26 * 3_600_000, "in 1 day"],
    [72 * 3_600_000, "in 3 days"],
  ])("tells a next run %i ms ahead as %s", (ahead, text) => {
    const now = Date.UTC(2026, 0, 1);
    expect(relativeNext(new Date(now + ahead).toISOString(), now)).toBe(text);
  });

  it("lays out six weeks from the Monday on or before the first", () => {
    const grid = monthGrid(2026, 1); // February 2026 starts on a Sunday
    expect(grid).toHaveLength(42);
    expect([grid[0].getFullYear(), grid[0].getMonth(), grid[0].getDate(), grid[0].getDay()]).toEqual([2026, 0, 26, 1]);
    const june = monthGrid(2026, 5); // 1 June 2026 is a Monday
    expect([june[0].getMonth(), june[0].getDate()]).toEqual([5, 1]);
  });
});
