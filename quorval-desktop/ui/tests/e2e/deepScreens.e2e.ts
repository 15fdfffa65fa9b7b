// The screens behind the main ones and every dialog and sheet the interface opens, each in both
// appearances at both window sizes: the same accessibility and layout checks as the main screens.
import type { Page } from "playwright-core";
import { beforeAll, beforeEach, describe, expect, it } from "vitest";
import { AgentArea } from "./areas/agent";
import { BotsArea } from "./areas/bots";
import { ConsultationsArea } from "./areas/consultations";
import { PatientWorkspaceArea } from "./areas/patientWorkspace";
import { RoomsArea } from "./areas/rooms";
import { SessionScreenArea } from "./areas/sessionScreen";
import { SkillsArea } from "./areas/skills";
import { WorkflowsArea } from "./areas/workflows";
import { e2eSuite, seedSession } from "./harness";
import { viewProblems } from "./screenChecks";
import type { ServiceStandIn } from "./standIn";

const sizes = [
  { width: 1280, height: 800 },
  { width: 800, height: 600 },
] as const;
const appearances = ["dark", "light"] as const;

// A name with no break opportunity: it must be cut or wrapped, never push the page wider.
const longName = "Wolfeschlegelsteinhausenbergerdorffvoralternwarengewissenhaftschaferswessen".slice(0, 60);

let service: ServiceStandIn;
let page: Page;
const suite = e2eSuite();
let agent: AgentArea;
let bots: BotsArea;
let consultations: ConsultationsArea;
let patientWorkspace: PatientWorkspaceArea;
let rooms: RoomsArea;
let skills: SkillsArea;
let workflows: WorkflowsArea;

beforeAll(() => {
  const s = suite.service;
  agent = s.use(new AgentArea());
  bots = s.use(new BotsArea());
  consultations = s.use(new ConsultationsArea());
  patientWorkspace = s.use(new PatientWorkspaceArea());
  rooms = s.use(new RoomsArea());
  s.use(new SessionScreenArea());
  skills = s.use(new SkillsArea());
  workflows = s.use(new WorkflowsArea());
});
beforeEach(() => ({ service, page } = suite));

interface View {
  name: string;
  /** Puts what the view shows into the stand-in and answers the address it opens from. */
  seed(): string;
  /** Waits for the view; a dialog's row opens it here, as a person would. */
  reach(page: Page): Promise<unknown>;
}

const heading = (name: string | RegExp) => (p: Page) => p.getByRole("heading", { name }).first().waitFor();
const dialog = (name: string | RegExp) => (p: Page) => p.getByRole("dialog", { name }).waitFor();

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

const views: View[] = [
  {
    name: "session",
    seed: () => {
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
    },
    reach: (p) => p.getByRole("log", { name: "Conversation" }).getByText("Shall I book a repeat test?").waitFor(),
  },
  {
    name: "bot",
    seed: () => `/plavex/bots/${bots.addBot({ name: "Riley", title: longName }).id}`,
    reach: heading("Hi, I'm Riley."),
  },
  { name: "patient-workspace", seed: seedReview, reach: heading(longName) },
  {
    name: "room",
    seed: () => `/plavex/rooms/${rooms.addRoom({ title: longName }).id}`,
    reach: heading("What would you like to get done?"),
  },
  { name: "skill", seed: seedSkill, reach: (p) => p.getByText("Getting there").waitFor() },
  {
    name: "draft",
    seed: () => {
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
    },
    reach: (p) => p.getByRole("listitem", { name: "Step 1" }).waitFor(),
  },
  {
    name: "workflow-editor",
    seed: () => {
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
    },
    reach: (p) => p.getByRole("button", { name: "Run", exact: true }).waitFor(),
  },
  {
    name: "consultation",
    seed: () => {
      const patient = consultations.addPatient({ full_name: longName });
      const c = consultations.addConsultation({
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
      return `/consultations/${c.id}`;
    },
    reach: (p) => p.locator(".consult-header").getByText("12 min").waitFor(),
  },
];

async function prepare(): Promise<void> {
  const user = service.addUser({ email: "ada@clinic.test", password: "pw", first_name: longName, last_name: "Lovelace" });
  await seedSession(page, service.issueToken(user.id));
  // A returning user: the first-visit tour would lie over the screen on purpose.
  await page.addInitScript((id) => localStorage.setItem(`quorval:tour:team:${id}`, JSON.stringify({ status: "done", seen: [], at: "2026-12-01T09:00:00Z" })), user.id);
}

describe("deep screens and dialogs", () => {
  it.each(views)("$name is accessible and holds its layout in both appearances at both window sizes", async (view) => {
    await prepare();
    const path = view.seed();
    const problems: string[] = [];
    for (const size of sizes) {
      await page.setViewportSize(size);
      for (const appearance of appearances) {
        await page.evaluate((a) => localStorage.setItem("quorval:appearance", a), appearance);
        await page.goto(service.origin + path);
        await view.reach(page);
        problems.push(...(await viewProblems(page, `${view.name}-${appearance}`, appearance)));
      }
    }
    expect(problems).toEqual([]);
  });
});
