import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { useLocation, useNavigate, useParams } from "react-router";
import { teamRole } from "../app/stores";
import { useSessionStore } from "../session/sessionStore";
import { ApprovalCard, BatchApprovalCard } from "./ApprovalCards";
import { BloodReviewPanel } from "./BloodReviewPanel";
import { actionTitle } from "./approvals";
import { currentWorkflowStep, repairedErrorText, statusLabel, type TranscriptItem } from "./transcript";
import { useAgentSession, type AgentSession } from "./useAgentSession";
import "./agent.css";

interface RouteState {
  initialPrompt?: string;
  freshlyCreated?: boolean;
  patientId?: string;
  mode?: string;
  workflowRunId?: string;
  workflowId?: string;
  [key: string]: unknown;
}

function eventText(item: Extract<TranscriptItem, { kind: "event" }>): string | null {
  const e = item.event;
  const text = typeof e.text === "string" ? e.text : null;
  switch (e.type) {
    case "text":
      return text;
    case "done":
      return text ?? (typeof e.result === "string" ? e.result : null);
    case "error":
      if (item.repaired) return repairedErrorText;
      return (typeof e.message === "string" && e.message) || text || "The run hit an error.";
    case "cancelled":
      return "Stopped at your request.";
    case "screen_capture_requested":
      return "Looking at your screen… (you approved this)";
    default:
      return null;
  }
}

function Item({ item, previousText }: { item: TranscriptItem; previousText: string | null }) {
  if (item.kind === "user")
    return (
      <div className="msg user" data-kind="user">
        {item.speaker && item.speaker.kind !== "user" && <span className="small muted">{item.speaker.name}</span>}
        <p>{item.text}</p>
      </div>
    );
  if (item.kind === "approval_resolved")
    return (
      <p className="small muted" data-kind="approval_resolved">
        {(item.decision === "rejected" ? "Denied: " : "Allowed: ") + actionTitle({ action: item.action, summary: item.summary })}
        {item.note ? " — " + item.note : ""}
      </p>
    );
  if (item.kind === "card")
    return (
      <div className="transcript-notice" data-kind="card">
        <p className="approval-title">{item.title}</p>
        <p className="small">{item.body}</p>
        {item.bullets.length > 0 && (
          <ul className="small">
            {item.bullets.map((b, i) => (
              <li key={i}>{b}</li>
            ))}
          </ul>
        )}
      </div>
    );
  const text = eventText(item);
  // A final result that repeats the message before it is shown once.
  if (text === null || (item.event.type === "done" && text === previousText)) return null;
  return (
    <div className={item.event.type === "error" && !item.repaired ? "msg assistant error-text" : "msg assistant"} data-kind={item.event.type}>
      {item.speaker?.kind === "bot" && <span className="small muted">{item.speaker.name}</span>}
      <p>{text}</p>
    </div>
  );
}

function Transcript({ session }: { session: AgentSession }) {
  const user = useSessionStore((s) => s.user);
  const isStaff = teamRole(user).isStaff;
  const pending = Object.entries(session.pendingApprovals).map(([id, request]) => ({ id, request }));
  const step = currentWorkflowStep(session.items);
  let previousText: string | null = null;
  const rendered = session.items.map((item) => {
    const node = <Item key={item.id} item={item} previousText={previousText} />;
    if (item.kind === "event" && item.event.type === "text" && typeof item.event.text === "string") previousText = item.event.text;
    return node;
  });
  return (
    <div className="transcript" aria-label="Conversation" role="log">
      {rendered}
      {pending.length > 1 ? (
        <BatchApprovalCard
          items={pending}
          isStaff={isStaff}
          onResolve={(id, decision, options) => session.resolveApproval(id, decision, options)}
          onApproveBatch={(ids, options) => session.approveAll(ids, options)}
        />
      ) : (
        pending.map((p) => (
          <ApprovalCard
            key={p.id}
            requestId={p.id}
            request={p.request}
            isStaff={isStaff}
            onResolve={(decision, options) => session.resolveApproval(p.id, decision, options)}
          />
        ))
      )}
      {(session.status === "running" || pending.length > 0) && (
        <p className="muted small working-line">
          {pending.length > 0
            ? "Quorval is waiting for your decision…"
            : step
              ? `Step ${step.index} of ${step.total} · ${step.title ?? ""}…`
              : "Quorval is working…"}
          {session.connection === "reconnecting" ? " · Reconnecting to live updates" : ""}
        </p>
      )}
      {session.status === "failed" && <p className="muted small">The run stopped without completing.</p>}
      {session.error && (
        <p className="error-text" role="alert">
          {session.error}
        </p>
      )}
    </div>
  );
}

function Composer({ session }: { session: AgentSession }) {
  const [text, setText] = useState("");
  const running = session.status === "running";
  const submit = (guide: boolean) => {
    const value = text;
    if (!value.trim()) return;
    setText("");
    void (guide ? session.steer(value) : session.send(value));
  };
  const onKey = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key === "Enter" && !e.shiftKey) {
      e.preventDefault();
      submit(false);
    }
  };
  return (
    <div className="composer">
      <textarea
        className="input"
        aria-label="Message"
        placeholder="Reply to Quorval…"
        rows={2}
        value={text}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={onKey}
      />
      <p className="muted small">
        {session.queued ? "Held until the step running now finishes — it goes next." : "You can stop the task at any time."}
      </p>
      <div className="row gap">
        {running && (
          <button type="button" className="btn secondary small" disabled={session.busy || !text.trim()} onClick={() => submit(true)}>
            Guide current task
          </button>
        )}
        <button type="button" className="btn primary small" disabled={session.busy || !text.trim()} onClick={() => submit(false)}>
          Send
        </button>
      </div>
    </div>
  );
}

function SessionBody({ sessionId, state }: { sessionId: string; state: RouteState | null }) {
  const session = useAgentSession(sessionId, !!state?.freshlyCreated, state?.patientId ?? null, state?.mode ?? null, {
    workflowRunId: state?.workflowRunId ?? null,
    workflowId: state?.workflowId ?? null,
  });
  const navigate = useNavigate();
  const location = useLocation();
  const sentInitial = useRef(false);

  useEffect(() => {
    if (sentInitial.current || !session.ready || !state?.freshlyCreated || typeof state.initialPrompt !== "string") return;
    sentInitial.current = true;
    void session.send(state.initialPrompt);
    const { initialPrompt: _p, freshlyCreated: _f, ...rest } = state;
    void _p;
    void _f;
    navigate(location.pathname + location.search, { replace: true, state: rest });
  }, [session, state, navigate, location.pathname, location.search]);

  // The panel opens by itself the first time a review becomes known.
  const [panelOpen, setPanelOpen] = useState(false);
  const knownReview = useRef<string | null>(null);
  const reviewId = session.bloodReview?.reviewId ?? null;
  useEffect(() => {
    if (reviewId && knownReview.current !== reviewId) {
      knownReview.current = reviewId;
      setPanelOpen(true);
    }
  }, [reviewId]);

  const step = currentWorkflowStep(session.items);
  const title = session.selectedSkill?.name || "Quorval session";
  return (
    <section className="session-view" aria-label={title}>
      <header className="row gap wrap session-head">
        <h1 className="display grow">{title}</h1>
        <span className={session.status === "running" ? "badge status running" : "badge status"} data-testid="session-status">
          {statusLabel(session.status, step)}
        </span>
        {session.bloodReview && (
          <button type="button" className="btn ghost small" aria-pressed={panelOpen} onClick={() => setPanelOpen(!panelOpen)}>
            Blood review
          </button>
        )}
        {session.status === "running" && (
          <button
            type="button"
            className="btn secondary small"
            disabled={session.stoppingRun}
            title={session.workflowRunId ? "Stop after the step running now — anything already started still reports what it did" : undefined}
            onClick={() => void session.stop()}
          >
            {session.stoppingRun ? "Stopping after this step…" : "Stop"}
          </button>
        )}
      </header>
      {panelOpen && session.bloodReview && session.sessionId && (
        <BloodReviewPanel
          sessionId={session.sessionId}
          review={session.bloodReview}
          onDismiss={session.dismissBloodReview}
          onClose={() => setPanelOpen(false)}
        />
      )}
      {!session.ready ? <p className="muted">Loading…</p> : <Transcript session={session} />}
      <Composer session={session} />
    </section>
  );
}

/** The route of one agent session; a new id mounts a fresh view. */
export function SessionView() {
  const { sessionId = "" } = useParams();
  const location = useLocation();
  return <SessionBody key={sessionId} sessionId={sessionId} state={(location.state as RouteState | null) ?? null} />;
}
