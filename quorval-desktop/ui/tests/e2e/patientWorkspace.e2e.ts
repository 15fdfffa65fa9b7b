import type { Page } from "playwright-core";
import { afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { AgentArea } from "./areas/agent";
import { PatientWorkspaceArea } from "./areas/patientWorkspace";
import { DesktopStandIn } from "./desktopStandIn";
import { eventually, e2eSuite, desktopStandIn } from "./harness";
import type { ServiceStandIn } from "./standIn";
import { patientSuggestions } from "../../src/app/patientConversation";
import { medicationSafetyRequest } from "../../src/patientWorkspace/PatientConversation";

let service: ServiceStandIn;
let page: Page;
let desktop: DesktopStandIn;
let area: PatientWorkspaceArea;
let agent: AgentArea;

const suite = e2eSuite();
beforeAll(() => {
  area = suite.service.use(new PatientWorkspaceArea());
  agent = suite.service.use(new AgentArea());
});
beforeEach(async () => {
  ({ service, page } = suite);
  desktop = desktopStandIn(service, "ada@clinic.test");
  await desktop.attach(page);
  const user = service.addUser({ email: "ada@clinic.test", password: "pw" });
  desktop.credentials.session_token = service.issueToken(user.id);
});
afterEach(async () => {
  await desktop.close();
});

const patient = { id: "p1", full_name: "Grace Hopper", identifier: "MRN-42", date_of_birth: "1946-12-09", gender: "Female" };

function seedReview(bundleStatus: string, job: Record<string, unknown> | null = null) {
  area.reviews.set("r1", {
    review_id: "r1",
    version: 4,
    patient,
    phase: job ? "executing" : "awaiting_approval",
    headline: "Potassium falling on diuretic",
    summary: "Two low potassium results in a month.",
    updated_at: new Date().toISOString(),
    urgent_issues: [{ id: "u1", title: "Hypokalaemia", severity: "urgent", summary: "K 3.1 mmol/L", supporting_fact_ids: ["f1", "f-gone"] }],
    unresolved_loops: [],
    care_gaps: [],
    threads: [],
    plan: { now: [{ id: "n1", title: "Repeat U&E", detail: "Within a week" }], next: [], later: [] },
    activity: [{ id: "a1", actor: "Quorval", phase: "reasoning", summary: "Read 12 facts", timestamp: new Date().toISOString() }],
    action_bundle: {
      bundle_id: "b1",
      status: bundleStatus,
      version: 2,
      payload_hash: "c".repeat(64),
      selected_intent_ids: ["i1"],
      intents: [{ id: "i1", kind: "note", title: "Add plan note", effect: { text: "Repeat U&E in one week." } }],
      items: [{ id: "i1", label: "Plan note", kind: "note", summary: "Adds the plan to today's note", editable_text: "Repeat U&E in one week." }],
    },
    operator_job: job,
  });
}

const screen = (hash: string) => ({
  snapshot_id: hash,
  screenshot_hash: hash,
  application: "EHR",
  window_title: "Grace Hopper — Notes",
  section: "notes",
  verified_identifier_kinds: ["name", "mrn"],
  nodes: [
    { id: "lbl", role: "label", name: "Plan", visible: true },
    { id: "fld", role: "edit", name: "", visible: true, editable: true, parent_id: "lbl" },
  ],
});

describe("patient workspace", () => {
  it("ShowsTheReviewWithItsEvidenceAndSendsTheEditedActionWhenApproved", async () => {
    seedReview("proposed");
    area.facts = [{ id: "f1", fact_type: "lab_result", content: { title: "Potassium 3.1", text: "Serum K 3.1 mmol/L" }, confidence: 0.95, source: "Lab feed", author: "Pathology", occurred_at: "2026-02-01", recorded_at: "2026-02-02T09:00:00Z", provenance: { feed: "HL7" } }];
    // A link to another patient's review is refused before anything of it is shown.
    await page.goto(service.origin + "/plavex/p2?reviewId=r1");
    await page.getByText("The linked native review belongs to a different patient or task.").waitFor();
    await expect(page.getByText("Potassium falling on diuretic").count()).resolves.toBe(0);

    await page.goto(service.origin + "/plavex/p1");
    await page.getByRole("heading", { name: "Grace Hopper" }).waitFor();
    await page.getByText("MRN-42 · Dec 9, 1946 · Female").waitFor();
    await expect(page.getByTestId("review-phase").textContent()).resolves.toBe("Awaiting your approval");
    await page.getByText("Chart not yet read from EHR this session", { exact: false }).waitFor();
    await page.getByText("No reasoning record was kept for this review.", { exact: false }).waitFor();
    await page.getByText("No governed pathway document covers this jurisdiction yet.", { exact: false }).waitFor();

    await page.getByRole("article", { name: "Hypokalaemia" }).getByRole("button", { name: "2 cited facts" }).click();
    const panel = page.getByRole("dialog", { name: "Cited evidence" });
    await panel.getByText("Potassium 3.1", { exact: true }).waitFor();
    await panel.getByText("95%").waitFor();
    await panel.getByText("1 cited fact could not be retrieved from the record.", { exact: false }).waitFor();
    await panel.getByRole("button", { name: "Close" }).click();

    await page.getByLabel("Text of Plan note").fill("Repeat U&E in 5 days; hold furosemide.");
    await page.getByLabel("Sign-off note").fill("Discussed with patient");
    await page.getByRole("button", { name: "Approve", exact: true }).click();
    await page.getByText("Approved — ready to run on this computer").waitFor();
    expect(area.approvals).toHaveLength(1);
    expect(area.approvals[0]).toMatchObject({
      decision: "approved",
      review_version: 4,
      bundle_id: "b1",
      bundle_version: 2,
      payload_hash: "c".repeat(64),
      selected_intent_ids: ["i1"],
      correction: "Discussed with patient",
      edited_intents: [{ id: "i1", effect: { text: "Repeat U&E in 5 days; hold furosemide." } }],
    });
    // In the default "ask" mode an approved bundle waits for the clinician's own click.
    await page.getByRole("button", { name: "Run now" }).waitFor();
    expect(area.claims).toEqual([]);
    const known = await page.evaluate(() => localStorage.getItem("quorval:plavex-known-reviews"));
    expect(JSON.parse(known!)).toEqual({ p1: ["r1"] });

    // The conversation is an agent session bound to this patient.
    await page.getByRole("heading", { name: "Ask Quorval about Grace" }).waitFor();
    await page.getByRole("button", { name: "What changed recently?" }).click();
    await eventually(() => agent.messages.length === 1, 10000, "the conversation's first message");
    const sessions = service.requests.filter((r) => r.method === "POST" && r.path === "/harness/sessions");
    expect(sessions.map((r) => r.body)).toEqual([{ mode: "ask", scope: null, patient_id: "p1" }]);
  });

  it("RefusesToApproveWhenAnEditedTextMatchesNoProposedAction", async () => {
    seedReview("proposed");
    // The item's id is not the intent's: the edit has nowhere to go.
    (area.reviews.get("r1") as { action_bundle: { items: { id: string }[] } }).action_bundle.items[0].id = "item-1";
    await page.goto(service.origin + "/plavex/p1");
    await page.getByLabel("Text of Plan note").fill("Repeat U&E in 5 days; hold furosemide.");
    await page.getByRole("button", { name: "Approve", exact: true }).click();
    await page
      .getByText("The edited text of “Plan note” cannot be applied to any proposed action, so nothing was approved. Refresh the review and edit it again.")
      .waitFor();
    expect(area.approvals).toEqual([]);
    expect(await page.getByText("Approved — ready to run on this computer").count()).toBe(0);
  });

  it("OffersTodaysThreeSuggestionsAndDrawsTheConversationsToolSteps", async () => {
    seedReview("proposed");
    await page.goto(service.origin + "/plavex/p1");
    const conversation = page.getByRole("region", { name: "Conversation" });
    await conversation.getByRole("heading", { name: "Ask Quorval about Grace" }).waitFor();
    const today = patientSuggestions();
    expect(today).toHaveLength(3);
    for (const s of today) await conversation.getByRole("button", { name: s, exact: true }).waitFor();

    await conversation.getByRole("button", { name: today[0], exact: true }).click();
    const composer = conversation.getByLabel("Message about this patient");
    expect(await composer.inputValue()).toBe(today[0]);
    await composer.press("Enter");
    await eventually(() => agent.messages.length === 1, 8000, "the message");
    const sessionId = agent.messages[0].sessionId;
    expect(agent.sessions.get(sessionId)!.patient_id).toBe("p1");
    await eventually(() => agent.openSessionStreams(sessionId) > 0, 8000, "the session stream");
    agent.pushSession(sessionId, { type: "tool_call", call_id: "c1", name: "read_page", seq: 0 });
    const log = conversation.getByRole("log", { name: "Conversation" });
    await log.getByText("Reading the page").waitFor();
    agent.pushSession(sessionId, { type: "tool_result", call_id: "c1", result: "ok", seq: 1 });
    await log.getByText("Read the page").waitFor();
  });

  it("KeepsWhatWasTypedWhenAQuickActionFailsAndPutsTheRequestBackInTheBoxAsTheLineSays", async () => {
    seedReview("proposed");
    await page.goto(service.origin + "/plavex/p1");
    const conversation = page.getByRole("region", { name: "Conversation" });
    const box = conversation.getByLabel("Message about this patient");
    await box.fill("Also check her diuretic dose");
    service.overrides.set("POST /harness/sessions", { status: 500, body: { detail: "Service unavailable" } });
    await conversation.getByRole("button", { name: "Check medication safety" }).click();
    await conversation.getByText(/Your message was not sent\..*It is back in the message box/).waitFor();
    // Both are in the box: the request that failed, and what was typed before it.
    expect(await box.inputValue()).toBe(medicationSafetyRequest + "\n\nAlso check her diuretic dose");

    service.overrides.delete("POST /harness/sessions");
    await box.press("Enter");
    await eventually(() => agent.messages.length === 1, 8000, "the message");
    expect(agent.messages[0].body.prompt).toBe(medicationSafetyRequest + "\n\nAlso check her diuretic dose");
    expect(await box.inputValue()).toBe("");
    // The session's creation is keyed, the same key for the try that failed and the one that went.
    const keys = service.requests.filter((q) => q.method === "POST" && q.path === "/harness/sessions").map((q) => q.headers["idempotency-key"]);
    expect(keys).toHaveLength(2);
    expect(keys[0]).toMatch(/./);
    expect(keys[1]).toBe(keys[0]);
  });

  it("ShowsOnlyThisConversationsApprovalsOnceEachAndNamesThePatientOnThem", async () => {
    seedReview("proposed");
    const mine = { session_id: "s1", action: "browser:act", summary: "type(field=plan)", payload: { field: "plan" }, created_at: "2026-12-15T09:00:00Z" };
    agent.pending = {
      rA: mine,
      rB: { session_id: "s9", action: "ehr_write:note", summary: "file_note(patient=99)", payload: { conclusion: "Another patient's note." }, created_at: "2026-12-15T09:01:00Z" },
    };
    await page.goto(service.origin + "/plavex/p1");
    const conversation = page.getByRole("region", { name: "Conversation" });
    const box = conversation.getByLabel("Message about this patient");
    await box.fill("Plan the potassium follow-up");
    await box.press("Enter");
    await eventually(() => agent.messages.length === 1, 8000, "the message");
    expect(agent.messages[0].sessionId).toBe("s1");
    await eventually(() => agent.openSessionStreams("s1") > 0, 8000, "the session stream");
    agent.pushSession("s1", { type: "approvals", pending: { rA: mine } }, { record: false });
    const card = conversation.locator('[data-approval-id="rA"]');
    // The listed approvals were read at the opening: a twin of the card would be drawn with it.
    await card.getByText("Patient: Grace Hopper").waitFor();
    expect(await card.count()).toBe(1);
    // Another session's approval (another patient's) is never drawn under this chart.
    expect(await page.locator('[data-approval-id="rB"]').count()).toBe(0);
  });

  it("MentionsOnlyThisChartsPatientAndLinksAProposedWriteToTheProposedActions", async () => {
    seedReview("proposed");
    area.patients = [patient, { id: "p2", full_name: "Alan Turing", identifier: null, date_of_birth: null, gender: null }];
    await page.goto(service.origin + "/plavex/p1");
    const conversation = page.getByRole("region", { name: "Conversation" });
    const box = conversation.getByLabel("Message about this patient");
    await box.pressSequentially("Compare with @al");
    const picker = conversation.getByRole("listbox", { name: "Mentions" });
    await picker.getByRole("option", { name: /Alan Turing/ }).waitFor();
    await page.keyboard.press("Enter");
    // The conversation is bound to this chart: another patient is refused, not slipped in.
    await conversation.getByText("This session is bound to Grace Hopper — start a new session to work on another patient.").waitFor();
    expect(await box.inputValue()).toBe("Compare with @al");

    await box.fill("");
    await box.pressSequentially("Summarise @gr");
    await picker.getByRole("option", { name: /Grace Hopper/ }).waitFor();
    await page.keyboard.press("Enter");
    expect(await box.inputValue()).toBe("Summarise Grace Hopper ");
    await page.keyboard.press("Enter");
    await eventually(() => agent.messages.length === 1, 8000, "the message");
    expect(agent.messages[0].body.prompt).toBe("Summarise Grace Hopper \n\n[Mentioned patient: Grace Hopper — patient_id p1]");

    const sessionId = agent.messages[0].sessionId;
    await eventually(() => agent.openSessionStreams(sessionId) > 0, 8000, "the session stream");
    agent.pushSession(sessionId, { type: "tool_call", call_id: "w1", name: "ehr_propose_write", seq: 0 });
    const actions = page.getByRole("region", { name: "Proposed actions" });
    const inView = () => actions.evaluate((el) => {
      const box = el.getBoundingClientRect();
      return box.top < window.innerHeight && box.bottom > 0;
    });
    expect(await inView()).toBe(false);
    await conversation.getByRole("button", { name: "Review the proposed actions" }).click();
    await eventually(inView, 5000, "the proposed actions scrolled into view");
  });

  it("RunsAnApprovedWriteUpToTheCommitStepThenCommitsOnTheClinicianClickAndCompletes", async () => {
    seedReview("approved", { id: "j1", review_id: "r1", bundle_id: "b1", job_type: "write", status: "queued", observations: [] });
    area.proposals = [
      { action_id: "i1:contract:type", kind: "type", value: "x", target: { type: "label", label_aliases: ["Plan"], field: "plan" }, expected_transition: { description: "Type the plan" } },
      { action_id: "i1:contract:save", kind: "click", target: { type: "node", node_id: "save" }, commit_boundary: true, expected_transition: { description: "Save the note to the record" } },
      { action_id: "i1:contract:save", kind: "click", target: { type: "node", node_id: "save" }, commit_boundary: true, expected_transition: { description: "Save the note to the record" } },
      { action_id: "i1:contract:finish", kind: "finish" },
    ];
    let completed: string[] = [];
    const executed: Record<string, unknown>[] = [];
    desktop.handlers.set("operator_begin", () => ({ status: "running", completed_intent_ids: [] }));
    desktop.handlers.set("operator_capture_snapshot", () => screen("h0"));
    desktop.handlers.set("operator_execute_proposal", (args) => {
      executed.push(args);
      const proposal = args.proposal as { action_id: string };
      if (proposal.action_id === "i1:contract:finish") completed = ["i1"];
      return { decision: { allowed: true }, before_hash: "h0", after_snapshot: screen(`after-${executed.length}`), transition_verified: true };
    });
    desktop.handlers.set("operator_snapshot", () => ({ status: "running", completed_intent_ids: completed }));
    desktop.handlers.set("operator_complete", () => ({
      status: "succeeded",
      completed_intent_ids: completed,
      outcomes: { i1: { status: "succeeded", resulting_ehr_ids: ["NOTE-9"], observed_postconditions: [], screenshot_hashes: ["after-3"] } },
    }));

    await page.goto(service.origin + "/plavex/p1");
    await page.getByRole("button", { name: "Run now" }).click();
    await page.getByText("Commit step awaits your click").waitFor();
    await page.getByText("Save the note to the record").waitFor();
    expect(area.claims).toEqual([{ device_id: expect.any(String), review_id: "r1", job_type: "write" }]);
    const begin = desktop.calls.find((c) => c.command === "operator_begin")!;
    expect(begin.args.manifest).toMatchObject({ job_id: "j1", bundle_id: "b1", patient_id: "p1", payload_hash: "c".repeat(64), lease_token: "lease-1", selected_intent_ids: ["i1"] });
    // Only the typing ran; the label resolved to the editable field beneath it.
    expect(executed.map((e) => e.proposal)).toEqual([expect.objectContaining({ action_id: "i1:contract:type", target: { type: "node", node_id: "fld" } })]);
    expect(executed[0]).toMatchObject({ jobId: "j1", bundleId: "b1", payloadHash: "c".repeat(64), logicalAttemptId: "j1:i1:contract:type" });

    await page.getByRole("button", { name: "Execute commit step" }).click();
    await page.getByRole("button", { name: "Evidence captured" }).waitFor();
    expect(executed.map((e) => (e.proposal as { action_id: string }).action_id)).toEqual(["i1:contract:type", "i1:contract:save", "i1:contract:finish"]);
    // Every contract screen went to the service with the two identifiers seen on it.
    expect(area.observations.length).toBeGreaterThanOrEqual(2);
    expect((area.observations.at(-1)!.batch as { patient_identifiers: unknown[] }).patient_identifiers).toEqual([
      { kind: "name", value: "Grace Hopper", verified: true },
      { kind: "mrn", value: "MRN-42", verified: true },
    ]);

    await page.locator("summary", { hasText: "Activity & operator" }).click();
    await page.getByRole("button", { name: "Complete" }).click();
    await eventually(() => area.completions.length === 1, 10000, "the job's completion");
    expect(area.completions[0]).toMatchObject({
      lease_token: "lease-1",
      outcome: "succeeded",
      receipt: { bundle_id: "b1", patient_id: "p1", payload_hash: "c".repeat(64), items: [{ intent_id: "i1", status: "succeeded", resulting_ehr_ids: ["NOTE-9"] }] },
    });
    await eventually(async () => (await page.getByTestId("review-phase").textContent()) === "Complete", 10000, "the review to complete");
  });

  describe("operator run", () => {
    const turing = { id: "p2", full_name: "Alan Turing", identifier: "MRN-77", date_of_birth: "1954-06-07", gender: "Male" };
    function seedRead(reviewId: string, who: typeof patient, jobId: string) {
      area.reviews.set(reviewId, {
        review_id: reviewId,
        version: 1,
        patient: who,
        phase: "acquiring",
        headline: "Reading " + who.full_name + "'s chart",
        updated_at: new Date().toISOString(),
        urgent_issues: [],
        unresolved_loops: [],
        care_gaps: [],
        threads: [],
        activity: [],
        operator_job: { id: jobId, review_id: reviewId, job_type: "read", status: "leased", lease_token: "lease-" + jobId, observations: [] },
      });
    }
    const chart = (hash: string) => ({ ...screen(hash), ocr_blocks: [{ text: "Grace Hopper MRN-42 Potassium 3.1" }] });
    function readOperator() {
      const executed: string[] = [];
      desktop.handlers.set("operator_capture_snapshot", () => chart("c0"));
      desktop.handlers.set("operator_execute_proposal", (args) => {
        const proposal = args.proposal as { action_id: string };
        executed.push(`${String(args.jobId)}:${proposal.action_id}`);
        return { decision: { allowed: true }, before_hash: "c0", after_snapshot: chart("c-" + proposal.action_id), transition_verified: true };
      });
      area.proposals = [
        { action_id: "results", kind: "click", target: { type: "node", node_id: "lbl" }, expected_transition: { expected_section: "results", description: "Open results" } },
        { action_id: "done", kind: "finish" },
      ];
      return executed;
    }
    const nextActionsOf = (jobId: string) => service.requests.filter((q) => q.path === `/operator/jobs/${jobId}/next-action`).length;

    it("StopAndPauseStayPressableWhileTheOperatorRunsAndStopEndsTheLoop", async () => {
      seedRead("rA", patient, "jA");
      const executed = readOperator();
      await page.goto(service.origin + "/plavex/p1");
      const release = service.hold("POST /operator/jobs/jA/next-action");
      await page.getByRole("button", { name: "Traverse chart" }).click();
      await eventually(() => nextActionsOf("jA") === 1, 10000, "the loop's first step");
      const stop = page.getByRole("button", { name: "Stop", exact: true });
      expect(await page.getByRole("button", { name: "Traverse chart" }).isDisabled()).toBe(true);
      expect(await stop.isDisabled()).toBe(false);
      expect(await page.getByRole("button", { name: "Pause", exact: true }).isDisabled()).toBe(false);
      await stop.click();
      await eventually(() => area.cancels.length === 1, 10000, "the stop");
      expect(area.cancels).toEqual([{ jobId: "jA", body: { reason: "Emergency stop requested from desktop.", lease_token: "lease-jA" } }]);
      release();
      await page.getByText("The operator was stopped.").waitFor();
      // The step answered after the stop was never carried out, and no further one was asked.
      expect(executed).toEqual([]);
      expect(nextActionsOf("jA")).toBe(1);
    });

    it("KeepsAChartFactWhoseLoggingFailedAndLogsItOnceWhenLogIsPressedAgain", async () => {
      seedRead("rA", patient, "jA");
      desktop.handlers.set("operator_capture_foreground", () => ({
        ...chart("f1"),
        focused_role: "results",
        verified_identifiers: [
          { kind: "name", value: "Grace Hopper", verified: true },
          { kind: "mrn", value: "MRN-42", verified: true },
        ],
      }));
      await page.goto(service.origin + "/plavex/p1");
      const fact = page.getByLabel("Chart fact");
      await fact.fill("Potassium 3.1 mmol/L on 2 Feb");
      service.overrides.set("POST /operator/jobs/jA/observations", { status: 500, body: { detail: "Internal Server Error" } });
      await page.getByRole("button", { name: "Log", exact: true }).click();
      await eventually(() => service.count("POST", "/operator/jobs/jA/observations") === 1, 10000, "the failed logging");
      await eventually(async () => (await fact.inputValue()) === "Potassium 3.1 mmol/L on 2 Feb", 10000, "the fact back in its field");
      await page.getByRole("alert").first().waitFor();
      expect(area.observations).toEqual([]);

      service.overrides.delete("POST /operator/jobs/jA/observations");
      await page.getByRole("button", { name: "Log", exact: true }).click();
      await eventually(() => area.observations.length === 1, 10000, "the fact logged");
      const batch = area.observations[0].batch as { patient_id: string; extracted_records: { text: string }[] };
      expect(batch.patient_id).toBe("p1");
      expect(batch.extracted_records.map((r) => r.text)).toEqual(["Potassium 3.1 mmol/L on 2 Feb"]);
      await eventually(async () => (await fact.inputValue()) === "", 10000, "the field emptied once logged");
    });

    it("KeepsARunningLoopOnItsOwnPatientWhenTheScreenMovesToAnother", async () => {
      seedRead("rA", patient, "jA");
      seedRead("rB", turing, "jB");
      const executed = readOperator();
      await page.goto(service.origin + "/plavex/p1");
      const release = service.hold("POST /operator/jobs/jA/next-action");
      await page.getByRole("button", { name: "Traverse chart" }).click();
      await eventually(() => nextActionsOf("jA") === 1, 10000, "the loop's first step");
      // The clinician moves to another patient inside the page while A's loop waits on the service.
      await page.evaluate(() => {
        history.pushState({}, "", "/plavex/p2");
        dispatchEvent(new PopStateEvent("popstate"));
      });
      await page.getByText("Reading Alan Turing's chart").waitFor();
      release();
      await eventually(() => service.count("POST", "/operator/jobs/jA/complete") === 1, 10000, "A's loop to finish");
      expect(executed).toEqual(["jA:results", "jA:done"]);
      expect(service.requests.filter((q) => q.path.startsWith("/operator/jobs/jB/"))).toEqual([]);
      expect(area.observations.map((o) => (o.batch as { patient_id: string }).patient_id)).toEqual(area.observations.map(() => "p1"));
      expect(area.observations.length).toBeGreaterThan(0);
      // B's workspace shows no error from A's run.
      expect(await page.getByText("The operator was stopped.").count()).toBe(0);
    });
  });
});

describe("writes the operator could not confirm", () => {
  it("ShowsEveryUncertainWriteWithWhatWasSentAfterAFailedReadAndStoresTheCliniciansWord", async () => {
    seedReview("approved", {
      id: "j1",
      review_id: "r1",
      bundle_id: "b1",
      job_type: "write",
      status: "failed",
      started_at: "2026-03-01T10:00:00Z",
      heartbeat_at: "2026-03-01T10:02:00Z",
      observations: [],
    });
    const typed = { action_id: "i1:contract:type", kind: "type", value: "Repeat U&E in one week.", target: { type: "label", label_aliases: ["Plan"], field: "plan" }, expected_transition: { description: "Type the plan" } };
    const saved = { action_id: "i1:contract:save", kind: "click", target: { type: "node", node_id: "save" }, commit_boundary: true, expected_transition: { description: "Save the note to the record" } };
    desktop.uncertainAttempts = [
      { attempt_id: "t1", job_id: "j1", bundle_id: "b1", intent_id: "i1", action_id: typed.action_id, patient_id: "p1", sent: typed, evidence: null },
      { attempt_id: "t2", job_id: "j1", bundle_id: "b1", intent_id: "i1", action_id: saved.action_id, patient_id: "p1", sent: saved, evidence: null },
      // Another patient's stays off this chart.
      { attempt_id: "t9", job_id: "j7", bundle_id: "b7", intent_id: "i7", action_id: "x", patient_id: "p2", sent: { ...saved, value: "Other patient" }, evidence: null },
    ];
    // After a crash the journal is still locked: the list's failure is said, with Retry, never as none.
    desktop.journalFault = "database is locked";
    await page.goto(service.origin + "/plavex/p1");
    const section = page.getByRole("region", { name: "Writes not confirmed" });
    await section.getByText("could not be read from this computer, so some may be waiting", { exact: false }).waitFor();
    desktop.journalFault = null;
    await section.getByRole("button", { name: "Retry" }).click();

    const typedCard = section.getByRole("article", { name: "Unconfirmed write t1" });
    await typedCard.getByText("Typed “Repeat U&E in one week.” into plan.").waitFor();
    // The journal keeps no time: the run's span as the service knows it stands in.
    await typedCard.getByText(/^Sent during the run from .+; the desktop last reported at .+ · job j1 · action i1$/).waitFor();
    await expect(section.getByText("Time not recorded", { exact: false }).count()).resolves.toBe(0);
    const savedCard = section.getByRole("article", { name: "Unconfirmed write t2" });
    await savedCard.getByText("Clicked.").waitFor();
    await savedCard.getByText("Save the note to the record").waitFor();
    await expect(section.getByRole("article", { name: "Unconfirmed write t9" }).count()).resolves.toBe(0);

    await typedCard.getByRole("button", { name: "It reached the record" }).click();
    await typedCard.waitFor({ state: "detached" });
    await savedCard.getByRole("button", { name: "It did not reach the record" }).click();
    await section.waitFor({ state: "detached" });
    expect(desktop.reconciled.map((r) => [r.attemptId, r.verdict])).toEqual([
      ["t1", "committed"],
      ["t2", "not_committed"],
    ]);
    expect(desktop.uncertainAttempts.map((a) => a.attempt_id)).toEqual(["t9"]);
  });
});
