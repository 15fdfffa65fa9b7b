import { clinicalWrite } from "../ui/clinicalWrite";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { useNavigate, useParams } from "react-router";
import { errorSentence } from "../api/errors";
import { isAbortError } from "../api/streams";
import { isApplePlatform } from "../ui/format";
import { AnswerBody, SourcesList, VerificationMark } from "./Answer";
import { allPatientsQuery } from "../patients";
import { chatApi, conversationsKey, type ConversationSummary } from "./chatApi";
import {
  applyFailure,
  applyStreamMessage,
  awaitingTitle,
  findServerMessageId,
  finishAnswer,
  listTime,
  shownFromServer,
  type AnswerState,
  type ShownMessage,
} from "./chatStream";
import { Dialog } from "../ui/Dialog";
import { LoadError } from "../ui/LoadError";
import "./chat.css";
import { shortcutLabel } from "../ui/format";
import { useTypeahead } from "../ui/typeahead";
import { itemsOf, listState } from "../ui/listState";
import { writeClipboard } from "../ui/clipboard";

const starters = [
  {
    eyebrow: "Clinical reasoning",
    title: "Build a focused differential",
    question: "Help me build a focused differential diagnosis and identify the key discriminating questions.",
  },
  {
    eyebrow: "Evidence",
    title: "Check current guidance",
    question: "Summarise the relevant clinical guidance for this case and highlight important red flags.",
  },
  {
    eyebrow: "Medicines",
    title: "Review a medication plan",
    question: "Review this medication plan for interactions, contraindications, monitoring and counselling points.",
  },
  {
    eyebrow: "Risk & documentation",
    title: "Think through medico-legal risk",
    question: "Help me think through the medico-legal risks and what should be clearly documented.",
  },
];

const newId = () => crypto.randomUUID();
const composerMaxPx = 144;

function useNarrow(): boolean {
  const query = "(max-width: 767px)";
  const [narrow, setNarrow] = useState(() => window.matchMedia?.(query).matches ?? false);
  useEffect(() => {
    const mq = window.matchMedia?.(query);
    if (!mq) return;
    const on = () => setNarrow(mq.matches);
    mq.addEventListener("change", on);
    return () => mq.removeEventListener("change", on);
  }, []);
  return narrow;
}

function ConversationRail({
  items,
  loading,
  activeId,
  failure,
  onNew,
  onOpen,
  onDelete,
}: {
  items: ConversationSummary[];
  /** No answer yet: neither a list nor "nothing here". */
  loading: boolean;
  activeId: string | null;
  /** The list could not be read: its failure and Retry, never an empty list. */
  failure: { error: unknown; retrying: boolean; retry(): void } | null;
  onNew(): void;
  onOpen(id: string): void;
  onDelete(id: string): void;
}) {
  const [confirming, setConfirming] = useState<string | null>(null);
  return (
    <div className="chat-rail-body stack">
      <button className="btn primary wide" onClick={onNew}>
        New conversation <kbd>{shortcutLabel("N")}</kbd>
      </button>
      <p className="nav-heading">Recent</p>
      {failure ? (
        <LoadError what="Your conversations could not be loaded." error={failure.error} retrying={failure.retrying} onRetry={failure.retry} />
      ) : loading ? (
        <p className="muted small">Loading your conversations…</p>
      ) : items.length === 0 ? (
        <p className="muted small">Your clinical conversations will appear here.</p>
      ) : (
        <ul className="plain-list chat-recent" aria-label="Recent">
          {items.map((c) => (
            <li key={c.id} className={c.id === activeId ? "chat-recent-row active" : "chat-recent-row"}>
              {confirming === c.id ? (
                <div className="row spread grow">
                  <span className="small">Delete this conversation?</span>
                  <span className="row">
                    <button
                      className="btn small danger"
                      onClick={() => {
                        setConfirming(null);
                        onDelete(c.id);
                      }}
                    >
                      Delete
                    </button>
                    <button className="btn small ghost" onClick={() => setConfirming(null)}>
                      Keep
                    </button>
                  </span>
                </div>
              ) : (
                <>
                  <button className="chat-recent-open grow" aria-current={c.id === activeId ? "page" : undefined} onClick={() => onOpen(c.id)}>
                    <span className="chat-recent-title">{c.title || "Untitled conversation"}</span>
                    <span className="muted small">{listTime(c.updated_at ?? c.created_at)}</span>
                  </button>
                  <button className="btn ghost small" aria-label="Delete conversation" title="Delete conversation" onClick={() => setConfirming(c.id)}>
                    ×
                  </button>
                </>
              )}
            </li>
          ))}
        </ul>
      )}
      <div className="chat-rail-note">
        <strong className="small">Clinical decision support</strong>
        <p className="muted small">Use professional judgement and verify critical decisions.</p>
      </div>
    </div>
  );
}

function MessageActions({ message, conversationId }: { message: ShownMessage; conversationId: string }) {
  const [note, setNote] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  async function act(kind: "share" | "save") {
    if (busy) return;
    setBusy(true);
    setNote(null);
    let text: string;
    try {
      const one = await chatApi.one(conversationId);
      const serverId = findServerMessageId(one.messages ?? [], message.content);
      if (!serverId) text = "Couldn't locate this answer on the server";
      else if (kind === "share") {
        const reply = await clinicalWrite("chat-answer:" + serverId, () => chatApi.share(conversationId, serverId));
        if (!reply?.url) throw new Error("No link came back.");
        await writeClipboard({ text: reply.url });
        text = "Public link copied — citations included";
      } else {
        await clinicalWrite("chat-answer:" + serverId, () => chatApi.saveForTeam(conversationId, serverId));
        text = "Saved — teammates asking similar questions will see this";
      }
    } catch (e) {
      text = errorSentence(kind === "share" ? "This answer was not shared." : "This answer was not saved for your team.", e);
    }
    if (!alive.current) return;
    setBusy(false);
    setNote(text);
  }

  return (
    <span className="row chat-actions">
      <button className="btn ghost small" disabled={busy} onClick={() => void act("share")}>
        Share
      </button>
      <button className="btn ghost small" disabled={busy} onClick={() => void act("save")}>
        Save for team
      </button>
      {note && (
        <span className="muted small" role="status">
          {note}
        </span>
      )}
    </span>
  );
}

function MessageView({
  message,
  conversationId,
  sourcesOpen,
  onSources,
  onRetry,
}: {
  message: ShownMessage;
  conversationId: string | null;
  sourcesOpen: boolean;
  onSources(open: boolean): void;
  onRetry(): void;
}) {
  if (message.role === "user")
    return (
      <div className="chat-message user" aria-label="Your question">
        <p className="chat-user-text">{message.content}</p>
      </div>
    );
  if (message.failed && !message.streaming)
    return (
      <div className="chat-message assistant chat-failed" role="alert" aria-label="Answer">
        <p>{message.failed}</p>
        <button className="btn small" onClick={onRetry}>
          Retry
        </button>
      </div>
    );
  const count = message.citations?.count ?? 0;
  return (
    <div className="chat-message assistant" aria-label="Answer" aria-busy={message.streaming || undefined}>
      {message.content ? <AnswerBody message={message} /> : message.streaming ? <p className="muted">Thinking…</p> : null}
      {message.streaming && message.status && (
        <p className="muted small chat-status" role="status">
          {message.status}
        </p>
      )}
      {!message.streaming && (
        <div className="row chat-after">
          <VerificationMark message={message} />
          {count > 0 && (
            <button className="btn ghost small" aria-expanded={sourcesOpen} onClick={() => onSources(!sourcesOpen)}>
              Sources <span className="badge">{count}</span>
            </button>
          )}
          {conversationId && message.content && <MessageActions message={message} conversationId={conversationId} />}
        </div>
      )}
      {sourcesOpen && <SourcesList message={message} onClose={() => onSources(false)} />}
    </div>
  );
}

function Composer({
  sending,
  patientChip,
  onSend,
  onStop,
}: {
  sending: boolean;
  patientChip: string | null;
  onSend(text: string): boolean;
  onStop(): void;
}) {
  const [text, setText] = useState("");
  const area = useRef<HTMLTextAreaElement>(null);
  useTypeahead(area, (typed) => setText((t) => t + typed));
  useLayoutEffect(() => {
    const el = area.current;
    if (!el) return;
    el.style.height = "auto";
    el.style.height = Math.min(el.scrollHeight, composerMaxPx) + "px";
  }, [text]);
  const send = () => {
    if (onSend(text)) setText("");
  };
  return (
    <div className="chat-composer card">
      {patientChip && <span className="badge chat-patient">{patientChip}</span>}
      <div className="row">
        <textarea
          ref={area}
          rows={1}
          className="grow"
          aria-label="Question"
          placeholder="Ask a clinical question…"
          value={text}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter" && !e.shiftKey && !e.nativeEvent.isComposing) {
              e.preventDefault();
              send();
            }
          }}
        />
        {sending ? (
          <button className="btn" onClick={onStop}>
            Stop
          </button>
        ) : (
          <button className="btn primary" disabled={!text.trim()} onClick={send}>
            Send
          </button>
        )}
      </div>
      <p className="muted small">Enter to send · Shift + Enter for a new line</p>
      <p className="fine-print">Quorval can make mistakes. Verify critical clinical information.</p>
    </div>
  );
}

export function ChatPage() {
  const { conversationId = null } = useParams();
  const navigate = useNavigate();
  const queryClient = useQueryClient();
  const narrow = useNarrow();
  const [messages, setMessages] = useState<ShownMessage[]>([]);
  const [sending, setSending] = useState(false);
  const [loading, setLoading] = useState(false);
  // The conversation could not be read; `reload` asks for it again.
  const [loadFailure, setLoadFailure] = useState<unknown>(null);
  const [deleteFailure, setDeleteFailure] = useState<string | null>(null);
  const [reload, setReload] = useState(0);
  const [sourcesFor, setSourcesFor] = useState<string | null>(null);
  const [drawer, setDrawer] = useState(false);
  const abort = useRef<AbortController | null>(null);
  // The conversation the running (or last) answer created: arriving at its route keeps the messages.
  const created = useRef<string | null>(null);
  const shownFor = useRef<string | null>(conversationId);
  // Every change of the shown conversation starts a new view; an answer belongs to the view it began in.
  const view = useRef(0);
  // Two quick presses of Enter come before the sending flag re-renders; only one answer may stream.
  const busy = useRef(false);

  const list = useQuery({
    queryKey: conversationsKey,
    queryFn: chatApi.list,
    staleTime: 30_000,
    refetchInterval: (q) => (q.state.data?.items && awaitingTitle(q.state.data.items) ? 3000 : false),
  });
  const listed = listState(list, (d) => d.items);
  const items = itemsOf(listed);
  const current = items.find((c) => c.id === conversationId) ?? null;
  const patients = useQuery({ ...allPatientsQuery, enabled: !!current?.patient_id, staleTime: 30_000 });
  const patientChip = current?.patient_id
    ? (patients.data?.items?.find((p) => p.id === current.patient_id)?.full_name ?? "Patient workspace")
    : null;

  const refreshList = useCallback(() => void queryClient.invalidateQueries({ queryKey: conversationsKey }), [queryClient]);

  useEffect(() => {
    if (conversationId && conversationId === created.current && shownFor.current === null) {
      shownFor.current = conversationId;
      return;
    }
    shownFor.current = conversationId;
    created.current = null;
    view.current++;
    abort.current?.abort();
    setSourcesFor(null);
    setLoadFailure(null);
    if (!conversationId) {
      setMessages([]);
      setLoading(false);
      return;
    }
    let gone = false;
    setMessages([]);
    setLoading(true);
    chatApi
      .one(conversationId)
      .then((c) => {
        if (!gone) setMessages((c.messages ?? []).map(shownFromServer).filter((m): m is ShownMessage => !!m));
      })
      .catch((e: unknown) => {
        // Never the empty start screen: that would read as a conversation with nothing in it.
        if (!gone) setLoadFailure(e ?? new Error());
      })
      .finally(() => {
        if (!gone) setLoading(false);
      });
    return () => {
      gone = true;
    };
  }, [conversationId, reload]);

  useEffect(() => () => abort.current?.abort(), []);

  const startNew = useCallback(() => {
    view.current++;
    abort.current?.abort();
    created.current = null;
    setMessages([]);
    setDrawer(false);
    navigate("/navomer");
  }, [navigate]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.defaultPrevented || e.altKey || e.shiftKey) return;
      if ((isApplePlatform() ? e.metaKey : e.ctrlKey) && e.key.toLowerCase() === "n") {
        e.preventDefault();
        startNew();
      } else if (e.key === "Escape" && sourcesFor) setSourcesFor(null);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [startNew, sourcesFor]);

  function ask(question: string): boolean {
    const q = question.trim();
    if (!q || busy.current) return false;
    busy.current = true;
    setLoadFailure(null);
    const startedIn = conversationId;
    const turn = view.current;
    const controller = new AbortController();
    abort.current = controller;
    let state: AnswerState = {
      message: { id: newId(), role: "assistant", content: "", verification: null, citations: null, streaming: true, status: null },
      createdId: null,
    };
    const answerId = state.message.id;
    const show = () => setMessages((ms) => ms.map((m) => (m.id === answerId ? state.message : m)));
    setMessages((ms) => [...ms, { id: newId(), role: "user", content: q, verification: null, citations: null }, state.message]);
    setSending(true);
    clinicalWrite("chat-ask:" + (startedIn ?? "new"), () => chatApi
      .ask(
        q,
        startedIn,
        (value) => {
          if (view.current !== turn) return;
          state = applyStreamMessage(state, value);
          if (state.createdId) created.current = state.createdId;
          show();
        },
        controller.signal,
      ))
      .catch((e) => {
        if (!controller.signal.aborted && !isAbortError(e)) state = applyFailure(state, e);
      })
      .finally(() => {
        state = finishAnswer(state);
        if (abort.current === controller) abort.current = null;
        busy.current = false;
        setSending(false);
        refreshList();
        // The user moved on to another conversation meanwhile: this answer is not theirs to show.
        if (view.current !== turn) return;
        show();
        if (!startedIn && state.createdId) navigate("/navomer/" + encodeURIComponent(state.createdId), { replace: true });
      });
    return true;
  }

  /** Asks a question whose answer failed again, in place of the failed pair. */
  function retry(answerId: string) {
    if (busy.current) return;
    const at = messages.findIndex((m) => m.id === answerId);
    const question = at > 0 && messages[at - 1].role === "user" ? messages[at - 1] : null;
    if (!question) return;
    setMessages((ms) => ms.filter((m) => m.id !== answerId && m.id !== question.id));
    ask(question.content);
  }

  async function remove(id: string) {
    setDeleteFailure(null);
    try {
      await clinicalWrite("chat:" + id, () => chatApi.remove(id));
    } catch (e) {
      // It is still there: say so, and stay on it.
      setDeleteFailure(errorSentence("The conversation could not be deleted; it is still in your list.", e));
      refreshList();
      return;
    }
    refreshList();
    if (id === conversationId) navigate("/navomer");
  }

  const title = current?.title || "Ask Quorval";
  const rail = (
    <ConversationRail
      items={items}
      loading={listed.kind === "loading"}
      activeId={conversationId}
      failure={list.isError && !list.data ? { error: list.error, retrying: list.isFetching, retry: () => void list.refetch() } : null}
      onNew={startNew}
      onOpen={(id) => {
        setDrawer(false);
        navigate("/navomer/" + encodeURIComponent(id));
      }}
      onDelete={(id) => void remove(id)}
    />
  );

  return (
    <section className="chat-page">
      {!narrow && (
        <aside className="chat-rail" aria-label="Conversations">
          {rail}
        </aside>
      )}
      {narrow && drawer && (
        <Dialog as="aside" label="Conversations" onClose={() => setDrawer(false)} dismissOnOutside className="chat-rail chat-drawer card">
          <button className="btn ghost small" onClick={() => setDrawer(false)}>
            Close conversations
          </button>
          {rail}
        </Dialog>
      )}
      <div className="chat-main">
        <header className="chat-head row spread">
          <div className="row">
            {narrow && (
              <button className="btn ghost small" onClick={() => setDrawer(true)}>
                Conversations
              </button>
            )}
            <div className="stack tight">
              <h1 className="chat-title">{title}</h1>
              <p className="muted small">Clinical reasoning with evidence-aware support</p>
            </div>
          </div>
          <span className="badge">Evidence-aware</span>
        </header>
        {deleteFailure && (
          <p className="error-box" role="alert">
            {deleteFailure}
          </p>
        )}
        <div className="chat-thread" aria-live="polite">
          {loading ? (
            <p className="muted" role="status">
              Loading conversation
            </p>
          ) : loadFailure && messages.length === 0 ? (
            <LoadError what="This conversation could not be loaded." error={loadFailure} onRetry={() => setReload((n) => n + 1)} />
          ) : messages.length === 0 ? (
            <div className="chat-empty stack">
              <p className="eyebrow">Quorval clinical navomer</p>
              <h2 className="display">Think wider. Decide with more clarity.</h2>
              <p className="muted">
                Explore differentials, guidelines, medicines and risk with a clinical navomer designed to support your reasoning, not replace it.
              </p>
              <div className="chat-starters">
                {starters.map((s) => (
                  <button key={s.title} className="card chat-starter" onClick={() => ask(s.question)}>
                    <span className="eyebrow">{s.eyebrow}</span>
                    <strong>{s.title}</strong>
                  </button>
                ))}
              </div>
            </div>
          ) : (
            messages.map((m) => (
              <MessageView
                key={m.id}
                message={m}
                conversationId={conversationId}
                sourcesOpen={sourcesFor === m.id}
                onSources={(open) => setSourcesFor(open ? m.id : null)}
                onRetry={() => retry(m.id)}
              />
            ))
          )}
        </div>
        <Composer sending={sending} patientChip={patientChip} onSend={ask} onStop={() => abort.current?.abort()} />
      </div>
    </section>
  );
}
