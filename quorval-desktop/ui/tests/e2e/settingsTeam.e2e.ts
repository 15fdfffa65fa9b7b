import type { Page } from "playwright-core";
import { beforeEach, describe, expect, it } from "vitest";
import { TeamArea } from "./areas/team";
import { eventually, e2eSuite, seedSession } from "./harness";
import type { ServiceStandIn, StandInUser } from "./standIn";

let service: ServiceStandIn;
let page: Page;
let team: TeamArea;

const suite = e2eSuite();
beforeEach(() => {
  ({ service, page } = suite);
  team = areas.get(service) ?? service.use(new TeamArea());
  areas.set(service, team);
});
const areas = new WeakMap<ServiceStandIn, TeamArea>();

const sent = (method: string, path: string) => service.requests.filter((r) => r.method === method && r.path === path).map((r) => r.body);

async function openTeamTab(user: StandInUser) {
  await seedSession(page, service.issueToken(user.id));
  await page.goto(service.origin + "/settings?tab=team");
  return page.getByRole("tabpanel", { name: "Team" });
}

function owner(memberCount = 3) {
  const user = service.addUser({ email: "ada@clinic.test", password: "pw", team: { role: "owner", member_count: memberCount, features: null } });
  team.members = [
    { user_id: user.id, first_name: "Ada", last_name: "Lovelace", email: "ada@clinic.test", role: "owner" },
    { user_id: "u-grace", first_name: "Grace", last_name: "Hopper", email: "grace@clinic.test", role: "member" },
    { user_id: "u-alan", first_name: "Alan", last_name: "Turing", email: "alan@clinic.test", role: "admin" },
  ];
  return user;
}

describe("team tab", () => {
  it("InviteAColleagueAsStaffAndRevokeThePendingInvite", async () => {
    const user = owner();
    team.invites = [
      { id: "old", email: "old@clinic.test", code: "QV-001", status: "accepted", created_at: "2026-11-01T10:00:00Z", expires_at: "2026-11-08T10:00:00Z" },
    ];
    const tab = await openTeamTab(user);
    await tab.getByText("Invite history (1)").waitFor();
    await tab.getByLabel("Colleague's email").fill("  rose@clinic.test ");
    await tab.getByRole("combobox", { name: "Role" }).selectOption("staff");
    await tab.getByRole("button", { name: "Send invite" }).click();
    await tab.getByText("Invitation sent — they'll join as staff").waitFor();
    expect(sent("POST", "/team/invites")).toEqual([{ email: "rose@clinic.test", role: "staff" }]);
    const code = team.invites[1].code!;
    await tab.getByText("Invite code for rose@clinic.test").waitFor();
    await tab.getByRole("button", { name: "Copy code" }).waitFor();
    // The new invite is listed as pending, with its expiry and its own Revoke.
    const row = tab.getByRole("listitem").filter({ hasText: "rose@clinic.test" });
    await row.getByText(/^expires /).waitFor();
    expect(await row.getByText(code, { exact: true }).count()).toBe(1);
    expect(await tab.getByLabel("Colleague's email").inputValue()).toBe("");

    await row.getByRole("button", { name: "Revoke" }).click();
    await tab.getByText("Invite revoked").waitFor();
    expect(sent("DELETE", `/team/invites/${team.invites[1].id}`)).toHaveLength(1);
    await tab.getByText("Invite history (2)").waitFor();
    expect(await tab.getByRole("button", { name: "Revoke" }).count()).toBe(0);
  });

  it("OwnerChangesMembersRolesAndRemovesAMemberAfterConfirming", async () => {
    const user = owner();
    const tab = await openTeamTab(user);
    await tab.getByText("Team — 3 people").waitFor();
    await tab.getByText("(you)").waitFor();
    const grace = tab.getByRole("listitem").filter({ hasText: "grace@clinic.test" });
    const alan = tab.getByRole("listitem").filter({ hasText: "alan@clinic.test" });
    const me = tab.getByRole("listitem").filter({ hasText: "ada@clinic.test" });
    expect(await me.getByRole("button").count()).toBe(0);

    await grace.getByRole("button", { name: "Make admin" }).click();
    await tab.getByText("Grace is now an admin").waitFor();
    await grace.getByRole("button", { name: "Make member" }).waitFor();
    await alan.getByRole("button", { name: "Make member" }).click();
    await tab.getByText("Alan is now a member").waitFor();
    await alan.getByRole("button", { name: "Make staff" }).click();
    await tab.getByText("Alan is now staff").waitFor();
    await alan.getByText("Staff", { exact: true }).waitFor();
    expect(sent("PATCH", "/team/members/u-grace")).toEqual([{ role: "admin" }]);
    expect(sent("PATCH", "/team/members/u-alan")).toEqual([{ role: "member" }, { role: "staff" }]);

    await alan.getByRole("button", { name: "Remove" }).click();
    const confirm = tab.getByRole("group", { name: "Remove from team?" });
    await confirm
      .getByText("Alan Turing will lose access to your clinic's shared skills and knowledge. They keep their own account and patients.")
      .waitFor();
    // Nothing is removed before the confirmation.
    expect(sent("DELETE", "/team/members/u-alan")).toHaveLength(0);
    await confirm.getByRole("button", { name: "Remove member" }).click();
    await tab.getByText("Alan was removed from the team").waitFor();
    await tab.getByText("Team — 2 people").waitFor();
    expect(sent("DELETE", "/team/members/u-alan")).toHaveLength(1);
    expect(await alan.count()).toBe(0);
  });

  it("AdminMayRemoveMembersButNotChangeRoles", async () => {
    const user = service.addUser({ email: "alan@clinic.test", password: "pw", team: { role: "admin", member_count: 3, features: null } });
    team.members = [
      { user_id: "u-ada", first_name: "Ada", last_name: "Lovelace", email: "ada@clinic.test", role: "owner" },
      { user_id: user.id, first_name: "Alan", last_name: "Turing", email: "alan@clinic.test", role: "admin" },
      { user_id: "u-grace", first_name: "Grace", last_name: "Hopper", email: "grace@clinic.test", role: "member" },
    ];
    const tab = await openTeamTab(user);
    await tab.getByText("Team — 3 people").waitFor();
    const grace = tab.getByRole("listitem").filter({ hasText: "grace@clinic.test" });
    await grace.getByRole("button", { name: "Remove" }).waitFor();
    expect(await tab.getByRole("button", { name: /^Make / }).count()).toBe(0);
    expect(await tab.getByRole("listitem").filter({ hasText: "ada@clinic.test" }).getByRole("button").count()).toBe(0);
  });

  it("TeamPermissionSwitchSendsEveryOffKeyAndSpringsBackWhenTheSaveFails", async () => {
    const user = owner();
    team.features = [
      { key: "plavex", label: "Plavex workspace", description: "Bots and boards", enabled: true },
      { key: "integrations", label: "Integrations", description: "Connect apps", enabled: false },
      { key: "ehr_write", label: "Write to the record", description: "Draft notes into the EHR", enabled: true },
    ];
    const tab = await openTeamTab(user);
    await tab.getByText("What teammates may do").waitFor();
    await tab.getByText("Switch off anything you don't want the team using. You and your admins keep full access.").waitFor();
    await tab.getByText("Where work runs").waitFor();
    await tab.getByText("What the agent may do").waitFor();
    const ehr = tab.getByRole("switch", { name: /Write to the record/ });
    await ehr.click();
    await eventually(() => sent("PATCH", "/team/permissions").length === 1, 5000, "the permission save");
    expect(sent("PATCH", "/team/permissions")).toEqual([{ disabled: ["integrations", "ehr_write"] }]);
    await eventually(async () => (await ehr.getAttribute("aria-checked")) === "false", 5000, "the switch off");
    expect(team.features.find((f) => f.key === "ehr_write")!.enabled).toBe(false);

    service.overrides.set("PATCH /team/permissions", { status: 500, body: { detail: "Could not store the change" } });
    const plavex = tab.getByRole("switch", { name: /Plavex workspace/ });
    await plavex.click();
    await tab.getByText("Could not store the change").waitFor();
    expect(await plavex.getAttribute("aria-checked")).toBe("true");
  });

  it("ValueReportShowsMinutesBelowNinetyAndHoursForTheTeam", async () => {
    const user = owner();
    team.report = {
      team_size: 3,
      me: { estimated_minutes_saved: 89, consultations: 12, skill_runs_succeeded: 4, ehr_drafts_written: 7 },
      team: { estimated_minutes_saved: 90, consultations: 40 },
    };
    const tab = await openTeamTab(user);
    const section = tab.locator("section").filter({ hasText: "Operational value — last 30 days" });
    await section.getByText("89 min", { exact: true }).waitFor();
    for (const [label, value] of [["Consultations", "12"], ["Skill replays", "4"], ["EHR writes", "7"]])
      await section.locator(".stat").filter({ hasText: label }).getByText(value, { exact: true }).waitFor();
    await section.getByText("Your team of 3 saved 1.5 hours across 40 consultations this month.").waitFor();
  });

  it("SharesALearnedSkillWithTheTeamAndUnsharesIt", async () => {
    const user = owner();
    team.skills = [{ id: "sk1", name: "Book a recall", ehr_product: "EMIS Web", description: "Books the annual recall", clinic_id: null }];
    const tab = await openTeamTab(user);
    const row = tab.getByRole("listitem").filter({ hasText: "Book a recall" });
    await row.getByText("EMIS Web · Books the annual recall").waitFor();
    await row.getByRole("button", { name: "Share with team" }).click();
    await tab.getByText("Skill shared with your team").waitFor();
    await row.getByText("shared", { exact: true }).waitFor();
    await row.getByRole("button", { name: "Unshare" }).click();
    await tab.getByText("Skill unshared").waitFor();
    await row.getByRole("button", { name: "Share with team" }).waitFor();
    expect(sent("POST", "/skills/sk1/share")).toEqual([{ shared: true }, { shared: false }]);
  });

  it("MemberLeavesTheTeamOnlyAfterConfirming", async () => {
    const user = service.addUser({ email: "jo@clinic.test", password: "pw", team: { role: "member", member_count: 3, features: null } });
    team.members = [{ user_id: user.id, first_name: "Jo", last_name: "March", email: "jo@clinic.test", role: "member" }];
    const tab = await openTeamTab(user);
    await tab.getByText("If you leave, you keep your own account, your patients and your EHR links.").waitFor();
    await tab.getByRole("button", { name: "Leave team" }).click();
    const confirm = tab.getByRole("group", { name: "Leave this team?" });
    await confirm.getByRole("button", { name: "Cancel" }).click();
    expect(sent("POST", "/team/leave")).toHaveLength(0);
    await tab.getByRole("button", { name: "Leave team" }).click();
    await confirm.getByRole("button", { name: "Leave team" }).click();
    await tab.getByText("You've left the team").waitFor();
    expect(sent("POST", "/team/leave")).toEqual([{}]);
    // The user is refreshed: no longer a member, the join field and the Clinic tab come back.
    await tab.getByLabel("Enter your invite code or paste the link").waitFor();
    await page.getByRole("tab", { name: "Clinic" }).waitFor();
  });

  it("JoinsAtOnceWithAnInviteLinkAndAfterConfirmingWithATeamCode", async () => {
    const user = service.addUser({ email: "jo@clinic.test", password: "pw", team: { role: "owner", member_count: 1, features: null } });
    const token = "0f8fad5b-d9cb-469f-a165-70867728950e";
    team.tokens.add(token);
    const tab = await openTeamTab(user);
    const field = tab.getByLabel("Enter your invite code or paste the link");
    await field.fill(`https://app.quorval.test/join?token=${token}&utm=mail`);
    await tab.getByRole("button", { name: "Join", exact: true }).click();
    await tab.getByText("You've joined the team").waitFor();
    expect(sent("POST", `/team/invites/${token}/accept`)).toEqual([{}]);
    await tab.getByRole("button", { name: "Leave team" }).waitFor();

    // Leave again, then join by a plain code, which asks first.
    await tab.getByRole("button", { name: "Leave team" }).click();
    await tab.getByRole("group", { name: "Leave this team?" }).getByRole("button", { name: "Leave team" }).click();
    await field.waitFor();
    service.teamCodes.set("HARBOUR7", { team_name: "Harbour Clinic", admin_first_name: "Ada", email_hint: "j***@clinic.test", region: "GB" } as never);
    team.codes.add("HARBOUR7");
    await field.fill("nope-1");
    await tab.getByRole("button", { name: "Join", exact: true }).click();
    await tab.getByText("No team uses that code").waitFor();
    await field.fill(" harbour7 ");
    await tab.getByRole("button", { name: "Join", exact: true }).click();
    const ask = tab.getByRole("group", { name: "Join Harbour Clinic?" });
    await ask.getByText("Ada invited you to their team (GB).").waitFor();
    await ask.getByText("This invite was sent to j***@clinic.test — use that address.").waitFor();
    expect(sent("POST", "/team/join")).toHaveLength(0);
    await ask.getByRole("button", { name: "Join team" }).click();
    await tab.getByText("You've joined the team").waitFor();
    expect(sent("POST", "/team/join")).toEqual([{ code: "HARBOUR7" }]);
  });
});

describe("clinic tab", () => {
  it("SavesTheClinicDetailsAndUploadsItsLogo", async () => {
    const user = service.addUser({ email: "ada@clinic.test", password: "pw" });
    Object.assign(user, { clinic: { clinic_name: "Harbour Clinic", street_address: "1 Quay St", city: "Leeds", state: "", pincode: "LS1 1AA", country: "GB", logo_url: null } });
    await seedSession(page, service.issueToken(user.id));
    await page.goto(service.origin + "/settings?tab=clinic");
    const tab = page.getByRole("tabpanel", { name: "Clinic" });
    await tab.getByText("These details appear on reports, letters and clinic-facing documents.").waitFor();
    expect(await tab.getByLabel("Country").inputValue()).toBe("United Kingdom");
    await tab.getByLabel("City").fill("York");
    await tab.getByLabel("Street Address").fill("");
    await tab.getByText("Unsaved changes · Street Address, City").waitFor();
    await tab.getByRole("button", { name: "Save changes" }).click();
    await eventually(async () => (await tab.getByText(/Unsaved change/).count()) === 0, 5000, "the saved form");
    expect(sent("PATCH", "/users/me/clinic")).toEqual([
      { clinic_name: "Harbour Clinic", street_address: null, city: "York", state: null, pincode: "LS1 1AA" },
    ]);
    expect(await tab.getByLabel("City").inputValue()).toBe("York");

    const png = Buffer.from("89504e470d0a1a0a0000000d4948445200000001000000010806000000", "hex");
    await tab.locator('input[type="file"]').setInputFiles({ name: "logo.png", mimeType: "image/png", buffer: png });
    await eventually(() => team.logo !== null, 5000, "the logo upload");
    expect(team.logo).toEqual({ field: "file", filename: "logo.png", type: "image/png", bytes: png.length });
    await eventually(() => service.count("GET", "/auth/me") >= 3, 5000, "the user refreshed after the upload");
    await tab.getByRole("img", { name: "Clinic logo" }).waitFor();
  });

  it("ShowsTheSavedLogoAgainWhenAnUploadFails", async () => {
    const user = service.addUser({ email: "ada@clinic.test", password: "pw" });
    Object.assign(user, { clinic: { clinic_name: "Harbour Clinic", country: "GB", logo_url: "/saved-logo.png" } });
    team.failLogo = true;
    await seedSession(page, service.issueToken(user.id));
    await page.goto(service.origin + "/settings?tab=clinic");
    const tab = page.getByRole("tabpanel", { name: "Clinic" });
    const logo = tab.getByRole("img", { name: "Clinic logo" });
    expect(await logo.getAttribute("src")).toBe("/saved-logo.png");
    await tab.locator('input[type="file"]').setInputFiles({ name: "logo.png", mimeType: "image/png", buffer: Buffer.from("png") });
    await tab.getByText("Could not upload logo").waitFor();
    // The refused image is not left on screen as though it were the clinic's logo.
    expect(await logo.getAttribute("src")).toBe("/saved-logo.png");
  });
});
