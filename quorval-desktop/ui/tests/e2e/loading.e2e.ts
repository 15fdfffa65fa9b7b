import type { Page } from "playwright-core";
import { beforeEach, describe, expect, it } from "vitest";
import { e2eSuite } from "./harness";
import type { ServiceStandIn } from "./standIn";

let service: ServiceStandIn;
let page: Page;

const suite = e2eSuite();
beforeEach(async () => {
  ({ service, page } = suite);
});

const scripts = (p: Page) =>
  p.evaluate(() =>
    performance
      .getEntriesByType("resource")
      .map((e) => new URL(e.name).pathname)
      .filter((path) => path.endsWith(".js")),
  );

// The first screen must not wait for the code of every other screen.
describe("screens load on first use", () => {
  it("SignInParsesNoScreenScriptAndTheScribeScreenFetchesItsOwnAfterSignIn", async () => {
    service.addUser({ email: "ada@clinic.test", password: "pw" });
    await page.goto(service.origin + "/scribe");
    await page.getByRole("heading", { name: "Welcome back" }).waitFor();
    const atSignIn = await scripts(page);
    expect(atSignIn.filter((s) => /\/(ScribePage|PatientsPage|SettingsPage|ChatPage)-/.test(s))).toEqual([]);
    await page.getByLabel("Work email").fill("ada@clinic.test");
    await page.getByLabel("Password", { exact: true }).fill("pw");
    await page.getByRole("button", { name: "Sign in securely" }).click();
    await page.getByRole("navigation", { name: "Main navigation" }).waitFor();
    await expect.poll(async () => (await scripts(page)).some((s) => /\/ScribePage-/.test(s)), { timeout: 10000 }).toBe(true);
    expect((await scripts(page)).some((s) => /\/SettingsPage-/.test(s))).toBe(false);
  });
});
