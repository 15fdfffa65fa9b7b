import type { Page } from "playwright-core";
import { beforeAll, beforeEach, describe, expect, it } from "vitest";
import { ChatArea } from "./areas/chat";
import { eventually, e2eSuite, seedSession } from "./harness";
import type { ServiceStandIn } from "./standIn";

let service: ServiceStandIn;
let page: Page;
let area: ChatArea;

const suite = e2eSuite();
beforeAll(() => {
  area = suite.service.use(new ChatArea());
});
beforeEach(async () => {
  ({ service, page } = suite);
});

async function signIn() {
  const user = service.addUser({ email: "ada@clinic.test", password: "pw" });
  const token = service.issueToken(user.id);
  await seedSession(page, token);
  return user;
}

const lastAnswer = () => page.getByLabel("Answer", { exact: true }).last();
const rail = () => page.getByRole("complementary", { name: "Conversations" });

describe("assistant chat", () => {
  it("StreamsACitedAnswerIntoANewConversationAndSharesIt", async () => {
    await signIn();
    await page.context().grantPermissions(["clipboard-read", "clipboard-write"], { origin: service.origin });
    const citations = {
      count: 2,
      items: [
        { id: 1, title: "Hypertension in adults", url: "https://www.nice.org.uk/ng136", domain: "nice.org.uk", description: "Diagnosis and management" },
        { id: 2, title: "Amlodipine", url: "https://bnf.nice.org.uk/amlodipine", domain: "bnf.nice.org.uk", description: "Dosing" },
      ],
    };
    area.next = {
      title: "Hypertension guidance",
      lines: [
        { type: "status", status_message: "Searching guidance" },
        { type: "content", content: "Confirm with ambulatory readings <cite>1, 2</cite>." },
        { type: "tool_call", tool_name: "bnf_lookup" },
        { type: "status", status_message: "Checking doses" },
        { type: "content", content: "Then review **red flags** <cite>5</cite>." },
        { type: "metadata", metadata_type: "citations", data: citations },
        { type: "metadata", metadata_type: "verification", data: { status: "verified" } },
      ],
    };
    await page.goto(service.origin + "/navomer");
    await page.getByText("Think wider. Decide with more clarity.").waitFor();
    await rail().getByText("Your clinical conversations will appear here.").waitFor();
    await page.getByRole("button", { name: /Check current guidance/ }).click();
    await page.getByText("Then review").waitFor();
    await page.waitForURL(/\/navomer\/c1$/);

    const ask = service.requests.find((r) => r.method === "POST" && r.path === "/navomer/chat")!;
    expect(ask.body).toEqual({
      message: "Summarise the relevant clinical guidance for this case and highlight important red flags.",
      conversation_id: null,
      attachment_ids: [],
    });
    // The new id replaced the route; the shown messages stayed without a reload.
    expect(service.count("GET", "/navomer/conversations/c1")).toBe(0);
    const answer = lastAnswer();
    const paragraphs = await answer.locator("p").allTextContents();
    expect(paragraphs.slice(0, 2)).toEqual(["Confirm with ambulatory readings nice.org.uk+1.", "Then review red flags Source 5."]);
    await answer.getByText("Evidence-checked").waitFor();
    await rail().getByRole("button", { name: /Hypertension guidance/ }).waitFor();
    await page.getByRole("heading", { name: "Hypertension guidance" }).waitFor();

    await answer.getByRole("button", { name: "nice.org.uk+1" }).hover();
    const card = answer.getByRole("tooltip");
    await card.getByText("Hypertension in adults").waitFor();
    await card.getByText("1/2").waitFor();
    await card.getByRole("button", { name: "Next source" }).click();
    await card.getByText("Amlodipine").waitFor();
    await card.getByText("2/2").waitFor();

    await answer.getByRole("button", { name: "Sources 2" }).click();
    const sources = answer.getByRole("dialog", { name: "Sources" });
    await sources.getByText("References used to generate this response").waitFor();
    expect(await sources.getByRole("listitem").count()).toBe(2);
    await page.keyboard.press("Escape");
    await sources.waitFor({ state: "detached" });

    await answer.getByRole("button", { name: "Share" }).click();
    await answer.getByText("Public link copied — citations included").waitFor();
    const [, assistantMessage] = area.conversations[0].messages;
    expect(area.shared).toEqual([assistantMessage.id]);
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe(`https://share.quorval.test/a/${assistantMessage.id}`);
    await answer.getByRole("button", { name: "Save for team" }).click();
    await answer.getByText("Saved — teammates asking similar questions will see this").waitFor();
    expect(area.savedForTeam).toEqual([assistantMessage.id]);

    assistantMessage.content += " (edited)";
    await answer.getByRole("button", { name: "Share" }).click();
    await answer.getByText("Couldn't locate this answer on the server").waitFor();
    expect(area.shared).toHaveLength(1);
  });

  it("StopsAStreamingAnswerAndShowsAFailedAnswerWithRetry", async () => {
    const user = await signIn();
    area.patients = [{ id: "p1", full_name: "Grace Hopper" }];
    area.add({
      id: "c5",
      owner: user.id,
      title: "Asthma review",
      patient_id: "p1",
      messages: [
        { id: "u1", role: "user", content: "Step up?", artifacts: {} },
        { id: "a1", role: "assistant", content: "Consider MART.", artifacts: { verification: { status: "partial" } } },
      ],
    });
    await page.goto(service.origin + "/navomer/c5");
    await page.getByText("Consider MART.").waitFor();
    await lastAnswer().getByText("Partially supported").waitFor();
    await page.getByText("Grace Hopper", { exact: true }).waitFor();

    area.next = { lines: [{ type: "content", content: "Partial text" }], hold: true };
    const question = page.getByRole("textbox", { name: "Question" });
    await question.fill("And the dose?");
    await question.press("Enter");
    expect(await question.inputValue()).toBe("");
    await lastAnswer().getByText("Partial text").waitFor();
    await page.getByRole("button", { name: "Stop" }).click();
    await page.getByRole("button", { name: "Send" }).waitFor();
    await eventually(() => area.holdClosed, 5000, "the stopped request to close");
    await lastAnswer().getByText("Partial text").waitFor();
    const body = service.requests.filter((r) => r.path === "/navomer/chat").at(-1)!.body as Record<string, unknown>;
    expect(body.conversation_id).toBe("c5");

    area.next = { fail: { status: 503, detail: "The assistant is busy" } };
    await question.fill("Again?");
    await page.getByRole("button", { name: "Send" }).click();
    const failed = page.getByRole("alert").filter({ hasText: "Your question was not answered. The assistant is busy." });
    await failed.waitFor();
    // The question stays, and Retry asks it again in place of the failed pair.
    await page.getByLabel("Your question").filter({ hasText: "Again?" }).waitFor();
    area.next = { lines: [{ type: "content", content: "Here it is." }] };
    await failed.getByRole("button", { name: "Retry" }).click();
    await lastAnswer().getByText("Here it is.").waitFor();
    expect(await page.getByLabel("Your question").filter({ hasText: "Again?" }).count()).toBe(1);
    expect(await failed.count()).toBe(0);
    expect((service.requests.filter((r) => r.path === "/navomer/chat").at(-1)!.body as Record<string, unknown>).message).toBe("Again?");

    area.next = { lines: [{ type: "status", status_message: "Thinking hard" }, { type: "error", error: "model unavailable" }] };
    await question.fill("Once more?");
    await question.press("Enter");
    await page.getByRole("alert").filter({ hasText: "Your question was not answered. model unavailable." }).waitFor();

    const row = rail().getByRole("listitem").filter({ hasText: "Asthma review" });
    await row.getByRole("button", { name: "Delete conversation" }).click();
    await rail().getByText("Delete this conversation?").waitFor();
    await rail().getByRole("button", { name: "Delete", exact: true }).click();
    await page.waitForURL(/\/navomer$/);
    await rail().getByText("Your clinical conversations will appear here.").waitFor();
    await page.getByText("Think wider. Decide with more clarity.").waitFor();
    expect(area.conversations).toHaveLength(0);
  });

  it("ShowsAConversationOrAListThatFailedToLoadAsAFailureWithRetry", async () => {
    const user = await signIn();
    area.add({ id: "c7", owner: user.id, title: "Gout flare", messages: [{ id: "u1", role: "user", content: "Colchicine dose?", artifacts: {} }] });
    const serverError = { status: 500, body: { detail: "Internal Server Error" } };
    service.overrides.set("GET /navomer/conversations", serverError);
    service.overrides.set("GET /navomer/conversations/c7", serverError);
    await page.goto(service.origin + "/navomer/c7");
    const thread = page.getByRole("alert").filter({ hasText: "This conversation could not be loaded. Try again." });
    const list = rail().getByRole("alert").filter({ hasText: "Your conversations could not be loaded. Try again." });
    await thread.waitFor();
    await list.waitFor();
    expect(await page.getByText("Think wider. Decide with more clarity.").count()).toBe(0);
    expect(await rail().getByText("Your clinical conversations will appear here.").count()).toBe(0);

    service.overrides.clear();
    await thread.getByRole("button", { name: "Retry" }).click();
    await page.getByText("Colchicine dose?").waitFor();
    await list.getByRole("button", { name: "Retry" }).click();
    await rail().getByText("Gout flare").waitFor();
    expect(await page.getByRole("alert").count()).toBe(0);
  });
});
