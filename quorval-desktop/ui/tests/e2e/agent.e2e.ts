import type { Page } from "playwright-core";
import { afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { AgentArea } from "./areas/agent";
import { DesktopStandIn } from "./desktopStandIn";
import { eventually, e2eSuite, desktopStandIn } from "./harness";
import type { ServiceStandIn, StandInUser } from "./standIn";

let service: ServiceStandIn;
let page: Page;
let desktop: DesktopStandIn;
let area: AgentArea;

const suite = e2eSuite();
beforeAll(() => {
  area = suite.service.use(new AgentArea());
});
beforeEach(async () => {
  ({ service, page } = suite);
  desktop = desktopStandIn(service, "gmail.user@clinic.test");
  desktop.handlers.set("computer_request", () => {
    throw "General app control currently requires the macOS desktop build.";
  });
  desktop.handlers.set("computer_cancel", () => null);
  await desktop.attach(page);
});
afterEach(async () => {
  await desktop.close();
});

function signedIn(user: StandInUser) {
  desktop.credentials.session_token = service.issueToken(user.id);
}

const callsOf = (command: string) => desktop.calls.filter((c) => c.command === command);
const resolutionBody = (id: string) => area.resolutions.filter((r) => r.id === id).map((r) => r.body);

describe("computer requests", () => {
  it("ClaimsEachAnnouncedRequestOnceReportsTheDesktopAnswerAndPausesItsSessionsAtSignOut", async () => {
    const user = service.addUser({ email: "ada@clinic.test", password: "pw" });
    signedIn(user);
    await page.goto(service.origin + "/plavex");
    await eventually(() => area.openWatchers() === 1, 10000, "the desktop task stream");

    area.pushWatcher({ enabled: true, pending: [{ session_id: "s1", request_id: "r1" }], stopped: [] });
    area.pushWatcher({ enabled: true, pending: [{ session_id: "s1", request_id: "r1" }], stopped: [] });
    await eventually(() => area.results.length === 1, 10000, "the result");
    expect(area.claims).toHaveLength(1);
    expect(area.claims[0].body.device_id).toMatch(/^[0-9a-f-]{36}$/);
    expect(callsOf("computer_request").map((c) => c.args)).toEqual([
      { sessionId: "s1", requestId: "r1", operation: "click", arguments: { x: 10, y: 20 } },
    ]);
    expect(area.results[0].body).toEqual({
      token: "claim-s1:r1",
      result: {},
      error: "General app control currently requires the macOS desktop build.",
    });

    // Turned off for this user: the watcher ends and does not come back.
    area.pushWatcher({ enabled: false, pending: [], stopped: [] });
    for (const w of area.watchers) w.end();
    await new Promise((r) => setTimeout(r, 1500));
    expect(area.watcherConnects).toBe(1);

    await page.locator(".account-trigger").click();
    await page.getByRole("menuitem", { name: "Sign out" }).click();
    await eventually(() => callsOf("computer_cancel").length === 1, 5000, "the pause of the session it served");
    expect(callsOf("computer_cancel")[0].args).toEqual({ sessionId: "s1" });
    expect(await page.evaluate(() => localStorage.getItem("quorval-computer-paused-sessions"))).toBe('["s1"]');
  });
});

describe("approvals", () => {
  it("SaysSoWhenTheServiceChangesTheTextToBeWrittenUnderAnEditAndAllowsOnlyAfterANewLook", async () => {
    const user = service.addUser({ email: "ada@clinic.test", password: "pw" });
    signedIn(user);
    area.pending = {
      r1: { session_id: "s1", action: "ehr_write:note", summary: "file_note(patient=12)", payload: { conclusion: "BP 120/80, review in 3 months." }, created_at: "2026-12-15T09:00:00Z" },
      r2: { session_id: "s2", action: "browser:act", summary: "type(field=name)", payload: { field: "name" }, created_at: "2026-12-15T09:01:00Z" },
    };
    await page.goto(service.origin + "/plavex/approvals");
    const card = page.locator('[data-approval-id="r1"]');
    const text = card.getByLabel("Will write to the EHR");
    await text.fill("BP 118/78, review in 3 months.");
    // The service rewrites the conclusion; the list is read again after another decision.
    area.pending.r1 = { ...area.pending.r1, payload: { conclusion: "BP 150/95, review in 2 weeks." } };
    await page.locator('[data-approval-id="r2"]').getByRole("button", { name: "Deny" }).click();
    await card.getByText("The text to be written to the EHR was changed. Read it again before you decide.").waitFor();
    expect(await text.inputValue()).toBe("BP 150/95, review in 2 weeks.");
    expect(await card.getByRole("button", { name: "Allow once" }).isDisabled()).toBe(true);

    // The clinician's edit of the old text can be put back, and is what goes out once allowed.
    await card.getByRole("button", { name: "Use my edit instead" }).click();
    expect(await text.inputValue()).toBe("BP 118/78, review in 3 months.");
    expect(resolutionBody("r1")).toEqual([]);
    await card.getByRole("button", { name: "Save & file" }).click();
    await card.getByLabel("Type APPROVE to confirm").fill("APPROVE");
    await card.getByRole("button", { name: "Confirm" }).click();
    await card.waitFor({ state: "detached" });
    expect(resolutionBody("r1")).toEqual([
      { decision: "edit", edited_payload: { conclusion: "BP 118/78, review in 3 months.", _clinician_edited: true }, mfa_verified: true },
    ]);
  });

  it("EditsAnEhrWriteBehindTheTypedStepUpAndApprovesASessionsBatch", async () => {
    const user = service.addUser({ email: "ada@clinic.test", password: "pw" });
    signedIn(user);
    area.pending = {
      r1: {
        session_id: "s1",
        action: "ehr_write:note",
        summary: "file_note(patient=12)",
        payload: { conclusion: "BP 120/80, review in 3 months." },
        bot: { id: "b1", name: "Riley", color_index: 2 },
        auto_review: { decision: "approve", reason: "matches the consultation" },
        created_at: "2026-12-15T09:00:00Z",
      },
      r2: { session_id: "s2", action: "browser:act", summary: "type(field=name)", payload: { field: "name" }, created_at: "2026-12-15T09:01:00Z" },
      r3: { session_id: "s2", action: "browser:submit", summary: "submit(form=referral)", payload: {}, created_at: "2026-12-15T09:02:00Z" },
    };
    await page.goto(service.origin + "/plavex/approvals");
    await page.getByRole("heading", { name: "Needs you" }).waitFor();
    await page.getByText("3 actions waiting for your decision.").waitFor();
    await page.getByRole("button", { name: "Riley · 1" }).click();
    await eventually(() => new URL(page.url()).searchParams.get("bot") === "b1", 5000, "the filter in the address");
    // The address changes before the screen draws the filter: its chip is pressed in that drawing.
    await page.getByRole("button", { name: "Riley · 1", pressed: true }).waitFor();
    await page.getByRole("button", { name: "Quorval sessions · 2" }).waitFor();
    expect(await page.getByRole("region", { name: "Quorval sessions" }).count()).toBe(0);
    await page.getByRole("button", { name: "All · 3" }).click();

    const card = page.locator('[data-approval-id="r1"]');
    await card.getByText("Riley asks").waitFor();
    // A record write is named as a deed, with what the action says of itself in words.
    expect(await card.getByRole("heading").textContent()).toBe("Write to the record — File note");
    await card.getByText("Auto Review recommends allowing — matches the consultation").waitFor();
    // An EHR write offers no always-allow switch.
    expect(await card.getByRole("switch").count()).toBe(0);
    await card.getByLabel("Will write to the EHR").fill("BP 118/78, review in 3 months.");
    await card.getByRole("button", { name: "Save & file" }).click();
    await card.getByText("Step-up verification required").waitFor();
    const typed = card.getByLabel("Type APPROVE to confirm");
    await typed.fill("approve");
    expect(await card.getByRole("button", { name: "Confirm" }).isDisabled()).toBe(true);
    expect(area.resolutions).toHaveLength(0);
    await typed.fill(" APPROVE ");
    await card.getByRole("button", { name: "Confirm" }).click();
    await card.waitFor({ state: "detached" });
    await page.getByRole("list", { name: "Recent decisions" }).getByText("Allowed: Write to the record — File note").waitFor();
    expect(resolutionBody("r1")).toEqual([
      {
        decision: "edit",
        edited_payload: { conclusion: "BP 118/78, review in 3 months.", _clinician_edited: true },
        mfa_verified: true,
      },
    ]);

    const batch = page.getByRole("article", { name: "2 staged actions" });
    await batch.getByText("Allows exactly these 2 listed actions once — nothing else. 1 requires step-up verification.").waitFor();
    await batch.getByText("Submit a form", { exact: true }).waitFor();
    await batch.getByRole("button", { name: "Allow all 2" }).click();
    await batch.getByText("the flagged action in this batch (the rest approve alongside it)", { exact: false }).waitFor();
    await batch.getByLabel("Type APPROVE to confirm").fill("APPROVE");
    await page.keyboard.press("Enter");
    await page.getByRole("heading", { name: "All clear" }).waitFor();
    expect(area.batches).toEqual([
      { items: [{ request_id: "r2", decision: "approved" }, { request_id: "r3", decision: "approved", mfa_verified: true }] },
    ]);
    await page.getByText("Nothing is waiting.").waitFor();
  });

  it("KeepsClinicianOnlyRowsFromStaffAndDecidesFromTheKeyboard", async () => {
    const user = service.addUser({
      email: "sam@clinic.test",
      password: "pw",
      first_name: "Sam",
      team: { role: "staff", member_count: 4, features: null },
    });
    signedIn(user);
    area.pending = {
      a1: { session_id: "s1", action: "ehr_write:letter", summary: "file_letter(x)", created_at: "2026-12-15T09:00:00Z" },
      a2: { session_id: "s1", action: "browser:read", summary: "read_page(url)", created_at: "2026-12-15T09:01:00Z" },
      b1: { session_id: "s2", action: "phone:sms", summary: "send_sms(to=…)", bot: { id: "b1", name: "Riley" }, created_at: "2026-12-15T08:00:00Z" },
    };
    area.failResolve.set("a2", 500);
    await page.goto(service.origin + "/plavex/approvals");
    const batch = page.getByRole("article", { name: "2 staged actions" });
    await batch.getByText("Needs a clinician").waitFor();
    await batch.getByRole("button", { name: "Allow the other 1" }).waitFor();

    // Riley's group comes first; its request is the active one.
    const sms = page.locator('[data-approval-id="b1"]');
    await sms.getByRole("switch", { name: "Always allow this for all your patients — revocable in Settings" }).click();
    await sms.getByRole("radio", { name: "for Riley" }).waitFor();
    await page.keyboard.press("a");
    await page.getByText("Riley will handle this from now on for all your patients — manage in Settings → Permissions").waitFor();
    expect(resolutionBody("b1")).toEqual([{ decision: "approved", always_allow: true, always_allow_scope: "bot" }]);

    // J moves to the next request; D denies it; a failed decision stays with its sentence.
    await sms.waitFor({ state: "detached" });
    // Each key acts on the request the page has made active; wait for it before the next key.
    await page.locator('[data-approval-id="a1"].active').waitFor();
    await page.keyboard.press("j");
    await page.locator('[data-approval-id="a2"].active').waitFor();
    await page.keyboard.press("d");
    await page.locator('[data-approval-id="a2"]').getByText("That decision did not go through.").waitFor();
    expect(resolutionBody("a2")).toEqual([{ decision: "rejected" }]);
    await page.getByRole("list", { name: "Recent decisions" }).getByText("That decision did not go through.").waitFor();
    expect(await page.locator('[data-approval-id="a1"]').getByRole("button", { name: "Allow once" }).count()).toBe(0);
  });
});

describe("agent session", () => {
  it("FollowsARunningSessionAnswersItsRequestsOnceAndSendsAfterAStop", async () => {
    const user = service.addUser({ email: "ada@clinic.test", password: "pw" });
    signedIn(user);
    area.addSession({
      session_id: "s1",
      status: "running",
      stream_cursor: 2,
      events: [
        { type: "user_message", text: "Book a follow-up for Jane", seq: 0 },
        { type: "text", text: "Looking at the diary", seq: 1 },
      ],
    });
    area.pending = { a1: { session_id: "s1", action: "browser:act", summary: "type(field=date)" } };
    await page.goto(service.origin + "/plavex/session/s1");
    const log = page.getByRole("log", { name: "Conversation" });
    await log.getByText("Looking at the diary").waitFor();
    await page.getByTestId("session-status").getByText("Working").waitFor();
    await eventually(() => area.openSessionStreams("s1") === 1 && area.openWatchers() === 1, 10000, "both streams");
    const streamRequest = service.requests.find((r) => r.path === "/harness/sessions/s1/stream")!;
    expect(streamRequest.headers["last-event-id"]).toBe("1");

    // Announced on the session's stream and by the watcher: claimed once.
    area.pushSession("s1", { type: "computer_request", request_id: "r9", seq: 2 });
    area.pushWatcher({ enabled: true, pending: [{ session_id: "s1", request_id: "r9" }], stopped: [] });
    await eventually(() => area.results.length === 1, 10000, "the result of the request");
    await new Promise((r) => setTimeout(r, 300));
    expect(area.claims.map((c) => c.key)).toEqual(["s1:r9"]);

    area.pushSession("s1", { type: "approvals", pending: area.pending }, { record: false });
    await log.getByText("Quorval is waiting for your decision…").waitFor();
    await log.getByRole("button", { name: "Allow once" }).click();
    await log.getByText("Allowed: browser steps").waitFor();
    expect(resolutionBody("a1")).toEqual([{ decision: "approved" }]);

    await page.getByRole("button", { name: "Stop" }).click();
    await eventually(() => area.stops.length === 1 && callsOf("computer_cancel").length === 1, 5000, "the stop");
    area.endSessionStreams("s1", "idle");
    await page.getByTestId("session-status").getByText("Ready").waitFor();

    // The first message after a stop asks the service to stop its turn again, then resumes requests here.
    await page.getByLabel("Message").fill("Carry on with Tuesday");
    await page.keyboard.press("Enter");
    await log.getByText("Carry on with Tuesday").waitFor();
    await eventually(() => area.messages.length === 1, 5000, "the message");
    expect(area.stops).toEqual(["s1", "s1"]);
    expect(area.messages[0].body).toMatchObject({ prompt: "Carry on with Tuesday" });
    expect(typeof area.messages[0].body.timezone).toBe("string");
    await eventually(() => area.openSessionStreams("s1") === 1, 5000, "the stream again");
    area.pushSession("s1", { type: "user_message", text: "Carry on with Tuesday", seq: 3 });
    area.pushSession("s1", { type: "text", text: "Booked for Tuesday 10:00", seq: 4 });
    area.endSessionStreams("s1", "completed");
    await page.getByTestId("session-status").getByText("Completed").waitFor();
    expect(await log.getByText("Carry on with Tuesday").count()).toBe(1);
    expect(await page.evaluate(() => localStorage.getItem("quorval-computer-paused-sessions"))).toBe("[]");
  });

  it("SaysSoWhenASessionStopsBeingLiveOnTheServer", async () => {
    const user = service.addUser({ email: "ada@clinic.test", password: "pw" });
    signedIn(user);
    area.addSession({ session_id: "s2", status: "running", events: [{ type: "text", text: "Reading the chart", seq: 0 }] });
    await page.goto(service.origin + "/plavex/session/s2");
    await eventually(() => area.openSessionStreams("s2") === 1, 10000, "the stream");
    area.sessions.delete("s2");
    area.endSessionStreams("s2");
    await page.getByText("This session is no longer live on the server, so its run stopped reporting here.").waitFor();
    await page.getByTestId("session-status").getByText("failed").waitFor();
  });
});

describe("blood review", () => {
  it("OpensThePanelWhenAReviewStartsAddsAPrescriptionOnceItFinishesAndDismisses", async () => {
    const user = service.addUser({ email: "ada@clinic.test", password: "pw" });
    signedIn(user);
    area.addSession({ session_id: "s3", status: "running", events: [{ type: "text", text: "Reviewing the full blood count", seq: 0 }] });
    area.bloodReviews.set("br1", { review_id: "br1", status: "running", current_stage: "identify", stage_outputs: {}, last_error: null, ehr_patient_id: null });
    await page.goto(service.origin + "/plavex/session/s3");
    await eventually(() => area.openSessionStreams("s3") === 1, 10000, "the stream");
    area.pushSession("s3", { type: "blood_review_stage", review_id: "br1", stage: "identify", status: "started", seq: 1 });
    const panel = page.getByRole("complementary", { name: "Blood review" });
    await panel.getByText("Review progress").waitFor();
    // The review's internal id is the service's, not a name for the clinician.
    expect(await panel.textContent()).not.toContain("br1");
    const prescribe = panel.getByRole("button", { name: "Add Prescription" });
    expect(await prescribe.isDisabled()).toBe(true);
    expect(await prescribe.getAttribute("title")).toBe("Available once the review finishes");

    // The review pauses for the clinician; its record brings the stage outputs.
    area.bloodReviews.set("br1", {
      review_id: "br1",
      status: "awaiting_approval",
      current_stage: "plan",
      stage_outputs: { identify: { patient: "Jane Doe", eligible: true } },
      last_error: { message: "Ferritin result missing" },
      ehr_patient_id: "E-77",
    });
    area.pushSession("s3", { type: "blood_review_stage", review_id: "br1", stage: "identify", status: "completed", summary: "Jane Doe, 54", seq: 2 });
    await panel.getByText("Paused: Ferritin result missing · EHR patient E-77").waitFor();
    await panel.getByRole("button", { name: /Identify/ }).click();
    const details = panel.getByRole("dialog", { name: "Stage details" });
    await details.getByText("Jane Doe, 54").waitFor();
    // The output reads as named fields, never as its JSON.
    await details.getByText("Eligible", { exact: true }).waitFor();
    await details.getByText("Yes", { exact: true }).waitFor();
    expect(await details.textContent()).not.toContain('"eligible"');
    await page.keyboard.press("Escape");
    await details.waitFor({ state: "detached" });

    await prescribe.click();
    const form = panel.getByRole("dialog", { name: "Add New Medicine" });
    await form.getByLabel("Medication").fill("ferr");
    await form.getByRole("button", { name: "Ferrous sulfate 200mg tablets · 200mg · tablet" }).click();
    await form.getByRole("button", { name: "500mg" }).click();
    await form.getByRole("button", { name: "Every 6 hours" }).click();
    await form.getByRole("button", { name: "7 days" }).click();
    await form.getByText("Quantity 28").waitFor();
    expect(await form.getByLabel("Route").inputValue()).toBe("Oral");
    await form.getByRole("button", { name: "Add", exact: true }).click();
    await form.getByText("Ferrous sulfate 200mg tablets added to the prescription.").waitFor();
    expect(area.prescriptions[0]).toEqual({
      type: "new",
      items: [
        {
          medication_id: "med1",
          medication_name: "Ferrous sulfate 200mg tablets",
          dosage: "500mg",
          route: "Oral",
          frequency: "Every 6 hours",
          duration_days: 7,
          quantity: 28,
          quantity_unit: "units",
        },
      ],
    });
    await page.keyboard.press("Escape");
    await panel.getByRole("tab", { name: "Prescriptions (1)" }).click();
    await panel.getByText("Prescription added · Ferrous sulfate 200mg tablets · RX-0001 · 500mg · Every 6 hours").waitFor();

    await panel.getByRole("button", { name: "Dismiss", exact: true }).click();
    await panel.getByText("Abandon it?").waitFor();
    await panel.getByRole("button", { name: "Yes, dismiss" }).click();
    await panel.getByText("Dismissed", { exact: true }).waitFor();
    expect(area.dismissed).toEqual(["br1"]);
  });
});

describe("blood review follow-through", () => {
  async function finishedReview(sid: string) {
    const user = service.addUser({ email: "ada@clinic.test", password: "pw" });
    signedIn(user);
    area.addSession({ session_id: sid, status: "running", events: [{ type: "text", text: "Reviewing the full blood count", seq: 0 }] });
    area.bloodReviews.set("br1", { review_id: "br1", status: "completed", current_stage: "document", stage_outputs: {}, last_error: null, ehr_patient_id: "E-77" });
    await page.goto(service.origin + "/plavex/session/" + sid);
    await eventually(() => area.openSessionStreams(sid) === 1, 10000, "the stream");
    area.pushSession(sid, { type: "blood_review_stage", review_id: "br1", stage: "document", status: "completed", summary: "Note drafted", seq: 1 });
    const panel = page.getByRole("complementary", { name: "Blood review" });
    await eventually(async () => !(await panel.getByRole("button", { name: "Follow-up" }).isDisabled()), 10000, "the actions to unlock");
    return panel;
  }

  it("BooksAFollowUpInAFreeSlotAndShowsItsAppointmentDetails", async () => {
    area.slots = [
      { start: "2026-12-17T11:00:00Z", end: "2026-12-17T11:30:00Z", timezone: "Europe/London", schedule: { reference: "Practitioner/9" } },
      { start: "2026-12-17T09:30:00Z", end: "2026-12-17T10:00:00Z", timezone: "Europe/London", schedule: { reference: "Practitioner/9" } },
      { start: "2026-12-17T10:00:00Z", timezone: "Europe/London" },
    ];
    area.services = [{ id: "svc1", name: "Blood results review" }];
    const panel = await finishedReview("s4");
    await panel.getByRole("button", { name: "Follow-up" }).click();
    const booking = panel.getByRole("dialog", { name: "Book a follow-up" });
    await booking.getByLabel("Date").fill("2026-12-17");
    await booking.getByRole("button", { name: "Check" }).click();
    await booking.getByText("Free 30-minute slots on 2026-12-17").waitFor();
    expect(area.slotQueries).toEqual(["?date=2026-12-17&duration=30"]);
    // The slot without an end is dropped; the rest run in time order.
    const slots = booking.locator(".chip");
    expect(await slots.count()).toBe(2);
    const [early, late] = await slots.allTextContents();
    expect(await booking.getByRole("button", { name: "Select a service to book" }).isDisabled()).toBe(true);
    await booking.getByLabel("Service").selectOption("svc1");
    expect(await booking.getByRole("button", { name: "Select a slot to book" }).isDisabled()).toBe(true);
    await booking.getByLabel("Payment").selectOption({ label: "Collect payment (POS/cash)" });
    await booking.getByLabel("Notes").fill("Fasting sample");
    await slots.first().click();
    await booking.getByRole("button", { name: "Book " + early }).click();
    await booking.getByText(new RegExp(`^Booked for .+ at ${early.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")} \\(appointment apt1\\)\\.$`)).waitFor();
    expect(late).not.toBe(early);
    expect(area.bookings).toEqual([
      {
        description: "Follow-up appointment",
        timezone: "Europe/London",
        start: "2026-12-17T09:30:00Z",
        end: "2026-12-17T10:00:00Z",
        provider: "Practitioner/9",
        service_id: "svc1",
        notes: "Fasting sample",
        payment_method: "pay_at_clinic",
      },
    ]);
    await booking.getByRole("button", { name: "Done" }).click();
    await booking.waitFor({ state: "detached" });

    await panel.getByRole("tab", { name: "Appointments (1)" }).click();
    const row = panel.locator(".br-row").filter({ hasText: "appointment apt1" });
    await row.getByText(`Follow-up booked · `, { exact: false }).waitFor();
    await row.getByRole("button", { name: "View" }).click();
    const details = panel.getByRole("dialog", { name: "Appointment Details" });
    for (const text of ["#EP-41", "Jane Doe", "jane@example.test", "Dr Rao", "High Street Surgery", "£45.00", "unpaid", "pay_at_clinic", "30 minutes", "Pending Check-in"])
      await details.getByText(text, { exact: true }).waitFor();
    expect(await details.getByText("unpaid", { exact: true }).getAttribute("class")).toBe("tone-bad");
    await details.getByRole("button", { name: "Close" }).click();

    // The EHR no longer lists the appointment: it leaves the tab once re-read.
    area.appointments = [];
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await panel.getByRole("tab", { name: "Appointments (0)" }).waitFor();
    await panel.getByText("Nothing in this tab yet.").waitFor();
  });

  it("CreatesAClinicalTaskWithAssigneesAndAChecklistAndShowsItsDetails", async () => {
    area.taskOptions = {
      assignees: [
        { id: "dr1", name: "Dr Rao", specialization: "GP", email: "rao@clinic.test" },
        { id: "nu1", name: "Sam Lee", specialization: "Nurse", email: "sam@clinic.test" },
      ],
      clinic: { name: "High Street Surgery" },
      patient: { name: "Jane Doe" },
    };
    const panel = await finishedReview("s5");
    await panel.getByRole("button", { name: "Add Clinical task" }).click();
    const form = panel.getByRole("dialog", { name: "Create New Task" });
    expect(await form.getByRole("button", { name: "Create task" }).isDisabled()).toBe(true);
    await form.getByLabel("Title").fill("Repeat ferritin in 4 weeks");
    await form.getByLabel("Priority").selectOption("high");
    await form.getByLabel("Category").selectOption("Patient Follow-up");
    await form.getByLabel("Due date").fill("2027-01-12");
    await form.getByLabel("Find assignees").fill("nurse");
    expect(await form.getByRole("checkbox", { name: /Dr Rao/ }).count()).toBe(0);
    await form.getByRole("checkbox", { name: "Sam Lee · Nurse" }).check();
    await form.getByLabel("Repeats").selectOption("weekly");
    await form.getByLabel("Every").fill("2");
    await form.getByLabel("Description").fill("Low ferritin on today's bloods");
    await form.getByLabel("Checklist item").fill("Book the blood test");
    await page.keyboard.press("Enter");
    await form.getByLabel("Checklist item").fill("Tell the patient");
    await page.keyboard.press("Enter");
    await form.getByRole("checkbox", { name: "Link to the consultation" }).check();
    await form.getByRole("button", { name: "Create task" }).click();
    await form.getByText("Task “Repeat ferritin in 4 weeks” created.").waitFor();
    expect(await form.getByRole("button", { name: "Create task" }).isDisabled()).toBe(true);
    expect(area.taskBodies).toEqual([
      {
        title: "Repeat ferritin in 4 weeks",
        description: "Low ferritin on today's bloods",
        priority: "high",
        status: "pending",
        category: "Patient Follow-up",
        due_date: "2027-01-12",
        reminder_date: null,
        assigned_providers: ["nu1"],
        recurrence_frequency: "weekly",
        recurrence_interval: 2,
        checklist_items: ["Book the blood test", "Tell the patient"],
        link_consultation: true,
      },
    ]);
    await form.getByRole("button", { name: "Close" }).click();

    await panel.getByRole("tab", { name: "Tasks (1)" }).click();
    const row = panel.locator(".br-row").filter({ hasText: "Repeat ferritin in 4 weeks" });
    await row.getByText("Repeat ferritin in 4 weeks · high · Patient Follow-up", { exact: false }).waitFor();
    await row.getByRole("button", { name: "View" }).click();
    const details = panel.getByRole("dialog", { name: "Task Details" });
    // A due date reads as a day, not in its stored form.
    const due = await page.evaluate(() => new Intl.DateTimeFormat(undefined, { day: "numeric", month: "short", year: "numeric", timeZone: "UTC" }).format(Date.UTC(2027, 0, 12, 12)));
    for (const text of ["Consultation #C-12", due, "Sam Lee", "High Street Surgery", "☐ Book the blood test", "☐ Tell the patient", "Created by Ada Lovelace"])
      await details.getByText(text, { exact: true }).waitFor();
    await details.getByText(/^weekly · every 2$/).waitFor();
    expect(await details.locator(".br-field").filter({ hasText: "Count" }).textContent()).toBe("Count1");
  });

  it("CreatesATaskOnceWhenItsReplyIsLostAndItIsSentAgainAndAChangedTaskIsANewOne", async () => {
    area.taskOptions = { assignees: [], clinic: { name: "High Street Surgery" }, patient: { name: "Jane Doe" } };
    const panel = await finishedReview("s12");
    await panel.getByRole("button", { name: "Add Clinical task" }).click();
    const form = panel.getByRole("dialog", { name: "Create New Task" });
    await form.getByLabel("Title").fill("Repeat ferritin in 4 weeks");
    // The service makes the task, and its answer never arrives.
    service.loseNextReply("POST /harness/sessions/s12/tasks");
    await form.getByRole("button", { name: "Create task" }).click();
    await form.getByText("Task creation failed.").waitFor();
    expect(area.taskBodies).toHaveLength(1);
    await form.getByRole("button", { name: "Create task" }).click();
    await form.getByText("Task “Repeat ferritin in 4 weeks” created.").waitFor();
    const keys = service.requests.filter((q) => q.method === "POST" && q.path === "/harness/sessions/s12/tasks").map((q) => q.headers["idempotency-key"]);
    expect(keys).toHaveLength(2);
    expect(keys[0]).toMatch(/./);
    expect(keys[1]).toBe(keys[0]);
    expect(area.taskBodies).toHaveLength(1);

    // The next task is another write, with a key of its own.
    await form.getByLabel("Title").fill("Call the patient");
    await form.getByRole("button", { name: "Create task" }).click();
    await form.getByText("Task “Call the patient” created.").waitFor();
    expect(area.taskBodies.map((b) => b.title)).toEqual(["Repeat ferritin in 4 weeks", "Call the patient"]);
    expect(service.requests.filter((q) => q.path === "/harness/sessions/s12/tasks").at(-1)!.headers["idempotency-key"]).not.toBe(keys[0]);
  });

  it("GeneratesANoteSavesAnEditOnceApprovesItAndDeletesOnlyOnTheSecondPress", async () => {
    const panel = await finishedReview("s6");
    await panel.getByLabel("Note type").waitFor();
    expect(await panel.getByLabel("Note type").inputValue()).toBe("blood_result");
    await panel.getByRole("button", { name: "Generate" }).click();
    await panel.getByText("Note generated — open it to review and approve.").waitFor();
    expect(area.noteCalls).toEqual([{ noteId: null, action: "generate", body: { note_type: "blood_result" } }]);
    const row = panel.locator(".br-row").filter({ hasText: "Blood result note" });
    await row.getByText("Draft", { exact: true }).waitFor();
    await row.getByRole("button", { name: "View" }).click();

    const editor = panel.getByRole("dialog", { name: "Blood result note" });
    // Plain note text reads as formatted text: a heading and a bold capitals line.
    await editor.getByRole("heading", { name: "Result", level: 2 }).waitFor();
    await editor.locator("strong", { hasText: "FERRITIN:" }).waitFor();
    await editor.getByLabel("Note text").focus();
    await page.keyboard.press("Control+End");
    await page.keyboard.type(" Repeat in 4 weeks.", { delay: 20 });
    await editor.getByText("Saved", { exact: true }).waitFor();
    const edits = area.noteCalls.filter((c) => c.action === "edit");
    // Written back as the plain text it came as: its heading and label lines as they were, the edit added.
    expect(edits).toEqual([{ noteId: "note1", action: "edit", body: { content: "## Result\nFERRITIN:\nLow at 12. Repeat in 4 weeks." } }]);
    await editor.getByText("Edited — re-confirm").waitFor();

    // While the approval is on its way the note cannot be deleted under it.
    const releaseApproval = service.hold("POST /harness/sessions/s6/scribe-notes/note1/approve");
    await editor.getByRole("button", { name: "Approve for sharing" }).click();
    await editor.getByRole("button", { name: "Approving…" }).waitFor();
    await eventually(() => service.count("POST", "/harness/sessions/s6/scribe-notes/note1/approve") === 1, 10000, "the held approval");
    expect(await editor.getByRole("button", { name: "Delete" }).isDisabled()).toBe(true);
    releaseApproval();
    await editor.getByRole("button", { name: "Approved" }).waitFor();
    expect(await editor.getByRole("button", { name: "Approved" }).isDisabled()).toBe(true);
    await editor.getByText("Approved for sharing").waitFor();

    await editor.getByRole("button", { name: "Delete" }).click();
    await editor.getByRole("button", { name: "Confirm delete?" }).waitFor();
    expect(area.scribeNotes.has("note1")).toBe(true);
    await editor.getByRole("button", { name: "Confirm delete?" }).click();
    await editor.waitFor({ state: "detached" });
    expect(area.noteCalls.map((c) => c.action)).toEqual(["generate", "edit", "approve", "delete"]);
    // The deleted note (404 now) leaves the list.
    await row.waitFor({ state: "detached" });
  });

  it("AWrittenSharedNoteCanNeitherBeApprovedAgainNorDeleted", async () => {
    const panel = await finishedReview("s7");
    area.scribeNotes.set("note9", { id: "note9", title: "Shared note", content: "Seen and discussed.", status: "draft", validation_status: "validated", shared_with_patient_at: "2026-12-15T11:00:00Z" });
    area.actions.set("s7", [{ id: "act1", kind: "note_generated", created_at: "2026-12-15T10:00:00Z", payload: { output_id: "note9", title: "Shared note", note_type: "blood_result" } }]);
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await panel.getByRole("button", { name: "Generate" }).click();
    const row = panel.locator(".br-row").filter({ hasText: "Shared note" });
    await row.getByText("Shared with patient").waitFor();
    await row.getByRole("button", { name: "View" }).click();
    const editor = panel.getByRole("dialog", { name: "Shared note" });
    expect(await editor.getByRole("button", { name: "Shared", exact: true }).isDisabled()).toBe(true);
    expect(await editor.getByRole("button", { name: "Shared — locked" }).isDisabled()).toBe(true);
    const text = editor.getByRole("textbox", { name: "Note text" });
    expect([await text.getAttribute("contenteditable"), await text.getAttribute("aria-readonly")]).toEqual(["false", "true"]);
    await text.click();
    await page.keyboard.type("x");
    expect(await text.textContent()).toBe("Seen and discussed.");
    expect(area.noteCalls.filter((c) => c.noteId === "note9")).toEqual([]);
  });

  it("AddsOnePrescriptionHoweverOftenAddIsPressedKeepsTheFormOnFailureAndDeletesItOnce", async () => {
    const panel = await finishedReview("s8");
    await panel.getByRole("button", { name: "Add Prescription" }).click();
    const form = panel.getByRole("dialog", { name: "Add New Medicine" });
    await form.getByLabel("Medication").fill("ferr");
    await form.getByRole("button", { name: "Ferrous sulfate 200mg tablets · 200mg · tablet" }).click();
    await form.getByRole("button", { name: "500mg" }).click();
    await form.getByRole("button", { name: "Twice daily" }).click();
    await form.getByRole("button", { name: "7 days" }).click();
    // Filled fields keep a visible name.
    for (const name of ["Medication", "Dosage", "Frequency", "Duration", "Route"]) await form.locator("label", { hasText: name }).first().waitFor();

    service.overrides.set("POST /harness/sessions/s8/prescriptions", { status: 500, body: { detail: "EHR down" } });
    await form.getByRole("button", { name: "Add", exact: true }).click();
    await form.getByText("The prescription was not created.").waitFor();
    expect(await form.getByLabel("Dosage").inputValue()).toBe("500mg");
    service.overrides.delete("POST /harness/sessions/s8/prescriptions");

    const release = service.hold("POST /harness/sessions/s8/prescriptions");
    await form.getByRole("button", { name: "Add", exact: true }).click();
    const adding = form.getByRole("button", { name: "Adding…" });
    await adding.waitFor();
    expect(await adding.isDisabled()).toBe(true);
    await eventually(() => service.count("POST", "/harness/sessions/s8/prescriptions") === 2, 10000, "the held write");
    release();
    await form.getByText("Ferrous sulfate 200mg tablets added to the prescription.").waitFor();
    // The form starts over: a second press has nothing to send.
    expect(await form.getByLabel("Medication").inputValue()).toBe("");
    expect(await form.getByRole("button", { name: "Add", exact: true }).isDisabled()).toBe(true);
    expect(area.prescriptions).toHaveLength(1);
    await page.keyboard.press("Escape");

    await panel.getByRole("tab", { name: "Prescriptions (1)" }).click();
    const row = panel.locator(".br-row").filter({ hasText: "RX-0001" });
    await row.getByRole("button", { name: "Delete Ferrous sulfate 200mg tablets" }).click();
    const releaseCancel = service.hold("POST /harness/sessions/s8/prescriptions/rx1/cancel");
    await row.getByRole("button", { name: "Confirm delete of Ferrous sulfate 200mg tablets" }).click();
    const deleting = row.getByRole("button", { name: /Ferrous/ });
    await row.getByText("Deleting…").waitFor();
    expect(await deleting.isDisabled()).toBe(true);
    releaseCancel();
    await panel.getByRole("tab", { name: "Prescriptions (0)" }).waitFor();
    expect(area.cancelledPrescriptions).toEqual(["rx1"]);
    expect(service.count("POST", "/harness/sessions/s8/prescriptions/rx1/cancel")).toBe(1);
  });

  it("KeepsANoteEditUntilItIsSavedAndApprovesOnlyAfterTheNewTextIsSaved", async () => {
    const panel = await finishedReview("s9");
    await panel.getByRole("button", { name: "Generate" }).click();
    const row = panel.locator(".br-row").filter({ hasText: "Blood result note" });
    await row.getByRole("button", { name: "View" }).click();
    const editor = panel.getByRole("dialog", { name: "Blood result note" });
    const text = editor.getByLabel("Note text");
    await text.waitFor();

    // A failed save keeps the edit, also across closing and opening the note again.
    service.overrides.set("PATCH /harness/sessions/s9/scribe-notes/note1", { status: 500, body: { detail: "EHR down" } });
    // Replacing the whole text keeps the kind of its first block, the heading, as editors do.
    await text.fill("Low at 12. Start iron.");
    await editor.getByText("Save failed", { exact: true }).waitFor();
    await editor.getByText("The edit was not saved.").waitFor();
    await editor.getByRole("button", { name: "Close" }).click();
    await editor.waitFor({ state: "detached" });
    await row.getByRole("button", { name: "View" }).click();
    expect(await text.textContent()).toBe("Low at 12. Start iron.");
    service.overrides.delete("PATCH /harness/sessions/s9/scribe-notes/note1");

    // Approve pressed while the save is held waits for it and goes out after it, for the new text.
    const release = service.hold("PATCH /harness/sessions/s9/scribe-notes/note1");
    await text.fill("Low at 12. Start iron; repeat in 4 weeks.");
    await editor.getByRole("button", { name: "Approve for sharing" }).click();
    await editor.getByRole("button", { name: "Approving…" }).waitFor();
    const held = () => service.requests.some((q) => q.method === "PATCH" && (q.body as { content?: string } | undefined)?.content === "## Low at 12. Start iron; repeat in 4 weeks.");
    await eventually(held, 10000, "the held save");
    expect(area.noteCalls.filter((c) => c.action === "approve")).toEqual([]);
    release();
    await editor.getByRole("button", { name: "Approved" }).waitFor();
    const calls = area.noteCalls.filter((c) => c.noteId === "note1").map((c) => (c.action === "edit" ? "edit:" + String(c.body.content) : c.action));
    expect(calls.at(-1)).toBe("approve");
    expect(calls.at(-2)).toBe("edit:## Low at 12. Start iron; repeat in 4 weeks.");
    expect(area.scribeNotes.get("note1")?.content).toBe("## Low at 12. Start iron; repeat in 4 weeks.");
  });
});
