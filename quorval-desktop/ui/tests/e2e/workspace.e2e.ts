import type { Page } from "playwright-core";
import { beforeAll, beforeEach, describe, expect, it } from "vitest";
import { WorkflowsArea } from "./areas/workflows";
import { WorkspaceArea } from "./areas/workspace";
import { e2eSuite, eventually, seedSession } from "./harness";
import type { ServiceStandIn } from "./standIn";

let service: ServiceStandIn;
let page: Page;
let area: WorkspaceArea;
let flows: WorkflowsArea;

const suite = e2eSuite();
beforeAll(() => {
  area = suite.service.use(new WorkspaceArea());
  // Drafting and saving a designed workflow; the list itself stays with the workspace area.
  flows = suite.service.use(new WorkflowsArea());
});
beforeEach(async () => {
  ({ service, page } = suite);
  const user = service.addUser({ email: "ada@clinic.test", password: "pw" });
  await seedSession(page, service.issueToken(user.id), { tourDismissedFor: user.id });
});

const ago = (minutes: number) => new Date(Date.now() - minutes * 60_000).toISOString();
const composer = () => page.getByLabel("What should Quorval do?");
const rail = () => page.getByRole("complementary", { name: "Plavex" });

describe("home composer", () => {
  it("StartsASessionWithTheMentionedPatientAndAppAndOpensItWithTheRouteState", async () => {
    area.patients = [{ id: "p1", full_name: "Ada Lovelace" }];
    area.integrations = [{ id: "i1", label: "Emis Web", mention_slug: "emis", vendor: "emis", status: "connected" }];
    await page.goto(service.origin + "/plavex");
    await page.getByRole("heading", { name: "What shall we work on?" }).waitFor();
    await composer().click();
    await page.keyboard.type("Review @Ada");
    await page.getByRole("listbox", { name: "Patients" }).getByRole("button", { name: "Ada Lovelace" }).click();
    // Typed at once after the pick: the caret must already stand after the chosen name.
    await page.keyboard.type("in #em");
    await page.getByRole("listbox", { name: "Apps" }).getByRole("button", { name: "Emis Web" }).click();
    expect(await composer().inputValue()).toBe("Review Ada Lovelace in Emis Web ");
    await page.getByRole("button", { name: "Detach app" }).waitFor();
    await page.getByLabel("Autonomy").selectOption("handle_it");
    await page.getByRole("button", { name: "Start", exact: true }).click();
    await page.waitForURL(/\/plavex\/session\/n1$/);
    expect(area.created).toEqual([
      {
        mode: "accept_edits",
        scope: null,
        patient_id: "p1",
        consent_position: "handle_it",
        integration_slug: "emis",
      },
    ]);
    // The session screen takes the prompt from the route state and sends it once.
    await eventually(() => area.messages.length > 0, 10000, "the first message");
    expect(area.messages.map((m) => [m.id, m.body.prompt])).toEqual([["n1", "Review Ada Lovelace in Emis Web"]]);
    const state = await page.evaluate(() => history.state?.usr);
    expect(state).toMatchObject({ patientId: "p1", mode: "accept_edits", bindingUnsupported: false, integrationSlug: "emis", integrationLabel: "Emis Web" });
    // The session screen reads the app it was handed.
    await page.locator(".session-head .badge").filter({ hasText: "#emis" }).waitFor();
  });

  it("StartsASessionWithTheChosenSkillAndAppAndTheSessionScreenIsTitledAfterTheSkill", async () => {
    area.skills = [{ id: "k1", name: "Book a flu jab", description: "Books the next free flu clinic slot", browser_mode: null }];
    area.integrations = [{ id: "i1", label: "Emis Web", mention_slug: "emis-web", vendor: "emis", status: "connected" }];
    await page.goto(service.origin + "/plavex");
    const skill = page.getByLabel("Skill", { exact: true });
    await skill.locator("option", { hasText: "Book a flu jab" }).waitFor({ state: "attached" });
    await skill.selectOption("k1");
    await eventually(() => area.selectedSkillId === "k1", 10000, "the remembered skill");
    await composer().click();
    await page.keyboard.type("Book Ada in #emis");
    await page.getByRole("listbox", { name: "Apps" }).getByRole("button", { name: "Emis Web" }).click();
    await page.getByRole("button", { name: "Start", exact: true }).click();
    await page.waitForURL(/\/plavex\/session\/n1$/);
    expect(area.created).toHaveLength(1);
    expect(area.created[0]).toMatchObject({ selected_skill_id: "k1", integration_slug: "emis-web" });
    // Titled after the skill, with the app's badge: never "Quorval session" with no app.
    await page.getByRole("heading", { level: 1, name: "Book a flu jab" }).waitFor();
    await page.locator(".session-head .badge").filter({ hasText: "#emis-web" }).waitFor();
    expect(await page.getByRole("heading", { name: "Quorval session" }).count()).toBe(0);
  });

  it("KeepsATaskWhoseFirstSendFailsOrHangsInTheMessageBoxAndOnTheHomeComposer", async () => {
    await page.goto(service.origin + "/plavex");
    await composer().fill("Chase the overdue bloods for the diabetic clinic");
    service.overrides.set("POST /harness/sessions/n1/messages", { status: 500, body: { detail: "Internal Server Error" } });
    await page.getByRole("button", { name: "Start", exact: true }).click();
    await page.waitForURL(/\/plavex\/session\/n1$/);
    await page.getByText("It is back in the message box", { exact: false }).waitFor();
    const box = page.getByLabel("Message", { exact: true });
    await eventually(async () => (await box.inputValue()) === "Chase the overdue bloods for the diabetic clinic", 10000, "the task back in the box");
    expect(area.messages).toEqual([]);
    await page.goBack();
    await page.getByRole("heading", { name: "What shall we work on?" }).waitFor();
    expect(await composer().inputValue()).toBe("Chase the overdue bloods for the diabetic clinic");

    // A first send that never answers does not look sent: the badge and the message say so.
    service.overrides.delete("POST /harness/sessions/n1/messages");
    const release = service.hold("POST /harness/sessions/n2/messages");
    await page.getByRole("button", { name: "Start", exact: true }).click();
    await page.waitForURL(/\/plavex\/session\/n2$/);
    await page.getByTestId("session-status").getByText("Sending…").waitFor();
    await page.locator('[data-kind="user"]').getByText("Sending…").waitFor();
    expect(await page.getByRole("button", { name: "Send", exact: true }).isDisabled()).toBe(true);
    release();
    await eventually(() => area.messages.length === 1, 10000, "the held message");
    await eventually(async () => (await page.getByTestId("session-status").textContent()) !== "Sending…", 10000, "the badge to move on");
    expect(area.messages.map((m) => [m.id, m.body.prompt])).toEqual([["n2", "Chase the overdue bloods for the diabetic clinic"]]);
    // Sent: the home composer no longer holds it.
    await page.goBack();
    await page.getByRole("heading", { name: "What shall we work on?" }).waitFor();
    expect(await composer().inputValue()).toBe("");
  });

  it("MakesOneSessionWhenTheFirstStartLostItsReplyAndShowsOnlyThePatientTheServiceBound", async () => {
    area.patients = [{ id: "p1", full_name: "Ada Lovelace" }];
    area.bindsPatients = false;
    await page.goto(service.origin + "/plavex");
    await composer().click();
    await page.keyboard.type("Review @Ada");
    await page.getByRole("listbox", { name: "Patients" }).getByRole("button", { name: "Ada Lovelace" }).click();
    service.loseNextReply("POST /harness/sessions");
    await page.getByRole("button", { name: "Start", exact: true }).click();
    await page.getByText("Quorval can’t reach the service right now.", { exact: false }).waitFor();
    expect(await composer().inputValue()).toBe("Review Ada Lovelace ");
    expect(area.created).toHaveLength(1);
    // Start again is the same start: the service answers it with the session it already made.
    await page.getByRole("button", { name: "Start", exact: true }).click();
    await page.waitForURL(/\/plavex\/session\/n1$/);
    expect(area.created).toHaveLength(1);
    const keys = service.requests.filter((r) => r.method === "POST" && r.path === "/harness/sessions").map((r) => r.headers["idempotency-key"]);
    expect(keys).toHaveLength(2);
    expect(keys[0]).toBeTruthy();
    expect(keys[1]).toBe(keys[0]);
    // The service started a general session: nothing on screen says it is bound to Ada's chart.
    await page.getByText("it started as a general session and does NOT use that patient's record", { exact: false }).waitFor();
    await eventually(() => area.messages.length === 1, 10000, "the first message");
    expect(await page.getByText("bound to this chart", { exact: false }).count()).toBe(0);
    expect(await page.getByRole("navigation", { name: "Breadcrumb" }).textContent()).not.toContain("Ada Lovelace");
    const state = await page.evaluate(() => history.state?.usr);
    expect(state).toMatchObject({ patientId: null, bindingUnsupported: true });
  });

  it("SendsABackgroundGoalOnlyWithoutAWorkflowAndRoutesANamedTeammate", async () => {
    area.workflows = [
      { id: "wf1", name: "Chase results", status: "published", owned: true, needs_patient: false, graph: { trigger: { kind: "manual" }, steps: [{ id: "s1", node: "read.chart", params: {} }] } },
      { id: "wf2", name: "Review bloods", status: "published", owned: false, needs_patient: true, graph: { trigger: { kind: "manual" }, steps: [{ id: "s1", node: "read.chart", params: {} }] } },
      { id: "wf3", name: "Review drafts", status: "draft", owned: false, needs_patient: true, graph: { trigger: { kind: "manual" }, steps: [{ id: "s1", node: "read.chart", params: {} }] } },
    ];
    await page.goto(service.origin + "/plavex");
    const background = page.getByRole("button", { name: "Let this task run in the background." });
    await composer().click();
    await page.keyboard.type("/cha");
    await page.getByRole("listbox", { name: "Workflows" }).getByRole("button", { name: "Chase results" }).click();
    await page.getByText("This workflow doesn't take a prompt — Start runs it as written.").waitFor();
    expect(await background.isDisabled()).toBe(true);
    await page.getByRole("button", { name: "Detach workflow" }).click();
    expect(await background.isDisabled()).toBe(false);

    // A workflow that needs a patient opens the run dialog with the cohort the text asks for.
    await composer().fill("Prepare all patients booked tomorrow with ");
    await composer().press("End");
    await page.keyboard.type("/rev");
    // Someone else's unpublished draft is not offered.
    await page.getByRole("listbox", { name: "Workflows" }).getByRole("button", { name: "Review bloods" }).waitFor();
    expect(await page.getByRole("listbox", { name: "Workflows" }).getByRole("option").count()).toBe(1);
    await page.getByRole("listbox", { name: "Workflows" }).getByRole("button", { name: "Review bloods" }).click();
    await page.getByRole("button", { name: "Start", exact: true }).click();
    const dialog = page.getByRole("dialog", { name: "Run now" });
    expect(await dialog.getByRole("combobox", { name: "Who" }).inputValue()).toBe("tomorrow");
    await dialog.getByRole("button", { name: "Cancel" }).click();
    await page.getByRole("button", { name: "Detach workflow" }).click();

    await composer().fill("Check overnight results");
    await background.click();
    await page.getByText("Started — track it in Running now").waitFor();
    expect(area.goals).toEqual([{ goal: "Check overnight results", patient_id: null, consent_position: null }]);
    expect(await composer().inputValue()).toBe("");
    await page.getByRole("button", { name: /1 Running now/ }).waitFor();

    await composer().fill("Riley, ring Mrs Green about her bloods");
    expect(await background.isDisabled()).toBe(true);
    await composer().press("Enter");
    await page.waitForURL(/\/plavex\/bots\/b1$/);
    expect(area.created).toEqual([]);
  });

  it("LinksTheLaterOfTwoEhrPicksWhenTheEarlierOneAnswersLast", async () => {
    const match = (id: string, name: string) => ({ source: "emis", external_id: id, patient_id: null, full_name: name, identifier: null, date_of_birth: null, gender: null, last_seen_at: null });
    area.ehrMatches = [match("e1", "Ada Byron"), match("e2", "Bea Carter")];
    area.heldLinks.add("e1");
    await page.goto(service.origin + "/plavex");
    await composer().click();
    await page.keyboard.type("Summarise @Ada");
    await page.getByRole("listbox", { name: "Patients" }).getByRole("button", { name: /^Ada Byron/ }).click();
    await eventually(() => service.requests.some((r) => r.path === "/ehr/patients/link" && (r.body as { external_id?: string }).external_id === "e1"), 5000, "Ada's link");

    await composer().fill("Summarise @Bea");
    await page.getByRole("listbox", { name: "Patients" }).getByRole("button", { name: /^Bea Carter/ }).click();
    await page.getByRole("button", { name: "Detach patient" }).waitFor();
    const late = page.waitForResponse((r) => r.url().endsWith("/ehr/patients/link") && (r.request().postDataJSON() as { external_id?: string }).external_id === "e1");
    expect(area.releaseLink("e1")).toBe(true);
    await (await late).finished();
    await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));

    expect(await composer().inputValue()).toBe("Summarise Bea Carter ");
    expect(await page.getByRole("button", { name: "Detach patient" }).locator("..").textContent()).toContain("Bea Carter");
    await composer().press("Enter");
    await eventually(() => area.created.length === 1, 5000, "the session");
    expect(area.created[0]).toMatchObject({ patient_id: "linked-e2" });
  });

  it("TellsOfASessionThatStartedAfterTheClinicianMovedOnInsteadOfPullingThemBack", async () => {
    area.holdStarts = true;
    await page.goto(service.origin + "/plavex");
    await composer().fill("Check the INR clinic list");
    await composer().press("Enter");
    await eventually(() => area.created.length === 1, 5000, "the start");
    // Inside the page, as its links go.
    await page.evaluate(() => {
      history.pushState(null, "", "/patients");
      dispatchEvent(new PopStateEvent("popstate"));
    });
    await page.waitForURL((u) => u.pathname === "/patients");
    // The address changes at once; the home screen (and its composer) goes when the router has drawn
    // the new screen, and only then has the clinician moved on.
    await composer().waitFor({ state: "detached" });
    const answered = page.waitForResponse((r) => r.request().method() === "POST" && r.url().endsWith("/harness/sessions"));
    expect(area.releaseStarts()).toBe(1);
    await (await answered).finished();
    // The notice waits for the clinician to be looking at the window (a headless page may not have focus).
    const notice = page.getByText("Your session has started: open it");
    await eventually(
      async () => {
        await page.evaluate(() => window.dispatchEvent(new Event("focus")));
        return (await notice.count()) > 0;
      },
      8000,
      "the notice",
    );
    expect(new URL(page.url()).pathname).toBe("/patients");
  });

  it("KeepsAnEhrPatientThatCannotBeLinkedInTheTextWithoutAttachingIt", async () => {
    area.ehrMatches = [{ source: "emis", external_id: "e9", patient_id: null, full_name: "Grace Hopper", identifier: "NHS 123", date_of_birth: null, gender: null, last_seen_at: null }];
    area.linkStatus = 502;
    await page.goto(service.origin + "/plavex");
    await composer().click();
    await page.keyboard.type("Summarise @Gra");
    await page.getByRole("listbox", { name: "Patients" }).getByRole("button", { name: "Grace Hopper · NHS 123" }).click();
    await page.getByText("The EHR did not answer.").waitFor();
    expect(await composer().inputValue()).toBe("Summarise Grace Hopper ");
    expect(await page.getByRole("button", { name: "Detach patient" }).count()).toBe(0);

    area.linkStatus = 200;
    await composer().fill("Summarise @Gra");
    await page.getByRole("listbox", { name: "Patients" }).getByRole("button", { name: "Grace Hopper · NHS 123" }).click();
    await page.getByRole("button", { name: "Detach patient" }).waitFor();
    const link = service.requests.filter((r) => r.method === "POST" && r.path === "/ehr/patients/link").at(-1)!;
    expect(link.body).toMatchObject({ source: "emis", external_id: "e9", full_name: "Grace Hopper", identifier: "NHS 123" });
  });
});

describe("rail and recent sessions", () => {
  it("RemovingTheOpenFinishedSessionReturnsHomeAndUndoPutsItBack", async () => {
    area.sessions = [
      { session_id: "s1", title: "Bloods for Ada", status: "idle", patient_id: null, updated_at: ago(5) },
      { session_id: "s2", title: null, status: "running", patient_id: "p1", updated_at: ago(90) },
    ];
    area.approvals = 2;
    await page.goto(service.origin + "/plavex/session/s1");
    const recent = rail().getByRole("region", { name: "Recent chats" });
    await recent.getByRole("link", { name: "Bloods for Ada" }).waitFor();
    await rail().getByRole("link", { name: /Needs you/ }).getByText("2").waitFor();
    // Only finished sessions can be removed.
    expect(await recent.getByRole("button", { name: "Remove from recent chats" }).count()).toBe(1);
    await recent.getByRole("button", { name: "Remove from recent chats" }).click();
    await page.waitForURL(service.origin + "/plavex");
    const toast = page.getByRole("status").filter({ hasText: "Removed “Bloods for Ada”" });
    await toast.waitFor();
    await page.getByRole("region", { name: "Recent sessions" }).getByText("Untitled session").waitFor();
    await toast.getByRole("button", { name: "Undo" }).click();
    await recent.getByRole("link", { name: "Bloods for Ada" }).waitFor();
    expect(area.sessions.map((s) => s.session_id).sort()).toEqual(["s1", "s2"]);

    const list = page.getByRole("region", { name: "Recent sessions" });
    await list.getByRole("button", { name: "Clear", exact: true }).click();
    await list.getByText("Clear finished sessions? Running ones stay.").waitFor();
    await list.getByRole("button", { name: "Clear", exact: true }).click();
    await page.getByRole("status").filter({ hasText: "Cleared 1 session" }).waitFor();
    await eventually(async () => (await recent.getByRole("link").count()) === 1, 10000, "the cleared rail");
  });

  it("PinsTeammatesFromTheWorkspaceAndOpensThemWithTheKeyboard", async () => {
    area.bots = [
      { id: "b1", name: "Riley", title: "Front desk", status: "active" },
      { id: "b2", name: "Sam", title: "Billing lead", status: "active" },
    ];
    await page.goto(service.origin + "/plavex/workspace");
    await page.getByRole("heading", { name: "Teams & teammates" }).waitFor();
    await page.getByRole("tab", { name: "Teammates" }).click();
    const pinned = rail().getByRole("region", { name: "Pinned" });
    await pinned.getByText("Pin a team or teammate from your workspace.").waitFor();
    await page.getByLabel("Find a teammate").fill("billing sam");
    expect(await page.getByRole("tabpanel", { name: "Teammates" }).getByRole("listitem").count()).toBe(1);
    await page.getByRole("button", { name: "Pin Sam" }).click();
    await pinned.getByRole("link", { name: "Sam" }).waitFor();
    await page.getByLabel("Find a teammate").fill("nobody");
    await page.getByText("No matches. Clear the search or turn off Pinned only.").waitFor();
    await page.getByLabel("Find a teammate").fill("");
    await page.getByLabel("Pinned only").check();
    expect(await page.getByRole("tabpanel", { name: "Teammates" }).getByRole("listitem").allTextContents()).toEqual([expect.stringContaining("Sam")]);

    // The pin survives a reload: it lives on this device.
    await page.reload();
    await pinned.getByRole("link", { name: "Sam" }).waitFor();
    await page.locator("body").click();
    await page.keyboard.press("Control+2");
    await new Promise((r) => setTimeout(r, 300));
    expect(page.url()).toBe(service.origin + "/plavex/workspace");
    await page.keyboard.press("Control+1");
    await page.waitForURL(/\/plavex\/bots\/b2$/);

    await rail().getByRole("button", { name: "Collapse Plavex rail" }).click();
    expect(await rail().getByRole("link", { name: "New task" }).count()).toBe(0);
    await page.keyboard.press("Control+Shift+Backslash");
    await rail().getByRole("link", { name: "New task" }).waitFor();
  });
});

describe("designing a workflow, the catalogue and removed items", () => {
  it("DesigningAWorkflowDraftsFromTheBriefRunsNothingAndSavesTheDraft", async () => {
    flows.draftReply = {
      status: 200,
      body: { name: "Chase overdue bloods", description: "Finds overdue bloods and drafts a reminder", not_covered: "", graph: { trigger: { kind: "manual" }, steps: [{ id: "s1", node: "read.chart", params: {} }] } },
    };
    await page.goto(service.origin + "/plavex");
    await page.getByRole("button", { name: "Design a workflow" }).click();
    await page.getByText("Designing a workflow — what you type becomes the brief, nothing runs.").waitFor();
    expect(await page.getByRole("button", { name: "Let this task run in the background." }).isDisabled()).toBe(true);
    await composer().fill("Chase patients whose bloods are overdue");
    await page.getByRole("button", { name: "Start", exact: true }).click();
    const card = page.getByLabel("Drafted workflow");
    await card.getByText("Chase overdue bloods").waitFor();
    await card.getByText("1 step", { exact: true }).waitFor();
    expect(service.requests.filter((r) => r.path === "/plavex/workflows/draft-from-brief").map((r) => [r.method, r.body])).toEqual([["POST", { brief: "Chase patients whose bloods are overdue" }]]);
    // Nothing ran: no session, no background goal, nothing saved yet.
    expect(area.created).toEqual([]);
    expect(area.goals).toEqual([]);
    expect(flows.workflows).toEqual([]);

    await card.getByRole("button", { name: "Discard" }).click();
    await card.waitFor({ state: "detached" });
    expect(flows.workflows).toEqual([]);
    await page.getByRole("button", { name: "Start", exact: true }).click();
    await card.getByRole("button", { name: "Save as draft" }).click();
    await page.waitForURL(/\/plavex\/workflows\/wf\d+$/);
    const saved = service.requests.filter((r) => r.method === "POST" && r.path === "/plavex/workflows");
    expect(saved.map((r) => r.body)).toEqual([
      { name: "Chase overdue bloods", description: "Finds overdue bloods and drafts a reminder", not_covered: "", graph: { trigger: { kind: "manual" }, steps: [{ id: "s1", node: "read.chart", params: {} }] } },
    ]);
    expect(flows.workflows.map((w) => [w.name, w.status])).toEqual([["Chase overdue bloods", "draft"]]);
    expect(await page.getByLabel("Workflow name").inputValue()).toBe("Chase overdue bloods");
  });

  it("TheCataloguePanelSearchesAllTasksAndLoadsOneIntoTheComposer", async () => {
    area.patients = [{ id: "p1", full_name: "Ada Lovelace" }];
    await page.goto(service.origin + "/plavex");
    await page.getByRole("button", { name: /What can Quorval do\?/ }).click();
    const panel = page.getByRole("region", { name: "What can Quorval do?" });
    await panel.getByText(/^100 tasks · \d+ run in chat today · click a task to load it into the composer$/).waitFor();
    await panel.getByRole("heading", { name: "Clinical (1–55)" }).waitFor();
    await panel.getByRole("heading", { name: "Admin (56–100)" }).waitFor();
    await panel.getByLabel("Search tasks").fill("zzqx");
    await panel.getByText("Nothing matches “zzqx”").waitFor();
    // Case does not matter, and a match in the utterance counts.
    await panel.getByLabel("Search tasks").fill("ONE-LINE BRIEF");
    expect(await panel.getByRole("button").count()).toBe(1);
    expect(await panel.getByRole("heading", { name: "Admin (56–100)" }).count()).toBe(0);
    await panel.getByRole("button", { name: /Prepare for clinic/ }).click();
    await panel.waitFor({ state: "detached" });
    expect(await composer().inputValue()).toBe("Prepare a one-line brief for each patient in today's clinic");
    expect(await page.getByRole("listbox", { name: "Patients" }).count()).toBe(0);

    // A task about one patient asks for the patient when none is attached.
    await page.getByRole("button", { name: /What can Quorval do\?/ }).click();
    await panel.getByLabel("Search tasks").fill("summarise the chart");
    await panel.getByRole("button", { name: /Summarise the chart/ }).click();
    expect(await composer().inputValue()).toBe("Summarise this patient's chart before my appointment");
    await page.getByRole("listbox", { name: "Patients" }).getByRole("button", { name: "Ada Lovelace" }).waitFor();
    expect(area.created).toEqual([]);
  });

  it("TheRemovedItemsDialogListsThisVisitsRemovalsAndRestoresOne", async () => {
    area.sessions = [
      { session_id: "s1", title: "Bloods for Ada", status: "idle", patient_id: null, updated_at: ago(5) },
      { session_id: "s2", title: "Letters", status: "completed", patient_id: null, updated_at: ago(9) },
    ];
    await page.goto(service.origin + "/plavex");
    const recent = rail().getByRole("region", { name: "Recent chats" });
    await rail().getByRole("button", { name: "Removed items" }).click();
    const dialog = page.getByRole("dialog", { name: "Removed items" });
    await dialog.getByText("Nothing removed from your recent chats.").waitFor();
    await dialog.getByRole("button", { name: "Close" }).click();
    await dialog.waitFor({ state: "detached" });

    await recent.getByRole("link", { name: "Bloods for Ada" }).waitFor();
    await recent.getByRole("listitem").filter({ hasText: "Bloods for Ada" }).getByRole("button", { name: "Remove from recent chats" }).click();
    await recent.getByRole("listitem").filter({ hasText: "Letters" }).getByRole("button", { name: "Remove from recent chats" }).click();
    await eventually(() => area.removed.length === 2, 10000, "both removed");
    await eventually(async () => (await recent.getByRole("link").count()) === 0, 10000, "an empty rail");

    await rail().getByRole("button", { name: "Removed items" }).click();
    await dialog.getByText("Bloods for Ada").waitFor();
    await dialog.getByText("Letters").waitFor();
    await dialog.getByRole("listitem").filter({ hasText: "Letters" }).getByRole("button", { name: "Restore" }).click();
    await eventually(async () => (await dialog.getByRole("listitem").count()) === 1, 10000, "the restored row leaving the dialog");
    expect(service.requests.filter((r) => r.path.endsWith("/restore")).map((r) => [r.method, r.path])).toEqual([["POST", "/harness/sessions/s2/restore"]]);
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    await recent.getByRole("link", { name: "Letters" }).waitFor();
    expect(await recent.getByRole("link", { name: "Bloods for Ada" }).count()).toBe(0);
  });
});

// Last in the file: the installed page clock stays with the browser context.
describe("re-reading the team lists", () => {
  const lists = ["/bots", "/routines", "/connectors", "/channels", "/rooms"];
  const reads = () => lists.map((p) => service.count("GET", p));
  // Page time in one-second steps. A step waits until every request the page has started is
  // answered: on a loaded machine a read can outlast many fake seconds, and a re-read due while the
  // last one is still in flight is (rightly) folded into it, which would read as a missed re-read.
  let inflight = 0;
  const idle = async (seconds: number) => {
    for (let t = 0; t < seconds; t++) {
      await page.clock.runFor(1000);
      await eventually(() => inflight === 0, 10000, "the page's requests to be answered");
      await page.evaluate(() => 0);
    }
  };
  // Only the lists' reads count: the page's live streams stay open by design.
  const isListRead = (url: string) => lists.some((p) => new URL(url).pathname.endsWith(p));
  beforeEach(() => {
    inflight = 0;
    page.on("request", (r) => void (isListRead(r.url()) && inflight++));
    page.on("requestfinished", (r) => void (isListRead(r.url()) && inflight--));
    page.on("requestfailed", (r) => void (isListRead(r.url()) && inflight--));
  });

  it("AreReReadEvery20sWhileTheAgentAreaIsShownAndNotOnOtherScreens", async () => {
    await page.clock.install();
    await page.goto(service.origin + "/plavex");
    await page.getByRole("heading", { name: "What shall we work on?" }).waitFor();
    await eventually(() => reads().every((n) => n >= 1), 10000, "the first reads");
    await page.clock.pauseAt(Date.now() + 1000);
    const first = reads();
    await idle(41);
    reads().forEach((n, i) => expect(n - first[i], `${lists[i]} re-read while shown`).toBeGreaterThanOrEqual(2));

    await page.getByRole("navigation").getByRole("link", { name: "Scribe" }).click();
    await page.waitForURL(/\/scribe$/);
    const away = reads();
    await idle(90);
    expect(reads(), "no re-reads outside the agent area").toEqual(away);

    // Coming back after a while reads what has gone stale at once.
    await page.getByRole("navigation").getByRole("link", { name: "Plavex" }).click();
    await eventually(() => reads().every((n, i) => n > away[i]), 10000, "reads on return");
  });
});
