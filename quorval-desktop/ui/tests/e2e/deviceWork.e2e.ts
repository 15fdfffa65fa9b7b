import type { Page } from "playwright-core";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { DesktopStandIn } from "./desktopStandIn";
import { eventually, e2eSuite, desktopStandIn } from "./harness";
import type { ServiceStandIn, StandInUser } from "./standIn";

let service: ServiceStandIn;
let page: Page;
let desktop: DesktopStandIn;

const suite = e2eSuite();
beforeEach(async () => {
  ({ service, page } = suite);
  desktop = desktopStandIn(service, "gmail.user@clinic.test");
  await desktop.attach(page);
});
afterEach(async () => {
  await desktop.close();
});

/** The desktop program holds a session for `user` in its credential store. */
function signedIn(user: StandInUser) {
  desktop.credentials.session_token = service.issueToken(user.id);
}

const callsOf = (command: string) => desktop.calls.filter((c) => c.command === command);

async function waitForRegistration() {
  await eventually(() => callsOf("worker_set_credential").length === 1, 10000, "the device credential");
}

describe("device work", () => {
  it("RegistersThisComputerAfterSignInAndControlsItFromTheRail", async () => {
    const user = service.addUser({ email: "ada@clinic.test", password: "pw" });
    signedIn(user);
    desktop.nextFolder = "Referrals";
    await page.goto(service.origin + "/plavex");
    await waitForRegistration();

    const post = service.requests.find((r) => r.method === "POST" && r.path === "/devices")!;
    expect(post.body).toEqual({ name: "Ada's computer", platform: "linux", app_version: "1.4.0" });
    const [device] = [...service.devices.values()];
    expect(callsOf("worker_set_credential")[0].args).toEqual({
      baseUrl: service.origin + "/api/v1",
      deviceId: device.id,
      deviceToken: `qdt_${device.id}_${"x".repeat(32)}`,
      userId: user.id,
    });
    // The device token goes to the desktop only: never into the page's logs or its stores.
    expect(JSON.stringify(desktop.logs) + JSON.stringify(desktop.appData)).not.toContain("qdt_");

    const chip = page.getByRole("button", { name: "This computer: Needs Chrome Open Chrome with the Quorval extension to work on websites" });
    await chip.click();
    const panel = page.getByRole("dialog", { name: "This computer" });
    await panel.getByText("Ada's computer", { exact: true }).waitFor();
    await panel.getByText("Reading documents in shared folders").waitFor();
    await panel.getByText("Open Chrome with the Quorval extension so teammates can work on websites.").waitFor();
    await panel.getByText("Nothing running.").waitFor();

    await panel.getByRole("button", { name: "Share a folder…" }).click();
    await panel.getByText("Referrals", { exact: true }).waitFor();
    await panel.getByRole("button", { name: "Pause" }).click();
    await panel.getByText("Paused · Taking no new work").waitFor();
    await panel.getByRole("button", { name: "Resume" }).click();
    await panel.getByRole("button", { name: "Pause" }).waitFor();

    await panel.getByRole("button", { name: "Stop all" }).click();
    await panel.getByText("Stop all work on this computer?").waitFor();
    // Escape first closes the confirmation, and only then the panel.
    await page.keyboard.press("Escape");
    await panel.getByRole("button", { name: "Stop all" }).waitFor();
    await panel.getByRole("button", { name: "Stop all" }).click();
    await panel.getByRole("button", { name: "Stop everything" }).click();
    await panel.getByRole("button", { name: "Resume" }).waitFor();
    await panel.getByText("Paused · Taking no new work").waitFor();
    expect(callsOf("worker_emergency_stop")).toHaveLength(1);
    await page.keyboard.press("Escape");
    await panel.waitFor({ state: "detached" });

    // A later launch finds the computer registered and asks nothing of the service.
    await page.reload();
    await page.getByRole("navigation", { name: "Main navigation" }).waitFor();
    await eventually(() => callsOf("worker_status").length > 0, 5000, "a status read");
    expect(service.count("POST", "/devices")).toBe(1);
  });

  it("AsksForConsentAndPassesOnTheAnswerOrDropsTheCardWhenTheTaskEnds", async () => {
    const user = service.addUser({ email: "ada@clinic.test", password: "pw" });
    signedIn(user);
    await page.goto(service.origin + "/scribe");
    await waitForRegistration();

    desktop.consents.add("t1");
    await desktop.emit("worker://event", { kind: "consent_needed", task_id: "t1", bot_name: "Riley", app: "EMIS Web", estimate_s: 90 });
    const card = page.getByRole("alert").filter({ hasText: "Riley wants to use EMIS Web for ~2 min" });
    await card.getByText("Quorval will use EMIS Web on this computer while you watch. Stop it any time from the menu bar.").waitFor();
    await card.getByRole("button", { name: "Allow now" }).click();
    await card.waitFor({ state: "detached" });
    expect(callsOf("worker_operator_update").at(-1)!.args).toEqual({ taskId: "t1", decision: "allow" });

    // A refusal from the desktop keeps the card and lets the user try again.
    await desktop.emit("worker://event", { kind: "consent_needed", task_id: "t2", estimate_s: 30 });
    const second = page.getByRole("alert").filter({ hasText: "A teammate wants to use an app on this computer for under a minute" });
    await second.getByRole("button", { name: "Not now" }).click();
    await second.getByText("Quorval could not pass on your answer. Try again.").waitFor();
    expect(await second.getByRole("button", { name: "Not now" }).isEnabled()).toBe(true);

    await desktop.emit("worker://event", { kind: "task_finished", task_id: "t2", outcome: "cancelled" });
    await second.waitFor({ state: "detached" });
  });

  it("RenamesSetsPreferencesAndTurnsDeviceWorkOffAndOnInSettings", async () => {
    const user = service.addUser({ email: "ada@clinic.test", password: "pw" });
    signedIn(user);
    await page.goto(service.origin + "/settings?tab=device");
    await waitForRegistration();
    const tab = page.getByRole("tabpanel", { name: "This computer" });
    await tab.getByText("Needs Chrome · Open Chrome with the Quorval extension to work on websites").waitFor();

    const name = tab.getByLabel("Computer name");
    await eventually(async () => (await name.inputValue()) === "Ada's computer", 5000, "the device name");
    const save = tab.getByRole("button", { name: "Save" });
    expect(await save.isDisabled()).toBe(true);
    await name.fill("  ");
    await save.click();
    await tab.getByText("Give this computer a name your team will recognise.").waitFor();
    await name.fill(" Front desk PC ");
    await save.click();
    await tab.getByText("Saved.").waitFor();
    expect([...service.devices.values()][0].name).toBe("Front desk PC");
    await tab.getByText("Front desk PC", { exact: true }).waitFor();

    await tab.getByRole("switch", { name: "Notify me" }).click();
    await eventually(() => callsOf("worker_set_preferences").length === 1, 5000, "the preference change");
    expect(callsOf("worker_set_preferences")[0].args.preferences).toEqual({
      background_mode: false,
      autostart: false,
      notifications: false,
      notification_details: false,
      keep_awake: false,
    });
    const details = tab.getByRole("switch", { name: "Show details" });
    await eventually(() => details.isDisabled(), 5000, "details disabled");
    await tab.getByRole("switch", { name: "Notify me" }).click();
    await eventually(async () => (await tab.getByRole("switch", { name: "Notify me" }).getAttribute("aria-checked")) === "true");
    expect(await details.getAttribute("aria-checked")).toBe("false");

    await tab.getByRole("button", { name: "Sign out this computer" }).click();
    await tab.getByText("Sign this computer out of device work?").waitFor();
    await tab.getByRole("group", { name: "Sign out this computer" }).getByRole("button", { name: "Sign out this computer" }).click();
    await tab.getByText("Device work is off on this computer").waitFor();
    expect(service.devices.size).toBe(0);
    expect(desktop.appData[`device_work_off:${user.id}`]).toBe(true);
    expect(desktop.worker.state).toBe("signed_out");

    // Turned off stays off across launches…
    await page.reload();
    await page.getByRole("tabpanel", { name: "This computer" }).getByText("Device work is off on this computer").waitFor();
    expect(service.count("POST", "/devices")).toBe(1);
    // …until the user turns it on again.
    await page.getByRole("button", { name: "Turn on device work" }).click();
    await page.getByRole("tabpanel", { name: "This computer" }).getByLabel("Computer name").waitFor();
    expect(service.count("POST", "/devices")).toBe(2);
    expect(desktop.appData).not.toHaveProperty(`device_work_off:${user.id}`);
  });

  it("SignsInWithoutDeviceWorkWhenTheServiceOffersNoneAndSaysSoWhenAsked", async () => {
    service.overrides.set("POST /devices", { status: 404, body: { detail: "Not Found" } });
    const user = service.addUser({ email: "ada@clinic.test", password: "pw" });
    signedIn(user);
    await page.goto(service.origin + "/plavex");
    await page.getByRole("navigation", { name: "Main navigation" }).waitFor();
    await eventually(() => service.count("POST", "/devices") === 1, 5000, "the registration attempt");
    const chip = page.getByRole("button", { name: /^This computer: Needs sign-in/ });
    await chip.click();
    await page.getByRole("button", { name: "Set up this computer", exact: true }).click();
    await page.getByText("Device work is not available from this server.").waitFor();
    expect(callsOf("worker_set_credential")).toHaveLength(0);
    // This service has no desktop task stream either; that warning is the watcher's own.
    expect(desktop.logs.filter((l) => l.level === "warn" && !l.message.startsWith("Desktop task connection: "))).toEqual([]);
  });
});

describe("updates", () => {
  it("DrainsInstallsAndRestartsFromTheSidebar", async () => {
    const user = service.addUser({ email: "ada@clinic.test", password: "pw" });
    signedIn(user);
    desktop.update = { version: "1.5.0", body: "Faster notes" };
    await page.goto(service.origin + "/scribe");
    const control = page.getByTestId("update-control");
    await control.getByText("A new version is here ✨").waitFor();
    await control.getByText("v1.5.0 is ready to install").waitFor();

    desktop.install = { events: [{ event: "Started", data: { contentLength: 100 } }, { event: "Progress", data: { chunkLength: 40 } }], error: "The update's signature did not verify." };
    await control.getByRole("button", { name: "Update now" }).click();
    await control.getByText("Update didn’t finish").waitFor();
    await control.getByText("The update's signature did not verify.").waitFor();
    expect(callsOf("worker_drain")[0].args).toEqual({ timeoutMs: 30000 });

    desktop.install = { events: [{ event: "Started", data: { contentLength: 100 } }, { event: "Progress", data: { chunkLength: 100 } }, { event: "Finished" }] };
    await control.getByRole("button", { name: "Try again" }).click();
    await control.getByText("All set — restart to finish").waitFor();
    expect(callsOf("plugin:updater|check")).toHaveLength(1);
    expect(callsOf("worker_drain")).toHaveLength(2);
    await control.getByRole("button", { name: "Restart now" }).click();
    await eventually(() => callsOf("plugin:process|restart").length === 1, 5000, "the restart");
  });

  it("ShowsTheRunningVersionAndOffersTheUpdateOnTheSignInScreen", async () => {
    await page.goto(service.origin + "/");
    await page.getByRole("heading", { name: "Welcome back" }).waitFor();
    expect(await page.getByTestId("update-pill").count()).toBe(0);

    desktop.update = { version: "1.5.0" };
    await page.reload();
    const pill = page.getByTestId("update-pill");
    await pill.getByText("Update available").waitFor();
    await pill.getByRole("button", { name: "Get it" }).click();
    await pill.getByText("Update ready · v1.5.0").waitFor();
    await pill.getByRole("button", { name: "Restart" }).click();
    await eventually(() => callsOf("plugin:process|restart").length === 1, 5000, "the restart");
  });
});
