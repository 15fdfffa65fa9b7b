import type { Page } from "playwright-core";
import { beforeAll, beforeEach, describe, expect, it } from "vitest";
import { BotsArea } from "./areas/bots";
import { eventually, e2eSuite, seedSession } from "./harness";
import type { ServiceStandIn } from "./standIn";

let service: ServiceStandIn;
let page: Page;
let bots: BotsArea;

const suite = e2eSuite();
beforeAll(() => {
  bots = suite.service.use(new BotsArea());
});
beforeEach(async () => {
  ({ service, page } = suite);
  const user = service.addUser({ email: "ada@clinic.test", password: "pw" });
  const token = service.issueToken(user.id);
  await seedSession(page, token);
});

const requestsOf = (method: string, path: string) => service.requests.filter((r) => r.method === method && r.path === path);

describe("teammates", () => {
  it("CreatesATeammateFromARoleKeepingTheTypedNameAndRefusesADuplicateName", async () => {
    bots.addBot({ name: "Riley", title: "Front desk" });
    bots.templates = [
      { id: "recep", kind: "bot", name: "Reception", title: "Receptionist", description: "Answers the phones and books visits.", instructions: "Be kind.", color_index: 3 },
      { id: "billing", kind: "bot", name: "Billing", title: "Billing clerk", description: "Chases invoices.", instructions: "", color_index: 1 },
    ];
    await page.goto(service.origin + "/plavex?new=bot");
    const dialog = page.getByRole("dialog", { name: "New teammate" });
    await dialog.getByText("Start from a role or install a team. Nothing is connected or scheduled until you choose it.").waitFor();

    await dialog.getByLabel("Name").fill("Riley");
    await dialog.getByLabel("Search roles").fill("phones");
    expect(await dialog.getByRole("radio", { name: /Billing clerk/ }).count()).toBe(0);
    await dialog.getByRole("radio", { name: /Receptionist/ }).click();
    expect(await dialog.getByLabel("Role title").inputValue()).toBe("Receptionist");
    expect(await dialog.getByLabel("Name").inputValue()).toBe("Riley");
    await dialog.getByRole("button", { name: "Create teammate" }).click();
    await dialog.getByText("A teammate called Riley already exists in your clinic — choose another name.").waitFor();

    await dialog.getByLabel("Name").fill("Nova");
    await dialog.getByRole("button", { name: "Create teammate" }).click();
    await page.getByRole("heading", { name: "Hi, I'm Nova." }).waitFor();
    await page.getByText("Answers the phones and books visits.").waitFor();
    expect(page.url()).toMatch(/\/plavex\/bots\/bot\d+$/);
    expect(requestsOf("POST", "/bots").at(-1)!.body).toEqual({
      name: "Nova",
      title: "Receptionist",
      description: "Answers the phones and books visits.",
      instructions: "Be kind.",
      color_index: 3,
      autonomy: "check_with_me",
      template_id: "recep",
    });
  });

  it("InstallsATeamPackAndListsTheRolesItSkipped", async () => {
    bots.addBot({ name: "Riley", title: "Receptionist" });
    bots.templates = [
      {
        id: "practice-team",
        kind: "team",
        name: "Practice team",
        members: [
          { id: "m1", name: "Rae", title: "Receptionist" },
          { id: "m2", name: "Pat", title: "Practice manager" },
          { id: "m3", name: "Nia", title: "Nurse coordinator" },
        ],
      },
      { id: "lib", kind: "team", name: "Library pathology team", library_team: true, members: [] },
    ];
    await page.goto(service.origin + "/plavex?new=team");
    const dialog = page.getByRole("dialog", { name: "New teammate" });
    await dialog.getByRole("tab", { name: "A whole team", selected: true }).waitFor();
    expect(await dialog.getByText("Library pathology team").count()).toBe(0);
    await dialog.getByText("Roles already on your team are skipped.").waitFor();
    await dialog.getByRole("button", { name: "Install 3 teammates" }).click();
    await dialog.getByText("Added 2 teammates").waitFor();
    await dialog.getByText("Already on your team — skipped (1)").waitFor();
    await dialog.getByText("Receptionist", { exact: true }).waitFor();
    await dialog.getByRole("button", { name: "Done" }).click();
    await eventually(async () => (await page.getByRole("dialog", { name: "New teammate" }).count()) === 0, 5000, "the dialog to close");
    expect(new URL(page.url()).search).toBe("");
  });

  it("QueuesMessagesWhileTheBotWorksAndSendsThemAsOneWhenItIsIdle", async () => {
    const riley = bots.addBot({ name: "Riley", title: "Front desk", presence: "mystery" });
    bots.holdTurns = true;
    await page.goto(service.origin + `/plavex/bots/${riley.id}`);
    await page.getByText("Front desk · Ready").waitFor();
    await page.getByRole("heading", { name: "Hi, I'm Riley." }).waitFor();

    const composer = page.getByLabel("Message Riley");
    await composer.fill("Book Mrs Jones in for Tuesday");
    await composer.press("Enter");
    await page.getByRole("timer").getByText(/^Working · 0:0\d$/).waitFor();
    for (const text of ["Use the morning slot", "Never mind that", "And send a reminder"]) {
      await composer.fill(text);
      await composer.press("Enter");
    }
    const queue = page.getByLabel("Queued messages");
    await queue.getByText("Goes to Riley when this step finishes").waitFor();
    await queue.getByRole("button", { name: "Cancel “Never mind that”" }).click();
    expect(bots.messages).toHaveLength(1);

    bots.finishTurn(`s-${riley.id}`, "Booked for Tuesday.");
    await page.getByText("Booked for Tuesday.").waitFor();
    await eventually(() => bots.messages.length === 2, 8000, "the queued messages");
    expect(bots.messages[1]).toEqual({ session_id: `s-${riley.id}`, prompt: "Use the morning slot\nAnd send a reminder", steer: false });
    await eventually(async () => (await queue.count()) === 0, 5000, "the queue to empty");
  });

  it("ChangesTheApprovalModeOnlyWhenItDiffersAndLoadsTheLatestVersionAfterAConflict", async () => {
    const riley = bots.addBot({ name: "Riley" });
    await page.goto(service.origin + `/plavex/bots/${riley.id}`);
    const mode = page.getByLabel("Approval mode");
    await mode.selectOption("auto_review");
    await page.getByText("Saved.").waitFor();
    expect(requestsOf("PATCH", `/bots/${riley.id}`).map((r) => r.body)).toEqual([
      { autonomy: "check_with_me", auto_review: true, expected_version: 1 },
    ]);

    // A colleague changes the bot meanwhile: this page's version is now behind.
    riley.version = 7;
    riley.autonomy = "handle_it";
    await mode.selectOption("manual");
    await page
      .getByText("Someone changed this teammate while you were editing. The latest version is loaded — check it and save again.")
      .waitFor();
    await eventually(async () => (await mode.inputValue()) === "full_auto", 5000, "the latest version");
    await mode.selectOption("full_auto");
    expect(requestsOf("PATCH", `/bots/${riley.id}`)).toHaveLength(2);
  });

  it("ShowsAnUnknownTeammateAsUnavailableAndAnArchivedOneAsReadOnlyWithRestore", async () => {
    await page.goto(service.origin + "/plavex/bots/nobody");
    await page.getByRole("heading", { name: "This teammate isn't available." }).waitFor();
    await page.getByText("They may have been archived, or they belong to someone else.").waitFor();
    await page.getByRole("link", { name: "Back to Plavex" }).waitFor();

    const old = bots.addBot({ name: "Old Tom", status: "archived" });
    await page.goto(service.origin + `/plavex/bots/${old.id}`);
    await page.getByText("This teammate was removed. Their conversation stays available to read.").waitFor();
    expect(await page.getByLabel("Message Old Tom").count()).toBe(0);
    await page.getByRole("button", { name: "Restore" }).click();
    await page.getByLabel("Message Old Tom").waitFor();
    expect(old.status).toBe("active");
  });

  it("EditsTheProfileSectionBySectionSavingOnlyChangedSections", async () => {
    const riley = bots.addBot({ name: "Riley", instructions: "Greet the patient\nBook visits", notify_on: { approval: false, question: true }, voice: { read_aloud: false, voice_id: "v2" } });
    await page.goto(service.origin + `/plavex/bots/${riley.id}`);
    await page.getByRole("button", { name: "Profile" }).click();
    const sheet = page.getByRole("dialog", { name: "Riley's profile" });
    await sheet.getByRole("list", { name: "Setup" }).getByText("Instructions written").waitFor();

    await sheet.getByLabel("Find a setting").fill("read aloud");
    await sheet.getByLabel("Find a setting").press("Enter");
    expect(new URL(page.url()).searchParams.get("profile")).toBe("alerts");
    const save = sheet.getByRole("button", { name: "Save", exact: true });
    expect(await save.isDisabled()).toBe(true);
    await sheet.getByLabel("Needs your approval").check();
    await sheet.getByLabel("Read replies aloud").check();
    await save.click();
    await sheet.getByText("Saved.").waitFor();
    const patches = service.requests.filter((r) => r.method === "PATCH" && r.path === `/bots/${riley.id}`);
    expect(patches.map((r) => r.body)).toEqual([
      {
        notify_on: { approval: true, question: true, failed: false, finished: false, channels: false },
        voice: { read_aloud: true, voice_id: "v2" },
        expected_version: 1,
      },
    ]);
    await eventually(async () => save.isDisabled(), 5000, "Save to disable after saving");

    await sheet.getByRole("button", { name: "Instructions", exact: true }).click();
    await sheet.getByRole("textbox", { name: "Instructions", exact: true }).fill("Greet the patient\nNever give advice");
    await sheet.getByText("+ Added: Never give advice").waitFor();
    await sheet.getByText("− Removed: Book visits").waitFor();
    await sheet.getByRole("button", { name: "Discard" }).click();
    expect(await sheet.getByRole("textbox", { name: "Instructions", exact: true }).inputValue()).toBe("Greet the patient\nBook visits");

    await sheet.getByRole("button", { name: "History", exact: true }).click();
    await sheet.getByText("History is not available from this server yet.").waitFor();
  });
});
