import type { Page } from "playwright-core";
import { beforeEach, describe, expect, it } from "vitest";
import { eventually, e2eSuite, seedSession } from "./harness";
import type { ServiceStandIn } from "./standIn";
import { SkillsArea } from "./areas/skills";

let service: ServiceStandIn;
let page: Page;
let skills: SkillsArea;
const areas = new WeakMap<ServiceStandIn, SkillsArea>();

const suite = e2eSuite();
beforeEach(async () => {
  ({ service, page } = suite);
  skills = areas.get(service) ?? service.use(new SkillsArea());
  areas.set(service, skills);
  skills.reset();
});

async function signIn() {
  const user = service.addUser({ email: "ada@clinic.test", password: "pw" });
  const token = service.issueToken(user.id);
  await seedSession(page, token);
  return user;
}

const requests = (method: string, path: string) => service.requests.filter((r) => r.method === method && r.path === path);

function readyDraft() {
  return {
    draft_id: "d1",
    name: "Book a flu jab",
    description: "",
    status: "ready",
    kind: "new",
    version: 4,
    archive_sha256: "sha-d1",
    publishable: true,
    entry_review_required: true,
    recording: { origins: ["https://ehr.test"], duration_ms: 75_000, events: 9 },
    phi_summary: { findings: 0 },
    manifest: { browser_mode: "extension_chrome" },
    warnings: [{ step_id: "s2", message: "The button moved between visits." }],
    candidates: { s2: [{ text: "Saved" }, { text: "Booked", role: "heading" }, { text: "Done" }, { text: "Thanks" }] },
    plan: {
      entry: { url: "https://ehr.test/patients/{id}" },
      steps: [
        { id: "s1", kind: "fill_search", title: "Find the patient", target: { role: "searchbox", name: "Patients" }, value: "{{patient}}" },
        { id: "s2", kind: "click", title: "Press book", target: { role: "button", name: "Book", nth: { index: 1, of: 3 } }, expect: { markers: [] } },
      ],
      variables: { patient: { label: "Patient name", type: "text", required: true }, site: { label: "Site", type: "text", constant: "Left arm" } },
      done: { summary_template: "Booked {{patient}}" },
    },
  };
}

describe("skills", () => {
  it("ListsDraftsAndSkillsThenReviewsEditsAndPublishesADraft", async () => {
    await signIn();
    const plan = { steps: [{ id: "a", kind: "click" }, { id: "b", kind: "commit" }], variables: {} };
    skills.skills = [
      { id: "sk1", name: "Send recall letters", version: "2", editable: true, ready: true, package: { manifest: { replay_plan: "p.json" }, resources: { "p.json": JSON.stringify(plan) } } },
    ];
    skills.draftList = [
      { id: "d1", name: "Book a flu jab", status: "ready", updatedAt: "2026-12-10T10:00:00Z", kind: "new" },
      { id: "d0", name: "Old one", status: "published", updatedAt: "2026-12-11T10:00:00Z" },
    ];
    skills.drafts.set("d1", readyDraft());
    await page.goto(service.origin + "/plavex/skills");
    const mine = page.getByRole("tabpanel", { name: "Mine" });
    await mine.getByText("Taught · 2 steps · v2").waitFor();
    await mine.getByText("Ready to review").waitFor();
    expect(await mine.getByText("Old one").count()).toBe(0);
    await mine.getByText("Nothing learned from chats yet.", { exact: false }).waitFor();

    await mine.getByRole("link", { name: "Book a flu jab" }).click();
    await page.getByText("Search the “Patients” search box for").waitFor();
    await page.getByText("Click the “Book” button — the 2nd of 3").waitFor();
    await page.getByRole("link", { name: "Step 2: The button moved between visits." }).waitFor();
    await page.getByText("ehr.test", { exact: true }).waitFor();
    await page.getByText("1 min 15 s · 9 actions").waitFor();
    // The recorded address hid part of itself, so publishing waits for a reusable start page.
    const publish = page.getByRole("button", { name: "Publish" });
    expect(await publish.isDisabled()).toBe(true);

    const step2 = page.getByRole("listitem", { name: "Step 2" });
    // Each tick is a change of the draft: the box shows ticked once the service has the new version.
    for (const name of ["“Saved”", "“Booked” (heading)", "“Done”"]) {
      await step2.getByLabel(name).click();
      await eventually(() => step2.getByLabel(name).isChecked(), 5000, `${name} to be ticked`);
    }
    await page.getByText("Checks updated.").waitFor();
    await step2.getByLabel("“Thanks”").click();
    await step2.getByText("A step checks at most 3 things. Turn one off first.").waitFor();
    const edits = requests("PATCH", "/harness/teach/drafts/d1").map((r) => (r.body as { edits: unknown[] }).edits[0]);
    expect(edits.at(-1)).toEqual({ op: "choose_markers", step_id: "s2", markers: [0, 1, 2] });
    expect(edits).toHaveLength(3);

    // An input saved with nothing changed sends nothing.
    const input = page.getByRole("form", { name: "Input patient" });
    await input.getByRole("button", { name: "Save input" }).click();
    await input.getByText("Nothing changed.").waitFor();
    await input.getByLabel("Always use (optional)").fill("Jo Bloggs");
    await input.getByRole("button", { name: "Save input" }).click();
    await page.getByText("Input updated.").waitFor();
    expect((requests("PATCH", "/harness/teach/drafts/d1").at(-1)!.body as { edits: unknown[] }).edits).toEqual([
      { op: "set_variable", variable: "patient", constant: "Jo Bloggs" },
    ]);

    const start = page.getByRole("region", { name: "Start page" });
    await start.getByLabel("Start page address").fill("https://ehr.test/patients");
    await start.getByLabel("This is a reusable application page", { exact: false }).check();
    await start.getByRole("button", { name: "Save start page" }).click();
    await page.getByText("Start page saved.").waitFor();

    await eventually(() => publish.isEnabled(), 5000, "publish to unlock");
    await publish.click();
    await page.waitForURL(/\/plavex\/skills\/skill-\d+\?published=1$/);
    await page.getByText("Published. It's in your skills — rehearse it once before relying on it.").waitFor();
    expect(requests("POST", "/harness/teach/drafts/d1/publish")[0].body).toEqual({ expected_version: 9, reviewed_sha256: "sha-d1" });
  });

  it("ReloadsADraftThatChangedElsewhereAndDiscardsAFailedOneOnTheSecondPress", async () => {
    await signIn();
    skills.drafts.set("d1", readyDraft());
    await page.goto(service.origin + "/plavex/skills/drafts/d1");
    const step1 = page.getByRole("listitem", { name: "Step 1" });
    await step1.getByRole("button", { name: "Rename" }).click();
    skills.drafts.get("d1")!.version = 9; // another editor saved meanwhile
    await step1.getByLabel("Step name").fill("Look up the patient");
    await step1.getByRole("button", { name: "Save" }).click();
    await page.getByText("This draft changed elsewhere, so that change wasn't made.", { exact: false }).waitFor();
    await eventually(() => requests("GET", "/harness/teach/drafts/d1").length >= 2, 5000, "the draft to reload");
    await step1.getByRole("button", { name: "Save" }).click();
    await page.getByText("Step renamed.").waitFor();
    await page.getByText("Step 1: Look up the patient").waitFor();

    skills.drafts.set("d2", { ...readyDraft(), draft_id: "d2", status: "failed", error: { message: "The recording had no clicks." } });
    await page.goto(service.origin + "/plavex/skills/drafts/d2");
    await page.getByText("The recording had no clicks. Your recording is kept, so trying again doesn't mean recording again.").waitFor();
    await page.getByRole("button", { name: "Discard recording" }).click();
    expect(requests("DELETE", "/harness/teach/drafts/d2")).toHaveLength(0);
    await page.getByRole("button", { name: "Discard recording — are you sure?" }).click();
    await page.waitForURL(/\/plavex\/skills$/);
    expect(requests("DELETE", "/harness/teach/drafts/d2")).toHaveLength(1);
    await page.goto(service.origin + "/plavex/skills/drafts/d2");
    await page.getByText("This draft no longer exists — it may have been published or discarded.").waitFor();
  });

  it("ChecksRunDetailsStartsARehearsalAndFollowsItsRunUntilItFinishes", async () => {
    await signIn();
    const plan = readyDraft().plan;
    skills.skills = [
      { id: "sk1", name: "Book a flu jab", version: "3", editable: true, ready: true, package: { manifest: { replay_plan: "p.json", browser_mode: "managed", allowed_origins: ["https://ehr.test"] }, resources: { "p.json": JSON.stringify(plan) } } },
    ];
    skills.readiness.set("sk1", {
      version: "3",
      rehearsals_passed: 1,
      live_successes: 0,
      clean_live_successes: 0,
      uncertain_runs: 0,
      thresholds: { routine: { rehearsals: 2, live: 1 }, autonomy: { clean_live: 5, uncertain: 0 } },
      routine_eligible: false,
      autonomy_eligible: false,
      missing: { routine: ["one more passed rehearsal", "a supervised live run"], autonomy: [] },
    });
    skills.inputs.set("sk1", { properties: { patient: { title: "Patient name", maxLength: 40 }, dose: { title: "Dose", type: "number" } }, required: ["patient"] });
    skills.runs.set("sk1", []);
    await page.goto(service.origin + "/plavex/skills/sk1");
    await page.getByText("Getting there").waitFor();
    await page.getByText("Before it can run on a routine it needs one more passed rehearsal and a supervised live run.").waitFor();
    await page.getByText("In Quorval's cloud browser").waitFor();

    await page.getByRole("button", { name: "Run", exact: true }).click();
    const dialog = page.getByRole("dialog", { name: "Run “Book a flu jab”" });
    await dialog.getByText("Test details (made up — not a real patient)").waitFor();
    await dialog.getByText("Site is always “Left arm”.").waitFor();
    await dialog.getByLabel("Dose (optional)").fill("1e3");
    await dialog.getByRole("button", { name: "Start" }).click();
    await dialog.getByText("Enter patient name.").waitFor();
    expect(await page.evaluate(() => (document.activeElement as HTMLInputElement | null)?.closest("label")?.textContent)).toContain("Patient name");
    await dialog.getByLabel("Patient name").fill("Test Person");
    await dialog.getByRole("button", { name: "Start" }).click();
    await dialog.getByText("Dose must be a number.").waitFor();
    await dialog.getByLabel("Dose (optional)").fill("1,5");
    await dialog.getByRole("button", { name: "Start" }).click();
    await page.waitForURL(/\/plavex\/session\/sess-\d+$/);
    expect(requests("POST", "/harness/teach/skills/sk1/runs")[0].body).toEqual({ mode: "rehearsal", inputs: { patient: "Test Person", dose: "1,5" } });
    const stored = await page.evaluate(() => Object.keys(localStorage).find((k) => k.startsWith("quorval:teach-runs:")));
    expect(stored).toBeTruthy();

    await page.goto(service.origin + "/plavex/skills/sk1?tab=runs");
    await page.getByText("Rehearsal · In progress").waitFor();
    const before = requests("GET", "/harness/teach/skills/sk1/runs").length;
    skills.runs.get("sk1")![0].status = "finished";
    await page.getByText("Rehearsal · Passed").waitFor({ timeout: 8000 });
    expect(requests("GET", "/harness/teach/skills/sk1/runs").length).toBeGreaterThan(before);
    const settled = requests("GET", "/harness/teach/skills/sk1/runs").length;
    await new Promise((r) => setTimeout(r, 5600));
    expect(requests("GET", "/harness/teach/skills/sk1/runs").length).toBe(settled);
  });
});

describe("sharing skills", () => {
  async function signedEntry(overrides: Record<string, unknown> = {}) {
    const { webcrypto } = await import("node:crypto");
    const subtle = webcrypto.subtle;
    const pair = (await subtle.generateKey({ name: "Ed25519" }, true, ["sign", "verify"])) as unknown as CryptoKeyPair;
    const raw = Buffer.from(await subtle.exportKey("raw", pair.publicKey)).toString("base64");
    // The service signs the canonical text: keys sorted, no spaces.
    const payload = { key_id: "k1", package_id: "pkg1", scope: "clinic:c1", sha256: "abcdef0123456789abcdef", version: "2" };
    const signature = Buffer.from(await subtle.sign({ name: "Ed25519" }, pair.privateKey, Buffer.from(JSON.stringify(payload)))).toString("base64");
    skills.signingKeys = [{ key_id: "k1", algorithm: "Ed25519", public_key: raw }];
    return {
      id: "cat1",
      package_id: "pkg1",
      name: "Send recall letters",
      version: "2",
      status: "published",
      sha256: "abcdef0123456789abcdef",
      clinic_id: "c1",
      author: { name: "Grace", mine: false },
      reviewed_by: { name: "Dr Owner" },
      can_install: true,
      verified: false,
      envelope: { v: 1, alg: "Ed25519", key_id: "k1", signature, payload: { ...payload } },
      steps: [{ id: "a", number: 1, title: "Open the recall list", kind: "navigate" }],
      package: { manifest: { allowed_origins: ["https://ehr.test"], browser_mode: "managed" } },
      ...overrides,
    };
  }

  it("ShowsTheExtensionsReadinessOnASkillThatWorksThroughTheExtension", async () => {
    await signIn();
    const plan = readyDraft().plan;
    skills.skills = [
      { id: "sk2", name: "Send recalls", version: "1", editable: true, ready: true, package: { manifest: { replay_plan: "p.json", browser_mode: "extension_chrome" }, resources: { "p.json": JSON.stringify(plan) } } },
      { id: "sk3", name: "Print labels", version: "1", editable: true, ready: true, package: { manifest: { replay_plan: "p.json", browser_mode: "existing_chrome" }, resources: { "p.json": JSON.stringify(plan) } } },
    ];
    await page.goto(service.origin + "/plavex/skills/sk2");
    const where = page.getByRole("region", { name: "Where it works" });
    await where.getByText("Connect your Chrome tabs").waitFor();
    await where.getByText("Open Quorval desktop to use your signed-in Chrome tabs.").waitFor();
    expect(await where.getByRole("button", { name: "Check connection" }).isDisabled()).toBe(true);

    await page.goto(service.origin + "/plavex/skills/sk3");
    await page.getByRole("region", { name: "Where it works" }).getByText("In your Chrome, on this computer").waitFor();
    expect(await page.getByText("Connect your Chrome tabs").count()).toBe(0);
  });

  it("InstallsACatalogSkillWhoseSignatureVerifiesAndRefusesOneWhoseDoesNot", async () => {
    await signIn();
    const good = await signedEntry();
    const bad = { ...good, id: "cat2", name: "Tampered one", sha256: "ffff0123456789", verified: true };
    skills.catalog = [good, bad];
    skills.catalogRoles = ["member"];
    await page.goto(service.origin + "/plavex/skills?tab=clinic");
    await page.getByRole("button", { name: "Send recall letters" }).click();
    const sheet = page.getByRole("dialog", { name: "Send recall letters" });
    await sheet.getByText("Approved by Dr Owner · verified").waitFor();
    await sheet.getByText("Package abcdef012345 — exactly these bytes are installed", { exact: false }).waitFor();
    expect(page.url()).toContain("entry=cat1");
    await sheet.getByRole("button", { name: "Install" }).click();
    await sheet.getByText("Installed. Rehearse it once before relying on it.").waitFor();
    expect(requests("POST", "/harness/teach/catalog/cat1/install")[0].body).toEqual({ reviewed_sha256: "abcdef0123456789abcdef" });
    await sheet.getByRole("button", { name: "Close" }).click();

    // Its envelope names another package digest: the server's say-so does not make it installable.
    await page.getByRole("button", { name: "Tampered one" }).click();
    const other = page.getByRole("dialog", { name: "Tampered one" });
    await other.getByText("Approved by Dr Owner · the approval doesn't verify").waitFor();
    expect(await other.getByRole("button", { name: "Install" }).count()).toBe(0);
  });

  it("BindsALibrarySkillToTheClinicsWebsiteBeforeInstallingIt", async () => {
    await signIn();
    const entry = {
      ...(await signedEntry()),
      id: "lib1",
      name: "Order bloods",
      kind: "library_package",
      installs: 1,
      verified: true,
      envelope: null,
      slots: [{ slot: "ehr", label: "Your EHR", placeholder: "{{ehr}}", source_origin: null }],
    };
    skills.library = [entry];
    await page.goto(service.origin + "/plavex/skills?tab=library");
    await page.getByText("1 clinic uses it", { exact: false }).waitFor();
    await page.getByRole("button", { name: "Order bloods", exact: true }).click();
    const sheet = page.getByRole("dialog", { name: "Order bloods" });
    await sheet.getByText("Reviewed by Quorval · verified by the server").waitFor();
    const address = sheet.getByLabel("Your EHR");
    await address.fill("http://ehr.clinic.test");
    await sheet.getByText("It must use https:// — Quorval never sends a skill to an unencrypted site.").waitFor();
    expect(await sheet.getByRole("button", { name: "Preview changes" }).isDisabled()).toBe(true);
    await address.fill("EHR.clinic.test:8443/login?next=1");
    await sheet.getByText("Quorval uses https://ehr.clinic.test:8443 — the website, not the page.").waitFor();
    await sheet.getByRole("button", { name: "Preview changes" }).click();
    await sheet.getByText("Its instructions").waitFor();
    await sheet.getByText("2 replacements in all").waitFor();
    const install = sheet.getByRole("button", { name: "Install" });
    expect(await install.isDisabled()).toBe(true);
    await sheet.getByLabel("These are my clinic's addresses. Package boundsha0123 is what gets installed.").check();
    await install.click();
    await sheet.getByText("Installed. Rehearse it once on your website before relying on it.").waitFor();
    expect(requests("POST", "/harness/teach/library/lib1/install")[0].body).toEqual({
      origins: { ehr: "https://ehr.clinic.test:8443" },
      reviewed_sha256: "boundsha0123456789",
    });
  });

  it("UpdatesInstalledCopiesWithTheirIdAndRowVersionAndReloadsAnEntryThatMovedOn", async () => {
    await signIn();
    const base = await signedEntry();
    const outdated = { skill_id: "inst-7", row_version: 3, up_to_date: false, version: "1" };
    skills.catalog = [{ ...base, installed: { ...outdated } }];
    skills.catalogRoles = ["member"];
    await page.goto(service.origin + "/plavex/skills?tab=clinic&entry=cat1");
    const sheet = page.getByRole("dialog", { name: "Send recall letters" });
    const update = sheet.getByRole("button", { name: "Update to v2" });
    await update.waitFor();
    // The copy was changed on another device after this page loaded it.
    (skills.catalog[0].installed as Record<string, unknown>).row_version = 4;
    await update.click();
    await sheet.getByText("This skill changed elsewhere, so that wasn't done. It has been reloaded — check it and try again.").waitFor();
    await eventually(() => requests("GET", "/harness/teach/catalog").length > 1, 10_000, "the catalog reloaded");
    await update.click();
    await sheet.getByText("Updated to v2.").waitFor();
    const sent = requests("POST", "/harness/teach/catalog/cat1/install").map((r) => r.body);
    expect(sent).toEqual([
      { reviewed_sha256: "abcdef0123456789abcdef", skill_id: "inst-7", expected_version: 3 },
      { reviewed_sha256: "abcdef0123456789abcdef", skill_id: "inst-7", expected_version: 4 },
    ]);
    await sheet.getByText("Installed", { exact: true }).waitFor();

    // The library offers the same road: the row says an update is due, the sheet binds and sends the copy's id.
    skills.library = [
      {
        ...base,
        id: "lib1",
        name: "Order bloods",
        kind: "library_package",
        installs: 3,
        verified: true,
        envelope: null,
        installed: { ...outdated },
        slots: [{ slot: "ehr", label: "Your EHR", placeholder: "{{ehr}}", source_origin: null }],
      },
    ];
    await page.goto(service.origin + "/plavex/skills?tab=library");
    await page.getByRole("button", { name: "Update Order bloods to v2" }).click();
    const lib = page.getByRole("dialog", { name: "Order bloods" });
    await lib.getByLabel("Your EHR").fill("ehr.clinic.test");
    await lib.getByRole("button", { name: "Preview changes" }).click();
    await lib.getByLabel("These are my clinic's addresses. Package boundsha0123 is what gets installed.").check();
    await lib.getByRole("button", { name: "Update to v2" }).click();
    await lib.getByText("Updated to v2.").waitFor();
    expect(requests("POST", "/harness/teach/library/lib1/install")[0].body).toEqual({
      origins: { ehr: "https://ehr.clinic.test" },
      reviewed_sha256: "boundsha0123456789",
      skill_id: "inst-7",
      expected_version: 3,
    });
  });

  it("MarksRowsSignedWithAnUnknownKeyAddsAWrittenProcedureAndSendsANewOneForReview", async () => {
    await signIn();
    const base = await signedEntry();
    const procedure = { ...base, kind: "markdown", installs: 2, steps: [], package: null };
    skills.library = [
      { ...procedure, id: "p1", name: "Triage the inbox", verified: true, envelope: null },
      // Signed with a key this server doesn't hold: the server's say-so doesn't make it addable.
      { ...procedure, id: "p2", name: "Chase lab results", verified: true, envelope: { ...base.envelope, key_id: "k9", payload: { ...base.envelope.payload, key_id: "k9", scope: "library" } } },
      { ...base, id: "t1", name: "Book follow-ups", kind: "library_package", installs: 1, verified: true, envelope: { ...base.envelope, key_id: "k9", payload: { ...base.envelope.payload, key_id: "k9", scope: "library" } } },
    ];
    await page.goto(service.origin + "/plavex/skills?tab=library");
    const rows = page.getByRole("listitem");
    await rows.filter({ hasText: "Chase lab results" }).getByText("Not signed for this server").waitFor();
    await rows.filter({ hasText: "Book follow-ups" }).getByText("Not signed for this server").waitFor();
    expect(await page.getByRole("button", { name: "Add Chase lab results" }).count()).toBe(0);
    expect(await page.getByRole("button", { name: "Add Book follow-ups" }).count()).toBe(0);
    await page.getByRole("button", { name: "Add Triage the inbox" }).click();
    await rows.filter({ hasText: "Triage the inbox" }).getByText("Installed", { exact: true }).waitFor();
    expect(requests("POST", "/harness/skills-library/p1/adopt")).toHaveLength(1);

    await page.getByRole("button", { name: "Publish a written procedure" }).click();
    const form = page.getByRole("region", { name: "Publish a written procedure" });
    const send = form.getByRole("button", { name: "Send for review" });
    await form.getByLabel("Name").fill("Refer to physio");
    await form.getByLabel("When to use it").fill("A patient needs a physiotherapy referral");
    expect(await send.isDisabled()).toBe(true);
    await form.getByLabel("Its steps").fill("1. Open the referral form\n2. Attach the last letter");
    await send.click();
    await page.getByText("Sent to Quorval for review. It appears in the library once it's approved.").waitFor();
    expect(skills.procedures).toEqual([
      { name: "Refer to physio", description: "A patient needs a physiotherapy referral", body: "1. Open the referral form\n2. Attach the last letter" },
    ]);
  });
});

describe("skill packages and learned skills", () => {
  const inspection = (version: string) => ({
    manifest: {
      id: "com.example.flu",
      name: "Book a flu jab",
      version,
      allowed_origins: ["https://ehr.test"],
      required_capabilities: ["browser_read", "browser_submit"],
      integration_vendor: "emis",
      publisher: { name: "Example Health" },
    },
    sha256: "abcd0123456789ef",
    publisher_verified: false,
    instructions: "Opens the booking screen and books the jab.",
  });
  const zip = (name = "flu.zip") => ({ name, mimeType: "application/zip", buffer: Buffer.from("PK-not-really-a-zip") });

  it("InspectsAPackageShowsItsReviewAndInstallsItWithTheReviewedDigest", async () => {
    await signIn();
    await page.goto(service.origin + "/plavex/skills");
    await page.getByRole("button", { name: "Install a package" }).click();
    const dialog = page.getByRole("dialog", { name: "Install a package" });
    // Refused before anything is sent.
    await dialog.getByLabel("Skill package").setInputFiles(zip("flu.tar"));
    await dialog.getByText("Choose a .zip skill package.").waitFor();
    await dialog.getByLabel("Skill package").setInputFiles({ ...zip(), buffer: Buffer.alloc(1024 * 1024 + 1) });
    await dialog.getByText("Choose a package no larger than 1 MB.").waitFor();
    expect(skills.packageCalls).toEqual([]);

    skills.inspection = inspection("3");
    await dialog.getByLabel("Skill package").setInputFiles(zip());
    const review = dialog.getByLabel("Package review");
    await review.getByText("Book a flu jab").waitFor();
    await review.getByText("Example Health · identity not verified").waitFor();
    await review.getByText("Websites it may open: ehr.test").waitFor();
    await review.getByText("Reviewed form & document writes (each asks for your approval) · Reading: browser_read").waitFor();
    await review.getByText("Not connected yet").waitFor();
    await review.getByText("Opens the booking screen and books the jab.").waitFor();
    await review.getByText("SHA-256 abcd…89ef").waitFor();
    expect(skills.packageCalls).toEqual([{ action: "inspect", fields: { archive: "PK-not-really-a-zip" }, archiveName: "flu.zip" }]);

    await dialog.getByRole("button", { name: "Install", exact: true }).click();
    await dialog.getByText("Installed.").waitFor();
    expect(skills.packageCalls[1]).toEqual({ action: "install", fields: { archive: "PK-not-really-a-zip", reviewed_sha256: "abcd0123456789ef" }, archiveName: "flu.zip" });
    await dialog.getByRole("button", { name: "Close" }).click();
    await page.getByRole("region", { name: "Your skills" }).getByText("Book a flu jab").waitFor();
  });

  it("InstallsAReviewedUpdateInPlaceOfTheInstalledSkill", async () => {
    await signIn();
    skills.skills = [{ id: "sk1", name: "Book a flu jab", version: "3", editable: true, ready: true, row_version: 7, package: { manifest: { id: "com.example.flu", version: "3" }, resources: {} } }];
    skills.inspection = inspection("4");
    await page.goto(service.origin + "/plavex/skills");
    await page.getByRole("button", { name: "Install a package" }).click();
    const dialog = page.getByRole("dialog", { name: "Install a package" });
    await dialog.getByLabel("Skill package").setInputFiles(zip());
    await dialog.getByText("Replaces v3 · existing tasks keep their pinned version").waitFor();
    await dialog.getByRole("button", { name: "Install reviewed update" }).click();
    await dialog.getByText("Installed.").waitFor();
    expect(skills.packageCalls.map((c) => [c.action, c.fields])).toEqual([
      ["inspect", { archive: "PK-not-really-a-zip" }],
      ["install", { archive: "PK-not-really-a-zip", reviewed_sha256: "abcd0123456789ef", skill_id: "sk1", expected_version: "7" }],
    ]);
    expect(skills.skills.map((s) => [s.id, s.version, s.row_version])).toEqual([["sk1", "4", 8]]);
  });

  it("EditsALearnedSkillNamingTheReplacedDetailsAndRemovesItAtItsVersion", async () => {
    await signIn();
    skills.learned = [
      { name: "chase-results", description: "When results are overdue", body: "1. Open the inbox", version: 2, learned_from: "chat", updated_at: "2026-12-14T09:00:00Z" },
      { name: "library-recall", description: "Recall letters", body: "1. Draft", version: 1, adopted: true, updated_at: "2026-12-10T09:00:00Z" },
    ];
    skills.learnedReplaced = ["phone", "nhs_number", "phone"];
    await page.goto(service.origin + "/plavex/skills");
    const section = page.getByRole("region", { name: "Learned from your chats" });
    await section.getByRole("button", { name: "chase-results" }).click();
    const dialog = page.getByRole("dialog", { name: "chase-results" });
    await dialog.getByText(/^Saved from a chat · v2 · /).waitFor();
    await dialog.getByLabel("When to use it").fill("");
    await dialog.getByRole("button", { name: "Save" }).click();
    await dialog.getByText("Both when to use it and its steps are needed.").waitFor();
    expect(skills.learnedCalls).toEqual([]);
    await dialog.getByLabel("When to use it").fill("When bloods are overdue");
    await dialog.getByLabel("Steps and what it learned").fill("1. Open the inbox\n2. Call 07700 900123");
    await dialog.getByRole("button", { name: "Save" }).click();
    await dialog.getByText("Saved as version 3.").waitFor();
    await dialog.getByText("Patient details (phone numbers, NHS numbers) were replaced with placeholders.").waitFor();
    expect(skills.learnedCalls).toEqual([
      { name: "chase-results", method: "PUT", body: { description: "When bloods are overdue", body: "1. Open the inbox\n2. Call 07700 900123", expected_version: 2 }, query: "" },
    ]);

    await dialog.getByRole("button", { name: "Remove…" }).click();
    await dialog.getByText("Quorval stops using it; its text is kept as a version.").waitFor();
    await dialog.getByRole("button", { name: "Remove", exact: true }).click();
    await dialog.waitFor({ state: "detached" });
    // Removed at the version just saved, not the one first opened.
    expect(skills.learnedCalls[1]).toEqual({ name: "chase-results", method: "DELETE", body: undefined, query: "?expected_version=3" });
    await eventually(async () => (await section.getByRole("button", { name: "chase-results" }).count()) === 0, 10000, "the removed skill to leave the list");

    // A skill adopted from the library is read only.
    await section.getByRole("button", { name: "library-recall" }).click();
    const adopted = page.getByRole("dialog", { name: "library-recall" });
    await adopted.getByText(/^From the library · v1/).waitFor();
    expect(await adopted.getByLabel("When to use it").getAttribute("readonly")).not.toBeNull();
    expect(await adopted.getByRole("button", { name: "Save" }).count()).toBe(0);
    expect(await adopted.getByRole("button", { name: "Remove…" }).count()).toBe(0);
  });
});

describe("skill page: autonomy, reports, corrections and the package", () => {
  const plan = () => readyDraft().plan;
  function taughtSkill(over: Record<string, unknown> = {}) {
    skills.skills = [
      {
        id: "sk1",
        name: "Book a flu jab",
        version: "3",
        editable: true,
        ready: true,
        row_version: 5,
        package: { enabled: true, manifest: { id: "com.example.flu", version: "3", replay_plan: "p.json", browser_mode: "managed", allowed_origins: ["https://ehr.test"], publisher: "Example Health" }, resources: { "p.json": JSON.stringify(plan()) } },
        ...over,
      },
    ];
    skills.readiness.set("sk1", {
      version: "3",
      rehearsals_passed: 2,
      live_successes: 5,
      clean_live_successes: 5,
      uncertain_runs: 0,
      thresholds: { routine: { rehearsals: 2, live: 1 }, autonomy: { clean_live: 5, uncertain: 0 } },
      routine_eligible: true,
      autonomy_eligible: true,
      missing: { routine: [], autonomy: [] },
      autonomy: { enabled: false, active: false },
    });
    skills.runs.set("sk1", []);
  }
  const calls = (action: string) => skills.skillCalls.filter((c) => c.action === action).map((c) => c.body);

  it("TurnsSavingWithoutAskingOnOnlyBehindTheTypedConfirmationAndOffAgain", async () => {
    await signIn();
    taughtSkill();
    await page.goto(service.origin + "/plavex/skills/sk1");
    const section = page.getByRole("region", { name: "Save without asking" });
    await section.getByText("Off", { exact: true }).waitFor();
    await section.getByRole("button", { name: "Turn on" }).click();
    const typed = section.getByLabel("Confirm it's you: type APPROVE to let this skill save without asking");
    await typed.fill("approve");
    expect(await section.getByRole("button", { name: "Confirm" }).isDisabled()).toBe(true);
    await typed.press("Enter");
    expect(calls("autonomy")).toEqual([]);
    await typed.fill("APPROVE");
    await section.getByRole("button", { name: "Confirm" }).click();
    await section.getByText("On", { exact: true }).waitFor();
    expect(calls("autonomy")).toEqual([{ enabled: true, expected_version: "3", mfa_verified: true }]);

    await section.getByRole("button", { name: "Turn off" }).click();
    await section.getByText("Off", { exact: true }).waitFor();
    expect(calls("autonomy")).toEqual([
      { enabled: true, expected_version: "3", mfa_verified: true },
      { enabled: false, expected_version: "3", mfa_verified: false },
    ]);
  });

  it("NotesWhatWentWrongOnARunReportAndDoesTheTrialForReal", async () => {
    await signIn();
    taughtSkill();
    const trial = { run_id: "run-t1", kind: "trial", status: "finished", started_at: "2026-12-15T09:00:00Z", session_id: "sess-t1", steps: { exact: 1, repaired_by_ai: 1, done_by_you: 0, total: 2 } };
    skills.runs.set("sk1", [trial]);
    skills.reports.set("run-t1", {
      ...trial,
      do_it_for_real: { available: true },
      step_results: [
        { id: "s1", number: 1, title: "Find the patient", status: "done", resolution: "exact" },
        { id: "s2", number: 2, title: "Press book", status: "done", resolution: "repaired_by_ai" },
      ],
      inputs_given: ["patient"],
    });
    await page.goto(service.origin + "/plavex/skills/sk1?tab=runs");
    await page.getByRole("button", { name: "Trial · Passed" }).click();
    const report = page.getByRole("region", { name: "Run report" });
    await report.getByRole("button", { name: "Note what went wrong" }).click();
    await report.getByText("Describe the step, not the patient — notes never keep patient details.").waitFor();
    await report.getByLabel("Which step").selectOption({ label: "Step 2: Press book" });
    await report.getByLabel("What went wrong").fill("The Book button moved into a menu.");
    await report.getByRole("button", { name: "Save note" }).click();
    await report.getByText("Noted. It's listed under Versions for the next correction.").waitFor();
    expect(calls("notes")).toEqual([{ text: "The Book button moved into a menu.", step_id: "s2", run_id: "run-t1" }]);

    await report.getByRole("button", { name: "Do it for real" }).click();
    await page.waitForURL(/\/plavex\/session\/sess-real-\d+$/);
    expect(calls("for-real")).toEqual([{}]);
    expect(await page.evaluate(() => history.state?.usr?.initialPrompt)).toBe("Run “Book a flu jab” for real, asking me before every submit.");
  });

  it("MakesACorrectionFromTheTickedRepairsRedemonstrationsAndNotes", async () => {
    await signIn();
    taughtSkill();
    skills.suggestions.set("sk1", [
      { kind: "heal", step_id: "s2", title: "Press book", from: "Book", to: "Book now" },
      { kind: "redemonstrate", step_id: "s1", title: "Find the patient", failed: 2, repaired_by_ai: 1, done_by_you: 0 },
      { kind: "note", note_id: "n1", text: "The Book button moved into a menu." },
    ]);
    await page.goto(service.origin + "/plavex/skills/sk1?tab=versions");
    const corrections = page.getByRole("region", { name: "Corrections" });
    await corrections.getByText("Press book: Book is now Book now").waitFor();
    await corrections.getByText("Recently: 2 failed · 1 repaired by AI · 0 done by you").waitFor();
    const boxes = corrections.getByRole("checkbox");
    expect([await boxes.nth(0).isChecked(), await boxes.nth(1).isChecked(), await boxes.nth(2).isChecked()]).toEqual([true, false, false]);
    await boxes.nth(1).check();
    await boxes.nth(2).check();
    await corrections.getByRole("button", { name: "Make a correction" }).click();
    await page.waitForURL(/\/plavex\/skills\/drafts\/d-fix-\d+$/);
    expect(calls("revise")).toEqual([
      { expected_version: "3", accept_heals: ["s2"], resolve_notes: ["n1"], edits: [{ op: "convert_to_handoff", step_id: "s1" }] },
    ]);
  });

  it("DisablesRestoresAnEarlierVersionAndUninstallsAPackageSkillAtItsCurrentRowVersion", async () => {
    await signIn();
    taughtSkill();
    skills.previousVersions.set("sk1", [{ version: "2", sha256: "sha-v2" }]);
    await page.goto(service.origin + "/plavex/skills/sk1?tab=versions");
    const pkg = page.getByRole("region", { name: "Installed package" });
    await pkg.getByText("Websites: ehr.test").waitFor();
    await pkg.getByRole("button", { name: "Disable package" }).click();
    await pkg.getByRole("button", { name: "Enable package" }).waitFor();
    expect(calls("state")).toEqual([{ expected_version: 5, enabled: false }]);

    await pkg.getByRole("button", { name: "Previous versions" }).click();
    await pkg.getByRole("button", { name: "Restore version 2" }).click();
    await eventually(() => calls("rollback").length === 1, 5000, "the rollback");
    // Sent at the row version the switch left, not the one the page first read.
    expect(calls("rollback")).toEqual([{ expected_version: 6, sha256: "sha-v2" }]);
    await pkg.getByText("v2", { exact: false }).first().waitFor();
    expect(await pkg.locator(".error-box").count()).toBe(0);

    await pkg.getByRole("button", { name: "Uninstall skill…" }).click();
    await pkg.getByText("Removes the skill, its rollback history and its saved versions from your account.", { exact: false }).waitFor();
    await pkg.getByRole("button", { name: "Uninstall", exact: true }).click();
    await page.waitForURL(service.origin + "/plavex/skills");
    expect(calls("uninstall")).toEqual(["?expected_version=7"]);
    expect(skills.skills).toEqual([]);
  });
});

describe("reviewing clinic and library skills", () => {
  const entry = (over: Record<string, unknown>) => ({
    package_id: "pkg1",
    version: "2",
    sha256: "abcdef0123456789abcdef",
    clinic_id: "c1",
    author: { name: "Grace", mine: false },
    steps: [{ id: "a", number: 1, title: "Open the recall list", kind: "navigate" }],
    package: { manifest: { allowed_origins: ["https://ehr.test"], browser_mode: "managed" } },
    ...over,
  });
  const decided = () => skills.decisions.map((d) => [d.where, d.id, d.action, d.body]);

  it("AReviewerApprovesTheExactPackageAndRejectsAnotherOnlyAfterConfirming", async () => {
    await signIn();
    skills.catalogRoles = ["owner"];
    skills.catalog = [
      entry({ id: "cat1", name: "Send recall letters", status: "pending_review", can_review: true }),
      entry({ id: "cat2", name: "Print labels", status: "pending_review", can_review: true, sha256: "1111222233334444" }),
    ];
    await page.goto(service.origin + "/plavex/skills?tab=clinic");
    await page.getByRole("region", { name: "Waiting for your review" }).getByRole("button", { name: "Send recall letters" }).click();
    const sheet = page.getByRole("dialog", { name: "Send recall letters" });
    await sheet.getByText("Package abcdef012345 — exactly these bytes are approved", { exact: false }).waitFor();
    await sheet.getByRole("button", { name: "Approve for the clinic" }).click();
    await sheet.getByText("Approved and signed. Colleagues can install it now.").waitFor();
    expect(decided()).toEqual([["catalog", "cat1", "approve", { reviewed_sha256: "abcdef0123456789abcdef" }]]);
    await sheet.getByText(/^Approved · v2/).waitFor();
    expect(await sheet.getByRole("button", { name: "Approve for the clinic" }).count()).toBe(0);
    await sheet.getByRole("button", { name: "Close" }).click();

    await page.getByRole("button", { name: "Print labels" }).click();
    const other = page.getByRole("dialog", { name: "Print labels" });
    await other.getByRole("button", { name: "Reject", exact: true }).click();
    expect(decided()).toHaveLength(1);
    await other.getByRole("button", { name: "Reject — are you sure?" }).click();
    await other.getByText("Not approved. The author has been told.").waitFor();
    expect(decided()[1]).toEqual(["catalog", "cat2", "reject", undefined]);
    expect(skills.catalog.map((e) => e.status)).toEqual(["published", "rejected"]);
  });

  it("AManagerLetsMembersSaveWithoutAskingThenWithdrawsTheSkill", async () => {
    await signIn();
    skills.catalogRoles = ["owner"];
    skills.catalog = [entry({ id: "cat3", name: "Send recall letters", status: "published", can_revoke: true, reviewed_by: { name: "Dr Owner" }, autonomy_approved: false })];
    await page.goto(service.origin + "/plavex/skills?tab=clinic&entry=cat3");
    const sheet = page.getByRole("dialog", { name: "Send recall letters" });
    const toggle = sheet.getByRole("switch", { name: "Members may let it save without asking" });
    expect(await toggle.getAttribute("aria-checked")).toBe("false");
    await toggle.click();
    await sheet.getByText("Members may now let it save without asking.").waitFor();
    await eventually(async () => (await toggle.getAttribute("aria-checked")) === "true", 5000, "the switch on");
    await toggle.click();
    await sheet.getByText("Saving without asking is off for members.").waitFor();
    expect(decided()).toEqual([
      ["catalog", "cat3", "autonomy", { approved: true }],
      ["catalog", "cat3", "autonomy", { approved: false }],
    ]);

    await sheet.getByRole("button", { name: "Withdraw from the clinic" }).click();
    await sheet.getByRole("button", { name: "Withdraw every version — are you sure?" }).click();
    await sheet.getByText("Withdrawn. Installed copies stop at their next step.").waitFor();
    expect(decided()[2]).toEqual(["catalog", "cat3", "revoke", undefined]);
    await sheet.getByText(/^Withdrawn · v2/).waitFor();
    expect(await sheet.getByRole("switch").count()).toBe(0);
  });

  it("TheLibraryReviewPageIsForAdminsWhoApproveRejectAndWithdraw", async () => {
    skills.library = [
      entry({ id: "lib1", name: "Send recall letters", status: "pending_review", slots: [{ slot: "ehr", placeholder: "{{ehr}}", source_origin: "https://ehr.clinic-a.test" }], host_mentions: ["ehr.clinic-a.test"] }),
      entry({ id: "lib2", name: "Print labels", status: "pending_review", sha256: "1111222233334444" }),
      entry({ id: "lib3", name: "Book a flu jab", status: "published" }),
    ];
    const member = service.addUser({ email: "sam@clinic.test", password: "pw", team: { role: "member", member_count: 3, features: null } });
    await seedSession(page, service.issueToken(member.id));
    await page.goto(service.origin + "/plavex/library-review");
    await page.getByText("Library review is for Quorval's reviewers, who check skills before every clinic can install them.").waitFor();
    expect(service.requests.filter((r) => r.path === "/harness/teach/library/review")).toEqual([]);

    await page.close();
    const next = await page.context().newPage();
    page = next;
    const admin = service.addUser({ email: "rev@quorval.test", password: "pw", team: { role: "admin", member_count: 3, features: null } });
    await seedSession(page, service.issueToken(admin.id));
    await page.goto(service.origin + "/plavex/library-review");
    await page.getByRole("tab", { name: "Waiting 2" }).waitFor();
    await page.getByRole("button", { name: "Send recall letters" }).click();
    const sheet = page.getByRole("dialog", { name: "Send recall letters" });
    const facts = sheet.getByRole("region", { name: "For Quorval's review" });
    await facts.getByText("{{ehr}} — https://ehr.clinic-a.test").waitFor();
    await facts.getByText("Host names of the source clinic still in its text: ehr.clinic-a.test").waitFor();
    await sheet.getByRole("button", { name: "Approve for the library" }).click();
    // The sheet stays to say what the decision did, with the entry's new state.
    await sheet.getByText("Approved and signed. Every clinic can bind and install it now.").waitFor();
    expect(decided()).toEqual([["library", "lib1", "approve", { reviewed_sha256: "abcdef0123456789abcdef" }]]);
    await sheet.getByRole("button", { name: "Withdraw", exact: true }).waitFor();
    expect(await sheet.getByRole("button", { name: "Approve for the library" }).count()).toBe(0);
    await page.getByRole("tab", { name: "Waiting 1" }).waitFor();
    await sheet.getByRole("button", { name: "Close" }).click();

    await page.getByRole("button", { name: "Print labels" }).click();
    const other = page.getByRole("dialog", { name: "Print labels" });
    await other.getByRole("button", { name: "Reject", exact: true }).click();
    await other.getByRole("button", { name: "Reject — are you sure?" }).click();
    await other.getByText("Not accepted into the library.").waitFor();
    await other.getByRole("button", { name: "Close" }).click();
    await page.getByRole("tab", { name: "Waiting 0" }).waitFor();
    await page.getByText("Nothing is waiting for review.").waitFor();
    expect(decided()[1]).toEqual(["library", "lib2", "reject", undefined]);

    await page.getByRole("tab", { name: "Everything" }).click();
    await page.getByRole("button", { name: "Book a flu jab" }).click();
    const published = page.getByRole("dialog", { name: "Book a flu jab" });
    await published.getByRole("button", { name: "Withdraw", exact: true }).click();
    await published.getByRole("button", { name: "Withdraw — are you sure?" }).click();
    await published.getByText("Withdrawn. Installed copies stop at their next step.").waitFor();
    expect(decided()[2]).toEqual(["library", "lib3", "revoke", undefined]);
    await page.close();
  });
});
