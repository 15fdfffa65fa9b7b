import type { Page } from "playwright-core";
import { beforeEach, describe, expect, it } from "vitest";
import { VaultArea } from "./areas/vault";
import { eventually, e2eSuite, seedSession } from "./harness";
import type { ServiceStandIn, StandInUser } from "./standIn";

let service: ServiceStandIn;
let page: Page;
let vault: VaultArea;

const areas = new WeakMap<ServiceStandIn, VaultArea>();
const suite = e2eSuite();
beforeEach(() => {
  ({ service, page } = suite);
  vault = areas.get(service) ?? service.use(new VaultArea(service));
  areas.set(service, vault);
});

const sent = (method: string, path: string) => service.requests.filter((r) => r.method === method && r.path === path).map((r) => r.body);

function login(n: number, over: Partial<ServiceStandIn["siteLogins"][number]> = {}): ServiceStandIn["siteLogins"][number] {
  return { id: `s${n}`, label: `Portal ${n}`, slug: `portal-${n}`, url: `https://portal${n}.test/login`, username: "ada", password_hint: "••••42", has_totp: false, hints: "", last_used_at: null, ...over };
}

async function openVault(user?: StandInUser) {
  user ??= service.addUser({ email: "ada@clinic.test", password: "pw" });
  await seedSession(page, service.issueToken(user.id));
  await page.goto(service.origin + "/settings?tab=logins");
  return page.getByRole("tabpanel", { name: "Vault" }).locator("section").filter({ hasText: "Vault · Site logins" });
}

describe("vault · site logins", () => {
  it("AddsALoginWithAnAuthenticatorSecretAndEditsItKeepingThePassword", async () => {
    const section = await openVault();
    await section.getByRole("button", { name: "Add", exact: true }).click();
    const form = section.getByRole("form", { name: "New login" });
    const save = form.getByRole("button", { name: "Save sign-in" });
    await form.getByLabel("Name", { exact: true }).fill(" NHS Mail ");
    await form.getByLabel("Sign-in page").fill(" https://mail.nhs.test/login ");
    await form.getByLabel("Username").fill(" ada@nhs.test ");
    // A new login needs its password.
    expect(await save.isDisabled()).toBe(true);
    await form.getByLabel("Password", { exact: true }).fill(" s3cret-pass");
    await form.getByLabel("Usage hints · optional").fill(" Use for NHS mail only ");
    await form.getByLabel("Authenticator secret · optional").fill(" JBSW Y3DP ");
    await save.click();
    const row = section.getByRole("listitem").filter({ hasText: "NHS Mail" });
    await row.getByText("app codes").waitFor();
    await row.getByText("nhs-mail", { exact: true }).waitFor();
    await row.getByText("ada@nhs.test · ••••ss · Not used yet").waitFor();
    expect(sent("POST", "/site-logins")).toEqual([
      { label: "NHS Mail", url: "https://mail.nhs.test/login", username: "ada@nhs.test", password: " s3cret-pass", hints: "Use for NHS mail only", totp_secret: "JBSW Y3DP" },
    ]);
    expect(await form.count()).toBe(0);

    await row.getByRole("button", { name: "Edit NHS Mail" }).click();
    const edit = section.getByRole("form", { name: "Edit NHS Mail" });
    expect(await edit.getByLabel("Username").inputValue()).toBe("ada@nhs.test");
    // Saved secrets are never read back into the form.
    expect(await edit.getByLabel("Password · leave blank to keep saved password").inputValue()).toBe("");
    expect(await edit.getByLabel("Authenticator secret · optional").inputValue()).toBe("");
    await edit.getByLabel("Username").fill("ada.lovelace@nhs.test");
    await edit.getByRole("button", { name: "Save sign-in" }).click();
    await row.getByText(/^ada\.lovelace@nhs\.test · /).waitFor();
    expect(sent("PUT", "/site-logins/l1")).toEqual([
      { label: "NHS Mail", url: "https://mail.nhs.test/login", username: "ada.lovelace@nhs.test", hints: "Use for NHS mail only", clear_totp: false },
    ]);
    expect(service.sitePasswords.get("l1")).toBe(" s3cret-pass");
    await row.getByText("app codes").waitFor();
    expect(await section.textContent()).not.toContain("s3cret");
  });

  it("ClearsTheSavedAuthenticatorSecret", async () => {
    service.siteLogins = [login(1, { label: "Docman", slug: "docman", has_totp: true })];
    vault.totpSecrets.set("s1", "JBSWY3DP");
    const section = await openVault();
    const row = section.getByRole("listitem").filter({ hasText: "Docman" });
    await row.getByText("app codes").waitFor();
    await row.getByRole("button", { name: "Edit Docman" }).click();
    const edit = section.getByRole("form", { name: "Edit Docman" });
    const clear = edit.getByRole("checkbox", { name: "Remove saved authenticator secret" });
    const secret = edit.getByLabel("Authenticator secret · optional");
    await clear.check();
    // Typing a new secret unticks the removal; ticking it again clears what was typed.
    await secret.fill("NEWSECRET");
    expect(await clear.isChecked()).toBe(false);
    await clear.check();
    expect(await secret.inputValue()).toBe("");
    await edit.getByRole("button", { name: "Save sign-in" }).click();
    await eventually(async () => (await row.getByText("app codes").count()) === 0, 5000, "the secret gone");
    expect(sent("PUT", "/site-logins/s1")).toEqual([
      { label: "Docman", url: "https://portal1.test/login", username: "ada", hints: "", clear_totp: true },
    ]);
    expect(vault.totpSecrets.has("s1")).toBe(false);
  });

  it("SearchesAndPagesTheSavedSignIns", async () => {
    service.siteLogins = Array.from({ length: 45 }, (_, i) => login(i + 1, i % 2 === 0 ? { hints: "Pathology results" } : {}));
    const section = await openVault();
    await section.getByText("Page 1 of 3 · 45 matching sign-ins").waitFor();
    expect(await section.getByRole("listitem").count()).toBe(20);
    const previous = section.getByRole("button", { name: "Previous logins" });
    const next = section.getByRole("button", { name: "Next logins" });
    expect(await previous.isDisabled()).toBe(true);
    await next.click();
    await next.click();
    await section.getByText("Page 3 of 3 · 45 matching sign-ins").waitFor();
    expect(await section.getByRole("listitem").count()).toBe(5);
    expect(await next.isDisabled()).toBe(true);

    // A search goes back to the first page; it matches the hints too, ignoring case.
    await section.getByLabel("Search website, account, label or hints").fill("PATHOLOGY");
    await section.getByText("Page 1 of 2 · 23 matching sign-ins").waitFor();
    await section.getByRole("listitem").filter({ hasText: "Portal 1" }).first().waitFor();
    await section.getByLabel("Search website, account, label or hints").fill("portal45.test");
    await section.getByRole("listitem").filter({ hasText: "Portal 45" }).waitFor();
    expect(await section.getByRole("listitem").count()).toBe(1);
    expect(await next.count()).toBe(0);
    await section.getByLabel("Search website, account, label or hints").fill("nowhere");
    await section.getByText("No saved sign-ins match this search.").waitFor();
  });

  it("ListsButNeverOffersToStoreWhenTheServiceCannotStoreSafely", async () => {
    vault.storable = false;
    service.siteLogins = [login(1, { label: "Docman", slug: "docman", last_used_at: "2026-12-01T10:00:00Z" })];
    const section = await openVault();
    await section
      .getByText(
        "This server has no credential encryption key configured, so it cannot store a password safely — and refuses to store one in the clear. Ask whoever runs it to set one before saving a sign-in here.",
      )
      .waitFor();
    const row = section.getByRole("listitem").filter({ hasText: "Docman" });
    await row.getByText(/^ada · ••••42 · Last used /).waitFor();
    expect(await section.getByRole("button", { name: "Add", exact: true }).count()).toBe(0);
    expect(await section.getByRole("button", { name: "Import" }).count()).toBe(0);

    // A saved sign-in can still be removed; a removal that fails says so and keeps the row.
    service.overrides.set("DELETE /site-logins/s1", { status: 500, body: { detail: "Internal Server Error" } });
    await row.getByRole("button", { name: "Remove Docman" }).click();
    await section.getByText("Could not remove this sign-in.").waitFor();
    await row.waitFor();
    service.overrides.clear();
    await row.getByRole("button", { name: "Remove Docman" }).click();
    await row.waitFor({ state: "detached" });
    expect(service.siteLogins).toEqual([]);
  });

  it("ShowsSavedSignInsReadOnlyWhenTheClinicTurnedIntegrationsOff", async () => {
    const user = service.addUser({ email: "jo@clinic.test", password: "pw", team: { role: "member", member_count: 3, features: { integrations: false } } });
    service.siteLogins = [login(1, { label: "Docman", slug: "docman" })];
    const section = await openVault(user);
    await section.getByText("The clinic owner has turned Integrations off for team members. You can see the saved sign-ins, but not add, edit or remove one.").waitFor();
    await section.getByRole("listitem").filter({ hasText: "Docman" }).waitFor();
    expect(await section.getByRole("button", { name: /^(Add|Import|Edit Docman|Remove Docman)$/ }).count()).toBe(0);
  });
});
