import { useState } from "react";
import { api } from "../api/client";
import { useClinicalWrite } from "../ui/useClinicalWrite";
import { paymentMethods } from "./bloodReviewRules";
import { type Json, enc, str, obj, list, Dialog, timeIn } from "./bloodReviewParts";

const isoDate = (d: Date) => `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;

export function FollowUpBooking({ base, onBooked, onClose }: { base: string; onBooked(): void; onClose(): void }) {
  const [date, setDate] = useState(() => isoDate(new Date(Date.now() + 86_400_000)));
  const [slots, setSlots] = useState<Json[] | null>(null);
  const [services, setServices] = useState<Json[]>([]);
  const [checkError, setCheckError] = useState<string | null>(null);
  const [serviceId, setServiceId] = useState("");
  const [payment, setPayment] = useState("");
  const [notes, setNotes] = useState("");
  const [slot, setSlot] = useState<Json | null>(null);
  const write = useClinicalWrite(`booking:${base}`);
  const busy = write.busy;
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
    setError(null);
    const body = {
      description: "Follow-up appointment",
      timezone: str(slot.timezone, "UTC"),
      start: slot.start,
      end: slot.end,
      provider: str(obj(slot.schedule).reference, "Practitioner/0"),
      service_id: serviceId,
      notes,
      payment_method: payment,
    };
    // A retry of the same booking after a lost reply carries the same key: one appointment.
    const result = await write.run((key) => api.post<Json>(`${base}/followup/appointments`, body, { idempotencyKey: key }), undefined, body);
    if (result.status === "failed") setError("The booking was not created.");
    if (result.status !== "done") return;
    const reply = result.value;
    const when = timeIn(slot.start, slot.timezone);
    setDone(`Booked for ${when.date} at ${when.time}${reply?.id !== undefined ? ` (appointment ${str(reply.id)})` : ""}.`);
    onBooked();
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
          <button type="button" className="btn primary small" disabled={busy || !serviceId || !slot} aria-busy={busy} onClick={() => void book()}>
            {busy ? "Booking…" : label}
          </button>
        </>
      )}
    </Dialog>
  );
}
