import { useMemo } from "react";
import { Navigate, Route, Routes } from "react-router";
import { HomePage } from "../workspace/HomePage";
import { WorkspaceLayout } from "../workspace/WorkspaceLayout";
import { WorkspaceView } from "../workspace/WorkspaceView";
import { ApprovalsPage } from "../agent/ApprovalsPage";
import { SessionScreen } from "../session-screen/SessionScreen";
import { FeatureRoute, HomeRedirect, RedirectKeepingQuery } from "./guards";
import { SettingsPage } from "../settings/SettingsPage";
import { ConsultationsArchive } from "../consultations/ConsultationsArchive";
import { RecordedConsultation } from "../scribe/RecordedConsultation";
import { PatientsPage } from "../patients/PatientsPage";
import { ChatPage } from "../chat/ChatPage";
import { PracticeLibraryPage } from "../practiceLibrary/PracticeLibraryPage";
import { SnippetsPage } from "../templates/SnippetsPage";
import { TemplatesPage } from "../templates/TemplatesPage";
import { TeachDialog } from "../teach/TeachDialog";
import { ScribePage } from "../scribe/ScribePage";
import { MicCheckPage } from "../audio/MicCheckPage";
import { DraftPage } from "../skills/DraftPage";
import { LibraryReviewPage } from "../skills/LibraryReviewPage";
import { SkillPage } from "../skills/SkillPage";
import { SkillsPage } from "../skills/SkillsPage";
import { BotPage } from "../bots/BotPage";
import { ConnectorsPage } from "../connectors/ConnectorsPage";
import { RoutinesPage } from "../routines/RoutinesPage";
import { BatchPage } from "../workflows/BatchPage";
import { WorkflowEditorPage } from "../workflows/WorkflowEditor";
import { WorkflowsPage } from "../workflows/WorkflowsPage";
import { PatientWorkspace } from "../patientWorkspace/PatientWorkspace";
import { PatientTranscript, patientSuggestions } from "./patientConversation";
import { teamRole } from "./stores";
import { useSessionStore } from "../session/sessionStore";
import { RoomPage } from "../rooms/RoomPage";
import { TeamMapPage } from "../rooms/TeamMapPage";
import { TeamEditor } from "../rooms/TeamEditor";
import { BotVoice } from "../voice/VoiceCall";

export function MainRoutes() {
  return (
    <Routes>
      <Route path="/" element={<HomeRedirect />} />
      <Route path="/scribe" element={<ScribePage />} />
      <Route path="/navomer" element={<ChatPage />} />
      <Route path="/navomer/:conversationId" element={<ChatPage />} />
      <Route path="/plavexer" element={<Navigate to="/plavex" replace />} />
      <Route path="/plavex" element={<WorkspaceLayout renderNewRoom={(close) => <TeamEditor onClose={close} />} />}>
        <Route index element={<HomePage />} />
        <Route path="session/:sessionId" element={<SessionScreen />} />
        <Route path="workflows" element={<WorkflowsPage />} />
        <Route path="workflows/:workflowId" element={<WorkflowEditorPage />} />
        <Route path="batch/:batchId" element={<BatchPage />} />
        <Route path="connectors" element={<ConnectorsPage />} />
        <Route path="bots" element={<RedirectKeepingQuery to="/plavex" />} />
        <Route element={<FeatureRoute feature="bots" />}>
          <Route path="bots/:botId" element={<BotPage renderCall={(bot) => <BotVoice bot={bot} />} />} />
          <Route path="approvals" element={<ApprovalsPage />} />
          <Route path="workspace" element={<WorkspaceView />} />
          <Route path="practice-library" element={<PracticeLibraryPage />} />
        </Route>
        <Route element={<FeatureRoute feature="routines" />}>
          <Route path="routines/:routineId?" element={<RoutinesPage />} />
        </Route>
        <Route element={<FeatureRoute feature="rooms" />}>
          <Route path="rooms/:roomId" element={<RoomPage />} />
          <Route path="team-map" element={<TeamMapPage />} />
        </Route>
        <Route element={<FeatureRoute feature="teach" />}>
          <Route path="skills" element={<SkillsPage />} />
          <Route path="skills/teach" element={<TeachDialog background={<SkillsPage />} />} />
          <Route path="skills/drafts/:draftId" element={<DraftPage />} />
          <Route path="skills/:skillId" element={<SkillPage />} />
        </Route>
        <Route path="library-review" element={<LibraryReviewPage />} />
        <Route path=":patientId" element={<PatientWorkspaceRoute />} />
      </Route>
      <Route path="/consultations" element={<ConsultationsArchive />} />
      <Route path="/consultations/:id" element={<RecordedConsultation />} />
      <Route path="/patients" element={<PatientsPage />} />
      <Route path="/templates" element={<TemplatesPage />} />
      <Route path="/snippets" element={<SnippetsPage />} />
      <Route path="/settings" element={<SettingsPage />} />
      <Route path="/diagnostics/mic" element={<MicCheckPage />} />
      <Route path="*" element={<HomeRedirect />} />
    </Routes>
  );
}

function PatientWorkspaceRoute() {
  const isStaff = teamRole(useSessionStore((s) => s.user)).isStaff;
  const suggestions = useMemo(() => patientSuggestions(), []);
  return (
    <PatientWorkspace
      suggestions={suggestions}
      renderTranscript={(session, links) => <PatientTranscript session={session} links={links} isStaff={isStaff} />}
    />
  );
}
