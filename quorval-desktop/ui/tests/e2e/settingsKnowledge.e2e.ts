import type { Page } from "playwright-core";
import { beforeEach, describe, expect, it } from "vitest";
import { KnowledgeArea } from "./areas/knowledge";
import { desktopStandIn, eventually, e2eSuite, seedSession } from "./harness";
import type { ServiceStandIn } from "./standIn";

let service: ServiceStandIn;
let page: Page;
let knowledge: KnowledgeArea;

const areas = new WeakMap<ServiceStandIn, KnowledgeArea>();
const suite = e2eSuite();
beforeEach(() => {
  ({ service, page } = suite);
  knowledge = areas.get(service) ?? service.use(new KnowledgeArea());
  areas.set(service, knowledge);
});

const sent = (method: string, path: string) => service.requests.filter((r) => r.method === method && r.path === path).map((r) => r.body);

async function openKnowledgeTab() {
  await page.goto(service.origin + "/settings?tab=knowledge");
  return page.getByRole("tabpanel", { name: "Knowledge" });
}

describe("knowledge · Google Drive", () => {
  it("ConnectsDrivePicksFilesResyncsAndDisconnects", async () => {
    const user = service.addUser({ email: "ada@clinic.test", password: "pw" });
    const desktop = desktopStandIn(service, "ada.clinic@gmail.test");
    knowledge.grantMatches = (code, verifier, redirect) => desktop.grantMatches(code, verifier, redirect);
    desktop.credentials.session_token = service.issueToken(user.id);
    await desktop.attach(page);
    try {
      const tab = await openKnowledgeTab();
      const drive = tab.locator(".settings-knowledge-block").filter({ hasText: "Google Drive" });
      await drive.getByText("Connect any Google account to import its documents into your team's knowledge base.").waitFor();

      // A consent the user walks away from is cancelled without an error line and changes nothing.
      desktop.consent = "ignore";
      await drive.getByRole("button", { name: "Connect" }).click();
      await drive.getByText("Finish in your browser.").waitFor();
      await drive.getByRole("button", { name: "Cancel" }).click();
      await drive.getByRole("button", { name: "Connect" }).waitFor();
      expect(await drive.locator(".error-box").count()).toBe(0);
      expect(sent("POST", "/navomer/knowledge/drive/connect")).toHaveLength(0);

      desktop.consent = "approve";
      await drive.getByRole("button", { name: "Connect" }).click();
      await drive.getByText("Google Drive · ada.clinic@gmail.test").waitFor();
      const [connect] = sent("POST", "/navomer/knowledge/drive/connect") as Record<string, string>[];
      expect(Object.keys(connect).sort()).toEqual(["code", "code_verifier", "redirect_uri"]);
      expect(connect.redirect_uri).toMatch(/^http:\/\/127\.0\.0\.1:\d+$/);
      expect(desktop.calls.filter((c) => c.command === "oauth_start").map((c) => c.args)).toEqual([{ purpose: "drive" }, { purpose: "drive" }]);
      await drive.getByText("Pick files to add to your team's documents (open a folder to select the files inside it). Quorval only sees what you pick.").waitFor();

      await drive.getByRole("button", { name: "Choose files" }).click();
      await drive.getByText("Pick your files in the browser. They appear below as they are imported.").waitFor();
      expect(sent("POST", "/navomer/knowledge/drive/picker-session")).toEqual([{}]);
      const opened = desktop.calls.filter((c) => c.command === "plugin:opener|open_url").map((c) => c.args.url);
      expect(opened.at(-1)).toBe(`${service.origin}/drive/picker?session=ps1`);

      // The import finishes at the service: the page hears it on its live-event socket.
      knowledge.drive = {
        ...knowledge.drive,
        imported_count: 2,
        last_import: { kind: "import", imported: 2, skipped_count: 3, skipped: [{ name: "scan.heic", reason: "Unsupported type" }], finished_at: new Date().toISOString() },
      };
      service.documents.push({ id: "k1", title: "Chaperone policy", size_bytes: 2048, status: "ready", source: "drive", uploader_name: "Ada", uploaded_by: user.id, created_at: new Date().toISOString() });
      const documentReads = service.count("GET", "/navomer/knowledge/documents");
      await eventually(() => knowledge.sockets.some((s) => !s.link.closed), 5000, "the live-event socket");
      // The program opened it: the session's token in the upgrade's Authorization field, not the address.
      const live = knowledge.sockets.find((s) => !s.link.closed)!;
      expect(live.token).toBe(desktop.credentials.session_token);
      expect(live.link.url.search).toBe("");
      knowledge.emit("knowledge_drive_import_finished", {});
      await drive.getByText("Last import: 2 imported · 3 skipped").waitFor();
      expect(await drive.getByText("Pick your files in the browser.", { exact: false }).count()).toBe(0);
      expect(service.count("GET", "/navomer/knowledge/documents")).toBeGreaterThan(documentReads);
      await tab.getByText("Chaperone policy").waitFor();
      await tab.getByText(/Google Drive · Ada/).waitFor();
      await drive.getByRole("button", { name: "Show skipped" }).click();
      await drive.getByText("scan.heic — Unsupported type").waitFor();
      await drive.getByText("…and 2 more").waitFor();

      // Update from Drive: the resync runs at the service; the page re-reads until it has finished.
      knowledge.afterResync = {
        ...knowledge.drive,
        status: "idle",
        last_import: { kind: "resync", updated: 1, removed: 1, finished_at: new Date(Date.now() + 60_000).toISOString() },
      };
      await drive.getByRole("button", { name: "Update from Drive" }).click();
      await drive.getByText("Checking your imported files for changes…").waitFor();
      expect(sent("POST", "/navomer/knowledge/drive/resync")).toEqual([{}]);
      await drive.getByText("Last update from Drive: 1 updated · 1 removed").waitFor({ timeout: 12000 }); // the page re-reads every 5 s
      expect(await drive.getByText("Checking your imported files for changes…").count()).toBe(0);

      await drive.getByRole("button", { name: "Disconnect Google Drive (imported documents stay)" }).click();
      await drive.getByText("Connect any Google account to import its documents into your team's knowledge base.").waitFor();
      expect(sent("DELETE", "/navomer/knowledge/drive")).toHaveLength(1);
      // Imported documents stay.
      await tab.getByText("Chaperone policy").waitFor();
    } finally {
      await desktop.close();
    }
  });

  it("EndsAResyncWaitAtOnceWhenTheServiceIsNotSyncing", async () => {
    const user = service.addUser({ email: "ada@clinic.test", password: "pw" });
    knowledge.drive = { available: true, connected: true, needs_reconnect: false, google_email: "ada.clinic@gmail.test", imported_count: 4, last_import: null };
    await seedSession(page, service.issueToken(user.id));
    const tab = await openKnowledgeTab();
    const drive = tab.locator(".settings-knowledge-block").filter({ hasText: "Google Drive" });
    service.overrides.set("POST /navomer/knowledge/drive/resync", {
      status: 200,
      body: { ...knowledge.drive, status: "idle", last_import: { kind: "resync", unchanged: 4, finished_at: new Date().toISOString() } },
    });
    await drive.getByRole("button", { name: "Update from Drive" }).click();
    await drive.getByText("Last update from Drive: 4 unchanged").waitFor();
    expect(await drive.getByText("Checking your imported files for changes…").count()).toBe(0);
  });
});

describe("knowledge · EHR link", () => {
  it("LinksTheEhrAccountClearingThePasswordAfterEachAttemptAndUnlinksIt", async () => {
    const user = service.addUser({ email: "ada@clinic.test", password: "pw" });
    knowledge.ehrPassword = "right-horse";
    await seedSession(page, service.issueToken(user.id));
    const tab = await openKnowledgeTab();
    const block = tab.locator(".settings-knowledge-block").filter({ hasText: "Quorval EHR" });
    await block.getByText("Link your EHR account to share your knowledge base between the EHR and this app.").waitFor();
    await block.getByRole("button", { name: "Link account" }).click();
    const link = block.getByRole("button", { name: "Link", exact: true });
    await block.getByLabel("EHR email").fill(" ada@ehr.test ");
    expect(await link.isDisabled()).toBe(true);
    await block.getByLabel("EHR password").fill("wrong-horse");
    await block.getByLabel("EHR region").selectOption("US");
    await link.click();
    await block.getByText("The EHR did not accept that email and password.").waitFor();
    expect(await block.getByLabel("EHR password").inputValue()).toBe("");
    expect(await block.getByLabel("EHR email").inputValue()).toBe("ada@ehr.test");

    const documentReads = service.count("GET", "/navomer/knowledge/documents");
    await block.getByLabel("EHR password").fill("right-horse");
    await link.click();
    await block.getByText("Quorval EHR · Harbour EHR").waitFor();
    await block
      .getByText("Linked (US). Ask Quorval can use your EHR data, but knowledge-base files aren't shared across regions: this EHR is in a different region from your Quorval account.")
      .waitFor();
    expect(sent("POST", "/auth/ehr/link")).toEqual([
      { email: "ada@ehr.test", password: "wrong-horse", region: "US" },
      { email: "ada@ehr.test", password: "right-horse", region: "US" },
    ]);
    await eventually(() => service.count("GET", "/navomer/knowledge/documents") > documentReads, 5000, "the documents reloaded");
    // The password is nowhere on the page once sent.
    expect(await page.evaluate(() => [...document.querySelectorAll("input")].some((i) => i.value.includes("horse")))).toBe(false);

    await block.getByRole("button", { name: "Unlink" }).click();
    await block.getByRole("button", { name: "Link account" }).waitFor();
    expect(sent("DELETE", "/auth/ehr/link/el1")).toHaveLength(1);
  });
});

describe("knowledge · packs and team answers", () => {
  it("CreatesAPackAddsATeamAnswerPublishesItAndSubscribesToAPeersPack", async () => {
    const user = service.addUser({ email: "ada@clinic.test", password: "pw" });
    knowledge.answers = [{ id: "a1", question: "How do we book a chaperone?", answer: "Ask reception to add one.", verification: { status: "verified" } }];
    knowledge.packs = [
      { id: "peer1", title: "Leeds asthma answers", subtitle: "Inhaler technique and reviews", status: "published", item_count: 5, subscriber_count: 2, subscribed: false, owner: "other", items: [] },
    ];
    await seedSession(page, service.issueToken(user.id));
    const tab = await openKnowledgeTab();
    const packs = tab.locator("section").filter({ has: page.getByRole("heading", { name: "Your answer packs" }) });
    const answers = tab.locator("section").filter({ has: page.getByRole("heading", { name: "Team answers" }) });
    const discover = tab.locator("section").filter({ has: page.getByRole("heading", { name: "Discover packs" }) });
    await answers.getByText("How do we book a chaperone?").waitFor();
    await answers.getByText("checked", { exact: true }).waitFor();
    // No pack yet: nowhere to add the answer to.
    expect(await answers.getByRole("button", { name: "Add" }).count()).toBe(0);

    const create = packs.getByRole("button", { name: "New pack" });
    await packs.getByLabel("Pack title").fill("Chaperones");
    await packs.getByLabel("Pack subtitle").fill("chaperones");
    expect(await create.isDisabled()).toBe(true);
    await packs.getByLabel("Pack subtitle").fill("  Who to ask and how to record it  ");
    await create.click();
    await tab.getByText("Pack created — add answers, then publish").waitFor();
    expect(sent("POST", "/navomer/packs")).toEqual([{ title: "Chaperones", subtitle: "Who to ask and how to record it" }]);
    const mine = packs.getByRole("listitem").filter({ hasText: "Chaperones" });
    await mine.getByText("Who to ask and how to record it · 0 answers · 0 subscribers").waitFor();
    expect(await mine.getByRole("button", { name: "Publish" }).isDisabled()).toBe(true);

    await answers.getByLabel("Add answers into").waitFor();
    await answers.getByRole("button", { name: "Add" }).click();
    await tab.getByText("Added to pack").waitFor();
    expect(sent("POST", "/navomer/packs/pk1/items")).toEqual([{ team_answer_id: "a1" }]);
    await mine.getByText("Who to ask and how to record it · 1 answers · 0 subscribers").waitFor();
    await mine.getByRole("button", { name: "Publish" }).click();
    await tab.getByText("Published — peers can now subscribe").waitFor();
    await mine.getByText("published", { exact: true }).waitFor();
    expect(sent("POST", "/navomer/packs/pk1/publish")).toEqual([{}]);
    // The user's own published pack is not offered back to them.
    expect(await discover.getByText("Chaperones").count()).toBe(0);
    await mine.getByRole("button", { name: "Unpublish" }).click();
    await tab.getByText("Unpublished").waitFor();
    expect(sent("POST", "/navomer/packs/pk1/unpublish")).toEqual([{}]);

    const peer = discover.getByRole("listitem").filter({ hasText: "Leeds asthma answers" });
    await peer.getByRole("button", { name: "Subscribe" }).click();
    await tab.getByText("Subscribed — answers now inform your navomer").waitFor();
    await peer.getByRole("button", { name: "Subscribed" }).click();
    await tab.getByText("Unsubscribed").waitFor();
    await peer.getByRole("button", { name: "Subscribe" }).waitFor();
    expect(service.requests.filter((r) => r.path === "/navomer/packs/peer1/subscribe").map((r) => r.method)).toEqual(["POST", "DELETE"]);
  });
});
