import type { Page } from "playwright-core";
import { afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { AgentArea, type StandInSession } from "./areas/agent";
import { SessionScreenArea } from "./areas/sessionScreen";
import { DesktopStandIn } from "./desktopStandIn";
import { e2eSetting, eventually, e2eSuite } from "./harness";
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
  desktop = new DesktopStandIn(service, {
    clientId: e2eSetting("VITE_GOOGLE_CLIENT_ID"),
    clientSecret: e2eSetting("VITE_GOOGLE_CLIENT_SECRET"),
    email: "gmail.user@clinic.test",
  });
  desktop.handlers.set("computer_cancel", () => null);
  await desktop.attach(page);
  const user = service.addUser({ email: "ada@clinic.test", password: "pw" });
  desktop.credentials.session_token = service.issueToken(user.id);
});
afterEach(async () => {
  await desktop.close();
});

describe("session transcript", () => {
  it("AnswersAQuestionQuotesARepliedMessageKeepsPinsFindsTextAndExportsUnderASafeName", async () => {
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
});
