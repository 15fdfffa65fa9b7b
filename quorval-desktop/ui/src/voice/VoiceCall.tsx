import { useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import { useVoiceOptions } from "../state/voiceOptions";
import type { BotRecord } from "../bots";
import { type AgentSession, ApprovalCard, WithSessionPatient, type Decision, type PendingApprovals, type ResolveOptions } from "../agentSession";
import { teamRole } from "../state/stores";
import { useSessionStore } from "../state/sessionStore";
import { useReadAloud } from "./readAloud";
import { VoiceCall as CallController, type CallDeps } from "./voiceCall";
import { agentLabels, approvalLine, formatLeft, problemTitles, secondsLeft, speakerOf } from "./voiceRules";
import "./voice.css";
import { Dialog } from "../ui/Dialog";
import { Button } from "../ui/Button";

const bars = 40;
/** Stages in which the voice decision is already being applied or done. */
const decidedStages = new Set(["resolving", "decided"]);

/**
 * The call button and panel of a bot's conversation page, with read-aloud of new replies.
 * Mounted through the bot page's `renderCall`.
 */
export function BotVoice({ bot, session, deps }: { bot: BotRecord; session: AgentSession; deps?: CallDeps }) {
  const options = useVoiceOptions();
  const [call] = useState(() => new CallController(deps));
  const state = useSyncExternalStore(
    (cb) => call.subscribe(cb),
    () => call.state,
  );
  const [open, setOpen] = useState(false);
  // Replies are read once they are whole, never while their text is still streaming in.
  const finished = useMemo(() => session.items.flatMap((i) => (i.kind === "event" && !i.streaming ? [i.event] : [])), [session.items]);
  useReadAloud(!!bot.voice?.read_aloud && !open, session.ready && !!session.sessionId, finished);

  useEffect(() => () => call.hangUp(), [call]);

  if (!options.data?.enabled) return null;
  const active = !bot.status || bot.status === "active";
  return (
    <>
      {options.data.available && (
        <button
          type="button"
          className="btn small"
          disabled={!active || open}
          onClick={() => {
            setOpen(true);
            void call.start(bot.id);
          }}
        >
          Call
        </button>
      )}
      {open && (
        <CallPanel
          bot={bot}
          call={call}
          state={state}
          approvals={session.pendingApprovals}
          onResolve={(id, d, o) => session.resolveApproval(id, d, o)}
          onClose={() => {
            call.hangUp();
            call.reset();
            setOpen(false);
          }}
          onAgain={() => void call.start(bot.id)}
        />
      )}
    </>
  );
}

function CallPanel({
  bot,
  call,
  state,
  approvals,
  onResolve,
  onClose,
  onAgain,
}: {
  bot: BotRecord;
  call: CallController;
  state: CallController["state"];
  /** The conversation's pending requests, so a card read out in the call can also be decided here. */
  approvals: PendingApprovals;
  onResolve(requestId: string, decision: Decision, options: ResolveOptions): Promise<void>;
  onClose(): void;
  onAgain(): void;
}) {
  const [now, setNow] = useState(() => Date.now());
  const [wave, setWave] = useState<number[]>(() => Array(bars).fill(0));
  const [speaker, setSpeaker] = useState<"bot" | "user" | null>(null);
  const frame = useRef(0);

  useEffect(() => {
    if (state.phase !== "live") return;
    const t = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(t);
  }, [state.phase]);

  useEffect(() => {
    if (state.phase !== "live" && state.phase !== "starting") return;
    const tick = () => {
      const speech = call.speechLevel();
      const mic = call.micLevel;
      const who = speakerOf(speech, mic);
      setSpeaker(who);
      setWave((w) => [...w.slice(1), who === "bot" ? speech : mic]);
      frame.current = requestAnimationFrame(tick);
    };
    frame.current = requestAnimationFrame(tick);
    return () => cancelAnimationFrame(frame.current);
  }, [state.phase, call]);

  const isStaff = teamRole(useSessionStore((s) => s.user)).isStaff;
  const left = secondsLeft(state, now);
  const cards = Object.entries(state.cards);
  return (
    <Dialog as="section" modal={false} locked label={`Call with ${bot.name}`} onClose={onClose} className="voice-panel card">
      <header className="row spread">
        <strong>Call with {bot.name}</strong>
        {state.phase === "live" && left !== null && <span className="muted small">{formatLeft(left)}</span>}
      </header>
      {state.phase === "ended" ? (
        <div className="stack tight">
          {state.problem && <strong>{problemTitles[state.problem.kind]}</strong>}
          <p role={state.problem ? "alert" : "status"}>{state.ended?.message ?? state.problem?.message}</p>
          <div className="row">
            <Button variant="primary" size="small" onClick={onAgain}>
              Call again
            </Button>
            <Button size="small" onClick={onClose}>
              Close
            </Button>
          </div>
        </div>
      ) : (
        <>
          <p className="small" aria-live="polite">
            {state.phase === "starting" ? agentLabels.connecting : agentLabels[state.agent]}
            {speaker === "user" ? " · You" : speaker === "bot" ? ` · ${bot.name}` : ""}
          </p>
          <div className="voice-wave" aria-hidden="true">
            {wave.map((v, i) => (
              <span key={i} style={{ height: `${Math.max(2, Math.round(v * 32))}px` }} />
            ))}
          </div>
          <ol className="voice-captions plain-list" aria-label="Captions">
            {state.captions.map((c) => (
              <li key={c.id} className={`voice-caption role-${c.role}`}>
                {c.role === "sent" ? `Posted: ${c.text}` : c.text}
              </li>
            ))}
          </ol>
          {cards.length > 0 && (
            <ul className="plain-list stack tight" aria-label="Approvals in this call">
              {cards.map(([id, card]) => (
                <li key={id} className="card stack tight">
                  {card.action && <strong className="small">{card.action}</strong>}
                  <span className="small">{approvalLine(card)}</span>
                  {card.stage === "on_screen" && (
                    <Button variant="ghost" size="small" onClick={() => call.readAgain(id)}>
                      Hear it again
                    </Button>
                  )}
                  {approvals[id] && !decidedStages.has(card.stage) && (
                    <WithSessionPatient sessionId={approvals[id].session_id ?? ""}>
                      {(patient) => <ApprovalCard requestId={id} request={approvals[id]} isStaff={isStaff} patient={patient} onResolve={(d, o) => onResolve(id, d, o)} />}
                    </WithSessionPatient>
                  )}
                </li>
              ))}
            </ul>
          )}
          <div className="row">
            <Button size="small" aria-pressed={state.muted} onClick={() => call.setMuted(!state.muted)}>
              {state.muted ? "Unmute" : "Mute"}
            </Button>
            <Button variant="danger" size="small" onClick={onClose}>
              Hang up
            </Button>
          </div>
        </>
      )}
    </Dialog>
  );
}
