import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act, type ReactNode } from "react";
import { createRoot, type Root } from "react-dom/client";
import { MemoryRouter, Route, Routes } from "react-router";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ThinkingBoard } from "../../src/board/ThinkingBoard";
import { ChatPage } from "../../src/chat/ChatPage";
import { ConsultationsArchive } from "../../src/consultations/ConsultationsArchive";
import { TemplatePicker } from "../../src/consultations/TemplatePicker";
import { PatientsPage } from "../../src/patients/PatientsPage";
import { createBrowserPlatform } from "../../src/platform/browser";
import { setPlatform } from "../../src/platform/platform";
import { useSessionStore } from "../../src/state/sessionStore";
import { SkillsPage } from "../../src/skills/SkillsPage";
import { TemplatesPage } from "../../src/templates/TemplatesPage";
import { WorkflowsPage } from "../../src/workflows/WorkflowsPage";
import { PermissionsTab } from "../../src/settings/PermissionsTab";
import { KnowledgeTab } from "../../src/settings/KnowledgeTab";
import { ScribeSetup } from "../../src/scribe/ScribeSetup";
import { FilesTab } from "../../src/agentSessionScreen/FilesTab";
import { TeamStrip } from "../../src/agentSessionScreen/TeamStrip";
import { History } from "../../src/bots/ProfileHistory";
import { SlowLoadWait } from "../../src/ui/useSlowLoad";
import { ApprovalsPage } from "../../src/agentSession/ApprovalsPage";
import { ApprovalsSection } from "../../src/agentSession/ApprovalsSection";
import { HomePage } from "../../src/workspace/HomePage";
import { BloodReviewPanel } from "../../src/agentSession/BloodReviewPanel";
import { SessionScreen } from "../../src/agentSessionScreen/SessionScreen";
import { SkillPage } from "../../src/skills/SkillPage";
import { BotRoutines, Skills as BotSkills } from "../../src/bots/ProfileSkills";
import { Overview } from "../../src/bots/BotOverview";
import { Access } from "../../src/bots/ProfileAccess";
import { ModelSection } from "../../src/bots/ProfileIdentity";
import { MemorySection } from "../../src/bots/ProfileMemory";
import { Permissions } from "../../src/bots/ProfilePermissions";
import { NewTeammateDialog } from "../../src/bots/NewTeammate";
import { RoutinesPage } from "../../src/routines/RoutinesPage";
import { WorkflowEditorPage } from "../../src/workflows/WorkflowEditor";
import { RoomPage } from "../../src/rooms/RoomPage";
import { TeamEditor } from "../../src/rooms/TeamEditor";
import { WorkspaceSignIns } from "../../src/connectors/WorkspaceSignIns";
import { EhrPatientPicker } from "../../src/patients/EhrPatientPicker";
import { PracticeLibraryPage } from "../../src/practiceLibrary/PracticeLibraryPage";
import { ClinicSkillsAwaitingReview } from "../../src/skills/ClinicReviewList";
import { RunsSection } from "../../src/workflows/WorkflowRuns";

const finishedReview = { reviewId: "r1", read: "answered" as const, status: "completed", currentStage: null, failureReason: null, ehrPatientId: null, stages: {} };
const riley = { id: "b1", name: "Riley", version: 2, status: "active", can_edit: true } as never;
const bloodReview = <BloodReviewPanel sessionId="s1" review={finishedReview} onDismiss={async () => undefined} onRetry={() => undefined} onClose={() => undefined} />;

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

type Fault = "500" | "503" | "hang";
const everyFault: Fault[] = ["500", "503", "hang"];

// Every list screen, its route and the words of its empty state: with the service answering 500 or
// 503, or never answering, each must say that loading failed (or is taking too long) and offer to
// try again, never look like an empty list. `faults` narrows a screen that does not yet say a hang.
// `open` names a tile to press first; `within` is where the failure must be said; `says` is a
// sentence one of the alerts must hold (where other reads of the screen fail beside it).
const screens: { name: string; path: string; route: string; element: ReactNode; empty: string[]; faults?: Fault[]; open?: string; within?: string; says?: string | RegExp }[] = [
  { name: "consultation archive", path: "/consultations", route: "/consultations", element: <ConsultationsArchive />, empty: ["Your clinical archive starts here"] },
  { name: "patients", path: "/patients", route: "/patients", element: <PatientsPage />, empty: ["Build your patient directory"] },
  { name: "templates", path: "/templates", route: "/templates", element: <TemplatesPage />, empty: ["Create your first template"], faults: everyFault },
  {
    name: "template picker",
    path: "/consultations/c1",
    route: "/consultations/:id",
    element: <TemplatePicker onPick={() => undefined} onClose={() => undefined} />,
    empty: ["No templates match"],
    faults: everyFault,
  },
  { name: "thinking board", path: "/consultations/c1", route: "/consultations/:id", element: <ThinkingBoard consultationId="c1" />, empty: ["No insights yet"] },
  {
    name: "chat conversation and conversation list",
    path: "/navomer/c1",
    route: "/navomer/:conversationId",
    element: <ChatPage />,
    empty: ["Your clinical conversations will appear here.", "Think wider. Decide with more clarity."],
  },
  { name: "workflows", path: "/plavex/workflows", route: "/plavex/workflows", element: <WorkflowsPage />, empty: ["No workflows yet"] },
  { name: "skills", path: "/plavex/skills", route: "/plavex/skills", element: <SkillsPage />, empty: ["No skills of your own yet"] },
  {
    name: "standing permissions",
    path: "/settings",
    route: "/settings",
    element: <PermissionsTab />,
    empty: ["Nothing is on autopilot", "No earned-trust offers yet", "nothing can be put on autopilot"],
    faults: everyFault,
  },
  {
    name: "knowledge: EHR link, Drive, packs, saved answers",
    path: "/settings",
    route: "/settings",
    element: <KnowledgeTab />,
    empty: ["Link account", "No saved answers yet", "No published packs from other clinics yet."],
    faults: everyFault,
    says: "Google Drive connection",
  },
  // The strip is hidden until someone works on the task: a hang draws nothing, so it is left out.
  { name: "team on a task", path: "/", route: "/", element: <TeamStrip sessionId="s1" running={false} onFinished={() => undefined} />, empty: [] },
  { name: "session's task files", path: "/", route: "/", element: <FilesTab sessionId="s1" />, empty: ["No files yet."], faults: everyFault },
  {
    name: "teammate's history",
    path: "/",
    route: "/",
    element: <History bot={{ id: "b1", name: "Riley", version: 2 } as never} />,
    empty: ["No changes recorded yet.", "History is not available from this server yet."],
    faults: everyFault,
  },
  { name: "scribe's patient choice", path: "/scribe", route: "/scribe", element: <ScribeSetup />, empty: [], faults: everyFault, says: /your patients/i },
  { name: "approvals list", path: "/plavex/approvals", route: "/plavex/approvals", element: <ApprovalsPage />, empty: ["All clear", "Nothing is waiting."], faults: everyFault },
  { name: "approvals of another screen", path: "/", route: "/", element: <ApprovalsSection />, empty: [], faults: everyFault },
  // The session's own read has no slow-load sentence yet: a hang is left out.
  { name: "agent session and its outputs", path: "/plavex/session/s1", route: "/plavex/session/:sessionId", element: <SessionScreen />, empty: ["No outputs yet.", "The run stopped without completing."], says: "This session could not be loaded." },
  { name: "blood review follow-through", path: "/", route: "/", element: bloodReview, empty: ["Nothing in this tab yet.", "(0)"], faults: everyFault },
  { name: "skills shared by the clinic", path: "/plavex/skills?tab=clinic", route: "/plavex/skills", element: <SkillsPage />, empty: ["Nothing from your clinic yet", "Nothing approved yet", "Join or create a clinic team"], says: "Your clinic's skills could not be loaded." },
  { name: "skills library", path: "/plavex/skills?tab=library", route: "/plavex/skills", element: <SkillsPage />, empty: ["Nothing in the library yet"], says: /library could not be loaded/ },
  { name: "one skill", path: "/plavex/skills/s1", route: "/plavex/skills/:skillId", element: <SkillPage />, empty: ["This skill isn't in your library any more."] },
  { name: "teammate's routines", path: "/", route: "/", element: <BotRoutines bot={riley} />, empty: ["Riley has no routines yet.", "Routines are not available from this server."], faults: everyFault },
  { name: "teammate's skills", path: "/", route: "/", element: <BotSkills bot={riley} />, empty: ["No skills yet.", "Skills are not available from this server."], faults: everyFault },
  { name: "teammate's recent runs", path: "/", route: "/", element: <Overview bot={riley} onOpen={() => undefined} />, empty: ["No runs yet.", "Runs are not available from this server yet."], faults: everyFault, says: /Recent runs could not be loaded|Still loading recent runs/ },
  { name: "teammate's apps", path: "/", route: "/", element: <Access bot={riley} />, empty: ["Connect an app in Settings"], says: "Your connected apps could not be loaded." },
  { name: "teammate's model profiles", path: "/", route: "/", element: <ModelSection bot={riley} />, empty: ["Model profiles are not available from this server."] },
  { name: "teammate's memories", path: "/", route: "/", element: <MemorySection bot={riley} />, empty: ["Memories are not available from this server.", "Review (0)"] },
  {
    name: "teammate's standing permissions and rules",
    path: "/",
    route: "/",
    element: <Permissions bot={riley} />,
    empty: ["Riley has no standing permissions.", "Standing permissions are not available from this server.", "Rules are not available from this server."],
    faults: everyFault,
    says: /Riley's standing permissions could not be loaded|Still loading standing permissions/,
  },
  { name: "roles for a new teammate", path: "/", route: "/", element: <NewTeammateDialog initialTab="bot" onClose={() => undefined} />, empty: [], says: "The roles and teams to start from could not be loaded." },
  { name: "routines", path: "/plavex/routines", route: "/plavex/routines", element: <RoutinesPage />, empty: ["No routines yet"] },
  { name: "workflow editor", path: "/plavex/workflows/w1", route: "/plavex/workflows/:workflowId", element: <WorkflowEditorPage />, empty: [] },
  { name: "a room", path: "/plavex/rooms/r1", route: "/plavex/rooms/:roomId", element: <RoomPage />, empty: [] },
  { name: "teammates to form a team", path: "/", route: "/", element: <TeamEditor onClose={() => undefined} />, empty: ["Add another teammate first."], says: "Your teammates could not be loaded." },
  {
    name: "connections: clinical systems and sign-ins",
    path: "/",
    route: "/",
    element: <WorkspaceSignIns />,
    empty: ["No clinical systems connected.", "0 saved sign-ins"],
    says: "Your clinical systems could not be loaded.",
  },
  { name: "a patient choice", path: "/", route: "/", element: <EhrPatientPicker onChosen={() => undefined} />, empty: [], says: "Your patients could not be loaded." },
  { name: "clinic skills waiting for review", path: "/", route: "/", element: <ClinicSkillsAwaitingReview />, empty: [], says: "The skills waiting for your review could not be loaded." },
  {
    name: "a workflow's runs",
    path: "/",
    route: "/",
    element: <RunsSection workflowId="w1" confirmClear={false} onConfirmClear={() => undefined} onCloseConfirm={() => undefined} />,
    empty: [],
    says: /recent runs could not be loaded/,
  },
  { name: "practice library", path: "/plavex/library", route: "/plavex/library", element: <PracticeLibraryPage />, empty: ["No teams match."] },
  { name: "session's saved workspace", path: "/", route: "/", element: <FilesTab sessionId="s1" />, empty: ["No files yet."], faults: everyFault, says: /Your saved workspace could not be loaded|Still loading your saved workspace/ },
  ...[
    { open: "Approvals", empty: ["Nothing is awaiting your approval right now."] },
    { open: "Running now", empty: ["Nothing is running in the background."] },
    { open: "Patients", empty: ["No patients on file yet."] },
    { open: "Skills library", empty: ["The skills library is empty."] },
  ].map(({ open, empty }) => ({
    name: `home tile ${open}`,
    path: "/",
    route: "/",
    element: <HomePage />,
    empty,
    faults: everyFault,
    open,
    within: `section[aria-label='${open}']`,
  })),
];

const cases = screens.flatMap((s) => (s.faults ?? ["500", "503"]).map((fault) => ({ ...s, fault })));

function reply(fault: Fault, init?: RequestInit): Promise<Response> {
  if (fault === "hang")
    return new Promise((_, reject) => init?.signal?.addEventListener("abort", () => reject(new DOMException("The operation was aborted.", "AbortError"))));
  const status = Number(fault);
  const detail = status === 503 ? "Service Unavailable" : "Internal Server Error";
  return Promise.resolve(new Response(JSON.stringify({ detail }), { status, headers: { "Content-Type": "application/json" } }));
}

describe("a list whose request failed", () => {
  let root: Root | undefined;
  // The page's platform is set once; each case says how the service answers through this.
  let answer: (url: string, init?: RequestInit) => Promise<Response> = (_, init) => reply("500", init);
  beforeEach(() => {
    setPlatform({ ...createBrowserPlatform(), fetch: (url: string, init?: RequestInit) => answer(url, init) } as never);
    useSessionStore.setState({ status: "signed-in", user: { id: "u1", first_name: "Ada", last_name: "Lovelace", registration_status: "complete", team: { role: "owner", member_count: 1, features: null } } } as never);
  });
  afterEach(() => {
    act(() => root?.unmount());
    root = undefined;
    document.body.innerHTML = "";
    useSessionStore.setState({ user: null });
    vi.restoreAllMocks();
  });

  it.each(cases)("ShowsTheFailureAndRetryNotTheEmptyState: $name, $fault", async ({ path, route, element, empty, fault: f, open, within, says }) => {
    answer = (_, init) => reply(f, init);
    const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
    const host = document.body.appendChild(document.createElement("div"));
    root = createRoot(host);
    act(() =>
      root!.render(
        <SlowLoadWait.Provider value={30}>
          <QueryClientProvider client={client}>
            <MemoryRouter initialEntries={[path]}>
              <Routes>
                <Route path={route} element={element} />
              </Routes>
            </MemoryRouter>
          </QueryClientProvider>
        </SlowLoadWait.Provider>,
      ),
    );
    // Each wait passes inside act, so every update of the screen lands before it is judged.
    const pass = (ms: number) => act(() => new Promise((r) => setTimeout(r, ms)));
    if (open) {
      await pass(50);
      const tile = [...host.querySelectorAll<HTMLButtonElement>("button.ws-tile")].find((b) => b.textContent?.includes(open));
      // A tile's figure is never a zero drawn from a read that failed or has not answered.
      expect(tile?.querySelector(".ws-tile-count")?.textContent ?? "").not.toBe("0");
      act(() => tile!.click());
    }
    const place = () => (within ? host.querySelector(within) : host);
    // A read that retries once on a server error says its failure later: wait for the sentence asked for.
    const said = () =>
      [...(place()?.querySelectorAll("[role='alert']") ?? [])].some((a) => !says || (typeof says === "string" ? a.textContent?.includes(says) : says.test(a.textContent ?? "")));
    for (let waited = 0; !said() && waited < 3000; waited += 10) await pass(10);
    expect(place()?.querySelector("[role='alert']")).not.toBeNull();
    // Let every request of the screen settle before judging what it shows.
    await pass(50);
    const alerts = [...place()!.querySelectorAll("[role='alert']")];
    expect(alerts.some((a) => [...a.querySelectorAll("button")].some((b) => /^(Retry|Try again)/.test(b.textContent ?? "")))).toBe(true);
    for (const a of alerts) expect(a.textContent).not.toMatch(/Internal Server Error|Service Unavailable|Something went wrong/);
    for (const words of empty) expect(host.textContent).not.toContain(words);
    if (says) expect(alerts.some((a) => (typeof says === "string" ? a.textContent?.includes(says) : says.test(a.textContent ?? "")))).toBe(true);
  });

  // A refetch of a first read in flight waits on that same request: Retry must drop a hang and ask again.
  it("RetryEndsAHangAndShowsTheAnswer", async () => {
    let hang = true;
    answer = async (_, init) =>
      hang ? reply("hang", init) : new Response(JSON.stringify([{ id: "t1", name: "Referral letter", category: "Letters" }]), { status: 200, headers: { "Content-Type": "application/json" } });
    const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
    const host = document.body.appendChild(document.createElement("div"));
    root = createRoot(host);
    act(() =>
      root!.render(
        <SlowLoadWait.Provider value={30}>
          <QueryClientProvider client={client}>
            <MemoryRouter initialEntries={["/templates"]}>
              <TemplatesPage />
            </MemoryRouter>
          </QueryClientProvider>
        </SlowLoadWait.Provider>,
      ),
    );
    const pass = (ms: number) => act(() => new Promise((r) => setTimeout(r, ms)));
    for (let waited = 0; !host.querySelector("[role='alert'] button") && waited < 3000; waited += 10) await pass(10);
    hang = false;
    act(() => host.querySelector<HTMLButtonElement>("[role='alert'] button")!.click());
    for (let waited = 0; !host.textContent?.includes("Referral letter") && waited < 3000; waited += 10) await pass(10);
    expect(host.textContent).toContain("Referral letter");
  });

  it("KeepsTheBookedFollowUpsWhenTheEhrAppointmentsCannotBeRead", async () => {
    const booked = { id: "a1", kind: "appointment_booked", payload: { appointment_id: "ap9", start: "2026-12-20T09:00:00Z", timezone: "UTC" } };
    answer = async (url, init) =>
      url.endsWith("/actions") ? new Response(JSON.stringify({ actions: [booked] }), { status: 200, headers: { "Content-Type": "application/json" } }) : reply("500", init);
    const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
    const host = document.body.appendChild(document.createElement("div"));
    root = createRoot(host);
    act(() => root!.render(<QueryClientProvider client={client}>{bloodReview}</QueryClientProvider>));
    for (let waited = 0; !host.querySelector("[role='alert']") && waited < 3000; waited += 10) await act(() => new Promise((r) => setTimeout(r, 10)));
    await act(() => new Promise((r) => setTimeout(r, 50)));
    // The booking stays, with a sentence that the EHR could not be checked and Retry.
    expect(host.textContent).toContain("appointment ap9");
    expect(host.textContent).toContain("Appointments (1)");
    expect([...host.querySelectorAll("[role='alert']")].some((a) => /appointments could not be checked.*Retry/.test(a.textContent ?? ""))).toBe(true);
    expect(host.textContent).not.toContain("Nothing in this tab yet.");
  });
});
