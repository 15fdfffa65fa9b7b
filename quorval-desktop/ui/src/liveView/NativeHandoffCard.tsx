import { useState } from "react";
import { useNavigate } from "react-router";
import { api } from "../api/client";
import "./liveView.css";
import { Button } from "../ui/Button";

export interface NativeHandoff {
  handoff_id: string;
  session_id: string;
  review_id: string;
  patient_id: string;
  resume_allowed: boolean;
  message: string | null;
}

const defaultMessage =
  "This browser task is linked to an existing approved Plavex review. Open that review to continue with the native operator.";

/** The handoff the service reports must be the one the transcript event announced. */
export function checkHandoff(
  reply: unknown,
  expected: { sessionId: string; handoffId: string; reviewId: string; patientId: string },
): NativeHandoff {
  const r = (reply ?? {}) as Record<string, unknown>;
  if (
    r.handoff_id !== expected.handoffId ||
    r.session_id !== expected.sessionId ||
    r.review_id !== expected.reviewId ||
    r.patient_id !== expected.patientId
  )
    throw new Error("The linked native review changed. Reopen the current browser task.");
  return {
    handoff_id: expected.handoffId,
    session_id: expected.sessionId,
    review_id: expected.reviewId,
    patient_id: expected.patientId,
    resume_allowed: r.resume_allowed === true,
    message: typeof r.message === "string" && r.message ? r.message : null,
  };
}

/** The card of a "native_handoff_ready" transcript event. */
export function NativeHandoffCard({
  sessionId,
  handoffId,
  reviewId,
  patientId,
  onResumed,
}: {
  sessionId: string;
  handoffId: string;
  reviewId: string;
  patientId: string;
  onResumed?: () => void;
}) {
  const navigate = useNavigate();
  const [handoff, setHandoff] = useState<NativeHandoff | null>(null);
  const [line, setLine] = useState("");
  const [busy, setBusy] = useState(false);
  const expected = { sessionId, handoffId, reviewId, patientId };

  const read = async () => checkHandoff(await api.get(`/harness/sessions/${encodeURIComponent(sessionId)}/native-handoff`), expected);

  const check = async () => {
    setBusy(true);
    setLine("");
    try {
      setHandoff(await read());
    } catch (e) {
      setLine(e instanceof Error && e.message.startsWith("The linked native review") ? e.message : "Could not verify the native result.");
    } finally {
      setBusy(false);
    }
  };

  const resume = async () => {
    setBusy(true);
    setLine("");
    try {
      const current = await read();
      setHandoff(current);
      if (!current.resume_allowed) {
        setLine(current.message ?? "Could not resume this browser task.");
        return;
      }
      const reply = await api.post<{ resumed?: boolean }>(`/harness/sessions/${encodeURIComponent(sessionId)}/browser/takeover`, { active: false });
      if (reply?.resumed) onResumed?.();
    } catch (e) {
      setLine(e instanceof Error && e.message.startsWith("The linked native review") ? e.message : "Could not resume this browser task.");
    } finally {
      setBusy(false);
    }
  };

  const open = () =>
    navigate(
      "/plavex/" +
        encodeURIComponent(patientId) +
        "?reviewId=" +
        encodeURIComponent(reviewId) +
        "&browserSessionId=" +
        encodeURIComponent(sessionId),
    );

  return (
    <section className="card native-handoff" aria-label="Linked native review">
      <p>{handoff?.message ?? defaultMessage}</p>
      <p className="muted small">
        Opening the review does not execute an action. Browser control returns after the linked job and its record read-back are verified.
      </p>
      <div className="row">
        <Button variant="primary" size="small" onClick={open}>
          Open linked review
        </Button>
        <Button variant="secondary" size="small" disabled={busy} onClick={() => void check()}>
          Check result
        </Button>
        {handoff?.resume_allowed && (
          <Button variant="secondary" size="small" disabled={busy} onClick={() => void resume()}>
            Continue browser task
          </Button>
        )}
      </div>
      {line && (
        <p className="small" role="status">
          {line}
        </p>
      )}
    </section>
  );
}
