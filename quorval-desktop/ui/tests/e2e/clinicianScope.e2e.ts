import type { IncomingMessage } from "node:http";
import type { Page } from "playwright-core";
import { afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { ConsultationsArea } from "./areas/consultations";
import { ScribeArea, listenPath } from "./areas/scribe";
import { DesktopStandIn } from "./desktopStandIn";
import { eventually, e2eSuite, desktopStandIn } from "./harness";
import type { ServiceStandIn, StandInUser } from "./standIn";

// What belongs to one signed-in clinician (a recording, the lists, the setup's patient, the tray)
// ends with their session, and what belongs to one consultation stays on it.

let service: ServiceStandIn;
let page: Page;
let desktop: DesktopStandIn;
let records: ConsultationsArea;
let scribe: ScribeArea;

const suite = e2eSuite();
beforeAll(() => {
  // The recording's routes first: "/consultations/deepgram-token" is not a consultation.
  records = new ConsultationsArea();
  scribe = suite.service.use(new ScribeArea(listenPath, records));
  suite.service.use(records);
});
beforeEach(async () => {
  ({ service, page } = suite);
  desktop = desktopStandIn(service, "gmail.user@clinic.test");
  await desktop.attach(page);
  await page.addInitScript(trackedMicrophone);
});
afterEach(async () => {
  service.before = undefined;
  await desktop.close();
});

/**
 * A tone for the microphone; every track handed out is kept, so a test can see it was released, and
 * every audio context, so a test can stall the capture. "test:mic-refused" refuses the microphone.
 */
function trackedMicrophone() {
  const w = window as unknown as { __tracks: MediaStreamTrack[]; __contexts: AudioContext[] };
  w.__tracks = [];
  w.__contexts = [];
  const Native = window.AudioContext;
  window.AudioContext = class extends Native {
    constructor(options?: AudioContextOptions) {
      super(options);
      w.__contexts.push(this);
    }
  };
  navigator.mediaDevices.getUserMedia = async () => {
    if (localStorage.getItem("test:mic-refused")) throw new DOMException("Permission denied", "NotAllowedError");
    const ctx = new AudioContext();
    const tone = ctx.createOscillator();
    const out = ctx.createMediaStreamDestination();
    tone.connect(out);
    tone.start();
    w.__tracks.push(...out.stream.getTracks());
    return out.stream;
  };
}

const liveTracks = () =>
  page.evaluate(() => (window as unknown as { __tracks: MediaStreamTrack[] }).__tracks.filter((t) => t.readyState === "live").length);

const tokenOf = (req: IncomingMessage) => String(req.headers.authorization ?? "").replace(/^Bearer /, "");

/** Holds the replies `matches` picks until `release`; `held` counts the requests waiting. */
function holdReplies(matches: (req: IncomingMessage, url: URL) => boolean) {
  let open!: () => void;
  const gate = new Promise<void>((r) => (open = r));
  const state = { held: 0, release: () => open() };
  service.before = async (req, _res, url) => {
    if (!url.pathname.startsWith("/api/v1") || !matches(req, url)) return false;
    state.held++;
    await gate;
    return false;
  };
  return state;
}

async function signInOnTheForm(user: StandInUser, password: string) {
  await page.getByRole("heading", { name: "Welcome back" }).waitFor();
  await page.getByLabel("Work email").fill(user.email);
  await page.getByLabel("Password", { exact: true }).fill(password);
  await page.getByRole("button", { name: "Sign in securely" }).click();
}

async function signOutFromTheMenu() {
  await page.locator(".account-trigger").click();
  await page.getByRole("menuitem", { name: "Sign out" }).click();
}

describe("a clinician's session", () => {
  it("EndsARunningRecordingAtSignOutAndLeavesTheNextClinicianNoneOfTheFirstsListsPatientOrTranscript", async () => {
    const ada = service.addUser({ email: "ada@clinic.test", password: "pw-a", first_name: "Ada" });
    const ben = service.addUser({ email: "ben@clinic.test", password: "pw-b", first_name: "Ben" });
    const adaToken = service.issueToken(ada.id);
    desktop.credentials.session_token = adaToken;
    records.addPatient({ full_name: "Grace Hopper", identifier: "943 476 5919" });
    records.addConsultation({ title: "Ada's knee review", patient_name: "Grace Hopper", clinical_summary_text: "Ada's summary" });

    await page.goto(service.origin + "/consultations");
    await page.getByText("Ada's knee review").first().waitFor();
    await page.getByRole("link", { name: "Scribe" }).first().click();
    await page.getByRole("button", { name: "In person" }).click();
    await page.getByRole("button", { name: /^Patient No patient linked/ }).click();
    await page.getByRole("searchbox").fill("Grace");
    await page.keyboard.press("Enter");
    await page.getByRole("button", { name: /^Patient Grace Hopper/ }).waitFor();
    await page.getByLabel("Consent confirmed").check();
    await page.getByRole("button", { name: "Start consultation" }).click();
    await eventually(() => scribe.links.length === 1, 10000, "the transcription link");
    const link = scribe.links[0];
    link.results({ is_final: true, channel: { alternatives: [{ transcript: "Ada's patient has a painful left knee." }] } });
    await eventually(() => records.consultations.some((c) => c.transcripts.length === 1), 5000, "the line saved");
    const recorded = records.consultations.find((c) => c.transcripts.length === 1)!;
    expect(await liveTracks()).toBe(1);
    await eventually(() => desktop.calls.some((c) => c.command === "set_tray_menu" && (c.args.data as { consultations: unknown[] }).consultations.length > 0), 5000, "the tray's list");

    await signOutFromTheMenu();
    await page.getByRole("heading", { name: "Welcome back" }).waitFor();
    // Ended as End ends it: the microphone released, the link closed, the summary asked for.
    expect(await liveTracks()).toBe(0);
    await eventually(() => link.texts.includes('{"type":"CloseStream"}'), 5000, "the close message");
    expect(scribe.paused).toEqual([recorded.id]);
    const tray = desktop.calls.filter((c) => c.command === "set_tray_menu").at(-1)!.args.data as { consultations: unknown[]; chats: unknown[]; recording: boolean };
    expect(tray).toEqual({ consultations: [], chats: [], recording: false });
    const afterSignOut = service.requests.length;

    // The next clinician on the same page: Ada's list must not be drawn while Ben's is on its way.
    const bensLists = holdReplies((req, url) => req.method === "GET" && url.pathname === "/api/v1/consultations" && tokenOf(req) !== adaToken);
    await signInOnTheForm(ben, "pw-b");
    await page.getByRole("link", { name: "Scribe" }).first().waitFor();
    await page.getByRole("link", { name: "Scribe" }).first().click();
    await page.getByRole("heading", { name: "Set the room" }).waitFor();
    await page.getByRole("button", { name: /^Patient No patient linked/ }).waitFor();
    expect(await page.getByLabel("Consent confirmed").isChecked()).toBe(false);
    expect(await page.getByText("Ada's patient has a painful left knee.").count()).toBe(0);
    await page.getByRole("link", { name: "Consultations" }).first().click();
    await eventually(() => bensLists.held >= 1, 5000, "Ben's list asked for");
    await page.getByRole("heading", { name: "Consultation records" }).waitFor();
    expect(await page.getByText("Ada's knee review").count()).toBe(0);
    bensLists.release();
    // Nothing Ben's page sends carries Ada's session, and no line went out without one.
    const later = service.requests.slice(afterSignOut);
    expect(later.filter((r) => String(r.headers.authorization ?? "").includes(adaToken))).toEqual([]);
    expect(later.filter((r) => r.path.includes("/transcripts"))).toEqual([]);
  });

  it("EndsTheRecordingWhenTheServiceRefusesTheSessionAndSendsNoLineWithoutOne", async () => {
    const ada = service.addUser({ email: "ada@clinic.test", password: "pw-a" });
    const adaToken = service.issueToken(ada.id);
    desktop.credentials.session_token = adaToken;
    await page.goto(service.origin + "/scribe");
    await page.getByRole("button", { name: "In person" }).click();
    await page.getByLabel("Consent confirmed").check();
    await page.getByRole("button", { name: "Start consultation" }).click();
    await eventually(() => scribe.links.length === 1, 10000, "the transcription link");
    const link = scribe.links[0];
    link.results({ is_final: true, channel: { alternatives: [{ transcript: "Before the session expired." }] } });
    await eventually(() => records.consultations.some((c) => c.transcripts.length === 1), 5000, "the line saved");

    // The session ends on the service; the next line's post is refused with 401.
    service.tokens.delete(adaToken);
    link.results({ is_final: true, channel: { alternatives: [{ transcript: "After the session expired." }] } });
    await page.getByRole("heading", { name: "Welcome back" }).waitFor();
    await eventually(async () => (await liveTracks()) === 0, 5000, "the microphone released");
    await eventually(() => link.closed, 5000, "the link closed");
    const posts = service.requests.filter((r) => r.path.endsWith("/transcripts"));
    expect(posts.filter((r) => !r.headers.authorization)).toEqual([]);
    // The line waits for Ada's next sign-in, under her name only.
    const stored = await page.evaluate((id) => localStorage.getItem(`quorval:scribe-outbox:${id}`), ada.id);
    expect(JSON.parse(stored!).lines.map((l: { text: string }) => l.text)).toEqual(["After the session expired."]);
  });
});

describe("one recording's End", () => {
  it("SendsOnePauseForTwoPressesOfEndAndTheWidgetsStopAndShowsEndingMeanwhile", async () => {
    const ada = service.addUser({ email: "ada@clinic.test", password: "pw-a" });
    desktop.credentials.session_token = service.issueToken(ada.id);
    await page.goto(service.origin + "/scribe");
    await page.getByRole("button", { name: "In person" }).click();
    await page.getByLabel("Consent confirmed").check();
    await page.getByRole("button", { name: "Start consultation" }).click();
    await eventually(() => scribe.links.length === 1, 10000, "the transcription link");
    const link = scribe.links[0];
    link.results({ is_final: true, channel: { alternatives: [{ transcript: "Any chest pain?" }] } });
    await eventually(() => records.consultations.some((c) => c.transcripts.length === 1), 5000, "the line saved");
    // The service takes its time over the last results: End waits for them.
    let finish!: () => void;
    link.onCloseStream = () => (finish = () => link.close());
    // Two presses in one go, before the screen can change between them.
    await page.getByRole("button", { name: "End", exact: true }).evaluate((b: HTMLButtonElement) => {
      b.click();
      b.click();
    });
    await page.getByRole("button", { name: "Ending…" }).waitFor();
    expect(await page.getByRole("button", { name: "Ending…" }).isDisabled()).toBe(true);
    await desktop.emit("scribe:widget-stop", null);
    await eventually(() => finish !== undefined, 5000, "the close message");
    finish();
    await page.getByRole("button", { name: "Resume" }).waitFor();
    await eventually(() => scribe.paused.length >= 1, 5000, "the pause");
    // Resume is the next step; by then every End that could have been sent has been.
    expect(scribe.paused).toHaveLength(1);
    expect(service.requests.filter((r) => r.path.endsWith("/pause"))).toHaveLength(1);
  });
});

describe("one consultation's results", () => {
  it("KeepsASummaryGeneratedForOneConsultationOffTheNextOneOpened", async () => {
    const ada = service.addUser({ email: "ada@clinic.test", password: "pw-a" });
    desktop.credentials.session_token = service.issueToken(ada.id);
    const first = records.addConsultation({ title: "Knee review", transcripts: [{ id: "t1", transcript: "My knee hurts.", speaker_id: 0 }] });
    const second = records.addConsultation({ title: "Sore throat", transcripts: [{ id: "t2", transcript: "My throat is sore.", speaker_id: 0 }] });
    const generation = holdReplies((req, url) => req.method === "POST" && url.pathname.endsWith(`/consultations/${first.id}/generate-note`));
    await page.goto(service.origin + `/consultations/${first.id}`);
    await page.getByRole("button", { name: "Generate SOAP Note" }).click();
    await eventually(() => generation.held === 1, 5000, "the generation asked for");
    await desktop.emit("tray://navigate", `/consultations/${second.id}`);
    await page.getByRole("heading", { name: "Sore throat" }).waitFor();
    // The second consultation's own summary button is not the first one's running generation.
    await page.getByRole("button", { name: "Generate SOAP Note" }).waitFor();
    const reply = page.waitForResponse((r) => r.url().includes(`/consultations/${first.id}/generate-note`));
    generation.release();
    await (await reply).finished();
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    await page.getByRole("heading", { name: "No clinical summary" }).waitFor();
    expect(await page.getByText("Viral sore throat").count()).toBe(0);
    // The first keeps it, as the service stored it.
    await desktop.emit("tray://navigate", `/consultations/${first.id}`);
    await page.getByText("Viral sore throat").waitFor();
  });
});

describe("the setup's patient", () => {
  it("SetsUpTheNextConsultationAfreshFromTheScribeLinkRightAfterEnd", async () => {
    const ada = service.addUser({ email: "ada@clinic.test", password: "pw-a" });
    desktop.credentials.session_token = service.issueToken(ada.id);
    const grace = records.addPatient({ full_name: "Grace Hopper", identifier: "943 476 5919" });
    await page.goto(service.origin + "/scribe");
    await page.getByRole("button", { name: "In person" }).click();
    await page.getByRole("button", { name: /^Patient No patient linked/ }).click();
    await page.getByRole("searchbox").fill("Grace");
    await page.keyboard.press("Enter");
    await page.getByLabel("Consent confirmed").check();
    await page.getByRole("button", { name: "Start consultation" }).click();
    await eventually(() => scribe.links.length === 1, 10000, "the first link");
    scribe.links[0].results({ is_final: true, channel: { alternatives: [{ transcript: "Grace's line." }] } });
    await eventually(() => scribe.created.length === 1, 5000, "the first consultation");
    await page.getByRole("button", { name: "End", exact: true }).click();
    await page.getByRole("button", { name: "Resume" }).waitFor();

    // The Scribe link on the consultation just ended opens the setup, with no patient and no consent.
    await page.getByRole("link", { name: "Scribe" }).first().click();
    await page.getByRole("heading", { name: "Set the room" }).waitFor();
    await page.getByRole("button", { name: /^Patient No patient linked/ }).waitFor();
    expect(await page.getByLabel("Consent confirmed").isChecked()).toBe(false);
    await page.getByLabel("Consent confirmed").check();
    await page.getByRole("button", { name: "Start consultation" }).click();
    await eventually(() => scribe.links.length === 2, 10000, "the second link");
    scribe.links[1].results({ is_final: true, channel: { alternatives: [{ transcript: "Someone else's line." }] } });
    await eventually(() => scribe.created.length === 2, 5000, "the second consultation");
    expect(scribe.created.map((c) => c.patient_id)).toEqual([grace.id, null]);
  });
});

describe("the recording's microphone", () => {
  it("SaysOnScreenAndInTheWidgetWhenTheMicrophoneStopsDeliveringAndWhenItIsBack", async () => {
    const ada = service.addUser({ email: "ada@clinic.test", password: "pw-a" });
    desktop.credentials.session_token = service.issueToken(ada.id);
    await page.goto(service.origin + "/scribe");
    await page.getByRole("button", { name: "In person" }).click();
    await page.getByLabel("Consent confirmed").check();
    await page.getByRole("button", { name: "Start consultation" }).click();
    await eventually(() => scribe.links.length === 1, 10000, "the transcription link");
    const link = scribe.links[0];
    await eventually(() => link.audioBytes > 0, 10000, "audio on the link");
    // What the widget window hears.
    await page.evaluate(() => {
      const w = window as unknown as { __QUORVAL_INTERNALS__: { listen(e: string, h: (m: { payload: unknown }) => void): Promise<number> }; __widget: unknown };
      void w.__QUORVAL_INTERNALS__.listen("scribe:state", (m) => (w.__widget = m.payload));
    });
    const widgetSilent = () => page.evaluate(() => ((window as unknown as { __widget?: { micSilent?: boolean } }).__widget?.micSilent ?? null));
    // The capture stalls and cannot be opened again for now.
    await page.evaluate(async () => {
      localStorage.setItem("test:mic-refused", "1");
      // Held suspended (the capture asks a suspended context to run again), as a stalled device leaves it.
      for (const c of (window as unknown as { __contexts: AudioContext[] }).__contexts) {
        c.resume = async () => undefined;
        await c.suspend();
      }
    });
    const banner = page.getByRole("alert").filter({ hasText: "The microphone has gone silent" });
    await banner.waitFor({ timeout: 15000 });
    await eventually(async () => (await widgetSilent()) === true, 5000, "the widget told");
    await page.evaluate(() => localStorage.removeItem("test:mic-refused"));
    await banner.waitFor({ state: "detached", timeout: 15000 });
    await eventually(async () => (await widgetSilent()) === false, 5000, "the widget told it is back");
  });
});
