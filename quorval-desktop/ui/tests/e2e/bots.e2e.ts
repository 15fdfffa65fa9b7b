import type { Page } from "playwright-core";
import { beforeAll, beforeEach, describe, expect, it } from "vitest";
import { BotsArea } from "./areas/bots";
import { eventually, e2eSuite, seedSession } from "./harness";
import type { ServiceStandIn } from "./standIn";

let service: ServiceStandIn;
let page: Page;
let bots: BotsArea;

const suite = e2eSuite();
beforeAll(() => {
  bots = suite.service.use(new BotsArea());
});
beforeEach(async () => {
  ({ service, page } = suite);
  const user = service.addUser({ email: "ada@clinic.test", password: "pw" });
  const token = service.issueToken(user.id);
  await seedSession(page, token);
});

const requestsOf = (method: string, path: string) => service.requests.filter((r) => r.method === method && r.path === path);

describe("teammates", () => {
  it("CreatesATeammateFromARoleKeepingTheTypedNameAndRefusesADuplicateName", async () => {
    bots.addBot({ name: "Riley", title: "Front desk" });
    bots.templates = [
      { id: "recep", kind: "bot", name: "Reception", title: "Receptionist", description: "Answers the phones and books visits.", instructions: "Be kind.", color_index: 3 },
      { id: "billing", kind: "bot", name: "Billing", title: "Billing clerk", description: "Chases invoices.", instructions: "", color_index: 1 },
    ];
    await page.goto(service.origin + "/plavex?new=bot");
    const dialog = page.getByRole("dialog", { name: "New teammate" });
    await dialog.getByText("Start from a role or install a team. Nothing is connected or scheduled until you choose it.").waitFor();

    await dialog.getByLabel("Name").fill("Riley");
    await dialog.getByLabel("Search roles").fill("phones");
    expect(await dialog.getByRole("radio", { name: /Billing clerk/ }).count()).toBe(0);
    await dialog.getByRole("radio", { name: /Receptionist/ }).click();
    expect(await dialog.getByLabel("Role title").inputValue()).toBe("Receptionist");
    expect(await dialog.getByLabel("Name").inputValue()).toBe("Riley");
    await dialog.getByRole("button", { name: "Create teammate" }).click();
    await dialog.getByText("A teammate called Riley already exists in your clinic — choose another name.").waitFor();

    await dialog.getByLabel("Name").fill("Nova");
    await dialog.getByRole("button", { name: "Create teammate" }).click();
    await page.getByRole("heading", { name: "Hi, I'm Nova." }).waitFor();
    await page.getByText("Answers the phones and books visits.").waitFor();
    expect(page.url()).toMatch(/\/plavex\/bots\/bot\d+$/);
    expect(requestsOf("POST", "/bots").at(-1)!.body).toEqual({
      name: "Nova",
      title: "Receptionist",
      description: "Answers the phones and books visits.",
      instructions: "Be kind.",
      color_index: 3,
      autonomy: "check_with_me",
      template_id: "recep",
    });
  });

  it("InstallsATeamPackAndListsTheRolesItSkipped", async () => {
    bots.addBot({ name: "Riley", title: "Receptionist" });
    bots.templates = [
      {
        id: "practice-team",
        kind: "team",
        name: "Practice team",
        members: [
          { id: "m1", name: "Rae", title: "Receptionist" },
          { id: "m2", name: "Pat", title: "Practice manager" },
          { id: "m3", name: "Nia", title: "Nurse coordinator" },
        ],
      },
      { id: "lib", kind: "team", name: "Library pathology team", library_team: true, members: [] },
    ];
    await page.goto(service.origin + "/plavex?new=team");
    const dialog = page.getByRole("dialog", { name: "New teammate" });
    await dialog.getByRole("tab", { name: "A whole team", selected: true }).waitFor();
    expect(await dialog.getByText("Library pathology team").count()).toBe(0);
    await dialog.getByText("Roles already on your team are skipped.").waitFor();
    await dialog.getByRole("button", { name: "Install 3 teammates" }).click();
    await dialog.getByText("Added 2 teammates").waitFor();
    await dialog.getByText("Already on your team — skipped (1)").waitFor();
    await dialog.getByText("Receptionist", { exact: true }).waitFor();
    await dialog.getByRole("button", { name: "Done" }).click();
    await eventually(async () => (await page.getByRole("dialog", { name: "New teammate" }).count()) === 0, 5000, "the dialog to close");
    expect(new URL(page.url()).search).toBe("");
  });

  it("QueuesMessagesWhileTheBotWorksAndSendsThemAsOneWhenItIsIdle", async () => {
    const riley = bots.addBot({ name: "Riley", title: "Front desk", presence: "mystery" });
    bots.holdTurns = true;
    await page.goto(service.origin + `/plavex/bots/${riley.id}`);
    await page.getByText("Front desk · Ready").waitFor();
    await page.getByRole("heading", { name: "Hi, I'm Riley." }).waitFor();

    const composer = page.getByLabel("Message Riley");
    await composer.fill("Book Mrs Jones in for Tuesday");
    await composer.press("Enter");
    await page.getByRole("timer").getByText(/^Working · 0:0\d$/).waitFor();
    for (const text of ["Use the morning slot", "Never mind that", "And send a reminder"]) {
      await composer.fill(text);
      await composer.press("Enter");
    }
    const queue = page.getByLabel("Queued messages");
    await queue.getByText("Goes to Riley when this step finishes").waitFor();
    await queue.getByRole("button", { name: "Cancel “Never mind that”" }).click();
    expect(bots.messages).toHaveLength(1);

    bots.finishTurn(`s-${riley.id}`, "Booked for Tuesday.");
    await page.getByText("Booked for Tuesday.").waitFor();
    await eventually(() => bots.messages.length === 2, 8000, "the queued messages");
    expect(bots.messages[1]).toEqual({ session_id: `s-${riley.id}`, prompt: "Use the morning slot\nAnd send a reminder", steer: false });
    await eventually(async () => (await queue.count()) === 0, 5000, "the queue to empty");
  });

  it("SendsAQueuedMessageOnlyToItsTeammateAndKeepsItWhileTheClinicianLooksAtAnother", async () => {
    const riley = bots.addBot({ name: "Riley", title: "Front desk" });
    const sam = bots.addBot({ name: "Sam", title: "Prescriptions" });
    bots.holdTurns = true;
    // Inside the page, as its links go: the page is not loaded again.
    const open = (id: string) =>
      page.evaluate((path) => {
        history.pushState(null, "", path);
        dispatchEvent(new PopStateEvent("popstate"));
      }, `/plavex/bots/${id}`);
    await page.goto(service.origin + `/plavex/bots/${riley.id}`);
    await page.getByRole("heading", { name: "Hi, I'm Riley." }).waitFor();
    const toRiley = page.getByLabel("Message Riley");
    await toRiley.fill("Check Mrs Jones's INR");
    await toRiley.press("Enter");
    await page.getByRole("timer").getByText(/^Working · 0:0\d$/).waitFor();
    await toRiley.fill("Start warfarin 5 mg tonight");
    await toRiley.press("Enter");
    await page.getByLabel("Queued messages").getByText("Goes to Riley when this step finishes").waitFor();

    await open(sam.id);
    await page.getByRole("heading", { name: "Hi, I'm Sam." }).waitFor();
    bots.finishTurn(`s-${riley.id}`, "INR is 2.4.");
    await open(riley.id);
    await page.getByText("INR is 2.4.").waitFor();
    await eventually(() => bots.messages.length === 2, 8000, "the queued message to reach Riley");
    expect(bots.messages[1]).toEqual({ session_id: `s-${riley.id}`, prompt: "Start warfarin 5 mg tonight", steer: false });
    expect(bots.messages.filter((m) => m.session_id === `s-${sam.id}`)).toEqual([]);
  });

  it("KeepsEachTeammatesUnsentTextAndComputerPanelWhileTheUserLooksElsewhere", async () => {
    const riley = bots.addBot({ name: "Riley", title: "Front desk" });
    await page.goto(service.origin + `/plavex/bots/${riley.id}`);
    await page.getByRole("heading", { name: "Hi, I'm Riley." }).waitFor();
    await page.getByLabel("Message Riley").fill("Book Mrs Jones for Tuesday");
    await page.getByRole("button", { name: "Computer panel" }).click();
    const panel = page.getByRole("complementary", { name: "Computer panel" });
    expect(await panel.getByRole("tab", { name: "Work" }).getAttribute("aria-selected")).toBe("true");
    await panel.getByRole("tab", { name: "Steps" }).click();

    await page.getByRole("link", { name: "New task" }).click();
    await page.waitForURL((u) => u.pathname === "/plavex");
    await page.goBack();
    await page.getByLabel("Message Riley").waitFor();
    expect(await page.getByLabel("Message Riley").inputValue()).toBe("Book Mrs Jones for Tuesday");
    expect(await panel.getByRole("tab", { name: "Steps" }).getAttribute("aria-selected")).toBe("true");
    expect(bots.messages).toHaveLength(0);
    // Sent, the text leaves the box and is not kept for the next visit.
    await page.getByLabel("Message Riley").press("Enter");
    await eventually(() => bots.messages.length === 1, 5000, "the message");
    expect(await page.getByLabel("Message Riley").inputValue()).toBe("");
  });

  it("FoldsALeadsSpecialistsUnderItInTheTeammateListAndRemembersIt", async () => {
    const morgan = bots.addBot({ name: "Morgan", title: "Practice manager" });
    bots.addBot({ name: "Riley", lead_id: morgan.id });
    bots.addBot({ name: "Ash", lead_id: morgan.id });
    bots.addBot({ name: "Blake" });
    await page.goto(service.origin + "/plavex/workspace");
    await page.getByRole("tab", { name: "Teammates" }).click();
    const list = page.getByRole("tabpanel", { name: "Teammates" });
    const names = () => list.locator("li").evaluateAll((els) => els.map((e) => e.getAttribute("aria-label")));
    await list.locator('li[aria-label="Ash"]').waitFor();
    expect(await names()).toEqual(["Morgan", "Riley", "Ash", "Blake"]);
    await list.getByRole("button", { name: "Hide 2 specialists" }).click();
    expect(await names()).toEqual(["Morgan", "Blake"]);
    await page.reload();
    await page.getByRole("tab", { name: "Teammates" }).click();
    await list.getByRole("button", { name: "Show 2 specialists" }).waitFor();
    expect(await names()).toEqual(["Morgan", "Blake"]);
    expect(JSON.parse((await page.evaluate(() => localStorage.getItem("quorval:team-ui")))!).state.collapsedLeads).toEqual([morgan.id]);
  });

  // Riley works on a first message with its turn held, and a second one waits in the queue.
  async function queueBehindAWorkingTurn() {
    const riley = bots.addBot({ name: "Riley" });
    bots.holdTurns = true;
    await page.goto(service.origin + `/plavex/bots/${riley.id}`);
    await page.getByRole("heading", { name: "Hi, I'm Riley." }).waitFor();
    const composer = page.getByLabel("Message Riley");
    await composer.fill("Book Mrs Jones in for Tuesday");
    await composer.press("Enter");
    await page.getByRole("timer").waitFor();
    await composer.fill("Use the morning slot");
    await composer.press("Enter");
    return { riley, composer };
  }

  it("KeepsAQueuedMessageWhoseSendFailedWithItsFailureAndRetry", async () => {
    const { riley } = await queueBehindAWorkingTurn();
    const queue = page.getByLabel("Queued messages");
    await queue.getByText("Goes to Riley when this step finishes").waitFor();

    const route = `POST /harness/sessions/s-${riley.id}/messages`;
    service.overrides.set(route, { status: 500, body: { detail: "Internal Server Error" } });
    bots.finishTurn(`s-${riley.id}`, "Booked for Tuesday.");
    // The step finished and the send failed: the queue says so instead of promising to go later.
    await queue.getByRole("alert").getByText("Not sent to Riley. Your messages are kept here.").waitFor();
    expect(await queue.getByText("Goes to Riley when this step finishes").count()).toBe(0);
    expect(await queue.getByText("Use the morning slot").count()).toBe(1);
    expect(bots.messages.map((m) => m.prompt)).toEqual(["Book Mrs Jones in for Tuesday"]);

    service.overrides.delete(route);
    await queue.getByRole("button", { name: "Retry" }).click();
    await eventually(() => bots.messages.length === 2, 8000, "the queued message");
    expect(bots.messages[1].prompt).toBe("Use the morning slot");
    await eventually(async () => (await queue.count()) === 0, 5000, "the queue to empty");
    expect(bots.messages).toHaveLength(2);
  });

  it("KeepsThePageItsUnsentTextAndQueueWhenARereadOfTheTeammateListFails", async () => {
    const { riley, composer } = await queueBehindAWorkingTurn();
    await composer.fill("And send a remin");
    const queue = page.getByLabel("Queued messages");
    await queue.getByText("Use the morning slot").waitFor();

    // The list is re-read every 20 s; this time the service fails the read and its one retry.
    const reads = service.count("GET", "/bots");
    service.overrides.set("GET /bots", { status: 500, body: { detail: "Internal Server Error" } });
    await eventually(() => service.count("GET", "/bots") >= reads + 2, 30000, "the failed re-read and its retry");
    service.overrides.delete("GET /bots");
    expect(new URL(page.url()).pathname).toBe(`/plavex/bots/${riley.id}`);
    expect(await composer.inputValue()).toBe("And send a remin");
    expect(await queue.getByText("Use the morning slot").count()).toBe(1);

    bots.finishTurn(`s-${riley.id}`, "Booked.");
    await eventually(() => bots.messages.length === 2, 8000, "the queued message");
    expect(bots.messages[1].prompt).toBe("Use the morning slot");
  });

  it("FollowsTheThreadLiveWithStepsAnAnswerableQuestionAndWhatTheTeammateHasOnScreen", async () => {
    const riley = bots.addBot({ name: "Riley" });
    const s = bots.sessionOf(riley.id);
    bots.holdTurns = true;
    await page.goto(service.origin + `/plavex/bots/${riley.id}`);
    await page.getByRole("heading", { name: "Hi, I'm Riley." }).waitFor();
    // The thread's box is the shared one: an app picked with "#" is named for the service.
    service.integrations.push({ id: "i1", vendor: "emis_web", vendor_label: "EMIS Web", mention_slug: "emis" });
    await page.getByLabel("Message Riley").pressSequentially("Fetch the bloods from #em");
    await page.getByRole("listbox", { name: "Mentions" }).getByRole("option", { name: /EMIS Web/ }).waitFor();
    await page.keyboard.press("Tab");
    await page.keyboard.press("Enter");
    await eventually(() => bots.openStreams(s.session_id) === 1, 8000, "the thread's live stream");
    expect(bots.messages[0].prompt).toBe("Fetch the bloods from #emis \n[Mentioned app: EMIS Web — #emis]");
    const recordReads = requestsOf("GET", `/harness/sessions/${s.session_id}`).length;

    // What happens arrives over the stream while the turn runs, not from re-reading the session.
    bots.push(s, { type: "tool_call", call_id: "c1", name: "browser_navigate", url: "https://lab.test/results" });
    bots.push(s, { type: "browser_view", state: "open", url: "https://lab.test/results", title: "Lab results" });
    bots.push(s, {
      type: "question",
      question: "Which lab should I use?",
      options: ["North", { label: "South" }],
      speaker: { kind: "bot", id: riley.id, name: "Riley" },
    });
    const question = page.locator('[data-kind="question"]');
    await question.getByText("Riley asks").waitFor();
    await page.getByText("Riley is working…").waitFor();
    await page.locator('[data-kind="step"]').first().waitFor();
    expect(requestsOf("GET", `/harness/sessions/${s.session_id}`).length).toBe(recordReads);

    await page.getByRole("button", { name: "Computer panel" }).click();
    const panel = page.getByRole("complementary", { name: "Computer panel" });
    await panel.getByRole("tab", { name: "Work" }).click();
    await panel.getByRole("region", { name: "Quorval’s browser" }).getByText("https://lab.test/results").waitFor();
    expect(await panel.getByText("Nothing on screen yet.").count()).toBe(0);

    bots.finishTurn(s.session_id, "I need your pick first.");
    await page.getByText("I need your pick first.").waitFor();
    await question.getByRole("button", { name: "South" }).click();
    await eventually(() => bots.messages.length === 2, 8000, "the answer");
    expect(bots.messages[1]).toEqual({ session_id: s.session_id, prompt: "South", steer: false });
    await question.getByText("Answered.").waitFor();
  });

  it("ShowsAQuestionAnsweredWhileTheTeammateIsBusyAsQueuedNotStillOpen", async () => {
    const riley = bots.addBot({ name: "Riley" });
    const s = bots.sessionOf(riley.id);
    bots.holdTurns = true;
    await page.goto(service.origin + `/plavex/bots/${riley.id}`);
    await page.getByRole("heading", { name: "Hi, I'm Riley." }).waitFor();
    const composer = page.getByLabel("Message Riley");
    await composer.fill("Fetch the bloods");
    await composer.press("Enter");
    await eventually(() => bots.openStreams(s.session_id) === 1, 8000, "the thread's live stream");
    bots.push(s, { type: "question", question: "Which lab should I use?", options: ["North", "South"], speaker: { kind: "bot", id: riley.id, name: "Riley" } });
    const question = page.locator('[data-kind="question"]');
    await question.getByText("Riley asks").waitFor();

    // Riley is still on its step: the answer waits in the queue, and the card offers nothing more.
    await question.getByRole("button", { name: "South" }).click();
    await question.getByText("Your answer “South” is queued — it goes when this step finishes.").waitFor();
    expect(await question.getByRole("button").count()).toBe(0);
    expect(bots.messages).toHaveLength(1);

    // Cancelled from the queue, the question is open again.
    await page.getByLabel("Queued messages").getByRole("button", { name: "Cancel “South”" }).click();
    await question.getByRole("button", { name: "North" }).click();
    bots.finishTurn(s.session_id, "Done with that step.");
    await eventually(() => bots.messages.length === 2, 8000, "the answer");
    expect(bots.messages[1].prompt).toBe("North");
    await question.getByText("Answered.").waitFor();
  });

  it("KeepsAMessageThatFailedToSendInTheBoxAndNeverShowsItAsSent", async () => {
    const riley = bots.addBot({ name: "Riley" });
    const route = `POST /harness/sessions/s-${riley.id}/messages`;
    service.overrides.set(route, { status: 500, body: { detail: "Internal Server Error" } });
    await page.goto(service.origin + `/plavex/bots/${riley.id}`);
    await page.getByRole("heading", { name: "Hi, I'm Riley." }).waitFor();
    const composer = page.getByLabel("Message Riley");
    await composer.fill("Book Mrs Jones in");
    await composer.press("Enter");
    const failure = page.getByRole("alert").filter({ hasText: "Your message was not sent. It is back in the message box — send it again." });
    await failure.waitFor();
    expect(await composer.inputValue()).toBe("Book Mrs Jones in");
    const thread = page.getByRole("log", { name: "Conversation" });
    expect(await thread.getByText("Book Mrs Jones in", { exact: true }).count()).toBe(0);
    expect(bots.messages).toEqual([]);

    service.overrides.delete(route);
    await composer.press("Enter");
    await thread.getByText("Book Mrs Jones in", { exact: true }).waitFor();
    expect(await composer.inputValue()).toBe("");
    expect(bots.messages.map((m) => m.prompt)).toEqual(["Book Mrs Jones in"]);
    expect(await failure.count()).toBe(0);
  });

  it("HoldsATipBackWhileATeammatesQuestionWaitsInASmallWindow", async () => {
    const riley = bots.addBot({ name: "Riley" });
    const s = bots.sessionOf(riley.id);
    bots.holdTurns = true;
    await page.setViewportSize({ width: 800, height: 600 });
    await page.goto(service.origin + `/plavex/bots/${riley.id}`);
    await page.getByRole("heading", { name: "Hi, I'm Riley." }).waitFor();
    await page.getByLabel("Message Riley").fill("Fetch the bloods");
    await page.getByLabel("Message Riley").press("Enter");
    const tip = page.getByRole("dialog", { name: "Keep talking while it works" });
    await tip.waitFor();
    await eventually(() => bots.openStreams(s.session_id) === 1, 8000, "the thread's live stream");
    bots.push(s, { type: "question", question: "Which lab should I use?", options: ["North", "South"], speaker: { kind: "bot", id: riley.id, name: "Riley" } });
    const question = page.locator('[data-kind="question"]');
    await question.getByText("Riley asks").waitFor();
    // The question and its options are the clinician's to see: the tip steps aside while it waits.
    await tip.waitFor({ state: "detached" });
    await question.getByRole("button", { name: "South" }).click();
    await question.getByText("Your answer “South” is queued — it goes when this step finishes.").waitFor();
    await tip.waitFor();
  });

  it("ShowsEachFirstConversationTipOnceAndGotItPutsThemAwayForGood", async () => {
    const riley = bots.addBot({ name: "Riley" });
    bots.holdTurns = true;
    await page.goto(service.origin + `/plavex/bots/${riley.id}`);
    await page.getByRole("heading", { name: "Hi, I'm Riley." }).waitFor();
    expect(await page.getByRole("dialog").count()).toBe(0);

    await page.getByLabel("Message Riley").fill("Book Mrs Jones in");
    await page.getByLabel("Message Riley").press("Enter");
    const composerTip = page.getByRole("dialog", { name: "Keep talking while it works" });
    await composerTip.getByText("Use @ for a patient and # for an app.", { exact: false }).waitFor();
    // A tip never takes the focus from what the clinician is typing.
    expect(await page.evaluate(() => document.activeElement?.getAttribute("aria-label"))).toBe("Message Riley");
    await composerTip.getByRole("button", { name: "Got it" }).click();
    await composerTip.waitFor({ state: "detached" });

    bots.finishTurn(`s-${riley.id}`, "Booked.");
    const toolsTip = page.getByRole("dialog", { name: "Find, review and export" });
    await toolsTip.getByText("Press Ctrl+F to search this conversation", { exact: false }).waitFor();
    await toolsTip.getByRole("button", { name: "Got it" }).click();
    await toolsTip.waitFor({ state: "detached" });
    const user = [...service.users.values()][0];
    const record = await page.evaluate((id) => JSON.parse(localStorage.getItem(`quorval:tour:first-conversation:${id}`) ?? "null"), user.id);
    expect(record).toMatchObject({ status: null, seen: ["fc.composer", "fc.tools"] });

    // Seen tips stay away after a reload, through a whole new turn.
    await page.reload();
    await page.getByText("Booked.").waitFor();
    await page.getByLabel("Message Riley").fill("And a reminder");
    await page.getByLabel("Message Riley").press("Enter");
    await page.getByRole("timer").waitFor();
    bots.finishTurn(`s-${riley.id}`, "Reminder set.");
    await page.getByText("Reminder set.").waitFor();
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    expect(await page.getByRole("dialog").count()).toBe(0);
  });

  it("DecidesAnApprovalInTheThreadWithTheStepUpAndShowsItsHandOver", async () => {
    const riley = bots.addBot({ name: "Riley" });
    const s = bots.sessionOf(riley.id);
    s.status = "awaiting_user";
    s.events.push({ type: "delegation_started", delegation_id: "d1", bot: { id: "b9", name: "Blake" }, task: "Chase the lab", for: { id: "someone-else" }, status: "working", seq: 0 });
    s.pending_approvals = { "req-1": { session_id: s.session_id, action: "ehr_write:note", summary: "Add the recall note to the chart", bot: { id: riley.id, name: "Riley" } } };
    await page.goto(service.origin + `/plavex/bots/${riley.id}`);
    const handover = page.getByRole("article", { name: "Handed to Blake" });
    await handover.getByText("Private to the person who asked").waitFor();
    const card = page.locator('[data-approval-id="req-1"]');
    await card.getByText("Add the recall note to the chart").waitFor();
    // The approval tip points at the card the first time one shows.
    const tip = page.getByRole("dialog", { name: "Nothing happens without you" });
    await tip.getByRole("button", { name: "Got it" }).click();
    await tip.waitFor({ state: "detached" });

    await card.getByRole("button", { name: "Allow once" }).click();
    await card.getByLabel("Type APPROVE to confirm").fill("APPROVE");
    expect(bots.resolutions).toHaveLength(0);
    await card.getByRole("button", { name: "Confirm" }).click();
    await card.waitFor({ state: "detached" });
    expect(bots.resolutions).toHaveLength(1);
    expect(bots.resolutions[0].id).toBe("req-1");
    expect(bots.resolutions[0].body).toEqual({ decision: "approved", mfa_verified: true });
  });

  it("ChangesTheApprovalModeOnlyWhenItDiffersAndLoadsTheLatestVersionAfterAConflict", async () => {
    const riley = bots.addBot({ name: "Riley" });
    await page.goto(service.origin + `/plavex/bots/${riley.id}`);
    const mode = page.getByLabel("Approval mode");
    await mode.selectOption("auto_review");
    await page.getByText("Saved.").waitFor();
    expect(requestsOf("PATCH", `/bots/${riley.id}`).map((r) => r.body)).toEqual([
      { autonomy: "check_with_me", auto_review: true, expected_version: 1 },
    ]);

    // A colleague changes the bot meanwhile: this page's version is now behind.
    riley.version = 7;
    riley.autonomy = "handle_it";
    await mode.selectOption("manual");
    await page
      .getByText("Someone changed this teammate while you were editing. The latest version is loaded — check it and save again.")
      .waitFor();
    await eventually(async () => (await mode.inputValue()) === "full_auto", 5000, "the latest version");
    await mode.selectOption("full_auto");
    expect(requestsOf("PATCH", `/bots/${riley.id}`)).toHaveLength(2);
  });

  it("ShowsAnUnknownTeammateAsUnavailableAndAnArchivedOneAsReadOnlyWithRestore", async () => {
    await page.goto(service.origin + "/plavex/bots/nobody");
    await page.getByRole("heading", { name: "This teammate isn't available." }).waitFor();
    await page.getByText("They may have been archived, or they belong to someone else.").waitFor();
    await page.getByRole("link", { name: "Back to Plavex" }).waitFor();

    const old = bots.addBot({ name: "Old Tom", status: "archived" });
    await page.goto(service.origin + `/plavex/bots/${old.id}`);
    await page.getByText("This teammate was removed. Their conversation stays available to read.").waitFor();
    expect(await page.getByLabel("Message Old Tom").count()).toBe(0);
    await page.getByRole("button", { name: "Restore" }).click();
    await page.getByLabel("Message Old Tom").waitFor();
    expect(old.status).toBe("active");
  });

  it("PlacesTheTeammateOnThePracticeTeamAndOpensTheSectionToSetUp", async () => {
    const morgan = bots.addBot({ name: "Morgan" });
    const riley = bots.addBot({ name: "Riley", lead_id: morgan.id, instructions: "Book visits", placement: "cloud" });
    bots.addBot({ name: "Ash", lead_id: riley.id });
    await page.goto(service.origin + `/plavex/bots/${riley.id}?profile=overview`);
    const sheet = page.getByRole("dialog", { name: "Riley's profile" });
    const place = sheet.getByRole("list", { name: "Place on the team" });
    await place.getByText("Works under Morgan").waitFor();
    await place.getByText("Specialists: Ash").waitFor();
    await sheet.getByText(/ · Works on Quorval cloud · /).waitFor();
    const setup = sheet.getByRole("list", { name: "Setup" });
    // Only what is missing offers "Set up".
    expect(await setup.getByRole("button", { name: "Set up: Instructions written" }).count()).toBe(0);
    // The clinic's owner may see the assembled prompt.
    await sheet.getByRole("button", { name: "Show prompt" }).waitFor();
    await setup.getByRole("button", { name: "Set up: A skill given" }).click();
    await eventually(() => new URL(page.url()).searchParams.get("profile") === "skills", 5000, "the skills section");
  });

  it("EditsTheProfileSectionBySectionSavingOnlyChangedSections", async () => {
    const riley = bots.addBot({ name: "Riley", instructions: "Greet the patient\nBook visits", notify_on: { approval: false, question: true }, voice: { read_aloud: false, voice_id: "v2" } });
    await page.goto(service.origin + `/plavex/bots/${riley.id}`);
    await page.getByRole("button", { name: "Profile" }).click();
    const sheet = page.getByRole("dialog", { name: "Riley's profile" });
    await sheet.getByRole("list", { name: "Setup" }).getByText("Instructions written").waitFor();

    await sheet.getByLabel("Find a setting").fill("read aloud");
    await sheet.getByLabel("Find a setting").press("Enter");
    expect(new URL(page.url()).searchParams.get("profile")).toBe("alerts");
    const save = sheet.getByRole("button", { name: "Save", exact: true });
    expect(await save.isDisabled()).toBe(true);
    await sheet.getByLabel("Needs your approval").check();
    await sheet.getByLabel("Read replies aloud").check();
    await save.click();
    await sheet.getByText("Saved.").waitFor();
    const patches = service.requests.filter((r) => r.method === "PATCH" && r.path === `/bots/${riley.id}`);
    expect(patches.map((r) => r.body)).toEqual([
      {
        // "Could not finish" was never switched off: it stays on, its default.
        notify_on: { approval: true, question: true, failed: true, finished: false, channels: false },
        voice: { read_aloud: true, voice_id: "v2" },
        expected_version: 1,
      },
    ]);
    await eventually(async () => save.isDisabled(), 5000, "Save to disable after saving");

    await sheet.getByRole("button", { name: "Instructions", exact: true }).click();
    await sheet.getByRole("textbox", { name: "Instructions", exact: true }).fill("Greet the patient\nNever give advice");
    await sheet.getByText("+ Added: Never give advice").waitFor();
    await sheet.getByText("− Removed: Book visits").waitFor();
    await sheet.getByRole("button", { name: "Discard" }).click();
    expect(await sheet.getByRole("textbox", { name: "Instructions", exact: true }).inputValue()).toBe("Greet the patient\nBook visits");

    await sheet.getByRole("button", { name: "History", exact: true }).click();
    await sheet.getByText("History is not available from this server yet.").waitFor();
  });

  it("GivesSkillsAndPermissionsDroppingVanishedSkillsAndKeepsClinicRulesForManagers", async () => {
    const riley = bots.addBot({ name: "Riley", skill_ids: ["recall", "gone"] });
    bots.skills = [
      { id: "recall", name: "Book recalls", ready: true },
      { id: "letters", name: "Write letters", ready: true },
      { id: "draft", name: "Half taught", ready: false },
    ];
    bots.permissions = [
      { id: "p1", action_class: "phone:sms", granted_at: "2026-01-02T10:00:00Z", scope: { bot_id: riley.id } },
      { id: "p2", action_class: "send:email", granted_at: "2026-01-02T10:00:00Z", scope: { bot_id: "someone-else" } },
    ];
    bots.rules = [{ id: "r0", action: "ehr_write:*", bot_id: null }];
    bots.catalogApps = [
      { id: "gmail", name: "Gmail", kind: "oauth", status: "connected" },
      { id: "outlook", name: "Outlook", kind: "oauth", status: "reconnect" },
    ];
    bots.voiceOptions = { enabled: true, available: true, voices: [{ id: "calm", label: "Calm", default: true }, { id: "bright", label: "Bright" }] };
    await page.goto(service.origin + `/plavex/bots/${riley.id}?profile=skills`);
    const sheet = page.getByRole("dialog", { name: "Riley's profile" });
    expect(await sheet.getByLabel("Half taught").isDisabled()).toBe(true);
    expect(await sheet.getByLabel("Book recalls").isChecked()).toBe(true);
    await sheet.getByLabel("Write letters").check();
    await sheet.getByRole("button", { name: "Save", exact: true }).click();
    await sheet.getByText("Saved.").waitFor();
    await sheet.getByText("1 skill is no longer in the library and was left out.").waitFor();
    expect(riley.skill_ids).toEqual(["letters", "recall"]);

    await sheet.getByRole("button", { name: "Permissions", exact: true }).click();
    const standing = sheet.getByRole("list", { name: "Standing permissions" });
    await standing.getByText("phone:sms").waitFor();
    expect(await standing.getByText("send:email").count()).toBe(0);
    await sheet.getByRole("button", { name: "Revoke phone:sms" }).click();
    await sheet.getByText("Riley has no standing permissions.").waitFor();

    const rules = sheet.getByRole("list", { name: "Always ask for" });
    await rules.getByText("Whole clinic").waitFor();
    // Only a clinic manager may remove a rule that binds the whole clinic.
    await sheet.getByRole("button", { name: "Remove Writing to the EHR" }).waitFor();
    for (const u of service.users.values()) u.team = { role: "member", member_count: 3, features: null };
    await page.reload();
    await sheet.getByRole("list", { name: "Always ask for" }).getByText("Whole clinic").waitFor();
    expect(await sheet.getByRole("button", { name: "Remove Writing to the EHR" }).count()).toBe(0);
    await sheet.getByLabel("New rule").selectOption("send:*");
    await sheet.getByRole("button", { name: "Add rule" }).click();
    await rules.getByText("Only Riley").waitFor();
    expect(requestsOf("POST", "/approval-rules")[0].body).toEqual({ action: "send:*", bot_id: riley.id });
    await sheet.getByRole("button", { name: "Remove Sending messages" }).click();
    await eventually(async () => (await rules.getByText("Only Riley").count()) === 0, 5000, "the rule to go");

    await sheet.getByRole("button", { name: "Access", exact: true }).click();
    await sheet.getByText("Personal apps (Gmail, Outlook…) are used only in the owner’s own conversations with this teammate.").waitFor();
    expect(await sheet.getByLabel("Outlook").count()).toBe(0);
    await sheet.getByLabel("Gmail").check();
    await sheet.getByRole("button", { name: "Save", exact: true }).click();
    await eventually(() => JSON.stringify(riley.connector_ids) === JSON.stringify(["connection:gmail"]), 5000, "the personal connection to save");

    await sheet.getByRole("button", { name: "Alerts & voice", exact: true }).click();
    const voice = sheet.getByLabel("Voice on calls");
    await voice.selectOption("bright");
    await sheet.getByRole("button", { name: "Save", exact: true }).click();
    await eventually(() => (riley.voice as { voice_id?: string } | undefined)?.voice_id === "bright", 5000, "the voice to save");
    await voice.selectOption("calm");
    await sheet.getByRole("button", { name: "Save", exact: true }).click();
    // The default voice is stored as null so it follows a change of default.
    await eventually(() => (riley.voice as { voice_id?: string | null }).voice_id === null, 5000, "the default voice to save as null");
  });

  it("KeepsMemoriesInNotebooksWithReviewEditConflictsAndForgetting", async () => {
    const riley = bots.addBot({ name: "Riley" });
    bots.memories = [
      { id: "m1", scope: "bot", bot_id: riley.id, bot_name: "Riley", content: "Book new patients for 30 minutes", status: "approved", revision: 1, use_count: 3, can_review: true, source: { kind: "chat", user_name: "Ada" }, updated_at: "2026-01-01T09:00:00Z" },
      { id: "m2", scope: "bot", bot_id: riley.id, bot_name: "Riley", content: "Call back before noon", status: "proposed", revision: 1, use_count: 0, can_review: true, source: { kind: "chat" }, updated_at: "2026-01-02T09:00:00Z" },
      { id: "m3", scope: "bot", bot_id: riley.id, bot_name: "Riley", content: "Skip reminders", status: "rejected", revision: 1, can_review: true, updated_at: "2026-01-03T09:00:00Z" },
    ];
    await page.goto(service.origin + `/plavex/bots/${riley.id}?profile=memory`);
    const sheet = page.getByRole("dialog", { name: "Riley's profile" });
    const list = sheet.getByRole("list", { name: "Memories" });
    await list.getByText("Book new patients for 30 minutes").waitFor();
    await sheet.getByText("Riley remembered this while working with Ada", { exact: false }).waitFor();
    await sheet.getByText("1 declined suggestion is kept out of use.").waitFor();
    expect(await list.getByText("Skip reminders").count()).toBe(0);
    await sheet.getByRole("tab", { name: "Review (1)" }).waitFor();

    await list.getByRole("listitem").filter({ hasText: "Call back before noon" }).getByRole("button", { name: "Approve" }).click();
    await sheet.getByRole("tab", { name: "Review (0)" }).waitFor();

    // A colleague edits the memory meanwhile: the stale revision is refused and the latest text is loaded.
    const first = list.getByRole("listitem").filter({ hasText: "used 3 times" });
    await first.getByRole("button", { name: "Edit" }).click();
    bots.memories[0].content = "Book new patients for 40 minutes";
    bots.memories[0].revision = 2;
    await first.getByLabel("Edit memory").fill("Book new patients for 45 minutes");
    await first.getByRole("button", { name: "Save" }).click();
    await sheet.getByText("Someone changed this memory while you were editing. The latest version is loaded — check it and save again.").waitFor();
    await eventually(async () => (await first.getByLabel("Edit memory").inputValue()) === "Book new patients for 40 minutes", 5000, "the latest text");
    await first.getByRole("button", { name: "Cancel" }).click();
    await list.getByText("Book new patients for 40 minutes").waitFor();

    bots.memories[0].revisions = [
      { revision: 1, kind: "created", content: "Book new patients for 30 minutes" },
      { revision: 2, kind: "edited", content: "Book new patients for 40 minutes", user_name: "Sam" },
    ];
    await first.getByRole("button", { name: "History" }).click();
    const history = first.getByRole("list", { name: "Memory history" });
    await history.getByText("Edited").waitFor();
    await history.locator("del", { hasText: "30" }).waitFor();
    await history.locator("ins", { hasText: "40" }).waitFor();
    expect(await history.getByRole("button", { name: "Go back" }).count()).toBe(1);
    await history.getByRole("button", { name: "Go back" }).click();
    await list.getByText("Book new patients for 30 minutes").waitFor();
    expect(requestsOf("POST", "/memories/m1/revert")[0].body).toEqual({ revision: 1 });

    const composer = sheet.getByLabel("Add something to remember");
    await composer.fill("Use first names");
    await composer.press("Control+Enter");
    await list.getByText("Use first names").waitFor();
    expect(requestsOf("POST", "/memories")[0].body).toEqual({ scope: "bot", bot_id: riley.id, content: "Use first names" });

    await list.getByRole("listitem").filter({ hasText: "Use first names" }).getByRole("button", { name: "Forget" }).click();
    await sheet.getByRole("alertdialog", { name: "Forget this memory?" }).getByRole("button", { name: "Forget" }).click();
    await eventually(async () => (await list.getByText("Use first names").count()) === 0, 5000, "the memory to go");

    await sheet.getByLabel("Remember how you like things done").uncheck();
    await sheet.getByRole("button", { name: "Save", exact: true }).click();
    await eventually(() => riley.memory_enabled === false, 5000, "memory to turn off");
  });
});

describe("teammate profile: chat set-up, model, picture, history and removal", () => {
  const profile = async (id: string, section?: string) => {
    await page.goto(service.origin + `/plavex/bots/${id}` + (section ? `?profile=${section}` : ""));
    if (!section) await page.getByRole("button", { name: "Profile" }).click();
    return page.getByRole("dialog", { name: /'s profile$/ });
  };
  const calls = (action: string) => bots.botCalls.filter((c) => c.action === action).map((c) => c.body);

  it("ChangeSettingsThroughChatAppendsTheRequestToTheDraftAndClosesTheProfile", async () => {
    service.overrides.set("GET /plavex/capabilities", { status: 200, body: { features: { bots: true, routines: true, rooms: true, teach: true, search: false, chat_configuration: true } } });
    const riley = bots.addBot({ name: "Riley" });
    await page.goto(service.origin + `/plavex/bots/${riley.id}`);
    await page.getByLabel("Message Riley").fill("Before that:");
    await page.getByRole("button", { name: "Profile" }).click();
    const sheet = page.getByRole("dialog", { name: "Riley's profile" });
    await sheet.getByLabel("Find a setting").fill("quality");
    await sheet.getByLabel("Find a setting").press("Enter");
    expect(new URL(page.url()).searchParams.get("profile")).toBe("model");
    await sheet.getByRole("button", { name: "Change settings through chat" }).click();
    await sheet.waitFor({ state: "detached" });
    expect(await page.getByLabel("Message Riley").inputValue()).toBe(
      "Before that:\n\nHelp me configure your model through chat. Read the current setup, ask what I want to change and explain any effects on other settings or teams before saving.",
    );
    expect(new URL(page.url()).searchParams.get("profile")).toBeNull();
    // Nothing is sent until the clinician sends it.
    expect(bots.messages).toEqual([]);
    expect(service.requests.filter((r) => r.method === "PATCH")).toEqual([]);
  });

  it("ChoosesAModelProfileAndChangesThePictureOnlyForAnAcceptedImage", async () => {
    bots.modelProfiles = [
      { id: "fast", label: "Quick", description: "Answers quickly" },
      { id: "careful", label: "Careful", description: "Takes longer, checks more" },
    ];
    const riley = bots.addBot({ name: "Riley" });
    const sheet = await profile(riley.id, "model");
    const model = sheet.getByRole("radiogroup", { name: "Model" });
    expect(await model.getByRole("radio", { name: "Clinic default" }).isChecked()).toBe(true);
    await model.getByRole("radio", { name: /Careful/ }).check();
    await sheet.getByRole("button", { name: "Save", exact: true }).click();
    await sheet.getByText("Saved.").waitFor();
    expect(requestsOf("PATCH", `/bots/${riley.id}`).map((r) => r.body)).toEqual([{ model_profile: "careful", expected_version: 1 }]);

    await sheet.getByRole("button", { name: "Identity", exact: true }).click();
    const picker = sheet.locator('input[type="file"]');
    await picker.setInputFiles({ name: "face.gif", mimeType: "image/gif", buffer: Buffer.from("GIF89a") });
    await sheet.getByText("Use a PNG, JPEG or WebP image.").waitFor();
    await picker.setInputFiles({ name: "big.png", mimeType: "image/png", buffer: Buffer.alloc(2 * 1024 * 1024) });
    await sheet.getByText("Use an image under 2 MB.").waitFor();
    expect(calls("avatar")).toEqual([]);
    await picker.setInputFiles({ name: "face.png", mimeType: "image/png", buffer: Buffer.from("\x89PNG small") });
    await sheet.getByRole("button", { name: "Use initials" }).waitFor();
    expect(calls("avatar")).toEqual([{ filename: "face.png", type: "image/png" }]);
    await sheet.getByRole("button", { name: "Use initials" }).click();
    await eventually(async () => (await sheet.getByRole("button", { name: "Use initials" }).count()) === 0, 5000, "the picture removed");
    expect(calls("remove-avatar")).toEqual([undefined]);
    expect(riley.avatar_url).toBeNull();
  });

  it("GoesBackToAnEarlierVersionAsANewVersionAndListsIt", async () => {
    const riley = bots.addBot({ name: "Riley", title: "Reception", version: 3 });
    bots.snapshots.set(`${riley.id}@2`, { title: "Front desk" });
    bots.history.set(riley.id, [
      { version: 1, fields: [], changed_at: "2026-12-01T09:00:00Z", changed_by: { name: "Ada Lovelace" } },
      { version: 2, fields: ["title"], changed_at: "2026-12-02T09:00:00Z", changed_by: { name: "Ada Lovelace" } },
      { version: 3, fields: ["title"], changed_at: "2026-12-03T09:00:00Z", changed_by: { name: "Grace Hopper" } },
    ]);
    const sheet = await profile(riley.id, "history");
    const rows = sheet.locator(".bp-history li");
    await rows.first().getByText("Grace Hopper", { exact: false }).waitFor();
    expect(await rows.count()).toBe(3);
    await rows.last().getByText("Created").waitFor();
    // The current version offers no way back to itself.
    expect(await rows.first().getByRole("button", { name: "Go back" }).count()).toBe(0);
    await rows.nth(1).getByRole("button", { name: "Go back" }).click();
    await eventually(async () => (await rows.count()) === 4, 5000, "the new version listed");
    expect(calls("revert")).toEqual([{ version: 2 }]);
    expect([riley.title, riley.version]).toEqual(["Front desk", 4]);
    expect(await rows.first().getByRole("button", { name: "Go back" }).count()).toBe(0);
  });

  it("DeletesATeammateAfterConfirmingAndRestoresIt", async () => {
    const riley = bots.addBot({ name: "Riley" });
    const sheet = await profile(riley.id);
    await sheet.getByRole("button", { name: "Delete", exact: true }).click();
    const confirm = sheet.getByRole("alertdialog", { name: "Delete Riley?" });
    await confirm.getByText("Delete Riley? Their conversation stays available to read.").waitFor();
    expect(requestsOf("POST", `/bots/${riley.id}/archive`)).toEqual([]);
    await confirm.getByRole("button", { name: "Delete", exact: true }).click();
    await page.waitForURL(service.origin + "/plavex?removed=1");
    expect(requestsOf("POST", `/bots/${riley.id}/archive`).map((r) => r.body)).toEqual([{}]);
    expect(riley.status).toBe("archived");

    const again = await profile(riley.id, "overview");
    await again.getByRole("button", { name: "Restore", exact: true }).click();
    await again.getByRole("alertdialog", { name: "Restore Riley?" }).getByRole("button", { name: "Restore", exact: true }).click();
    await eventually(() => riley.status === "active", 5000, "the restore");
    expect(requestsOf("POST", `/bots/${riley.id}/activate`).map((r) => r.body)).toEqual([{}]);
    await page.getByLabel("Message Riley").waitFor();
  });
});
