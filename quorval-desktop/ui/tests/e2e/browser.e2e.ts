import type { Page } from "playwright-core";
import { afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { BrowserArea } from "./areas/browser";
import { DesktopStandIn } from "./desktopStandIn";
import { eventually, e2eSuite, seedSession, desktopStandIn } from "./harness";
import type { ServiceStandIn, StandInUser } from "./standIn";

let service: ServiceStandIn;
let page: Page;
let desktop: DesktopStandIn;
let area: BrowserArea;

const suite = e2eSuite();
beforeAll(() => {
  area = suite.service.use(new BrowserArea());
});
beforeEach(async (ctx) => {
  ({ service, page } = suite);
  desktop = desktopStandIn(service, "gmail.user@clinic.test");
  // A plain browser has no desktop program behind the page.
  if (!ctx.task.name.startsWith("InAPlainBrowser")) await desktop.attach(page);
});
afterEach(async () => {
  await desktop.close();
});

function signedIn(user: StandInUser) {
  desktop.credentials.session_token = service.issueToken(user.id);
}

const callsOf = (command: string) => desktop.calls.filter((c) => c.command === command);

const recordStatus = {
  approved_origins: ["https://ehr.example", "https://labs.example"],
  open_origins: ["https://labs.example"],
  lease_active: false,
};

describe("teaching a skill in Chrome", () => {
  it("RecordsOnTheOpenWebsiteAndOpensTheDraftMadeFromTheStoppedRecording", async () => {
    const user = service.addUser({ email: "ada@clinic.test", password: "pw" });
    signedIn(user);
    let recording: Record<string, unknown> | null = null;
    desktop.handlers.set("chrome_extension_record_status", () => (recording ? { ...recordStatus, recording } : recordStatus));
    desktop.handlers.set("chrome_extension_record_start", () => {
      recording = { recording_id: "rec_1", elapsed_ms: 0 };
      return { recording_id: "rec_1", capabilities: ["semantic_recording"] };
    });
    const trace = { recording_id: "rec_1", events: [{ type: "click" }], frames: [], narration: [] };
    desktop.handlers.set("chrome_extension_record_stop", (args) => {
      if (args.discard !== false) throw "unexpected discard";
      recording = null;
      setTimeout(() => void desktop.emit("teach-recording", { state: "ended" }), 0);
      return { discarded: false, recording_id: "rec_1", trace };
    });

    await page.goto(service.origin + "/plavex/skills/teach?bot=b1");
    const dialog = page.getByRole("dialog", { name: "Teach a skill" });
    await dialog.getByLabel("Which website?").waitFor();
    await dialog.getByRole("button", { name: "Use your Chrome instead" }).click();
    await dialog.getByText("Before you record").waitFor();
    await dialog.getByRole("button", { name: "I understand" }).click();

    // Until the user ticks anything, the open approved website is the one recorded.
    expect(await dialog.getByRole("checkbox", { name: "labs.example" }).isChecked()).toBe(true);
    expect(await dialog.getByRole("checkbox", { name: "ehr.example" }).isChecked()).toBe(false);
    await dialog.getByText("Open in Chrome").waitFor();
    await dialog.getByLabel("What are you teaching? (optional)").fill("Book {{ recall");
    await dialog.getByText("A skill's name cannot contain {{ or }}.").waitFor();
    expect(await dialog.getByRole("button", { name: "Start recording" }).isDisabled()).toBe(true);
    await dialog.getByLabel("What are you teaching? (optional)").fill("Book a recall");
    await dialog.getByRole("button", { name: "Start recording" }).click();
    await dialog.getByText("Recording in Chrome").waitFor();
    expect(callsOf("chrome_extension_record_start")[0].args).toEqual({ origins: ["https://labs.example"], maxDurationMs: 900000 });
    expect(callsOf("plugin:window|show").some((c) => c.args.label === "teach-hud")).toBe(true);
    expect(await page.evaluate((id) => localStorage.getItem("quorval:teach-consent:" + id), user.id)).toMatch(/^\d{4}-\d\d-\d\dT/);

    await desktop.emit("teach-recording", {
      recording_id: "rec_1",
      state: "recording",
      elapsed_ms: 661000,
      max_duration_ms: 900000,
      warning: true,
      recent: [],
      reason: null,
      message: null,
      events: 4,
      dropped: 0,
    });
    await dialog.getByText("11:01", { exact: true }).waitFor();
    await dialog.getByText("03:59 left before the recording stops by itself.").waitFor();

    await dialog.getByRole("button", { name: "Stop & review" }).click();
    await eventually(() => page.url().endsWith("/plavex/skills/drafts/d1?bot=b1"), 10000, "the draft page");
    expect(area.drafts).toEqual([{ trace, name: "Book a recall" }]);
    expect(callsOf("plugin:window|hide").some((c) => c.args.label === "teach-hud")).toBe(true);
    // The handed-over recording is not reported as discarded when its "ended" status arrives.
    expect(await page.getByText("Recording discarded").count()).toBe(0);
  });

  it("KeepsARecordingWhoseHandOverFailedUntilTryAgainSucceeds", async () => {
    const user = service.addUser({ email: "ada@clinic.test", password: "pw" });
    signedIn(user);
    area.draftStatus = 413;
    await page.goto(service.origin + "/plavex");
    await page.getByRole("navigation", { name: "Main navigation" }).waitFor();
    const trace = { recording_id: "rec_9", events: [] };
    // The teach HUD window hands the recording over.
    await desktop.emit("teach:review", { trace });
    const notice = page.getByRole("alert").filter({ hasText: "The recording is too long to keep. Record a shorter task." });
    await notice.waitFor();
    area.draftStatus = 201;
    await notice.getByRole("button", { name: "Try again" }).click();
    await eventually(() => page.url().endsWith("/plavex/skills/drafts/d1"), 10000, "the draft page");
    expect(area.drafts).toEqual([{ trace }]);
    expect(service.count("POST", "/harness/teach/drafts")).toBe(2);
  });
});

describe("teach HUD", () => {
  const status = {
    recording_id: "rec_1",
    state: "recording",
    elapsed_ms: 5000,
    max_duration_ms: 900000,
    warning: false,
    reason: null,
    message: null,
    events: 2,
    dropped: 0,
    recent: [
      { type: "navigate", nav: { url: { path_template: "/recalls" } } },
      { type: "input", target: { name: "Surname" } },
    ],
  };

  it("ShowsTheLatestStepsPausesMarksAndNeedsTwoPressesToDiscard", async () => {
    desktop.handlers.set("chrome_extension_record_status", () => ({ ...recordStatus, desktop: status }));
    desktop.handlers.set("chrome_extension_record_mark", (args) => (args.kind === "pause" ? { state: "paused" } : { ok: true }));
    desktop.handlers.set("chrome_extension_record_stop", () => ({ discarded: true, recording_id: "rec_1" }));
    await page.goto(service.origin + "/?widget=teach");
    await page.getByText("Typed in “Surname”").waitFor();
    await page.getByText("value hidden").waitFor();
    await page.getByText("Opened /recalls").waitFor();
    await page.getByText("00:05").waitFor();

    await page.getByRole("button", { name: "Always the same" }).click();
    await page.getByText("The last typed value will be the same every time.").waitFor();
    await page.getByRole("button", { name: "Pause" }).click();
    await page.getByText("Paused", { exact: true }).waitFor();
    await page.getByRole("button", { name: "Resume" }).waitFor();
    expect(callsOf("chrome_extension_record_mark").map((c) => c.args)).toEqual([{ kind: "constant_request" }, { kind: "pause" }]);

    await page.getByRole("button", { name: "Note" }).click();
    await page.getByLabel("Note for this step — no patient details").fill("  use the latest recall  ");
    await page.getByRole("button", { name: "Add note" }).click();
    await page.getByText("Note added.").waitFor();
    expect(callsOf("chrome_extension_record_mark").at(-1)!.args).toEqual({ kind: "note", text: "use the latest recall" });

    // One press only arms the discard, and the arming lapses.
    await page.getByRole("button", { name: "Discard", exact: true }).click();
    await page.getByRole("button", { name: "Discard?" }).waitFor();
    await page.getByRole("button", { name: "Discard", exact: true }).waitFor({ timeout: 5000 });
    expect(callsOf("chrome_extension_record_stop")).toHaveLength(0);
    await page.getByRole("button", { name: "Discard", exact: true }).click();
    await page.getByRole("button", { name: "Discard?" }).click();
    await page.getByText("Work in Chrome as usual. Each step appears here; what you type stays in your browser.").waitFor();
    expect(callsOf("chrome_extension_record_stop").map((c) => c.args)).toEqual([{ discard: true }]);
    expect(callsOf("plugin:window|hide").some((c) => c.args.label === "teach-hud")).toBe(true);
  });

  it("TurnsInterruptedWhenTheRecordingCannotBeCollectedAndClosesOnlyThen", async () => {
    desktop.handlers.set("chrome_extension_record_status", () => ({ ...recordStatus, desktop: status }));
    desktop.handlers.set("chrome_extension_record_stop", () => {
      throw "The recording could not be collected from Chrome. Record the task again.";
    });
    await page.goto(service.origin + "/?widget=teach");
    await page.getByRole("button", { name: "Stop & review" }).click();
    await page.getByText("Interrupted", { exact: true }).waitFor();
    await page.getByText("The recording could not be collected from Chrome. Record the task again.").waitFor();
    expect(await page.getByRole("button", { name: "Stop & review" }).count()).toBe(0);
    await page.getByRole("button", { name: "Close" }).click();
    await page.getByText("Learning", { exact: true }).waitFor();
    // A status the desktop sends later replaces what is shown; "ended" clears it.
    await desktop.emit("teach-recording", { ...status, elapsed_ms: 9000 });
    await page.getByText("00:09").waitFor();
    await desktop.emit("teach-recording", { state: "ended" });
    await page.getByText("00:00").waitFor();
  });
});

describe("teaching in Quorval's browser", () => {
  it("OpensTheLiveBrowserLetsTheUserTypeAndClickThenSavesTheRecordingAsADraft", async () => {
    const user = service.addUser({ email: "ada@clinic.test", password: "pw" });
    signedIn(user);
    await page.goto(service.origin + "/plavex/skills/teach");
    const dialog = page.getByRole("dialog", { name: "Teach a skill" });
    await dialog.getByLabel("Which website?").fill("ehr.example/recalls");
    await dialog.getByLabel("What are you teaching? (optional)").fill("Recall");
    await dialog.getByRole("button", { name: "Open browser" }).click();
    const view = dialog.getByRole("region", { name: "Quorval's browser" });
    await view.getByRole("img", { name: "Live page: Recalls – EHR" }).waitFor();
    await view.getByText("https://ehr.example/recalls").waitFor();
    expect(service.requests.find((r) => r.method === "POST" && r.path === "/harness/teach/live")!.body).toEqual({
      url: "https://ehr.example/recalls",
      name: "Recall",
    });

    await view.getByRole("button", { name: "Take over" }).click();
    await view.getByText("you're in control", { exact: true }).waitFor();
    const field = view.getByPlaceholder("Click the page above, then type here — every keystroke goes to the page");
    await field.focus();
    await page.keyboard.type("abc");
    await page.keyboard.press("Enter");
    await eventually(() => area.inputs.length === 2, 5000, "typing and Enter");
    expect(area.inputs).toEqual([
      { kind: "type", text: "abc" },
      { kind: "key", key: "Enter" },
    ]);
    const picture = view.getByRole("img", { name: "Live page: Recalls – EHR" });
    const box = (await picture.boundingBox())!;
    await picture.click({ position: { x: box.width / 2, y: box.height / 4 } });
    await eventually(() => area.inputs.length === 3, 5000, "the click");
    const click = area.inputs[2] as { kind: string; x: number; y: number };
    expect(click.kind).toBe("click");
    expect(Math.abs(click.x - 400)).toBeLessThanOrEqual(2);
    expect(Math.abs(click.y - 150)).toBeLessThanOrEqual(2);
    await view.getByRole("button", { name: "Continue task" }).click();
    await view.getByText("Browser control returned to Quorval.").waitFor();
    expect(area.takeover).toBe(false);

    await dialog.getByRole("button", { name: "Start recording" }).click();
    await dialog.getByText("Recording", { exact: true }).waitFor();
    await dialog.getByText(/^00:0\d · [1-9] steps?$/).waitFor({ timeout: 5000 });
    await dialog.getByRole("button", { name: "Stop and save recording" }).click();
    await eventually(() => page.url().endsWith("/plavex/skills/drafts/d1"), 10000, "the draft page");
    expect(area.drafts).toEqual([{ trace: "live", name: "Recall" }]);
  });

  it("AsksBeforeClosingAnUnsavedRecordingAndClosesTheBrowserAfterwards", async () => {
    const user = service.addUser({ email: "ada@clinic.test", password: "pw" });
    signedIn(user);
    await page.goto(service.origin + "/plavex/skills/teach");
    const dialog = page.getByRole("dialog", { name: "Teach a skill" });
    await dialog.getByLabel("Which website?").fill("https://ehr.example");
    await dialog.getByRole("button", { name: "Open browser" }).click();
    await dialog.getByRole("button", { name: "Start recording" }).click();
    await dialog.getByRole("button", { name: "Close", exact: true }).click();
    await dialog.getByText("Close without saving this recording?").waitFor();
    await dialog.getByRole("button", { name: "Keep recording" }).click();
    expect(area.liveOpen).toBe(true);
    await dialog.getByRole("button", { name: "Close", exact: true }).click();
    await dialog.getByRole("alertdialog").getByRole("button", { name: "Close" }).click();
    await eventually(() => page.url().endsWith("/plavex/skills"), 10000, "the skills page");
    expect(area.liveOpen).toBe(false);
  });
});

describe("teaching outside the desktop program", () => {
  it("InAPlainBrowserFailsTheChromeWayAtOnceAndStillOpensQuorvalsBrowser", async () => {
    const user = service.addUser({ email: "ada@clinic.test", password: "pw" });
    const token = service.issueToken(user.id);
    await seedSession(page, token);
    await page.goto(service.origin + "/plavex/skills/teach");
    const dialog = page.getByRole("dialog", { name: "Teach a skill" });
    await dialog.getByRole("button", { name: "Use your Chrome instead" }).click();
    await dialog.getByRole("button", { name: "I understand" }).click();
    await dialog.getByText("Open the Quorval desktop app to teach a task in Chrome.").waitFor();
    expect(await dialog.getByRole("button", { name: "Start recording" }).isDisabled()).toBe(true);

    await dialog.getByRole("button", { name: "Use Quorval's browser" }).click();
    await dialog.getByLabel("Which website?").fill("ehr.example");
    await dialog.getByRole("button", { name: "Open browser" }).click();
    await dialog.getByRole("img", { name: "Live page: Recalls – EHR" }).waitFor();
  });
});
