import { useQuery, useQueryClient } from "@tanstack/react-query";
import { statusLabel } from "../ui/labels";
import { useEffect, useState } from "react";
import { api } from "../api/client";
import { useClinicalWrite } from "../ui/useClinicalWrite";
import { errorMessage } from "../api/errors";
import { bloodReviewStages, type BloodReviewProgress, type BloodStageKey } from "./bloodReview";
import { actionsLocked, canDismiss } from "./bloodReviewRules";
import "./agent.css";
import { type Json, enc, str, list, type SessionAction, Dialog, timeIn } from "./bloodReviewParts";
import { AppointmentDetails, TaskDetails } from "./BloodReviewDetails";
import { StageOutput } from "./StageOutput";
import { formatRecordTime } from "../ui/format";
import { FollowUpBooking } from "./BloodReviewBooking";
import { PrescriptionForm, TaskForm } from "./BloodReviewForms";
import { NoteGeneration, NoteEditor } from "./BloodReviewNotes";
import { Tabs, tabPanelProps } from "../ui/Tabs";
import { LoadError } from "../ui/LoadError";
import { ListStateView } from "../ui/ListStateView";
import { itemsOf, listState, type ListState } from "../ui/listState";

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
  /** Reads the review again after its read failed. */
  onRetry(): void;
  onClose(): void;
}

/** The blood review of a session: its stages, and the follow-through once it has finished. */
export function BloodReviewPanel({ sessionId, review, onDismiss, onRetry, onClose }: BloodReviewPanelProps) {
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

  // An appointment cancelled in the EHR must leave the list when the clinician comes back to the
  // window, however fresh the last read: the shared focus refetch waits out the stale time and
  // only follows page visibility.
  useEffect(() => {
    const onFocus = () => void queryClient.invalidateQueries({ queryKey: ["plavex-session-appointments", sessionId] });
    window.addEventListener("focus", onFocus);
    return () => window.removeEventListener("focus", onFocus);
  }, [queryClient, sessionId]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || e.defaultPrevented) return;
      e.preventDefault();
      if (dialog) setDialog(null);
      else onClose();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [dialog, onClose]);

  const actionState = listState(actions);
  const appointmentState = listState(appointments);
  const all = itemsOf(actionState);
  const appointmentList = itemsOf(appointmentState);
  const existing = new Set(appointmentList.map((a) => str(a.id)));
  // A booking leaves the list only when the EHR answered without it: while its appointments cannot
  // be read, every booking stays, so no one books the follow-up a second time.
  const unchecked = appointmentState.kind === "failed";
  const booked = all.filter((a) => a.kind === "appointment_booked" && (unchecked || existing.has(str(a.payload?.appointment_id))));
  const prescriptions = all.filter((a) => a.kind === "prescription_created");
  const tasks = all.filter((a) => a.kind === "task_created");
  const notes = all.filter((a) => a.kind === "note_generated");
  const tabs = { Appointments: booked, Prescriptions: prescriptions, Tasks: tasks };
  // A tab's rows are known only once the review's actions (and, for bookings, the EHR's appointments) answered.
  const tabState = (name: keyof typeof tabs): ListState<SessionAction> => {
    if (actionState.kind === "failed" || actionState.kind === "loading") return actionState;
    if (name === "Appointments" && appointmentState.kind === "loading") return appointmentState;
    const rows = tabs[name];
    return rows.length ? { kind: "ready", items: rows, staleError: actionState.kind === "ready" ? actionState.staleError : null } : { kind: "empty" };
  };
  const tabCount = (name: keyof typeof tabs) => {
    const t = tabState(name);
    return t.kind === "ready" ? ` (${t.items.length})` : t.kind === "empty" ? " (0)" : "";
  };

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

  const lockTitle = locked ? (review.read === "answered" ? "Available once the review finishes" : "Available once the review's state is loaded") : undefined;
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
        {/* The review's state only from an answered read of its record. */}
        {review.read === "answered" ? (
          <span className="badge">{statusLabel(review.status)}</span>
        ) : review.read === "pending" ? (
          <span className="badge muted">Loading…</span>
        ) : (
          <LoadError what="The review's state could not be loaded." error={null} onRetry={onRetry} inline />
        )}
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
      {review.read === "answered" && canDismiss(review.status) &&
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

      <Tabs
        label="Follow-through"
        idBase="follow-through"
        value={tab}
        onChange={setTab}
        items={(Object.keys(tabs) as (keyof typeof tabs)[]).map((name) => ({ id: name, label: name + tabCount(name) }))}
      />
      <div {...tabPanelProps("follow-through", tab)}>
        {tab === "Appointments" && unchecked && actionState.kind !== "failed" && (
          <LoadError
            what="The EHR's appointments could not be checked, so a follow-up listed here may since have been cancelled there."
            error={appointments.error}
            retrying={appointments.isFetching}
            onRetry={() => void appointments.refetch()}
          />
        )}
        <ListStateView
          read={tab === "Appointments" && actionState.kind !== "failed" && appointmentState.kind === "loading" ? appointments : actions}
          state={tabState(tab)}
          what="This review's follow-through could not be loaded."
          loadingWhat="this review's follow-through"
          empty={<p className="small muted">Nothing in this tab yet.</p>}
        >
          {() =>
            tab === "Appointments" ? (
              booked.map((a) => {
                const when = timeIn(a.payload.start, a.payload.timezone);
                const appointment = appointmentList.find((x) => str(x.id) === str(a.payload.appointment_id)) ?? {};
                return (
                  <div key={a.id} className="row gap small br-row">
                    <span className="grow">{`Follow-up booked · ${when.date} ${when.time} · appointment ${str(a.payload.appointment_id)}`}</span>
                    <button
                      type="button"
                      className="btn ghost small"
                      aria-label={`View appointment ${str(a.payload.appointment_id)}`}
                      onClick={() => setDialog({ kind: "appointment", appointment, action: a })}
                    >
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
                    {[str(a.payload.title, "Clinical task"), str(a.payload.priority), str(a.payload.category), formatRecordTime(a.created_at), formatRecordTime(a.payload.due_date)]
                      .filter(Boolean)
                      .join(" · ")}
                  </span>
                  <button type="button" className="btn ghost small" aria-label={`View task ${str(a.payload.title, "Clinical task")}`} onClick={() => setDialog({ kind: "task", action: a })}>
                    View
                  </button>
                </div>
              ))
            )
          }
        </ListStateView>
      </div>

      {dialog?.kind === "stage" && (
        <Dialog title="Stage details" onClose={() => setDialog(null)}>
          <p className="small">{review.stages[dialog.stage]?.summary ?? ""}</p>
          {review.stages[dialog.stage]?.output !== undefined ? (
            <StageOutput output={review.stages[dialog.stage]?.output} />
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
  const id = str(p.prescription_id);
  const write = useClinicalWrite(`prescription-cancel:${base}:${id}`);
  const remove = async () => {
    if (!confirm) return setConfirm(true);
    setError(null);
    const done = await write.run(() => api.post(`${base}/prescriptions/${enc(id)}/cancel`));
    if (done.status === "done") onChanged();
    if (done.status === "failed") {
      setError(errorMessage(done.error, "The prescription was not cancelled."));
      setConfirm(false);
    }
  };
  const name = str(p.medication_name);
  return (
    <div className="row gap small br-row">
      <span className="grow">
        {["Prescription added", name, str(p.prescription_number), str(p.dosage), str(p.frequency)].filter(Boolean).join(" · ")}
      </span>
      <button
        type="button"
        className="btn ghost small"
        aria-label={name ? `${confirm ? "Confirm delete of" : "Delete"} ${name}` : undefined}
        disabled={write.busy}
        aria-busy={write.busy}
        onClick={() => void remove()}
      >
        {write.busy ? "Deleting…" : confirm ? "Confirm?" : "Delete"}
      </button>
      {error && <span className="error-text">{error}</span>}
    </div>
  );
}
