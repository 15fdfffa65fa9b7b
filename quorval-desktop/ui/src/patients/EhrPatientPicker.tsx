import { useQuery } from "@tanstack/react-query";
import { useState } from "react";
import { allPatientsQuery, dateOfBirthText, nameInitials } from "./patientsApi";
import { useChoosePatientMatch, useEhrPatientSearch } from "./useEhrPatientSearch";
import "./patients.css";
import { ReadError } from "../ui/LoadError";

/** A patient choice over the directory and the clinic's record systems; answers a local patient id. */
export function EhrPatientPicker({ onChosen, autoFocus }: { onChosen(patientId: string): void; autoFocus?: boolean }) {
  const [query, setQuery] = useState("");
  const patients = useQuery(allPatientsQuery);
  const answer = useEhrPatientSearch(query, patients.data ? (patients.data.items ?? []) : null, patients.isError);
  const { choose, adding, addingText, error } = useChoosePatientMatch(onChosen);
  return (
    <div className="ehr-picker">
      <input
        type="search"
        aria-label="Find a patient"
        placeholder="Find a patient…"
        autoFocus={autoFocus}
        value={query}
        onChange={(e) => setQuery(e.target.value)}
      />
      {answer.loading && <span className="spinner" aria-label="Searching" />}
      {answer.directoryFailed ? (
        <ReadError
          read={patients}
          what={query.trim().length < 2 ? "Your patients could not be loaded." : "Your patients could not be loaded, and no record system answered the search."}
        />
      ) : (
        answer.degraded && <p className="muted small">Some record systems did not answer; showing what was found.</p>
      )}
      {addingText && <p className="muted small" role="status">{addingText}</p>}
      {error && <p className="error-text" role="alert">{error}</p>}
      <ul className="plain-list ehr-picker-list" role="listbox" aria-label="Patients">
        {answer.matches.map((m) => (
          <li key={`${m.source}:${m.external_id}`}>
            <button role="option" aria-selected={false} disabled={adding} onClick={() => void choose(m)}>
              <span className="avatar">{nameInitials(m.full_name)}</span>
              <span className="patient-name-cell">
                <strong>{m.full_name}</strong>
                <span className="muted small">
                  {[m.identifier, m.date_of_birth ? dateOfBirthText(m.date_of_birth) : null, m.patient_id ? null : m.source]
                    .filter(Boolean)
                    .join(" · ")}
                </span>
              </span>
            </button>
          </li>
        ))}
      </ul>
    </div>
  );
}
