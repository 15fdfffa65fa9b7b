import { useEffect, useImperativeHandle, useMemo, useRef, useState, type ReactNode, type Ref } from "react";
import { ApprovalCard, BatchApprovalCard, WithSessionPatient, type ApprovalPatient, actionTitle, type Decision, type ResolveOptions, type PendingApprovals, currentWorkflowStep, repairedErrorText, type SessionEvent, type TranscriptItem } from "../agentSession";
import { isContinuationMessage, NativeHandoffCard } from "../liveView";
import { HandoverCard } from "../rooms";
import { BriefingEventCard, RoutineRunEventCard, SkillReplayEventCard } from "./TeamEventCards";
import { useSessionStore } from "../state/sessionStore";
import { callCards } from "./cards";
import { PhoneCallCard, TeammateAddedCard } from "./TeamStrip";
import { answeredQuestions, buildRows, resultOutcome, splitQuote, stepLabel, workflowText, type Row, type StepRow } from "./rules";
import "./sessionScreen.css";
import { formatBytes, formatWhen } from "../ui/format";
import { VirtualList, type VirtualListHandle } from "../ui/VirtualList";
import { useClinicalWrite } from "../ui/useClinicalWrite";
import { writeClipboard } from "../ui/clipboard";
import { markdownClipboard } from "../ui/markdownClipboard";

const str = (v: unknown): string | null => (typeof v === "string" && v ? v : null);

/** Internal stop texts of the service read as plain sentences. */
const stopTexts: Record<string, string> = {
  loop_guard_stop: "I couldn’t finish this step. I’ve stopped to avoid repeating actions. Please check the open record before continuing.",
};

const secureStages: Record<string, string> = {
  method_selected: "Sign-in method selected",
  email_submitted: "Email submitted securely",
  credentials_submitted: "Sign-in details submitted securely",
  fields_filled: "Sign-in fields filled securely",
  login_saved: "Login saved to your encrypted vault",
};

function formatSize(bytes: unknown): string {
  const size = formatBytes(bytes);
  return size ? ` (${size})` : "";
}

/** The plain text an event shows, or null when it is drawn as a card or not at all. */
export function eventLine(item: Extract<TranscriptItem, { kind: "event" }>): string | null {
  const e = item.event;
  const text = str(e.text);
  switch (e.type) {
    case "text":
      return text ? (stopTexts[text] ?? text) : null;
    case "done": {
      const r = str(e.result) ?? text;
      return r ? (stopTexts[r] ?? r) : null;
    }
    case "error":
      if (item.repaired) return repairedErrorText;
      return str(e.message) ?? text ?? "The run hit an error.";
    case "cancelled":
      return "Stopped at your request.";
    case "screen_capture_requested":
      return "Looking at your screen… (you approved this)";
    case "screen_observed": {
      if (e.matched === false) return "Screen showed a different patient — content was NOT read into this chat";
      if (e.matched === undefined || e.matched === null) return "Patient unverified — content read with caution";
      const title = str(e.window_title);
      const app = str(e.app_name) ?? str(e.application);
      return "Quorval looked at your screen" + (title ? " — " + title + (app ? " (" + app + ")" : "") : "");
    }
    case "browser_secure_entry":
      return secureStages[String(e.stage)] ?? null;
    case "browser_download": {
      const name = str(e.filename) ?? str(e.file_name);
      if (e.status === "failed" || e.error) return "A download failed" + (name ? " — " + name : "") + (str(e.error) ? ": " + e.error : "");
      return "The page downloaded " + (name ?? "a file") + formatSize(e.size) + " — saved into the session workspace";
    }
    default:
      return workflowText(e);
  }
}

/** The searchable text of each row: what the reader sees of it, a repeated final result not counted. */
export function shownTexts(rows: Row[]): string[] {
  let previousText: string | null = null;
  return rows.map((row) => {
    if (row.kind !== "item") return "";
    const item = row.item;
    if (item.kind === "user") return item.text;
    if (item.kind === "card") return item.title + " " + item.body;
    if (item.kind !== "event") return "";
    if (item.event.type === "question") return str(item.event.question) ?? str(item.event.text) ?? "";
    const text = eventLine(item);
    if (text === null || (item.event.type === "done" && text === previousText)) return "";
    if (item.event.type === "text") previousText = text;
    return text;
  });
}

const rowKey = (row: Row): string => (row.kind === "item" ? row.item.id : row.id);

export interface MessageActions {
  pinned(text: string): boolean;
  togglePin(text: string): void;
  onReply?(text: string): void;
}

function speakable(): boolean {
  return typeof window !== "undefined" && "speechSynthesis" in window && typeof SpeechSynthesisUtterance !== "undefined";
}

function ActionsBar({ text, at, actions, latest }: { text: string; at: string; actions: MessageActions; latest: boolean }) {
  const [copied, setCopied] = useState(false);
  const [reading, setReading] = useState(false);
  useEffect(() => {
    if (!copied) return;
    const t = setTimeout(() => setCopied(false), 1600);
    return () => clearTimeout(t);
  }, [copied]);
  const pinned = actions.pinned(text);
  const read = () => {
    const synth = window.speechSynthesis;
    if (reading) {
      synth.cancel();
      setReading(false);
      return;
    }
    synth.cancel();
    const u = new SpeechSynthesisUtterance(text);
    u.onend = () => setReading(false);
    u.onerror = () => setReading(false);
    setReading(true);
    synth.speak(u);
  };
  const time = new Date(at);
  return (
    <div className={latest ? "session-msg-actions latest" : "session-msg-actions"}>
      <button
        type="button"
        className="btn ghost tiny"
        onClick={() => void writeClipboard(markdownClipboard(text)).then(() => setCopied(true), () => undefined)}
      >
        {copied ? "Copied" : "Copy message"}
      </button>
      {actions.onReply && (
        <button type="button" className="btn ghost tiny" onClick={() => actions.onReply?.(text)}>
          Reply to this message
        </button>
      )}
      <button type="button" className="btn ghost tiny" onClick={() => actions.togglePin(text)}>
        {pinned ? "Unpin message" : "Pin message"}
      </button>
      {speakable() && (
        <button type="button" className="btn ghost tiny" onClick={read}>
          {reading ? "Stop reading" : "Read aloud"}
        </button>
      )}
      {!Number.isNaN(time.getTime()) && (
        <time className="muted tiny" dateTime={at}>
          {formatWhen(time, "time")}
        </time>
      )}
    </div>
  );
}

/** What was typed into a card's field, kept while its row is scrolled out of the page and back. */
type Drafts = Map<string, string>;

function QuestionCard({
  id,
  event,
  answered,
  held,
  drafts,
  onAnswer,
}: {
  id: string;
  event: SessionEvent;
  answered: boolean;
  held?: readonly string[];
  drafts: Drafts;
  onAnswer?(text: string): Promise<unknown> | void;
  /** Answers queued by the screen to go later (a teammate's thread while it waits on a decision). */
  heldAnswers?: readonly string[];
}) {
  // The answer given here; while it waits in the thread's queue the card offers nothing more, so
  // the question is not answered twice (or both ways).
  const [given, setGiven] = useState<string | null>(null);
  const [free, setFreeState] = useState(() => drafts.get(id) ?? "");
  const latest = useRef(free);
  latest.current = free;
  const setFree = (v: string) => {
    latest.current = v;
    setFreeState(v);
    if (v) drafts.set(id, v);
    else drafts.delete(id);
  };
  const write = useClinicalWrite("answer:" + id);
  // An answer that did not go through comes back to its field (a false answer counts as not sent).
  const answer = (text: string, typed: boolean) =>
    void write.run(
      async () => {
        if ((await onAnswer?.(text)) === false) throw new Error("not sent");
        setGiven(text);
      },
      typed ? { text, clear: () => setFree(""), restore: (merge) => setFree(merge(latest.current)) } : undefined,
    );
  const options = (Array.isArray(event.options) ? event.options : [])
    .map((o) => (typeof o === "string" ? o : str((o as { label?: unknown })?.label)))
    .filter((o): o is string => !!o);
  const speaker = str((event.speaker as { name?: unknown } | undefined)?.name) ?? "Quorval";
  return (
    <div className="session-question-card" data-kind="question" data-needs-you={answered || (given !== null && held?.includes(given)) ? undefined : ""}>
      <p className="small muted">{speaker} asks</p>
      <p>{str(event.question) ?? str(event.text) ?? "Can you help with the next step?"}</p>
      {answered ? (
        <p className="small muted">Answered.</p>
      ) : given !== null && held?.includes(given) ? (
        <p className="small muted">{`Your answer “${given}” is queued — it goes when this step finishes.`}</p>
      ) : (
        <>
          {options.length > 0 && (
            <div className="row gap wrap">
              {options.map((o) => (
                <button key={o} type="button" className="btn secondary small" disabled={write.busy} onClick={() => answer(o, false)}>
                  {o}
                </button>
              ))}
            </div>
          )}
          <form
            className="row gap"
            onSubmit={(ev) => {
              ev.preventDefault();
              if (!free.trim() || write.busy) return;
              answer(free.trim(), true);
            }}
          >
            <input
              className="input grow"
              aria-label="Your answer"
              placeholder={options.length ? "Or write your own answer…" : "Your answer…"}
              value={free}
              onChange={(e) => setFree(e.target.value)}
            />
            <button type="submit" className="btn primary small" disabled={!free.trim() || write.busy}>
              {write.busy ? "Sending…" : "Answer"}
            </button>
          </form>
        </>
      )}
    </div>
  );
}

function Step({ step, onLink }: { step: StepRow; onLink?(link: string): void }) {
  const outcome = step.result ? resultOutcome(step.result) : null;
  return (
    <div className="session-step-row" data-kind="step">
      <span className={step.result ? "dot tone-ok" : "dot tone-muted"} aria-hidden />
      <span className="small">{stepLabel(step.call, !!step.result)}</span>
      {outcome && <span className="small warn-text"> · {outcome}</span>}
      {step.link &&
        (onLink ? (
          <>
            {" · "}
            <button type="button" className="btn ghost tiny link-text" onClick={() => onLink(step.link!)}>
              {step.link}
            </button>
          </>
        ) : (
          <span className="small link-text"> · {step.link}</span>
        ))}
    </div>
  );
}

function WorkLog({ steps, open, setOpen, onLink }: { steps: StepRow[]; open: boolean; setOpen(open: boolean): void; onLink?(link: string): void }) {
  return (
    <div className="work-log">
      <button type="button" className="btn ghost tiny" aria-expanded={open} onClick={() => setOpen(!open)}>
        Work log · {steps.length}
      </button>
      {open && steps.map((s) => <Step key={s.id} step={s} onLink={onLink} />)}
    </div>
  );
}

export interface SessionTranscriptProps {
  sessionId: string | null;
  items: TranscriptItem[];
  pendingApprovals: PendingApprovals;
  status: string;
  busy: boolean;
  error: string | null;
  reconnecting?: boolean;
  isStaff: boolean;
  onResolve(requestId: string, decision: Decision, options?: ResolveOptions): Promise<void>;
  onApproveAll(ids: string[], options?: { stepUpVerified?: boolean }): Promise<void>;
  onAnswer?(text: string): Promise<unknown> | void;
  /** Answers queued by the screen to go later (a teammate's thread while it waits on a decision). */
  heldAnswers?: readonly string[];
  /** The session's bound patient, named on its approval cards (read from the session when not given). */
  patient?: ApprovalPatient;
  onReply?(text: string): void;
  onResumed?(): void;
  /** Pins of this session (message texts). */
  pins?: string[];
  onTogglePin?(text: string): void;
  /** The find bar's current match, to mark it. */
  highlight?: { rowIndex: number } | null;
  workingLabel?: string;
  waitingLabel?: string;
  /** Another screen draws an event its own way; return undefined to keep the default. */
  renderEvent?(item: Extract<TranscriptItem, { kind: "event" }>): ReactNode | undefined;
  /** A card's link (its `linkLabel`) was followed. */
  onCardLink?(): void;
  /** A step's link ("Review the proposed actions", …) was followed; without it the link is only named. */
  onStepLink?(link: string): void;
  /** Drawn after the items: the letter reviews and the service's browser of a browser task. */
  extra?: ReactNode;
  handle?: Ref<SessionTranscriptHandle>;
  /** The reader jumped to a row (a pin, a find, a key): a screen following the latest stops. */
  onJump?(): void;
}

export interface SessionTranscriptHandle {
  /** Brings row `rowIndex` (of `buildRows`) into view, rendering it first, and focuses it when asked. */
  reveal(rowIndex: number, options?: { focus?: boolean }): void;
}

/**
 * The shared transcript: messages, steps, cards, approvals and the working line. A session of
 * hundreds of steps renders only the rows near the view, each measured as drawn; the screen's own
 * find and jumps reach the others through `handle`.
 */
export function SessionTranscript(props: SessionTranscriptProps) {
  const { items, pendingApprovals, status, error } = props;
  const rows = useMemo(() => buildRows(items), [items]);
  const userId = useSessionStore((st) => st.user?.id);
  const events = useMemo(() => items.flatMap((i) => (i.kind === "event" ? [i.event] : [])), [items]);
  const answered = useMemo(() => answeredQuestions(items), [items]);
  const calls = useMemo(() => callCards(items), [items]);
  // A row's own state outlives the row leaving the page: an open work log, an answer being typed.
  const [openLogs, setOpenLogs] = useState<ReadonlySet<string>>(() => new Set());
  const [drafts] = useState<Drafts>(() => new Map());
  const list = useRef<VirtualListHandle>(null);
  const pending = Object.entries(pendingApprovals).map(([id, request]) => ({ id, request }));
  const step = currentWorkflowStep(items);
  const pins = props.pins ?? [];
  const actions: MessageActions = {
    pinned: (t) => pins.includes(t),
    togglePin: (t) => props.onTogglePin?.(t),
    onReply: props.onReply,
  };
  const lastMessage = (() => {
    for (let i = rows.length - 1; i >= 0; i--) {
      const r = rows[i];
      if (r.kind === "item" && (r.item.kind === "user" || (r.item.kind === "event" && (r.item.event.type === "text" || r.item.event.type === "done"))))
        return i;
    }
    return -1;
  })();
  let previousText: string | null = null;

  const rendered = rows.map((row, index) => {
    if (row.kind === "step") return <Step key={row.id} step={row} onLink={props.onStepLink} />;
    if (row.kind === "worklog")
      return (
        <WorkLog
          key={row.id}
          steps={row.steps}
          open={openLogs.has(row.id)}
          setOpen={(open) =>
            setOpenLogs((s) => {
              const next = new Set(s);
              if (open) next.add(row.id);
              else next.delete(row.id);
              return next;
            })
          }
          onLink={props.onStepLink}
        />
      );
    const item = row.item;
    if (item.kind === "user") {
      // The fixed request to reopen a restored browser reads as the button that sent it.
      const { quote, body } = isContinuationMessage(item.text) ? { quote: null, body: "Continue task" } : splitQuote(item.text);
      return (
        <div key={item.id} className="session-msg user" data-kind="user">
          {item.speaker && item.speaker.kind !== "user" && <span className="small muted">{item.speaker.name}</span>}
          {quote !== null && <blockquote className="session-msg-quote small">{quote}</blockquote>}
          <p>{body}</p>
          {/* A message the service has not answered for yet does not look sent. */}
          {item.local && props.busy && <p className="small muted">Sending…</p>}
          <ActionsBar text={item.text} at={item.at} actions={actions} latest={index === lastMessage} />
        </div>
      );
    }
    if (item.kind === "approval_resolved")
      return (
        <p key={item.id} className="small muted" data-kind="approval_resolved">
          {(item.decision === "rejected" ? "Denied: " : "Allowed: ") + actionTitle({ action: item.action, summary: item.summary })}
          {item.note ? " — " + item.note : ""}
        </p>
      );
    if (item.kind === "card")
      return (
        <div key={item.id} className="session-transcript-notice" data-kind="card">
          <p className="approval-title">{item.title}</p>
          <p className="small">{item.body}</p>
          {item.bullets.length > 0 && (
            <ul className="small">
              {item.bullets.map((b, i) => (
                <li key={i}>{b}</li>
              ))}
            </ul>
          )}
          {item.linkLabel && props.onCardLink && (
            <button type="button" className="btn ghost small" onClick={props.onCardLink}>
              {item.linkLabel}
            </button>
          )}
        </div>
      );
    const custom = props.renderEvent?.(item);
    if (custom !== undefined) return custom === null ? null : <div key={item.id}>{custom}</div>;
    const e = item.event;
    if (e.type === "question")
      return <QuestionCard key={item.id} id={item.id} event={e} answered={answered.has(item.id)} held={props.heldAnswers} drafts={drafts} onAnswer={props.onAnswer} />;
    if (e.type === "teammate_added") {
      const bot = (e.bot ?? e.teammate ?? {}) as { id?: unknown; name?: unknown; title?: unknown };
      return (
        <TeammateAddedCard
          key={item.id}
          botId={str(bot.id) ?? str(e.bot_id)}
          name={str(bot.name) ?? str(e.name) ?? "A teammate"}
          title={str(bot.title) ?? str(e.title)}
        />
      );
    }
    if (e.type === "phone_call_update") {
      const card = calls.get(String(e.call_id ?? ""));
      return card && card.itemId === item.id ? <PhoneCallCard key={item.id} card={card} /> : null;
    }
    if (e.type === "native_handoff_ready" && props.sessionId) {
      const handoffId = str(e.handoff_id);
      const reviewId = str(e.review_id);
      const patientId = str(e.patient_id);
      if (handoffId && reviewId && patientId)
        return (
          <NativeHandoffCard
            key={item.id}
            sessionId={props.sessionId}
            handoffId={handoffId}
            reviewId={reviewId}
            patientId={patientId}
            onResumed={props.onResumed}
          />
        );
      return null;
    }
    if (e.type === "workflow_step_started") {
      const index = e.index ?? e.step_index;
      const total = e.total ?? e.step_count;
      return (
        <p key={item.id} className="step-badge small" data-kind="workflow_step_started">
          <span className="badge">
            {String(index)} of {String(total)}
          </span>{" "}
          {e.dry_run === true ? "Rehearsal" : (str(e.title) ?? "")}
        </p>
      );
    }
    if (e.type === "practice_briefing") return <BriefingEventCard key={item.id} event={e} />;
    if (e.type === "routine_run") return <RoutineRunEventCard key={item.id} event={e} />;
    if (e.type === "skill_replay_progress") return <SkillReplayEventCard key={item.id} event={e} />;
    if (e.type === "delegation_started" || e.type === "delegation_finished") {
      const lead = str((e.lead as { name?: unknown } | undefined)?.name) ?? str(e.lead_name) ?? undefined;
      return <HandoverCard key={item.id} event={e} events={events} userId={userId} byName={lead} />;
    }
    const text = eventLine(item);
    // A final result that repeats the message before it is shown once.
    if (text === null || (e.type === "done" && text === previousText)) return null;
    if (e.type === "text") previousText = text;
    const message = e.type === "text" || e.type === "done";
    return (
      <div
        key={item.id}
        className={e.type === "error" && !item.repaired ? "session-msg assistant error-text" : message ? "session-msg assistant" : "transcript-line small muted"}
        data-kind={e.type}
      >
        {item.speaker?.kind === "bot" && message && <span className="small muted">{item.speaker.name}</span>}
        <p>{text}</p>
        {message && <ActionsBar text={text} at={item.at} actions={actions} latest={index === lastMessage} />}
      </div>
    );
  });

  // Only the rows that draw something are in the list, so each one's place in it is a place a reader can reach.
  const shown: number[] = [];
  rendered.forEach((node, index) => {
    if (node !== null) shown.push(index);
  });
  const place = new Map(shown.map((rowIndex, at) => [rowIndex, at]));
  const reveal = (rowIndex: number, options?: { focus?: boolean }) => {
    const at = place.get(rowIndex);
    if (at === undefined) return;
    list.current?.reveal(at, options);
  };
  const revealRef = useRef(reveal);
  revealRef.current = reveal;
  useImperativeHandle(props.handle, () => ({ reveal: (rowIndex, options) => revealRef.current(rowIndex, options) }), []);
  const highlighted = props.highlight?.rowIndex ?? null;
  useEffect(() => {
    if (highlighted !== null) revealRef.current(highlighted);
  }, [highlighted]);

  return (
    <div className="session-transcript" aria-label="Conversation" role="log">
      <VirtualList
        handle={list}
        label="Session events"
        className="session-rows"
        count={shown.length}
        estimateSize={56}
        gap={10}
        rowKey={(at) => rowKey(rows[shown[at]])}
        onMove={props.onJump}
        renderRow={(at) => (
          <div className={shown[at] === highlighted ? "session-row session-find-current" : "session-row"} data-row={shown[at]}>
            {rendered[shown[at]]}
          </div>
        )}
      />
      {props.extra}
      {pending.length > 0 && (
        <WithSessionPatient sessionId={props.sessionId ?? ""} known={props.patient}>
          {(patient) =>
            pending.length > 1 ? (
              <BatchApprovalCard
                items={pending}
                isStaff={props.isStaff}
                onResolve={(id, decision, options) => props.onResolve(id, decision, options)}
                onApproveBatch={(ids, options) => props.onApproveAll(ids, options)}
                patient={patient}
              />
            ) : (
              pending.map((p) => (
                <ApprovalCard
                  key={p.id}
                  requestId={p.id}
                  request={p.request}
                  isStaff={props.isStaff}
                  patient={patient}
                  onResolve={(decision, options) => props.onResolve(p.id, decision, options)}
                />
              ))
            )
          }
        </WithSessionPatient>
      )}
      {(status === "running" || pending.length > 0) && (
        <p className="muted small working-line">
          {pending.length > 0
            ? (props.waitingLabel ?? "Quorval is waiting for your decision…")
            : step
              ? `${step.index} of ${step.total} · ${step.title ?? ""}…`
              : (props.workingLabel ?? "Quorval is working…")}
          {props.reconnecting ? " · Reconnecting to live updates" : ""}
        </p>
      )}
      {status === "failed" && <p className="muted small">The run stopped without completing.</p>}
      {error && (
        <p className="error-text" role="alert">
          {error}
        </p>
      )}
    </div>
  );
}
