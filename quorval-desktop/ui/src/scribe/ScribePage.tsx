import { useLayoutEffect } from "react";
import { useLocation } from "react-router";
import { RecordedConsultation } from "./RecordedConsultation";
import { InterruptedRecording, RefusedLines } from "./recordingParts";
import { ScribeSetup } from "./ScribeSetup";
import { isRecording, unsyncedText, useScribeStore } from "./scribeStore";
import "./scribe.css";

/**
 * "/scribe": the setup screen until a recording starts, then the consultation screen. Every
 * opening of it while nothing records (a link, "Start a consultation", also from this very screen)
 * starts from the setup screen; right after "End" it stays on the consultation just recorded, and
 * on its lines while they are not all saved yet.
 */
export function ScribePage() {
  const recording = useScribeStore((s) => isRecording(s.status));
  const createdId = useScribeStore((s) => s.createdId);
  const unsaved = useScribeStore((s) => s.finals.length > 0 && s.unsynced > 0);
  const unsynced = useScribeStore((s) => s.unsynced);
  const { key } = useLocation();

  useLayoutEffect(() => {
    useScribeStore.getState().reset();
  }, [key]);

  if (!recording && !createdId && !unsaved)
    return (
      <>
        <div className="scribe-notices">
          <InterruptedRecording />
          <RefusedLines />
          {unsynced > 0 && (
            <p className="small warn-text" role="status">
              {unsyncedText(unsynced)}
            </p>
          )}
        </div>
        <ScribeSetup />
      </>
    );
  return <RecordedConsultation />;
}
