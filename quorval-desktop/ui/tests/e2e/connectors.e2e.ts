import type { Page } from "playwright-core";
import { beforeAll, beforeEach, describe, expect, it } from "vitest";
import { ConnectorsArea } from "./areas/connectors";
import { eventually, e2eSuite, seedSession, desktopStandIn } from "./harness";
import type { ServiceStandIn } from "./standIn";

let service: ServiceStandIn;
let page: Page;
let area: ConnectorsArea;

const suite = e2eSuite();
beforeAll(() => {
  area = suite.service.use(new ConnectorsArea());
});
beforeEach(() => {
  ({ service, page } = suite);
});


const requests = (method: string, path: string) => service.requests.filter((r) => r.method === method && r.path === path);

describe("connectors", () => {
  it("ConnectsAnAppThroughThisComputersRedirectAndRefusesARedirectFromAnotherAttempt", async () => {
    const user = service.addUser({ email: "ada@clinic.test", password: "pw" });
    const desktop = desktopStandIn(service, "ada@clinic.test");
    await desktop.attach(page);
    desktop.credentials.session_token = service.issueToken(user.id);
    area.apps = [
      { id: "drive", name: "Drive", vendor: "Google", category: "files", auth: "oauth", status: "available", levels: [{ id: "read", label: "Read only", scopes: ["drive.readonly"] }] },
      { id: "box", name: "Box", vendor: "Box", category: "files", auth: "oauth", status: "available" },
      { id: "bnf", name: "Formulary", vendor: "NICE", category: "ref", auth: "none", status: "off" },
    ];
    let release: (value: { code: string; state: string }) => void = () => undefined;
    desktop.handlers.set("oauth_start", () => 47001);
    desktop.handlers.set("oauth_cancel", () => null);
    desktop.handlers.set("oauth_wait_redirect", () => new Promise((resolve) => (release = resolve)));
    desktop.handlers.set("plugin:opener|open_url", () => null);
    try {
      await page.goto(service.origin + "/plavex/connectors");
      await page.getByText("Connect your apps, files and reference tools to Plavex.").waitFor();
      await page.getByRole("region", { name: "Files" }).getByText("Drive").waitFor();
      await page.getByLabel("Search connections").fill("zzz");
      await page.getByText("No apps match “zzz”.").waitFor();
      await page.getByRole("button", { name: "Clear filters" }).click();

      await page.getByRole("button", { name: /^Drive/ }).click();
      expect(new URL(page.url()).searchParams.get("app")).toBe("drive");
      const detail = page.getByRole("dialog", { name: "Drive" });
      await detail.getByRole("button", { name: "Connect" }).click();
      await page.getByText("Finish signing in to Google in your browser…").waitFor();
      const authorize = area.authorizations.at(-1)!;
      expect(authorize.body).toEqual({ level: "read", redirect_uri: "http://127.0.0.1:47001" });
      // The desktop's wait starts the browser on the consent page and takes only this attempt's state.
      await eventually(
        () => desktop.calls.some((c) => c.command === "oauth_wait_redirect" && JSON.stringify(c.args) === JSON.stringify({ state: authorize.state, consentUrl: `https://vendor.test/oauth?state=${authorize.state}` })),
        5000,
        "the wait for the redirect",
      );
      release({ code: "code-1", state: authorize.state });
      await detail.getByText("Drive is connected.").waitFor();
      expect(requests("POST", "/connections/drive/callback").map((r) => r.body)).toEqual([{ code: "code-1", state: authorize.state }]);
      await detail.getByText("Signed in as ada@clinic.test").waitFor();

      await detail.getByRole("button", { name: "Close" }).click();
      await page.getByRole("button", { name: /^Box/ }).click();
      const box = page.getByRole("dialog", { name: "Box" });
      await box.getByRole("button", { name: "Connect" }).click();
      await page.getByText("Finish signing in to Box in your browser…").waitFor();
      await eventually(() => desktop.calls.filter((c) => c.command === "oauth_wait_redirect").length === 2, 5000, "the second wait");
      release({ code: "code-2", state: "st-from-another-tab" });
      await box.getByText("That sign-in belongs to a different attempt. Connect again to start a fresh one.").waitFor();
      expect(requests("POST", "/connections/box/callback")).toHaveLength(0);
    } finally {
      await desktop.close();
    }
  });

  it("AddsAnMcpServerWithItsSecretAndSavesOnlyTheChangedToolClasses", async () => {
    const user = service.addUser({ email: "ada@clinic.test", password: "pw" });
    await seedSession(page, service.issueToken(user.id));
    await page.goto(service.origin + "/plavex/connectors");
    await page.getByRole("tab", { name: "Workspace & sign-ins" }).click();

    const chrome = page.getByLabel("Chrome", { exact: true });
    await chrome.getByText("Open Quorval desktop to use your signed-in Chrome tabs.").waitFor();
    await chrome.getByText("Not set up").waitFor();
    await chrome.getByRole("button", { name: "Choose websites" }).click();
    await chrome.getByText("Open the Quorval desktop app to manage the websites Chrome may use.").waitFor();

    const form = page.getByRole("form", { name: "Add a server" });
    await form.getByLabel("Server name").fill("Pathology lab");
    await form.getByLabel("Address").fill("http://lab.test/mcp");
    await form.getByRole("button", { name: "Add server" }).click();
    await form.getByText("Use an https address — the connector's secret travels with every request.").waitFor();
    await form.getByLabel("Address").fill("https://lab.test/mcp");
    await form.getByLabel("API key").fill("sk-lab-0000-7788");
    await form.getByRole("button", { name: "Add server" }).click();

    const card = page.getByRole("listitem", { name: "Pathology lab" });
    await card.getByText("API key saved …7788").waitFor();
    await card.getByText("Connected", { exact: true }).waitFor();
    expect(requests("POST", "/connectors")[0].body).toEqual({ name: "Pathology lab", url: "https://lab.test/mcp", auth_kind: "bearer", auth_header: null });
    expect(area.secrets.get("mcp1") ?? [...area.secrets.values()][0]).toBe("sk-lab-0000-7788");
    expect(JSON.stringify(await page.evaluate(() => ({ ...localStorage })))).not.toContain("sk-lab");

    const save = card.getByRole("button", { name: "Save tool settings" });
    await card.getByText("The server says it only reads data.").waitFor();
    expect(await save.isDisabled()).toBe(true);
    await card.getByLabel("What Order a test does").selectOption("clinical_write");
    await save.click();
    await card.getByText("Saved.").waitFor();
    const put = requests("PUT", `/connectors/${String(area.servers[0].id)}/tool-policies`);
    expect(put.map((r) => r.body)).toEqual([{ policies: { order_test: "clinical_write" } }]);
    await eventually(async () => save.isDisabled(), 5000, "Save to disable again");
  });

  it("RetriesOrDismissesUndeliveredMessagesAndUnlinksTheUsersOwnAccount", async () => {
    const user = service.addUser({ email: "ada@clinic.test", password: "pw" });
    await seedSession(page, service.issueToken(user.id));
    area.channels = [
      {
        id: "ch1",
        kind: "slack",
        label: "Slack",
        status: "active",
        workspace: { name: "Riverside Clinic" },
        has_credentials: true,
        secret_hint: "9f2a",
        me: { linked: true },
        links: [{ user_id: user.id, name: "Ada" }],
        attention: { quarantined: 1, failed_today: 1 },
      },
    ];
    area.deliveries = [
      { id: "d1", kind: "reply", status: "quarantined", preview: "Your results are ready.", created_at: "2026-03-01T09:00:00Z" },
      { id: "d2", kind: "approval", status: "failed", last_error: "channel_not_found", created_at: "2026-03-01T10:00:00Z" },
    ];
    await page.goto(service.origin + "/plavex/connectors");
    await page.getByRole("tab", { name: "Workspace & sign-ins" }).click();

    const slack = page.getByLabel("Slack", { exact: true });
    await slack.getByText("1 message may not have arrived · 1 not sent today").waitFor();
    const log = slack.getByLabel("Delivery log");
    const unknown = log.getByRole("listitem", { name: "Reply · Outcome unknown" });
    const failed = log.getByRole("listitem", { name: "Approval notice · Not sent" });
    await failed.getByText("channel_not_found").waitFor();
    expect(requests("GET", "/channels/ch1/deliveries")).toHaveLength(2);

    // A message that may already have arrived is sent again only after the user accepts a possible duplicate.
    await unknown.getByRole("button", { name: "Send again" }).click();
    const ask = unknown.getByRole("alertdialog", { name: "Send it again?" });
    await ask.getByText("It may already have been shown — sending it again can show it twice.").waitFor();
    expect(requests("POST", "/channels/ch1/deliveries/d1/resend")).toHaveLength(0);
    await ask.getByRole("button", { name: "Send again" }).click();
    await log.getByText("Sending it again.").waitFor();
    expect(requests("POST", "/channels/ch1/deliveries/d1/resend")).toHaveLength(1);
    await eventually(async () => (await unknown.count()) === 0, 5000, "the resent message to leave the log");

    await failed.getByRole("button", { name: "Dismiss" }).click();
    await log.getByText("Dismissed.").waitFor();
    expect(requests("POST", "/channels/ch1/deliveries/d2/dismiss")).toHaveLength(1);
    expect(area.deliveries.map((d) => d.status)).toEqual(["queued", "cancelled"]);

    await slack.getByText("Your account is linked in Slack.").waitFor();
    await slack.getByRole("button", { name: "Unlink my account" }).click();
    await eventually(async () => (await slack.getByText("Your account is linked in Slack.").count()) === 0, 5000, "the own link to end");
    expect(requests("DELETE", "/channels/ch1/link")).toHaveLength(1);
  });

  it("RefreshesAConnectedAppAndLeavesABrowserOnlySignInForLater", async () => {
    const user = service.addUser({ email: "ada@clinic.test", password: "pw" });
    await seedSession(page, service.issueToken(user.id));
    area.apps = [
      { id: "drive", name: "Drive", vendor: "Google", category: "files", auth: "oauth", status: "reconnect", connection: { level: "read", last_error: "Token expired" } },
      { id: "box", name: "Box", vendor: "Box", category: "files", auth: "oauth", status: "available" },
    ];
    await page.goto(service.origin + "/plavex/connectors?app=drive");
    const drive = page.getByRole("dialog", { name: "Drive" });
    await drive.getByText("Token expired").waitFor();
    await drive.getByRole("button", { name: "Refresh" }).click();
    await drive.getByText("Drive is up to date.").waitFor();
    expect(requests("POST", "/connections/drive/refresh")).toHaveLength(1);
    await drive.getByText("Google · Connected").waitFor();
    await drive.getByRole("button", { name: "Close" }).click();

    await page.getByRole("button", { name: /^Box/ }).click();
    const box = page.getByRole("dialog", { name: "Box" });
    await box.getByRole("button", { name: "Connect" }).click();
    await box.getByText("Connecting this app needs the Quorval desktop app — sign in there, then it works here too.").waitFor();
    // Outside the desktop another go cannot work, so only leaving it for later is offered.
    expect(await box.getByRole("button", { name: "Try again" }).count()).toBe(0);
    expect(requests("POST", "/connections/box/authorize")).toHaveLength(0);
    await box.getByRole("button", { name: "Sign in later" }).click();
    await eventually(async () => (await box.count()) === 0, 5000, "the app to close");
    expect(new URL(page.url()).searchParams.get("app")).toBeNull();
  });
});

describe("connectors · chat channels", () => {
  it("ConnectsSlackChecksItSendsATestTurnsItOffAndDisconnects", async () => {
    const user = service.addUser({ email: "ada@clinic.test", password: "pw" });
    await seedSession(page, service.issueToken(user.id));
    await page.goto(service.origin + "/plavex/connectors");
    await page.getByRole("tab", { name: "Workspace & sign-ins" }).click();
    const slack = page.getByLabel("Slack", { exact: true });
    await slack.getByText("Not connected").waitFor();
    await slack.getByRole("button", { name: "Connect Slack" }).click();
    const form = slack.getByRole("form", { name: "Connect Slack" });
    await form.getByText(/message\.im/).waitFor();
    const token = form.getByLabel("Bot token");
    expect(await token.getAttribute("type")).toBe("password");

    // Checked on this computer before anything is sent.
    await form.getByRole("button", { name: "Connect and check" }).click();
    await slack.getByText("Paste the bot token.").waitFor();
    await token.fill("xoxp-user-token");
    await form.getByRole("button", { name: "Connect and check" }).click();
    await slack.getByText("A Slack bot token begins with “xoxb-”.").waitFor();
    expect(requests("POST", "/channels")).toHaveLength(0);

    // Slack refuses the first token: the channel it made is kept, and the next go saves into it.
    area.credentialOutcome = "invalid_auth";
    await token.fill(" xoxb-111-first ");
    await form.getByRole("button", { name: "Connect and check" }).click();
    await slack.getByText("Slack refused those credentials (invalid_auth).").waitFor();
    await form.getByRole("button", { name: "Save and check" }).waitFor();
    await token.fill("xoxb-222-second");
    await form.getByRole("button", { name: "Save and check" }).click();
    await slack.getByText("Riverside Clinic").waitFor();
    expect(requests("POST", "/channels").map((r) => r.body)).toEqual([{ kind: "slack" }]);
    expect(area.channels).toHaveLength(1);
    expect(requests("POST", "/channels/chan1/credentials").map((r) => r.body)).toEqual([
      { credentials: { bot_token: "xoxb-111-first" } },
      { credentials: { bot_token: "xoxb-222-second" } },
    ]);
    expect(requests("POST", "/channels/chan1/verify")).toHaveLength(1);
    await slack.getByText("Credentials saved …cond").waitFor();
    expect(await slack.getByLabel("Request URL (Event Subscriptions)").inputValue()).toBe(`${service.origin}/api/v1/channels/hooks/slack-1`);
    expect(await form.count()).toBe(0);

    await slack.getByRole("button", { name: "Send me a test" }).click();
    await slack.getByText("Test sent — check Slack.").waitFor();
    area.testOutcome = "queued";
    await slack.getByRole("button", { name: "Send me a test" }).click();
    await slack.getByText("Slack asked us to wait; the test goes out shortly.").waitFor();
    expect(requests("POST", "/channels/chan1/test")).toHaveLength(2);

    // The token was revoked in Slack: Check again shows it, and clears it once fixed.
    area.verifyOutcome = "Slack says this token was revoked.";
    await slack.getByRole("button", { name: "Check again" }).click();
    await slack.getByText("Slack says this token was revoked.").waitFor();
    area.verifyOutcome = "ok";
    await slack.getByRole("button", { name: "Check again" }).click();
    await eventually(async () => (await slack.getByText("Slack says this token was revoked.").count()) === 0, 5000, "the error cleared");
    expect(requests("POST", "/channels/chan1/verify")).toHaveLength(3);

    await slack.getByRole("button", { name: "Turn off" }).click();
    await slack.getByRole("button", { name: "Turn on" }).waitFor();
    expect(requests("PATCH", "/channels/chan1").map((r) => r.body)).toEqual([{ enabled: false }]);

    await slack.getByRole("button", { name: "Disconnect" }).click();
    const ask = slack.getByRole("alertdialog", { name: "Disconnect Slack?" });
    await ask.getByText("Disconnect Slack? Teammates stop answering there straight away, everyone's link ends and the credentials are deleted.").waitFor();
    expect(requests("DELETE", "/channels/chan1")).toHaveLength(0);
    await ask.getByRole("button", { name: "Disconnect" }).click();
    await slack.getByRole("button", { name: "Connect Slack" }).waitFor();
    expect(requests("DELETE", "/channels/chan1")).toHaveLength(1);
  });
});

describe("connectors · catalogue filters and clinic settings", () => {
  const apps = () => [
    { id: "drive", name: "Drive", vendor: "Google", description: "Team files", category: "files", auth: "oauth", status: "connected", clinic_enabled: true },
    { id: "bnf", name: "BNF", vendor: "NICE", description: "Drug reference", category: "ref", auth: "none", status: "on" },
    { id: "box", name: "Box", vendor: "Box", description: "Files", category: "files", auth: "oauth", status: "available" },
    { id: "cks", name: "CKS", vendor: "NICE", description: "Clinical summaries", category: "ref", auth: "oauth", status: "admin_setup" },
  ];
  const names = async () => (await page.locator(".cx-app-list .cx-app strong").allTextContents()).sort();

  it("FiltersToReadyToUseAppsAndClearsTheFilters", async () => {
    const user = service.addUser({ email: "ada@clinic.test", password: "pw" });
    await seedSession(page, service.issueToken(user.id));
    area.apps = apps();
    await page.goto(service.origin + "/plavex/connectors");
    await page.getByRole("button", { name: /^Box/ }).waitFor();
    expect(await names()).toEqual(["BNF", "Box", "CKS", "Drive"]);
    await page.getByRole("checkbox", { name: "Ready to use" }).check();
    await eventually(async () => (await names()).join() === "BNF,Drive", 5000, "only usable apps");
    await page.getByRole("combobox", { name: "Category" }).selectOption("files");
    await eventually(async () => (await names()).join() === "Drive", 5000, "usable files apps");
    await page.getByRole("textbox", { name: "Search connections" }).fill("box");
    await page.getByText("No apps match “box”.").waitFor();
    await page.getByRole("textbox", { name: "Search connections" }).fill("");
    await page.getByRole("combobox", { name: "Category" }).selectOption("ref");
    await page.getByRole("checkbox", { name: "Ready to use" }).uncheck();
    await eventually(async () => (await names()).join() === "BNF,CKS", 5000, "reference apps");
    await page.getByRole("checkbox", { name: "Ready to use" }).check();
    await page.getByRole("textbox", { name: "Search connections" }).fill("summaries");
    await page.getByText("No apps match “summaries”.").waitFor();
    await page.getByRole("button", { name: "Add a custom MCP server" }).waitFor();
    await page.getByRole("button", { name: "Clear filters" }).click();
    await eventually(async () => (await names()).join() === "BNF,Box,CKS,Drive", 5000, "every app back");
    expect(await page.getByRole("checkbox", { name: "Ready to use" }).isChecked()).toBe(false);
    expect(await page.getByRole("button", { name: "Clear filters" }).count()).toBe(0);
  });

  it("TurnsAnAppOffForTheClinicFromItsClinicSettings", async () => {
    const user = service.addUser({ email: "ada@clinic.test", password: "pw" });
    await seedSession(page, service.issueToken(user.id));
    area.apps = apps();
    await page.goto(service.origin + "/plavex/connectors?app=drive");
    const drive = page.getByRole("dialog", { name: "Drive" });
    await drive.getByRole("heading", { name: "Clinic settings" }).waitFor();
    const offer = drive.getByRole("checkbox", { name: "Offer Drive to the clinic" });
    expect(await offer.isChecked()).toBe(true);
    // The box follows the service: it turns off once the change is stored.
    await offer.click();
    await eventually(async () => !(await offer.isChecked()) && area.apps[0].clinic_enabled === false, 5000, "the clinic setting off");
    expect(requests("PUT", "/connections/drive/clinic").map((r) => r.body)).toEqual([{ enabled: false }]);
    // It stays off after the catalogue is read again.
    await page.reload();
    await drive.getByRole("heading", { name: "Clinic settings" }).waitFor();
    expect(await drive.getByRole("checkbox", { name: "Offer Drive to the clinic" }).isChecked()).toBe(false);

    area.canManage = false;
    await page.reload();
    await drive.getByText("Google · Connected").waitFor();
    expect(await drive.getByRole("heading", { name: "Clinic settings" }).count()).toBe(0);
  });
});
