import type { ServerResponse } from "node:http";
import type { Page } from "playwright-core";
import { beforeEach, describe, expect, it } from "vitest";
import { ConsultationsArea } from "./areas/consultations";
import { e2eSuite, eventually, seedSession } from "./harness";
import type { ServiceStandIn } from "./standIn";

let service: ServiceStandIn;
let page: Page;
let area: ConsultationsArea;

const suite = e2eSuite();
let installed: ConsultationsArea | undefined;
beforeEach(async () => {
  ({ service, page } = suite);
  installed ??= service.use(new ConsultationsArea());
  area = installed;
  area.reset();
});

async function signIn() {
  const user = service.addUser({ email: "ada@clinic.test", password: "pw" });
  const token = service.issueToken(user.id);
  await seedSession(page, token);
}

describe("patient directory", () => {
  it("ShowsUnknownFiguresWhileTheServiceHangsThenSaysSoAfter10sAndRetries", async () => {
    await signIn();
    area.addPatient({ full_name: "Grace Hopper", email: "grace@navy.test" });
    // The service takes the request and never answers it.
    const held: ServerResponse[] = [];
    let hanging = true;
    service.before = (_req, res, url) => {
      if (!hanging || url.pathname !== "/api/v1/patients") return false;
      held.push(res);
      return true;
    };
    try {
      await page.clock.install();
      await page.goto(service.origin + "/patients");
      await eventually(() => held.length > 0, 10000, "the held request");
      const figures = () => page.locator(".patients-stats strong").allTextContents();
      expect(await figures()).toEqual(["—", "—", "—"]);
      await page.getByLabel("Loading patients").waitFor();
      expect(await page.getByText("Still loading patients…").count()).toBe(0);

      await page.clock.fastForward(10_000);
      const slow = page.getByRole("status").filter({ hasText: "Still loading patients…" });
      await slow.waitFor();
      expect(await figures()).toEqual(["—", "—", "—"]);
      expect(await page.getByText("Build your patient directory").count()).toBe(0);

      hanging = false;
      await slow.getByRole("button", { name: "Retry" }).click();
      await page.getByRole("row", { name: /Grace Hopper/ }).waitFor();
      expect(await figures()).toEqual(["1", "0", "1"]);
      expect(await slow.count()).toBe(0);
    } finally {
      service.before = undefined;
      for (const res of held) res.destroy();
    }
  });

  it("ShowsAFailedLoadAsAnErrorWithRetryAndRecoversOnItsOwnWhenTheServiceComesBack", async () => {
    await signIn();
    area.addPatient({ full_name: "Grace Hopper" });
    await page.goto(service.origin + "/consultations");
    await page.getByRole("link", { name: "Patients" }).first().waitFor();

    await service.halt();
    try {
      await page.getByRole("link", { name: "Patients" }).first().click();
      const failure = page.getByRole("alert").filter({ hasText: "The patient directory could not be loaded." });
      await failure.waitFor();
      expect(await failure.textContent()).toContain("Quorval can’t reach the service right now.");
      await page.getByRole("status").getByText("Quorval can’t reach the service right now.", { exact: false }).waitFor();
      expect(await page.getByText("Build your patient directory").count()).toBe(0);
      expect(await page.getByText("Failed to fetch").count()).toBe(0);
      // Retry while it is still down fails again, as it should.
      await failure.getByRole("button", { name: "Retry" }).click();
      await failure.getByRole("button", { name: "Retry" }).waitFor();
    } finally {
      await service.restart();
    }
    // Nobody clicks anything: the banner's probe finds the service and the list loads.
    await page.getByRole("status").getByText("Connected again — the service can be reached.").waitFor();
    await page.getByRole("row", { name: /Grace Hopper/ }).waitFor();
    expect(await page.getByRole("alert").filter({ hasText: "could not be loaded" }).count()).toBe(0);
    await page.getByRole("status").filter({ hasText: "Connected again" }).waitFor({ state: "detached", timeout: 15000 });
  });

  it("SaysTheServiceIsUnavailableInASentenceAndLoadsOnceItAnswersAgain", async () => {
    await signIn();
    area.addPatient({ full_name: "Grace Hopper" });
    await page.goto(service.origin + "/consultations");
    await page.getByRole("link", { name: "Patients" }).first().waitFor();
    service.down = true;
    await page.getByRole("link", { name: "Patients" }).first().click();
    const failure = page.getByRole("alert").filter({ hasText: "The patient directory could not be loaded." });
    await failure.waitFor();
    expect(await page.getByText(/Request failed|Service Unavailable/).count()).toBe(0);
    service.down = false;
    await eventually(async () => (await page.getByRole("row", { name: /Grace Hopper/ }).count()) === 1, 15000, "the list after the outage");
  });

  it("AddsEditsAndDeletesAPatientWithTrimmedNamesAndALockedIdentifier", async () => {
    await signIn();
    await page.goto(service.origin + "/patients");
    await page.getByText("Build your patient directory").waitFor();
    await page.getByRole("button", { name: "Add first patient" }).click();

    const add = page.getByRole("dialog", { name: "Add a patient" });
    const save = add.getByRole("button", { name: "Save patient" });
    expect(await save.isDisabled()).toBe(true);
    await add.getByLabel("First name *").fill("  Ada ");
    await add.getByLabel("Last name").fill(" King Lovelace ");
    await add.getByLabel("NHS / patient number").fill(" 943 476 5919 ");
    await add.getByLabel("Gender").selectOption("Female");
    await save.click();
    await add.waitFor({ state: "detached" });
    expect(service.requests.find((r) => r.method === "POST" && r.path === "/patients")!.body).toEqual({
      full_name: "Ada King Lovelace",
      identifier: "943 476 5919",
      date_of_birth: null,
      gender: "Female",
      email: null,
    });
    const row = page.getByRole("row", { name: /Ada King Lovelace/ });
    await row.waitFor();
    expect(await row.textContent()).toContain("943 476 5919");

    await page.getByRole("button", { name: "Actions for Ada King Lovelace" }).click();
    await page.getByRole("menuitem", { name: "Edit patient" }).click();
    const edit = page.getByRole("dialog", { name: "Edit patient" });
    expect(await edit.getByLabel("First name *").inputValue()).toBe("Ada");
    expect(await edit.getByLabel("Last name").inputValue()).toBe("King Lovelace");
    expect(await edit.getByLabel("NHS / patient number (locked)").isDisabled()).toBe(true);
    await edit.getByLabel("Email").fill("ada@home.test");
    await edit.getByRole("button", { name: "Save changes" }).click();
    await edit.waitFor({ state: "detached" });
    const patch = service.requests.find((r) => r.method === "PATCH" && r.path.startsWith("/patients/"))!;
    expect(patch.body).toEqual({ full_name: "Ada King Lovelace", date_of_birth: null, gender: "Female", email: "ada@home.test" });
    await row.getByText("ada@home.test").first().waitFor();

    await page.getByRole("button", { name: "Actions for Ada King Lovelace" }).click();
    await page.getByRole("menuitem", { name: "Delete patient" }).click();
    const del = page.getByRole("dialog", { name: "Delete Ada King Lovelace?" });
    await del.getByRole("button", { name: "Delete patient" }).click();
    await page.getByText("Build your patient directory").waitFor();
    expect(area.patients).toEqual([]);
  });

  it("OpensTheDeleteDialogFromTheRowMenuByKeysAndLeavesThePageBehindOutOfTheAccessibilityTree", async () => {
    await signIn();
    area.addPatient({ full_name: "Grace Hopper", email: "grace@navy.test" });
    await page.goto(service.origin + "/patients");
    const trigger = page.getByRole("button", { name: "Actions for Grace Hopper" });
    await trigger.focus();
    const focused = () => page.evaluate(() => document.activeElement?.getAttribute("aria-label") ?? document.activeElement?.textContent?.trim());
    await page.keyboard.press("Enter");
    await eventually(async () => (await focused()) === "View patient file");
    await page.keyboard.press("End");
    expect(await focused()).toBe("Delete patient");
    await page.keyboard.press("Enter");
    const del = page.getByRole("dialog", { name: "Delete Grace Hopper?" });
    await del.waitFor();

    // Chromium's own tree, as a screen reader reads it: the dialog's controls only.
    const cdp = await page.context().newCDPSession(page);
    const { nodes } = (await cdp.send("Accessibility.getFullAXTree")) as { nodes: { ignored: boolean; name?: { value?: string } }[] };
    const exposed = nodes.filter((n) => !n.ignored).map((n) => n.name?.value ?? "");
    await cdp.detach();
    expect(exposed).toContain("Keep record");
    expect(exposed.filter((name) => ["Add patient", "Search patients", "Actions for Grace Hopper"].includes(name))).toEqual([]);

    await page.keyboard.press("Escape");
    await del.waitFor({ state: "detached" });
    expect(await focused()).toBe("Actions for Grace Hopper");
  });

  it("KeepsTheDialogAndItsValuesWhenTheServiceRefusesTheSave", async () => {
    await signIn();
    area.failing.add("POST /patients");
    await page.goto(service.origin + "/patients");
    await page.getByRole("button", { name: "Add patient" }).click();
    const add = page.getByRole("dialog", { name: "Add a patient" });
    await add.getByLabel("First name *").fill("Brian");
    await add.getByRole("button", { name: "Save patient" }).click();
    await add.getByText("The service could not do that.").waitFor();
    expect(await add.getByLabel("First name *").inputValue()).toBe("Brian");
  });

  it("AddsThePatientOnceWhenTheFirstSaveLostItsReplyAndSaveIsPressedAgain", async () => {
    await signIn();
    await page.goto(service.origin + "/patients");
    await page.getByRole("button", { name: "Add patient" }).click();
    const add = page.getByRole("dialog", { name: "Add a patient" });
    await add.getByLabel("First name *").fill("Brian");
    service.loseNextReply("POST /patients");
    await add.getByRole("button", { name: "Save patient" }).click();
    await add.getByRole("alert").waitFor();
    expect(area.patients.map((p) => p.full_name)).toEqual(["Brian"]);
    await add.getByRole("button", { name: "Save patient" }).click();
    await add.waitFor({ state: "detached" });
    expect(service.count("POST", "/patients")).toBe(2);
    expect(area.patients.map((p) => p.full_name)).toEqual(["Brian"]);
  });

  it("TakesANameThePaletteHasNoCommandForToTheDirectoryBehindIt", async () => {
    await signIn();
    area.addPatient({ full_name: "Grace Hopper", identifier: "943" });
    area.addPatient({ full_name: "Brian Cox" });
    await page.goto(service.origin + "/patients");
    await page.getByText("Brian Cox").waitFor();
    await page.keyboard.press("Control+K");
    const palette = page.getByRole("dialog", { name: "Command palette" });
    await palette.getByRole("textbox").fill("Grace");
    // Not "No results" while Grace is on the screen behind: the palette offers to find her there.
    expect(await palette.getByText("No results").count()).toBe(0);
    await palette.getByRole("option", { name: /Find “Grace” in Patients/ }).waitFor();
    await page.keyboard.press("Enter");
    await eventually(async () => (await page.getByLabel("Search patients").inputValue()) === "Grace", 5000, "the search");
    await page.getByText("Brian Cox").waitFor({ state: "detached" });
    await page.getByText("Grace Hopper").waitFor();
  });

  it("SearchesOnTheServiceAndOpensAPatientFileToUploadADocument", async () => {
    await signIn();
    area.addPatient({ full_name: "Ada Lovelace", identifier: "943", date_of_birth: "1815-12-10", email: "ada@x.test" });
    area.addPatient({ full_name: "Brian Cox" });
    await page.goto(service.origin + "/patients");
    await page.getByText("Brian Cox").waitFor();
    const stats = await page.locator(".patients-stats").textContent();
    expect(stats).toContain("Patient records2");
    expect(stats).toContain("With identifier1");

    await page.getByLabel("Search patients").fill("zed");
    await page.getByText("No patient matches").waitFor();
    await page.getByRole("button", { name: "Clear search" }).click();
    await page.getByText("Ada Lovelace").waitFor();

    await page.getByText("Brian Cox").click();
    const file = page.getByRole("dialog", { name: "Patient file" });
    await file.getByText("No documents yet").waitFor();
    await file.getByLabel("Upload document").setInputFiles({ name: "bloods.csv", mimeType: "text/csv", buffer: Buffer.from("a,b\n1,2") });
    await file.getByText("bloods.csv").waitFor();
    await file.getByText(/Spreadsheet · Added/).waitFor();
    await file.getByText("1 on file").waitFor();
    await page.keyboard.press("Escape");
    await file.waitFor({ state: "detached" });
  });
});
