import { useQuery } from "@tanstack/react-query";
import { useLayoutEffect, type ReactNode } from "react";
import { api } from "../api/client";
import { retryUnlessDenied } from "../api/queryClient";
import { LiveTranscript, ReconnectBanner, RecordingHeader } from "./recordingParts";
import { ScribeSetup } from "./ScribeSetup";
import { isRecording, useScribeStore } from "./scribeStore";
import "./scribe.css";

/** The recording on its own: header, reconnect banner and live transcript. */
export function ScribeRecordingView() {
  const createdId = useScribeStore((s) => s.createdId);
  const recording = useScribeStore((s) => isRecording(s.status));
  const record = useQuery({
    queryKey: ["consultation", createdId],
    queryFn: () =>
      api.get<{ title?: string | null; patient_name?: string | null; created_at?: string | null }>(`/consultations/${encodeURIComponent(createdId!)}`),
    enabled: Boolean(createdId),
    retry: retryUnlessDenied,
  });
  const summary = record.data ? { title: record.data.title, patientName: record.data.patient_name, createdAt: record.data.created_at } : null;
  return (
    <div className="scribe-recording">
      <RecordingHeader record={summary} consultationId={recording ? null : createdId} />
      <ReconnectBanner />
      <LiveTranscript />
    </div>
  );
}

/**
 * "/scribe": the setup screen until a recording starts, then the consultation screen. Opening it
 * while nothing records starts from the setup screen; right after "End" it stays on the
 * consultation just recorded. `consultationScreen` is the full consultation workspace, when given.
 */
export function ScribePage({ consultationScreen }: { consultationScreen?: ReactNode }) {
  const recording = useScribeStore((s) => isRecording(s.status));
  const createdId = useScribeStore((s) => s.createdId);

  useLayoutEffect(() => {
    if (!isRecording(useScribeStore.getState().status)) useScribeStore.getState().reset();
  }, []);

  if (!recording && !createdId) return <ScribeSetup />;
  return <>{consultationScreen ?? <ScribeRecordingView />}</>;
}
