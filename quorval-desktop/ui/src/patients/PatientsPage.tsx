import { clinicalWrite } from "../ui/clinicalWrite";
import { keepPreviousData, useQuery, useQueryClient } from "@tanstack/react-query";
import { LoadError } from "../ui/LoadError";
import { ListStateView } from "../ui/ListStateView";
import { itemsOf, listState } from "../ui/listState";
import { useEffect, useRef, useState, type FormEvent, type RefObject } from "react";
import { errorMessage, errorSentence } from "../api/errors";
import { useLocation } from "react-router";
import { platform } from "../platform/platform";
import {
  dateOfBirthText,
  documentKind,
  emptyPatientForm,
  genders,
  invalidatePatients,
  nameInitials,
  patientBody,
  patientForm,
  patientsApi,
  type Patient,
  type PatientForm,
} from "./patientsApi";
import { useDebounced } from "../ui/useDebounced";
import { useSlowLoad } from "../ui/useSlowLoad";
import "./patients.css";
import { formatCount, formatWhen } from "../ui/format";
import { TruncatedCell } from "../ui/TruncatedCell";
import { Dialog } from "../ui/Dialog";
import { Menu } from "../ui/Menu";
import { Button } from "../ui/Button";
import { useClinicalWrite } from "../ui/useClinicalWrite";
import { writeClipboard } from "../ui/clipboard";

const shortDay = (iso: string | undefined) => formatWhen(iso, "day");
const addedDay = (iso: string) => formatWhen(iso, "day");

function PatientDialog({ patient, onClose }: { patient: Patient | null; onClose: () => void }) {
  const editing = patient !== null;
  const client = useQueryClient();
  const [form, setForm] = useState<PatientForm>(() => (patient ? patientForm(patient) : emptyPatientForm));
  const [error, setError] = useState<string | null>(null);
  // A new record's key stays for a second press of the same form: a creation whose reply was lost
  // does not make the patient twice.
  const save = useClinicalWrite(editing ? "patient:" + patient.id : "patient-create");
  const set = (key: keyof PatientForm) => (e: { target: { value: string } }) => setForm((f) => ({ ...f, [key]: e.target.value }));
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (!form.firstName.trim() || save.busy) return;
    setError(null);
    const body = patientBody(form, editing);
    const result = await save.run((key) => (editing ? patientsApi.update(patient.id, body) : patientsApi.create(body, key)), undefined, body);
    if (result.status === "failed") setError(errorMessage(result.error, "The patient could not be saved."));
    if (result.status !== "done") return;
    setForm(emptyPatientForm);
    void invalidatePatients(client);
    onClose();
  };
  return (
      <Dialog label={editing ? "Edit patient" : "Add a patient"} onClose={onClose} dismissOnOutside onSubmit={(e) => void submit(e)} className="card sheet patient-dialog">
        <p className="eyebrow">{editing ? "Update record" : "New record"}</p>
        <h2>{editing ? "Edit patient" : "Add a patient"}</h2>
        <p className="muted">
          {editing
            ? "Update the details below. The NHS / patient number can’t be changed."
            : "Only the first name is required. Details can stay intentionally minimal."}
        </p>
        <div className="form-grid patient-form-grid">
          <label className="field">
            <span>First name *</span>
            <input autoFocus required value={form.firstName} onChange={set("firstName")} />
          </label>
          <label className="field">
            <span>Last name</span>
            <input value={form.lastName} onChange={set("lastName")} />
          </label>
          <label className="field">
            <span>Date of birth</span>
            <input type="date" value={form.date_of_birth} onChange={set("date_of_birth")} />
          </label>
          <label className="field">
            <span>Gender</span>
            <select value={form.gender} onChange={set("gender")}>
              <option value="">Not specified</option>
              {genders.map((g) => (
                <option key={g} value={g}>
                  {g}
                </option>
              ))}
            </select>
          </label>
          <label className="field">
            <span>Email</span>
            <input type="email" value={form.email} onChange={set("email")} />
          </label>
          <label className="field">
            <span>{editing ? "NHS / patient number (locked)" : "NHS / patient number"}</span>
            <input placeholder="000 000 0000" value={form.identifier} onChange={set("identifier")} readOnly={editing} disabled={editing} />
          </label>
        </div>
        {error && <p className="error-text" role="alert">{error}</p>}
        <div className="row patient-dialog-actions">
          <Button variant="secondary" onClick={onClose}>
            Cancel
          </Button>
          <button type="submit" className="btn primary" disabled={!form.firstName.trim() || save.busy} aria-busy={save.busy}>
            {editing ? "Save changes" : "Save patient"}
          </button>
        </div>
      </Dialog>
  );
}

function DeleteDialog({ patient, onClose }: { patient: Patient; onClose: () => void }) {
  const client = useQueryClient();
  const remove = useClinicalWrite("patient:" + patient.id);
  const removePatient = async () => {
    const result = await remove.run(() => patientsApi.remove(patient.id));
    if (result.status !== "done") return;
    void invalidatePatients(client);
    onClose();
  };
  return (
      <Dialog label={`Delete ${patient.full_name}?`} onClose={onClose} dismissOnOutside className="card sheet">
        <h2>Delete {patient.full_name}?</h2>
        <p className="muted">
          This permanently removes the patient record. Existing consultations may retain their historical clinical content.
        </p>
        {remove.error != null && (
          <p className="error-text" role="alert">
            {errorSentence("The patient was not deleted; the record is still there.", remove.error)}
          </p>
        )}
        <div className="row patient-dialog-actions">
          <button className="btn secondary" onClick={onClose}>
            Keep record
          </button>
          <button className="btn danger" disabled={remove.busy} aria-busy={remove.busy} onClick={() => void removePatient()}>
            Delete patient
          </button>
        </div>
      </Dialog>
  );
}

function PatientFile({ patient, onClose, onUpload }: { patient: Patient; onClose: () => void; onUpload?: () => void }) {
  const docs = useQuery({ queryKey: ["patient-documents", patient.id], queryFn: () => patientsApi.documents(patient.id) });
  const [uploadError, setUploadError] = useState<string | null>(null);
  const [uploading, setUploading] = useState(false);
  const input = useRef<HTMLInputElement>(null);
  const first = patient.full_name.trim().split(" ")[0] ?? "";

  const pick = async (file: File | undefined) => {
    if (input.current) input.current.value = "";
    if (!file) return;
    setUploading(true);
    setUploadError(null);
    try {
      await clinicalWrite("patient-document:" + patient.id, () => patientsApi.uploadDocument(patient.id, file));
      await docs.refetch();
      onUpload?.();
    } catch (e) {
      setUploadError(errorMessage(e, "The document could not be uploaded."));
    } finally {
      setUploading(false);
    }
  };

  const detail = (label: string, value: string | null) => (
    <div className="patient-detail">
      <dt>{label}</dt>
      <dd>{value || "Not provided"}</dd>
    </div>
  );
  const docState = listState(docs, (r) => r.items);
  return (
      <Dialog as="aside" label="Patient file" onClose={onClose} dismissOnOutside className="patient-file card" layerClassName="patient-file-dim">
        <div className="row patient-file-head">
          <p className="eyebrow">Patient file</p>
          <button className="btn ghost small" aria-label="Close patient file" title="Close patient file" onClick={onClose}>
            ✕
          </button>
        </div>
        <div className="row">
          <span className="avatar">{nameInitials(patient.full_name)}</span>
          <h2>{patient.full_name}</h2>
        </div>
        <dl className="patient-details">
          {detail("Identifier", patient.identifier)}
          {detail("Date of birth", patient.date_of_birth ? dateOfBirthText(patient.date_of_birth) : null)}
          {detail("Gender", patient.gender)}
          {detail("Email", patient.email)}
        </dl>
        <section className="patient-docs" aria-label="Documents">
          <div className="row patient-docs-head">
            <h3>Documents</h3>
            {docs.data && <span className="muted small">{docs.data.total} on file</span>}
            <button className="btn small" disabled={uploading} onClick={() => input.current?.click()}>
              {uploading ? "Uploading…" : "Upload"}
            </button>
            <input
              ref={input}
              type="file"
              hidden
              aria-label="Upload document"
              accept=".pdf,.png,.jpg,.jpeg,.gif,.webp,.txt,.md,.csv,.tsv,.json,.doc,.docx"
              onChange={(e) => void pick(e.target.files?.[0])}
            />
          </div>
          {uploadError && <p className="error-text" role="alert">{uploadError}</p>}
          <ListStateView
            read={docs}
            state={docState}
            what={`${first}’s documents could not be loaded.`}
            loadingWhat={`${first}’s documents`}
            loading={<div className="loading"><span className="spinner" /></div>}
            empty={
            <div className="patient-empty">
              <p>No documents yet</p>
              <p className="muted">
                Upload {first}’s documents here, or attach files in an Ask Quorval or Plavex session linked to {first}.
              </p>
              <button className="btn small" onClick={() => input.current?.click()}>
                Upload first document
              </button>
            </div>
            }
          >
            {(items) => (
            <ul className="plain-list">
              {items.map((d) => (
                <li key={d.id} className="patient-doc">
                  <span>{d.file_name || "Untitled document"}</span>
                  <span className="muted small">
                    {documentKind(d.content_type)} · Added {addedDay(d.created_at)}
                  </span>
                  <button
                    className="btn ghost small"
                    aria-label={`Open ${d.file_name || "document"}`}
                    onClick={() => void platform().openExternal(d.url).catch(() => undefined)}
                  >
                    Open
                  </button>
                </li>
              ))}
            </ul>
            )}
          </ListStateView>
        </section>
      </Dialog>
  );
}

function RowMenu({
  patient,
  trigger,
  onClose,
  onView,
  onEdit,
  onDelete,
}: {
  patient: Patient;
  trigger: RefObject<HTMLButtonElement | null>;
  onClose(): void;
  onView(): void;
  onEdit(): void;
  onDelete(): void;
}) {
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    if (!copied) return;
    const t = setTimeout(() => setCopied(false), 1500);
    return () => clearTimeout(t);
  }, [copied]);
  return (
    <Menu className="card patient-menu" trigger={trigger} onClose={onClose} onClick={(e) => e.stopPropagation()}>
      <button role="menuitem" onClick={onView}>View patient file</button>
      <button role="menuitem" onClick={onEdit}>Edit patient</button>
      <button
        role="menuitem"
        disabled={!patient.email}
        onClick={() => void writeClipboard({ text: patient.email ?? "" }).then(() => setCopied(true), () => undefined)}
      >
        {copied ? "Email copied" : "Copy email"}
      </button>
      <button role="menuitem" onClick={onDelete}>Delete patient</button>
    </Menu>
  );
}

export function PatientsPage() {
  // The palette sends a name it could not find among its commands here, as the search (also when
  // the directory is already open behind it).
  const asked = new URLSearchParams(useLocation().search).get("q");
  const [search, setSearch] = useState(asked ?? "");
  useEffect(() => {
    if (asked !== null) setSearch(asked);
  }, [asked]);
  const applied = useDebounced(search.trim());
  const list = useQuery({
    queryKey: ["patients", applied],
    // Abortable, so that a retry drops a request that hangs instead of queueing behind it.
    queryFn: ({ signal }) => patientsApi.list(1, applied, signal),
    placeholderData: keepPreviousData,
  });
  const [menuFor, setMenuFor] = useState<string | null>(null);
  const [dialog, setDialog] = useState<{ kind: "add" } | { kind: "edit" | "delete"; patient: Patient } | null>(null);
  const [open, setOpen] = useState<Patient | null>(null);

  const menuTrigger = useRef<HTMLButtonElement>(null);

  // A failed load is never shown as an empty directory: the error replaces the list and its figures.
  // Until a first answer the figures are unknown, not 0.
  const failed = list.isError;
  const state = listState(list, (d) => d.items);
  const known = !failed && list.data !== undefined;
  const items = failed ? [] : itemsOf(state);
  // The directory shows its first page; the service's `total` says how many match in all.
  const total = known ? (typeof list.data!.total === "number" ? list.data!.total : items.length) : null;
  const partial = total !== null && total > items.length;
  const [attempt, setAttempt] = useState(0);
  const slow = useSlowLoad(list.isPending && !failed, attempt);
  const client = useQueryClient();
  // A refetch alone would only wait on the request that hangs: it is dropped and a new one sent.
  const retry = () => {
    setAttempt((n) => n + 1);
    void client.cancelQueries({ queryKey: ["patients", applied], exact: true }).then(() => list.refetch());
  };
  return (
    <section className="patients-page">
      <header className="patients-head">
        <div>
          <p className="eyebrow">Patient directory</p>
          <h1 className="display">People, not paperwork.</h1>
          <p className="muted">A compact, searchable view of the people under your care.</p>
        </div>
        <button className="btn primary" onClick={() => setDialog({ kind: "add" })}>
          Add patient
        </button>
      </header>
      <div className="stat-row patients-stats">
        <div className="stat"><span className="muted small">Patient records</span><strong>{total === null ? "—" : formatCount(total)}</strong></div>
        {/* The service reports no such figures: these count the patients shown, and say so when they are not all. */}
        <div className="stat">
          <span className="muted small">With identifier</span>
          <strong>{known ? formatCount(items.filter((p) => p.identifier).length) : "—"}</strong>
          {partial && <span className="muted small">{`of the ${formatCount(items.length)} shown`}</span>}
        </div>
        <div className="stat">
          <span className="muted small">Contactable</span>
          <strong>{known ? formatCount(items.filter((p) => p.email).length) : "—"}</strong>
          {partial && <span className="muted small">{`of the ${formatCount(items.length)} shown`}</span>}
        </div>
      </div>
      <div className="patients-search">
        <input
          type="search"
          aria-label="Search patients"
          placeholder="Search patient name or identifier…"
          value={search}
          onChange={(e) => setSearch(e.target.value)}
        />
        {list.isFetching && list.data && <span className="spinner" aria-label="Searching" />}
      </div>
      {failed ? (
        <LoadError what="The patient directory could not be loaded." error={list.error} retrying={list.isFetching} onRetry={() => void list.refetch()} />
      ) : slow ? (
        <div className="load-error card" role="status">
          <p>Still loading patients… The service is taking longer than usual to answer.</p>
          <button className="btn secondary small" onClick={retry}>
            Retry
          </button>
        </div>
      ) : list.isPending ? (
        <div className="loading"><span className="spinner" aria-label="Loading patients" /></div>
      ) : items.length === 0 ? (
        <div className="patient-empty card">
          {applied ? (
            <>
              <h2>No patient matches</h2>
              <p className="muted">Try a different name or identifier.</p>
              <button className="btn" onClick={() => setSearch("")}>Clear search</button>
            </>
          ) : (
            <>
              <h2>Build your patient directory</h2>
              <p className="muted">Patient records make it faster to link consultations and keep clinical work organised.</p>
              <button className="btn primary" onClick={() => setDialog({ kind: "add" })}>Add first patient</button>
            </>
          )}
        </div>
      ) : (
        <table className="patients-table">
          <thead>
            <tr>
              <th>Patient</th>
              <th>Identifier</th>
              <th>Date of birth</th>
              <th>Contact</th>
              <th>Actions</th>
            </tr>
          </thead>
          <tbody>
            {items.map((p) => (
              <tr key={p.id} onClick={() => setOpen(p)}>
                <TruncatedCell text={p.full_name}>
                  <div className="row patient-name-row">
                    <span className="avatar">{nameInitials(p.full_name)}</span>
                    <div className="patient-name-cell">
                      <strong className="text-trunc patient-name">{p.full_name}</strong>
                      <span className="muted small text-trunc">{p.email || p.identifier || "Profile details incomplete"}</span>
                      {p.gender && <span className="muted small">{p.gender}</span>}
                      {p.date_of_birth && <span className="muted small patient-compact">{`Born ${dateOfBirthText(p.date_of_birth)}`}</span>}
                    </div>
                  </div>
                </TruncatedCell>
                <TruncatedCell className="patient-identifier" text={p.identifier || "Not linked"} />
                <td>{dateOfBirthText(p.date_of_birth)}</td>
                <td>
                  <div className="patient-name-cell">
                    <span className="text-trunc" title={p.email || undefined}>{p.email || "No email provided"}</span>
                    <span className="muted small">Updated {shortDay(p.updated_at)}</span>
                  </div>
                </td>
                <td className="patient-actions" onClick={(e) => e.stopPropagation()}>
                  <button
                    ref={menuFor === p.id ? menuTrigger : undefined}
                    className="btn ghost small"
                    aria-label={`Actions for ${p.full_name}`}
                    aria-haspopup="menu"
                    aria-expanded={menuFor === p.id}
                    onClick={(e) => {
                      e.stopPropagation();
                      setMenuFor(menuFor === p.id ? null : p.id);
                    }}
                  >
                    ⋯
                  </button>
                  {menuFor === p.id && (
                    <RowMenu
                      patient={p}
                      trigger={menuTrigger}
                      onClose={() => setMenuFor(null)}
                      onView={() => { setMenuFor(null); setOpen(p); }}
                      onEdit={() => { setMenuFor(null); setDialog({ kind: "edit", patient: p }); }}
                      onDelete={() => { setMenuFor(null); setDialog({ kind: "delete", patient: p }); }}
                    />
                  )}
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      {!failed && partial && (
        <p className="muted small patients-more" role="status">
          {`${formatCount(items.length)} of ${formatCount(total)} ${applied ? "matching patients" : "patients"} shown. ${applied ? "Narrow the search" : "Search by name or identifier"} to find the others.`}
        </p>
      )}
      {dialog?.kind === "add" && <PatientDialog patient={null} onClose={() => setDialog(null)} />}
      {dialog?.kind === "edit" && <PatientDialog patient={dialog.patient} onClose={() => setDialog(null)} />}
      {dialog?.kind === "delete" && <DeleteDialog patient={dialog.patient} onClose={() => setDialog(null)} />}
      {open && <PatientFile patient={open} onClose={() => setOpen(null)} />}
    </section>
  );
}
