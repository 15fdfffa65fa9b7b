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
      await eventually(() => desktop.calls.some((c) => c.command.includes("open") && JSON.stringify(c.args).includes(authorize.state)), 5000, "the browser to open");
      // The page waits for the redirect only after the browser opened.
      await eventually(() => desktop.calls.some((c) => c.command === "oauth_wait_redirect"), 5000, "the wait for the redirect");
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
