import type { Page } from "playwright-core";
import { beforeAll, beforeEach, describe, expect, it } from "vitest";
import { WorkflowsArea } from "./areas/workflows";
import { eventually, e2eSuite, seedSession } from "./harness";
import type { ServiceStandIn } from "./standIn";

let service: ServiceStandIn;
let page: Page;
let flows: WorkflowsArea;

const suite = e2eSuite();
beforeAll(() => {
  flows = suite.service.use(new WorkflowsArea());
});
beforeEach(async () => {
  ({ service, page } = suite);
  const user = service.addUser({ email: "ada@clinic.test", password: "pw" });
  const token = service.issueToken(user.id);
  await seedSession(page, token);
});

const puts = (id: string) => service.requests.filter((r) => r.method === "PUT" && r.path === `/plavex/workflows/${id}`);

describe("workflows", () => {
  it("BuildsAWorkflowStepByStepSavingOnceAfterTheEditsPauseAndPublishesIt", async () => {
    flows.draftReply = { status: 422, body: { detail: "That brief is too short to draft from." } };
    await page.goto(service.origin + "/plavex/workflows");
    await page.getByText("Workflows Quorval runs for you.").waitFor();
    await page.getByText("No workflows yet").waitFor();
    await page.getByLabel("Describe it and Quorval drafts the steps").fill("Call");
    await page.getByRole("button", { name: "Draft it" }).click();
    await page.getByText("That brief is too short to draft from.").waitFor();

    await page.getByRole("button", { name: "Blank workflow" }).click();
    await page.waitForURL(/\/plavex\/workflows\/wf\d+$/);
    const id = page.url().split("/").at(-1)!;
    expect(await page.getByLabel("Workflow name").inputValue()).toBe("Untitled workflow");
    expect(await page.getByRole("button", { name: "Publish" }).isDisabled()).toBe(true);

    await page.getByRole("button", { name: "Add a step" }).click();
    const menu = page.getByRole("menu", { name: "Add a step" });
    expect(await menu.getByRole("menuitem", { name: /Place a call — Calling is not set up/ }).isDisabled()).toBe(true);
    await menu.getByRole("menuitem", { name: "Read the chart" }).click();
    await page.getByRole("button", { name: "Add a step" }).click();
    await menu.getByRole("menuitem", { name: "Pick patients" }).click();
    // The source step goes first; once there, no other source is offered.
    await page.getByRole("listitem", { name: "Step 1" }).getByText("Pick patients", { exact: true }).waitFor();
    await page.getByLabel("Who it runs for").selectOption("appointments");
    await page.getByLabel("When").selectOption("tomorrow");
    await page.getByRole("listitem", { name: "Step 1" }).getByText("Everyone booked tomorrow").waitFor();
    await page.getByRole("listitem", { name: "Step 2" }).getByText("Read the chart · may use 2 tools").waitFor();
    expect(await page.getByRole("button", { name: "Move step 2 up" }).count()).toBe(1);
    await page.getByRole("button", { name: "Move step 2 up" }).click();
    await page.getByRole("listitem", { name: "Step 1" }).getByText("Everyone booked tomorrow").waitFor();

    await page.getByLabel("Workflow name").fill("Tomorrow's reminders");
    await page.getByRole("status").getByText("Saved", { exact: true }).waitFor();
    const before = puts(id).length;
    await page.getByLabel("Workflow name").pressSequentially(" v2", { delay: 60 });
    await page.getByRole("status").getByText("Saved", { exact: true }).waitFor();
    await eventually(() => puts(id).length === before + 1, 3000, "one save after typing");
    const last = puts(id).at(-1)!.body as { name: string; graph: { steps: { node: string; params: Record<string, unknown> }[] } };
    expect(last.name).toBe("Tomorrow's reminders v2");
    expect(last.graph.steps.map((s) => s.node)).toEqual(["select.patients", "read.chart"]);
    expect(last.graph.steps[0].params).toEqual({ mode: { const: "appointments" }, window: { const: "tomorrow" } });

    await page.getByRole("button", { name: "Publish" }).click();
    await page.getByRole("button", { name: "Publish update" }).waitFor();
    await page.getByRole("button", { name: "Schedule…" }).waitFor();
    await page.goto(service.origin + "/plavex/workflows");
    await page.getByText("Published v1").waitFor();
  });

  it("RunsACohortOnlyWithTickedPatientsAndStopsPollingTheBatchOnceItEnds", async () => {
    flows.workflows.push({
      id: "wf9",
      name: "Recall",
      status: "published",
      version: 2,
      owned: true,
      needs_patient: true,
      consent_position: "check_with_me",
      graph: { trigger: { kind: "manual" }, steps: [{ id: "s1", node: "select.patients", title: "Who", params: { mode: { const: "appointments" }, window: { const: "tomorrow" } } }] },
    });
    flows.preview = {
      label: "Booked tomorrow",
      count: 2,
      entries: [
        { key: "p1", name: "Ann Bell" },
        { key: "p2", name: "Cal Dee" },
      ],
      skipped: [{ name: "Eve Fox", reason: "No phone number" }],
      warnings: [],
    };
    await page.goto(service.origin + "/plavex/workflows/wf9");
    await page.getByRole("button", { name: "Run", exact: true }).click();
    const dialog = page.getByRole("dialog", { name: "Run now" });
    await dialog.getByText("Quorval pauses for your sign-off on every consequential action.").waitFor();
    await dialog.getByText("Everyone booked tomorrow").waitFor();
    await dialog.getByRole("button", { name: "Review patients" }).click();
    await dialog.getByText("2 of 2").waitFor();
    await dialog.getByText("Not included · 1").waitFor();
    await dialog.getByLabel("Ann Bell").uncheck();
    await dialog.getByLabel("Cal Dee").uncheck();
    await dialog.getByText("0 of 2").waitFor();
    expect(await dialog.getByRole("button", { name: "Run", exact: true }).isDisabled()).toBe(true);
    await dialog.getByLabel("Cal Dee").check();
    await dialog.getByLabel("Ann Bell").check();
    await dialog.getByRole("button", { name: "Run", exact: true }).click();

    await page.waitForURL(/\/plavex\/batch\/batch\d+$/);
    const start = service.requests.find((r) => r.method === "POST" && r.path === "/plavex/workflows/wf9/batches")!;
    expect(start.body).toMatchObject({ cohort: { kind: "appointments", window: "tomorrow" }, selected: ["p1", "p2"], dry_run: false });
    await page.getByText("Running across a cohort").waitFor();
    await page.getByText("1 of 2 finished · 2 at a time · running").waitFor();
    await page.getByText("on the call").waitFor();
    expect(await page.title()).toBe("Booked tomorrow · Quorval");
    await page.getByText("Not contacted · 1").waitFor();

    await page.getByRole("button", { name: "Stop" }).click();
    await page.getByText("Stopped. Nobody else will be contacted; anyone already on a call finishes that step so the record says what really happened.").waitFor();
    await page.getByText("1 of 2 finished · 2 at a time · cancelled").waitFor();
    const batchPath = `/plavex/workflows/batches/${flows.batches[0].batch_id}`;
    const reads = service.count("GET", batchPath);
    await page.waitForTimeout(4500);
    expect(service.count("GET", batchPath)).toBe(reads);
  });
});
