import type { Page } from "playwright-core";
import { beforeEach, describe, expect, it } from "vitest";
import { eventually, e2eSuite, seedSession } from "./harness";
import type { ServiceStandIn } from "./standIn";

let service: ServiceStandIn;
let page: Page;

const suite = e2eSuite();
beforeEach(async () => {
  ({ service, page } = suite);
});

async function signIn(token: string) {
  await seedSession(page, token);
}

describe("settings", () => {
  it("SavesTheChangedProfileFieldsAndLinksTheChatAppWithACode", async () => {
    const user = service.addUser({ email: "ada@clinic.test", password: "pw" });
    service.channels = [{ id: "ch1", kind: "slack", label: "Slack", status: "active", workspace: { name: "Harbour Clinic" }, me: { linked: false } }];
    await signIn(service.issueToken(user.id));
    await page.goto(service.origin + "/settings");
    const tab = page.getByRole("tabpanel", { name: "Profile" });
    await tab.getByText("Identity and professional details").waitFor();
    expect(await tab.getByLabel("Email").inputValue()).toBe("ada@clinic.test");

    await tab.getByLabel("First Name").fill("Augusta");
    await tab.getByLabel("Provider ID").fill("GMC 123");
    await tab.getByText("Unsaved changes · First Name, Provider ID").waitFor();
    await tab.getByRole("button", { name: "Cancel" }).click();
    expect(await tab.getByLabel("First Name").inputValue()).toBe("Ada");

    await tab.getByLabel("First Name").fill("Augusta");
    await tab.getByText("Unsaved change · First Name").waitFor();
    await tab.getByRole("button", { name: "Save changes" }).click();
    await page.getByRole("button", { name: /Augusta Lovelace/ }).waitFor();
    const patch = service.requests.find((r) => r.method === "PATCH" && r.path === "/users/me/profile")!;
    expect(patch.body).toEqual({ first_name: "Augusta", last_name: "Lovelace", gender: null, provider_id: null });
    expect(await tab.getByText(/Unsaved change/).count()).toBe(0);

    await tab.getByText("Harbour Clinic · not linked").waitFor();
    await tab.getByRole("button", { name: "Link my account" }).click();
    await tab.getByText("In Slack, open a direct message with the Quorval app and send this code:").waitFor();
    const code = [...service.linkCodes.keys()][0];
    await tab.getByText(code, { exact: true }).waitFor();
    await tab.getByText(/^Works once, from your own account, for (10:00|9:5\d)\. Quorval never links anyone by name or email\.$/).waitFor();
    // The user sends the code from Slack; the page notices within its 3 s poll.
    service.channels[0].me = { linked: true };
    await tab.getByText("Linked — your teammates answer you there").waitFor({ timeout: 6000 });
    expect(await tab.getByText(code, { exact: true }).count()).toBe(0);
  });

  it("SaysWhatOnTheTeamTabFailedWithRetryAndKeepsAnInviteThatWasNotSent", async () => {
    const user = service.addUser({ email: "ada@clinic.test", password: "pw", team: { role: "owner", member_count: 2, features: null } });
    const serverError = { status: 500, body: { detail: "Internal Server Error" } };
    service.overrides.set("GET /team", serverError);
    service.overrides.set("GET /team/invites", serverError);
    await signIn(service.issueToken(user.id));
    await page.goto(service.origin + "/settings?tab=team");
    const tab = page.getByRole("tabpanel", { name: "Team" });
    const team = tab.getByRole("alert").filter({ hasText: "Your team could not be loaded. Try again." });
    const invites = tab.getByRole("alert").filter({ hasText: "Your clinic's invitations could not be loaded. Try again." });
    await team.waitFor();
    await invites.waitFor();
    expect(await tab.getByText("Something went wrong").count()).toBe(0);

    service.overrides.set("GET /team", { status: 200, body: { members: [{ user_id: user.id, first_name: "Ada", last_name: "Lovelace", email: "ada@clinic.test", role: "owner" }] } });
    service.overrides.set("GET /team/invites", { status: 200, body: { items: [] } });
    await invites.getByRole("button", { name: "Retry" }).click();
    await tab.getByText("Team — 1 people").waitFor();
    expect(await tab.getByRole("alert").count()).toBe(0);

    service.overrides.set("POST /team/invites", serverError);
    await tab.getByLabel("Colleague's email").fill("grace@clinic.test");
    await tab.getByRole("button", { name: "Send invite" }).click();
    await tab.getByText("The invitation was not sent. Try again.").waitFor();
    expect(await tab.getByLabel("Colleague's email").inputValue()).toBe("grace@clinic.test");
  });

  it("KeepsTheClinicTabFromTeamMembersEvenWhenTheAddressAsksForIt", async () => {
    const user = service.addUser({
      email: "jo@clinic.test",
      password: "pw",
      team: { role: "member", member_count: 3, features: null },
    });
    await signIn(service.issueToken(user.id));
    await page.goto(service.origin + "/settings?tab=clinic");
    await page.getByRole("tabpanel", { name: "Profile" }).waitFor();
    const tabs = await page.getByRole("tablist", { name: "Settings" }).getByRole("tab").allTextContents();
    expect(tabs).toEqual(["Profile", "Team", "Knowledge", "Integrations", "Vault", "Permissions"]);
  });

  it("GrantsAnEarnedTrustOfferAndRevokesAStandingPermission", async () => {
    const user = service.addUser({ email: "ada@clinic.test", password: "pw" });
    service.permissions = [
      { id: "p1", action_class: "read:labs", source: "approval_card_always_allow", granted_at: "2026-12-01T10:00:00Z", scope: { patient_id: "pt-7" } },
    ];
    service.suggestions = [{ action_class: "phone:sms", streak: 6, evidence: [{ decided_at: "2026-12-02T10:00:00Z" }, { decided_at: "2026-12-02T15:00:00Z" }] }];
    await signIn(service.issueToken(user.id));
    await page.goto(service.origin + "/settings?tab=permissions");
    const tab = page.getByRole("tabpanel", { name: "Permissions" });
    await tab.getByText("Read chart context and run clinical scores").waitFor();
    // Days as the page's own locale writes them.
    const [dec1, dec2] = await page.evaluate(() =>
      ["2026-12-01T10:00:00Z", "2026-12-02T10:00:00Z"].map((t) => new Intl.DateTimeFormat(undefined, { day: "numeric", month: "short", year: "numeric" }).format(new Date(t))),
    );
    await tab.getByText(`Always allow on an approval card · granted ${dec1} · One chart only (patient pt-7)`).waitFor();
    await tab.getByText(`6 clean approvals — no edits, no rejections, on ${dec2}`).waitFor();

    await tab.getByRole("button", { name: "Allow from now on" }).click();
    await tab.getByText("Quorval will handle this from now on — you can revoke it here at any time.").waitFor();
    await tab.getByText("Send text messages").waitFor();
    await tab.getByText(/^No earned-trust offers yet\. An offer appears after 5 consecutive clean approvals/).waitFor();
    expect(service.requests.find((r) => r.method === "POST" && r.path === "/harness/permissions")!.body).toEqual({
      action_class: "phone:sms",
      scope: null,
    });

    await tab.getByRole("button", { name: "Revoke" }).first().click();
    await tab.getByText("Revoked — Quorval will ask you again from now on. Effective immediately, even for sessions already running.").waitFor();
    await eventually(async () => (await tab.getByRole("button", { name: "Revoke" }).count()) === 1, 5000, "one permission left");
    expect(service.permissions.map((p) => p.action_class)).toEqual(["phone:sms"]);
  });

  it("SaysThePermissionsCouldNotBeLoadedInsteadOfNothingOnAutopilot", async () => {
    const user = service.addUser({ email: "ada@clinic.test", password: "pw" });
    service.permissions = [{ id: "p1", action_class: "read:labs", source: "approval_card_always_allow", granted_at: "2026-12-01T10:00:00Z", scope: null }];
    service.overrides.set("GET /harness/permissions", { status: 500, body: { detail: "Internal Server Error" } });
    await signIn(service.issueToken(user.id));
    await page.goto(service.origin + "/settings?tab=permissions");
    const tab = page.getByRole("tabpanel", { name: "Permissions" });
    await tab.getByRole("alert").getByText(/^Your standing permissions could not be loaded/).waitFor();
    expect(await tab.getByText(/Nothing is on autopilot|nothing can be put on autopilot/).count()).toBe(0);
    service.overrides.delete("GET /harness/permissions");
    await tab.getByRole("alert").getByRole("button", { name: "Retry" }).click();
    await tab.getByText("Read chart context and run clinical scores").waitFor();
  });
});

describe("vault", () => {
  const csv = [
    "name,url,username,password,note",
    'EMIS,https://emis.test/login,ada,"pa,ss""1",',
    "EMIS,https://emis.test/login,ada,again,duplicate",
    "Docman,http://docman.test,ada,x,",
    "Docman,https://docman.test,ada,pw2,",
    "Portal,https://portal.test,ada,pw3,",
  ].join("\r\n");

  it("ImportsReviewedSignInsFromAPasswordExportAndStopsWhenASaveIsUncertain", async () => {
    const user = service.addUser({ email: "ada@clinic.test", password: "pw" });
    service.failImportAfter = 1;
    await signIn(service.issueToken(user.id));
    await page.goto(service.origin + "/settings?tab=logins");
    const tab = page.getByRole("tabpanel", { name: "Vault" });
    await tab.getByRole("button", { name: "Import" }).click();
    const panel = tab.getByRole("dialog", { name: "Import saved logins" });
    await panel.getByLabel("Password CSV").setInputFiles({ name: "passwords.csv", mimeType: "text/csv", buffer: Buffer.from(csv) });
    await panel.getByText("3 ready · 1 duplicate or unsupported · 1 invalid").waitFor();
    await panel.getByText("Docman · docman.test · ada").waitFor();
    await panel.getByRole("button", { name: "Import 3 logins" }).click();
    await panel
      .getByText("Import stopped because a save could not be confirmed. Close this panel to reload saved sign-ins before importing again.")
      .waitFor();
    expect(await panel.getByRole("button", { name: /^Import \d+ logins$/ }).count()).toBe(0);
    expect(service.count("POST", "/site-logins/import")).toBe(2);
    expect([...service.sitePasswords.values()]).toEqual(['pa,ss"1']);

    await panel.getByRole("button", { name: "Close" }).click();
    await tab.getByRole("button", { name: "Import" }).click();
    await panel.getByLabel("Password CSV").setInputFiles({ name: "passwords.csv", mimeType: "text/csv", buffer: Buffer.from(csv) });
    // The saved login now counts as a duplicate; the rest go through.
    await panel.getByText("2 ready · 2 duplicate or unsupported · 1 invalid").waitFor();
    await panel.getByRole("button", { name: "Import 2 logins" }).click();
    await panel.getByText("2 sign-ins saved. The export file contains unencrypted passwords; remove it when you have finished.").waitFor();
    await panel.getByRole("button", { name: "Close" }).click();
    for (const name of ["EMIS", "Docman", "Portal"]) await tab.getByText(name, { exact: true }).waitFor();
    // Saved passwords are never shown back.
    expect(await tab.textContent()).not.toContain("pw2");
  });

  it("RefusesToOverwriteAContactThatChangedInAnotherWindow", async () => {
    const user = service.addUser({ email: "ada@clinic.test", password: "pw" });
    await signIn(service.issueToken(user.id));
    await page.goto(service.origin + "/settings?tab=logins");
    const tab = page.getByRole("tabpanel", { name: "Vault" });
    await tab.getByText("No contact information saved.").waitFor();
    await tab.getByRole("button", { name: "Add contact" }).click();
    const form = tab.getByRole("form", { name: "New contact" });
    await form.getByLabel("Contact label").fill("Practice");
    expect(await form.getByRole("button", { name: "Save contact" }).isDisabled()).toBe(true);
    await form.getByLabel("Phone").fill(" 0161 000 0000 ");
    await form.getByRole("button", { name: "Save contact" }).click();
    await tab.getByText("Practice", { exact: true }).waitFor();
    expect(service.contacts[0].values).toEqual({ phone: "0161 000 0000" });

    await tab.getByRole("button", { name: "Edit Practice" }).click();
    const edit = tab.getByRole("form", { name: "Edit contact" });
    expect(await edit.getByLabel("Phone").inputValue()).toBe("0161 000 0000");
    service.contacts[0].version = 2; // another window saved meanwhile
    await edit.getByLabel("City").fill("Leeds");
    await edit.getByRole("button", { name: "Save contact" }).click();
    await tab
      .getByText("Saving could not be confirmed, or this contact changed in another window. Reload and inspect it before saving again.")
      .waitFor();
    expect(service.contacts[0].values).toEqual({ phone: "0161 000 0000" });
    await tab.getByRole("button", { name: "Reload contacts" }).waitFor();
  });
});

describe("knowledge", () => {
  it("UploadsAllowedFilesOfABatchAndListsTheProblemsOfTheOthers", async () => {
    const user = service.addUser({ email: "ada@clinic.test", password: "pw" });
    await signIn(service.issueToken(user.id));
    await page.goto(service.origin + "/settings?tab=knowledge");
    const tab = page.getByRole("tabpanel", { name: "Knowledge" });
    await tab.getByText(".pdf .docx .md .txt · up to 10.0 MB each · 0 of 10 used").waitFor();
    await tab.getByLabel("Team documents").setInputFiles([
      { name: "Referrals.md", mimeType: "text/markdown", buffer: Buffer.from("# Referral pathway") },
      { name: "empty.txt", mimeType: "text/plain", buffer: Buffer.alloc(0) },
      { name: "rota.xlsx", mimeType: "application/octet-stream", buffer: Buffer.from("x") },
      { name: "Prescribing.txt", mimeType: "text/plain", buffer: Buffer.from("Repeat prescriptions") },
    ]);
    const problems = tab.getByRole("list", { name: "Upload problems" });
    await problems.getByText("empty.txt: the file is empty.").waitFor();
    await problems.getByText("rota.xlsx: unsupported type. Use .pdf, .docx, .md, .txt.").waitFor();
    expect(service.documents.map((d) => d.title)).toEqual(["Referrals.md", "Prescribing.txt"]);
    await tab.getByText("Referrals.md", { exact: true }).waitFor();
    await tab.getByText("Waiting to be read…").first().waitFor();
    await tab.getByText(".pdf .docx .md .txt · up to 10.0 MB each · 2 of 10 used").waitFor();
  });
});

describe("integrations", () => {
  it("ConnectsADesktopAppByScreenControlAndAnEhrByItsApi", async () => {
    const user = service.addUser({ email: "ada@clinic.test", password: "pw" });
    await signIn(service.issueToken(user.id));
    await page.goto(service.origin + "/settings?tab=integrations");
    const tab = page.getByRole("tabpanel", { name: "Integrations" });
    await tab.getByText("No applications connected yet — pick one above to get started.").waitFor();

    await tab.getByRole("combobox", { name: "Application" }).selectOption("emis_web");
    await tab.getByText("Desktop application — Quorval drives it on your machine, so there is no URL to enter.").waitFor();
    expect(await tab.getByRole("radio", { name: /Direct API/ }).isDisabled()).toBe(true);
    await tab.getByLabel("Knowledge base URLs (optional, one per line)").fill("https://help.emis.test/recalls\nhttps://help.emis.test/missing");
    await tab.getByRole("button", { name: "Connect", exact: true }).click();
    await tab.getByText("Knowledge ingest results").waitFor();
    await tab.getByText("Not found (404)").waitFor();
    const first = service.requests.find((r) => r.method === "POST" && r.path === "/integrations")!;
    expect(first.body).toEqual({ vendor: "emis_web", knowledge_urls: ["https://help.emis.test/recalls", "https://help.emis.test/missing"] });
    await tab.getByText("Screen control · desktop app, driven on your machine").waitFor();

    await tab.getByRole("combobox", { name: "Application" }).selectOption("quorval_ehr");
    await tab.getByLabel("FHIR base URL").fill(" https://fhir.clinic.test/r4 ");
    await tab.getByLabel("API key").fill("qk_live_secret_1234");
    await tab.getByRole("button", { name: "Connect", exact: true }).click();
    await tab.getByText("Direct API · reads the record straight from the EHR").waitFor();
    expect(service.apiKeys.size).toBe(1);

    // The saved key is never shown again, only its hint.
    await tab.getByRole("button", { name: /#quorval-ehr/ }).click();
    await tab.getByText("…1234").waitFor();
    expect(await tab.textContent()).not.toContain("qk_live_secret");
    await tab.getByRole("button", { name: "Revoke" }).click();
    await tab.getByText("URL saved — now paste the API key from your EHR so Quorval can connect.").waitFor();
    expect(service.apiKeys.size).toBe(0);
  });
});

describe("guided tour", () => {
  it("ShowsTheTeamTourOnceWithTheStepsWhoseAnchorsExistAndReplaysItOnRequest", async () => {
    const user = service.addUser({ email: "ada@clinic.test", password: "pw" });
    await signIn(service.issueToken(user.id));
    // The routines list answers well after the tour's start delay, as on a busy machine: its link in
    // the rail, and so its step, come late.
    let release = () => {};
    const held = new Promise<void>((r) => (release = r));
    service.before = async (req, _res, url) => {
      if (req.method === "GET" && url.pathname === "/api/v1/routines") await held;
      return false;
    };
    const card = page.getByRole("dialog", { name: "Everything in Plavex" });
    try {
      await page.goto(service.origin + "/plavex");
      await page.getByRole("complementary", { name: "Plavex" }).waitFor();
      await new Promise((r) => setTimeout(r, 1500));
    } finally {
      release();
      service.before = undefined;
    }
    // The rail holds the anchor of every step; the last step has none.
    await card.getByText("Step 1 of 7").waitFor();
    await card.getByRole("button", { name: "Skip tour" }).click();
    await card.waitFor({ state: "detached" });
    const record = await page.evaluate((id) => JSON.parse(localStorage.getItem(`quorval:tour:team:${id}`) ?? "null"), user.id);
    expect(record).toMatchObject({ status: "dismissed", seen: [] });

    await page.reload();
    await page.getByRole("navigation", { name: "Main navigation" }).waitFor();
    await new Promise((r) => setTimeout(r, 1200));
    expect(await page.getByRole("dialog", { name: "Everything in Plavex" }).count()).toBe(0);

    await page.keyboard.press("Control+K");
    await page.getByRole("dialog").getByRole("textbox").fill("Plavex tour");
    await page.keyboard.press("Enter");
    for (const title of ["Add a teammate", "Needs you", "Routines", "Team map", "Find anything"]) {
      await page.getByRole("dialog").getByRole("button", { name: "Next" }).click();
      await page.getByRole("dialog", { name: title }).waitFor();
    }
    await page.getByRole("dialog", { name: "Find anything" }).getByText("Press Ctrl+K to search and jump anywhere.").waitFor();
    await page.getByRole("dialog").getByRole("button", { name: "Next" }).click();
    const last = page.getByRole("dialog", { name: "You're set" });
    await last.getByText("Step 7 of 7").waitFor();
    expect(await last.getByRole("button", { name: "Skip tour" }).count()).toBe(0);
    await last.getByRole("button", { name: "Done" }).click();
    await last.waitFor({ state: "detached" });
    const done = await page.evaluate((id) => JSON.parse(localStorage.getItem(`quorval:tour:team:${id}`) ?? "null"), user.id);
    expect(done.status).toBe("done");
  });

  it("WaitsWhileATaskIsBeingWrittenAndEndsWhenTheClinicianLeavesHomeForOne", async () => {
    const user = service.addUser({ email: "ada@clinic.test", password: "pw" });
    await signIn(service.issueToken(user.id));
    await page.setViewportSize({ width: 800, height: 600 });
    await page.goto(service.origin + "/plavex");
    const task = page.getByLabel("What should Quorval do?");
    await task.fill("Chase the overdue bloods");
    await page.getByRole("complementary", { name: "Plavex" }).waitFor();
    // Well past the tour's start: it holds back while the task is being written.
    await new Promise((r) => setTimeout(r, 1500));
    const card = page.getByRole("dialog", { name: "Everything in Plavex" });
    expect(await card.count()).toBe(0);

    await task.fill("");
    await card.getByText("Step 1 of 7").waitFor();
    // Leaving home for a task ends it: it never lies over the work just opened.
    await page.getByRole("navigation", { name: "Plavex rail" }).getByRole("link", { name: /Needs you/ }).click();
    await eventually(() => new URL(page.url()).pathname !== "/plavex", 5000, "leaving home");
    await card.waitFor({ state: "detached" });
    expect(await page.getByRole("dialog").count()).toBe(0);
  });
});
