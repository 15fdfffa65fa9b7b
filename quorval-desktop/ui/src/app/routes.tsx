import { Navigate, Outlet, Route, Routes } from "react-router";
import { FeatureRoute, HomeRedirect, RedirectKeepingQuery } from "./guards";
import { DeviceChip } from "../device/DeviceChip";
import { platform } from "../platform/platform";
import { SettingsPage } from "../settings/SettingsPage";
import { TeamTour } from "../tours/TeamTour";
import { useFeatureStates } from "./featureStates";
import { ScreenPlaceholder } from "./placeholders";
import { BotPage } from "../bots/BotPage";
import { ConnectorsPage } from "../connectors/ConnectorsPage";
import { RoutinesPage } from "../routines/RoutinesPage";
import { BatchPage } from "../workflows/BatchPage";
import { WorkflowEditorPage } from "../workflows/WorkflowEditor";
import { WorkflowsPage } from "../workflows/WorkflowsPage";

function WorkspaceLayout() {
  const states = useFeatureStates();
  return (
    <div className="workspace-layout">
      <div className="workspace-main">
        <Outlet />
      </div>
      {platform().worker.supported() && (
        <aside className="workspace-rail" aria-label="Plavex" data-tour="plavex-rail">
          <DeviceChip />
        </aside>
      )}
      {states.bots === "on" && states.railPresent && <TeamTour />}
    </div>
  );
}

const screen = (title: string) => <ScreenPlaceholder title={title} />;

export function MainRoutes() {
  return (
    <Routes>
      <Route path="/" element={<HomeRedirect />} />
      <Route path="/scribe" element={screen("Scribe")} />
      <Route path="/navomer" element={screen("Ask Quorval")} />
      <Route path="/navomer/:conversationId" element={screen("Ask Quorval")} />
      <Route path="/plavexer" element={<Navigate to="/plavex" replace />} />
      <Route path="/plavex" element={<WorkspaceLayout />}>
        <Route index element={screen("Plavex")} />
        <Route path="session/:sessionId" element={screen("Agent session")} />
        <Route path="workflows" element={<WorkflowsPage />} />
        <Route path="workflows/:workflowId" element={<WorkflowEditorPage />} />
        <Route path="batch/:batchId" element={<BatchPage />} />
        <Route path="connectors" element={<ConnectorsPage />} />
        <Route path="bots" element={<RedirectKeepingQuery to="/plavex" />} />
        <Route element={<FeatureRoute feature="bots" />}>
          <Route path="bots/:botId" element={<BotPage />} />
          <Route path="approvals" element={screen("Needs you")} />
          <Route path="workspace" element={screen("Workspace")} />
          <Route path="practice-library" element={screen("Practice library")} />
        </Route>
        <Route element={<FeatureRoute feature="routines" />}>
          <Route path="routines/:routineId?" element={<RoutinesPage />} />
        </Route>
        <Route element={<FeatureRoute feature="rooms" />}>
          <Route path="rooms/:roomId" element={screen("Room")} />
          <Route path="team-map" element={screen("Team map")} />
        </Route>
        <Route element={<FeatureRoute feature="teach" />}>
          <Route path="skills" element={screen("Skills")} />
          <Route path="skills/teach" element={screen("Teach a skill")} />
          <Route path="skills/drafts/:draftId" element={screen("Skill draft")} />
          <Route path="skills/:skillId" element={screen("Skill")} />
        </Route>
        <Route path="library-review" element={screen("Library review")} />
        <Route path=":patientId" element={screen("Patient workspace")} />
      </Route>
      <Route path="/consultations" element={screen("Consultations")} />
      <Route path="/consultations/:id" element={screen("Consultation")} />
      <Route path="/patients" element={screen("Patients")} />
      <Route path="/templates" element={screen("Templates")} />
      <Route path="/snippets" element={screen("Snippets")} />
      <Route path="/settings" element={<SettingsPage />} />
      <Route path="/diagnostics/mic" element={screen("Microphone check")} />
      <Route path="*" element={<HomeRedirect />} />
    </Routes>
  );
}
