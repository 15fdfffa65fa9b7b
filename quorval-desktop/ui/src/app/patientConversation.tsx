import type { AgentSession } from "../agent/useAgentSession";
import type { TranscriptLinks } from "../patientWorkspace/PatientConversation";
import { SessionTranscript } from "../session-screen/SessionTranscript";

export { patientSuggestions } from "./patientSuggestions";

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
      onAnswer={(text) => void session.send(text)}
      onResumed={() => session.resumeStream()}
      onCardLink={links.viewReviewPanel}
    />
  );
}
