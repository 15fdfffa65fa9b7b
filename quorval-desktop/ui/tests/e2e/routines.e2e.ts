import type { Page } from "playwright-core";
import { beforeAll, beforeEach, describe, expect, it } from "vitest";
import { RoutinesArea } from "./areas/routines";
import { e2eSuite, seedSession } from "./harness";
import type { ServiceStandIn } from "./standIn";

let service: ServiceStandIn;
let page: Page;
let area: RoutinesArea;

const suite = e2eSuite();
beforeAll(() => {
  area = suite.service.use(new RoutinesArea());
});
beforeEach(async () => {
  ({ service, page } = suite);
  const user = service.addUser({ email: "ada@clinic.test", password: "pw" });
  const token = service.issueToken(user.id);
  await seedSession(page, token);
});

const posts = (path: string) => service.requests.filter((r) => r.method === "POST" && r.path === path);

describe("routines", () => {
  it("CreatesAWeeklyRoutineWithItsDaysInOrderAndRunsItNow", async () => {
    await page.goto(service.origin + "/plavex/routines");
    await page.getByRole("heading", { name: "No routines yet" }).waitFor();
    await page.getByRole("button", { name: "New routine" }).first().click();
    const editor = page.getByRole("dialog", { name: "New routine" });
    await editor.getByRole("button", { name: "Create routine" }).click();
    await editor.getByText("Give the routine a name.").waitFor();
    expect(posts("/routines")).toHaveLength(0);

    await editor.getByLabel("Name", { exact: true }).fill("Friday and Monday recall");
    await editor.getByLabel("Teammate", { exact: true }).selectOption("b1");
    await editor.getByLabel("How often").selectOption("weekly");
    const days = editor.getByRole("group", { name: "Days" });
    await days.getByLabel("Mon").uncheck();
    await editor.getByRole("button", { name: "Create routine" }).click();
    await editor.getByText("Choose at least one day.").waitFor();
    await days.getByLabel("Fri").check();
    await days.getByLabel("Mon").check();
    await editor.getByLabel("Time").fill("07:30");
    await editor.getByText("Cron 30 7 * * 1,5").waitFor();
    await editor.getByLabel("Instruction", { exact: true }).fill("Call patients overdue for recall.");
    await editor.getByRole("button", { name: "Create routine" }).click();

    const sheet = page.getByRole("dialog", { name: "Friday and Monday recall" });
    await sheet.getByText("No runs yet. The first one appears here when it starts.").waitFor();
    expect(page.url()).toMatch(/\/plavex\/routines\/rt\d+$/);
    const body = posts("/routines")[0].body as Record<string, unknown>;
    expect(body).toMatchObject({
      name: "Friday and Monday recall",
      bot_id: "b1",
      trigger: { kind: "cron", cron: "30 7 * * 1,5" },
      target: { kind: "prompt", prompt: "Call patients overdue for recall." },
      results: { destination: "new_thread", notify: true },
      autonomy: "check_with_me",
    });
    expect("placement" in body).toBe(false);
    await sheet.getByText("Follows an instruction: “Call patients overdue for recall.”").waitFor();

    await sheet.getByRole("button", { name: "Run now" }).click();
    await sheet.getByText("Started. It shows in the runs below.").waitFor();
    await sheet.getByRole("list", { name: "Runs" }).getByText(/Run now · Running/).waitFor();
    area.duplicateRunNow = true;
    await sheet.getByRole("button", { name: "Run now" }).click();
    await sheet.getByText("That run had already started.").waitFor();
  });

  it("ShowsAWebhookSecretOnlyInTheReplyThatMadeItAndOffersNoRunNowForEvents", async () => {
    await page.goto(service.origin + "/plavex/routines?new=routine&name=Lab%20intake");
    const editor = page.getByRole("dialog", { name: "New routine" });
    expect(await editor.getByLabel("Name", { exact: true }).inputValue()).toBe("Lab intake");
    await editor.getByLabel("When another system calls").check();
    await editor.getByLabel("Instruction", { exact: true }).fill("File the result.");
    await editor.getByRole("button", { name: "Create routine" }).click();

    const ready = page.getByRole("dialog", { name: "Lab intake is ready" });
    expect(await ready.getByLabel("Signing secret").inputValue()).toBe("whsec_live_1234567890abcdef9f2c");
    const id = area.routines[0].id as string;
    expect(await ready.getByLabel("Web address").inputValue()).toBe(`${service.origin}/api/v1/routines/hooks/${id}`);
    await ready.getByRole("button", { name: "I've copied it" }).click();
    const sheet = page.getByRole("dialog", { name: "Lab intake" });
    await sheet.getByText("Signing secret ends …9f2c").waitFor();
    await sheet.getByText("When another system calls its webhook").first().waitFor();
    expect(await page.content()).not.toContain("whsec_live_");

    await page.goto(service.origin + "/plavex/routines?new=routine");
    const next = page.getByRole("dialog", { name: "New routine" });
    await next.getByLabel("Name", { exact: true }).fill("New results");
    await next.getByLabel("Teammate", { exact: true }).selectOption("b1");
    await next.getByLabel("When something happens").check();
    await next.getByText("Each event run is bound to its patient, so it gets its own thread.").waitFor();
    expect(await next.getByLabel("Riley's conversation").isDisabled()).toBe(true);
    expect(await next.getByText("Run a workflow").count()).toBe(0);
    await next.getByLabel("Instruction", { exact: true }).fill("Triage the new result.");
    await next.getByRole("button", { name: "Create routine" }).click();
    const eventSheet = page.getByRole("dialog", { name: "New results" });
    await eventSheet.getByText("When new results arrive").first().waitFor();
    expect(await eventSheet.getByRole("button", { name: "Run now" }).count()).toBe(0);
    expect(posts("/routines").at(-1)!.body).toMatchObject({ trigger: { kind: "event", event_type: "results_inbox.new" }, results: { destination: "new_thread" } });
  });

  it("PutsUpcomingRunsUnderTheirDayInTheWeekAndListsRoutines", async () => {
    const at = new Date();
    at.setHours(15, 45, 0, 0);
    area.routines.push({
      id: "rtA",
      name: "Afternoon check",
      status: "active",
      bot_id: "b1",
      bot: { name: "Riley", color_index: 2 },
      trigger: { kind: "cron", cron: "45 15 * * *", timezone: "UTC", description: "Every day at 15:45" },
      target: { kind: "prompt", prompt: "Check the inbox." },
      next_fire_at: new Date(Date.now() + 25 * 60_000).toISOString(),
      usage_30d: { runs: 10, failed: 2 },
    });
    area.occurrences = [
      { routine_id: "rtA", at: at.toISOString(), name: "Afternoon check" },
      { routine_id: "gone", at: at.toISOString(), name: "Removed one" },
    ];
    await page.goto(service.origin + "/plavex/routines");
    const day = page.getByLabel(await page.evaluate((t) => new Intl.DateTimeFormat(undefined, { day: "numeric", month: "short", year: "numeric" }).format(new Date(t)), at.getTime()), { exact: true }).and(page.locator(".rt-column"));
    // The run's time reads as every other time on the screen does, in the page's own locale.
    const time = await page.evaluate((t) => new Intl.DateTimeFormat(undefined, { hour: "numeric", minute: "2-digit" }).format(new Date(t)), at.getTime());
    await day.getByRole("button", { name: new RegExp(`^${time} Afternoon check Scheduled`) }).waitFor();
    expect(await page.getByText("Removed one").count()).toBe(0);

    await page.getByRole("tab", { name: "List" }).click();
    const list = page.getByRole("list", { name: "Routines" });
    await list.getByText("Every day at 15:45 · Riley · Next in 25 min").waitFor();
    await list.getByText("2 runs didn't finish in the last 30 days").waitFor();
    expect(await page.getByRole("button", { name: "Today" }).count()).toBe(0);
    expect(new URL(page.url()).searchParams.get("view")).toBe("list");
  });
});

describe("routine sheet actions", () => {
  const daily = (over: Record<string, unknown> = {}) => ({
    id: "rtB",
    name: "Morning inbox",
    status: "active",
    bot_id: "b1",
    bot: { name: "Riley", color_index: 2 },
    trigger: { kind: "cron", cron: "0 8 * * *", timezone: "UTC", description: "Every day at 08:00" },
    target: { kind: "prompt", prompt: "Check the inbox." },
    next_fire_at: new Date(Date.now() + 5 * 3600_000).toISOString(),
    usage_30d: { runs: 0, failed: 0 },
    ...over,
  });
  const bodies = (sub: string) => posts(`/routines/rtB/${sub}`).map((r) => r.body);

  it("SkipsTheNextRunPausesUntilAFutureTimeAndResumes", async () => {
    area.routines.push(daily());
    const first = String(area.routines[0].next_fire_at);
    await page.goto(service.origin + "/plavex/routines/rtB");
    const sheet = page.getByRole("dialog", { name: "Morning inbox" });
    await sheet.getByRole("button", { name: "Skip next run" }).click();
    const status = sheet.getByRole("status");
    await status.getByText(/^Skipped the run of .+\. Next: .+\.$/).waitFor();
    expect(bodies("skip-next")).toEqual([undefined]);
    expect(Date.parse(String(area.routines[0].next_fire_at)) - Date.parse(first)).toBe(86400_000);
    expect(await status.textContent()).not.toContain("Invalid");

    await sheet.getByRole("button", { name: "Pause…" }).click();
    const until = sheet.getByLabel("Until (leave empty to pause until you resume it)");
    await until.fill("2020-01-01T09:00");
    await sheet.getByRole("button", { name: "Pause", exact: true }).click();
    await status.getByText("Choose a time in the future.").waitFor();
    expect(bodies("pause")).toEqual([]);
    const later = new Date(Date.now() + 3 * 86400_000);
    later.setSeconds(0, 0);
    const local = await page.evaluate((t) => {
      const d = new Date(t);
      const p = (n: number) => String(n).padStart(2, "0");
      return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}T${p(d.getHours())}:${p(d.getMinutes())}`;
    }, later.getTime());
    await until.fill(local);
    await sheet.getByRole("button", { name: "Pause", exact: true }).click();
    await status.getByText(/^Paused\. It resumes on its own .+\.$/).waitFor();
    expect(bodies("pause")).toEqual([{ until: later.toISOString() }]);
    await sheet.getByText(/^Paused until .+ — then it resumes on its own\.$/).waitFor();
    // A paused routine offers neither pausing nor skipping.
    expect(await sheet.getByRole("button", { name: "Pause…" }).count()).toBe(0);
    expect(await sheet.getByRole("button", { name: "Skip next run" }).count()).toBe(0);

    await sheet.getByRole("button", { name: "Resume" }).click();
    await status.getByText("Resumed.").waitFor();
    expect(bodies("resume")).toEqual([undefined]);
    await sheet.getByRole("button", { name: "Pause…" }).waitFor();
    await sheet.getByText("Every day at 08:00").first().waitFor();
  });

  it("PausesUntilResumedWithoutAnyTime", async () => {
    area.routines.push(daily());
    await page.goto(service.origin + "/plavex/routines/rtB");
    const sheet = page.getByRole("dialog", { name: "Morning inbox" });
    await sheet.getByRole("button", { name: "Pause…" }).click();
    await sheet.getByRole("button", { name: "Pause", exact: true }).click();
    await sheet.getByRole("status").getByText("Paused.", { exact: true }).waitFor();
    expect(bodies("pause")).toEqual([undefined]);
    await sheet.getByText("Paused — nothing runs until you resume it.").waitFor();
    await page.goto(service.origin + "/plavex/routines?view=list");
    await page.getByRole("list", { name: "Routines" }).getByText("Paused", { exact: false }).first().waitFor();
  });

  it("ANewWebhookSecretIsShownOnceAndOnlyItsEndStaysOnTheSheet", async () => {
    area.routines.push(
      daily({ trigger: { kind: "webhook", description: "When another system calls its webhook", webhook: { path: "/routines/hooks/rtB", secret_hint: "9f2c" } }, next_fire_at: null }),
    );
    await page.goto(service.origin + "/plavex/routines/rtB");
    const sheet = page.getByRole("dialog", { name: "Morning inbox" });
    await sheet.getByText("Signing secret ends …9f2c").waitFor();
    await sheet.getByRole("button", { name: "New secret" }).click();
    const ready = page.getByRole("dialog", { name: "Morning inbox is ready" });
    const secret = await ready.getByLabel("Signing secret").inputValue();
    expect(secret).toMatch(/^whsec_rotated_\d+abcdef7e1d$/);
    expect(bodies("webhook-secret")).toEqual([undefined]);
    await ready.getByText("Copy this secret now and keep it in the other system. Quorval stores it encrypted and will not show it again.").waitFor();
    expect(await ready.getByLabel("Web address").inputValue()).toBe(`${service.origin}/api/v1/routines/hooks/rtB`);
    await ready.getByRole("button", { name: "I've copied it" }).click();
    await sheet.getByText("Signing secret ends …7e1d").waitFor();
    expect(await page.content()).not.toContain(secret);
  });
});
