import { useQuery, useQueryClient } from "@tanstack/react-query";
import { statusLabel } from "../ui/labels";
import { useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { api } from "../api/client";
import { ApiError, errorMessage } from "../api/errors";
import { SafeHtml } from "../ui/safeContent";
import { bloodReviewStages, type BloodReviewProgress, type BloodStageKey } from "./bloodReview";
import {
  actionsLocked,
  autoQuantity,
  canDismiss,
  dosageChoices,
  durationChoices,
  durationDays,
  frequencyChoices,
  noteBadge,
  noteHtml,
  paymentMethods,
  paymentTone,
  recurrenceText,
  routeOptions,
  statusTone,
  taskCategories,
} from "./bloodReviewRules";
import "./agent.css";

type Json = Record<string, unknown>;
const enc = encodeURIComponent;
const str = (v: unknown, fallback = ""): string => (typeof v === "string" && v ? v : typeof v === "number" ? String(v) : fallback);
const obj = (v: unknown): Json => (typeof v === "object" && v !== null ? (v as Json) : {});
const list = (v: unknown): Json[] => (Array.isArray(v) ? v.filter((x): x is Json => typeof x === "object" && x !== null) : []);

interface SessionAction {
  id: string;
  kind: string;
  payload: Json;
  created_at?: string;
}

function Dialog({ title, onClose, children }: { title: string; onClose(): void; children: ReactNode }) {
  return (
    <div className="br-dialog card" role="dialog" aria-label={title}>
      <div className="row spread">
        <h3 className="approval-title">{title}</h3>
        <button type="button" className="btn ghost small" onClick={onClose}>
          Close
        </button>
      </div>
      {children}
    </div>
  );
}

function Field({ label, value }: { label: string; value: ReactNode }) {
  return (
    <div className="br-field">
      <span className="small muted">{label}</span>
      <span className="small">{value}</span>
    </div>
  );
}

function timeIn(start: unknown, zone: unknown): { date: string; time: string } {
  const d = new Date(str(start));
  if (Number.isNaN(d.getTime())) return { date: str(start), time: "" };
  const timeZone = str(zone) || undefined;
  try {
    return {
      date: d.toLocaleDateString("en-GB", { timeZone, day: "numeric", month: "short", year: "numeric" }),
      time: d.toLocaleTimeString("en-GB", { timeZone, hour: "2-digit", minute: "2-digit" }),
    };
  } catch {
    return { date: d.toLocaleDateString("en-GB"), time: d.toLocaleTimeString("en-GB", { hour: "2-digit", minute: "2-digit" }) };
  }
}

function StageIcon({ status }: { status: string }) {
  const mark = status === "completed" ? "✓" : status === "started" ? "◌" : status === "failed" ? "!" : "·";
  return (
    <span className={`br-stage-icon ${status}`} aria-hidden>
      {mark}
    </span>
  );
}

type DialogState =
  | { kind: "stage"; stage: BloodStageKey }
  | { kind: "appointment"; appointment: Json; action: SessionAction }
  | { kind: "task"; action: SessionAction }
  | { kind: "followup" }
  | { kind: "prescription" }
  | { kind: "newTask" }
  | { kind: "note"; noteId: string };

export interface BloodReviewPanelProps {
  sessionId: string;
  review: BloodReviewProgress;
  onDismiss(reviewId: string): Promise<void>;
  onClose(): void;
}

/** The blood review of a session: its stages, and the follow-through once it has finished. */
export function BloodReviewPanel({ sessionId, review, onDismiss, onClose }: BloodReviewPanelProps) {
  const queryClient = useQueryClient();
  const base = `/harness/sessions/${enc(sessionId)}`;
  const [dialog, setDialog] = useState<DialogState | null>(null);
  const [tab, setTab] = useState<"Appointments" | "Prescriptions" | "Tasks">("Appointments");
  const [confirmDismiss, setConfirmDismiss] = useState(false);
  const [dismissing, setDismissing] = useState(false);
  const [dismissError, setDismissError] = useState<string | null>(null);
  const locked = actionsLocked(review);

  const actions = useQuery({
    queryKey: ["plavex-session-actions", sessionId],
    queryFn: async () => list((await api.get<Json>(`${base}/actions`)).actions) as unknown as SessionAction[],
  });
  const appointments = useQuery({
    queryKey: ["plavex-session-appointments", sessionId],
    queryFn: async () => list((await api.get<Json>(`${base}/appointments`)).appointments),
    refetchOnWindowFocus: true,
  });
  const reread = () => {
    void queryClient.invalidateQueries({ queryKey: ["plavex-session-actions", sessionId] });
    void queryClient.invalidateQueries({ queryKey: ["plavex-session-appointments", sessionId] });
  };

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      e.preventDefault();
      if (dialog) setDialog(null);
      else onClose();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [dialog, onClose]);

  const all = actions.data ?? [];
  const existing = new Set((appointments.data ?? []).map((a) => str(a.id)));
  const booked = all.filter((a) => a.kind === "appointment_booked" && existing.has(str(a.payload?.appointment_id)));
  const prescriptions = all.filter((a) => a.kind === "prescription_created");
  const tasks = all.filter((a) => a.kind === "task_created");
  const notes = all.filter((a) => a.kind === "note_generated");
  const tabs = { Appointments: booked, Prescriptions: prescriptions, Tasks: tasks };

  const dismiss = async () => {
    setDismissing(true);
    setDismissError(null);
    try {
      await onDismiss(review.reviewId);
      setConfirmDismiss(false);
    } catch (e) {
      setDismissError(errorMessage(e, "Could not dismiss"));
    } finally {
      setDismissing(false);
    }
  };

  const lockTitle = locked ? "Available once the review finishes" : undefined;
  return (
    <aside className="blood-review card" aria-label="Blood review">
      <div className="row spread">
        <h2 className="approval-group-title">Blood review</h2>
        <button type="button" className="btn ghost small" onClick={onClose}>
          Close
        </button>
      </div>
      <p className="small muted">Review progress</p>
      <div className="row gap wrap small">
        <span className="badge">{statusLabel(review.status)}</span>
        <span className="muted">{"Result " + review.reviewId}</span>
      </div>
      {review.failureReason && (
        <p className="small error-text">
          {"Paused: " + review.failureReason}
          {review.ehrPatientId ? " · EHR patient " + review.ehrPatientId : ""}
        </p>
      )}
      <ol className="br-stages">
        {bloodReviewStages.map((s) => {
          const status = review.stages[s.key]?.status ?? "pending";
          return (
            <li key={s.key}>
              <button type="button" className="br-stage" onClick={() => setDialog({ kind: "stage", stage: s.key })}>
                <StageIcon status={status} />
                <span className="grow stack tight">
                  <span className="small">{s.title}</span>
                  <span className="small muted">{s.subtitle}</span>
                </span>
                <span className="small muted">{status}</span>
              </button>
            </li>
          );
        })}
      </ol>
      {canDismiss(review.status) &&
        (confirmDismiss ? (
          <div className="row gap small">
            <span>Abandon it?</span>
            <button type="button" className="btn danger small" disabled={dismissing} onClick={() => void dismiss()}>
              {dismissing ? "Dismissing…" : "Yes, dismiss"}
            </button>
            <button type="button" className="btn ghost small" onClick={() => setConfirmDismiss(false)}>
              Keep
            </button>
          </div>
        ) : (
          <button
            type="button"
            className="btn secondary small"
            title="Abandon this review so the app it belongs to can be disconnected"
            onClick={() => setConfirmDismiss(true)}
          >
            Dismiss
          </button>
        ))}
      {dismissError && <p className="error-text small">{dismissError}</p>}

      <div className="row gap wrap">
        <button type="button" className="btn secondary small" disabled={locked} title={lockTitle} onClick={() => setDialog({ kind: "followup" })}>
          Follow-up
        </button>
        <button type="button" className="btn secondary small" disabled={locked} title={lockTitle} onClick={() => setDialog({ kind: "prescription" })}>
          Add Prescription
        </button>
        <button type="button" className="btn secondary small" disabled={locked} title={lockTitle} onClick={() => setDialog({ kind: "newTask" })}>
          Add Clinical task
        </button>
      </div>
      <NoteGeneration base={base} locked={locked} lockTitle={lockTitle} notes={notes} onGenerated={reread} onOpen={(noteId) => setDialog({ kind: "note", noteId })} />

      <div className="row gap" role="tablist" aria-label="Follow-through">
        {(Object.keys(tabs) as (keyof typeof tabs)[]).map((name) => (
          <button key={name} type="button" role="tab" aria-selected={tab === name} className={tab === name ? "chip active" : "chip"} onClick={() => setTab(name)}>
            {`${name} (${tabs[name].length})`}
          </button>
        ))}
      </div>
      <div role="tabpanel" aria-label={tab}>
        {tabs[tab].length === 0 ? (
          <p className="small muted">Nothing in this tab yet.</p>
        ) : tab === "Appointments" ? (
          booked.map((a) => {
            const when = timeIn(a.payload.start, a.payload.timezone);
            const appointment = (appointments.data ?? []).find((x) => str(x.id) === str(a.payload.appointment_id)) ?? {};
            return (
              <div key={a.id} className="row gap small br-row">
                <span className="grow">{`Follow-up booked · ${when.date} ${when.time} · appointment ${str(a.payload.appointment_id)}`}</span>
                <button type="button" className="btn ghost small" onClick={() => setDialog({ kind: "appointment", appointment, action: a })}>
                  View
                </button>
              </div>
            );
          })
        ) : tab === "Prescriptions" ? (
          prescriptions.map((a) => <PrescriptionRow key={a.id} base={base} action={a} onChanged={reread} />)
        ) : (
          tasks.map((a) => (
            <div key={a.id} className="row gap small br-row">
              <span className="grow">
                {[str(a.payload.title, "Clinical task"), str(a.payload.priority), str(a.payload.category), str(a.created_at), str(a.payload.due_date)]
                  .filter(Boolean)
                  .join(" · ")}
              </span>
              <button type="button" className="btn ghost small" onClick={() => setDialog({ kind: "task", action: a })}>
                View
              </button>
            </div>
          ))
        )}
      </div>

      {dialog?.kind === "stage" && (
        <Dialog title="Stage details" onClose={() => setDialog(null)}>
          <p className="small">{review.stages[dialog.stage]?.summary ?? ""}</p>
          {review.stages[dialog.stage]?.output !== undefined ? (
            <pre className="payload">{JSON.stringify(review.stages[dialog.stage]?.output, null, 2)}</pre>
          ) : (
            <p className="small muted">No detailed output is available for this stage yet.</p>
          )}
        </Dialog>
      )}
      {dialog?.kind === "appointment" && <AppointmentDetails appointment={dialog.appointment} onClose={() => setDialog(null)} />}
      {dialog?.kind === "task" && <TaskDetails base={base} action={dialog.action} onClose={() => setDialog(null)} />}
      {dialog?.kind === "followup" && <FollowUpBooking base={base} onBooked={reread} onClose={() => setDialog(null)} />}
      {dialog?.kind === "prescription" && <PrescriptionForm base={base} onAdded={reread} onClose={() => setDialog(null)} />}
      {dialog?.kind === "newTask" && <TaskForm base={base} onCreated={reread} onClose={() => setDialog(null)} />}
      {dialog?.kind === "note" && <NoteEditor base={base} noteId={dialog.noteId} onChanged={reread} onClose={() => setDialog(null)} />}
    </aside>
  );
}

function PrescriptionRow({ base, action, onChanged }: { base: string; action: SessionAction; onChanged(): void }) {
  const [confirm, setConfirm] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const p = action.payload;
  const remove = async () => {
    if (!confirm) return setConfirm(true);
    try {
      await api.post(`${base}/prescriptions/${enc(str(p.prescription_id))}/cancel`);
      onChanged();
    } catch (e) {
      setError(errorMessage(e, "The prescription was not cancelled."));
      setConfirm(false);
    }
  };
  return (
    <div className="row gap small br-row">
      <span className="grow">
        {["Prescription added", str(p.medication_name), str(p.prescription_number), str(p.dosage), str(p.frequency)].filter(Boolean).join(" · ")}
      </span>
      <button type="button" className="btn ghost small" onClick={() => void remove()}>
        {confirm ? "Confirm?" : "Delete"}
      </button>
      {error && <span className="error-text">{error}</span>}
    </div>
  );
}

function AppointmentDetails({ appointment: a, onClose }: { appointment: Json; onClose(): void }) {
  const patient = obj(a.patient);
  const provider = obj(a.provider);
  const when = timeIn(a.start, a.timezone);
  const status = str(a.status, "booked");
  const payment = str(a.paymentStatus);
  const amount = typeof a.amount === "number" ? new Intl.NumberFormat("en-GB", { style: "currency", currency: "GBP" }).format(a.amount) : str(a.amount, "N/A");
  return (
    <Dialog title="Appointment Details" onClose={onClose}>
      <p className="small">{str(a.description, "Follow-up appointment")}</p>
      <p className="label">Basic Information</p>
      <Field label="Service" value={str(a.service, str(a.description, "Follow-up appointment"))} />
      <Field label="Type" value={str(a.type, "In-Person")} />
      <Field label="Status" value={<span className={`tone-${statusTone(status)}`}>{status}</span>} />
      <Field label="Check-in Status" value={str(a.checkInStatus, "Pending Check-in")} />
      <Field label="Duration" value={typeof a.minutesDuration === "number" ? `${a.minutesDuration} minutes` : "30 minutes"} />
      <Field label="Episode" value={obj(a.episode).id !== undefined ? "#EP-" + str(obj(a.episode).id) : "N/A"} />
      <p className="label">Schedule Information</p>
      <Field label="Date" value={when.date} />
      <Field label="Time" value={when.time} />
      <Field label="Scheduled" value={str(a.createdAt, "N/A")} />
      <p className="label">Patient Information</p>
      <Field label="Name" value={str(patient.name, "N/A")} />
      <Field label="Email" value={str(patient.email, "N/A")} />
      <Field label="Phone" value={str(patient.phone, "N/A")} />
      <Field label="Date of Birth" value={str(patient.dateOfBirth, "N/A")} />
      <Field label="Patient ID" value={str(patient.patientId, "N/A")} />
      <p className="label">Provider Information</p>
      <Field label="Name" value={str(provider.name, "N/A")} />
      <Field label="Specialization" value={str(provider.specialization, "N/A")} />
      <Field label="Clinic" value={str(obj(provider.clinic).name, "N/A")} />
      <p className="label">Payment Information</p>
      <Field label="Amount" value={amount} />
      <Field label="Payment Status" value={<span className={`tone-${paymentTone(payment)}`}>{payment || "N/A"}</span>} />
      <Field label="Method" value={str(a.paymentMethod, "N/A")} />
      <p className="small muted">{"Last updated " + str(a.updatedAt ?? a.createdAt, "N/A")}</p>
    </Dialog>
  );
}

function TaskDetails({ base, action, onClose }: { base: string; action: SessionAction; onClose(): void }) {
  const id = str(action.payload.task_id);
  const task = useQuery({
    queryKey: ["plavex-session-task", base, id],
    queryFn: async () => obj((await api.get<Json>(`${base}/tasks/${enc(id)}`)).task),
    retry: false,
  });
  if (task.isPending) return <Dialog title="Task Details" onClose={onClose}><p className="small muted">Loading…</p></Dialog>;
  const t = task.isSuccess ? task.data : action.payload;
  const assignees = list(t.assignees);
  const checklist = list(t.checklist);
  return (
    <Dialog title="Task Details" onClose={onClose}>
      <p className="label">Clinical Task</p>
      <Field label="Priority" value={str(t.priority, "medium")} />
      <Field label="Title" value={str(t.title)} />
      <Field label="Description" value={str(t.description)} />
      <p className="label">Task Information</p>
      <Field label="Status" value={str(t.status)} />
      <Field label="Priority" value={str(t.priority)} />
      <Field label="Category" value={str(t.category)} />
      <Field label="Related to" value={t.consultation_id ? "Consultation #" + str(t.consultation_id) : "Not linked"} />
      <p className="label">Schedule</p>
      <Field label="Due Date" value={str(t.due_date, "N/A")} />
      <Field label="Reminder" value={str(t.reminder_date, "N/A")} />
      <Field label="Recurrence" value={recurrenceText(t.recurrence_frequency, t.recurrence_interval)} />
      <Field label="Created" value={str(t.created_at, "N/A")} />
      <p className="label">Patient &amp; Clinic</p>
      <Field label="Patient" value={str(obj(t.patient).name, "N/A")} />
      <Field label="Clinic" value={str(obj(t.clinic).name, "N/A")} />
      <p className="label">Assignees</p>
      <Field label="Count" value={String(assignees.length)} />
      {assignees.length ? (
        <ul className="small">
          {assignees.map((a, i) => (
            <li key={i}>{str(a.name)}</li>
          ))}
        </ul>
      ) : (
        <p className="small muted">Unassigned</p>
      )}
      {checklist.length > 0 && (
        <>
          <p className="label">Checklist</p>
          <ul className="small">
            {checklist.map((c, i) => (
              <li key={i}>{(c.is_completed ? "☑ " : "☐ ") + str(c.title)}</li>
            ))}
          </ul>
        </>
      )}
      {t.created_by !== undefined && <p className="small muted">{"Created by " + str(obj(t.created_by).name ?? t.created_by)}</p>}
    </Dialog>
  );
}

const isoDate = (d: Date) => `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;

function FollowUpBooking({ base, onBooked, onClose }: { base: string; onBooked(): void; onClose(): void }) {
  const [date, setDate] = useState(() => isoDate(new Date(Date.now() + 86_400_000)));
  const [slots, setSlots] = useState<Json[] | null>(null);
  const [services, setServices] = useState<Json[]>([]);
  const [checkError, setCheckError] = useState<string | null>(null);
  const [serviceId, setServiceId] = useState("");
  const [payment, setPayment] = useState("");
  const [notes, setNotes] = useState("");
  const [slot, setSlot] = useState<Json | null>(null);
  const [busy, setBusy] = useState(false);
  const [done, setDone] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);

  const check = async () => {
    setCheckError(null);
    setSlot(null);
    try {
      const [free, svc] = await Promise.all([
        api.get<Json>(`${base}/followup/slots?date=${enc(date)}&duration=30`),
        api.get<Json>(`${base}/followup/services`),
      ]);
      const found = list(free.entry)
        .map((e) => obj(e.resource))
        .filter((r) => str(r.start) && str(r.end))
        .sort((a, b) => str(a.start).localeCompare(str(b.start)));
      setSlots(found);
      setServices(list(svc.entry).map((e) => obj(e.resource)));
    } catch {
      setCheckError("Could not check that date.");
    }
  };

  const book = async () => {
    if (!slot) return;
    setBusy(true);
    setError(null);
    try {
      const reply = await api.post<Json>(`${base}/followup/appointments`, {
        description: "Follow-up appointment",
        timezone: str(slot.timezone, "UTC"),
        start: slot.start,
        end: slot.end,
        provider: str(obj(slot.schedule).reference, "Practitioner/0"),
        service_id: serviceId,
        notes,
        payment_method: payment,
      });
      const when = timeIn(slot.start, slot.timezone);
      setDone(`Booked for ${when.date} at ${when.time}${reply?.id !== undefined ? ` (appointment ${str(reply.id)})` : ""}.`);
      onBooked();
    } catch {
      setError("The booking was not created.");
    } finally {
      setBusy(false);
    }
  };

  if (done)
    return (
      <Dialog title="Book a follow-up" onClose={onClose}>
        <p className="small">{done}</p>
        <button type="button" className="btn primary small" onClick={onClose}>
          Done
        </button>
      </Dialog>
    );
  const label = !serviceId ? "Select a service to book" : !slot ? "Select a slot to book" : "Book " + timeIn(slot.start, slot.timezone).time;
  return (
    <Dialog title="Book a follow-up" onClose={onClose}>
      <div className="row gap">
        <input type="date" aria-label="Date" value={date} onChange={(e) => setDate(e.target.value)} />
        <button type="button" className="btn secondary small" onClick={() => void check()}>
          Check
        </button>
      </div>
      {checkError && <p className="error-text small">{checkError}</p>}
      {slots !== null && (
        <>
          <select aria-label="Service" value={serviceId} onChange={(e) => setServiceId(e.target.value)}>
            <option value="">Select a service to continue.</option>
            {services.map((s) => (
              <option key={str(s.id)} value={str(s.id)}>
                {str(s.name ?? s.title ?? s.display_name, str(s.id))}
              </option>
            ))}
          </select>
          <select aria-label="Payment" value={payment} onChange={(e) => setPayment(e.target.value)}>
            {paymentMethods.map((m) => (
              <option key={m.key} value={m.key}>
                {m.label}
              </option>
            ))}
          </select>
          <textarea aria-label="Notes" placeholder="Add any special notes or instructions…" value={notes} onChange={(e) => setNotes(e.target.value)} />
          {slots.length === 0 ? (
            <p className="small muted">No free slots on this date — pick another and check again.</p>
          ) : (
            <div className="stack tight">
              <p className="small">{"Free 30-minute slots on " + date}</p>
              <div className="row gap wrap">
                {slots.map((s, i) => (
                  <button key={i} type="button" className={slot === s ? "chip active" : "chip"} aria-pressed={slot === s} onClick={() => setSlot(s)}>
                    {timeIn(s.start, s.timezone).time}
                  </button>
                ))}
              </div>
            </div>
          )}
          {error && <p className="error-text small">{error}</p>}
          <button type="button" className="btn primary small" disabled={busy || !serviceId || !slot} onClick={() => void book()}>
            {label}
          </button>
        </>
      )}
    </Dialog>
  );
}

function PrescriptionForm({ base, onAdded, onClose }: { base: string; onAdded(): void; onClose(): void }) {
  const reference = useQuery({ queryKey: ["plavex-prescription-reference", base], queryFn: () => api.get<Json>(`${base}/prescription/reference`), retry: false });
  const routes = useMemo(() => routeOptions(reference.data?.routes), [reference.data]);
  const [query, setQuery] = useState("");
  const [results, setResults] = useState<Json[]>([]);
  const [searchError, setSearchError] = useState<string | null>(null);
  const [medication, setMedication] = useState<{ id?: string; name: string } | null>(null);
  const [dosage, setDosage] = useState("");
  const [route, setRoute] = useState("Oral");
  const [frequency, setFrequency] = useState("");
  const [duration, setDuration] = useState("");
  const [override, setOverride] = useState(false);
  const [manual, setManual] = useState("");
  const [directions, setDirections] = useState("");
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState<{ text: string; failed: boolean } | null>(null);
  const searchSeq = useRef(0);

  useEffect(() => {
    if (query.trim().length < 3 || medication?.name === query) {
      setResults([]);
      return;
    }
    const mine = ++searchSeq.current;
    const t = setTimeout(async () => {
      try {
        const reply = await api.get<Json>(`${base}/prescription/medications?q=${enc(query.trim())}`);
        if (mine !== searchSeq.current) return;
        setResults(list(reply.medications ?? reply.drugs));
        setSearchError(null);
      } catch {
        if (mine === searchSeq.current) setSearchError("Medication search is unavailable.");
      }
    }, 300);
    return () => clearTimeout(t);
  }, [query, base, medication]);

  const days = durationDays(duration);
  const counted = autoQuantity(frequency, duration);
  // A frequency that cannot be counted asks for the quantity instead of guessing one.
  const manualEntry = override || (counted === null && !!frequency.trim() && days > 0);
  const quantity = manualEntry ? Math.floor(Number(manual)) : (counted ?? 0);
  const ready = !!medication && !!dosage.trim() && !!route && !!frequency.trim() && days > 0 && Number.isFinite(quantity) && quantity > 0;

  const add = async () => {
    if (!medication || !ready) return;
    setBusy(true);
    setMessage(null);
    try {
      await api.post(`${base}/prescriptions`, {
        type: "new",
        items: [
          {
            ...(medication.id ? { medication_id: medication.id } : {}),
            medication_name: medication.name,
            dosage,
            route,
            frequency,
            duration_days: days,
            quantity,
            quantity_unit: "units",
            ...(directions.trim() ? { directions_for_use: directions.trim() } : {}),
          },
        ],
      });
      setMessage({ text: medication.name + " added to the prescription.", failed: false });
      onAdded();
    } catch {
      setMessage({ text: "The prescription was not created.", failed: true });
    } finally {
      setBusy(false);
    }
  };

  const choose = (m: Json) => {
    const name = str(m.display_name ?? m.full_name ?? m.name ?? m.brand_name);
    setMedication({ id: str(m.id) || undefined, name });
    setQuery(name);
    setRoute(str(m.route) ? str(m.route).charAt(0).toUpperCase() + str(m.route).slice(1) : "Oral");
    setResults([]);
  };

  return (
    <Dialog title="Add New Medicine" onClose={onClose}>
      <input
        aria-label="Medication"
        value={query}
        onChange={(e) => {
          setQuery(e.target.value);
          setMedication(null);
        }}
      />
      {searchError && <p className="error-text small">{searchError}</p>}
      {results.map((m, i) => (
        <button key={i} type="button" className="btn ghost small" onClick={() => choose(m)}>
          {[str(m.display_name ?? m.name), str(m.strength), str(m.form)].filter(Boolean).join(" · ")}
        </button>
      ))}
      {query.trim() && !medication && (
        <button type="button" className="btn ghost small" onClick={() => setMedication({ name: query.trim() })}>
          {"Use “" + query.trim() + "” without catalogue details"}
        </button>
      )}
      <Choice label="Dosage" value={dosage} options={dosageChoices} onChange={setDosage} />
      <select aria-label="Route" value={route} onChange={(e) => setRoute(e.target.value)}>
        {routes.map((r) => (
          <option key={r}>{r}</option>
        ))}
      </select>
      <Choice label="Frequency" value={frequency} options={frequencyChoices} onChange={setFrequency} />
      <Choice label="Duration" value={duration} options={durationChoices} onChange={setDuration} />
      <label className="row gap small">
        <input type="checkbox" style={{ width: "auto" }} checked={override} onChange={(e) => setOverride(e.target.checked)} />
        Manually override calculated quantity
      </label>
      {!override && manualEntry && <p className="small">Quorval can’t count doses for this frequency — enter the quantity.</p>}
      {manualEntry ? (
        <input aria-label="Quantity" type="number" min={1} value={manual} onChange={(e) => setManual(e.target.value)} />
      ) : (
        <p className="small">{counted === null ? "Quantity —" : "Quantity " + counted}</p>
      )}
      <p className="small muted">Auto quantity uses frequency × duration only (dose is not included).</p>
      <textarea aria-label="Directions" value={directions} onChange={(e) => setDirections(e.target.value)} />
      {message && <p className={message.failed ? "error-text small" : "small"}>{message.text}</p>}
      <button type="button" className="btn primary small" disabled={busy || !ready} onClick={() => void add()}>
        Add
      </button>
    </Dialog>
  );
}

function Choice({ label, value, options, onChange }: { label: string; value: string; options: string[]; onChange(v: string): void }) {
  return (
    <div className="stack tight">
      <input aria-label={label} placeholder={label} value={value} onChange={(e) => onChange(e.target.value)} />
      <div className="row gap wrap">
        {options.map((o) => (
          <button key={o} type="button" className={value === o ? "chip active" : "chip"} onClick={() => onChange(o)}>
            {o}
          </button>
        ))}
      </div>
    </div>
  );
}

function TaskForm({ base, onCreated, onClose }: { base: string; onCreated(): void; onClose(): void }) {
  const options = useQuery({ queryKey: ["plavex-task-options", base], queryFn: () => api.get<Json>(`${base}/task-options`), retry: false });
  const [title, setTitle] = useState("");
  const [priority, setPriority] = useState("medium");
  const [status, setStatus] = useState("pending");
  const [category, setCategory] = useState("General");
  const [due, setDue] = useState("");
  const [reminder, setReminder] = useState("");
  const [search, setSearch] = useState("");
  const [assigned, setAssigned] = useState<string[]>([]);
  const [frequency, setFrequency] = useState("");
  const [interval, setIntervalValue] = useState(1);
  const [until, setUntil] = useState("");
  const [description, setDescription] = useState("");
  const [item, setItem] = useState("");
  const [checklist, setChecklist] = useState<string[]>([]);
  const [link, setLink] = useState(false);
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState<{ text: string; failed: boolean } | null>(null);

  if (options.isError)
    return (
      <Dialog title="Create New Task" onClose={onClose}>
        <p className="error-text small">Failed to load task options.</p>
      </Dialog>
    );
  const people = list(options.data?.assignees).filter((a) =>
    [a.name, a.specialization, a.email].some((v) => str(v).toLowerCase().includes(search.trim().toLowerCase())),
  );

  const create = async () => {
    if (!title.trim()) return;
    setBusy(true);
    setMessage(null);
    try {
      const reply = await api.post<Json>(`${base}/tasks`, {
        title: title.trim(),
        description,
        priority,
        status,
        category,
        due_date: due || null,
        reminder_date: reminder || null,
        assigned_providers: assigned,
        recurrence_frequency: frequency || null,
        ...(frequency ? { recurrence_interval: Math.min(365, Math.max(1, interval)) } : {}),
        ...(frequency && until ? { recurrence_until: until } : {}),
        checklist_items: checklist,
        link_consultation: link,
      });
      setMessage({ text: "Task “" + str(obj(reply?.task).title, title.trim()) + "” created.", failed: false });
      onCreated();
    } catch {
      setMessage({ text: "Task creation failed.", failed: true });
    } finally {
      setBusy(false);
    }
  };

  return (
    <Dialog title="Create New Task" onClose={onClose}>
      <input aria-label="Title" placeholder="Title" value={title} onChange={(e) => setTitle(e.target.value)} />
      <div className="row gap">
        <select aria-label="Priority" value={priority} onChange={(e) => setPriority(e.target.value)}>
          {["high", "medium", "low"].map((p) => (
            <option key={p}>{p}</option>
          ))}
        </select>
        <select aria-label="Status" value={status} onChange={(e) => setStatus(e.target.value)}>
          {["pending", "in_progress", "completed"].map((p) => (
            <option key={p}>{p}</option>
          ))}
        </select>
        <select aria-label="Category" value={category} onChange={(e) => setCategory(e.target.value)}>
          {taskCategories.map((c) => (
            <option key={c}>{c}</option>
          ))}
        </select>
      </div>
      <div className="row gap">
        <input type="date" aria-label="Due date" value={due} onChange={(e) => setDue(e.target.value)} />
        <input type="date" aria-label="Reminder date" value={reminder} onChange={(e) => setReminder(e.target.value)} />
      </div>
      <input aria-label="Find assignees" placeholder="Search by name, specialization or e-mail" value={search} onChange={(e) => setSearch(e.target.value)} />
      <div className="stack tight small">
        {people.map((p) => {
          const id = str(p.id);
          return (
            <label key={id} className="row gap">
              <input
                type="checkbox"
                style={{ width: "auto" }}
                checked={assigned.includes(id)}
                onChange={(e) => setAssigned((a) => (e.target.checked ? [...a, id] : a.filter((x) => x !== id)))}
              />
              {[str(p.name), str(p.specialization)].filter(Boolean).join(" · ")}
            </label>
          );
        })}
      </div>
      <div className="row gap">
        <select aria-label="Repeats" value={frequency} onChange={(e) => setFrequency(e.target.value)}>
          <option value="">Does not repeat</option>
          {["daily", "weekly", "monthly", "yearly"].map((f) => (
            <option key={f}>{f}</option>
          ))}
        </select>
        {frequency && (
          <>
            <input aria-label="Every" type="number" min={1} max={365} value={interval} onChange={(e) => setIntervalValue(Number(e.target.value) || 1)} />
            <input type="date" aria-label="Repeat until" value={until} onChange={(e) => setUntil(e.target.value)} />
          </>
        )}
      </div>
      <textarea aria-label="Description" value={description} onChange={(e) => setDescription(e.target.value)} />
      <input
        aria-label="Checklist item"
        placeholder="Add a checklist item and press Enter"
        value={item}
        onChange={(e) => setItem(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Enter" && item.trim()) {
            e.preventDefault();
            setChecklist((c) => [...c, item.trim()]);
            setItem("");
          }
        }}
      />
      {checklist.length > 0 && (
        <ul className="small">
          {checklist.map((c, i) => (
            <li key={i}>{c}</li>
          ))}
        </ul>
      )}
      <label className="row gap small">
        <input type="checkbox" style={{ width: "auto" }} checked={link} onChange={(e) => setLink(e.target.checked)} />
        Link to the consultation
      </label>
      {message && <p className={message.failed ? "error-text small" : "small"}>{message.text}</p>}
      <button type="button" className="btn primary small" disabled={busy || !title.trim()} onClick={() => void create()}>
        Create task
      </button>
    </Dialog>
  );
}

function NoteGeneration({
  base,
  locked,
  lockTitle,
  notes,
  onGenerated,
  onOpen,
}: {
  base: string;
  locked: boolean;
  lockTitle?: string;
  notes: SessionAction[];
  onGenerated(): void;
  onOpen(noteId: string): void;
}) {
  const types = useQuery({
    queryKey: ["plavex-note-types", base],
    queryFn: async () => list((await api.get<Json>(`${base}/scribe-note-types`)).note_types),
    retry: false,
  });
  const [chosen, setChosen] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState<{ text: string; failed: boolean } | null>(null);
  const noteType = chosen ?? str(types.data?.[0]?.key);
  const generate = async () => {
    setBusy(true);
    setMessage(null);
    try {
      await api.post(`${base}/scribe-notes`, { note_type: noteType });
      setMessage({ text: "Note generated — open it to review and approve.", failed: false });
      onGenerated();
    } catch {
      setMessage({ text: "Note generation failed.", failed: true });
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="stack tight">
      {types.isSuccess && types.data.length === 0 ? (
        <p className="small muted">No note types</p>
      ) : (
        <div className="row gap">
          <select aria-label="Note type" value={noteType} onChange={(e) => setChosen(e.target.value)}>
            {(types.data ?? []).map((t) => (
              <option key={str(t.key)} value={str(t.key)}>
                {str(t.title, str(t.key))}
              </option>
            ))}
          </select>
          <button type="button" className="btn secondary small" disabled={locked || busy || !noteType} title={lockTitle} onClick={() => void generate()}>
            {busy ? "Generating…" : "Generate"}
          </button>
        </div>
      )}
      {busy && <p className="small muted">The EHR is writing the note… this takes a few seconds.</p>}
      {message && <p className={message.failed ? "error-text small" : "small"}>{message.text}</p>}
      {notes.map((n) => (
        <NoteRow key={n.id} base={base} action={n} onOpen={onOpen} />
      ))}
    </div>
  );
}

function NoteRow({ base, action, onOpen }: { base: string; action: SessionAction; onOpen(noteId: string): void }) {
  const id = str(action.payload.output_id);
  const note = useQuery({
    queryKey: ["plavex-scribe-note", base, id],
    queryFn: () => api.get<Json>(`${base}/scribe-notes/${enc(id)}`),
    retry: false,
    enabled: !!id,
  });
  if (note.isError && note.error instanceof ApiError && note.error.status === 404) return null;
  return (
    <div className="row gap small br-row">
      <span className="grow">
        {[str(action.payload.title, str(action.payload.note_type)), str(action.payload.note_type), str(action.created_at)].filter(Boolean).join(" · ")}
      </span>
      {note.data && <span className="badge">{noteBadge(note.data)}</span>}
      <button type="button" className="btn ghost small" onClick={() => onOpen(id)}>
        View
      </button>
    </div>
  );
}

function NoteEditor({ base, noteId, onChanged, onClose }: { base: string; noteId: string; onChanged(): void; onClose(): void }) {
  const queryClient = useQueryClient();
  const key = ["plavex-scribe-note", base, noteId];
  const note = useQuery({ queryKey: key, queryFn: () => api.get<Json>(`${base}/scribe-notes/${enc(noteId)}`), retry: false });
  const [draft, setDraft] = useState<string | null>(null);
  const [save, setSave] = useState<"Saving…" | "Saved" | "Save failed" | "Unsaved" | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [approving, setApproving] = useState(false);
  const [deleting, setDeleting] = useState<"idle" | "confirm" | "busy">("idle");
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const pendingText = useRef<string | null>(null);

  const persist = async (content: string) => {
    pendingText.current = null;
    setSave("Saving…");
    try {
      const saved = await api.patch<Json>(`${base}/scribe-notes/${enc(noteId)}`, { content });
      queryClient.setQueryData(key, saved);
      setSave("Saved");
      setError(null);
    } catch {
      setSave("Save failed");
      setError("The edit was not saved.");
    }
  };

  // Unsaved text is saved when the editor closes.
  useEffect(
    () => () => {
      clearTimeout(timer.current);
      if (pendingText.current !== null) void persist(pendingText.current);
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [],
  );

  if (note.isPending) return <Dialog title="Note" onClose={onClose}><p className="small muted">Loading…</p></Dialog>;
  if (note.isError) return <Dialog title="Note" onClose={onClose}><p className="error-text small">Failed to load note.</p></Dialog>;
  const n = note.data;
  const shared = !!n.shared_with_patient_at;
  const validated = n.validation_status === "validated";
  const content = draft ?? str(n.content);

  const edit = (text: string) => {
    setDraft(text);
    setSave("Unsaved");
    pendingText.current = text;
    clearTimeout(timer.current);
    timer.current = setTimeout(() => void persist(text), 1200);
  };

  const approve = async () => {
    setApproving(true);
    setError(null);
    try {
      queryClient.setQueryData(key, await api.post<Json>(`${base}/scribe-notes/${enc(noteId)}/approve`));
      onChanged();
    } catch {
      setError("The note could not be approved.");
    } finally {
      setApproving(false);
    }
  };

  const remove = async () => {
    if (deleting === "idle") return setDeleting("confirm");
    setDeleting("busy");
    try {
      await api.delete(`${base}/scribe-notes/${enc(noteId)}`);
      onChanged();
      onClose();
    } catch {
      setError("The note could not be deleted.");
      setDeleting("idle");
    }
  };

  return (
    <Dialog title={str(n.title, "Note")} onClose={onClose}>
      <div className="row gap small">
        <span className="badge">{noteBadge(n)}</span>
        {save && <span className="muted">{save}</span>}
      </div>
      <SafeHtml className="note-preview small" html={noteHtml(content)} />
      <textarea aria-label="Note text" rows={10} value={content} disabled={shared} onChange={(e) => edit(e.target.value)} />
      {error && <p className="error-text small">{error}</p>}
      <div className="row gap">
        <button type="button" className="btn primary small" disabled={shared || validated || approving} onClick={() => void approve()}>
          {shared ? "Shared" : validated ? "Approved" : approving ? "Approving…" : "Approve for sharing"}
        </button>
        <button type="button" className="btn secondary small" disabled={shared || deleting === "busy"} onClick={() => void remove()}>
          {shared ? "Shared — locked" : deleting === "busy" ? "Deleting…" : deleting === "confirm" ? "Confirm delete?" : "Delete"}
        </button>
      </div>
    </Dialog>
  );
}
