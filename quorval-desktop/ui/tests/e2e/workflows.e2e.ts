import type { Page } from "playwright-core";
import { beforeAll, beforeEach, describe, expect, it } from "vitest";
import { RoutinesArea } from "./areas/routines";
import { WorkflowsArea } from "./areas/workflows";
import { eventually, e2eSuite, seedSession } from "./harness";
import type { ServiceStandIn } from "./standIn";

let service: ServiceStandIn;
let page: Page;
let flows: WorkflowsArea;
/** Whether the routines list answers, which brings the workspace's rail beside the screen. */
let withRail = false;

const suite = e2eSuite();
beforeAll(() => {
  flows = suite.service.use(new WorkflowsArea());
  const routines = new RoutinesArea();
  suite.service.use({ handle: (r) => withRail && routines.handle(r) });
});
beforeEach(async () => {
  ({ service, page } = suite);
  withRail = false;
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
    await page.getByText("waiting on a call").waitFor();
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

describe("workflow lifecycle and runs", () => {
  const published = (over: Record<string, unknown> = {}) => ({
    id: "wf5",
    name: "Recall",
    description: "Chase overdue bloods",
    not_covered: "",
    status: "published",
    version: 1,
    shared: false,
    owned: true,
    needs_patient: false,
    consent_position: "check_with_me",
    graph: { trigger: { kind: "manual" }, steps: [{ id: "s1", node: "read.chart", title: "Read the chart", params: {} }] },
    ...over,
  });
  const calls = (path: string) => service.requests.filter((r) => r.path === path && r.method !== "GET").map((r) => [r.method, r.body]);

  it("SharesArchivesRestoresAsADraftAndDeletesAWorkflowAfterConfirming", async () => {
    flows.workflows.push(published());
    await page.goto(service.origin + "/plavex/workflows/wf5");
    await page.getByRole("button", { name: "Share with the clinic" }).click();
    await page.getByRole("button", { name: "Shared with the clinic", pressed: true }).waitFor();
    expect(calls("/plavex/workflows/wf5")).toEqual([["PUT", { shared: true }]]);

    await page.getByRole("button", { name: "Archive" }).click();
    await page.getByText("This workflow is archived — restore it as a draft to make changes.").waitFor();
    expect(calls("/plavex/workflows/wf5/archive")).toEqual([["POST", {}]]);
    expect(await page.getByLabel("Workflow name").getAttribute("readonly")).not.toBeNull();
    expect(await page.getByRole("button", { name: "Run", exact: true }).isDisabled()).toBe(true);
    expect(await page.getByRole("button", { name: "Dry run" }).isDisabled()).toBe(true);
    for (const name of ["Publish update", "Publish", "Archive", "Add a step", "Redraft steps", "Shared with the clinic", "Schedule…"])
      expect(await page.getByRole("button", { name, exact: true }).count(), name).toBe(0);
    // Archived workflows leave the list unless asked for.
    await page.goto(service.origin + "/plavex/workflows");
    await page.getByText("No workflows yet").waitFor();
    await page.getByLabel("Show archived").check();
    await page.getByRole("link", { name: /Recall/ }).click();

    await page.getByRole("button", { name: "Restore as a draft" }).click();
    await page.getByRole("button", { name: "Publish", exact: true }).waitFor();
    expect(calls("/plavex/workflows/wf5/restore")).toEqual([["POST", {}]]);
    expect(await page.getByText("This workflow is archived", { exact: false }).count()).toBe(0);
    expect(await page.getByLabel("Workflow name").getAttribute("readonly")).toBeNull();

    await page.getByRole("button", { name: "Delete workflow" }).click();
    const confirm = page.getByRole("alertdialog", { name: "Delete workflow" });
    await confirm.getByText("This deletes the workflow and its run records. What those runs actually did stays in your sessions. It cannot be undone.").waitFor();
    await confirm.getByRole("button", { name: "Cancel" }).click();
    await confirm.waitFor({ state: "detached" });
    expect(service.count("DELETE", "/plavex/workflows/wf5")).toBe(0);
    await page.getByRole("button", { name: "Delete workflow" }).click();
    await confirm.getByRole("button", { name: "Delete workflow" }).click();
    await page.waitForURL(service.origin + "/plavex/workflows");
    expect(service.count("DELETE", "/plavex/workflows/wf5")).toBe(1);
    expect(flows.workflows).toEqual([]);
    await page.getByText("No workflows yet").waitFor();
  });

  it("RedraftsEveryStepFromANewBriefAndSavesWhatItDoesNotCover", async () => {
    flows.workflows.push(published({ status: "draft", version: 0 }));
    flows.draftReply = {
      status: 200,
      body: {
        name: "ignored",
        description: "ignored",
        not_covered: "Placing the calls",
        graph: { trigger: { kind: "manual" }, steps: [{ id: "n1", node: "select.patients", title: "Pick patients", params: { mode: { const: "appointments" }, window: { const: "tomorrow" } } }] },
      },
    };
    await page.goto(service.origin + "/plavex/workflows/wf5");
    await page.getByRole("listitem", { name: "Step 1" }).getByText("Read the chart · may use 2 tools").waitFor();
    await page.getByRole("button", { name: "Redraft steps" }).click();
    const brief = page.getByLabel("Describe the workflow again");
    expect(await brief.inputValue()).toBe("Chase overdue bloods");
    await page.getByText("This replaces every step; the dry run has to be done again.").waitFor();
    await brief.fill("Everyone booked tomorrow with overdue bloods");
    await page.getByRole("button", { name: "Redraft", exact: true }).click();
    await page.getByRole("listitem", { name: "Step 1" }).getByText("Everyone booked tomorrow").waitFor();
    expect(await page.getByRole("listitem", { name: "Step 2" }).count()).toBe(0);
    expect(service.requests.filter((r) => r.path === "/plavex/workflows/draft-from-brief").map((r) => r.body)).toEqual([{ brief: "Everyone booked tomorrow with overdue bloods" }]);
    await eventually(() => puts("wf5").some((r) => (r.body as { graph?: unknown }).graph !== undefined), 5000, "the redrafted steps saved");
    const saved = puts("wf5").map((r) => r.body as Record<string, unknown>);
    expect(saved[0]).toEqual({ not_covered: "Placing the calls" });
    expect((saved.at(-1)!.graph as { steps: { node: string }[] }).steps.map((s) => s.node)).toEqual(["select.patients"]);
    expect(flows.workflows[0].name).toBe("Recall");
  });

  it("StopsARunningRunAndClearsOnlyInterruptedAndFailedRunsAfterConfirming", async () => {
    flows.workflows.push(published());
    flows.runs = [
      { run_id: "r1", workflow_id: "wf5", status: "failed", dry_run: false, session_id: "sa", error: "The EHR did not answer" },
      { run_id: "r2", workflow_id: "wf5", status: "interrupted", dry_run: true, session_id: "sb" },
      { run_id: "r3", workflow_id: "wf5", status: "running", dry_run: false, session_id: "sc" },
      { run_id: "r4", workflow_id: "wf5", status: "completed", dry_run: false, session_id: "sd" },
      { run_id: "r5", workflow_id: "wf5", status: "failed", dry_run: false, session_id: "se", batch_id: "b1" },
    ];
    await page.goto(service.origin + "/plavex/workflows/wf5");
    const list = page.getByRole("list", { name: "Recent runs" });
    await list.getByText("The EHR did not answer").waitFor();
    // Runs inside a cohort batch are the batch's, not listed here.
    expect(await list.getByRole("listitem").count()).toBe(4);
    await list.getByRole("listitem").filter({ has: page.getByRole("link", { name: "Rehearsal" }) }).waitFor();
    expect(await list.getByRole("button", { name: "Stop" }).count()).toBe(1);
    await list.getByRole("button", { name: "Stop" }).click();
    await eventually(() => flows.runs.find((r) => r.run_id === "r3")!.status === "cancelled", 5000, "the stop");
    expect(service.requests.filter((r) => r.path === "/plavex/workflows/runs/r3/cancel").map((r) => [r.method, r.body])).toEqual([["POST", {}]]);

    await page.getByRole("button", { name: "Clear interrupted & failed" }).click();
    const confirm = page.getByRole("alertdialog", { name: "Clear interrupted & failed" });
    await confirm.getByText("This removes them from the list.", { exact: false }).waitFor();
    await confirm.getByRole("button", { name: "Cancel" }).click();
    expect(service.requests.filter((r) => r.method === "DELETE")).toEqual([]);
    await page.getByRole("button", { name: "Clear interrupted & failed" }).click();
    await confirm.getByRole("button", { name: "Clear", exact: true }).click();
    await eventually(async () => (await list.getByRole("listitem").count()) === 2, 10000, "the cleared rows to go");
    expect(service.requests.filter((r) => r.method === "DELETE").map((r) => r.path).sort()).toEqual(["/plavex/workflows/runs/r1", "/plavex/workflows/runs/r2"]);
    expect(flows.runs.map((r) => r.run_id).sort()).toEqual(["r3", "r4", "r5"]);
    expect(await page.getByRole("button", { name: "Clear interrupted & failed" }).count()).toBe(0);
  });

  it("AColleaguesSharedWorkflowCanBeRunButNotChanged", async () => {
    flows.workflows.push(published({ owned: false, shared: true }));
    await page.goto(service.origin + "/plavex/workflows/wf5");
    await page.getByText("Shared with you by a colleague. You can run it; only its author can change it.").waitFor();
    expect(await page.getByRole("button", { name: "Run", exact: true }).isDisabled()).toBe(false);
    for (const name of ["Archive", "Delete workflow", "Publish update", "Shared with the clinic", "Add a step", "Redraft steps"])
      expect(await page.getByRole("button", { name, exact: true }).count(), name).toBe(0);
    await page.getByLabel("Workflow name").press("End");
    await page.keyboard.type("x");
    expect(await page.getByLabel("Workflow name").inputValue()).toBe("Recall");
    await page.getByRole("button", { name: "Run", exact: true }).click();
    await page.getByRole("dialog", { name: "Run now" }).waitFor();
    expect(puts("wf5")).toEqual([]);
  });

  it("KeepsTheEditorsButtonsInPlaceWhenTheRailArrivesAfterThem", async () => {
    // The editor answers first and the areas' lists later: the rail then arriving must not move
    // what lies under the pointer (a press whose release landed after such a jump missed "Run").
    withRail = true;
    flows.workflows.push(published());
    let release!: () => void;
    const held = new Promise<void>((r) => (release = r));
    await page.route(
      (u) => /\/api\/v1\/(bots|routines|connectors|channels|harness\/teach\/preflight)$/.test(u.pathname),
      async (route) => {
        await held;
        await route.continue();
      },
    );
    await page.goto(service.origin + "/plavex/workflows/wf5");
    const run = page.getByRole("button", { name: "Run", exact: true });
    await run.waitFor();
    const before = await run.boundingBox();
    release();
    await page.getByRole("complementary", { name: "Plavex" }).getByRole("link", { name: "Routines" }).waitFor();
    expect(await run.boundingBox()).toEqual(before);
  });
});
