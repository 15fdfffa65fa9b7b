import type { QueryClient } from "@tanstack/react-query";
import { api } from "../api/client";

/** The recording's calls of the consultation service. */
export const scribeApi = {
  deepgramToken: () => api.get<{ token: string }>("/consultations/deepgram-token"),
  create: (patientId: string | null) => api.post<{ id: string }>("/consultations", { patient_id: patientId }),
  saveTranscript: (id: string, transcript: string, speakerId: 1 | 0 | null) =>
    api.post(`/consultations/${encodeURIComponent(id)}/transcripts`, { transcript, speaker_id: speakerId }),
  pause: (id: string) => api.post(`/consultations/${encodeURIComponent(id)}/pause`, { generate_summary: true }),
};

/** The consultation list (every key beginning "consultations") and, given an id, that consultation. */
export function invalidateConsultations(queryClient: QueryClient, id?: string): void {
  void queryClient.invalidateQueries({ queryKey: ["consultations"] });
  if (id) void queryClient.invalidateQueries({ queryKey: ["consultation", id] });
}
