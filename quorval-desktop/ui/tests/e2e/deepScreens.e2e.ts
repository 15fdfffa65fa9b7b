// The screens behind the main ones and every dialog and sheet the interface opens, each in both
// appearances at both window sizes: the same accessibility and layout checks as the main screens.
import { join } from "node:path";
import type { Page } from "playwright-core";
import { beforeAll, beforeEach, describe, expect, it } from "vitest";
import { AgentArea } from "./areas/agent";
import { BrowserArea } from "./areas/browser";
import { BotsArea } from "./areas/bots";
import { ConnectorsArea } from "./areas/connectors";
import { ChatArea } from "./areas/chat";
import { ConsultationsArea } from "./areas/consultations";
import { LiveViewArea } from "./areas/liveView";
import { PatientWorkspaceArea } from "./areas/patientWorkspace";
import { RoomsArea } from "./areas/rooms";
import { RoutinesArea } from "./areas/routines";
import { SessionScreenArea } from "./areas/sessionScreen";
import { SkillsArea } from "./areas/skills";
import { TemplatesArea } from "./areas/templates";
import { VoiceArea } from "./areas/voice";
import { WorkflowsArea } from "./areas/workflows";
import { WorkspaceArea } from "./areas/workspace";
import { fakeMicrophoneAndSpeech } from "./fakeMedia";
import type { DesktopStandIn } from "./desktopStandIn";
import { desktopStandIn, e2eSuite, seedSession, uiDir } from "./harness";
import { viewProblems } from "./screenChecks";
import type { ServiceStandIn } from "./standIn";

type Size = { width: number; height: number };
const sizes: readonly Size[] = [
  { width: 1280, height: 800 },
  { width: 800, height: 600 },
];
// What shows only below 768 px: a small tablet and a phone.
const narrow: readonly Size[] = [
  { width: 600, height: 800 },
  { width: 390, height: 844 },
];
const appearances = ["dark", "light"] as const;

// A name with no break opportunity: it must be cut or wrapped, never push the page wider.
const longName = "Wolfeschlegelsteinhausenbergerdorffvoralternwarengewissenhaftschaferswessen".slice(0, 60);

let service: ServiceStandIn;
let page: Page;
/** The signed-in user of the current row. */
let me: { id: string };
const suite = e2eSuite();
let agent: AgentArea;
let bots: BotsArea;
let chat: ChatArea;
let consultations: ConsultationsArea;
let patientWorkspace: PatientWorkspaceArea;
let rooms: RoomsArea;
let routines: RoutinesArea;
let sessionScreen: SessionScreenArea;
let skills: SkillsArea;
let connectors: ConnectorsArea;
let templates: TemplatesArea;
let workflows: WorkflowsArea;
let live: LiveViewArea;

beforeAll(() => {
  const s = suite.service;
  bots = new BotsArea();
  // The agent's and the teammates' areas each answer every session address: a teammate's own
  // session goes to the teammates' area, any other to the agent's.
  s.use({ handle: (r) => bots.sessions.has(decodeURIComponent(/^\/harness\/sessions\/([^/]+)/.exec(r.pathname)?.[1] ?? "")) && bots.handle(r) });
  // The live view's area answers the sessions whose browser runs; another area answers the rest.
  live = new LiveViewArea();
  s.use({ handle: (r) => live.liveFrames.has(decodeURIComponent(/^\/harness\/sessions\/([^/]+)\//.exec(r.pathname)?.[1] ?? "")) && live.handle(r), reset: () => live.reset() });
  agent = s.use(new AgentArea());
  s.use(bots);
  s.use(new VoiceArea());
  chat = s.use(new ChatArea());
  connectors = s.use(new ConnectorsArea());
  // The templates screen's own area answers the template list before the consultations' picker list.
  templates = s.use(new TemplatesArea());
  consultations = s.use(new ConsultationsArea());
  patientWorkspace = s.use(new PatientWorkspaceArea());
  rooms = s.use(new RoomsArea());
  routines = s.use(new RoutinesArea());
  sessionScreen = s.use(new SessionScreenArea());
  skills = s.use(new SkillsArea());
  workflows = s.use(new WorkflowsArea());
  s.use(new WorkspaceArea());
  s.use(new BrowserArea());
});
beforeEach(() => ({ service, page } = suite));

interface View {
  name: string;
  /** Puts what the view shows into the stand-in (or the page's storage) and answers the address it opens from. */
  seed(): string | Promise<string>;
  /** Waits for the view; a dialog's row opens it here, as a person would. */
  reach(page: Page): Promise<unknown>;
  /** The window sizes it shows at, when not the usual two. */
  sizes?: readonly Size[];
  /** Runs inside the desktop program, which holds the session and answers its commands. */
  desktop?: true;
}

const heading = (name: string | RegExp) => (p: Page) => p.getByRole("heading", { name }).first().waitFor();

const plan = {
  entry: { url: "https://ehr.test/patients/{id}" },
  steps: [
    { id: "s1", kind: "fill_search", title: "Find the patient", target: { role: "searchbox", name: "Patients" }, value: "{{patient}}" },
    { id: "s2", kind: "click", title: "Press book", target: { role: "button", name: "Book", nth: { index: 1, of: 3 } }, expect: { markers: [] } },
  ],
  variables: { patient: { label: "Patient name", type: "text", required: true }, site: { label: "Site", type: "text", constant: "Left arm" } },
  done: { summary_template: "Booked {{patient}}" },
};

function seedSkill(): string {
  skills.skills = [
    { id: "sk1", name: `Book a flu jab for ${longName}`, version: "3", editable: true, ready: true, package: { manifest: { replay_plan: "p.json", browser_mode: "managed", allowed_origins: ["https://ehr.test"] }, resources: { "p.json": JSON.stringify(plan) } } },
  ];
  skills.readiness.set("sk1", {
    version: "3",
    rehearsals_passed: 1,
    live_successes: 0,
    clean_live_successes: 0,
    uncertain_runs: 0,
    thresholds: { routine: { rehearsals: 2, live: 1 }, autonomy: { clean_live: 5, uncertain: 0 } },
    routine_eligible: false,
    autonomy_eligible: false,
    missing: { routine: ["one more passed rehearsal", "a supervised live run"], autonomy: [] },
  });
  skills.inputs.set("sk1", { properties: { patient: { title: "Patient name", maxLength: 40 } }, required: ["patient"] });
  skills.runs.set("sk1", []);
  return "/plavex/skills/sk1";
}

function seedReview(): string {
  patientWorkspace.reviews.set("r1", {
    review_id: "r1",
    version: 4,
    patient: { id: "p1", full_name: longName, identifier: "MRN-42", date_of_birth: "1946-12-09", gender: "Female" },
    phase: "awaiting_approval",
    headline: "Potassium falling on diuretic",
    summary: "Two low potassium results in a month.",
    updated_at: new Date().toISOString(),
    urgent_issues: [{ id: "u1", title: "Hypokalaemia", severity: "urgent", summary: "K 3.1 mmol/L", supporting_fact_ids: ["f1"] }],
    unresolved_loops: [],
    care_gaps: [],
    threads: [],
    plan: { now: [{ id: "n1", title: "Repeat U&E", detail: "Within a week" }], next: [], later: [] },
    activity: [{ id: "a1", actor: "Quorval", phase: "reasoning", summary: "Read 12 facts", timestamp: new Date().toISOString() }],
    action_bundle: {
      bundle_id: "b1",
      status: "proposed",
      version: 2,
      payload_hash: "c".repeat(64),
      selected_intent_ids: ["i1"],
      intents: [{ id: "i1", kind: "note", title: "Add plan note", effect: { text: "Repeat U&E in one week." } }],
      items: [{ id: "i1", label: "Plan note", kind: "note", summary: "Adds the plan to today's note", editable_text: "Repeat U&E in one week." }],
    },
    operator_job: null,
  });
  patientWorkspace.facts = [{ id: "f1", fact_type: "lab_result", content: { title: "Potassium 3.1", text: "Serum K 3.1 mmol/L" }, confidence: 0.95, source: "Lab feed", author: "Pathology", occurred_at: "2026-02-01", recorded_at: "2026-02-02T09:00:00Z", provenance: { feed: "HL7" } }];
  return "/plavex/p1";
}

function seedAgentSession(): string {
  agent.addSession({
    session_id: "s1",
    status: "awaiting_user",
    events: [
      { type: "user_message", text: `Check ${longName}'s bloods`, seq: 0 },
      { type: "text", text: "Ferritin is 12, which is low.", seq: 1 },
      { type: "question", question: "Shall I book a repeat test?", options: ["Next week", { label: "In a month" }], seq: 2 },
    ],
    stream_cursor: 3,
  });
  return "/plavex/session/s1";
}

const seedBot = () => `/plavex/bots/${bots.addBot({ name: "Riley", title: longName }).id}`;
const seedRoom = () => `/plavex/rooms/${rooms.addRoom({ title: longName }).id}`;

function seedDraft(): string {
  skills.drafts.set("d1", {
    draft_id: "d1",
    name: longName,
    description: "",
    status: "ready",
    kind: "new",
    version: 4,
    archive_sha256: "sha-d1",
    publishable: true,
    entry_review_required: true,
    recording: { origins: ["https://ehr.test"], duration_ms: 75_000, events: 9 },
    phi_summary: { findings: 0 },
    manifest: { browser_mode: "extension_chrome" },
    warnings: [{ step_id: "s2", message: "The button moved between visits." }],
    candidates: { s2: [{ text: "Saved" }, { text: "Booked", role: "heading" }] },
    plan,
  });
  return "/plavex/skills/drafts/d1";
}

function seedWorkflow(): string {
  workflows.workflows.push({
    id: "wf5",
    name: longName,
    description: "Chase overdue bloods",
    not_covered: "",
    status: "published",
    version: 1,
    shared: false,
    owned: true,
    needs_patient: false,
    consent_position: "check_with_me",
    graph: { trigger: { kind: "manual" }, steps: [{ id: "s1", node: "read.chart", title: "Read the chart", params: {} }] },
  });
  return "/plavex/workflows/wf5";
}

function seedPatient(): string {
  consultations.addPatient({ full_name: longName, identifier: "943 476 5919", date_of_birth: "1980-02-03" });
  return "/patients";
}

function seedConsultations(): string {
  const patient = consultations.addPatient({ full_name: longName });
  consultations.addConsultation({
    title: `Sore throat of ${longName}`,
    patient_id: patient.id,
    patient_name: longName,
    total_audio_seconds: 720,
    transcripts: [
      { id: "t1", transcript: "What brings you in?", speaker_id: 1 },
      { id: "t2", transcript: "My throat hurts.", speaker_id: 0 },
    ],
    reports: [{ id: "r0", title: "SOAP", template_name: "SOAP Note", content: "## Plan\n\nRest and fluids" }],
  });
  return "/consultations";
}
const seedConsultation = () => `${seedConsultations()}/${consultations.consultations.at(-1)!.id}`;

function seedTemplates(): string {
  templates.addDefault({ name: "Referral letter", content: "Dear colleague,", category: "Letters", description: `For specialist referrals of ${longName}` });
  return "/templates";
}

function seedConnectors(): string {
  connectors.apps = [
    { id: "drive", name: "Drive", vendor: longName, category: "files", auth: "oauth", status: "available", levels: [{ id: "read", label: "Read only", scopes: ["drive.readonly"] }] },
    { id: "bnf", name: "Formulary", vendor: "NICE", category: "ref", auth: "none", status: "off" },
  ];
  return "/plavex/connectors";
}

function seedRoomWork(): string {
  const room = rooms.addRoom({ title: longName });
  const id = String(room.id);
  const live = { id: "d1", bot: { id: "b2", name: "Blake" }, status: "working", column: "working", can_act: true, task: `Write the referral for ${longName}`, for: { id: "u1", name: "Ada" }, child_session_id: "s1", attempt: 1, brief: { done_when: "Letter is ready" }, progress: { steps: 3, last_step: "opened the chart", last_activity_at: new Date().toISOString() } };
  const failed = { id: "d2", bot: { id: "c3", name: "Casey" }, status: "failed", column: "failed", can_act: true, task: "Book recalls", for: { id: "u-other", name: "Grace" }, attempt: 2, transferred_from: "d0", stalled: false };
  rooms.delegations = [live, failed];
  rooms.board.set(id, { columns: ["working", "failed", "done"], delegations: [live, failed], stalled: 1 });
  rooms.pathways.set(id, [
    { id: "pw1", name: "Referral", description: `Refer ${longName}`, steps: [{ index: 0, title: "Coordinator", bot: { id: "a1" }, task: "Gather the history" }, { index: 1, title: "Letters", bot: { id: "b2" }, task: "Write the letter" }] },
  ]);
  return `/plavex/rooms/${id}`;
}

/** A clinic or library entry whose signature is missing: its sheet says so and offers no install. */
const catalogEntry = (id: string, name: string) => ({
  id,
  package_id: `pkg-${id}`,
  name,
  version: "2",
  status: "published",
  sha256: "abcdef0123456789abcdef",
  clinic_id: "c1",
  author: { name: longName, mine: false },
  reviewed_by: { name: "Dr Owner" },
  can_install: true,
  verified: false,
  envelope: null,
  steps: [{ id: "a", number: 1, title: `Open the recall list of ${longName}`, kind: "navigate" }],
  package: { manifest: { allowed_origins: ["https://ehr.test"], browser_mode: "managed" } },
});

function seedRoutine(): string {
  routines.routines.push({
    id: "rtB",
    name: "Morning inbox",
    status: "active",
    bot_id: "b1",
    bot: { name: longName, color_index: 2 },
    trigger: { kind: "cron", cron: "0 8 * * *", timezone: "UTC", description: "Every day at 08:00" },
    target: { kind: "prompt", prompt: `Check the inbox of ${longName}.` },
    next_fire_at: new Date(Date.now() + 5 * 3600_000).toISOString(),
    usage_30d: { runs: 0, failed: 0 },
  });
  return "/plavex/routines/rtB";
}

function seedWorkflowRuns(): string {
  const path = seedWorkflow();
  workflows.runs = [
    { run_id: "r1", workflow_id: "wf5", status: "failed", dry_run: false, session_id: "sa", error: "The EHR did not answer" },
    { run_id: "r2", workflow_id: "wf5", status: "interrupted", dry_run: true, session_id: "sb" },
  ];
  return path;
}

function seedMemories(): string {
  const riley = bots.addBot({ name: "Riley" });
  const common = { scope: "bot", bot_id: riley.id, bot_name: "Riley", revision: 1, use_count: 2, updated_at: "2026-12-01T09:00:00Z" };
  bots.memories = [
    { ...common, id: "m1", content: `Book ${longName} for 30 minutes`, status: "approved", can_review: true, source: { kind: "chat", user_name: "Ada" } },
    { ...common, id: "m2", content: "Call back before noon", status: "proposed", can_review: false, can_withdraw: true, source: { kind: "chat", user_name: "Ada" } },
  ];
  return `/plavex/bots/${riley.id}?profile=memory`;
}
const memory = (text: string, button: string) => (p: Page) =>
  p.getByRole("list", { name: "Memories" }).getByRole("listitem").filter({ hasText: text }).getByRole("button", { name: button, exact: true }).click();

function seedChannel(): string {
  connectors.channels = [
    {
      id: "ch1",
      kind: "slack",
      label: "Slack",
      status: "active",
      workspace: { name: longName },
      has_credentials: true,
      secret_hint: "9f2a",
      me: { linked: true },
      links: [{ user_id: me.id, name: "Ada" }],
      attention: { quarantined: 1, failed_today: 0 },
    },
  ];
  connectors.deliveries = [{ id: "d1", kind: "reply", status: "quarantined", preview: `Results of ${longName} are ready.`, created_at: "2026-12-01T09:00:00Z" }];
  return "/plavex/connectors";
}

function seedServer(): string {
  connectors.servers = [
    { id: "mcp1", name: "Pathology lab", url: `https://${longName.toLowerCase()}.test/mcp`, auth_kind: "bearer", auth_header: null, status: "active", verified_at: "2026-12-01T09:00:00Z", has_secret: true, secret_hint: "7788", can_manage: true, tools: [] },
  ];
  return "/plavex/connectors";
}

/** Opens a dialog: the screen, then each press in turn, then waits for the dialog itself. */
const opens =
  (name: string | RegExp, ...presses: ((p: Page) => Promise<unknown>)[]) =>
  async (p: Page) => {
    for (const press of presses) await press(p);
    const dialog = p.getByRole("dialog", { name }).or(p.getByRole("alertdialog", { name })).first();
    await dialog.waitFor();
    await dialog.evaluate((el) => el.setAttribute("data-checked-view", ""));
  };
const press = (role: "button" | "menuitem" | "link" | "tab", name: string | RegExp, exact = false) => (p: Page) => p.getByRole(role, { name, exact }).first().click();
const key = (combo: string) => (p: Page) => p.keyboard.press(combo);
const wait = (ready: (p: Page) => Promise<unknown>) => ready;
const signIns = press("tab", "Workspace & sign-ins");

/** A session whose blood review has finished, so each of its actions is open. */
function seedBloodReview(): string {
  agent.addSession({
    session_id: "s3",
    status: "awaiting_user",
    events: [
      { type: "text", text: `Reviewing the full blood count of ${longName}`, seq: 0 },
      { type: "blood_review_stage", review_id: "br1", stage: "identify", status: "completed", summary: `${longName}, 54`, seq: 1 },
      { type: "blood_review_stage", review_id: "br1", stage: "document", status: "completed", summary: "Note drafted", seq: 2 },
    ],
    stream_cursor: 3,
  });
  agent.bloodReviews.set("br1", { review_id: "br1", status: "completed", current_stage: "document", stage_outputs: { identify: { patient: longName, eligible: true } }, last_error: null, ehr_patient_id: "E-77" });
  agent.slots = [{ start: "2026-12-17T11:00:00Z", end: "2026-12-17T11:30:00Z", timezone: "Europe/London", schedule: { reference: "Practitioner/9" } }];
  agent.services = [{ id: "svc1", name: "Blood results review" }];
  agent.taskOptions = { assignees: [{ id: "dr1", name: longName, specialization: "GP", email: "rao@clinic.test" }], clinic: { name: "High Street Surgery" }, patient: { name: longName } };
  return "/plavex/session/s3";
}
const bloodPanel = (p: Page) => p.getByRole("complementary", { name: "Blood review" });
/** The blood review with one booked follow-up, one clinical task and one drafted note, each with its details. */
function seedFollowThrough(): string {
  const path = seedBloodReview();
  agent.book("s3", { description: "Follow-up appointment", timezone: "Europe/London", start: "2026-12-17T11:00:00Z", end: "2026-12-17T11:30:00Z", provider: "Practitioner/9", service_id: "svc1", notes: `Fasting sample for ${longName}`, payment_method: "pay_at_clinic" });
  agent.createTask("s3", { title: `Repeat ferritin for ${longName}`, description: "Low ferritin on today's bloods", priority: "high", status: "pending", category: "Patient Follow-up", due_date: "2027-01-12", reminder_date: null, assigned_providers: ["dr1"], recurrence_frequency: "weekly", recurrence_interval: 2, checklist_items: ["Book the blood test", "Tell the patient"], link_consultation: true });
  agent.generateNote("s3", "blood_result");
  return path;
}
const viewRow = (text: string | RegExp) => (p: Page) => bloodPanel(p).locator(".br-row").filter({ hasText: text }).getByRole("button", { name: "View" }).click();
const inPanel = (name: string | RegExp) => (p: Page) => bloodPanel(p).getByRole("button", { name }).click();

function seedAnswer(): string {
  const citations = { count: 1, items: [{ id: 1, title: `Hypertension in ${longName}`, url: "https://www.nice.org.uk/ng136", domain: "nice.org.uk", description: "Diagnosis and management" }] };
  chat.add({
    id: "c1",
    owner: me.id,
    title: "Hypertension guidance",
    is_title_generated: false,
    messages: [
      { id: "m1", role: "user", content: "How do I confirm hypertension?", artifacts: {} },
      { id: "m2", role: "assistant", content: "Confirm with ambulatory readings <cite>1</cite>.", artifacts: { citations, verification: { status: "verified" } } },
    ],
  });
  return "/navomer/c1";
}

function seedLetter(): string {
  agent.addSession({
    session_id: "s5",
    status: "completed",
    selected_skill: { name: "Referral letter" },
    events: [
      { type: "user_message", text: "Write the referral", seq: 0 },
      { type: "native_letter_ready", draft_id: "d1", seq: 1 },
    ],
    stream_cursor: 2,
  } as Parameters<AgentArea["addSession"]>[0]);
  const opening = "Dear Dr Shaw,";
  const sentence = `${longName} has iron deficiency.`;
  const letter = `${opening}\n${sentence} Thanks`;
  const start = opening.length + 1;
  const end = start + sentence.length;
  sessionScreen.letters.set("d1", {
    id: "d1",
    status: "ready",
    letter,
    hash: "H1",
    revision: 2,
    patient: { name: longName, id: "P-1", dob: "1970-04-02T00:00:00Z" },
    template_snapshot: { name: "Referral", content_hash: "0123456789abcdef", updated_at: "2026-12-01" },
    sources: [{ label: "Examination", text: "Ferritin 12" }],
    evidence: {
      version: "sentence-evidence-v1",
      letter_hash: "H1",
      revision: 2,
      status: "ready",
      source_manifest_hash: "a".repeat(64),
      evidence_hash: "b".repeat(64),
      units: [
        { id: "u1", start: 0, end: opening.length, text: opening, kind: "presentation", status: "presentation", citations: [] },
        {
          id: "u2",
          start,
          end,
          text: sentence,
          kind: "clinical",
          status: "linked",
          citations: [{ source_id: "exam", source_hash: "c".repeat(64), quote: "Ferritin 12", start: 0, end: 11, label: "Examination", url: "https://ehr.test/p/1", selector: "#exam", kind: "field" }],
        },
        { id: "u3", start: end + 1, end: letter.length, text: "Thanks", kind: "presentation", status: "presentation", citations: [] },
      ],
    },
  });
  return "/plavex/session/s5";
}

/** A task whose browser stopped at the EHR's sign-in page and asks the user to sign in. */
function seedSignIn(): string {
  agent.addSession({
    session_id: "s6",
    status: "awaiting_user",
    events: [
      { type: "browser_view", state: "open", url: "https://ehr.example/login", title: `Sign in – EHR of ${longName}`, seq: 0 },
      { type: "browser_user_needed", user_action: "sign_in", reason: "Sign in to the EHR to continue", seq: 1 },
    ],
    stream_cursor: 2,
  });
  const choices = { actions: [{ id: "a1", label: "Sign in with email" }], methods: [{ id: "m1", label: `Use the smart card of ${longName}` }], revision: 1 };
  live.liveFrames.add("s6");
  live.signInOptions.set("s6", { origin: "https://ehr.example", ...choices });
  live.secureForms.set("s6", { token: "tok", origin: "https://ehr.example", fields: ["username", "password"], can_save: true, expires_in: 300, username_readonly: false, ...choices });
  return "/plavex/session/s6";
}

const views: View[] = [
  // Screens behind the main ones.
  { name: "session", seed: seedAgentSession, reach: (p) => p.getByRole("log", { name: "Conversation" }).getByText("Shall I book a repeat test?").waitFor() },
  { name: "bot", seed: seedBot, reach: heading("Hi, I'm Riley.") },
  { name: "patient-workspace", seed: seedReview, reach: heading(longName) },
  { name: "room", seed: seedRoom, reach: heading("What would you like to get done?") },
  { name: "skill", seed: seedSkill, reach: (p) => p.getByText("Getting there").waitFor() },
  { name: "draft", seed: seedDraft, reach: (p) => p.getByRole("listitem", { name: "Step 1" }).waitFor() },
  { name: "workflow-editor", seed: seedWorkflow, reach: (p) => p.getByRole("button", { name: "Run", exact: true }).waitFor() },
  { name: "secure-sign-in", desktop: true, seed: seedSignIn, reach: (p) => p.getByRole("button", { name: "A. Sign in with email" }).waitFor() },
  { name: "consultation", seed: seedConsultation, reach: (p) => p.locator(".consult-header").getByText("12 min").waitFor() },

  // Dialogs and sheets, each opened the way a person opens it.
  { name: "secure-sign-in-form", desktop: true, seed: seedSignIn, reach: opens("Sign in securely", press("button", "A. Sign in with email")) },
  // A popover over the page, not modal: the page's controls under it stay in reach.
  { name: "this-computer", desktop: true, seed: () => "/plavex", reach: opens("This computer", (p) => p.getByRole("button", { name: /^This computer:/ }).click()) },
  { name: "command-palette", seed: seedPatient, reach: opens("Command palette", wait((p) => p.getByRole("row", { name: new RegExp(longName) }).waitFor()), key("Control+K")) },
  { name: "keyboard-shortcuts", seed: seedPatient, reach: opens("Keyboard shortcuts", wait((p) => p.getByRole("row", { name: new RegExp(longName) }).waitFor()), key("Shift+?")) },
  { name: "add-patient", seed: seedPatient, reach: opens("Add a patient", press("button", "Add patient", true)) },
  { name: "edit-patient", seed: seedPatient, reach: opens("Edit patient", press("button", `Actions for ${longName}`), press("menuitem", "Edit patient")) },
  { name: "delete-patient", seed: seedPatient, reach: opens(`Delete ${longName}?`, press("button", `Actions for ${longName}`), press("menuitem", "Delete patient")) },
  { name: "patient-file", seed: seedPatient, reach: opens("Patient file", (p) => p.getByRole("row", { name: new RegExp(longName) }).getByText(longName).first().click()) },
  { name: "rename-consultation", seed: seedConsultations, reach: opens("Rename consultation", press("button", "More actions"), press("menuitem", "Rename")) },
  { name: "delete-consultation", seed: seedConsultations, reach: opens("Delete this consultation?", press("button", "More actions"), press("menuitem", "Delete record")) },
  { name: "create-letter", seed: () => (seedTemplates(), seedConsultation()), reach: opens("Create a letter", press("button", "Create", true)) },
  { name: "template-preview", seed: seedTemplates, reach: opens("Referral letter", (p) => p.getByRole("listitem", { name: "Referral letter" }).getByRole("button", { name: "Preview" }).click()) },
  { name: "template-duplicate", seed: seedTemplates, reach: opens("Duplicate template", (p) => p.getByRole("listitem", { name: "Referral letter" }).getByRole("button", { name: "Duplicate" }).click()) },
  { name: "template-create", seed: seedTemplates, reach: opens("Create template", press("button", "Create template")) },
  { name: "snippet-create", seed: () => "/snippets", reach: opens("Create a snippet", press("button", "Create your first snippet")) },
  { name: "macro", seed: () => "/snippets", reach: opens(".chest", press("tab", "Clinical library"), (p) => p.getByLabel("Search macros and abbreviations").fill("respiratory"), press("button", "View full")) },
  { name: "removed-items", seed: () => "/plavex", reach: opens("Removed items", press("button", "Removed items")) },
  { name: "new-routine", seed: () => "/plavex/routines", reach: opens("New routine", press("button", "New routine")) },
  { name: "new-team", seed: () => "/plavex?new=room", reach: opens("New team") },
  { name: "teammates", seed: seedRoom, reach: opens("Teammates", press("button", "3 teammates")) },
  { name: "new-pathway", seed: seedRoom, reach: opens("New pathway", (p) => p.getByRole("complementary", { name: "Workflows" }).getByRole("button", { name: "Open editor" }).click()) },
  { name: "new-teammate", seed: () => "/plavex?new=bot", reach: opens("New teammate") },
  { name: "bot-profile", seed: seedBot, reach: opens("Riley's profile", wait(heading("Hi, I'm Riley.")), press("button", "Profile", true)) },
  { name: "run-workflow", seed: seedWorkflow, reach: opens("Run now", press("button", "Run", true)) },
  { name: "delete-workflow", seed: seedWorkflow, reach: opens("Delete workflow", press("button", "Delete workflow")) },
  { name: "export-transcript", seed: seedAgentSession, reach: opens("Export transcript", press("button", "Export", true), press("menuitem", "Download as Markdown")) },
  { name: "install-package", seed: () => "/plavex/skills", reach: opens("Install a package", press("button", "Install a package")) },
  { name: "run-skill", seed: seedSkill, reach: opens(/^Run “/, wait((p) => p.getByText("Getting there").waitFor()), press("button", "Run", true)) },
  { name: "teach", seed: () => "/plavex/skills/teach", reach: opens("Teach a skill") },
  {
    name: "teach-close",
    desktop: true,
    seed: () => "/plavex/skills/teach",
    reach: opens(
      "Close without saving this recording?",
      (p) => p.getByRole("dialog", { name: "Teach a skill" }).getByLabel("Which website?").fill("https://ehr.example"),
      (p) => p.getByRole("dialog", { name: "Teach a skill" }).getByRole("button", { name: "Open browser" }).click(),
      (p) => p.getByRole("dialog", { name: "Teach a skill" }).getByRole("button", { name: "Start recording" }).click(),
      (p) => p.getByRole("dialog", { name: "Teach a skill" }).getByRole("button", { name: "Close", exact: true }).click(),
    ),
  },
  { name: "move-work", seed: seedRoomWork, reach: opens("Move this work", press("tab", /Board/), press("button", "Move", true)) },
  { name: "retry-work", seed: seedRoomWork, reach: opens("Retry this work", press("tab", /Board/), press("button", "Retry", true)) },
  { name: "start-pathway", seed: seedRoomWork, reach: opens("Start Referral", (p) => p.getByRole("complementary", { name: "Workflows" }).getByRole("button", { name: "Start" }).click()) },
  {
    name: "clinic-skill",
    seed: () => {
      skills.catalog = [catalogEntry("cat1", "Send recall letters")];
      skills.catalogRoles = ["member"];
      return "/plavex/skills?tab=clinic&entry=cat1";
    },
    reach: opens("Send recall letters"),
  },
  {
    name: "library-skill",
    seed: () => {
      skills.library = [{ ...catalogEntry("lib1", "Order bloods"), kind: "library_package", installs: 1, slots: [{ slot: "ehr", label: "Your EHR", placeholder: "{{ehr}}", source_origin: null }] }];
      return "/plavex/skills?tab=library";
    },
    reach: opens("Order bloods", press("button", "Order bloods", true)),
  },
  {
    name: "learned-skill",
    seed: () => {
      skills.learned = [{ name: "chase-results", description: `When results of ${longName} are overdue`, body: "1. Open the inbox", version: 2, learned_from: "chat", updated_at: "2026-12-14T09:00:00Z" }];
      return "/plavex/skills";
    },
    reach: opens("chase-results", (p) => p.getByRole("region", { name: "Learned from your chats" }).getByRole("button", { name: "chase-results" }).click()),
  },
  {
    name: "snippet-edit",
    seed: async () => {
      const at = "2026-12-01T09:00:00Z";
      await page.addInitScript((value) => localStorage.setItem("quorval_snippets", value), JSON.stringify([{ id: "sn1", trigger: "/addr", content: `1 High Street, ${longName}`, created_at: at, updated_at: at }]));
      return "/snippets";
    },
    reach: opens("Edit snippet", (p) => p.getByRole("listitem", { name: "/addr" }).getByRole("button", { name: "Edit" }).click()),
  },
  {
    name: "leave-unsaved",
    seed: seedConsultation,
    reach: opens(
      "Leave without saving?",
      press("tab", "Notes"),
      (p) => p.getByRole("textbox", { name: "Clinical notes" }).click(),
      (p) => p.keyboard.type(" throat red"),
      (p) => p.getByRole("navigation", { name: "Main navigation" }).getByRole("link", { name: "Patients" }).click(),
    ),
  },
  { name: "routine", seed: seedRoutine, reach: opens("Morning inbox") },
  { name: "delete-routine", seed: seedRoutine, reach: opens("Delete this routine?", (p) => p.getByRole("dialog", { name: "Morning inbox" }).getByRole("button", { name: "Delete", exact: true }).click()) },
  {
    name: "routine-ready",
    seed: () => "/plavex/routines?new=routine&name=Lab%20intake",
    reach: opens(
      "Lab intake is ready",
      (p) => p.getByRole("dialog", { name: "New routine" }).getByLabel("When another system calls").check(),
      (p) => p.getByRole("dialog", { name: "New routine" }).getByLabel("Instruction", { exact: true }).fill(`File the result for ${longName}.`),
      (p) => p.getByRole("dialog", { name: "New routine" }).getByRole("button", { name: "Create routine" }).click(),
    ),
  },
  { name: "change-team", seed: seedRoom, reach: opens("Change team", press("button", "3 teammates"), press("button", "Edit team")) },
  {
    name: "voice-call",
    seed: async () => {
      await page.addInitScript(fakeMicrophoneAndSpeech);
      return seedBot();
    },
    reach: opens("Call with Riley", wait(heading("Hi, I'm Riley.")), press("button", "Call", true), (p) => p.getByRole("dialog", { name: "Call with Riley" }).getByText("Connecting…").waitFor()),
  },
  { name: "delete-teammate", seed: seedBot, reach: opens("Delete Riley?", wait(heading("Hi, I'm Riley.")), press("button", "Profile", true), press("button", "Delete", true)) },
  { name: "clear-runs", seed: seedWorkflowRuns, reach: opens("Clear interrupted & failed", press("button", "Clear interrupted & failed")) },
  { name: "import-logins", seed: () => "/settings?tab=logins", reach: opens("Import saved logins", (p) => p.getByRole("tabpanel", { name: "Vault" }).getByRole("button", { name: "Import" }).click()) },
  {
    name: "disconnect-app",
    seed: () => {
      const path = seedConnectors();
      Object.assign(connectors.apps[0], { status: "connected", connection: { level: "read", account: `ada@${longName}.test`, connected_at: "2026-12-01T09:00:00Z" } });
      return path;
    },
    reach: opens("Disconnect Drive?", press("button", /^Drive/), (p) => p.getByRole("dialog", { name: "Drive" }).getByRole("button", { name: "Disconnect", exact: true }).click()),
  },
  { name: "connector", seed: seedConnectors, reach: opens("Drive", press("button", /^Drive/)) },
  { name: "cited-evidence", seed: seedReview, reach: opens("Cited evidence", (p) => p.getByRole("article", { name: "Hypokalaemia" }).getByRole("button", { name: /cited fact/ }).click(), (p) => p.getByRole("dialog", { name: "Cited evidence" }).getByRole("article", { name: "Potassium 3.1" }).waitFor()) },

  { name: "answer-sources", seed: seedAnswer, reach: opens("Sources", (p) => p.getByRole("button", { name: /^Sources/ }).click()) },
  { name: "sentence-sources", seed: seedLetter, reach: opens("Sentence sources", (p) => p.getByRole("button", { name: "Sources · 1 sentences" }).click()) },
  {
    name: "share-skill",
    seed: () => {
      seedSkill();
      skills.readiness.set("sk1", { ...skills.readiness.get("sk1")!, share: { eligible: true, missing: [] } });
      skills.catalogRoles = ["member"];
      return "/plavex/skills/sk1?tab=share";
    },
    reach: opens("Share with your clinic", press("button", "Share with your clinic…")),
  },
  { name: "blood-stage", seed: seedBloodReview, reach: opens("Stage details", inPanel(/Identify/)) },
  { name: "blood-medicine", seed: seedBloodReview, reach: opens("Add New Medicine", inPanel("Add Prescription")) },
  { name: "blood-follow-up", seed: seedBloodReview, reach: opens("Book a follow-up", inPanel("Follow-up")) },
  { name: "blood-task", seed: seedBloodReview, reach: opens("Create New Task", inPanel("Add Clinical task")) },
  { name: "blood-appointment", seed: seedFollowThrough, reach: opens("Appointment Details", viewRow("appointment apt1")) },
  { name: "blood-task-details", seed: seedFollowThrough, reach: opens("Task Details", (p) => bloodPanel(p).getByRole("tab", { name: "Tasks (1)" }).click(), viewRow("Repeat ferritin")) },
  { name: "blood-note", seed: seedFollowThrough, reach: opens("Blood result note", viewRow("Blood result note")) },

  // In-place confirmations: a question in the row it is about.
  { name: "forget-memory", seed: seedMemories, reach: opens("Forget this memory?", memory(longName, "Forget")) },
  { name: "withdraw-suggestion", seed: seedMemories, reach: opens("Withdraw this suggestion?", memory("Call back before noon", "Withdraw")) },
  { name: "restore-teammate", seed: () => `/plavex/bots/${bots.addBot({ name: "Riley", title: longName, status: "archived" }).id}?profile=overview`, reach: opens("Restore Riley?", (p) => p.getByRole("dialog", { name: "Riley's profile" }).getByRole("button", { name: "Restore", exact: true }).click()) },
  { name: "remove-server", seed: seedServer, reach: opens("Remove Pathology lab?", signIns, (p) => p.getByRole("listitem", { name: "Pathology lab" }).getByRole("button", { name: "Remove server" }).click()) },
  { name: "send-again", seed: seedChannel, reach: opens("Send it again?", signIns, (p) => p.getByLabel("Delivery log").getByRole("button", { name: "Send again" }).click()) },
  { name: "disconnect-channel", seed: seedChannel, reach: opens("Disconnect Slack?", signIns, (p) => p.getByLabel("Slack", { exact: true }).getByRole("button", { name: "Disconnect", exact: true }).click()) },

  // Shown only below 768 px.
  {
    name: "patients-narrow",
    sizes: narrow,
    seed: () => {
      consultations.addPatient({ full_name: "Ada Lovelace", identifier: "MRN-4242-7781", date_of_birth: "1946-12-09", gender: "Female", email: `ada.lovelace@${longName.toLowerCase()}.test` });
      return seedPatient();
    },
    reach: (p) => p.getByRole("row", { name: /Ada Lovelace/ }).waitFor(),
  },
  { name: "more-sheet", sizes: narrow, seed: () => "/navomer", reach: opens("More", press("button", "More", true)) },
  {
    name: "conversations-drawer",
    sizes: narrow,
    seed: () => (chat.add({ id: "c1", owner: me.id, title: `Hypertension in ${longName}`, is_title_generated: false }), "/navomer"),
    reach: opens("Conversations", press("button", "Conversations", true)),
  },
];

/** Lets the screen answer a new window size: two frames, in which its size listeners re-render. */
const afterResize = (p: Page) => p.evaluate(() => new Promise<void>((done) => requestAnimationFrame(() => requestAnimationFrame(() => done()))));

async function prepare(desktop?: DesktopStandIn): Promise<void> {
  const user = service.addUser({ email: "ada@clinic.test", password: "pw", first_name: longName, last_name: "Lovelace" });
  me = user;
  const token = service.issueToken(user.id);
  await seedSession(page, token);
  if (desktop) desktop.credentials.session_token = token;
  // A returning user: the first-visit tour would lie over the screen on purpose.
  await page.addInitScript((id) => localStorage.setItem(`quorval:tour:team:${id}`, JSON.stringify({ status: "done", seen: [], at: "2026-12-01T09:00:00Z" })), user.id);
}

describe("deep screens and dialogs", () => {
  it.each(views)("$name is accessible and holds its layout in both appearances at its window sizes", async (view) => {
    const desktop = view.desktop ? desktopStandIn(service, "gmail.user@clinic.test") : undefined;
    if (desktop) await desktop.attach(page);
    try {
      await check(view, desktop);
    } finally {
      await desktop?.close();
    }
  });
});

async function check(view: View, desktop?: DesktopStandIn): Promise<void> {
  await prepare(desktop);
  const path = await view.seed();
  const problems: string[] = [];
  const axeSeen = new Set<string>();
  // One load per appearance: the view is reached at the first window size and the window is
  // then resized under it, as a person resizes, instead of loading and opening it again.
  for (const appearance of appearances) {
    for (const [i, size] of (view.sizes ?? sizes).entries()) {
      await page.setViewportSize(size);
      if (i === 0) {
        await page.evaluate((a) => localStorage.setItem("quorval:appearance", a), appearance);
        await page.goto(service.origin + path);
        // What was on screen when the view could not be reached, for whoever mends the row.
        await view.reach(page).catch(async (e: unknown) => {
          await page.screenshot({ path: join(uiDir, "test-results", `unreached-${view.name}.png`) });
          throw e;
        });
      } else await afterResize(page);
      // A dialog row checks the dialog itself with axe: the screen under it is checked by its own visit.
      const dialog = (await page.locator("[data-checked-view]").count()) ? "[data-checked-view]" : undefined;
      problems.push(...(await viewProblems(page, `${view.name}-${appearance}`, appearance, dialog, axeSeen)));
    }
  }
  // A layout fault shows in both appearances: each is told once.
  expect([...new Set(problems)]).toEqual([]);
}
