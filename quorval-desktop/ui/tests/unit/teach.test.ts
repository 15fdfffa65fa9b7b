import { describe, expect, it, vi } from "vitest";
import { chosenOrigins, parsePreflight, recordingOff } from "../../src/teach/TeachDialog";
import { hudLabel, hudMessage } from "../../src/teach/TeachHud";
import { mmss, nameProblem, parseRecordingStatus, stepSentence, type TeachRecordingStatus } from "../../src/teach/teachRecorder";
import { uploadErrorText } from "../../src/teach/teachReviewStore";
import { ApiError } from "../../src/api/errors";

const status = (over: Partial<TeachRecordingStatus>): TeachRecordingStatus => ({
  recording_id: "rec_1",
  state: "recording",
  reason: null,
  message: null,
  elapsed_ms: 0,
  max_duration_ms: 900000,
  warning: false,
  recent: [],
  ...over,
});

describe("steps as the HUD says them", () => {
  it.each([
    [{ type: "navigate", nav: { url: { path_template: "/patients/{{ v1 }}/notes" } } }, "Opened /patients/[typed value]/notes"],
    [{ type: "navigate" }, "Opened a page"],
    [{ type: "click", target: { name: "Save" } }, "Clicked “Save”"],
    [{ type: "click", target: { name: "Archive" }, revealed_by: { name: "More" } }, "Clicked “Archive” in a menu"],
    [{ type: "click" }, "Clicked a control"],
    [{ type: "click", target: { name: "{{ v2 }}", contains_var: true } }, "Clicked an item matching a typed value"],
    [{ type: "dblclick", target: { name: "Row" } }, "Double-clicked “Row”"],
    [{ type: "context_click", target: { name: "Row" } }, "Right-clicked “Row”"],
    [{ type: "drag", target: { name: "Card" }, drop: { name: "Done" } }, "Dragged “Card” to “Done”"],
    [{ type: "drag", target: { name: "Card" } }, "Dragged “Card” to “a list”"],
    [{ type: "select", target: { name: "Clinic" } }, "Chose an option in “Clinic”"],
    [{ type: "check", target: { name: "Urgent" }, checked: true }, "Ticked “Urgent”"],
    [{ type: "check", target: { name: "Urgent" }, checked: false }, "Cleared “Urgent”"],
    [{ type: "key", key: "Enter" }, "Pressed Enter"],
    [{ type: "upload", files: { count: 1 } }, "Attached 1 file"],
    [{ type: "upload", files: { count: 3 } }, "Attached 3 files"],
    [{ type: "download_click", target: { name: "Letter" } }, "Downloaded from “Letter”"],
    [{ type: "scroll" }, "Scrolled the page"],
    [{ type: "scope_exit", origin: "https://other.example" }, "Left for https://other.example"],
    [{ type: "note", text: "pick the latest" }, "Note: pick the latest"],
    [{ type: "hover_magic" }, "A step Quorval can't repeat yet"],
  ])("%j reads %j", (item, text) => {
    expect(stepSentence(item).text).toBe(text);
  });

  it("marks typed values as hidden and secrets as not recorded", () => {
    expect(stepSentence({ type: "input", target: { name: "Surname" } })).toEqual({ text: "Typed in “Surname”", badge: "value hidden" });
    expect(stepSentence({ type: "secret" })).toEqual({ text: "Entered a password or code", badge: "not recorded" });
  });
});

describe("HUD state", () => {
  it.each([
    [null, "", null],
    [status({}), "", null],
    [status({ state: "paused" }), "", null],
    [status({}), "Chrome did not respond.", "Chrome did not respond."],
    [status({ state: "interrupted" }), "", "The recording was interrupted. Nothing was kept."],
    [status({ state: "interrupted", message: "Chrome restarted the extension." }), "", "Chrome restarted the extension."],
    [status({ state: "stopped", reason: "time_limit", max_duration_ms: 600000 }), "", "Stopped at 10:00 — review what was recorded."],
    [status({ state: "stopped", reason: "limit" }), "", "The recording is full — review what was recorded."],
    [status({ state: "stopped", reason: "other" }), "", "Recording stopped — review what was recorded."],
  ])("status %j with error %j says %j", (s, error, message) => {
    expect(hudMessage(s, error)).toBe(message);
  });

  it("labels each state", () => {
    expect([null, "recording", "paused", "interrupted", "stopped"].map((st) => hudLabel(st ? status({ state: st as never }) : null))).toEqual([
      "Learning",
      "Learning",
      "Paused",
      "Interrupted",
      "Stopped",
    ]);
    expect([mmss(0), mmss(61_999), mmss(900_000)]).toEqual(["00:00", "01:01", "15:00"]);
  });

  it("reads only well-formed statuses and keeps recent items that have a type", () => {
    expect(parseRecordingStatus({ state: "ended" })?.state).toBe("ended");
    expect(parseRecordingStatus({ state: "dancing" })).toBeNull();
    expect(parseRecordingStatus({ state: "recording", recent: [{ type: "click" }, "x", null] })?.recent).toEqual([{ type: "click" }]);
  });
});

describe("teach dialog rules", () => {
  const rec = { approved_origins: ["https://a.example", "https://b.example"], open_origins: ["https://b.example"], lease_active: false, recording: null, desktop: null };

  it("uses the first approved origin open in Chrome until the user ticks, and none when none is open", () => {
    expect(chosenOrigins(rec, null)).toEqual(["https://b.example"]);
    expect(chosenOrigins({ ...rec, open_origins: [] }, null)).toEqual([]);
    expect(chosenOrigins(rec, [])).toEqual([]);
    expect(chosenOrigins(rec, ["https://a.example"])).toEqual(["https://a.example"]);
  });

  it("refuses names with template braces", () => {
    expect(nameProblem("Book {{ recall")).toBe("A skill's name cannot contain {{ or }}.");
    expect(nameProblem("Book }} recall")).toBe("A skill's name cannot contain {{ or }}.");
    expect(nameProblem("Book a recall")).toBeNull();
  });

  it("takes the preflight's limits with defaults and tells a team switch-off from a role refusal", () => {
    expect(parsePreflight({})).toEqual({ max_duration_ms: 900000, max_origins: 12 });
    expect(parsePreflight({ max_duration_ms: 60000, max_origins: 2 })).toEqual({ max_duration_ms: 60000, max_origins: 2 });
    expect(recordingOff(new ApiError(403, "recording_disabled", "Off"))).toBe(true);
    expect(recordingOff(new ApiError(403, "clinician_only", "Clinicians only"))).toBe(false);
    expect(recordingOff(new ApiError(404, "x", "Not Found"))).toBe(false);
  });

  it.each([
    [new ApiError(404, "x", "Not Found"), "Teaching isn't available on this server any more, so the recording couldn't be kept."],
    [new ApiError(403, "x", "Your team switched recording off."), "Your team switched recording off."],
    [new ApiError(413, "x", "Too large"), "The recording is too long to keep. Record a shorter task."],
    [new ApiError(422, "x", "The trace has no events."), "The trace has no events."],
    [new ApiError(422, "x", "Request failed (422)"), "The recording couldn't be read."],
    [new ApiError(500, "x", "boom"), "The recording couldn't be sent. Check your connection and try again."],
    [new TypeError("Failed to fetch"), "The recording couldn't be sent. Check your connection and try again."],
  ])("a failed hand-over %s reads %j", (error, text) => {
    expect(uploadErrorText(error)).toBe(text);
  });
});

describe("hand-over", () => {
  async function load(reply: (body: unknown) => Response) {
    vi.resetModules();
    const { setPlatform } = await import("../../src/platform/platform");
    const { createBrowserPlatform } = await import("../../src/platform/browser");
    const bodies: unknown[] = [];
    setPlatform({
      ...createBrowserPlatform(),
      fetch: async (_url: string, init?: RequestInit) => {
        const body = JSON.parse(String(init?.body));
        bodies.push(body);
        return reply(body);
      },
    });
    const store = await import("../../src/teach/teachReviewStore");
    return { ...store, bodies };
  }
  const json = (status: number, body: unknown) => new Response(JSON.stringify(body), { status, headers: { "Content-Type": "application/json" } });

  it("sends the trace with the name kept for its recording and opens the draft for the bot", async () => {
    const { handOverTrace, useTeachReviewStore, bodies } = await load(() => json(201, { draft_id: "dr 1" }));
    useTeachReviewStore.getState().remember("rec_1", { name: "Book a recall", botId: "b1" });
    const trace = { recording_id: "rec_1", events: [] };
    expect(await handOverTrace(trace)).toBe("/plavex/skills/drafts/dr%201?bot=b1");
    expect(bodies).toEqual([{ trace, name: "Book a recall" }]);
    expect(useTeachReviewStore.getState()).toMatchObject({ upload: { kind: "idle" }, trace: null, reviewed: ["rec_1"] });
  });

  it("keeps the trace of a failed hand-over for another try, and a second review of the same id sends again", async () => {
    let fail = true;
    const { handOverTrace, useTeachReviewStore, bodies } = await load(() => (fail ? json(413, { detail: "big" }) : json(201, { draft_id: "d2" })));
    const trace = { recording_id: "rec_2" };
    expect(await handOverTrace(trace)).toBeNull();
    expect(useTeachReviewStore.getState().upload).toEqual({
      kind: "failed",
      recordingId: "rec_2",
      message: "The recording is too long to keep. Record a shorter task.",
    });
    expect(useTeachReviewStore.getState().trace).toBe(trace);
    fail = false;
    expect(await handOverTrace(trace)).toBe("/plavex/skills/drafts/d2");
    expect(bodies).toHaveLength(2);
    expect(useTeachReviewStore.getState().reviewed).toEqual(["rec_2"]);
  });

  it("remembers only the last 20 reviewed recordings", async () => {
    const { useTeachReviewStore } = await load(() => json(201, {}));
    for (let i = 0; i < 25; i++) useTeachReviewStore.getState().markReviewed(`r${i}`);
    expect(useTeachReviewStore.getState().reviewed).toHaveLength(20);
    expect(useTeachReviewStore.getState().reviewed[0]).toBe("r5");
  });
});
