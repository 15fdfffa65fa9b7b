import { Suspense, lazy, type ComponentProps, type ComponentType } from "react";
import { Navigate, Route, Routes, useParams } from "react-router";
import { LoadingIndicator } from "../ui/LoadingIndicator";
import { FeatureRoute, HomeRedirect, RedirectKeepingQuery } from "./guards";

// Each screen is its own script, fetched when its route is first opened: the sign-in screen and the
// frame around the screens parse only what they show.
function page<K extends string, C extends ComponentType<any>>(load: () => Promise<Record<K, C>>, name: K) {
  const Lazy = lazy(async () => ({ default: (await load())[name] }));
  return function Page(props: ComponentProps<C>) {
    return (
      <Suspense fallback={<LoadingIndicator />}>
        <Lazy {...props} />
      </Suspense>
    );
  };
}

// The Plavex rail and its pins draw only under /plavex: a person who opens the scribe first never parses them.
// The module also exports values, so the component is picked out to keep its props' types.
const WorkspaceLayout = page(
  () => import("../workspace/WorkspaceLayout").then(({ WorkspaceLayout }) => ({ WorkspaceLayout })),
  "WorkspaceLayout",
);
const HomePage = page(() => import("../workspace/HomePage"), "HomePage");
const WorkspaceView = page(() => import("../workspace/WorkspaceView"), "WorkspaceView");
const ApprovalsPage = page(() => import("../agentSession/ApprovalsPage"), "ApprovalsPage");
const SessionScreen = page(() => import("../agentSessionScreen/SessionScreen"), "SessionScreen");
const SettingsPage = page(() => import("../settings/SettingsPage"), "SettingsPage");
const ConsultationsArchive = page(() => import("../consultations/ConsultationsArchive"), "ConsultationsArchive");
const RecordedConsultation = page(() => import("../scribe/RecordedConsultation"), "RecordedConsultation");
const PatientsPage = page(() => import("../patients/PatientsPage"), "PatientsPage");
const ChatPage = page(() => import("../chat/ChatPage"), "ChatPage");
const PracticeLibraryPage = page(() => import("../practiceLibrary/PracticeLibraryPage"), "PracticeLibraryPage");
const SnippetsPage = page(() => import("../templates/SnippetsPage"), "SnippetsPage");
const TemplatesPage = page(() => import("../templates/TemplatesPage"), "TemplatesPage");
const TeachDialog = page(() => import("../teach/TeachDialog"), "TeachDialog");
const ScribePage = page(() => import("../scribe/ScribePage"), "ScribePage");
const MicCheckPage = page(() => import("../audio/MicCheckPage"), "MicCheckPage");
const DraftPage = page(() => import("../skills/DraftPage"), "DraftPage");
const LibraryReviewPage = page(() => import("../skills/LibraryReviewPage"), "LibraryReviewPage");
const SkillPage = page(() => import("../skills/SkillPage"), "SkillPage");
const SkillsPage = page(() => import("../skills/SkillsPage"), "SkillsPage");
const BotPage = page(() => import("../bots/BotPage"), "BotPage");
const ConnectorsPage = page(() => import("../connectors/ConnectorsPage"), "ConnectorsPage");
const RoutinesPage = page(() => import("../routines/RoutinesPage"), "RoutinesPage");
const BatchPage = page(() => import("../workflows/BatchPage"), "BatchPage");
const WorkflowEditorPage = page(() => import("../workflows/WorkflowEditor"), "WorkflowEditorPage");
const WorkflowsPage = page(() => import("../workflows/WorkflowsPage"), "WorkflowsPage");
const RoomPage = page(() => import("../rooms/RoomPage"), "RoomPage");
const TeamMapPage = page(() => import("../rooms/TeamMapPage"), "TeamMapPage");
const BotVoice = page(() => import("../voice/VoiceCall"), "BotVoice");
const BotTranscript = page(() => import("./botConversation"), "BotTranscript");
const BotWorkView = page(() => import("./botConversation"), "BotWorkView");
const BotComposer = page(() => import("./botConversation"), "BotComposer");
// The patient workspace with its conversation parts and suggested requests, one script.
const PatientWorkspaceRoute = page(() => import("./patientConversation"), "PatientWorkspaceRoute");
const TeamEditor = page(() => import("../rooms/TeamEditor"), "TeamEditor");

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
          <Route
            path="bots/:botId"
            element={
              <BotPage
                renderTranscript={(session, options) => <BotTranscript session={session} options={options} />}
                renderComposer={(slot) => <BotComposer slot={slot} />}
                renderWorkView={(session) => <BotWorkView session={session} />}
                renderCall={(bot, session) => <BotVoice bot={bot} session={session} />}
              />
            }
          />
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
      <Route path="/consultations/:id" element={<ConsultationRoute />} />
      <Route path="/patients" element={<PatientsPage />} />
      <Route path="/templates" element={<TemplatesPage />} />
      <Route path="/snippets" element={<SnippetsPage />} />
      <Route path="/settings" element={<SettingsPage />} />
      <Route path="/diagnostics/mic" element={<MicCheckPage />} />
      <Route path="*" element={<HomeRedirect />} />
    </Routes>
  );
}

/** One screen per record: nothing of one consultation (a generation, a letter under way) reaches the next. */
function ConsultationRoute() {
  const { id } = useParams();
  return <RecordedConsultation key={id} />;
}
