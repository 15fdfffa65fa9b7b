import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { ApprovalCard, ApprovalsSection, BatchApprovalCard, knownPatient, useAgentSession, type AgentSession, type ListedRequest } from "../agentSession";
import { teamRole } from "../state/stores";
import { useSessionStore } from "../state/sessionStore";
import { useClinicalWrite } from "../ui/useClinicalWrite";
import type { Review } from "./types";

export const medicationSafetyRequest =
  "Check this patient's current medications for interactions, duplications and safety issues, citing the chart evidence for each finding.";
export const recentChangesRequest = "Summarise this patient's recent results, notes and medication changes since the last review.";

const reviewingPhases = ["acquiring", "reasoning"];
const doneReviewPhases = ["awaiting_approval", "complete", "partial"];

function TranscriptLine({ item, onShowReview }: { item: AgentSession["items"][number]; onShowReview(): void }) {
  if (item.kind === "user") return <p className="pw-msg user">{item.text}</p>;
  if (item.kind === "card")
    return (
      <div className="notice pw-card" role="note">
        <strong>{item.title}</strong>
        {item.body && <p>{item.body}</p>}
        {item.bullets.length > 0 && (
          <ul>
            {item.bullets.map((b, i) => (
              <li key={i}>{b}</li>
            ))}
          </ul>
        )}
        {item.linkLabel && (
          <button type="button" className="btn ghost small" onClick={onShowReview}>
            {item.linkLabel}
          </button>
        )}
      </div>
    );
  if (item.kind === "approval_resolved") return <p className="muted small">{item.summary}</p>;
  if (item.kind === "event" && item.event.type === "text" && typeof item.event.text === "string") return <p className="pw-msg assistant">{item.event.text}</p>;
  return null;
}

export interface TranscriptLinks {
  reviewProposedActions(): void;
  viewReviewPanel(): void;
}

/** What the conversation hands a richer message box (the shared one with its mention picker). */
export interface ComposerSlot {
  text: string;
  onText(text: string): void;
  busy: boolean;
  queued: boolean;
  running: boolean;
  /** The chart's patient: mentioning another patient is refused. */
  patient: { id: string; name: string | null };
  label: string;
  placeholder: string;
  /** What the box writes to: its sends and the quick actions go one at a time for it. */
  writeTarget: string;
  /** False when the message was not sent, so the box can take it back; `key` as the write's. */
  onSend(text: string, key?: string): Promise<boolean> | void;
}

export interface PatientConversationProps {
  review: Review;
  mode: string;
  /** Three suggested requests for this patient; the team workspace's daily pick fills them. */
  suggestions?: string[];
  onReviewPatient(): void;
  onShowReview(): void;
  onShowActions(): void;
  /**
   * Lets the session screen's full transcript replace the plain lines; its "Review the proposed
   * actions" and "View the full review panel" links call these.
   */
  renderTranscript?: (session: AgentSession, links: TranscriptLinks) => ReactNode;
  /** Replaces the plain message box, such as with the shared one that offers mentions. */
  renderComposer?: (slot: ComposerSlot) => ReactNode;
}

/** The conversation bound to one patient; its session starts with the first message. */
export function PatientConversation({
  review,
  mode,
  suggestions = [],
  onReviewPatient,
  onShowReview,
  onShowActions,
  renderTranscript,
  renderComposer,
}: PatientConversationProps) {
  const patient = review.patient;
  const session = useAgentSession(null, false, patient.id, mode);
  const [text, setText] = useState("");
  const user = useSessionStore((s) => s.user);
  const isStaff = teamRole(user).isStaff;
  const firstName = patient.full_name?.trim().split(/\s+/)[0] || "this patient";

  // The card comes once per review, when it leaves the reading phases.
  const lastPhase = useRef<{ id: string; phase: string } | null>(null);
  useEffect(() => {
    const previous = lastPhase.current;
    lastPhase.current = { id: review.review_id, phase: review.phase };
    if (!previous || previous.id !== review.review_id) return;
    if (reviewingPhases.includes(previous.phase) && doneReviewPhases.includes(review.phase)) {
      const bullets = [...(review.urgent_issues ?? []), ...(review.unresolved_loops ?? [])].slice(0, 3).map((i) => i.title);
      session.postCard({ title: "Review complete", body: review.headline ?? "", bullets, linkLabel: "View the full review panel" });
    }
  }, [review, session]);

  // The conversation's messages go one at a time, from the box and the quick actions alike.
  const writeTarget = "patient:" + patient.id;
  const cardPatient = knownPatient(patient.id, patient.full_name, true);
  const write = useClinicalWrite("message:" + writeTarget);
  const sendOrThrow = async (prompt: string, key: string) => {
    if (!(await session.send(prompt, key))) throw new Error("not sent");
  };
  // Typed text leaves the box while it goes and comes back (before anything typed since) if it
  // does not; a quick action leaves the box as it is and, failing, puts its request in it, so the
  // line "It is back in the message box" holds for both and nothing typed is lost.
  const submit = (value: string) => {
    const prompt = value.trim();
    if (!prompt) return;
    void write.run((key) => sendOrThrow(prompt, key), { text: prompt, clear: () => setText(""), restore: (merge) => setText((t) => merge(t)) }, prompt);
  };
  const quick = (prompt: string) => {
    void write.run((key) => sendOrThrow(prompt, key), { text: prompt, restore: (merge) => setText((t) => merge(t)) }, prompt);
  };
  const busy = session.busy || write.busy;
  const pending = Object.entries(session.pendingApprovals).map(([id, request]) => ({ id, request }));
  const sessionId = session.sessionId;
  const drawn = session.pendingApprovals;
  const includeListed = useCallback((r: ListedRequest) => !!sessionId && r.sessionId === sessionId && !(r.id in drawn), [sessionId, drawn]);
  const label = "Message about this patient";
  const placeholder = `Ask about ${patient.full_name}, or delegate work on this chart…`;

  return (
    <section className="pw-section" aria-label="Conversation">
      <h2>Ask Quorval about {firstName}</h2>
      {session.bindingUnsupported && (
        <p className="notice" role="alert">
          Quorval could not link this conversation to the patient's chart — replies here do NOT use this patient's record.
        </p>
      )}
      <div className="row gap wrap">
        <button type="button" className="btn secondary small" onClick={onReviewPatient}>
          Review this patient
        </button>
        <button type="button" className="btn secondary small" disabled={busy} onClick={() => quick(medicationSafetyRequest)}>
          Check medication safety
        </button>
        <button type="button" className="btn secondary small" disabled={busy} onClick={() => quick(recentChangesRequest)}>
          What changed recently?
        </button>
        {suggestions.slice(0, 3).map((s) => (
          <button key={s} type="button" className="btn ghost small" onClick={() => setText(s)}>
            {s}
          </button>
        ))}
      </div>
      <div className="pw-transcript" role="log" aria-label="Patient conversation">
        {renderTranscript
          ? renderTranscript(session, { reviewProposedActions: onShowActions, viewReviewPanel: onShowReview })
          : session.items.map((item) => <TranscriptLine key={item.id} item={item} onShowReview={onShowReview} />)}
        {pending.length > 1 ? (
          <BatchApprovalCard
            items={pending}
            isStaff={isStaff}
            onResolve={(id, d, o) => session.resolveApproval(id, d, o)}
            onApproveBatch={(ids, o) => session.approveAll(ids, o)}
            patient={cardPatient}
          />
        ) : (
          pending.map((p) => (
            <ApprovalCard key={p.id} requestId={p.id} request={p.request} isStaff={isStaff} patient={cardPatient} onResolve={(d, o) => session.resolveApproval(p.id, d, o)} />
          ))
        )}
        {/* The listed approvals of this conversation's session that it has not drawn itself: never
            another session's, and never a twin of a card above. */}
        <ApprovalsSection include={includeListed} patient={cardPatient} labelled />
        {session.status === "running" && <p className="muted small">Quorval is working…</p>}
        {session.error && (
          <p className="error-text" role="alert">
            {session.error}
          </p>
        )}
      </div>
      {renderComposer ? (
        renderComposer({
          text,
          onText: setText,
          busy: session.busy,
          queued: session.queued,
          running: session.status === "running",
          patient: { id: patient.id, name: patient.full_name ?? null },
          label,
          placeholder,
          writeTarget,
          // The richer box runs its own write on the same target: it clears and restores itself.
          onSend: (value, key) => session.send(value.trim(), key),
        })
      ) : (
        <div className="row gap">
          <textarea
            className="input grow"
            aria-label={label}
            rows={2}
            placeholder={placeholder}
            value={text}
            onChange={(e) => setText(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter" && !e.shiftKey) {
                e.preventDefault();
                submit(text);
              }
            }}
          />
          <button type="button" className="btn primary small" disabled={busy || !text.trim()} aria-busy={write.busy} onClick={() => submit(text)}>
            Send
          </button>
        </div>
      )}
    </section>
  );
}
