import { useMemo } from "react";
import type { AgentSession } from "../agentSession/useAgentSession";
import type { BotComposerSlot, BotTranscriptOptions } from "../bots/BotPage";
import { ExtensionWorkView } from "../chrome/ExtensionWorkView";
import { ServiceBrowserView } from "../liveView/ServiceBrowserView";
import { buildRows, findMatches, hasBrowserEvents } from "../agentSessionScreen/rules";
import { SessionComposer } from "../agentSessionScreen/SessionComposer";
import { SessionTranscript, shownTexts } from "../agentSessionScreen/SessionTranscript";

/** A teammate's thread drawn by the shared transcript: steps, questions, approvals and hand-overs. */
export function BotTranscript({ session, options }: { session: AgentSession; options: BotTranscriptOptions }) {
  const rows = useMemo(() => buildRows(session.items), [session.items]);
  const texts = useMemo(() => shownTexts(rows), [rows]);
  const first = findMatches(texts, options.find)[0];
  return (
    <SessionTranscript
      sessionId={session.sessionId}
      items={session.items}
      // A removed teammate's thread stays readable, but nothing in it can be decided any more.
      pendingApprovals={options.readOnly ? {} : session.pendingApprovals}
      status={session.status}
      busy={session.busy}
      error={session.error}
      reconnecting={session.connection === "reconnecting"}
      isStaff={options.isStaff}
      onResolve={(id, d, o) => session.resolveApproval(id, d, o)}
      onApproveAll={(ids, o) => session.approveAll(ids, o)}
      onAnswer={options.readOnly ? undefined : options.onAnswer}
      heldAnswers={options.heldAnswers}
      onResumed={() => session.resumeStream()}
      highlight={first ? { rowIndex: first.index } : null}
      workingLabel={options.workingLabel}
      waitingLabel={options.waitingLabel}
      renderEvent={options.renderEvent}
    />
  );
}

/** What the teammate has on screen: the extension's tab, else the service's browser once it drove one. */
export function BotWorkView({ session }: { session: AgentSession }) {
  const sessionId = session.sessionId;
  const mode = session.browserRuntime?.resolved_mode ?? session.browserRuntime?.requested_mode ?? session.selectedSkill?.browser_mode ?? null;
  if (!sessionId) return <p className="muted">Nothing on screen yet.</p>;
  if (mode === "extension_chrome") return <ExtensionWorkView sessionId={sessionId} running={session.status === "running"} />;
  if (hasBrowserEvents(session.items))
    return <ServiceBrowserView sessionId={sessionId} items={session.items} onResumed={() => session.resumeStream()} />;
  return <p className="muted">Nothing on screen yet.</p>;
}

/**
 * The thread's message box with the shared mention picker. It never holds a message back itself:
 * the page queues what is sent while the teammate works.
 */
export function BotComposer({ slot }: { slot: BotComposerSlot }) {
  return (
    <SessionComposer
      text={slot.text}
      onText={slot.onText}
      busy={false}
      queued={false}
      running={false}
      label={slot.label}
      placeholder={slot.label}
      writeTarget={slot.writeTarget}
      onSend={(text) => Promise.resolve(slot.onSend(text))}
    />
  );
}
