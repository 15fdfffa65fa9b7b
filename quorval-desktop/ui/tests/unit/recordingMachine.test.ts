import { describe, expect, it } from "vitest";
import { isRecordingPhase, nextRecordingState, type RecordingEvent, type RecordingPhase } from "../../src/scribe/recordingMachine";

const phases: RecordingPhase[] = ["idle", "starting", "live", "reconnecting", "ending", "error"];
const events: RecordingEvent[] = ["start", "opened", "dropped", "failed", "end", "ended", "mic-silent", "mic-back"];

// Every (phase, event) pair: the phase it leads to, or "-" where the event is refused.
const table: Record<RecordingPhase, Record<RecordingEvent, RecordingPhase | "-">> = {
  idle: { start: "starting", opened: "-", dropped: "-", failed: "-", end: "-", ended: "-", "mic-silent": "-", "mic-back": "-" },
  starting: { start: "-", opened: "live", dropped: "reconnecting", failed: "error", end: "ending", ended: "-", "mic-silent": "starting", "mic-back": "-" },
  live: { start: "-", opened: "-", dropped: "reconnecting", failed: "-", end: "ending", ended: "-", "mic-silent": "live", "mic-back": "-" },
  reconnecting: { start: "-", opened: "live", dropped: "reconnecting", failed: "-", end: "ending", ended: "-", "mic-silent": "reconnecting", "mic-back": "-" },
  // A second End, a Resume, a late open or a late failure while ending change nothing.
  ending: { start: "-", opened: "-", dropped: "-", failed: "-", end: "-", ended: "idle", "mic-silent": "-", "mic-back": "-" },
  error: { start: "starting", opened: "-", dropped: "-", failed: "-", end: "-", ended: "-", "mic-silent": "-", "mic-back": "-" },
};

describe("the recording's state machine", () => {
  it.each(phases.flatMap((phase) => events.map((event) => [phase, event, table[phase][event]] as const)))(
    "%s on %s gives %s",
    (phase, event, expected) => {
      const next = nextRecordingState({ phase, micSilent: false }, event);
      expect(next?.phase ?? "-").toBe(expected);
    },
  );

  it.each([
    // [phase, event, micSilent before, micSilent after or "-" when refused]
    ["live", "mic-silent", false, true],
    ["live", "mic-silent", true, "-"],
    ["live", "mic-back", true, false],
    ["reconnecting", "mic-back", true, false],
    ["live", "dropped", true, true],
    ["reconnecting", "opened", true, true],
    ["live", "end", true, false],
    ["ending", "mic-silent", false, "-"],
    ["idle", "start", true, false],
  ] as const)("%s on %s with a silent microphone %s gives %s", (phase, event, before, after) => {
    const next = nextRecordingState({ phase, micSilent: before }, event);
    expect(next === null ? "-" : next.micSilent).toBe(after);
  });

  it("CountsEndingAsRecordingSoTheScreenStaysUntilTheEndIsDone", () => {
    expect(phases.filter(isRecordingPhase)).toEqual(["starting", "live", "reconnecting", "ending"]);
  });
});
