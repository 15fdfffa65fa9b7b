import type { Page } from "playwright-core";
import { afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { AgentArea, type StandInSession } from "./areas/agent";
import { SessionScreenArea } from "./areas/sessionScreen";
import { DesktopStandIn } from "./desktopStandIn";
import { eventually, e2eSuite, desktopStandIn } from "./harness";
import type { ServiceStandIn } from "./standIn";

let service: ServiceStandIn;
let page: Page;
let desktop: DesktopStandIn;
let agent: AgentArea;
let screen: SessionScreenArea;

const suite = e2eSuite();
beforeAll(() => {
  screen = suite.service.use(new SessionScreenArea());
  agent = suite.service.use(new AgentArea());
});
beforeEach(async () => {
  ({ service, page } = suite);
  desktop = desktopStandIn(service, "gmail.user@clinic.test");
  desktop.handlers.set("computer_cancel", () => null);
  await desktop.attach(page);
  const user = service.addUser({ email: "ada@clinic.test", password: "pw" });
  desktop.credentials.session_token = service.issueToken(user.id);
});
afterEach(async () => {
  await desktop.close();
});

describe("session transcript", () => {
  it("AnswersAQuestionNamesPickedMentionsQuotesARepliedMessageKeepsPinsFindsTextAndExportsUnderASafeName", async () => {
    agent.addSession({
      session_id: "s1",
      status: "awaiting_user",
      events: [
        { type: "user_message", text: "Check Jane's bloods", seq: 0 },
        { type: "text", text: "Ferritin is 12, which is low.", seq: 1 },
        { type: "done", result: "Ferritin is 12, which is low.", seq: 2 },
        { type: "question", question: "Shall I book a repeat test?", options: ["Next week", { label: "In a month" }], seq: 3 },
      ],
      stream_cursor: 4,
    });
    await page.goto(service.origin + "/plavex/session/s1");
    const log = page.getByRole("log", { name: "Conversation" });
    await log.getByText("Shall I book a repeat test?").waitFor();
    // The final result repeats the message: shown once.
    expect(await log.getByText("Ferritin is 12, which is low.").count()).toBe(1);
    // A one-line message is one line tall: its hidden actions reserve no room.
    const bubble = (await log.locator('[data-row="0"]').boundingBox())!;
    expect(bubble.height).toBeLessThan(48);

    await log.getByRole("button", { name: "Pin message" }).first().click();
    const pinned = page.getByLabel("Pinned");
    await pinned.getByRole("button", { name: "Unpin message" }).waitFor();
    expect(await page.evaluate(() => localStorage.getItem("quorval.pins.s1"))).toBe('["Check Jane\'s bloods"]');

    const assistant = log.locator('[data-kind="text"]');
    await assistant.hover();
    await assistant.getByRole("button", { name: "Reply to this message" }).click();
    expect(await page.getByLabel("Message").inputValue()).toBe("> Ferritin is 12, which is low.\n\n");
    await page.getByLabel("Message").fill("");

    await log.getByRole("button", { name: "In a month" }).click();
    await eventually(() => agent.messages.length === 1, 5000, "the answer");
    expect(agent.messages[0].body).toMatchObject({ prompt: "In a month" });
    await log.getByText("In a month").waitFor();
    await log.getByText("Answered.").waitFor();
    expect(await log.getByLabel("Your answer").count()).toBe(0);

    await eventually(() => agent.openSessionStreams("s1") === 1, 5000, "the stream of the answer");
    agent.pushSession("s1", { type: "user_message", text: "In a month", seq: 4 });
    agent.endSessionStreams("s1", "completed");
    await page.getByTestId("session-status").getByText("Completed").waitFor();

    // A picked patient and app are named for the service under the message.
    screen.patients = [{ id: "p1", full_name: "Jane Doe", identifier: null, date_of_birth: null, gender: null, email: null }];
    service.integrations.push({ id: "i1", vendor: "emis_web", vendor_label: "EMIS Web", mention_slug: "emis" });
    const box = page.getByLabel("Message");
    // A loaded machine paints late: frames come 60 ms after they are asked for, so typing goes on
    // between a pick and the next frame. Nothing typed may be lost or moved.
    await page.evaluate(() => {
      const raf = window.requestAnimationFrame.bind(window);
      window.requestAnimationFrame = (cb) => window.setTimeout(() => raf(cb), 60);
    });
    await box.pressSequentially("Ask @ja");
    const picker = page.getByRole("listbox", { name: "Mentions" });
    await picker.getByRole("option", { name: /Jane Doe/ }).waitFor();
    await page.keyboard.press("Enter");
    // The clinician types on at once, with no pause for the picker to settle.
    await page.keyboard.type("about #zz", { delay: 40 });
    await picker.getByText("No matches").waitFor();
    await page.keyboard.press("Enter");
    expect(await box.inputValue()).toBe("Ask Jane Doe about #zz");
    await page.keyboard.press("Escape");
    await picker.waitFor({ state: "detached" });
    await box.fill("Ask Jane Doe about ");
    await box.press("End");
    await box.pressSequentially("#em");
    await page.keyboard.press("Tab");
    expect(await box.inputValue()).toBe("Ask Jane Doe about #emis ");
    await page.keyboard.press("Enter");
    await eventually(() => agent.messages.length === 2, 5000, "the message with mentions");
    expect(agent.messages[1].body.prompt).toBe(
      "Ask Jane Doe about #emis \n\n[Mentioned patient: Jane Doe — patient_id p1]\n[Mentioned app: EMIS Web — #emis]",
    );


    await page.keyboard.press("Control+f");
    const find = page.getByRole("search").getByRole("textbox");
    await find.fill("FERRITIN");
    await page.getByRole("search").getByText("1 of 1").waitFor();
    await find.fill("potassium");
    await page.getByRole("search").getByText("No matches").waitFor();
    await page.keyboard.press("Escape");
    await page.getByRole("search").waitFor({ state: "detached" });

    let saved: Record<string, unknown> | null = null;
    desktop.handlers.set("save_export_file", (args) => {
      saved = args;
      return "/home/ada/plavex-transcript.md";
    });
    await page.getByRole("button", { name: "Export" }).click();
    await page.getByRole("menuitem", { name: "Download as Markdown" }).click();
    const dialog = page.getByRole("dialog", { name: "Export transcript" });
    expect(await dialog.getByLabel("Redact patient details").isChecked()).toBe(true);
    await dialog.getByRole("button", { name: "Download" }).click();
    await page.getByText("Saved plavex-transcript.md (patient details redacted).").waitFor();
    expect(screen.exports).toEqual([{ sessionId: "s1", body: { format: "markdown", redact: true, confirmed: true } }]);
    expect(saved!.fileName).toBe("plavex-transcript.md");
  });
});

/**
 * A session of 600 events: two folded steps and a message per round, every seventh message several
 * lines long, and early on a question the assistant went on working past (still unanswered).
 */
function longSession(): { events: Record<string, unknown>[]; recall: (i: number) => string } {
  const recall = (i: number) =>
    `Recall ${i}: checked the chart and wrote the letter.` + (i % 7 === 0 ? "\nBloods are due.\nThe patient asked for a morning slot.\nNo allergies recorded." : "");
  const events: Record<string, unknown>[] = [{ type: "user_message", text: "Work through the recall list" }];
  for (let i = 0; events.length < 600; i++) {
    for (const name of ["read_page", "search"]) {
      events.push({ type: "tool_call", call_id: `c${i}-${name}`, name });
      events.push({ type: "tool_result", call_id: `c${i}-${name}`, result: "ok" });
    }
    events.push({ type: "text", text: recall(i) });
    if (i === 5) events.push({ type: "question", question: "Which clinic should patient 5 attend?", options: ["North", "South"] });
  }
  return { events: events.slice(0, 600).map((e, seq) => ({ ...e, seq })), recall };
}

describe("a long session", () => {
  it("PutsATypedAnswerOrGuideWhoseSendFailedBackWhereItWasTypedAndSendsItOnceAfter", async () => {
    agent.addSession({
      session_id: "s2",
      status: "awaiting_user",
      events: [{ type: "question", question: "Which clinic should I book?", options: [], seq: 0 }],
      stream_cursor: 1,
    });
    service.overrides.set("POST /harness/sessions/s2/messages", { status: 500, body: { detail: "Internal Server Error" } });
    await page.goto(service.origin + "/plavex/session/s2");
    const log = page.getByRole("log", { name: "Conversation" });
    const answer = log.getByLabel("Your answer");
    await answer.fill("The Tuesday anticoagulation clinic");
    await log.getByRole("button", { name: "Answer", exact: true }).click();
    await page.getByText(/Your message was not sent\..*It is back in the message box/).waitFor();
    await eventually(async () => (await answer.inputValue()) === "The Tuesday anticoagulation clinic", 5000, "the answer back in its field");
    expect(agent.messages).toEqual([]);
    service.overrides.delete("POST /harness/sessions/s2/messages");
    await log.getByRole("button", { name: "Answer", exact: true }).click();
    await eventually(() => agent.messages.length === 1, 5000, "the answer");
    expect(agent.messages[0].body).toMatchObject({ prompt: "The Tuesday anticoagulation clinic" });

    agent.addSession({ session_id: "s3", status: "running", events: [{ type: "user_message", text: "Chase the overdue bloods", seq: 0 }], stream_cursor: 1 });
    service.overrides.set("POST /harness/sessions/s3/messages", { status: 500, body: { detail: "Internal Server Error" } });
    await page.goto(service.origin + "/plavex/session/s3");
    const box = page.getByLabel("Message", { exact: true });
    await box.fill("Only the diabetic clinic");
    await page.getByRole("button", { name: "Guide current task" }).click();
    await page.getByText(/Your message was not sent\..*It is back in the message box/).waitFor();
    await eventually(async () => (await box.inputValue()) === "Only the diabetic clinic", 5000, "the guide back in the box");
    expect(agent.messages.filter((m) => m.sessionId === "s3")).toEqual([]);
    service.overrides.delete("POST /harness/sessions/s3/messages");
    await page.getByRole("button", { name: "Guide current task" }).click();
    await eventually(() => agent.messages.some((m) => m.sessionId === "s3"), 5000, "the guide");
    expect(agent.messages.filter((m) => m.sessionId === "s3").map((m) => m.body)).toEqual([expect.objectContaining({ prompt: "Only the diabetic clinic", steer: true })]);
  });

  it("RendersOnlyTheRowsNearTheViewYetFollowsTheLatestFindsJumpsFocusesAndAnnouncesEveryRow", async () => {
    const { events, recall } = longSession();
    // As on a busy computer (the page is this test's own): a jump's scroll then lands in the frame
    // that measures the rows it brings in.
    const cdp = await page.context().newCDPSession(page);
    await cdp.send("Emulation.setCPUThrottlingRate", { rate: 3 });
    agent.addSession({ session_id: "s-big", status: "running", events, stream_cursor: 600 });
    await page.goto(service.origin + "/__blank");
    await page.evaluate((pin) => localStorage.setItem("quorval.pins.s-big", JSON.stringify([pin])), recall(3));
    await page.goto(service.origin + "/plavex/session/s-big");
    const log = page.getByRole("log", { name: "Conversation" });
    const list = log.getByRole("list", { name: "Session events" });
    const rows = list.locator(":scope > li");
    const box = page.locator(".session-scroll");
    const fromBottom = () => box.evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight);
    const inView = async (text: string) => {
      const [row, view] = [await log.getByText(text).boundingBox(), await box.boundingBox()];
      return !!row && !!view && row.y >= view.y - 1 && row.y + row.height <= view.y + view.height + 1;
    };
    const places = () => rows.evaluateAll((els) => els.map((e) => [Number(e.getAttribute("aria-posinset")), Number(e.getAttribute("aria-setsize"))]));

    // It opens at the latest message, held at the bottom while the rows below are measured.
    const last = [...events].reverse().find((e) => e.type === "text")!.text as string;
    await log.getByText(last.split("\n")[0]).waitFor();
    await eventually(async () => (await fromBottom()) <= 1 && (await inView(last.split("\n")[0])), 5000, "the latest message at the bottom");
    // A screenful is in the page, each row telling its place in the whole conversation, in order.
    const shown = await places();
    const total = shown[0][1];
    expect(total).toBeGreaterThan(200);
    expect(shown.length).toBeLessThan(80);
    expect(shown.every(([, size]) => size === total)).toBe(true);
    expect(shown.map(([at]) => at)).toEqual([...shown.map(([at]) => at)].sort((a, b) => a - b));
    expect(shown[shown.length - 1][0]).toBe(total);

    // New events arrive: the view follows them.
    await eventually(() => agent.openSessionStreams("s-big") === 1, 10000, "the stream");
    for (let n = 1; n <= 3; n++) {
      agent.pushSession("s-big", { type: "text", text: `Arrived ${n}.\nA second line.\nA third line.`, seq: 599 + n });
      await log.getByText(`Arrived ${n}.`).waitFor();
      await eventually(async () => (await fromBottom()) <= 1 && (await inView(`Arrived ${n}.`)), 5000, `arrival ${n} in view`);
    }

    // The reader scrolls up: what arrives next does not move the view.
    await box.hover();
    await page.mouse.wheel(0, -1500);
    await page.getByRole("button", { name: "New activity" }).waitFor();
    await page.waitForTimeout(300);
    const readAt = await box.evaluate((el) => el.scrollTop);
    agent.pushSession("s-big", { type: "text", text: "Arrived while reading.", seq: 603 });
    await eventually(async () => (await places())[0][1] === total + 4, 5000, "the event counted in the list");
    await page.waitForTimeout(300);
    expect(Math.abs((await box.evaluate((el) => el.scrollTop)) - readAt)).toBeLessThanOrEqual(1);
    await page.getByRole("button", { name: "New activity" }).click();
    await eventually(async () => (await fromBottom()) <= 1 && (await inView("Arrived while reading.")), 5000, "back at the latest");

    // A pinned message hundreds of rows up is rendered, brought into view and focused.
    const pinned = recall(3);
    await page.getByLabel("Pinned").getByRole("button", { name: pinned }).click();
    const focused = () => page.evaluate(() => [Number(document.activeElement?.getAttribute("aria-posinset")), document.activeElement?.textContent ?? ""] as const);
    await eventually(async () => {
      const [at, text] = await focused();
      return at > 0 && text.includes(pinned);
    }, 5000, "the pinned message's row focused");
    await eventually(() => inView(pinned), 5000, "the pinned message in view");
    const pinAt = (await focused())[0];
    expect(pinAt).toBeLessThan(20);
    // Nothing that arrives now pulls the reader away from it.
    agent.pushSession("s-big", { type: "text", text: "Arrived at the pin.", seq: 604 });
    await eventually(async () => (await places()).some(([, size]) => size === total + 5), 5000, "the event counted");
    await page.waitForTimeout(300);
    expect(await inView(pinned)).toBe(true);

    // The keys walk the rows from there, rendering each before it takes the focus.
    await page.keyboard.press("ArrowDown");
    await eventually(async () => (await focused())[0] === pinAt + 1, 5000, "the next row focused");
    await page.keyboard.press("End");
    await eventually(async () => (await focused())[0] === total + 5, 5000, "the last row focused");
    expect((await focused())[1]).toContain("Arrived at the pin.");
    await page.keyboard.press("Home");
    await eventually(async () => (await focused())[0] === 1, 5000, "the first row focused");
    expect((await focused())[1]).toContain("Work through the recall list");

    // Find reaches the question far above, which can still be answered; its field keeps its keys.
    await page.keyboard.press("Control+f");
    await page.getByLabel("Find in conversation").fill("which clinic");
    await page.getByRole("search").getByText("1 of 1").waitFor();
    await eventually(() => inView("Which clinic should patient 5 attend?"), 5000, "the question in view");
    const answer = log.getByLabel("Your answer");
    await answer.fill("East wing");
    await answer.press("Home");
    await answer.press("End");
    expect(await page.evaluate(() => document.activeElement?.getAttribute("aria-label"))).toBe("Your answer");
    // The half-typed answer outlives its row leaving the page.
    await page.getByRole("button", { name: "New activity" }).click();
    await eventually(async () => (await log.getByText("Which clinic should patient 5 attend?").count()) === 0, 5000, "the question's row gone from the page");
    await page.getByLabel("Find in conversation").press("Enter");
    await eventually(() => inView("Which clinic should patient 5 attend?"), 5000, "the question in view again");
    expect(await answer.inputValue()).toBe("East wing");
    await log.getByRole("button", { name: "North" }).click();
    await eventually(() => agent.messages.length === 1, 5000, "the answer");
    expect(agent.messages[0].body).toMatchObject({ prompt: "North" });
  }, 90_000);
});

const hex = (c: string) => c.repeat(64);
const letterText = "Dear Dr Shaw,\nJane 😀 has iron deficiency. Thanks";
const cps = Array.from(letterText);
const sentence = "Jane 😀 has iron deficiency.";
const sStart = cps.indexOf("J");
const sEnd = sStart + Array.from(sentence).length;

function nativeLetter(): Record<string, unknown> {
  return {
    id: "d1",
    status: "ready",
    letter: letterText,
    hash: "H1",
    revision: 2,
    patient: { name: "Jane Doe", id: "P-1", dob: "1970-04-02T00:00:00Z" },
    template_snapshot: { name: "Referral", content_hash: "0123456789abcdef", updated_at: "2026-12-01" },
    sources: [{ label: "Examination", text: "Ferritin 12" }],
    evidence: {
      version: "sentence-evidence-v1",
      letter_hash: "H1",
      revision: 2,
      status: "ready",
      source_manifest_hash: hex("a"),
      evidence_hash: hex("b"),
      units: [
        { id: "u1", start: 0, end: 13, text: "Dear Dr Shaw,", kind: "presentation", status: "presentation", citations: [] },
        {
          id: "u2",
          start: sStart,
          end: sEnd,
          text: sentence,
          kind: "clinical",
          status: "linked",
          citations: [
            { source_id: "exam", source_hash: hex("c"), quote: "Ferritin 12", start: 0, end: 11, label: "Examination", url: "https://nurse:pw@ehr.test/p/1", selector: "#exam", kind: "field" },
          ],
        },
        { id: "u3", start: sEnd + 1, end: cps.length, text: "Thanks", kind: "presentation", status: "presentation", citations: [] },
      ],
    },
  };
}

describe("referral letter review", () => {
  it("ShowsAHandOverWithItsThreadAndRereadsItsStatusUntilItIsDone", async () => {
    const me = [...service.users.values()][0];
    screen.delegations.set("d1", { id: "d1", status: "working", attempt: 2, child_session_id: "s9", task: "Write the referral" });
    agent.addSession({
      session_id: "s1",
      status: "awaiting_user",
      events: [
        { type: "user_message", text: "Refer Jane to cardiology", seq: 0 },
        { type: "delegation_started", delegation_id: "d1", bot: { id: "b2", name: "Blake" }, lead: { name: "Quinn" }, task: "Write the referral", for: { id: me.id }, seq: 1 },
        { type: "delegation_started", delegation_id: "d2", bot: { id: "b3", name: "Casey" }, task: "Book the scan", for: { id: "someone-else" }, status: "working", seq: 2 },
      ],
      stream_cursor: 3,
    });
    await page.goto(service.origin + "/plavex/session/s1");
    const log = page.getByRole("log", { name: "Conversation" });
    const blake = log.getByRole("article", { name: "Handed to Blake" });
    await blake.getByText("Handed to Blake by Quinn").waitFor();
    await blake.getByText("Working", { exact: true }).waitFor();
    await blake.getByText("Attempt 2").waitFor();
    expect(await blake.getByRole("link", { name: "Open Blake's thread" }).getAttribute("href")).toBe("/plavex/session/s9");
    const casey = log.getByRole("article", { name: "Handed to Casey" });
    await casey.getByText("Private to the person who asked").waitFor();
    expect(await casey.getByRole("link").count()).toBe(0);

    // The next re-read, 15 s on, brings the finished status.
    screen.delegations.set("d1", { ...screen.delegations.get("d1")!, status: "done" });
    await blake.getByText("Done", { exact: true }).waitFor({ timeout: 40_000 });
    expect(screen.delegationReads.filter((id) => id === "d1").length).toBeGreaterThanOrEqual(2);
  }, 90_000);

  it("ShowsSentenceSourcesRefusesAnApprovalForAnotherRevisionAndApprovesTheExactOne", async () => {
    const session = {
      session_id: "s5",
      status: "completed",
      selected_skill: { name: "Referral letter" },
      events: [
        { type: "user_message", text: "Write the referral", seq: 0 },
        { type: "native_letter_ready", draft_id: "d1", seq: 1 },
      ],
      stream_cursor: 2,
    } as unknown as Partial<StandInSession> & { session_id: string };
    agent.addSession(session);
    screen.letters.set("d1", nativeLetter());
    await page.goto(service.origin + "/plavex/session/s5");
    const review = page.getByRole("region", { name: "Referral Letter · Review" });
    await review.getByText("Jane Doe · P-1 · 1970-04-02 · revision 2").waitFor();
    await review.getByText("Referral · version 0123456789ab").waitFor();

    await review.getByRole("button", { name: "Sources · 1 sentences" }).click();
    const sources = review.getByRole("dialog", { name: "Sentence sources" });
    await sources.getByText("Evidence linked").waitFor();
    await sources.getByText("Capture details").click();
    // An address carrying sign-in details is never a link.
    await sources.getByText("https://nurse:pw@ehr.test/p/1").waitFor();
    expect(await sources.getByRole("link").count()).toBe(0);

    const approve = review.getByRole("button", { name: "Approve and continue" });
    expect(await approve.isDisabled()).toBe(true);
    await review.getByLabel("I reviewed the patient, captured clinical sources and final letter.").check();
    screen.approveReply = (l) => ({ ...l, hash: "H2", revision: 3, status: "approved" });
    await approve.click();
    await review.getByText("The draft changed. Reload the current revision before continuing.").waitFor();
    expect(screen.letterCalls).toEqual([{ draftId: "d1", action: "approve", body: { expected_hash: "H1" } }]);

    await approve.click();
    await review.getByText("Approved. Plavex can continue with this exact revision. Editing it requires new evidence checks and approval.").waitFor();
    await eventually(() => agent.openSessionStreams("s5") === 1, 5000, "the resumed stream");
  });

  it("SavesAnEditAgainstTheRevisionItBeganFromSoALetterChangedMeanwhileIsNotOverwrittenAndTheEditStays", async () => {
    agent.addSession({
      session_id: "s6",
      status: "awaiting_user",
      selected_skill: { name: "Referral letter" },
      events: [
        { type: "user_message", text: "Write the referral", seq: 0 },
        { type: "native_letter_ready", draft_id: "d1", seq: 1 },
      ],
      stream_cursor: 2,
    } as unknown as Partial<StandInSession> & { session_id: string });
    screen.letters.set("d1", nativeLetter());
    await page.goto(service.origin + "/plavex/session/s6");
    const review = page.getByRole("region", { name: "Referral Letter · Review" });
    await review.getByText("Jane Doe · P-1 · 1970-04-02 · revision 2").waitFor();
    await review.getByRole("button", { name: "Edit letter" }).click();
    const edit = review.getByLabel("Letter", { exact: true });
    await edit.fill("Dear Dr Shaw, my edit of revision 2.");

    // Plavex writes revision 3 while the clinician edits; the page reads it after the next turn.
    const newer = "Dear Dr Shaw, revision 3 from Plavex.";
    screen.letters.set("d1", { ...nativeLetter(), letter: newer, hash: "H3", revision: 3, evidence: null });
    await page.getByLabel("Message").fill("Any news?");
    await page.getByLabel("Message").press("Enter");
    await eventually(() => agent.openSessionStreams("s6") === 1, 5000, "the turn's stream");
    agent.endSessionStreams("s6", "awaiting_user");
    await review.getByText(/revision 3$/).waitFor();

    await review.getByRole("button", { name: "Save changes" }).click();
    await review
      .getByText("This letter changed since you began editing. Your edits remain here — compare them with the current revision before saving.")
      .waitFor();
    expect(await edit.inputValue()).toBe("Dear Dr Shaw, my edit of revision 2.");
    expect(screen.letterCalls.filter((c) => c.action === "save").map((c) => c.body.expected_hash)).toEqual(["H1"]);
    expect(screen.letters.get("d1")!.letter).toBe(newer);
  });
});

describe("draft from browser tabs", () => {
  it("SavesAnEditInsertsOnlyBehindTheReviewAndStepUpAndNeverRepeatsAnUnconfirmedInsert", async () => {
    const session = {
      session_id: "s6",
      status: "completed",
      selected_skill: { name: "Referral from tabs" },
      events: [
        { type: "browser_view", state: "open", url: "https://ehr.test/p/1", title: "Chart", seq: 0 },
        { type: "browser_document_ready", run_id: "r1", seq: 1 },
      ],
      stream_cursor: 2,
    } as unknown as Partial<StandInSession> & { session_id: string };
    agent.addSession(session);
    screen.templates = [{ id: "t1", name: "Referral", version: 3 }];
    screen.documents.set("r1", {
      id: "r1",
      status: "ready",
      letter: "Dear Dr Shaw, please see Jane.",
      template: { id: "t1", name: "Referral", version: 3 },
      referral: { identity: { name: "Jane Doe", patient_id: "P-1", dob: "1970-04-02", encounter_id: "E-9" }, text: "Pale, tired" },
      plan: { text: "Iron studies" },
      metrics: { draft_hash: "h1", draft_revision: 1, clinician_edited: false },
      warnings: [],
    });
    await page.goto(service.origin + "/plavex/session/s6");
    const review = page.getByRole("region", { name: "Draft from browser tabs" });
    await review.getByText("Jane Doe · P-1 · DOB 1970-04-02 · E-9").waitFor();

    await review.getByRole("button", { name: "Edit what will be written" }).click();
    const editor = review.getByLabel("Letter to insert");
    await editor.fill("   ");
    await review.getByText("Enter text before confirming.").waitFor();
    await editor.fill("Dear Dr Shaw, please see Jane about her iron.");
    await review.getByRole("button", { name: "Save changes" }).click();
    await review.getByText("Your changes are saved in this draft. Review and confirm revision 2 before inserting.").waitFor();
    expect(screen.documentCalls[0]).toEqual({ runId: "r1", action: "save", body: { text: "Dear Dr Shaw, please see Jane about her iron.", expected_hash: "h1" } });

    const insert = review.getByRole("button", { name: "Insert reviewed draft" });
    expect(await insert.isDisabled()).toBe(true);
    await review.getByLabel("I reviewed the patient, both sources, and the finished letter.").check();
    await insert.click();
    await review.getByLabel("Type APPROVE to confirm").fill("APPROVE");
    screen.failInsert = { status: 502, after: "ready" };
    await review.getByRole("button", { name: "Confirm" }).click();
    await review.getByText("Save could not be confirmed. Inspect the EHR before continuing.").waitFor();
    await new Promise((r) => setTimeout(r, 300));
    expect(screen.documentCalls.filter((c) => c.action === "insert")).toEqual([
      { runId: "r1", action: "insert", body: { approved_hash: "h2", mfa_verified: true } },
    ]);
    // The review box is cleared: a second attempt needs a fresh review.
    expect(await review.getByLabel("I reviewed the patient, both sources, and the finished letter.").isChecked()).toBe(false);
  });
});
