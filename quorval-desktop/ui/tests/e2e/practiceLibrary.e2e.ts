import type { Page } from "playwright-core";
import { beforeAll, beforeEach, describe, expect, it } from "vitest";
import { BotsArea } from "./areas/bots";
import { PracticeLibraryArea } from "./areas/practiceLibrary";
import { RoomsArea } from "./areas/rooms";
import { e2eSuite, seedSession } from "./harness";
import type { ServiceStandIn } from "./standIn";

let service: ServiceStandIn;
let page: Page;
let area: PracticeLibraryArea;

const suite = e2eSuite();
beforeAll(() => {
  area = suite.service.use(new PracticeLibraryArea());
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

const frontDesk = {
  id: "tpl-front",
  name: "Front desk",
  description: "Phones, booking and referrals",
  version: 3,
  installed_team_id: null,
  setup_requirements: ["A shared inbox"],
  members: [
    { id: "tpl-lead", name: "Riley", color_index: 1, tier: "primary", suggested_skill_ids: [] },
    { id: "tpl-booker", name: "Sam", color_index: 2, tier: "specialist", suggested_skill_ids: ["s1", "s2"] },
  ],
  workflows: [
    {
      id: "wf-auth",
      name: "Prior authorisation",
      pain_point: "Requests stall for days",
      required_inputs: ["Payer portal sign-in"],
      deliverable: "A submitted request",
      regions: ["us"],
      review_required: true,
      installed_team_id: null,
    },
  ],
};
const billing = {
  id: "tpl-billing",
  name: "Billing",
  description: "Claims",
  installed_team_id: "room-bill",
  members: [{ id: "tpl-biller", name: "Alex", tier: "primary", suggested_skill_ids: [] }],
  workflows: [{ id: "wf-nhs", name: "Registration", regions: ["nhs"], installed_team_id: "room-bill" }],
};

describe("practice library", () => {
  it("FindsATeamBySearchAndSettingAndAddsItPinnedToTheSidebar", async () => {
    const user = await signIn();
    area.library = { teams_enabled: true, workflow_count: 2, teams: [frontDesk, billing] };
    area.installs.set("/bots/templates/tpl-front/install", { status: 500, body: { detail: "Catalogue is updating" } });
    await page.goto(service.origin + "/plavex/practice-library");
    await page.getByText("2 teams · 2 workflows · Included by default").waitFor();
    const teams = page.getByRole("list", { name: "Teams" });
    await teams.getByText("1 teammate · 1 workflow · Added").waitFor();

    await page.getByLabel("Search teams, workflows or roles").fill("prior authorization");
    await page.getByRole("button", { name: /Front desk/ }).waitFor();
    expect(await teams.getByRole("listitem").count()).toBe(1);
    await page.getByLabel("Practice setting").selectOption("nhs");
    await page.getByText("No teams match. Try another search or practice setting.").waitFor();
    await page.getByLabel("Search teams, workflows or roles").fill("");
    await teams.getByRole("button", { name: /Billing/ }).waitFor();
    expect(await teams.getByRole("listitem").count()).toBe(1);
    await page.getByLabel("Practice setting").selectOption("all");

    await page.getByRole("button", { name: /Front desk/ }).click();
    const detail = page.getByRole("region", { name: "Front desk" });
    const workflow = detail.getByRole("listitem", { name: "Prior authorisation" });
    await workflow.getByText("Includes a person review point. Clinical and protected actions retain their existing controls.").waitFor();
    await workflow.getByText("US practices").waitFor();
    await detail.getByRole("tab", { name: "Teammates" }).click();
    await detail.getByRole("listitem", { name: "Riley" }).getByText("Team lead").waitFor();
    await detail.getByRole("listitem", { name: "Sam" }).getByText("2 procedures").waitFor();

    await detail.getByRole("button", { name: "Add team" }).click();
    await detail.getByText("Catalogue is updating").waitFor();
    area.installs.set("/bots/templates/tpl-front/install", { status: 200, body: { room_id: "room-7", bots: [{ id: "b-lead" }] } });
    await detail.getByRole("button", { name: "Add team" }).click();
    await page.waitForURL(/\/plavex\/rooms\/room-7\?view=board$/);
    expect(area.installed).toEqual(["/bots/templates/tpl-front/install"]);
    const pins = await page.evaluate(() => JSON.parse(localStorage.getItem("quorval:workspace-pins") ?? "{}"));
    expect(pins).toEqual({ [`${user.id}:personal`]: [{ kind: "team", id: "room-7" }] });
  });

  it("OpensAnInstalledTeamInsteadOfAddingItAgainAndKeepsInstallsOffWhenUnavailable", async () => {
    await signIn();
    area.library = { teams_enabled: false, workflow_count: 2, teams: [frontDesk, billing] };
    await page.goto(service.origin + "/plavex/practice-library");
    await page.getByText("Team installation is unavailable for this account. Your practice administrator can help.").waitFor();
    await page.getByRole("button", { name: /Front desk/ }).click();
    const front = page.getByRole("region", { name: "Front desk" });
    expect(await front.getByRole("button", { name: "Add team" }).isDisabled()).toBe(true);
    expect(await front.getByRole("button", { name: "Add just this workflow" }).isDisabled()).toBe(true);

    await page.getByRole("button", { name: /Billing/ }).click();
    const bill = page.getByRole("region", { name: "Billing" });
    expect(await bill.getByRole("button", { name: "Add team" }).count()).toBe(0);
    await bill.getByRole("button", { name: "Open team" }).click();
    await page.waitForURL(/\/plavex\/rooms\/room-bill\?view=board$/);
    expect(area.installed).toEqual([]);
  });
});

describe("practice library · single installs", () => {
  let rooms: RoomsArea;
  let bots: BotsArea;
  beforeAll(() => {
    // The teammates list comes from the bots area; the rooms area serves a room, and its list here.
    bots = suite.service.use(new BotsArea());
    rooms = suite.service.use(new RoomsArea());
    suite.service.use({
      handle: (r) => r.method === "GET" && r.pathname === "/rooms" && (r.send(200, { rooms: rooms.rooms }), true),
    });
  });
  const pinned = () => page.getByRole("navigation", { name: "Plavex rail" }).getByRole("region", { name: "Pinned" });
  /** The service makes the installed bots (and the workflow's room) as it answers. */
  const makeInstalled = () =>
    (area.onInstalled = (_path, reply) => {
      const r = reply as { room_id?: string | null; bots: { id: string; name: string }[] };
      for (const b of r.bots) bots.addBot({ id: b.id, name: b.name, title: "Practice library" });
      if (r.room_id) rooms.addRoom({ id: r.room_id, title: "Prior authorisation", chief_bot_id: r.bots[0].id, member_bot_ids: r.bots.slice(1).map((b) => b.id) });
    });
  it("AddsJustOneWorkflowWithTheRolesItNeedsAndOpensItsBoard", async () => {
    const user = await signIn();
    area.library = { teams_enabled: true, workflow_count: 2, teams: [frontDesk, billing] };
    area.installs.set("/bots/practice-library/workflows/wf-auth/install", { status: 201, body: { room_id: "room-auth", bots: [{ id: "b-lead", name: "Riley" }, { id: "b-auth", name: "Morgan" }] } });
    makeInstalled();
    await page.goto(service.origin + "/plavex/practice-library");
    await page.getByRole("button", { name: /Front desk/ }).click();
    const detail = page.getByRole("region", { name: "Front desk" });
    const workflow = detail.getByRole("listitem", { name: "Prior authorisation" });
    await workflow.getByText("Creates only the team lead and specialists needed for this workflow.").waitFor();
    await workflow.getByRole("button", { name: "Add just this workflow" }).click();
    await page.waitForURL(/\/plavex\/rooms\/room-auth\?view=board$/);
    expect(area.installed).toEqual(["/bots/practice-library/workflows/wf-auth/install"]);
    expect(service.requests.filter((r) => r.path.endsWith("/install")).map((r) => [r.method, r.path, r.body])).toEqual([
      ["POST", "/bots/practice-library/workflows/wf-auth/install", {}],
    ]);
    const pins = await page.evaluate(() => JSON.parse(localStorage.getItem("quorval:workspace-pins") ?? "{}"));
    expect(pins).toEqual({ [`${user.id}:personal`]: [{ kind: "team", id: "room-auth" }] });
    // The new team's board is open and the team is pinned in the rail.
    await page.getByRole("heading", { name: "Prior authorisation" }).first().waitFor();
    await pinned().getByRole("link", { name: "Prior authorisation" }).waitFor();
  });

  it("AddsOneRoleAloneWithoutPinningItWhenPinningIsUnticked", async () => {
    const user = await signIn();
    area.library = { teams_enabled: true, workflow_count: 2, teams: [frontDesk, billing] };
    area.installs.set("/bots/templates/tpl-booker/install", { status: 201, body: { room_id: null, bots: [{ id: "b-sam", name: "Sam" }] } });
    makeInstalled();
    await page.goto(service.origin + "/plavex/practice-library");
    await page.getByRole("button", { name: /Front desk/ }).click();
    const detail = page.getByRole("region", { name: "Front desk" });
    await detail.getByRole("checkbox", { name: "Pin to sidebar on this device" }).uncheck();
    await detail.getByRole("tab", { name: "Teammates" }).click();
    await detail.getByRole("listitem", { name: "Sam" }).getByRole("button", { name: "Add" }).click();
    await page.waitForURL(/\/plavex\/bots\/b-sam$/);
    expect(area.installed).toEqual(["/bots/templates/tpl-booker/install"]);
    expect(service.requests.find((r) => r.path === "/bots/templates/tpl-booker/install")!.body).toEqual({});
    const pins = await page.evaluate(() => JSON.parse(localStorage.getItem("quorval:workspace-pins") ?? "{}"));
    expect(pins[`${user.id}:personal`] ?? []).toEqual([]);
    await page.getByRole("heading", { name: "Sam" }).first().waitFor();
    await page.getByText("Pin a team or teammate from your workspace.").waitFor();
  });

  it("PinsTheAddedRoleAndSaysSoWhenARoleCannotBeAdded", async () => {
    const user = await signIn();
    area.library = { teams_enabled: true, workflow_count: 2, teams: [frontDesk, billing] };
    area.installs.set("/bots/templates/tpl-lead/install", { status: 403, body: { detail: "Your plan does not include more teammates." } });
    area.installs.set("/bots/templates/tpl-booker/install", { status: 201, body: { bots: [{ id: "b-sam", name: "Sam" }] } });
    makeInstalled();
    await page.goto(service.origin + "/plavex/practice-library");
    await page.getByRole("button", { name: /Front desk/ }).click();
    const detail = page.getByRole("region", { name: "Front desk" });
    await detail.getByRole("tab", { name: "Teammates" }).click();
    await detail.getByRole("listitem", { name: "Riley" }).getByRole("button", { name: "Add" }).click();
    await detail.getByRole("alert").getByText("Your plan does not include more teammates.").waitFor();
    expect(new URL(page.url()).pathname).toBe("/plavex/practice-library");
    await detail.getByRole("listitem", { name: "Sam" }).getByRole("button", { name: "Add" }).click();
    await page.waitForURL(/\/plavex\/bots\/b-sam$/);
    const pins = await page.evaluate(() => JSON.parse(localStorage.getItem("quorval:workspace-pins") ?? "{}"));
    expect(pins).toEqual({ [`${user.id}:personal`]: [{ kind: "teammate", id: "b-sam" }] });
    await page.getByRole("heading", { name: "Sam" }).first().waitFor();
    await pinned().getByRole("link", { name: "Sam" }).waitFor();
    expect(area.installed).toEqual(["/bots/templates/tpl-booker/install"]);
  });
});
