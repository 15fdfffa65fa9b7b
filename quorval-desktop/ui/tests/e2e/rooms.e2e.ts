import type { Page } from "playwright-core";
import { beforeAll, beforeEach, describe, expect, it } from "vitest";
import { RoomsArea } from "./areas/rooms";
import { e2eSuite, eventually } from "./harness";
import type { ServiceStandIn } from "./standIn";

let service: ServiceStandIn;
let page: Page;
let area: RoomsArea;
let userId: string;

const suite = e2eSuite();
beforeAll(() => {
  area = suite.service.use(new RoomsArea());
});
beforeEach(async () => {
  ({ service, page } = suite);
  const user = service.addUser({ email: "ada@clinic.test", password: "pw" });
  userId = user.id;
  const token = service.issueToken(user.id);
  await page.addInitScript((value) => {
    if (!sessionStorage.getItem("seeded")) {
      localStorage.setItem("quorval:browser-store:session_token", JSON.stringify(value));
      sessionStorage.setItem("seeded", "1");
    }
  }, token);
});

const posts = (path: string) => service.requests.filter((r) => r.method === "POST" && r.path === path);

describe("room conversation", () => {
  it("SendsAtOnceWhileIdleHoldsMessagesWhileTheTeamWorksAndSendsThemTogetherAfter", async () => {
    const room = area.addRoom();
    const id = String(room.id);
    await page.goto(`${service.origin}/plavex/rooms/${id}`);
    await page.getByRole("heading", { name: "What would you like to get done?" }).waitFor();
    await page.getByRole("button", { name: "Adjust this team" }).waitFor();
    await eventually(() => area.openStreams(id) === 1, 5000, "the room stream");

    await page.getByLabel("To").selectOption("b2");
    await page.getByText("Direct to Blake. Use @ to include another teammate.").waitFor();
    await page.getByLabel("Message").fill("Draft the referral letter");
    await page.getByLabel("Message").press("Enter");
    await eventually(() => posts(`/rooms/${id}/messages`).length === 1, 5000, "the first send");
    const first = posts(`/rooms/${id}/messages`)[0].body as Record<string, unknown>;
    expect(first).toMatchObject({ text: "Draft the referral letter", mentions: [{ kind: "bot", id: "b2" }] });
    expect(typeof first.client_message_id).toBe("string");

    area.push(id, { type: "user_message", text: "Draft the referral letter", client_message_id: first.client_message_id });
    area.push(id, { type: "status", status: "running" });
    area.push(id, { type: "delegation_started", delegation_id: "d1", bot: { id: "b2", name: "Blake" }, task: "Write the referral", for: { id: userId }, child_session_id: "s9", status: "working" });
    const card = page.getByRole("article", { name: "Handed to Blake" });
    await card.getByText("Write the referral").waitFor();
    await card.getByRole("link", { name: "Open Blake's thread" }).waitFor();
    await page.getByText("Avery is working").waitFor();
    await eventually(async () => (await page.getByText("Draft the referral letter").count()) === 1, 5000, "the echo replacing the local copy");

    await page.getByLabel("Message").fill("Use the new template");
    await page.getByLabel("Message").press("Enter");
    await page.getByLabel("Message").fill("And copy the practice");
    await page.getByRole("button", { name: "Send" }).click();
    await expect.poll(() => page.getByText("Queued", { exact: true }).count(), { timeout: 5000 }).toBe(2);
    expect(posts(`/rooms/${id}/messages`)).toHaveLength(1);

    area.push(id, { type: "delegation_finished", delegation_id: "d1", bot: { id: "b2", name: "Blake" }, status: "done", summary: "Letter drafted." });
    area.push(id, { type: "status", status: "idle" });
    await page.getByRole("article", { name: "Blake reported back" }).getByText("Letter drafted.").waitFor();
    await eventually(() => posts(`/rooms/${id}/messages`).length === 2, 5000, "the held messages");
    expect(posts(`/rooms/${id}/messages`)[1].body).toMatchObject({
      text: "Use the new template\nAnd copy the practice",
      mentions: [{ kind: "bot", id: "b2" }],
    });
    await card.getByText("Done").waitFor();
    const seen = await page.evaluate(() => localStorage.getItem("quorval:rooms-seen"));
    expect(JSON.parse(seen!)).toEqual({ [`${userId}:${id}`]: 2 });
  });

  it("ReconnectsAfterABusyStreamReplyFromTheLastEventAndClosesOnARefusal", async () => {
    const room = area.addRoom();
    const id = String(room.id);
    area.push(id, { type: "user_message", text: "Earlier request" });
    area.streamAnswers.set(id, [{ status: 429, body: { detail: "Slow down" } }]);
    await page.goto(`${service.origin}/plavex/rooms/${id}`);
    await page.getByText("Earlier request").waitFor();
    await eventually(() => area.openStreams(id) === 1, 8000, "the stream after a 429");
    expect(area.streamRequests.map((s) => s.lastEventId)).toEqual(["0", "0"]);
    area.push(id, { type: "text", text: "On it.", bot_name: "Avery" });
    await page.getByText("On it.").waitFor();

    const other = area.addRoom({ title: "Recalls" });
    const otherId = String(other.id);
    area.streamAnswers.set(otherId, [{ status: 403, body: { detail: "You can no longer follow this team." } }]);
    await page.goto(`${service.origin}/plavex/rooms/${otherId}`);
    await page.getByText("You can no longer follow this team.").waitFor();
    expect(await page.getByText("reconnecting").count()).toBe(0);
  });

  it("KeepsTheRoomsUnsentTextWhileTheUserLooksElsewhere", async () => {
    const room = area.addRoom();
    await page.goto(`${service.origin}/plavex/rooms/${room.id}`);
    await page.getByLabel("Message").fill("Plan the flu clinic");
    await page.getByRole("link", { name: "New task" }).click();
    await page.waitForURL((u) => u.pathname === "/plavex");
    await page.goBack();
    await page.getByLabel("Message").waitFor();
    expect(await page.getByLabel("Message").inputValue()).toBe("Plan the flu clinic");
    expect(posts(`/rooms/${room.id}/messages`)).toHaveLength(0);
  });

  it("ShowsARemovedTeamWithRestoreAndNoComposer", async () => {
    const room = area.addRoom({ status: "archived" });
    await page.goto(`${service.origin}/plavex/rooms/${room.id}`);
    await page.getByText("This team was removed. Its conversation and pathways stay saved.").waitFor();
    expect(await page.getByLabel("Message").count()).toBe(0);
    await page.getByRole("button", { name: "Restore" }).click();
    await page.getByLabel("Message").waitFor();
    expect(posts(`/rooms/${room.id}/activate`)).toHaveLength(1);
  });

  it("RemovesATeamFromItsMembersSheetAfterConfirmingAndShowsItAsRemoved", async () => {
    const room = area.addRoom({ title: "Recalls team" });
    await page.goto(`${service.origin}/plavex/rooms/${room.id}`);
    await page.getByLabel("Message").waitFor();
    await page.getByRole("button", { name: /teammates$/ }).click();
    const sheet = page.getByRole("dialog", { name: "Teammates" });
    await sheet.getByRole("button", { name: "Remove team" }).click();
    expect(posts(`/rooms/${room.id}/archive`)).toHaveLength(0);
    await sheet.getByRole("button", { name: "Remove it" }).click();
    await page.getByText("This team was removed. Its conversation and pathways stay saved.").waitFor();
    const sent = posts(`/rooms/${room.id}/archive`);
    expect(sent).toHaveLength(1);
    expect(sent[0].body ?? {}).toEqual({});
    expect(await page.getByLabel("Message").count()).toBe(0);
    expect(await page.getByRole("dialog").count()).toBe(0);
    await page.getByRole("button", { name: "Restore" }).waitFor();
  });
});

describe("room board, members and team", () => {
  it("StopsLiveWorkAfterConfirmingAndMovesOrRetriesWorkWithTheChosenTeammate", async () => {
    const room = area.addRoom();
    const id = String(room.id);
    const live = { id: "d1", bot: { id: "b2", name: "Blake" }, status: "working", column: "working", can_act: true, task: "Write the referral", for: { id: userId, name: "Ada" }, child_session_id: "s1", attempt: 1, brief: { done_when: "Letter is ready" }, progress: { steps: 3, last_step: "opened the chart", last_activity_at: new Date().toISOString() } };
    const failed = { id: "d2", bot: { id: "c3", name: "Casey" }, status: "failed", column: "failed", can_act: true, task: "Book recalls", for: { id: "u-other", name: "Grace" }, attempt: 2, transferred_from: "d0", stalled: false };
    area.delegations = [live, failed];
    area.board.set(id, { columns: ["working", "failed", "done"], delegations: [live, failed], stalled: 1 });
    await page.goto(`${service.origin}/plavex/rooms/${id}`);
    await page.getByRole("tab", { name: "Chat" }).focus();
    await page.keyboard.press("ArrowRight");
    expect(await page.getByRole("tab", { name: /Board/ }).getAttribute("aria-selected")).toBe("true");
    await page.getByText("2 pieces of work · 1 stalled").waitFor();

    const liveCard = page.getByRole("article", { name: "Blake: Write the referral" });
    await liveCard.getByText("3 steps · last opened the chart · active just now").waitFor();
    await liveCard.getByRole("link", { name: "Open thread" }).waitFor();
    const failedCard = page.getByRole("article", { name: "Casey: Book recalls" });
    await failedCard.getByText("Attempt 2 · moved here").waitFor();
    await failedCard.getByText("Private to Grace").waitFor();
    expect(await failedCard.getByRole("button", { name: "Stop" }).count()).toBe(0);

    await page.getByRole("button", { name: "Mine" }).click();
    await eventually(async () => (await failedCard.count()) === 0, 5000, "only my work");
    await page.getByRole("button", { name: "All" }).click();

    await liveCard.getByRole("button", { name: "Stop" }).click();
    await liveCard.getByText("Stop Blake's work on this? The chief is told it was stopped.").waitFor();
    await liveCard.getByRole("button", { name: "Keep going" }).click();
    expect(posts("/delegations/d1/cancel")).toHaveLength(0);
    await liveCard.getByRole("button", { name: "Stop" }).click();
    await liveCard.getByRole("button", { name: "Stop it" }).click();
    await eventually(() => posts("/delegations/d1/cancel").length === 1, 5000, "the cancel");
    expect(posts("/delegations/d1/cancel")[0].body).toEqual({ reason: null });

    await liveCard.getByRole("button", { name: "Move" }).click();
    const move = page.getByRole("dialog", { name: "Move this work" });
    expect(await move.getByLabel("Move to").inputValue()).toBe("a1");
    await move.getByText("The current attempt is stopped. The note travels with the work.").waitFor();
    await move.getByLabel("Move to").selectOption("c3");
    await move.getByLabel("Note (optional)").fill("Casey knows this practice");
    await move.getByRole("button", { name: "Move" }).click();
    await eventually(() => posts("/delegations/d1/transfer").length === 1, 5000, "the move");
    expect(posts("/delegations/d1/transfer")[0].body).toEqual({ bot: "c3", note: "Casey knows this practice" });

    await failedCard.getByRole("button", { name: "Retry" }).click();
    const retry = page.getByRole("dialog", { name: "Retry this work" });
    await retry.getByText("Try again with").waitFor();
    await retry.getByRole("button", { name: "Try again" }).click();
    await eventually(() => posts("/delegations/d2/transfer").length === 1, 5000, "the retry");
    expect(posts("/delegations/d2/transfer")[0].body).toEqual({ bot: null, note: null });
  });

  it("ListsTheMembersAndChangesTheTeamAfterCheckingIt", async () => {
    const room = area.addRoom();
    await page.goto(`${service.origin}/plavex/rooms/${room.id}`);
    await page.getByRole("button", { name: "3 teammates" }).click();
    const sheet = page.getByRole("dialog", { name: "Teammates" });
    await sheet.getByText("Team lead").waitFor();
    await expect.poll(() => sheet.getByText("Quorval cloud").count()).toBe(3);
    await sheet.getByText("Letters, Recalls, Forms, Calls", { exact: true }).first().waitFor();
    expect(await page.getByRole("button", { name: "Configure team" }).count()).toBe(0);
    await sheet.getByRole("button", { name: "Edit team" }).click();
    const editor = page.getByRole("dialog", { name: "Change team" });
    await editor.getByRole("checkbox", { name: /^Blake/ }).uncheck();
    await editor.getByRole("checkbox", { name: /^Casey/ }).uncheck();
    await editor.getByRole("button", { name: "Save team" }).click();
    await editor.getByText("Add at least one teammate for the chief to route work to.").waitFor();
    await editor.getByRole("checkbox", { name: /^Casey/ }).check();
    await editor.getByLabel("My clinic").check();
    await editor.getByRole("button", { name: "Save team" }).click();
    await editor.getByText("Share Avery with the clinic first, or keep the team private.").waitFor();
    await editor.getByLabel("Just me").check();
    await editor.getByLabel("Team name").fill("Recall desk");
    await editor.getByRole("button", { name: "Save team" }).click();
    await page.getByRole("heading", { name: "Recall desk" }).waitFor();
    expect(service.requests.find((r) => r.method === "PATCH" && r.path === `/rooms/${room.id}`)!.body).toEqual({
      title: "Recall desk",
      chief_bot_id: "a1",
      member_bot_ids: ["c3"],
      visibility: "private",
    });
  });
});

describe("new team", () => {
  it("StartsWithTheFirstBotAsLeadAndTheNextAsTeammatesAndOpensTheNewRoom", async () => {
    await page.goto(`${service.origin}/plavex?new=room`);
    const editor = page.getByRole("dialog", { name: "New team" });
    expect(await editor.getByLabel("Team lead").inputValue()).toBe("a1");
    expect(await editor.getByRole("checkbox", { name: /^Blake/ }).isChecked()).toBe(true);
    await editor.getByRole("button", { name: "Create team" }).click();
    await editor.getByText("Give the team a name.").waitFor();
    await editor.getByLabel("Team name").fill("Referrals");
    await editor.getByRole("button", { name: "Create team" }).click();
    await page.getByRole("heading", { name: "Referrals" }).waitFor();
    expect(posts("/rooms")[0].body).toEqual({ title: "Referrals", chief_bot_id: "a1", member_bot_ids: ["b2", "c3"], visibility: "private" });
    expect(page.url()).toMatch(/\/plavex\/rooms\/r\d+$/);
  });

  it("OpensOverAnyWorkspaceScreenAndClosingKeepsTheScreen", async () => {
    await page.goto(`${service.origin}/plavex/team-map?new=room`);
    const editor = page.getByRole("dialog", { name: "New team" });
    await editor.getByLabel("Team name").waitFor();
    await editor.getByRole("button", { name: "Cancel" }).click();
    await editor.waitFor({ state: "detached" });
    const url = new URL(page.url());
    expect(url.pathname).toBe("/plavex/team-map");
    expect(url.search).toBe("");
  });
});

describe("pathways", () => {
  it("ChecksAPathwayThenSavesSideBySideStepsAsOneGroupAndStartsItWithASubject", async () => {
    const room = area.addRoom();
    const id = String(room.id);
    await page.goto(`${service.origin}/plavex/rooms/${id}`);
    const panel = page.getByRole("complementary", { name: "Workflows" });
    await panel.getByText("Defined steps, assigned teammates").waitFor();
    await panel.getByRole("button", { name: "Open editor" }).click();
    const editor = page.getByRole("dialog", { name: "New pathway" });
    await editor.getByRole("button", { name: "Save pathway" }).click();
    await editor.getByText("Give the pathway a name.").waitFor();
    await editor.getByLabel("Name", { exact: true }).fill("Referral");
    await editor.getByRole("button", { name: "Save pathway" }).click();
    await editor.getByText("Step 1 needs a title.").waitFor();

    const stepOne = editor.getByRole("listitem", { name: "Step 1" });
    await stepOne.getByLabel("Teammate").selectOption("a1");
    expect(await stepOne.getByLabel("Title").inputValue()).toBe("Coordinator");
    await stepOne.getByLabel("Instruction").fill("Gather the history");
    for (const [n, bot] of [
      [2, "b2"],
      [3, "c3"],
    ] as const) {
      await editor.getByRole("button", { name: "Add step" }).click();
      const s = editor.getByRole("listitem", { name: `Step ${n}` });
      await s.getByLabel("Teammate").selectOption(bot);
      await s.getByLabel("Instruction").fill(`Part ${n}`);
      await s.getByLabel("Runs side by side with the step before it").check();
    }
    await editor.getByRole("listitem", { name: "Step 3" }).getByLabel("Pause for my decision after this step").check();
    await editor.getByRole("button", { name: "Save pathway" }).click();
    await eventually(() => posts(`/rooms/${id}/pathways`).length === 1, 5000, "the save");
    const body = posts(`/rooms/${id}/pathways`)[0].body as { name: string; description: null; steps: Record<string, unknown>[] };
    expect(body.name).toBe("Referral");
    expect(body.steps.map((s) => [s.bot_id, s.title, s.group, s.gate])).toEqual([
      ["a1", "Coordinator", "g1", null],
      ["b2", "Letters", "g1", null],
      ["c3", "Recalls", "g1", "person"],
    ]);

    await panel.getByText("Referral").waitFor();
    await panel.getByRole("button", { name: "Start" }).click();
    const start = page.getByRole("dialog", { name: "Start Referral" });
    await start.getByLabel("What is it for? The subject travels into every step's brief.").fill("Mrs Patel's cardiology referral");
    await start.getByRole("button", { name: "Start" }).click();
    await eventually(() => service.requests.some((r) => r.path.endsWith("/start")), 5000, "the start");
    expect(service.requests.find((r) => r.path.endsWith("/start"))!.body).toEqual({ subject: "Mrs Patel's cardiology referral" });

    area.push(id, { type: "user_message", text: "Run Referral", pathway: { name: "Referral", steps: body.steps.map((s) => ({ ...s, bot: { id: s.bot_id } })) } });
    area.push(id, { type: "text", text: "[Pathway halted] Step 2 of 3 could not finish." });
    const progress = panel.getByRole("region", { name: "Pathway progress" });
    await progress.getByText("Halted").waitFor();
    await progress.getByText("Step 2 of 3 could not finish.").waitFor();
    await progress.getByRole("button", { name: "Try the step again" }).waitFor();
    expect(await progress.locator('[data-state="failed"]').count()).toBe(1);
    await panel.getByRole("button", { name: "Start" }).click();
    await panel.getByText("A pathway is in progress; finish or stop it first.").waitFor();
  });
});

describe("a lost reply", () => {
  const keysOf = (path: string) => posts(path).map((r) => r.headers["idempotency-key"]);

  it("StartsAPathwayAndHandsWorkOnOnceWhenThePressIsRepeatedAfterTheReplyWasLost", async () => {
    const room = area.addRoom();
    const id = String(room.id);
    area.pathways.set(id, [{ id: "p1", name: "Referral", description: null, steps: [{ bot_id: "a1", bot: { id: "a1" }, title: "Coordinator", instruction: "x", group: null, gate: null }] }]);
    const live = { id: "d1", bot: { id: "b2", name: "Blake" }, status: "working", column: "working", can_act: true, task: "Write the referral", for: { id: userId, name: "Ada" }, attempt: 1 };
    area.delegations = [live];
    area.board.set(id, { columns: ["working"], delegations: [live], stalled: 0 });
    await page.goto(`${service.origin}/plavex/rooms/${id}`);

    const panel = page.getByRole("complementary", { name: "Workflows" });
    await panel.getByText("Referral").waitFor();
    await panel.getByRole("button", { name: "Start" }).click();
    const start = page.getByRole("dialog", { name: "Start Referral" });
    await start.getByLabel("What is it for? The subject travels into every step's brief.").fill("Mrs Patel's cardiology referral");
    service.loseNextReply(`POST /rooms/${id}/pathways/p1/start`);
    await start.getByRole("button", { name: "Start" }).click();
    await start.getByRole("alert").waitFor();
    expect(area.carriedOut).toEqual([`start ${id}/p1`]);
    await start.getByRole("button", { name: "Start" }).click();
    await start.waitFor({ state: "detached" });
    const startKeys = keysOf(`/rooms/${id}/pathways/p1/start`);
    expect(startKeys).toHaveLength(2);
    expect(startKeys[0]).toBeTruthy();
    expect(startKeys[1]).toBe(startKeys[0]);

    await page.getByRole("tab", { name: /Board/ }).click();
    const card = page.getByRole("article", { name: "Blake: Write the referral" });
    await card.getByRole("button", { name: "Move" }).click();
    const move = page.getByRole("dialog", { name: "Move this work" });
    await move.getByLabel("Note (optional)").fill("Casey knows this practice");
    service.loseNextReply("POST /delegations/d1/transfer");
    await move.getByRole("button", { name: "Move" }).click();
    await move.getByRole("alert").waitFor();
    await move.getByRole("button", { name: "Move" }).click();
    await move.waitFor({ state: "detached" });
    const moveKeys = keysOf("/delegations/d1/transfer");
    expect(moveKeys).toHaveLength(2);
    expect(moveKeys[0]).toBeTruthy();
    expect(moveKeys[1]).toBe(moveKeys[0]);
    expect(area.carriedOut).toEqual([`start ${id}/p1`, "transfer d1"]);
  });
});

describe("team map", () => {
  it("DrawsTheTeamAndListsTheWeeksHandOffsAndOpensARoomFromItsNode", async () => {
    const room = area.addRoom({ title: "Front desk" });
    area.map = {
      bots: [
        { id: "a1", name: "Avery", status: "active" },
        { id: "b2", name: "Blake", status: "active" },
        { id: "c3", name: "Casey", status: "archived" },
      ],
      rooms: [{ id: room.id, title: "Front desk", chief_bot_id: "a1", member_bot_ids: ["b2"] }],
      delegations: [
        { requester_bot_id: "a1", bot_id: "b2", status: "done", created_at: "2026-12-10T10:00:00Z" },
        { requester_bot_id: "a1", bot_id: "b2", status: "working", created_at: "2026-12-11T10:00:00Z" },
        { requester_bot_id: "a1", bot_id: "c3", status: "done" },
      ],
    };
    await page.goto(`${service.origin}/plavex/team-map`);
    await page.getByText("Hand-offs from the last 7 days that acted for you").waitFor();
    await page.getByRole("region", { name: "Hand-offs this week" }).getByText("Avery handed work to Blake 2 times this week — latest: Working").waitFor();
    expect(await page.locator('path[data-kind="delegation"]').count()).toBe(1);
    await page.locator('[data-node="bot:b2"]').hover();
    await eventually(async () => (await page.locator("path.dimmed").count()) === 1, 3000, "the lead's room edge dimmed");
    await page.locator(`[data-node="room:${room.id}"]`).click();
    await page.waitForURL(`**/plavex/rooms/${room.id}`);
  });

  it("SaysAFailedReadOfTheMapFailedWithRetryAndARefusalThatItIsNotAvailable", async () => {
    service.overrides.set("GET /team/map", { status: 500, body: { detail: "boom" } });
    await page.goto(`${service.origin}/plavex/team-map`);
    await page.getByText("The team map could not be loaded.").waitFor({ timeout: 8000 });
    expect(await page.getByText("The team map isn't available.").count()).toBe(0);
    await page.getByRole("button", { name: "Retry" }).waitFor();
    service.overrides.set("GET /team/map", { status: 403, body: { detail: "no" } });
    await page.goto(`${service.origin}/plavex/team-map`);
    await page.getByText("The team map isn't available.").waitFor({ timeout: 8000 });
  });
});
