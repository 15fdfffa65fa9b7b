/**
 * The recording's one state machine. Every control (the page's Start, Resume and End, the widget's
 * stop, a sign-out) asks it first, so a second End, a Resume while ending or a sign-out while live
 * each take the one guarded path:
 *
 *   idle | error → starting → live ⇄ reconnecting → ending → idle
 *                  starting → reconnecting (no link yet) · starting → error (a capture refused)
 *
 * `micSilent` rides on the recording phases: the microphone, which clocks the whole stream (the
 * patient's audio too), has stopped delivering.
 */
export type RecordingPhase = "idle" | "starting" | "live" | "reconnecting" | "ending" | "error";

export type RecordingEvent =
  | "start"
  | "opened"
  | "dropped"
  | "failed"
  | "end"
  | "ended"
  | "mic-silent"
  | "mic-back";

export interface RecordingState {
  phase: RecordingPhase;
  micSilent: boolean;
}

const capturing = (p: RecordingPhase) => p === "starting" || p === "live" || p === "reconnecting";

/** The state after `event`, or null when the event is not allowed in `state` (it then changes nothing). */
export function nextRecordingState(state: RecordingState, event: RecordingEvent): RecordingState | null {
  const { phase } = state;
  switch (event) {
    case "start":
      return phase === "idle" || phase === "error" ? { phase: "starting", micSilent: false } : null;
    case "opened":
      return phase === "starting" || phase === "reconnecting" ? { ...state, phase: "live" } : null;
    case "dropped":
      return capturing(phase) ? { ...state, phase: "reconnecting" } : null;
    case "failed":
      return phase === "starting" ? { phase: "error", micSilent: false } : null;
    case "end":
      return capturing(phase) ? { phase: "ending", micSilent: false } : null;
    case "ended":
      return phase === "ending" ? { phase: "idle", micSilent: false } : null;
    case "mic-silent":
      return capturing(phase) && !state.micSilent ? { ...state, micSilent: true } : null;
    case "mic-back":
      return capturing(phase) && state.micSilent ? { ...state, micSilent: false } : null;
  }
}

/** A consultation is being recorded, or its recording is being ended: the recording screen stays. */
export function isRecordingPhase(phase: RecordingPhase): boolean {
  return capturing(phase) || phase === "ending";
}
