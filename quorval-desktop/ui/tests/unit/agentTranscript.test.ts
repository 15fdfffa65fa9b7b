import { describe, expect, it } from "vitest";
import {
  applyEvent,
  emptyModel,
  markRepaired,
  mergeRecord,
  modelFromRecord,
  normaliseSpeaker,
  repairedErrorText,
  sequenceOf,
  statusLabel,
  type SessionEvent,
  type TranscriptModel,
} from "../../src/agentSession/transcript";

function run(model: TranscriptModel, events: [SessionEvent, string?][]) {
  const fresh: string[] = [];
  for (const [event, frame] of events) {
    const applied = applyEvent(model, event, frame);
    if (applied.fresh) fresh.push(String(event.seq ?? frame ?? event.type));
    model = applied.model;
  }
  return { model, fresh };
}

const texts = (m: TranscriptModel) =>
  m.items.map((i) => (i.kind === "user" ? "user:" + i.text : i.kind === "event" ? `${i.event.type}:${String(i.event.text ?? "")}${i.streaming ? "~" : ""}` : i.kind));

describe("transcript model", () => {
  it("ShowsDeltasFollowedByTheFinalTextAsOneMessage", () => {
    const { model } = run(emptyModel, [
      [{ type: "text_delta", message_id: "m1", delta: "Hel" }],
      [{ type: "text_delta", message_id: "m1", delta: "lo" }],
    ]);
    expect(texts(model)).toEqual(["text:Hello~"]);
    const streamingId = model.items[0].id;
    const done = run(model, [
      [{ type: "text", message_id: "m1", text: "Hello.", seq: 0 }],
      [{ type: "text_delta", message_id: "m1", delta: " late" }],
    ]).model;
    expect(texts(done)).toEqual(["text:Hello."]);
    expect(done.items[0].id).toBe(streamingId);
  });

  it("DropsAStreamingMessageThatWasDiscarded", () => {
    const { model } = run(emptyModel, [
      [{ type: "text_delta", message_id: "m1", delta: "draft" }],
      [{ type: "text_discarded", message_id: "m1" }],
      [{ type: "text_delta", delta: "no id" }],
    ]);
    expect(model.items).toEqual([]);
  });

  it("SkipsEventsReplayedBelowTheCursorAfterAReconnect", () => {
    let { model, fresh } = run(emptyModel, [
      [{ type: "tool_call", seq: 0 }],
      [{ type: "computer_request", request_id: "r1", seq: 1 }],
    ]);
    expect(fresh).toEqual(["0", "1"]);
    model = { ...model, connectionIndex: 0 };
    ({ model, fresh } = run(model, [
      [{ type: "computer_request", request_id: "r1", seq: 1 }],
      [{ type: "text", text: "next", seq: 2 }],
    ]));
    expect(fresh).toEqual(["2"]);
    expect(model.cursor).toBe(3);
    expect(model.seqAware).toBe(true);
    expect(model.items).toHaveLength(3);
  });

  it("DeduplicatesByPositionWithinAConnectionWhenEventsCarryNoNumbers", () => {
    let { model } = run(emptyModel, [[{ type: "text", text: "a" }], [{ type: "text", text: "b" }]]);
    expect(model.seqAware).toBe(false);
    model = { ...model, connectionIndex: 0 };
    ({ model } = run(model, [[{ type: "text", text: "a" }], [{ type: "text", text: "b" }], [{ type: "text", text: "c" }]]));
    expect(texts(model)).toEqual(["text:a", "text:b", "text:c"]);
  });

  it.each([
    [{ type: "x", seq: 7 }, "9", 7],
    [{ type: "x" }, "12", 12],
    [{ type: "x" }, "1234567890123456", undefined],
    [{ type: "x" }, "12a", undefined],
    [{ type: "x", seq: -1 }, undefined, undefined],
    [{ type: "x", seq: 1.5 }, "3", 3],
  ])("TakesTheSequenceNumber %#", (event, frame, expected) => {
    expect(sequenceOf(event as SessionEvent, frame)).toBe(expected);
  });

  it("TakesTheLocalCopyOfASentMessageForItsEcho", () => {
    const local: TranscriptModel = { ...emptyModel, items: [{ kind: "user", id: "t-1-1", at: "now", text: "Hi", local: true }] };
    const { model } = run(local, [[{ type: "user_message", text: "Hi", seq: 4 }]]);
    expect(model.items).toHaveLength(1);
    expect(model.items[0]).toMatchObject({ id: "t-1-1", seq: 4, local: false });
  });

  it.each([
    [[{ type: "a", seq: 2 }, { type: "b", seq: 5 }], 9, 9],
    [[{ type: "a", seq: 2 }, { type: "b", seq: 5 }], null, 6],
    [[{ type: "a" }, { type: "b" }, { type: "c" }], undefined, 3],
  ])("StartsTheCursorOfALoadedRecord %#", (events, streamCursor, cursor) => {
    expect(modelFromRecord(events, streamCursor).cursor).toBe(cursor);
  });

  it("MergesARecordWithoutShowingUserMessagesTwice", () => {
    const base = modelFromRecord(
      [
        { type: "user_message", text: "Check labs", seq: 0 },
        { type: "text", text: "On it", seq: 1 },
      ],
      2,
    );
    const withDelta = applyEvent(base, { type: "text_delta", message_id: "m", delta: "…" }).model;
    const merged = mergeRecord(withDelta, [
      { type: "user_message", text: "Check labs", seq: 0 },
      { type: "text", text: "On it", seq: 1 },
      { type: "user_message", text: "And the ECG", seq: 2 },
      { type: "text", text: "Done", seq: 3 },
    ]);
    expect(texts(merged)).toEqual(["user:Check labs", "text:On it", "user:And the ECG", "text:Done"]);
    expect(merged.cursor).toBe(4);
    expect(mergeRecord(merged, [{ type: "text", text: "On it", seq: 1 }])).toBe(merged);
    const plain = mergeRecord(base, [{ type: "user_message", text: "elsewhere", seq: 2 }, { type: "done", seq: 3 }], { dropUserMessages: true });
    expect(texts(plain)).toEqual(["user:Check labs", "text:On it", "done:"]);
  });

  it("ShowsAReconciledCompletionErrorAsRepaired", () => {
    const model = modelFromRecord(
      [
        { type: "error", code: "runtime_completion_failed", seq: 3 },
        { type: "error", code: "runtime_completion_failed", seq: 4 },
        { type: "runtime_completion_reconciled", status: "completed", recovered_error_seqs: [3, 9], seq: 5 },
      ],
      null,
    );
    const items = markRepaired(model.items);
    expect(items.map((i) => (i.kind === "event" ? !!i.repaired : null))).toEqual([true, false, false]);
    expect(repairedErrorText).toBe("Task accounting repaired. No call or other action was repeated.");
    const unsettled = modelFromRecord([{ type: "error", code: "runtime_completion_failed", seq: 3 }, { type: "runtime_completion_reconciled", status: "running", recovered_error_seqs: [3], seq: 5 }], null);
    expect(markRepaired(unsettled.items)).toBe(unsettled.items);
  });

  it.each([
    [{ kind: "bot", id: "b1", name: " Riley ", color_index: 3 }, { kind: "bot", id: "b1", name: "Riley", color_index: 3 }],
    [{ kind: "bot", id: "b1", name: "Riley", color_index: 8 }, { kind: "bot", id: "b1", name: "Riley" }],
    [{ kind: "robot", id: "b1", name: "Riley" }, undefined],
    [{ kind: "user", id: "", name: "Ada" }, undefined],
    [{ kind: "system", id: "s", name: "  " }, undefined],
  ])("KeepsOnlyValidSpeakers %#", (raw, expected) => {
    expect(normaliseSpeaker(raw)).toEqual(expected);
  });

  it("LabelsTheStatus", () => {
    expect(statusLabel("idle")).toBe("Ready");
    expect(statusLabel("running", { index: 2, total: 5 })).toBe("Working · step 2 of 5");
    expect(statusLabel("awaiting_user")).toBe("Needs your input");
    expect(statusLabel("waiting_for_device")).toBe("waiting for device");
  });
});
