// The patient an approval card names, on every screen that draws one: a decision is never made
// without seeing whose chart it is for, and a patient that could not be read says so rather than
// leaving the card without a name.
import { useQuery } from "@tanstack/react-query";
import { api } from "../api/client";

export type ApprovalPatient =
  | { kind: "named"; name: string }
  /** The session is tied to no chart. */
  | { kind: "none" }
  | { kind: "reading" }
  | { kind: "unread" };

/** The one line a card shows for its patient. */
export function approvalPatientLine(patient: ApprovalPatient): string {
  switch (patient.kind) {
    case "named":
      return "Patient: " + patient.name;
    case "none":
      return "No patient: this session is not tied to a chart.";
    case "reading":
      return "Patient: reading…";
    case "unread":
      return "Patient: could not be read. Open the conversation to see whose chart this is before deciding.";
  }
}

/** What a screen that already read its patient knows of it: a name, none bound, or a failed read. */
export function knownPatient(boundPatientId: string | null | undefined, name: string | null | undefined, readFailed = false): ApprovalPatient {
  if (!boundPatientId) return { kind: "none" };
  if (name && name.trim()) return { kind: "named", name: name.trim() };
  return readFailed ? { kind: "unread" } : { kind: "reading" };
}

const enc = encodeURIComponent;

/**
 * The patient of the session an approval comes from, for a screen that shows approvals of many
 * sessions (the approvals page, the home panel): the session's bound patient, then that patient's
 * name.
 */
export function useSessionPatient(sessionId: string): ApprovalPatient {
  const session = useQuery({
    queryKey: ["harness-session-patient", sessionId],
    queryFn: () => api.get<{ patient_id?: string | null }>(`/harness/sessions/${enc(sessionId)}`),
    staleTime: 60_000,
    enabled: !!sessionId,
  });
  const patientId = session.data?.patient_id ?? null;
  const patient = useQuery({
    queryKey: ["patients", patientId],
    queryFn: () => api.get<{ full_name?: string | null }>(`/patients/${enc(patientId!)}`),
    enabled: !!patientId,
  });
  if (!sessionId || session.isError) return { kind: "unread" };
  if (session.isPending) return { kind: "reading" };
  return knownPatient(patientId, patient.data?.full_name, patient.isError || (patient.isSuccess && !patient.data?.full_name?.trim()));
}
