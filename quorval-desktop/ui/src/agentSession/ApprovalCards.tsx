import { useEffect, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import { errorMessage } from "../api/errors";
import { Switch } from "../ui/Switch";
import { useClinicalWrite } from "../ui/useClinicalWrite";
import {
  actionTitle,
  batchNote,
  catalogueEntry,
  clinicianOnlyNote,
  isClinicianOnly,
  needsStepUp,
  offersAlwaysAllow,
  stepUpObject,
  type AlwaysAllowScope,
  type ApprovalRequest,
  type Decision,
  type ResolveOptions,
} from "./approvals";
import "./agent.css";
import { RecordFields } from "./StageOutput";
import { approvalPatientLine, useSessionPatient, type ApprovalPatient } from "./approvalPatient";

export function StepUpConfirm({ object, onConfirm, onCancel }: { object: string; onConfirm(): void; onCancel(): void }) {
  const [typed, setTyped] = useState("");
  const ready = typed.trim() === "APPROVE";
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => input.current?.focus(), []);
  const onKey = (e: KeyboardEvent) => {
    if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      onCancel();
    } else if (e.key === "Enter") {
      e.preventDefault();
      if (ready) onConfirm();
    }
  };
  return (
    <div className="agent-step-up" role="group" aria-label="Step-up verification required" onKeyDown={onKey}>
      <p className="agent-step-up-title">Step-up verification required</p>
      <p className="muted small">EHR writes and form submissions need a second, deliberate confirmation.</p>
      <p className="small">
        Type <strong>APPROVE</strong> to confirm {object}. This typed confirmation is the local step-up on this computer — it is
        recorded with your approval.
      </p>
      <input
        ref={input}
        className="input"
        aria-label="Type APPROVE to confirm"
        value={typed}
        autoComplete="off"
        spellCheck={false}
        onChange={(e) => setTyped(e.target.value)}
      />
      <div className="row gap">
        <button type="button" className="btn primary small" disabled={!ready} onClick={onConfirm}>
          Confirm
        </button>
        <button type="button" className="btn ghost small" onClick={onCancel}>
          Cancel
        </button>
      </div>
    </div>
  );
}

interface SettingChange {
  field?: unknown;
  before?: unknown;
  after?: unknown;
}

const shown = (v: unknown) => (v === null || v === undefined ? "—" : typeof v === "string" ? v : JSON.stringify(v));

export function ChangeReview({ payload }: { payload: Record<string, unknown> | null | undefined }) {
  const changes = (Array.isArray(payload?.changes) ? payload.changes : []) as SettingChange[];
  const others = (Array.isArray(payload?.also_used_by) ? payload.also_used_by : [])
    .map((u) => (typeof u === "string" ? u : typeof (u as { title?: unknown })?.title === "string" ? (u as { title: string }).title : ""))
    .filter(Boolean);
  const affects = typeof payload?.affects === "string" ? payload.affects : null;
  return (
    <div className="change-review">
      {changes.length ? (
        <table className="agent-change-table">
          <tbody>
            {changes.map((c, i) => (
              <tr key={i}>
                <th scope="row">{shown(c.field)}</th>
                <td>{shown(c.before)}</td>
                <td>{shown(c.after)}</td>
              </tr>
            ))}
          </tbody>
        </table>
      ) : (
        <p className="muted small">No setting values will change.</p>
      )}
      {others.length > 0 && <p className="small">Also used by: {others.join(", ")}</p>}
      {affects && (
        <div className="small">
          <p className="label">What this affects</p>
          <p>{affects}</p>
        </div>
      )}
      <p className="muted small">Applies only to these changes. You can keep chatting to adjust the proposal.</p>
    </div>
  );
}

function DocumentReview({ review }: { review: unknown }) {
  if (typeof review !== "object" || review === null) return null;
  const r = review as { title?: unknown; summary?: unknown; findings?: unknown };
  const findings = Array.isArray(r.findings) ? r.findings.filter((f): f is string => typeof f === "string") : [];
  return (
    <div className="document-review">
      <p className="label">{typeof r.title === "string" && r.title ? r.title : "Document review"}</p>
      {typeof r.summary === "string" && <p className="small">{r.summary}</p>}
      {findings.length > 0 && (
        <ul className="small">
          {findings.map((f, i) => (
            <li key={i}>{f}</li>
          ))}
        </ul>
      )}
    </div>
  );
}

function PayloadDetail({ payload }: { payload: unknown }) {
  const [open, setOpen] = useState(false);
  if (payload === null || payload === undefined) return null;
  return (
    <div className="payload-detail">
      <button type="button" className="btn ghost small" aria-expanded={open} onClick={() => setOpen(!open)}>
        {open ? "Hide detail" : "Show detail"}
      </button>
      {open && <RecordFields record={payload} className="agent-payload" />}
    </div>
  );
}

function AutoReviewLine({ review }: { review: ApprovalRequest["auto_review"] }) {
  if (!review) return null;
  const head = review.decision === "approve" ? "Auto Review recommends allowing" : "Auto Review left this to you";
  return <p className="small agent-auto-review">{head + (review.reason ? " — " + review.reason : "")}</p>;
}

function PatientLine({ patient }: { patient: ApprovalPatient }) {
  return <p className={patient.kind === "unread" ? "approval-patient small error-text" : "approval-patient small"}>{approvalPatientLine(patient)}</p>;
}

/**
 * Draws a session's cards with their patient: the one the screen already knows, or the session's
 * own, read for a screen of many sessions (the approvals page, the home panel).
 */
export function WithSessionPatient({ sessionId, known, children }: { sessionId: string; known?: ApprovalPatient; children(patient: ApprovalPatient): ReactNode }) {
  return known ? <>{children(known)}</> : <ReadSessionPatient sessionId={sessionId}>{children}</ReadSessionPatient>;
}

function ReadSessionPatient({ sessionId, children }: { sessionId: string; children(patient: ApprovalPatient): ReactNode }) {
  return <>{children(useSessionPatient(sessionId))}</>;
}

export interface ApprovalCardProps {
  requestId: string;
  request: ApprovalRequest;
  isStaff: boolean;
  active?: boolean;
  /** Shown instead of the failure's own message (the approvals page uses one fixed sentence). */
  failureText?: string;
  onResolve(decision: Decision, options: ResolveOptions): Promise<void>;
  /** The patient whose session asks, named on the card so a decision is never made for the wrong chart. */
  patient: ApprovalPatient;
}

export function ApprovalCard({ requestId, request, isStaff, active, failureText, onResolve, patient }: ApprovalCardProps) {
  const payload = request.payload ?? null;
  const conclusion = typeof payload?.conclusion === "string" ? payload.conclusion : null;
  const [edited, setEdited] = useState(conclusion ?? "");
  const [alwaysAllow, setAlwaysAllow] = useState(false);
  const [scope, setScope] = useState<AlwaysAllowScope>(request.bot ? "bot" : "user");
  const [stepUp, setStepUp] = useState<Decision | null>(null);
  const write = useClinicalWrite("approval:" + requestId);
  const busy = write.busy;
  const [error, setError] = useState<string | null>(null);
  // The service changed the text to be written after the card was drawn: the clinician looks at
  // the new text before anything is allowed, and an edit of the old text can be put back.
  const [changed, setChanged] = useState<{ edit: string | null } | null>(null);
  const shown = useRef(conclusion);
  const editedRef = useRef(edited);
  editedRef.current = edited;

  useEffect(() => {
    if (conclusion === shown.current) return;
    const before = shown.current;
    shown.current = conclusion;
    const edit = before !== null && editedRef.current !== before ? editedRef.current : null;
    setEdited(conclusion ?? "");
    if (before !== null) setChanged({ edit });
  }, [conclusion]);

  const action = request.action ?? "";
  const editing = conclusion !== null && edited !== conclusion;
  const blocked = isStaff && isClinicianOnly(action);
  const offer = offersAlwaysAllow(request);
  const patientFlavoured = !!catalogueEntry(action)?.patient;

  const send = async (decision: Decision, stepUpVerified: boolean) => {
    if (changed) return;
    setError(null);
    setStepUp(null);
    const options: ResolveOptions = {};
    if (decision === "edit") options.editedPayload = { ...(payload ?? {}), conclusion: edited, _clinician_edited: true };
    if (decision === "approved" && offer && alwaysAllow) {
      options.alwaysAllow = true;
      options.scope = request.bot ? scope : "user";
    }
    if (stepUpVerified) options.stepUpVerified = true;
    const result = await write.run(() => onResolve(decision, options));
    if (result.status === "failed") setError(failureText ?? errorMessage(result.error, "That decision did not go through."));
  };

  const allow = (decision: Decision) => {
    if (needsStepUp(action)) setStepUp(decision);
    else void send(decision, false);
  };

  return (
    <article className={active ? "approval-card card active" : "approval-card card"} data-approval-id={requestId} data-tour="approval" aria-label={actionTitle(request)}>
      {request.bot?.name && <p className="approval-asker small">{request.bot.name} asks</p>}
      <PatientLine patient={patient} />
      <div className="row gap wrap">
        <h3 className="approval-title">{actionTitle(request)}</h3>
        <span className="badge">awaiting your approval</span>
        {request.rule?.label && (
          <span className="badge agent-rule" title="A require-approval rule asks for this every time, whatever Always allow says.">
            {"Always allow overridden: " + request.rule.label}
          </span>
        )}
      </div>
      {request.summary && !actionTitle(request).endsWith(request.summary.trim()) && <p className="approval-summary small muted">{request.summary}</p>}
      <AutoReviewLine review={request.auto_review} />
      {action === "settings:change" && <ChangeReview payload={payload} />}
      {payload?.review !== undefined && <DocumentReview review={payload.review} />}
      {conclusion !== null && (
        <label className="agent-conclusion">
          <span className="label">Will write to the EHR</span>
          <textarea className="input" rows={4} value={edited} onChange={(e) => setEdited(e.target.value)} />
        </label>
      )}
      {changed && (
        <div className="notice" role="alert">
          <p className="small">The text to be written to the EHR was changed. Read it again before you decide.</p>
          <div className="row gap">
            <button type="button" className="btn secondary small" onClick={() => setChanged(null)}>
              I have read the new text
            </button>
            {changed.edit !== null && (
              <button
                type="button"
                className="btn ghost small"
                onClick={() => {
                  setEdited(changed.edit!);
                  setChanged(null);
                }}
              >
                Use my edit instead
              </button>
            )}
          </div>
        </div>
      )}
      <PayloadDetail payload={payload} />
      {offer && !blocked && (
        <div className="agent-always-allow">
          <Switch
            label={patientFlavoured ? "Always allow this for all your patients — revocable in Settings" : "Always allow this — revocable in Settings"}
            checked={alwaysAllow}
            onChange={setAlwaysAllow}
          />
          {alwaysAllow && request.bot?.name && (
            <div className="row gap small" role="radiogroup" aria-label="Always allow for">
              <label>
                <input type="radio" checked={scope === "bot"} onChange={() => setScope("bot")} /> {"for " + request.bot.name}
              </label>
              <label>
                <input type="radio" checked={scope === "user"} onChange={() => setScope("user")} /> for all my bots
              </label>
            </div>
          )}
        </div>
      )}
      {stepUp && (
        <StepUpConfirm
          object={stepUpObject({ kind: "single", action })}
          onConfirm={() => void send(stepUp, true)}
          onCancel={() => setStepUp(null)}
        />
      )}
      {error && <p className="error-text" role="alert">{error}</p>}
      <div className="row gap approval-buttons">
        <button type="button" className="btn secondary small" data-action="deny" disabled={busy} onClick={() => void send("rejected", false)}>
          Deny
        </button>
        {blocked ? (
          <p className="muted small agent-clinician-only">{clinicianOnlyNote}</p>
        ) : editing ? (
          <button type="button" className="btn primary small" data-action="allow" disabled={busy || !!changed || !edited.trim()} onClick={() => allow("edit")}>
            Save &amp; file
          </button>
        ) : (
          <button type="button" className="btn primary small" data-action="allow" disabled={busy || !!changed} onClick={() => allow("approved")}>
            Allow once
          </button>
        )}
      </div>
    </article>
  );
}

export interface BatchItem {
  id: string;
  request: ApprovalRequest;
}

export interface BatchApprovalCardProps {
  items: BatchItem[];
  isStaff: boolean;
  activeId?: string | null;
  failureText?: string;
  onResolve(requestId: string, decision: Decision, options: ResolveOptions): Promise<void>;
  onApproveBatch(requestIds: string[], options: { stepUpVerified: boolean }): Promise<void>;
  /** The patient whose session asks (see the single card). */
  patient: ApprovalPatient;
}

function BatchRow({
  item,
  isStaff,
  active,
  failureText,
  onResolve,
}: {
  item: BatchItem;
  isStaff: boolean;
  active: boolean;
  failureText?: string;
  onResolve: BatchApprovalCardProps["onResolve"];
}) {
  const { id, request } = item;
  const action = request.action ?? "";
  const blocked = isStaff && isClinicianOnly(action);
  const [stepUp, setStepUp] = useState(false);
  // The same target as the card of this request on any other screen, and held by the batch too.
  const write = useClinicalWrite("approval:" + id);
  const busy = write.busy;
  const [error, setError] = useState<string | null>(null);
  const send = async (decision: Decision, verified: boolean) => {
    setError(null);
    setStepUp(false);
    const result = await write.run(() => onResolve(id, decision, verified ? { stepUpVerified: true } : {}));
    if (result.status === "failed") setError(failureText ?? errorMessage(result.error, "That decision did not go through."));
  };
  return (
    <li className={active ? "agent-batch-row active" : "agent-batch-row"} data-approval-id={id}>
      <div className="grow stack tight">
        <span className="approval-title">{actionTitle(request) || action}</span>
        {request.summary && <span className="small muted">{request.summary}</span>}
        {action === "settings:change" && <ChangeReview payload={request.payload} />}
        <PayloadDetail payload={request.payload} />
        {stepUp && (
          <StepUpConfirm object={stepUpObject({ kind: "single", action })} onConfirm={() => void send("approved", true)} onCancel={() => setStepUp(false)} />
        )}
        {error && <p className="error-text" role="alert">{error}</p>}
      </div>
      <div className="row gap">
        {blocked ? (
          <span className="badge">Needs a clinician</span>
        ) : (
          <button
            type="button"
            className="btn primary small"
            data-action="allow"
            disabled={busy}
            onClick={() => (needsStepUp(action) ? setStepUp(true) : void send("approved", false))}
          >
            Allow once
          </button>
        )}
        <button type="button" className="btn secondary small" data-action="deny" disabled={busy} onClick={() => void send("rejected", false)}>
          Deny
        </button>
      </div>
    </li>
  );
}

export function BatchApprovalCard({ items, isStaff, activeId, failureText, onResolve, onApproveBatch, patient }: BatchApprovalCardProps) {
  const allowable = items.filter((i) => !(isStaff && isClinicianOnly(i.request.action)));
  const flagged = allowable.filter((i) => needsStepUp(i.request.action)).length;
  const leftOut = allowable.length < items.length;
  const [stepUp, setStepUp] = useState(false);
  // The batch holds each request it decides: no row, and no card of one on another screen, can be
  // decided while it is in flight.
  const write = useClinicalWrite(allowable.map((i) => "approval:" + i.id));
  const busy = write.busy;
  const [error, setError] = useState<string | null>(null);

  const approve = async (verified: boolean) => {
    setError(null);
    setStepUp(false);
    const ids = allowable.map((i) => i.id);
    const result = await write.run(() => onApproveBatch(ids, { stepUpVerified: verified }));
    if (result.status === "failed") setError(errorMessage(result.error, "Could not decide the batch."));
  };

  return (
    <article className="approval-card batch card" data-tour="approval" aria-label={`${items.length} staged actions`}>
      <div className="row gap wrap">
        <h3 className="approval-title">{items.length} staged actions</h3>
        <span className="badge">awaiting your approval</span>
      </div>
      <PatientLine patient={patient} />
      <ul className="agent-batch-rows">
        {items.map((item) => (
          <BatchRow key={item.id} item={item} isStaff={isStaff} active={activeId === item.id} failureText={failureText} onResolve={onResolve} />
        ))}
      </ul>
      {allowable.length > 0 && (
        <>
          <p className="muted small">{batchNote(allowable.length, flagged)}</p>
          {stepUp && (
            <StepUpConfirm object={stepUpObject({ kind: "batch", flagged })} onConfirm={() => void approve(true)} onCancel={() => setStepUp(false)} />
          )}
          {error && <p className="error-text" role="alert">{error}</p>}
          <button
            type="button"
            className="btn primary small"
            disabled={busy}
            aria-busy={busy}
            onClick={() => (flagged > 0 ? setStepUp(true) : void approve(false))}
          >
            {(leftOut ? "Allow the other " : "Allow all ") + allowable.length}
          </button>
        </>
      )}
    </article>
  );
}
