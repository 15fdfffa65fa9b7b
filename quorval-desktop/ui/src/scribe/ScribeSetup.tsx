import { useQuery } from "@tanstack/react-query";
import { useEffect, useState, type ReactNode } from "react";
import { retryUnlessDenied } from "../api/queryClient";
import { listAudioSources, type AudioSource } from "../audio";
import { allPatientsQuery } from "../patients";
import { itemsOf, listState } from "../ui/listState";
import { ListStateView } from "../ui/ListStateView";
import { Choice, type ChoiceOption } from "./Choice";
import { useScribeStore } from "./scribeStore";
import "./scribe.css";
import { failureText } from "../api/errors";
import { Button } from "../ui/Button";
import { formatCalendarDay } from "../ui/format";

const noPatient: ChoiceOption = { value: "", label: "No patient linked", detail: "Continue without linking a record" };
const detecting: ChoiceOption = { value: "detecting", label: "Detecting system audio…", detail: "Scanning available sources", disabled: true };

export function sourceOptions(sources: AudioSource[]): ChoiceOption[] {
  if (sources.length === 0) return [detecting];
  return sources.map((s) =>
    s.pid === null || s.pid === undefined
      ? { value: "system", label: s.name, detail: "System output audio" }
      : { value: String(s.pid), label: s.name, detail: "Application audio source" },
  );
}

/**
 * What tells two patients of one name apart: the identifier, else the date of birth; a record with
 * neither says so, so a choice between namesakes is never made blind.
 */
function patientDetail(p: { identifier?: string | null; date_of_birth?: string | null }): string {
  if (p.identifier) return `Patient ID · ${p.identifier}`;
  const born = formatCalendarDay(p.date_of_birth);
  return born ? `No identifier · born ${born}` : "No identifier · date of birth not recorded";
}

/**
 * The setup's patient: the chosen one is always an option of its own, by the name it was chosen
 * with, so the screen never says "No patient linked" while a patient is set (the list is loading,
 * has failed, or does not hold that patient in its first page).
 */
export function patientOptions(
  items: { id: string; full_name: string; identifier?: string | null; date_of_birth?: string | null }[],
  chosen: { id: string; name: string },
): ChoiceOption[] {
  const options: ChoiceOption[] = [
    noPatient,
    ...items.map((p) => ({
      value: p.id,
      label: p.full_name,
      detail: patientDetail(p),
    })),
  ];
  if (chosen.id && !items.some((p) => p.id === chosen.id))
    options.splice(1, 0, { value: chosen.id, label: chosen.name || "Chosen patient", detail: "Saved patient record" });
  return options;
}

function PatientChoice({ patientId, patientName, onChange }: { patientId: string; patientName: string; onChange(id: string, name: string): void }) {
  const patients = useQuery({ ...allPatientsQuery, retry: retryUnlessDenied });
  const state = listState(patients, (d) => d.items);
  const options = patientOptions(itemsOf(state), { id: patientId, name: patientName });
  // A list that did not load finds no one: that is said, never "No patients match".
  const known = state.kind === "ready" || state.kind === "empty";
  return (
    <>
      <Choice
        label="Patient"
        options={options}
        value={patientId}
        onChange={(id) => onChange(id, options.find((o) => o.value === id)?.label ?? "")}
        searchPlaceholder="Search patients by name or ID…"
        emptyText={(q) => (known ? `No patients match “${q}”.` : "Your patients have not loaded, so none can be searched yet.")}
      />
      <ListStateView read={patients} state={state} what="Your patients could not be loaded." loadingWhat="your patients" loading={null} empty={null}>
        {() => null}
      </ListStateView>
    </>
  );
}

export interface ScribeSetupProps {
  /** Another patient picker in place of the built-in choice; it gets the chosen id and sets it. */
  renderPatientChoice?: (props: { patientId: string; onChange(id: string): void }) => ReactNode;
}

/** The setup screen of "/scribe" before a recording. */
export function ScribeSetup({ renderPatientChoice }: ScribeSetupProps) {
  const mode = useScribeStore((s) => s.mode);
  const selectedPid = useScribeStore((s) => s.selectedPid);
  const patientId = useScribeStore((s) => s.patientId);
  const patientName = useScribeStore((s) => s.patientName);
  const consent = useScribeStore((s) => s.consent);
  const status = useScribeStore((s) => s.status);
  const detail = useScribeStore((s) => s.statusDetail);
  const { setMode, setSelectedPid, setPatientId, setConsent, setStatusDetail, start } = useScribeStore.getState();
  const [sources, setSources] = useState<AudioSource[]>([]);

  useEffect(() => {
    if (mode !== "virtual") return;
    let gone = false;
    listAudioSources()
      .then((list) => {
        if (gone) return;
        const found = Array.isArray(list) ? list : [];
        setSources(found);
        setSelectedPid(found[0]?.pid ?? null);
      })
      .catch((error) => {
        if (!gone) setStatusDetail(failureText(error));
      });
    return () => {
      gone = true;
    };
  }, [mode, setSelectedPid, setStatusDetail]);

  return (
    <div className="scribe-setup">
      <section className="scribe-intro">
        <p className="eyebrow">Quorval Kiv · Consultation studio</p>
        <h1 className="display scribe-slogan">Stay present. Leave the record to Quorval.</h1>
        <p className="muted">Talk with your patient while Quorval listens, separates the speakers and drafts the note as you go.</p>
        <ul className="scribe-features">
          <li>
            <strong>Speaker-aware</strong>
            <span className="muted">Clinician and patient are told apart line by line.</span>
          </li>
          <li>
            <strong>Clinically structured</strong>
            <span className="muted">The conversation becomes a SOAP summary when you end it.</span>
          </li>
          <li>
            <strong>Ready for the record</strong>
            <span className="muted">Every line is saved as you speak, ready to review and file.</span>
          </li>
        </ul>
      </section>
      <section className="scribe-card" aria-labelledby="scribe-setup-heading">
        <p className="eyebrow">Session setup</p>
        <h2 id="scribe-setup-heading">Set the room</h2>
        <p className="muted small">Nothing is captured until you press start.</p>

        <div className="scribe-modes" role="group" aria-label="Consultation mode">
          <button type="button" className={`scribe-mode${mode === "virtual" ? " active" : ""}`} aria-pressed={mode === "virtual"} onClick={() => setMode("virtual")}>
            <strong>Virtual</strong>
            <span className="muted small">Mic + patient audio</span>
          </button>
          <button type="button" className={`scribe-mode${mode === "in-person" ? " active" : ""}`} aria-pressed={mode === "in-person"} onClick={() => setMode("in-person")}>
            <strong>In person</strong>
            <span className="muted small">One room, two speakers</span>
          </button>
        </div>

        {renderPatientChoice ? renderPatientChoice({ patientId, onChange: setPatientId }) : <PatientChoice patientId={patientId} patientName={patientName} onChange={setPatientId} />}

        {mode === "virtual" ? (
          <Choice
            label="Patient audio"
            options={sourceOptions(sources)}
            value={sources.length === 0 ? "detecting" : selectedPid === null ? "system" : String(selectedPid)}
            onChange={(v) => setSelectedPid(v === "system" ? null : Number(v))}
          />
        ) : (
          <p className="muted small scribe-note">The room microphone will separate clinician and patient speech.</p>
        )}

        <label className="scribe-consent">
          <input type="checkbox" checked={consent} onChange={(e) => setConsent(e.target.checked)} />
          <span>
            <strong>Consent confirmed</strong>
            <span className="muted small">All participants agree to recording and transcription.</span>
          </span>
        </label>

        {status === "error" && detail && (
          <p className="scribe-error" role="alert">
            {detail}
          </p>
        )}

        <Button variant="primary" disabled={!consent || (status !== "idle" && status !== "error")} onClick={() => void start()}>
          Start consultation
        </Button>
      </section>
    </div>
  );
}
