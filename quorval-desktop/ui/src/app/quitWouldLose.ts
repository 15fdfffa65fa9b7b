import { hasAnyDraft, useNoteDrafts } from "../consultations/noteDrafts";
import { useRecordingFlag } from "../state/recording";
import { useSessionStore } from "../state/sessionStore";
import { hasPendingEdits } from "../ui/clinicalWrite";

/** What quitting the program now would lose in this page. */
export function quitWouldLose(): { recording: boolean; unsaved: boolean } {
  const userId = useSessionStore.getState().user?.id;
  return {
    recording: useRecordingFlag.getState().recording,
    unsaved: hasPendingEdits() || hasAnyDraft(useNoteDrafts.getState().drafts, userId),
  };
}
