import { formatRecordTime } from "../ui/format";
import { useQuery } from "@tanstack/react-query";
import { api } from "../api/client";
import { paymentTone, recurrenceText, statusTone } from "./bloodReviewRules";
import { type Json, enc, str, obj, list, type SessionAction, Dialog, Field, timeIn } from "./bloodReviewParts";

export function AppointmentDetails({ appointment: a, onClose }: { appointment: Json; onClose(): void }) {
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
      <Field label="Date of Birth" value={formatRecordTime(patient.dateOfBirth, "N/A")} />
      <Field label="Patient ID" value={str(patient.patientId, "N/A")} />
      <p className="label">Provider Information</p>
      <Field label="Name" value={str(provider.name, "N/A")} />
      <Field label="Specialization" value={str(provider.specialization, "N/A")} />
      <Field label="Clinic" value={str(obj(provider.clinic).name, "N/A")} />
      <p className="label">Payment Information</p>
      <Field label="Amount" value={amount} />
      <Field label="Payment Status" value={<span className={`tone-${paymentTone(payment)}`}>{payment || "N/A"}</span>} />
      <Field label="Method" value={str(a.paymentMethod, "N/A")} />
      <p className="small muted">{"Last updated " + formatRecordTime(a.updatedAt ?? a.createdAt, "N/A")}</p>
    </Dialog>
  );
}

export function TaskDetails({ base, action, onClose }: { base: string; action: SessionAction; onClose(): void }) {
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
      <Field label="Due Date" value={formatRecordTime(t.due_date, "N/A")} />
      <Field label="Reminder" value={formatRecordTime(t.reminder_date, "N/A")} />
      <Field label="Recurrence" value={recurrenceText(t.recurrence_frequency, t.recurrence_interval)} />
      <Field label="Created" value={formatRecordTime(t.created_at, "N/A")} />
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
