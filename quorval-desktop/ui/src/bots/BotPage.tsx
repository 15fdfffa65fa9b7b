import { runClinicalWrite, clinicalWrite } from "../ui/clinicalWrite";
import { useBotQueue } from "./botQueues";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { Link, useLocation, useNavigate, useParams, useSearchParams } from "react-router";
import { api } from "../api/client";
import { errorMessage, isApiError, isDenied } from "../api/errors";
import { LoadingIndicator } from "../ui/LoadingIndicator";
import { ReadError } from "../ui/LoadError";
import { itemsOf, listState } from "../ui/listState";
import { isApplePlatform } from "../ui/format";
import { useDeviceList, useDeviceWorkStore } from "../device";
import { platform } from "../platform/platform";
import { useBotPolicy } from "../state/botPolicy";
import { refreshAfterBotRemoval, storeBot, useBot, useSaveBot, useWaitingRuns } from "./botApi";
import {
  approvalModeChange,
  approvalModeLabels,
  approvalModeOf,
  elapsedLabel,
  greetingOf,
  joinQueued,
  loginNeededSite,
  mustQueue,
  placementChange,
  presenceLabel,
  queuedMessageId,
  timeOfDay,
  worksOnOptions,
  type ApprovalMode,
  type BotRecord,
  type Placement,
} from "./botRules";
import { BotProfile } from "./BotProfile";
import { FirstConversationTips } from "../tours";
import { type SessionEvent, type TranscriptItem, useAgentSession, type AgentSession } from "../agentSession";
import { teamRole, useTeamUiStore } from "../state/stores";
import { useSessionStore } from "../state/sessionStore";
import "./bots.css";
import { Tabs } from "../ui/Tabs";

/** What the thread asks of the shared transcript that draws it. */
export interface BotTranscriptOptions {
  /** The find bar's text: the first match is marked and scrolled to. */
  find: string;
  /** An archived teammate: the thread is read, nothing in it is decided. */
  readOnly: boolean;
  isStaff: boolean;
  workingLabel: string;
  waitingLabel: string;
  /** A question card's answer, sent (or queued) like a typed message. */
  onAnswer(text: string): void;
  /** Texts queued to go once the teammate is free: a question answered by one of them says so. */
  heldAnswers: readonly string[];
  /** The thread's own items (sign-in needed, memories); undefined keeps the shared drawing. */
  renderEvent(item: Extract<TranscriptItem, { kind: "event" }>): ReactNode | undefined;
}

/** The thread's message box; a message sent while the teammate works is queued by the page. */
export interface BotComposerSlot {
  text: string;
  onText(text: string): void;
  label: string;
  /** The teammate the box writes to: one send in flight for it at a time. */
  writeTarget: string;
  /** False when the message was not sent, so the box can take it back. */
  onSend(text: string): Promise<boolean> | boolean;
}

export interface BotPageProps {
  /** The shared transcript, drawing the thread's messages, steps, questions, approvals and hand-overs. */
  renderTranscript: (session: AgentSession, options: BotTranscriptOptions) => ReactNode;
  /** The shared message box with its mention picker. */
  renderComposer: (slot: BotComposerSlot) => ReactNode;
  /** The bot profile sheet, mounted by its own area. */
  renderProfile?: (bot: BotRecord, close: () => void) => ReactNode;
  /** The call control, offered when voice is on; it decides the thread's approvals too. */
  renderCall?: (bot: BotRecord, session: AgentSession) => ReactNode;
  /** What the teammate has on screen, for the Work tab. */
  renderWorkView?: (session: AgentSession) => ReactNode;
}

interface Thread {
  session_id: string;
  steer?: boolean;
}

export function BotPage(props: BotPageProps) {
  const { botId = "" } = useParams();
  const bot = useBot(botId);
  if (bot.isPending) return <LoadingIndicator />;
  if (bot.isError) {
    if (isDenied(bot.error)) return <BotUnavailable />;
    return (
      <section className="bot-page" data-screen="Teammate">
        <ReadError read={bot} what="This teammate could not be loaded." />
      </section>
    );
  }
  // Keyed by the teammate: nothing of one teammate's page (its session, its box) serves another.
  return <BotConversationPage key={bot.data.id} bot={bot.data} {...props} />;
}

function BotUnavailable() {
  return (
    <section className="bot-page bot-unavailable" data-screen="Teammate">
      <h1 className="display">This teammate isn't available.</h1>
      <p className="muted">They may have been archived, or they belong to someone else.</p>
      <Link className="btn primary" to="/plavex">
        Back to Plavex
      </Link>
    </section>
  );
}

/** The session modes a teammate's approval mode runs its thread in. */
const sessionModeOf = (bot: BotRecord) => (bot.autonomy === "handle_it" ? "accept_edits" : "ask");

/**
 * The thread's agent session, live over the shared hook. Until the thread's id is known nothing can
 * be sent: a message must never start a session of its own outside the teammate's thread.
 */
function useBotThread(sessionId: string | null, bot: BotRecord) {
  const agent = useAgentSession(sessionId, false, null, sessionModeOf(bot));
  return useMemo(() => {
    const known = !!sessionId && agent.sessionId === sessionId;
    const events = agent.items.flatMap((i) => (i.kind === "event" && !i.streaming ? [i.event] : []));
    return {
      agent,
      ready: known && agent.ready,
      // The thread was read and answered: only then are its state and waiting approvals known.
      answered: known && agent.ready && !agent.loadFailed,
      running: agent.status === "running" || agent.status === "queued",
      pendingApprovals: Object.keys(agent.pendingApprovals).length,
      busy: agent.busy,
      events,
      send: (text: string) => (known ? agent.send(text) : Promise.resolve(false)),
      steer: (text: string) => (known ? agent.steer(text) : Promise.resolve(false)),
      stop: () => (known ? agent.stop() : Promise.resolve()),
    };
  }, [agent, sessionId]);
}

function BotConversationPage({ bot, renderTranscript, renderComposer, renderProfile, renderCall, renderWorkView }: BotPageProps & { bot: BotRecord }) {
  const [params, setParams] = useSearchParams();
  const thread = useQuery({
    queryKey: ["plavex-bot-thread", bot.id],
    queryFn: () => api.get<Thread>(`/bots/${encodeURIComponent(bot.id)}/thread`),
    staleTime: Infinity,
    retry: 1,
  });
  const session = useBotThread(thread.data?.session_id ?? null, bot);
  // The computer panel's open state and tab belong to the conversation and outlive this page.
  const panelKey = thread.data?.session_id ?? `bot:${bot.id}`;
  const panelOpen = useTeamUiStore((s) => s.computer[panelKey]?.open ?? false);
  const setComputer = useTeamUiStore((s) => s.setComputer);
  const togglePanel = () => setComputer(panelKey, { open: !(useTeamUiStore.getState().computer[panelKey]?.open ?? false) });
  const [findOpen, setFindOpen] = useState(false);
  const [find, setFind] = useState("");
  const findInput = useRef<HTMLInputElement>(null);
  const profileOpen = params.has("profile");
  const [appendDraft, setAppendDraft] = useState<{ text: string; n: number } | null>(null);
  const archived = bot.status === "archived";

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const mod = isApplePlatform() ? e.metaKey : e.ctrlKey;
      if (!mod) return;
      const key = e.key.toLowerCase();
      if (key === "j") {
        e.preventDefault();
        togglePanel();
      } else if (key === "f") {
        e.preventDefault();
        setFindOpen(true);
        setTimeout(() => findInput.current?.focus(), 0);
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  const openProfile = () => {
    const next = new URLSearchParams(params);
    next.set("profile", "overview");
    setParams(next);
  };
  const closeProfile = () => {
    const next = new URLSearchParams(params);
    next.delete("profile");
    setParams(next, { replace: true });
  };

  return (
    <section className="bot-page" aria-label={bot.name} data-screen="Teammate">
      <BotHeader
        bot={bot}
        session={session}
        onToggleFind={() => {
          setFindOpen((v) => !v);
          setTimeout(() => findInput.current?.focus(), 0);
        }}
        onTogglePanel={togglePanel}
        panelOpen={panelOpen}
        onProfile={openProfile}
        call={renderCall?.(bot, session.agent)}
      />
      {findOpen && (
        <div className="bot-find">
          <input
            ref={findInput}
            className="input"
            aria-label="Find in conversation"
            placeholder="Find in conversation"
            value={find}
            onChange={(e) => setFind(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Escape") {
                setFindOpen(false);
                setFind("");
              }
            }}
          />
        </div>
      )}
      {archived && <ArchivedNotice bot={bot} />}
      <div className="bot-body">
        <div className="bot-conversation">
          {thread.isError ? (
            <p role="alert" className="bots-error">
              {`${bot.name}'s conversation could not be opened. ${errorMessage(thread.error, "")}`.trim()}
            </p>
          ) : (
            <Conversation
              bot={bot}
              session={session}
              find={find}
              canSteer={!!thread.data?.steer}
              readOnly={archived}
              appendDraft={appendDraft}
              renderTranscript={renderTranscript}
              renderComposer={renderComposer}
            />
          )}
        </div>
        {panelOpen && (
          <ComputerPanel
            bot={bot}
            panelKey={panelKey}
            sessionId={thread.data?.session_id}
            events={session.events}
            workView={session.ready && renderWorkView ? renderWorkView(session.agent) : null}
          />
        )}
      </div>
      {!archived && <FirstConversationTips replying={session.running} approvalVisible={!find.trim() && session.pendingApprovals > 0} />}
      {profileOpen && (renderProfile ? renderProfile(bot, closeProfile) : <BotProfile
            bot={bot}
            onClose={closeProfile}
            onChatConfigure={(text) => {
              setAppendDraft((a) => ({ text, n: (a?.n ?? 0) + 1 }));
              closeProfile();
            }}
          />)}
    </section>
  );
}

type Session = ReturnType<typeof useBotThread>;

function useTurnTimer(running: boolean): number | null {
  const [started, setStarted] = useState<number | null>(null);
  const [, tick] = useState(0);
  useEffect(() => {
    setStarted(running ? Date.now() : null);
  }, [running]);
  useEffect(() => {
    if (!running) return;
    const t = setInterval(() => tick((n) => n + 1), 1000);
    return () => clearInterval(t);
  }, [running]);
  return started === null ? null : Date.now() - started;
}

function BotHeader(props: {
  bot: BotRecord;
  session: Session;
  onToggleFind: () => void;
  onTogglePanel: () => void;
  panelOpen: boolean;
  onProfile: () => void;
  call: ReactNode;
}) {
  const { bot, session } = props;
  const elapsed = useTurnTimer(session.running);
  const { save, saving, notice } = useSaveBot(bot);
  const mode = approvalModeOf(bot);
  const chooseMode = (next: ApprovalMode) => {
    const change = approvalModeChange(bot, next);
    if (change) void save(change);
  };
  return (
    <header className="bot-header">
      <span className={`bot-avatar bot-colour-${(bot.color_index ?? 0) % 8}`} aria-hidden>
        {bot.avatar_url ? <img src={bot.avatar_url} alt="" /> : bot.name.charAt(0).toUpperCase()}
      </span>
      <div className="bot-identity">
        <h1 className="display">{bot.name}</h1>
        <span className="muted">{[bot.title, session.answered ? presenceLabel(bot, session.pendingApprovals) : null].filter(Boolean).join(" · ")}</span>
      </div>
      {elapsed !== null && (
        <span className="bot-timer" role="timer">
          {session.pendingApprovals > 0 ? "Waiting for you" : `Working · ${elapsedLabel(elapsed)}`}
        </span>
      )}
      <div className="bot-header-actions">
        <label className="bot-mode">
          <span className="sr-only">Approval mode</span>
          <select
            aria-label="Approval mode"
            value={mode}
            disabled={saving || bot.can_edit === false}
            onChange={(e) => chooseMode(e.target.value as ApprovalMode)}
          >
            {(Object.keys(approvalModeLabels) as ApprovalMode[]).map((m) => (
              <option key={m} value={m}>
                {approvalModeLabels[m]}
              </option>
            ))}
          </select>
        </label>
        <WorksOnMenu bot={bot} />
        {props.call}
        <span className="row" data-tour="conversation-tools">
          <button className="btn ghost small" onClick={props.onToggleFind} aria-label="Find">
            Find
          </button>
          <button className="btn ghost small" onClick={props.onTogglePanel} aria-pressed={props.panelOpen} aria-label="Computer panel">
            Computer
          </button>
        </span>
        <button className="btn ghost small" onClick={props.onProfile}>
          Profile
        </button>
        {session.running && (
          <button className="btn danger small" onClick={() => void session.stop()}>
            Stop
          </button>
        )}
      </div>
      {notice && (
        <p className={notice.tone === "ok" ? "bot-notice ok" : "bot-notice bots-error"} role="status">
          {notice.text}
        </p>
      )}
    </header>
  );
}

function WorksOnMenu({ bot }: { bot: BotRecord }) {
  const devices = useDeviceList();
  const policy = useBotPolicy();
  const status = useDeviceWorkStore((s) => s.status);
  const connect = useDeviceWorkStore((s) => s.connect);
  useEffect(() => (platform().worker.supported() ? connect() : undefined), [connect]);
  const { save, saving } = useSaveBot(bot);
  const thisDeviceId = status?.device_id ?? null;
  const { options, elsewhere } = worksOnOptions({
    bot,
    devices: itemsOf(listState(devices)),
    thisDeviceId,
    // Unknown until the clinic's policy has been read: never said to be off.
    cloudAllowed: policy.isSuccess ? policy.data?.cloud?.enabled === true : null,
  });
  const current = (bot.placement ?? "auto") as Placement;
  const choose = (value: Placement) => {
    const change = placementChange({ placement: current, device_id: bot.device_id }, value, { elsewhere, thisDeviceId });
    if (change) void save(change);
  };
  return (
    <label className="bot-works-on">
      <span className="muted">Works on</span>
      {/* Without the list of computers a choice could move the teammate off one it cannot see. */}
      {devices.isError && !devices.data && <ReadError read={devices} what="Your computers could not be loaded." inline />}
      <select
        aria-label="Works on"
        value={current}
        disabled={saving || bot.can_edit === false || !devices.data}
        onChange={(e) => choose(e.target.value as Placement)}
      >
        {options.map((o) => (
          <option key={o.value} value={o.value} disabled={o.disabled} title={o.note}>
            {o.note ? `${o.label} — ${o.note}` : o.label}
          </option>
        ))}
      </select>
    </label>
  );
}

function ArchivedNotice({ bot }: { bot: BotRecord }) {
  const queryClient = useQueryClient();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const restore = async () => {
    setBusy(true);
    setError(null);
    try {
      const next = await clinicalWrite("bot:" + bot.id, () => api.post<BotRecord>(`/bots/${encodeURIComponent(bot.id)}/activate`, {}));
      storeBot(queryClient, next);
      refreshAfterBotRemoval(queryClient);
    } catch (e) {
      setError(errorMessage(e, "Could not restore the teammate."));
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="bot-archived card" role="status">
      <p>This teammate was removed. Their conversation stays available to read.</p>
      {bot.can_edit !== false && (
        <button className="btn small" disabled={busy} onClick={() => void restore()}>
          Restore
        </button>
      )}
      {error && <p className="bots-error">{error}</p>}
    </div>
  );
}

function Conversation({
  bot,
  session,
  find,
  canSteer,
  readOnly,
  appendDraft,
  renderTranscript,
  renderComposer,
}: {
  bot: BotRecord;
  session: Session;
  find: string;
  canSteer: boolean;
  readOnly: boolean;
  appendDraft: { text: string; n: number } | null;
  renderTranscript: BotPageProps["renderTranscript"];
  renderComposer: BotPageProps["renderComposer"];
}) {
  const location = useLocation();
  const navigate = useNavigate();
  // Unsent text stays with the teammate when the user looks elsewhere and comes back.
  const draftKey = `bot:${bot.id}`;
  const draft = useTeamUiStore((s) => s.drafts[draftKey] ?? "");
  const storeDraft = useTeamUiStore((s) => s.setDraft);
  const setDraft = (text: string) => storeDraft(draftKey, text);
  useEffect(() => {
    if (!appendDraft) return;
    const d = useTeamUiStore.getState().drafts[draftKey] ?? "";
    storeDraft(draftKey, d.trim() ? `${d}\n\n${appendDraft.text}` : appendDraft.text);
  }, [appendDraft, draftKey, storeDraft]);
  const [queue, setQueue] = useBotQueue(bot.id);
  const handedPrompt = useRef(false);
  const flushing = useRef(false);
  const waiting = mustQueue({ ready: session.ready, running: session.running, approvalsWaiting: session.pendingApprovals > 0 });

  // A queued send that failed waits for Retry instead of promising to go "when this step finishes".
  const [queueFailed, setQueueFailed] = useState(false);
  // Queued texts go as one message once the bot is idle with nothing waiting on the user.
  useEffect(() => {
    if (waiting || queue.length === 0 || flushing.current || session.busy || queueFailed) return;
    flushing.current = true;
    const text = joinQueued(queue);
    const ids = new Set(queue.map((q) => q.id));
    void runClinicalWrite("bot-queue:" + bot.id, async () => {
      if (!(await session.send(text))) throw new Error("not sent");
    }).then((result) => {
      if (result.status === "done") setQueue((q) => q.filter((m) => !ids.has(m.id)));
      if (result.status === "failed") setQueueFailed(true);
      flushing.current = false;
    });
  }, [waiting, queue, session, queueFailed, bot.id]);

  useEffect(() => {
    const prompt = (location.state as { initialPrompt?: unknown } | null)?.initialPrompt;
    if (handedPrompt.current || typeof prompt !== "string" || !prompt.trim() || !session.ready) return;
    handedPrompt.current = true;
    const { initialPrompt: _p, ...rest } = location.state as Record<string, unknown>;
    void _p;
    navigate(location.pathname + location.search, { replace: true, state: Object.keys(rest).length ? rest : null });
    if (waiting) setQueue((q) => [...q, { id: queuedMessageId(), text: prompt.trim() }]);
    else void session.send(prompt.trim());
  }, [location, navigate, session, waiting]);

  // The same write as the queue's own flush: the queue cannot go twice, by a press and by the flush.
  const sendNow = async () => {
    const text = joinQueued(queue);
    const ids = new Set(queue.map((q) => q.id));
    const result = await runClinicalWrite("bot-queue:" + bot.id, async () => {
      if (!(await session.steer(text))) throw new Error("not sent");
    });
    if (result.status === "done") setQueue((q) => q.filter((m) => !ids.has(m.id)));
    if (result.status === "failed") setQueueFailed(true);
  };

  const spoken = session.agent.items.some(
    (i) => i.kind === "user" || (i.kind === "event" && ["user_message", "text", "login_needed", "memory_written"].includes(i.event.type)),
  );
  const user = useSessionStore((s) => s.user);
  const isStaff = teamRole(user).isStaff;
  const answer = (text: string): Promise<boolean> | boolean => {
    const value = text.trim();
    if (!value) return false;
    if (waiting || queue.length > 0) {
      setQueue((q) => [...q, { id: queuedMessageId(), text: value }]);
      return true;
    }
    return session.send(value);
  };
  const options: BotTranscriptOptions = {
    find,
    readOnly,
    isStaff,
    workingLabel: `${bot.name} is working…`,
    waitingLabel: `${bot.name} is waiting for your decision…`,
    onAnswer: answer,
    heldAnswers: queue.map((q) => q.text),
    renderEvent: (item) => threadEvent(bot, item.event),
  };

  return (
    <div className="bot-thread">
      {session.answered && !spoken && (
        <div className="bot-greeting">
          <h2 className="display">{`Hi, I'm ${bot.name}.`}</h2>
          <p className="muted">{greetingOf(bot)}</p>
        </div>
      )}
      {session.ready && renderTranscript(session.agent, options)}
      {queue.length > 0 && (
        <div className="bot-queue" aria-label="Queued messages">
          {queueFailed ? (
            <p className="error-text" role="alert">
              {`Not sent to ${bot.name}. Your messages are kept here.`}{" "}
              <button className="btn secondary small" onClick={() => setQueueFailed(false)}>
                Retry
              </button>
            </p>
          ) : (
            <p className="muted">{`Goes to ${bot.name} when this step finishes`}</p>
          )}
          <ul>
            {queue.map((q) => (
              <li key={q.id}>
                <span>{q.text}</span>
                <button
                  className="btn ghost small"
                  aria-label={`Cancel “${q.text}”`}
                  onClick={() => setQueue((list) => list.filter((m) => m.id !== q.id))}
                >
                  Cancel
                </button>
              </li>
            ))}
          </ul>
          {canSteer && session.running && (
            <button className="btn small" onClick={() => void sendNow()}>
              Send now
            </button>
          )}
        </div>
      )}
      {!readOnly && (
        <div className="bot-composer" data-tour="composer">
          {renderComposer({ text: draft, onText: setDraft, label: `Message ${bot.name}`, writeTarget: "bot:" + bot.id, onSend: answer })}
        </div>
      )}
    </div>
  );
}

/** The thread's own items; the shared transcript draws everything else. */
function threadEvent(bot: BotRecord, event: SessionEvent): ReactNode | undefined {
  if (event.type === "login_needed")
    return (
      <div className="bot-item card bot-login" data-kind="login_needed">
        <strong>{`${bot.name} needs to sign in to ${loginNeededSite(event)}`}</strong>
        <p className="muted">Sign in using the browser panel, then continue the task. Never paste a password into chat.</p>
      </div>
    );
  if (event.type === "memory_written") return <MemoryItem event={event} />;
  return undefined;
}

function MemoryItem({ event }: { event: SessionEvent }) {
  const [state, setState] = useState<"shown" | "gone" | "busy">("shown");
  const [note, setNote] = useState<string | null>(null);
  const suggested = event.status === "suggested" || event.pending === true;
  const text = typeof event.summary === "string" ? event.summary : typeof event.text === "string" ? event.text : "";
  const id = typeof event.memory_id === "string" ? event.memory_id : typeof event.id === "string" ? event.id : null;
  const undo = async () => {
    if (!id) return;
    setState("busy");
    try {
      await clinicalWrite("memory:" + id, () => api.delete(`/memories/${encodeURIComponent(id)}`));
      setState("gone");
      setNote(suggested ? "Withdrawn." : "Forgotten.");
    } catch (e) {
      if (isApiError(e) && e.status === 404) {
        setState("gone");
        setNote("Already forgotten.");
      } else {
        setState("shown");
        setNote(errorMessage(e, "Could not undo that."));
      }
    }
  };
  return (
    <div className="bot-item card bot-memory" data-kind="memory_written">
      <span>{`${suggested ? "Suggested for review" : "Remembered"}: ${text}`}</span>
      {state !== "gone" && id && (
        <button className="btn ghost small" disabled={state === "busy"} onClick={() => void undo()}>
          {suggested ? "Withdraw" : "Undo"}
        </button>
      )}
      {note && <span className="muted">{note}</span>}
    </div>
  );
}

type PanelTab = "work" | "steps" | "files" | "queue";

const stepAt = (e: SessionEvent) => (typeof e.at === "string" ? e.at : undefined);

function ComputerPanel({
  bot,
  panelKey,
  sessionId,
  events,
  workView,
}: {
  bot: BotRecord;
  panelKey: string;
  sessionId: string | undefined;
  events: SessionEvent[];
  workView: ReactNode;
}) {
  const stored = useTeamUiStore((s) => s.computer[panelKey]?.tab);
  const setComputer = useTeamUiStore((s) => s.setComputer);
  const tab: PanelTab = stored === "work" || stored === "steps" || stored === "files" || stored === "queue" ? stored : "work";
  const setTab = (next: PanelTab) => setComputer(panelKey, { tab: next });
  const steps = useMemo(() => events.filter((e) => e.type === "tool_call"), [events]);
  const [step, setStep] = useState(0);
  const files = useMemo(() => events.filter((e) => e.type === "file" || e.type === "file_written"), [events]);
  const labels: Record<PanelTab, string> = { work: "Work", steps: "Steps", files: "Files", queue: "Queue" };
  return (
    <aside className="bot-panel card" aria-label="Computer panel">
      <Tabs label="Teammate's work" value={tab} onChange={setTab} items={(Object.keys(labels) as PanelTab[]).map((t) => ({ id: t, label: labels[t] }))} />
      {tab === "work" && (workView ?? <p className="muted">Nothing on screen yet.</p>)}
      {tab === "steps" &&
        (steps.length === 0 ? (
          <p className="muted">No steps yet.</p>
        ) : (
          <div className="bot-steps">
            <input
              type="range"
              aria-label="Step"
              min={0}
              max={steps.length - 1}
              value={Math.min(step, steps.length - 1)}
              onChange={(e) => setStep(Number(e.target.value))}
            />
            <p>{`Step ${Math.min(step, steps.length - 1) + 1} of ${steps.length}`}</p>
            <p className="muted">
              {[timeOfDay(stepAt(steps[Math.min(step, steps.length - 1)])), String(steps[Math.min(step, steps.length - 1)].page ?? steps[Math.min(step, steps.length - 1)].url ?? "")]
                .filter(Boolean)
                .join(" · ")}
            </p>
          </div>
        ))}
      {tab === "files" &&
        (files.length === 0 ? (
          <p className="muted">No files yet.</p>
        ) : (
          <ul>
            {files.map((f, i) => (
              <li key={i}>{String(f.name ?? f.path ?? "File")}</li>
            ))}
          </ul>
        ))}
      {tab === "queue" && <QueueTab bot={bot} sessionId={sessionId} />}
    </aside>
  );
}

function QueueTab({ bot, sessionId }: { bot: BotRecord; sessionId: string | undefined }) {
  const devices = useDeviceList();
  const waiting = useWaitingRuns(devices.isSuccess);
  const status = useDeviceWorkStore((s) => s.status);
  const mine = itemsOf(listState(waiting)).filter((r) => r.bot?.id === bot.id || (sessionId && r.session_id === sessionId));
  const running = (status?.running ?? []).filter((t) => !t.bot_name || t.bot_name === bot.name);
  return (
    <div className="bot-queue-tab">
      {devices.isSuccess &&
        (waiting.isError ? (
          <ReadError read={waiting} what="Work waiting for a computer can't be shown right now." />
        ) : (
          mine.map((r) => (
            <p key={r.run_id}>{`Waiting for ${r.device?.name || "a computer"} since ${timeOfDay(r.since)}`}</p>
          ))
        ))}
      {devices.isError && <ReadError read={devices} what="This computer's list isn't available." />}
      {platform().worker.supported() && running.length > 0 ? (
        <ul aria-label="Running on this computer">
          {running.map((t) => (
            <li key={t.task_id}>{t.kind}</li>
          ))}
        </ul>
      ) : (
        <p className="muted">{`${bot.name} works while Quorval is open on this computer.`}</p>
      )}
    </div>
  );
}
