import { clinicalWrite } from "../ui/clinicalWrite";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { ehrPatientsApi, localMatch, type Patient, type PatientMatch, type PatientSearchSource } from "./patientsApi";

export interface EhrPatientSearch {
  matches: PatientMatch[];
  sources: PatientSearchSource[];
  loading: boolean;
  degraded: boolean;
  answered: boolean;
  /**
   * The answer needs the directory (a short query, or a search no record system answered) and the
   * directory could not be read: the picker says so with Retry, never an empty list of patients.
   */
  directoryFailed: boolean;
}

export const ehrSearchDelayMs = 180;

function localAnswer(patients: Patient[], query: string): PatientMatch[] {
  const q = query.toLowerCase();
  return patients
    .filter((p) => !q || p.full_name.toLowerCase().includes(q) || (p.identifier ?? "").toLowerCase().includes(q))
    .map(localMatch);
}

/**
 * Patients for a picker: the loaded directory for short queries, the EHR search otherwise.
 * `patients` is `null` while the directory has no answer (`directoryFailed` says whether it failed).
 */
export function useEhrPatientSearch(query: string, patients: Patient[] | null, directoryError = false): EhrPatientSearch {
  const trimmed = query.trim();
  const short = trimmed.length < 2;
  const [answer, setAnswer] = useState<Omit<EhrPatientSearch, "directoryFailed"> & { searchFailed: boolean }>(() => ({
    matches: [],
    sources: [],
    loading: !short,
    degraded: false,
    answered: false,
    searchFailed: false,
  }));
  const latest = useRef(0);

  useEffect(() => {
    const ticket = ++latest.current;
    if (trimmed.length < 2) return;
    setAnswer((a) => ({ ...a, loading: true, answered: false }));
    const timer = setTimeout(() => {
      ehrPatientsApi.searchPatients(trimmed, 8).then(
        (reply) => {
          if (ticket !== latest.current) return;
          const sources = Array.isArray(reply?.sources) ? reply.sources : [];
          setAnswer({
            matches: Array.isArray(reply?.matches) ? reply.matches : [],
            sources,
            loading: false,
            degraded: sources.some((s) => s.state === "error"),
            answered: true,
            searchFailed: false,
          });
        },
        () => {
          if (ticket !== latest.current) return;
          // The directory's matches are drawn from it at render: a directory that answers later still counts.
          setAnswer({
            matches: [],
            sources: [{ source: "search", state: "error", count: null, error: "unavailable" }],
            loading: false,
            degraded: true,
            answered: true,
            searchFailed: true,
          });
        },
      );
    }, ehrSearchDelayMs);
    return () => clearTimeout(timer);
  }, [trimmed]);

  // Short queries are answered from the directory at once, without state, so a caller's fresh
  // array on every render costs nothing.
  const local = useMemo(() => (patients ? patients.map(localMatch) : null), [patients]);
  const fallback = useMemo(() => (patients && answer.searchFailed ? localAnswer(patients, trimmed) : null), [patients, answer.searchFailed, trimmed]);
  if (short) return { matches: local ?? [], sources: [], loading: !local && !directoryError, degraded: false, answered: !!local, directoryFailed: !local && directoryError };
  const { searchFailed, ...rest } = answer;
  if (searchFailed) return { ...rest, matches: fallback ?? [], answered: !!fallback, directoryFailed: !fallback && directoryError };
  return { ...rest, directoryFailed: false };
}

/** Choosing a match: a linked one is used as it is; an EHR-only one is first added to the directory. */
export function useChoosePatientMatch(onChosen: (patientId: string) => void) {
  const [adding, setAdding] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const choose = useCallback(
    async (match: PatientMatch) => {
      setError(null);
      if (match.patient_id) {
        onChosen(match.patient_id);
        return;
      }
      setAdding(match.full_name);
      try {
        const reply = await clinicalWrite("ehr-link:" + match.source + ":" + match.external_id, () => ehrPatientsApi.linkPatient(match));
        onChosen(reply.patient_id);
      } catch {
        setError(`Could not add ${match.full_name} from the EHR — try again.`);
      } finally {
        setAdding(null);
      }
    },
    [onChosen],
  );
  return { choose, adding: adding !== null, addingText: adding !== null ? "Adding patient from the EHR…" : null, error };
}
