import { useLayoutEffect } from "react";
import { RecordedConsultation } from "./RecordedConsultation";
import { InterruptedRecording, RefusedLines } from "./recordingParts";
import { ScribeSetup } from "./ScribeSetup";
import { isRecording, useScribeStore } from "./scribeStore";
import "./scribe.css";

/**
 * "/scribe": the setup screen until a recording starts, then the consultation screen. Opening it
 * while nothing records starts from the setup screen; right after "End" it stays on the
 * consultation just recorded.
 */
export function ScribePage() {
  const recording = useScribeStore((s) => isRecording(s.status));
  const createdId = useScribeStore((s) => s.createdId);

  useLayoutEffect(() => {
    if (!isRecording(useScribeStore.getState().status)) useScribeStore.getState().reset();
  }, []);

  if (!recording && !createdId)
    return (
      <>
        <div className="scribe-notices">
          <InterruptedRecording />
          <RefusedLines />
        </div>
        <ScribeSetup />
      </>
    );
  return <RecordedConsultation />;
}
