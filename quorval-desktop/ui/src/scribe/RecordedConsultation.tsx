import { useMemo } from "react";
import { ConsultationWorkspace } from "../consultations";
import { LiveTranscript, ReconnectBanner, RecordingHeader, ResumeButton } from "./recordingParts";
import { isRecording, useScribeStore } from "./scribeStore";

const resetIdle = () => useScribeStore.getState().reset();
const noteFailure = (detail: string) => useScribeStore.getState().setStatusDetail(detail);
const resumeControl = (id: string) => <ResumeButton consultationId={id} />;
// Made once: the workspace renders again on every arriving line (its tab counts them), and an element
// it was given before is not rendered again, so the live lines and the header follow the store alone.
const recordingHeader = <RecordingHeader />;
const recordingBanner = <ReconnectBanner />;
const liveTranscript = <LiveTranscript />;

/** The consultation workspace fed by the recording: its state, header, banner and live lines. */
export function RecordedConsultation() {
  const status = useScribeStore((s) => s.status);
  const createdId = useScribeStore((s) => s.createdId);
  const finalLines = useScribeStore((s) => s.finals.length);
  const recording = isRecording(status);
  const view = useMemo(() => ({ recording, createdId, finalLines }), [recording, createdId, finalLines]);
  return (
    <ConsultationWorkspace
      recordingView={view}
      recordingHeader={recordingHeader}
      recordingBanner={recordingBanner}
      liveTranscript={liveTranscript}
      resumeControl={resumeControl}
      onOpenIdle={resetIdle}
      onSummaryFailed={noteFailure}
    />
  );
}
