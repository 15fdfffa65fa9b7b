import type { Page } from "playwright-core";
import { beforeEach, describe, expect, it } from "vitest";
import { IntegrationsArea } from "./areas/integrations";
import { eventually, e2eSuite, seedSession } from "./harness";
import type { ServiceStandIn } from "./standIn";

let service: ServiceStandIn;
let page: Page;
let area: IntegrationsArea;

const areas = new WeakMap<ServiceStandIn, IntegrationsArea>();
const suite = e2eSuite();
beforeEach(() => {
  ({ service, page } = suite);
  area = areas.get(service) ?? service.use(new IntegrationsArea(service));
  areas.set(service, area);
});

const sent = (method: string, path: string) => service.requests.filter((r) => r.method === method && r.path === path).map((r) => r.body);

function integration(over: Record<string, unknown>): Record<string, unknown> {
  return {
    id: "i1",
    label: "Quorval EHR",
    mention_slug: "quorval-ehr",
    vendor: "quorval_ehr",
    vendor_label: "Quorval EHR",
    status: "connected",
    api_connected: false,
    access: "web",
    base_url: "https://ehr.clinic.test",
    fhir_base_url: null,
    has_api_key: false,
    api_key_hint: null,
    api_key_set_at: null,
    has_saved_login: false,
    ...over,
  };
}

async function openRow(slug: string) {
  const user = service.addUser({ email: "ada@clinic.test", password: "pw" });
  await seedSession(page, service.issueToken(user.id));
  await page.goto(service.origin + "/settings?tab=integrations");
  const tab = page.getByRole("tabpanel", { name: "Integrations" });
  await tab.getByRole("button", { name: new RegExp("#" + slug) }).click();
  return { tab, row: tab.locator(".settings-integration-row").filter({ hasText: "#" + slug }) };
}

describe("integrations · knowledge", () => {
  it("IngestsAnIndexPageAddsAManualEntryAndDeletesAnItem", async () => {
    service.integrations = [integration({})];
    area.pages.set("https://help.ehr.test/index", {
      items: [
        { id: "kn-a", title: "Booking a recall", kind: "article", status: "verified", source_url: "https://help.ehr.test/recalls", success_count: 3 },
        { id: "kn-b", title: "Printing a letter", kind: "article", status: "draft", source_url: "https://help.ehr.test/letters", success_count: 0 },
      ],
      report: [
        { url: "https://help.ehr.test/index", ok: true, index: true, found: 2, note: "1 page skipped" },
        { url: "https://help.ehr.test/old", ok: false, error: "Gone (410)" },
        { url: "https://help.ehr.test/broken", ok: false },
      ],
    });
    const { row } = await openRow("quorval-ehr");
    await row.getByText("No knowledge saved for this application yet — ingest a help article below or add one manually.").waitFor();

    const ingest = row.getByRole("button", { name: "Ingest" });
    expect(await ingest.isDisabled()).toBe(true);
    await row.getByLabel("Add from URL").fill("https://help.ehr.test/missing");
    await ingest.click();
    await row.getByText("Not found (404)").waitFor();

    await row.getByLabel("Add from URL").fill(" https://help.ehr.test/index ");
    await ingest.click();
    await row.getByText("Index page — 2 articles found · 1 page skipped").waitFor();
    await row.getByText("https://help.ehr.test/old — Gone (410)").waitFor();
    await row.getByText("https://help.ehr.test/broken — Fetch failed").waitFor();
    expect(sent("POST", "/integrations/i1/knowledge/ingest-url")).toEqual([{ url: "https://help.ehr.test/missing" }, { url: "https://help.ehr.test/index" }]);
    const recall = row.getByRole("listitem").filter({ hasText: "Booking a recall" });
    await recall.getByText("used 3×").waitFor();
    await recall.getByRole("button", { name: "help.ehr.test" }).waitFor();
    expect(await row.getByLabel("Add from URL").inputValue()).toBe("");

    await row.getByText("Add manually").click();
    const add = row.getByRole("button", { name: "Add", exact: true });
    await row.getByLabel("Kind").selectOption("clinic_note");
    await row.getByLabel("Title").fill("  Fax numbers  ");
    expect(await add.isDisabled()).toBe(true);
    await row.getByLabel("Body").fill("Pathology fax is 0113 000 0000.");
    await add.click();
    await row.getByRole("listitem").filter({ hasText: "Fax numbers" }).getByText("clinic note").waitFor();
    expect(sent("POST", "/integrations/i1/knowledge")).toEqual([{ kind: "clinic_note", title: "Fax numbers", body: "Pathology fax is 0113 000 0000." }]);
    expect(await row.getByLabel("Title").inputValue()).toBe("");

    await row.getByRole("listitem").filter({ hasText: "Printing a letter" }).getByRole("button", { name: "Delete knowledge item" }).click();
    await eventually(async () => (await row.getByText("Printing a letter").count()) === 0, 5000, "the item gone");
    expect(sent("DELETE", "/integrations/knowledge/kn-b")).toHaveLength(1);
    // Reopening reads the service again: what it lists is what the row showed.
    await row.getByRole("button", { name: /#quorval-ehr/ }).click();
    await row.getByRole("button", { name: /#quorval-ehr/ }).click();
    await row.getByText("Fax numbers").waitFor();
    expect(await row.getByText("Printing a letter").count()).toBe(0);
    expect(area.knowledge.get("i1")!.map((k) => k.title)).toEqual(["Booking a recall", "Fax numbers"]);
  });
});

describe("integrations · app sign-in", () => {
  it("SignsInToTheAppInItsSignInBrowserHandsItBackAndSignsOut", async () => {
    service.integrations = [integration({ id: "i2", label: "Oryx portal", mention_slug: "oryx", vendor: "oryx", vendor_label: "Oryx", base_url: "https://portal.oryx.test" })];
    const { row } = await openRow("oryx");
    // Oryx has no direct API connector.
    expect(await row.getByText("Direct API access").count()).toBe(0);

    // A sign-in the user cancels hands the browser back and saves nothing.
    area.signInSucceeds = false;
    await row.getByRole("button", { name: "Sign in…" }).click();
    const browser = row.getByRole("region", { name: "Oryx portal sign-in" });
    await browser.getByRole("img").waitFor();
    await browser.getByText("Sign in", { exact: true }).waitFor();
    expect(sent("POST", "/integrations/i2/login")).toEqual([undefined]);
    await row.getByRole("button", { name: "Cancel", exact: true }).click();
    await row.getByRole("button", { name: "Sign in…" }).waitFor();
    expect(sent("POST", "/harness/sessions/signin1/browser/takeover")).toEqual([{ active: false }]);
    expect(await browser.count()).toBe(0);

    area.signInSucceeds = true;
    await row.getByRole("button", { name: "Sign in…" }).click();
    await browser.getByRole("img").waitFor();
    await row.getByRole("button", { name: "Done — I've signed in" }).click();
    await row.getByText("Signed in — this login is reused for tasks").waitFor();
    expect(sent("POST", "/harness/sessions/signin2/browser/takeover")).toEqual([{ active: false }]);

    await row.getByRole("button", { name: "Sign out" }).click();
    await row.getByRole("button", { name: "Sign in…" }).waitFor();
    expect(sent("DELETE", "/integrations/i2/login")).toHaveLength(1);
    expect(service.integrations[0].has_saved_login).toBe(false);
  });
});

describe("integrations · API key", () => {
  it("ReplacesTheStoredKeyWithoutShowingItAndRevokesIt", async () => {
    service.integrations = [
      integration({ fhir_base_url: "https://fhir.clinic.test/r4", has_api_key: true, api_key_hint: "…abcd", api_key_set_at: "2026-12-01T10:00:00Z", api_connected: true }),
    ];
    service.apiKeys.set("i1", "qk_old_abcd");
    const { row } = await openRow("quorval-ehr");
    await row.getByText("…abcd").waitFor();
    await row.getByText(/^Key saved /).waitFor();
    expect(await row.getByLabel("API key").count()).toBe(0);

    await row.getByRole("button", { name: "Replace" }).click();
    await row.getByLabel("API key").fill("qk_new_secret_9876");
    await row.getByRole("button", { name: "Save API connection" }).click();
    await row.getByText("…9876").waitFor();
    expect(sent("PUT", "/integrations/i1/api-connection")).toEqual([{ fhir_base_url: "https://fhir.clinic.test/r4", api_key: "qk_new_secret_9876" }]);
    expect(service.apiKeys.get("i1")).toBe("qk_new_secret_9876");
    expect(await page.getByRole("tabpanel", { name: "Integrations" }).textContent()).not.toContain("qk_new_secret");

    await row.getByRole("button", { name: "Revoke" }).click();
    await row.getByText("URL saved — now paste the API key from your EHR so Quorval can connect.").waitFor();
    expect(sent("PUT", "/integrations/i1/api-connection").at(-1)).toEqual({ fhir_base_url: "https://fhir.clinic.test/r4", api_key: null });
    expect(service.apiKeys.has("i1")).toBe(false);
    await row.getByLabel("API key").waitFor();
    await row.getByText("Not connected — Quorval uses screen control for this app").waitFor();
  });
});
