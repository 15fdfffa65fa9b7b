import type { AgentSession } from "../agentSession/useAgentSession";
import type { ComposerSlot, TranscriptLinks } from "../patientWorkspace/PatientConversation";
import { SessionComposer } from "../agentSessionScreen/SessionComposer";
import { SessionTranscript } from "../agentSessionScreen/SessionTranscript";

import { useMemo } from "react";
import { PatientWorkspace } from "../patientWorkspace/PatientWorkspace";
import { teamRole } from "../state/stores";
import { useSessionStore } from "../state/sessionStore";
import { patientSuggestions } from "./patientSuggestions";

export { patientSuggestions };

const proposedActionsLink = "Review the proposed actions";

/**
 * The patient conversation drawn by the shared transcript: tool steps, questions and cards. Its
 * approvals stay with the conversation, which draws them under the transcript.
 */
export function PatientTranscript({ session, links, isStaff }: { session: AgentSession; links: TranscriptLinks; isStaff: boolean }) {
  return (
    <SessionTranscript
      sessionId={session.sessionId}
      items={session.items}
      pendingApprovals={{}}
      status={session.status}
      busy={session.busy}
      error={null}
      reconnecting={session.connection === "reconnecting"}
      isStaff={isStaff}
      onResolve={(id, d, o) => session.resolveApproval(id, d, o)}
      onApproveAll={(ids, o) => session.approveAll(ids, o)}
      onAnswer={(text) => session.send(text)}
      onResumed={() => session.resumeStream()}
      onCardLink={links.viewReviewPanel}
      onStepLink={(link) => link === proposedActionsLink && links.reviewProposedActions()}
    />
  );
}

/** The patient conversation's message box with the shared mention picker, bound to the chart's patient. */
export function PatientComposer({ slot }: { slot: ComposerSlot }) {
  return (
    <SessionComposer
      text={slot.text}
      onText={slot.onText}
      busy={slot.busy}
      queued={slot.queued}
      running={slot.running}
      boundPatient={slot.patient}
      label={slot.label}
      placeholder={slot.placeholder}
      writeTarget={slot.writeTarget}
      onSend={(text, _addressed, key) => slot.onSend(text, key)}
    />
  );
}

export function PatientWorkspaceRoute() {
  const isStaff = teamRole(useSessionStore((s) => s.user)).isStaff;
  const suggestions = useMemo(() => patientSuggestions(), []);
  return (
    <PatientWorkspace
      suggestions={suggestions}
      renderTranscript={(session, links) => <PatientTranscript session={session} links={links} isStaff={isStaff} />}
      renderComposer={(slot) => <PatientComposer slot={slot} />}
    />
  );
}
