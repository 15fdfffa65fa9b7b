import { useQueryClient } from "@tanstack/react-query";
import { useMemo, useState, type ReactNode } from "react";
import { Link, useNavigate, useParams } from "react-router";
import { api } from "../api/client";
import { errorMessage } from "../api/errors";
import { useFeatureOn } from "../state/features";
import { ApprovalsSection } from "../agentSession";
import { LoadingIndicator } from "../ui/LoadingIndicator";
import { useTeamUiStore } from "../state/stores";
import { useSessionStore } from "../state/sessionStore";
import { Dialog } from "../ui/Dialog";
import { runClinicalWrite } from "../ui/clinicalWrite";
import { useClinicalWrite } from "../ui/useClinicalWrite";
import { HandoverCard } from "./HandoverCard";
import { PathwaysPanel } from "./Pathways";
import { boardQueryKey, roomQueryKey, teamMapQueryKey, useBoard, useMembers, useRoom, useRoomConversation } from "./roomApi";
import {
  boardSummary,
  cardActions,
  columnLabels,
  filterBoard,
  placementLabel,
  statusLabel,
  timeAgo,
  toneOf,
  type BoardColumn,
  type BoardFilter,
  type Delegation,
  type RoomMember,
  type RoomRecord,
} from "./roomRules";
import { TeamEditor } from "./TeamEditor";
import "./rooms.css";
import { Pill } from "../ui/Pill";
import { Tabs } from "../ui/Tabs";
import { Button } from "../ui/Button";
import { LoadError, ReadError } from "../ui/LoadError";
import { itemsOf, listState } from "../ui/listState";
import { plural } from "../ui/format";

const enc = encodeURIComponent;
const recipientKey = "quorval:rooms-recipient";

function readRecipient(roomId: string): string {
  try {
    const all = JSON.parse(localStorage.getItem(recipientKey) ?? "{}") as Record<string, unknown>;
    return typeof all[roomId] === "string" ? (all[roomId] as string) : "";
  } catch {
    return "";
  }
}

function writeRecipient(roomId: string, botId: string): void {
  try {
    const parsed = JSON.parse(localStorage.getItem(recipientKey) ?? "{}");
    const all = parsed && typeof parsed === "object" && !Array.isArray(parsed) ? parsed : {};
    if (botId) all[roomId] = botId;
    else delete all[roomId];
    localStorage.setItem(recipientKey, JSON.stringify(all));
  } catch {
    // the remembered recipient is only a convenience
  }
}

export interface RoomPageProps {
  /** The chat way of configuring the team, where the workspace offers it. */
  onConfigureInChat?(room: RoomRecord): void;
  /** Opens a new routine for a pathway. */
  onSchedulePathway?(room: RoomRecord, pathwayId: string): void;
}

export function RoomPage(props: RoomPageProps) {
  const { roomId = "" } = useParams();
  return <RoomScreen key={roomId} roomId={roomId} {...props} />;
}

function RoomScreen({ roomId, onConfigureInChat, onSchedulePathway }: RoomPageProps & { roomId: string }) {
  const userId = useSessionStore((s) => s.user?.id);
  const room = useRoom(roomId);
  const members = useMembers(roomId);
  const conversation = useRoomConversation(roomId, userId);
  const [tab, setTab] = useState<"chat" | "board">("chat");
  const board = useBoard(roomId, tab === "board");
  const [sheet, setSheet] = useState<"members" | "edit" | null>(null);
  const [stopError, setStopError] = useState<string | null>(null);
  const queryClient = useQueryClient();
  const navigate = useNavigate();
  const chatConfiguration = useFeatureOn("chat_configuration");

  if (conversation.loadError && !room.data) {
    return (
      <section className="rooms-page">
        <LoadError
          what={conversation.loadError}
          error={room.error}
          onRetry={() => {
            conversation.reopen();
            void room.refetch();
          }}
        />
      </section>
    );
  }
  if (!room.data) {
    return room.isError ? (
      <section className="rooms-page">
        <LoadError what="This room could not be opened." error={room.error} retrying={room.isFetching} onRetry={() => void room.refetch()} />
      </section>
    ) : (
      <LoadingIndicator />
    );
  }
  const r = room.data;
  const membersState = listState(members);
  const memberList = itemsOf(membersState);
  const nameOf = (id: string) => memberList.find((m) => m.id === id)?.name ?? "";
  const leadName = nameOf(r.chief_bot_id) || "The lead";
  const archived = r.status === "archived";
  const editable = !!r.can_edit;
  const teammates = 1 + (r.member_bot_ids?.length ?? 0);
  // The board's figures exist only once it answered; until then no badge is drawn.
  const count = board.data ? board.data.delegations.length : null;
  const stalled = board.data ? board.data.stalled : null;
  const working = conversation.working || !!r.running;


  async function restore() {
    // Restoring and removing a team are one target: a second press while one is in flight sends nothing.
    const result = await runClinicalWrite(`room:${r.id}`, () => api.post<RoomRecord>(`/rooms/${enc(r.id)}/activate`));
    if (result.status === "done" && result.value && typeof result.value === "object") queryClient.setQueryData(roomQueryKey(r.id), result.value);
    if (result.status === "failed") setStopError(errorMessage(result.error, "Could not restore the team."));
    void queryClient.invalidateQueries({ queryKey: roomQueryKey(r.id) });
    void queryClient.invalidateQueries({ queryKey: ["plavex-rooms"] });
  }

  /** Removing a team keeps its conversation and pathways; Restore brings it back. */
  async function archive(): Promise<string | null> {
    const result = await runClinicalWrite(`room:${r.id}`, () => api.post<RoomRecord>(`/rooms/${enc(r.id)}/archive`));
    if (result.status === "done" && result.value && typeof result.value === "object") queryClient.setQueryData(roomQueryKey(r.id), result.value);
    void queryClient.invalidateQueries({ queryKey: roomQueryKey(r.id) });
    void queryClient.invalidateQueries({ queryKey: ["plavex-rooms"] });
    void queryClient.invalidateQueries({ queryKey: teamMapQueryKey });
    if (result.status === "failed") return errorMessage(result.error, "Could not remove the team.");
    if (result.status === "refused") return "This is still being saved: wait for it to finish.";
    setSheet(null);
    return null;
  }

  const waiting = (r.waiting_on ?? []).map((p) => p.name).filter(Boolean);

  return (
    <section className="rooms-page">
      <header className="rooms-header">
        <div className="row spread">
          <h1 className="display">{r.title}</h1>
          <div className="row">
            {editable && !archived && chatConfiguration && (
              <button
                type="button"
                className="btn small"
                onClick={() => (onConfigureInChat ? onConfigureInChat(r) : conversation.send("Help me adjust this team.", []))}
              >
                Configure team
              </button>
            )}
            <Button variant="ghost" size="small" onClick={() => setSheet("members")}>
              {teammates} teammates
            </Button>
            {working && !archived && (
              <button
                type="button"
                className="btn danger small"
                onClick={async () => {
                  setStopError(await conversation.stop());
                  void queryClient.invalidateQueries({ queryKey: roomQueryKey(r.id) });
                }}
              >
                Stop
              </button>
            )}
          </div>
        </div>
        <p className="muted small" aria-live="polite">
          {waiting.length ? `Waiting on ${waiting.join(", ")}` : working ? `${leadName} is working` : ""}
        </p>
        <Tabs
          label="Room views"
          value={tab}
          onChange={setTab}
          items={[
            { id: "chat", label: "Chat" },
            {
              id: "board",
              label: (
                <>
                  Board
                  {!!count && <span className="badge">{count}</span>}
                  {!!stalled && (
                    <span className="badge rooms-badge-attention" aria-label="Stalled work">
                      !
                    </span>
                  )}
                </>
              ),
            },
          ]}
        />
        {stopError && (
          <p className="error-text" role="alert">
            {stopError}
          </p>
        )}
      </header>
      {archived && (
        <div className="notice row spread">
          <span>This team was removed. Its conversation and pathways stay saved.</span>
          {editable && (
            <Button size="small" onClick={() => void restore()}>
              Restore
            </Button>
          )}
        </div>
      )}
      {tab === "chat" ? (
        <div className="rooms-body">
          <ChatView room={r} members={memberList} membersRead={members} conversation={conversation} userId={userId} editable={editable} />
          <PathwaysPanel
            room={r}
            members={memberList}
            events={conversation.events}
            delegations={itemsOf(listState(board, (d) => d.delegations))}
            userId={userId}
            onSchedule={(id) =>
              onSchedulePathway
                ? onSchedulePathway(r, id)
                : navigate(`/plavex/routines?new=routine&room=${enc(r.id)}&pathway=${enc(id)}`)
            }
            onSetUpInChat={() => conversation.send("Set up a workflow for this team with me.", [])}
          />
        </div>
      ) : (
        <BoardView room={r} members={memberList} board={board.data} read={board} userId={userId} />
      )}
      {sheet === "members" && (
        <MembersSheet
          room={r}
          members={memberList}
          membersRead={members}
          onClose={() => setSheet(null)}
          onEdit={editable && !archived ? () => setSheet("edit") : undefined}
          onRemove={editable && !archived ? archive : undefined}
        />
      )}
      {sheet === "edit" && <TeamEditor room={r} onClose={() => setSheet(null)} onSaved={() => undefined} />}
    </section>
  );
}

type Conversation = ReturnType<typeof useRoomConversation>;

/** The read of a team's members, as a screen passes it on. */
type MembersRead = { data: RoomMember[] | undefined; error: unknown; isError: boolean; isPending: boolean; isFetching: boolean; refetch(): unknown };

function ChatView({
  room,
  members,
  membersRead,
  conversation,
  userId,
  editable,
}: {
  room: RoomRecord;
  members: RoomMember[];
  membersRead: MembersRead;
  conversation: Conversation;
  userId: string | undefined;
  editable: boolean;
}) {
  // Unsent text stays with the room when the user looks elsewhere and comes back.
  const draftKey = `room:${room.id}`;
  const text = useTeamUiStore((s) => s.drafts[draftKey] ?? "");
  const storeDraft = useTeamUiStore((s) => s.setDraft);
  const setText = (value: string) => storeDraft(draftKey, value);
  const [recipient, setRecipient] = useState(() => readRecipient(room.id));
  const [fileNote, setFileNote] = useState(false);
  const others = members.filter((m) => m.id !== room.chief_bot_id);
  const chosen = others.find((m) => m.id === recipient);
  const archived = room.status === "archived";
  // Until the members answer, only the lead can be addressed (a message to the team reaches it);
  // the others are not dropped from the choice but said to be not loaded.
  const membersKnown = membersRead.data !== undefined;
  const othersUnknown = !membersKnown && (room.member_bot_ids?.length ?? 0) > 0;

  function submit(value = text) {
    const t = value.trim();
    if (!t || archived) return;
    const mentions = chosen ? [{ kind: "bot", id: chosen.id }] : [];
    for (const m of members)
      if (m.id !== chosen?.id && t.toLowerCase().includes(`@${m.name.toLowerCase()}`)) mentions.push({ kind: "bot", id: m.id });
    conversation.send(t, mentions);
    setText("");
  }

  const shown = conversation.events.filter(
    (e) => e.type === "user_message" || e.type === "text" || e.type === "delegation_started" || e.type === "delegation_finished",
  );
  // The first event after what this user last saw in the room, marked once on opening.
  const firstUnseen =
    conversation.seenAtOpen > 0 ? shown.find((e) => typeof e.seq === "number" && e.seq > conversation.seenAtOpen)?.seq : undefined;
  const empty = conversation.ready && shown.length === 0 && conversation.outgoing.length === 0;

  return (
    <div className="rooms-chat">
      {conversation.connection === "reconnecting" && <p className="muted small">reconnecting</p>}
      {conversation.closedMessage && (
        <p className="error-text small" role="alert">
          {conversation.closedMessage}
        </p>
      )}
      {!conversation.ready && !conversation.loadError && <LoadingIndicator />}
      {conversation.loadError && <LoadError what={conversation.loadError} error={null} onRetry={conversation.reopen} />}
      {empty && (
        <div className="rooms-empty stack">
          <h2 className="section-title">What would you like to get done?</h2>
          <div className="row">
            <Button size="small" onClick={() => setText("Make a plan for ")}>
              Make a plan
            </Button>
            <Button size="small" onClick={() => setText("Divide the work on ")}>
              Divide the work
            </Button>
            {editable && (
              <Button size="small" onClick={() => setText("Adjust this team: ")}>
                Adjust this team
              </Button>
            )}
          </div>
        </div>
      )}
      <ol className="rooms-thread plain-list" aria-label="Conversation">
        {shown.map((e, i) => (
          <li key={e.seq ?? `i${i}`} className={e.seq !== undefined && e.seq === firstUnseen ? "rooms-unseen" : undefined}>
            {e.type === "delegation_started" || e.type === "delegation_finished" ? (
              <HandoverCard event={e} events={conversation.events} userId={userId} showRequester />
            ) : (
              <div className={e.type === "user_message" ? "rooms-msg mine" : "rooms-msg"}>
                {e.type === "text" && <span className="muted small">{(e.bot_name as string) || "Teammate"}</span>}
                <p>{typeof e.text === "string" ? e.text : ""}</p>
              </div>
            )}
          </li>
        ))}
        {conversation.outgoing.map((m) => (
          <li key={m.clientId}>
            <div className="rooms-msg mine">
              <p>{m.state === "failed" ? `Not sent: ${m.text}` : m.text}</p>
              {m.state === "failed" && (
                <div className="row">
                  <span className="error-text small">{m.error}</span>
                  <Button size="small" onClick={() => conversation.retry(m.clientId)}>
                    Retry
                  </Button>
                  <Button variant="ghost" size="small" onClick={() => conversation.discard(m.clientId)}>
                    Discard
                  </Button>
                </div>
              )}
              {m.state === "queued" && <span className="muted small">Queued</span>}
              {m.state === "sending" && <span className="muted small">Sending…</span>}
            </div>
          </li>
        ))}
      </ol>
      {conversation.pendingCount > 0 && (
        <div aria-label="Waiting for your approval">
          <ApprovalsSection include={(request) => request.id in conversation.approvals} />
        </div>
      )}
      {!archived && (
        <form
          className="rooms-composer stack tight"
          onSubmit={(e) => {
            e.preventDefault();
            submit();
          }}
          onDragOver={(e) => e.preventDefault()}
          onDrop={(e) => {
            e.preventDefault();
            setFileNote(true);
          }}
        >
          <div className="row">
            <label className="row small">
              To
              <select
                className="input"
                value={chosen ? chosen.id : ""}
                onChange={(e) => {
                  setRecipient(e.target.value);
                  writeRecipient(room.id, e.target.value);
                }}
              >
                <option value="">{members.find((m) => m.id === room.chief_bot_id)?.name ?? "Team lead"} (lead)</option>
                {others.map((m) => (
                  <option key={m.id} value={m.id}>
                    {m.name}
                  </option>
                ))}
                {othersUnknown && (
                  <option value="not-loaded" disabled>
                    {plural(room.member_bot_ids!.length, "teammate") + ", not loaded"}
                  </option>
                )}
              </select>
            </label>
            {!membersKnown &&
              (membersRead.isError ? (
                <ReadError read={membersRead} what="The team's teammates could not be loaded." inline />
              ) : (
                <span className="muted small" role="status">
                  Teammates not loaded yet.
                </span>
              ))}
            {chosen && <span className="muted small">Direct to {chosen.name}. Use @ to include another teammate.</span>}
          </div>
          <textarea
            className="input"
            aria-label="Message"
            rows={3}
            value={text}
            onChange={(e) => setText(e.target.value)}
            onPaste={(e) => {
              if (e.clipboardData?.files?.length) {
                e.preventDefault();
                setFileNote(true);
              }
            }}
            onKeyDown={(e) => {
              if (e.key === "Enter" && !e.shiftKey) {
                e.preventDefault();
                submit();
              }
            }}
          />
          {fileNote && <p className="muted small">Files can't be shared in a team. Attach them in a teammate's own conversation.</p>}
          <div className="row">
            <button type="submit" className="btn primary small" disabled={!text.trim()}>
              Send
            </button>
          </div>
        </form>
      )}
    </div>
  );
}

function BoardView({
  room,
  members,
  board,
  read,
  userId,
}: {
  room: RoomRecord;
  members: RoomMember[];
  board: { columns: string[]; delegations: Delegation[]; stalled: number } | undefined;
  read: { error: unknown; isError: boolean; isFetching: boolean; refetch(): unknown };
  userId: string | undefined;
}) {
  const [filter, setFilter] = useState<BoardFilter>("all");
  const [transfer, setTransfer] = useState<{ d: Delegation; mode: "retry" | "move" } | null>(null);
  const [stopping, setStopping] = useState<Delegation | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const queryClient = useQueryClient();
  if (read.isError && !board) return <ReadError read={read} what="The board could not be loaded." />;
  if (!board) return <LoadingIndicator />;
  const list = filterBoard(board.delegations, filter, userId);
  const columns = board.columns.length ? board.columns : ["queued", "working", "waiting", "needs_you", "done", "failed", "stopped"];
  const teammates = 1 + (room.member_bot_ids?.length ?? 0);

  async function stop(d: Delegation) {
    // A delegation's stop and its hand-on are one target: neither goes while the other is in flight.
    const result = await runClinicalWrite(`delegation:${d.id}`, () => api.post(`/delegations/${enc(d.id)}/cancel`, { reason: null }));
    if (result.status === "done") setNotice(null);
    if (result.status === "failed") setNotice(errorMessage(result.error, "Could not stop that work."));
    if (result.status === "refused") setNotice("This is still being saved: wait for it to finish.");
    setStopping(null);
    void queryClient.invalidateQueries({ queryKey: boardQueryKey(room.id) });
  }

  return (
    <div className="rooms-board">
      <div className="row spread">
        <div className="row" role="group" aria-label="Filter">
          {(
            [
              ["all", "All"],
              ["mine", "Mine"],
              ["attention", "Needs attention"],
            ] as const
          ).map(([v, label]) => (
            <button key={v} type="button" className={filter === v ? "btn small primary" : "btn small ghost"} aria-pressed={filter === v} onClick={() => setFilter(v)}>
              {label}
            </button>
          ))}
        </div>
        <span className="muted small">{boardSummary(board.delegations.length, board.stalled)}</span>
      </div>
      {notice && (
        <p className="error-text" role="alert">
          {notice}
        </p>
      )}
      <div className="rooms-columns">
        {columns.map((c) => {
          const cards = list.filter((d) => d.column === c);
          const title = columnLabels[c as BoardColumn] ?? c;
          return (
            <section key={c} className="rooms-column" aria-label={title}>
              <h3 className="small">
                {title} <span className="muted">{cards.length}</span>
              </h3>
              {cards.map((d) => (
                <BoardCard
                  key={d.id}
                  d={d}
                  userId={userId}
                  teammates={teammates}
                  onRetry={() => setTransfer({ d, mode: "retry" })}
                  onMove={() => setTransfer({ d, mode: "move" })}
                  onStop={() => setStopping(d)}
                  confirm={
                    stopping?.id === d.id ? (
                      <div className="stack tight" role="group" aria-label="Confirm stop">
                        <p className="small">Stop {d.bot.name}'s work on this? The chief is told it was stopped.</p>
                        <div className="row">
                          <Button variant="danger" size="small" onClick={() => void stop(d)}>
                            Stop it
                          </Button>
                          <Button size="small" onClick={() => setStopping(null)}>
                            Keep going
                          </Button>
                        </div>
                      </div>
                    ) : null
                  }
                />
              ))}
            </section>
          );
        })}
      </div>
      {transfer && (
        <TransferForm
          d={transfer.d}
          mode={transfer.mode}
          room={room}
          members={members}
          onClose={() => setTransfer(null)}
          onDone={() => {
            setTransfer(null);
            void queryClient.invalidateQueries({ queryKey: boardQueryKey(room.id) });
          }}
        />
      )}
    </div>
  );
}

function BoardCard({
  d,
  userId,
  teammates,
  onRetry,
  onMove,
  onStop,
  confirm,
}: {
  d: Delegation;
  userId: string | undefined;
  teammates: number;
  onRetry(): void;
  onMove(): void;
  onStop(): void;
  confirm: ReactNode;
}) {
  const actions = cardActions(d, teammates);
  const attempt = d.attempt ?? 1;
  const p = d.progress;
  const live = d.status === "queued" || d.status === "working" || d.status === "waiting";
  const activity = p?.last_activity_at
    ? `${live ? "active" : "finished"} ${timeAgo(p.last_activity_at)}`
    : d.finished_at
      ? `finished ${timeAgo(d.finished_at)}`
      : "";
  const mine = !!userId && d.for?.id === userId;
  return (
    <article className="rooms-card card" aria-label={`${d.bot.name}: ${d.task ?? ""}`}>
      <div className="row spread">
        <strong>{d.bot.name}</strong>
        <Pill tone={d.stalled ? "attention" : toneOf(d.status)}>{d.stalled ? "Stalled" : statusLabel(d.status)}</Pill>
      </div>
      {attempt > 1 && (
        <p className="muted small">
          Attempt {attempt}
          {d.transferred_from ? " · moved here" : ""}
        </p>
      )}
      {d.task && <p className="small">{d.task}</p>}
      {d.brief?.done_when && <p className="muted small">Done when: {d.brief.done_when}</p>}
      {(p?.steps || p?.last_step || activity) && (
        <p className="muted small">
          {[p?.steps ? `${p.steps} steps` : "", p?.last_step ? `last ${p.last_step}` : "", activity].filter(Boolean).join(" · ")}
        </p>
      )}
      {d.for?.name && <p className="muted small">for {d.for.name}</p>}
      {mine ? (
        d.child_session_id ? (
          <Link className="link-button small" to={`/plavex/session/${enc(d.child_session_id)}`}>
            Open thread
          </Link>
        ) : null
      ) : (
        <p className="muted small">Private to {d.for?.name ?? "the person who asked"}</p>
      )}
      {(actions.retry || actions.move || actions.stop) && (
        <div className="row">
          {actions.retry && (
            <Button size="small" onClick={onRetry}>
              Retry
            </Button>
          )}
          {actions.move && (
            <Button size="small" onClick={onMove}>
              Move
            </Button>
          )}
          {actions.stop && (
            <Button variant="danger" size="small" onClick={onStop}>
              Stop
            </Button>
          )}
        </div>
      )}
      {confirm}
    </article>
  );
}

function TransferForm({
  d,
  mode,
  room,
  members,
  onClose,
  onDone,
}: {
  d: Delegation;
  mode: "retry" | "move";
  room: RoomRecord;
  members: RoomMember[];
  onClose(): void;
  onDone(): void;
}) {
  const ids = useMemo(() => [room.chief_bot_id, ...(room.member_bot_ids ?? [])], [room]);
  const choices = ids.map((id) => ({ id, name: members.find((m) => m.id === id)?.name ?? (id === d.bot.id ? d.bot.name : id) }));
  const firstOther = choices.find((c) => c.id !== d.bot.id)?.id ?? d.bot.id;
  const [bot, setBot] = useState(mode === "retry" ? d.bot.id : firstOther);
  const [note, setNote] = useState("");
  const [problem, setProblem] = useState<string | null>(null);
  const write = useClinicalWrite(`delegation:${d.id}`);
  const busy = write.busy;
  const live = d.status === "queued" || d.status === "working" || d.status === "waiting";
  const label = bot === d.bot.id ? "Try again with" : "Move to";

  async function submit() {
    setProblem(null);
    const body = { bot: bot === d.bot.id ? null : bot, note: note.trim() ? note.trim() : null };
    // A hand-on whose reply was lost goes again with the same key: the work is handed on once.
    const result = await write.run((key) => api.post(`/delegations/${enc(d.id)}/transfer`, body, { idempotencyKey: key }), undefined, body);
    if (result.status === "done") onDone();
    if (result.status === "failed") setProblem(errorMessage(result.error, "Could not hand the work on."));
    if (result.status === "refused") setProblem("This is still being saved: wait for it to finish.");
  }

  return (
    <Dialog label={mode === "retry" ? "Retry this work" : "Move this work"} onClose={onClose} locked={busy} className="card tpl-modal" layerClassName="overlay tpl-overlay">
      <form
        className="stack"
        onSubmit={(e) => {
          e.preventDefault();
          void submit();
        }}
      >
        <label className="field">
          <span className="label">{label}</span>
          <select className="input" value={bot} onChange={(e) => setBot(e.target.value)} data-autofocus>
            {choices.map((c) => (
              <option key={c.id} value={c.id}>
                {c.name}
              </option>
            ))}
          </select>
        </label>
        <label className="field">
          <span className="label">Note (optional)</span>
          <textarea className="input" maxLength={2000} rows={3} value={note} onChange={(e) => setNote(e.target.value)} />
        </label>
        <p className="muted small">
          {live
            ? "The current attempt is stopped. The note travels with the work."
            : "What the last attempt got to, and the note, travel with the work."}
        </p>
        {problem && (
          <p className="error-text" role="alert">
            {problem}
          </p>
        )}
        <div className="row">
          <button type="submit" className="btn primary" disabled={busy}>
            {mode === "retry" && bot === d.bot.id ? "Try again" : "Move"}
          </button>
          <Button onClick={onClose} disabled={busy}>
            Cancel
          </Button>
        </div>
      </form>
    </Dialog>
  );
}

function MembersSheet({
  room,
  members,
  membersRead,
  onClose,
  onEdit,
  onRemove,
}: {
  room: RoomRecord;
  members: RoomMember[];
  membersRead: MembersRead;
  onClose(): void;
  onEdit?(): void;
  onRemove?(): Promise<string | null>;
}) {
  const [confirmRemove, setConfirmRemove] = useState(false);
  const [removing, setRemoving] = useState(false);
  const [removeError, setRemoveError] = useState<string | null>(null);
  return (
    <Dialog label="Teammates" onClose={onClose} className="card tpl-modal" layerClassName="overlay tpl-overlay">
      <h2 className="section-title">Teammates</h2>
      {membersRead.data === undefined &&
        (membersRead.isError ? <ReadError read={membersRead} what="The team's teammates could not be loaded." /> : <LoadingIndicator />)}
      <ul className="plain-list stack">
        {members.map((m) => (
          <li key={m.id} className="stack tight">
            <div className="row">
              <strong>{m.name}</strong>
              {(m.role === "chief" || m.id === room.chief_bot_id) && <span className="badge">Team lead</span>}
              {m.status && m.status !== "active" && <span className="badge">Removed</span>}
            </div>
            <span className="muted small">{placementLabel(m)}</span>
            {(m.skills ?? []).length > 0 && <span className="small">{(m.skills ?? []).slice(0, 4).join(", ")}</span>}
          </li>
        ))}
      </ul>
      <div className="row">
        {onEdit && (
          <Button variant="primary" onClick={onEdit}>
            Edit team
          </Button>
        )}
        {onRemove && !confirmRemove && (
          <Button variant="danger" onClick={() => setConfirmRemove(true)}>
            Remove team
          </Button>
        )}
        <Button onClick={onClose} data-autofocus>
          Close
        </Button>
      </div>
      {onRemove && confirmRemove && (
        <div className="stack tight" role="group" aria-label={`Remove ${room.title}?`}>
          <p>Remove {room.title}? Its conversation and pathways stay saved, and you can restore it later.</p>
          <div className="row">
            <button
              type="button"
              className="btn danger"
              disabled={removing}
              onClick={async () => {
                setRemoving(true);
                setRemoveError(await onRemove());
                setRemoving(false);
              }}
            >
              {removing ? "Removing…" : "Remove it"}
            </button>
            <Button onClick={() => setConfirmRemove(false)}>
              Keep it
            </Button>
          </div>
        </div>
      )}
      {removeError && (
        <p className="error-text" role="alert">
          {removeError}
        </p>
      )}
    </Dialog>
  );
}
