import type { Page } from "playwright-core";
import { beforeAll, beforeEach, describe, expect, it } from "vitest";
import { TemplatesArea } from "./areas/templates";
import { eventually, e2eSuite, seedSession } from "./harness";
import type { ServiceStandIn } from "./standIn";

let service: ServiceStandIn;
let page: Page;
let area: TemplatesArea;

const suite = e2eSuite();
beforeAll(() => {
  area = suite.service.use(new TemplatesArea());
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

const cards = () => page.getByRole("list", { name: "Templates" }).getByRole("listitem");

describe("templates", () => {
  it("FiltersAndPreviewsTemplatesAndDuplicatesADefaultIntoAPrivateCopy", async () => {
    const user = await signIn();
    area.addDefault({ name: "Referral letter", content: "# Referral\nReason:", category: "Letters", description: "For specialist referrals" });
    area.addDefault({ name: "Discharge summary", content: "## Summary **of stay**", category: "Reports" });
    area.templates.push({ id: "own1", name: "Clinic letter", content: "Dear colleague", category: "Letters", description: null, is_system: false, owner: user.id });
    await page.goto(service.origin + "/templates");
    await page.getByRole("heading", { name: "Templates" }).waitFor();
    await eventually(async () => (await cards().count()) === 3, 10000, "three cards");
    expect(await page.getByRole("group", { name: "Categories" }).getByRole("button").allTextContents()).toEqual(["All", "Letters", "Reports"]);
    const discharge = page.getByRole("listitem", { name: "Discharge summary" });
    await discharge.getByText("   Summary   of stay  ", { exact: true }).waitFor();
    expect(await discharge.getByRole("button").allTextContents()).toEqual(["Preview", "Duplicate"]);
    expect(await page.getByRole("listitem", { name: "Clinic letter" }).getByRole("button").allTextContents()).toEqual(["Preview", "Edit", "Duplicate"]);

    await page.getByRole("button", { name: "Reports" }).click();
    await eventually(async () => (await cards().count()) === 1, 5000, "only the report");
    // The search narrows the list at the service; the chosen category is gone and falls back to all.
    await page.getByLabel("Search templates").fill(" refer ");
    await eventually(async () => (await cards().allTextContents()).join().includes("Referral letter") && (await cards().count()) === 1, 5000, "the search result");
    expect(service.requests.some((r) => r.path === "/templates" && r.method === "GET")).toBe(true);
    expect(await page.getByRole("button", { name: "All", pressed: true }).count()).toBe(1);
    await page.getByLabel("Search templates").fill("nothing like it");
    await page.getByText("No matching templates").waitFor();
    await page.getByText("Try another search or category.").waitFor();
    await page.getByLabel("Search templates").fill("");

    await page.getByRole("listitem", { name: "Referral letter" }).getByRole("button", { name: "Preview" }).click();
    const preview = page.getByRole("dialog", { name: "Referral letter" });
    await preview.getByText("Default template · Letters").waitFor();
    await preview.getByText("For specialist referrals").waitFor();
    expect(await preview.getByRole("button", { name: "Edit template" }).count()).toBe(0);
    await page.keyboard.press("Escape");
    await preview.waitFor({ state: "detached" });

    await page.getByRole("listitem", { name: "Referral letter" }).getByRole("button", { name: "Duplicate" }).click();
    const editor = page.getByRole("dialog", { name: "Duplicate template" });
    expect(await editor.getByLabel("Name").inputValue()).toBe("Referral letter (copy)");
    expect(await editor.getByLabel("Category", { exact: true }).inputValue()).toBe("Letters");
    await editor.getByLabel("Name").fill("  My referral  ");
    await editor.getByLabel("Description").fill("   ");
    await editor.getByRole("button", { name: "Save template" }).click();
    await page.getByText("“My referral” saved. Available in consultations and Plavex.").waitFor();
    await editor.waitFor({ state: "detached" });
    const post = service.requests.find((r) => r.method === "POST" && r.path === "/templates")!;
    expect(post.body).toEqual({ name: "My referral", content: "# Referral\nReason:", category: "Letters", description: null });
    await page.getByRole("listitem", { name: "My referral" }).getByText("Private").waitFor();
    expect(await cards().count()).toBe(4);
  });

  it("EditsAnOwnTemplateAndKeepsTheDraftWhenASaveFails", async () => {
    const user = await signIn();
    area.addDefault({ name: "SOAP note", content: "S:\nO:\nA:\nP:" });
    area.templates.push({ id: "own1", name: "Clinic letter", content: "Dear colleague", category: null, description: null, is_system: false, owner: user.id });
    await page.goto(service.origin + "/templates");
    await page.getByRole("listitem", { name: "SOAP note" }).getByRole("button", { name: "Preview" }).click();
    await page.getByRole("dialog", { name: "SOAP note" }).getByRole("button", { name: "Duplicate template" }).click();
    await page.getByRole("dialog", { name: "Duplicate template" }).getByRole("button", { name: "Cancel" }).click();

    await page.getByRole("listitem", { name: "Clinic letter" }).getByRole("button", { name: "Edit" }).click();
    const editor = page.getByRole("dialog", { name: "Edit template" });
    await editor.getByLabel("Template content (required)").fill("Dear Dr,");
    area.failNextSave = { status: 409, detail: "A template with this name already exists." };
    await editor.getByRole("button", { name: "Save template" }).click();
    await editor.getByText("A template with this name already exists. Your draft has been kept.").waitFor();
    expect(await editor.getByLabel("Template content (required)").inputValue()).toBe("Dear Dr,");
    await editor.getByRole("button", { name: "Save template" }).click();
    await page.getByText("“Clinic letter” saved. Available in consultations and Plavex.").waitFor();
    expect(area.templates.find((t) => t.id === "own1")!.content).toBe("Dear Dr,");
    expect(service.requests.filter((r) => r.method === "PATCH").map((r) => r.path)).toEqual(["/templates/own1", "/templates/own1"]);

    await page.getByRole("button", { name: "Create template" }).click();
    const create = page.getByRole("dialog", { name: "Create template" });
    const save = create.getByRole("button", { name: "Save template" });
    await create.getByLabel("Name").fill("Only a name");
    expect(await save.isDisabled()).toBe(true);
    await page.keyboard.press("Escape");
    await create.waitFor({ state: "detached" });
  });
});

describe("snippets and text expansion", () => {
  it("CreatesASnippetThatExpandsInAnotherScreensFieldAndHonoursTheLibrarySwitches", async () => {
    await signIn();
    await page.goto(service.origin + "/snippets");
    await page.getByText("Your shortcuts live here").waitFor();
    await page.getByRole("button", { name: "Create your first snippet" }).click();
    const dialog = page.getByRole("dialog", { name: "Create a snippet" });
    const create = dialog.getByRole("button", { name: "Create snippet" });
    await dialog.getByLabel("Trigger").fill("addr");
    await dialog.getByText("Triggers must start with “/”.").waitFor();
    await dialog.getByLabel("Expands to").fill("1 High Street, Leeds");
    expect(await create.isDisabled()).toBe(true);
    await dialog.getByLabel("Trigger").fill(" /addr ");
    await dialog.getByLabel("Preview").getByText("1 High Street, Leeds").waitFor();
    await create.click();
    await page.getByRole("listitem", { name: "/addr" }).getByText("1 High Street, Leeds").waitFor();
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem("quorval_snippets") ?? "[]"));
    expect(stored).toMatchObject([{ trigger: "/addr", content: "1 High Street, Leeds" }]);

    await page.getByRole("tab", { name: "Clinical library" }).click();
    await page.getByLabel("Search macros and abbreviations").fill("respiratory");
    expect(await page.getByRole("list", { name: "Macros" }).getByRole("listitem").count()).toBe(1);
    await page.getByText("Nothing here matches your search.").waitFor();
    await page.getByRole("button", { name: "View full" }).click();
    await page.getByRole("dialog", { name: ".chest" }).getByText(".chest · Examination · UK").waitFor();
    await page.keyboard.press("Escape");
    await page.getByRole("switch", { name: "Abbreviations" }).click();
    expect(await page.evaluate(() => localStorage.getItem("quorval_abbreviations_enabled"))).toBe("false");

    // Another screen's field: the typed trigger expands and the screen's own state follows.
    await page.getByRole("link", { name: "Templates" }).click();
    await page.getByRole("button", { name: "Create template" }).click();
    const editor = page.getByRole("dialog", { name: "Create template" });
    await editor.getByLabel("Name").fill("Letterhead");
    const content = editor.getByLabel("Template content (required)");
    await content.click();
    await page.keyboard.type("From home/addr and /addr ");
    await page.keyboard.type("SOB");
    await page.keyboard.press("Enter");
    await page.keyboard.type(".today ");
    const value = await content.inputValue();
    expect(value).toMatch(/^From home\/addr and 1 High Street, Leeds SOB\n\d{1,2} [A-Z][a-z]+ \d{4} $/);
    await editor.getByRole("button", { name: "Save template" }).click();
    await page.getByText("“Letterhead” saved. Available in consultations and Plavex.").waitFor();
    expect(area.templates.find((t) => t.name === "Letterhead")!.content).toBe(value);
  });
});
