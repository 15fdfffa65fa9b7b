import { useMemo } from "react";
import { ConsultationWorkspace } from "../consultations/ConsultationWorkspace";
import { LiveTranscript, ReconnectBanner, RecordingHeader, ResumeButton } from "./recordingParts";
import { isRecording, useScribeStore } from "./scribeStore";

const resetIdle = () => useScribeStore.getState().reset();
const noteFailure = (detail: string) => useScribeStore.getState().setStatusDetail(detail);
const resumeControl = (id: string) => <ResumeButton consultationId={id} />;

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
      recordingHeader={<RecordingHeader />}
      recordingBanner={<ReconnectBanner />}
      liveTranscript={<LiveTranscript />}
      resumeControl={resumeControl}
      onOpenIdle={resetIdle}
      onSummaryFailed={noteFailure}
    />
  );
}
