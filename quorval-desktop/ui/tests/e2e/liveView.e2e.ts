import type { Page } from "playwright-core";
import { afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { AgentArea } from "./areas/agent";
import { LiveViewArea } from "./areas/liveView";
import { SessionScreenArea } from "./areas/sessionScreen";
import { DesktopStandIn } from "./desktopStandIn";
import { eventually, e2eSuite, desktopStandIn } from "./harness";
import type { ServiceStandIn } from "./standIn";

let service: ServiceStandIn;
let page: Page;
let desktop: DesktopStandIn;
let agent: AgentArea;
let live: LiveViewArea;

const suite = e2eSuite();
beforeAll(() => {
  live = suite.service.use(new LiveViewArea());
  suite.service.use(new SessionScreenArea());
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

const streams = (id: string) => service.count("GET", `/harness/sessions/${id}/stream`);

describe("a restored browser", () => {
  const restored = (resumeUrl: string | null, seq: number) => ({
    type: "browser_view",
    state: "open",
    url: "https://ehr.example/chart/9",
    title: "Chart",
    restored: true,
    ...(resumeUrl ? { resume_url: resumeUrl } : {}),
    seq,
  });

  it("ContinueTaskSendsTheFixedContinuationOnceReopensTheStreamAndReadsAsContinueTask", async () => {
    agent.addSession({
      session_id: "s1",
      events: [{ type: "user_message", text: "Update Jane's chart", seq: 0 }, restored("https://ehr.example/chart/9?tab=meds", 1), { type: "done", result: "Paused.", seq: 2 }],
      stream_cursor: 3,
    });
    await page.goto(service.origin + "/plavex/session/s1");
    await page.getByText("Saved browser activity. Continue the task to reopen the application.").waitFor();
    const before = streams("s1");
    // The first try fails and says so; the second goes through.
    service.overrides.set("POST /harness/sessions/s1/messages", { status: 503, body: { detail: "Busy" } });
    await page.getByRole("button", { name: "Continue task", exact: true }).click();
    await page.getByText("Could not resume this task. Try again.").waitFor();
    expect(agent.messages).toEqual([]);
    service.overrides.clear();
    await page.getByRole("button", { name: "Continue task", exact: true }).click();
    await eventually(() => agent.messages.length === 1, 5000, "the continuation");
    const prompt = String(agent.messages[0].body.prompt);
    expect(prompt.startsWith("Reopen this task's browser with its saved session and its existing website and patient scope.")).toBe(true);
    expect(prompt).toContain("Never repeat a completed write, and never assume an interrupted write failed.");
    expect(prompt).toContain("never ask for credentials in chat.");
    expect(prompt.endsWith(' Open the last visited application address directly: "https://ehr.example/chart/9?tab=meds". This is a navigation hint, not proof of authentication or permission to expand the task.')).toBe(true);
    expect(Object.keys(agent.messages[0].body).filter((k) => k !== "prompt" && k !== "timezone")).toEqual([]);
    await eventually(() => streams("s1") > before, 5000, "the live stream re-opened");

    // The request comes back through the stream; the transcript names it by its button.
    await eventually(() => agent.openSessionStreams("s1") > 0, 5000, "an open stream");
    agent.pushSession("s1", { type: "user_message", text: prompt, seq: 3 });
    const log = page.getByRole("log", { name: "Conversation" });
    await log.locator('[data-kind="user"]').filter({ hasText: "Continue task" }).waitFor();
    expect(await log.getByText("Reopen this task's browser", { exact: false }).count()).toBe(0);
  });

  it("WithoutASavedAddressTheContinuationSaysNotToGuessOne", async () => {
    agent.addSession({ session_id: "s2", events: [restored(null, 0)], stream_cursor: 1 });
    await page.goto(service.origin + "/plavex/session/s2");
    await page.getByRole("button", { name: "Continue task", exact: true }).click();
    await eventually(() => agent.messages.length === 1, 5000, "the continuation");
    expect(String(agent.messages[0].body.prompt)).toMatch(
      / No safe last application address was retained\. Use an exact address already authorized for this task; do not guess a record or remove identifying URL parameters\.$/,
    );
  });
});

describe("native review hand-off card", () => {
  const handoff = { handoff_id: "h1", session_id: "s1", review_id: "r1", patient_id: "p1" };

  it("ChecksTheResultRefusesAChangedReviewContinuesOnlyWhenAllowedAndOpensTheLinkedReview", async () => {
    agent.addSession({
      session_id: "s1",
      events: [{ type: "native_handoff_ready", handoff_id: "h1", review_id: "r1", patient_id: "p1", seq: 0 }],
      stream_cursor: 1,
    });
    await page.goto(service.origin + "/plavex/session/s1");
    const card = page.getByRole("region", { name: "Linked native review" });
    await card.getByText("This browser task is linked to an existing approved Plavex review. Open that review to continue with the native operator.").waitFor();
    await card.getByText("Opening the review does not execute an action. Browser control returns after the linked job and its record read-back are verified.").waitFor();
    expect(await card.getByRole("button", { name: "Continue browser task" }).count()).toBe(0);
    const reads = () => service.count("GET", "/harness/sessions/s1/native-handoff");

    live.handoffStatus = 503;
    await card.getByRole("button", { name: "Check result" }).click();
    await card.getByRole("status").getByText("Could not verify the native result.").waitFor();
    live.handoffStatus = null;

    live.handoffs.set("s1", { ...handoff, resume_allowed: false, message: "The record read-back is still running." });
    await card.getByRole("button", { name: "Check result" }).click();
    await card.getByText("The record read-back is still running.").waitFor();
    expect(await card.getByRole("button", { name: "Continue browser task" }).count()).toBe(0);

    live.handoffs.set("s1", { ...handoff, resume_allowed: true, message: "Written and read back. You can continue." });
    await card.getByRole("button", { name: "Check result" }).click();
    await card.getByRole("button", { name: "Continue browser task" }).waitFor();

    // Between the check and the press the service stopped allowing it: nothing is handed back.
    live.handoffs.set("s1", { ...handoff, resume_allowed: false, message: "A new approval is waiting on the review." });
    const readsBefore = reads();
    await card.getByRole("button", { name: "Continue browser task" }).click();
    await card.getByRole("status").getByText("A new approval is waiting on the review.").waitFor();
    expect(reads()).toBe(readsBefore + 1);
    expect(live.takeovers).toEqual([]);

    live.handoffs.set("s1", { ...handoff, resume_allowed: true, message: "Written and read back. You can continue." });
    await card.getByRole("button", { name: "Check result" }).click();
    const before = streams("s1");
    await card.getByRole("button", { name: "Continue browser task" }).click();
    await eventually(() => live.takeovers.length === 1, 5000, "control handed back");
    expect(live.takeovers).toEqual([{ sessionId: "s1", body: { active: false } }]);
    await eventually(() => streams("s1") > before, 5000, "the live stream re-opened");

    // A hand-off that now names another review is refused, not followed.
    live.handoffs.set("s1", { ...handoff, review_id: "r2", resume_allowed: true, message: null });
    await card.getByRole("button", { name: "Check result" }).click();
    await card.getByRole("status").getByText("The linked native review changed. Reopen the current browser task.").waitFor();
    await card.getByRole("button", { name: "Continue browser task" }).click();
    await card.getByRole("status").getByText("The linked native review changed. Reopen the current browser task.").waitFor();
    expect(live.takeovers.length).toBe(1);

    await card.getByRole("button", { name: "Open linked review" }).click();
    await page.waitForURL(service.origin + "/plavex/p1?reviewId=r1&browserSessionId=s1");
  });
});
