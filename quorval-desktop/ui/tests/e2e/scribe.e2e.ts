import type { Page } from "playwright-core";
import { afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { ScribeArea, listenPath } from "./areas/scribe";
import { DesktopStandIn } from "./desktopStandIn";
import { eventually, e2eSuite, desktopStandIn } from "./harness";
import type { ServiceStandIn, StandInUser } from "./standIn";

let service: ServiceStandIn;
let page: Page;
let desktop: DesktopStandIn;
let area: ScribeArea;

const suite = e2eSuite();
beforeAll(() => {
  area = suite.service.use(new ScribeArea());
});
beforeEach(async () => {
  ({ service, page } = suite);
  desktop = desktopStandIn(service, "gmail.user@clinic.test");
  await desktop.attach(page);
  await page.addInitScript(fakeMediaAndChannels);
});
afterEach(async () => {
  await desktop.close();
});

/**
 * Runs in the page after the desktop runtime: a tone stands in for the microphone (or a refusal
 * when `__micRefused` is set), and the desktop's channels are kept so a test can write to them.
 */
function fakeMediaAndChannels() {
  const w = window as unknown as Record<string, unknown>;
  const channels = new Map<string, (m: unknown) => void>();
  w.__channels = channels;
  const rt = w.__QUORVAL_INTERNALS__ as { createChannel(cb: (m: unknown) => void): number } | undefined;
  if (rt) {
    const create = rt.createChannel.bind(rt);
    rt.createChannel = (cb) => {
      const id = create(cb);
      channels.set(`__CHANNEL__:${id}`, cb);
      return id;
    };
  }
  navigator.mediaDevices.getUserMedia = async () => {
    if (localStorage.getItem("test:mic-refused")) throw new DOMException("Permission denied", "NotAllowedError");
    const ctx = new AudioContext();
    const tone = ctx.createOscillator();
    const gain = ctx.createGain();
    gain.gain.value = 0.5;
    const out = ctx.createMediaStreamDestination();
    tone.connect(gain).connect(out);
    tone.start();
    return out.stream;
  };
}

function signedIn(user: StandInUser) {
  desktop.credentials.session_token = service.issueToken(user.id);
}

const callsOf = (command: string) => desktop.calls.filter((c) => c.command === command);

function systemAudioDesktop() {
  desktop.handlers.set("list_audio_sources", () => [{ pid: 0, name: "System audio (all output)" }]);
  desktop.handlers.set("start_system_audio", () => null);
  desktop.handlers.set("stop_system_audio", () => null);
}

/** Writes one system-audio chunk to the channel that `start_system_audio` was given. */
async function sendSystemChunk(samples: number[], level: number) {
  const channel = String(callsOf("start_system_audio").at(-1)!.args.onChunk);
  const bytes = Buffer.alloc(samples.length * 2);
  samples.forEach((s, i) => bytes.writeInt16LE(s, i * 2));
  await page.evaluate(
    ([id, chunk]) => (window as unknown as { __channels: Map<string, (m: unknown) => void> }).__channels.get(id as string)!(chunk),
    [channel, { pcm: bytes.toString("base64"), level }] as const,
  );
}

async function waitForLink(count: number) {
  await eventually(() => area.links.length >= count, 10000, `transcription connection ${count}`);
  return area.links[count - 1];
}

describe("consultation recording", () => {
  it("SaysTheOtherSideIsNotRecordedWhenTheComputersSoundEndsAndStartsItAgain", async () => {
    const user = service.addUser({ email: "ada@clinic.test", password: "pw" });
    signedIn(user);
    systemAudioDesktop();
    // The first restart finds no sound server yet; the next one, a retry later, runs.
    let starts = 0;
    desktop.handlers.set("start_system_audio", () => {
      if (++starts === 2) throw "The sound server is not running.";
      return null;
    });
    await page.goto(service.origin + "/scribe");
    await page.getByRole("button", { name: /^Patient audio/ }).getByText("System audio (all output)").waitFor();
    await page.getByLabel("Consent confirmed").check();
    await page.getByRole("button", { name: "Start consultation" }).click();
    await waitForLink(1);
    await page.getByRole("heading", { name: "Recording consultation" }).waitFor();

    const channel = String(callsOf("start_system_audio").at(-1)!.args.onChunk);
    await page.evaluate(
      ([id, end]) => (window as unknown as { __channels: Map<string, (m: unknown) => void> }).__channels.get(id as string)!(end),
      [channel, { ended: "The computer's sound stopped being recorded: Connection terminated" }] as const,
    );
    const banner = page.getByText(/the other side of the call is not being captured/);
    await banner.waitFor();
    expect(callsOf("stop_system_audio")).toHaveLength(1);
    await eventually(() => callsOf("start_system_audio").length === 3, 10000, "the capture started again");
    await banner.waitFor({ state: "detached" });
    expect(callsOf("start_system_audio").map((c) => c.args.targetPid)).toEqual([0, 0, 0]);
    await page.getByRole("heading", { name: "Recording consultation" }).waitFor();
  });

  it("RecordsAVirtualConsultationTranscribesBothSidesSurvivesADropAndEndsWithASummary", async () => {
    const user = service.addUser({ email: "ada@clinic.test", password: "pw" });
    signedIn(user);
    systemAudioDesktop();
    area.patients = [
      { id: "p1", full_name: "Grace Hopper", identifier: "943 476 5919" },
      { id: "p2", full_name: "Alan Turing", identifier: null },
    ];
    await page.goto(service.origin + "/scribe");
    await page.getByRole("heading", { name: "Stay present. Leave the record to Quorval." }).waitFor();
    await page.getByRole("button", { name: /^Patient audio/ }).getByText("System audio (all output)").waitFor();

    // The patient choice searches by name or identifier and picks the first match with Enter.
    await page.getByRole("button", { name: /^Patient No patient linked/ }).click();
    await page.getByRole("searchbox", { name: "Search patients by name or ID…" }).fill("zzz");
    await page.getByText("No patients match “zzz”.").waitFor();
    await page.getByRole("searchbox").fill("943 476");
    await page.keyboard.press("Enter");
    await page.getByRole("button", { name: /^Patient Grace Hopper/ }).waitFor();

    const start = page.getByRole("button", { name: "Start consultation" });
    expect(await start.isDisabled()).toBe(true);
    await page.getByLabel("Consent confirmed").check();
    await start.click();

    const link = await waitForLink(1);
    expect(link.url.pathname).toBe(listenPath);
    expect([...link.url.searchParams]).toEqual([
      ["model", "nova-3-medical"],
      ["encoding", "linear16"],
      ["sample_rate", "16000"],
      ["channels", "2"],
      ["multichannel", "true"],
      ["interim_results", "true"],
      ["smart_format", "true"],
    ]);
    // The program opens the socket: the token in the upgrade's Authorization field, nowhere else.
    expect(link.authorization).toBe(`Bearer ${[...area.tokens][0]}`);
    expect(link.protocols).toEqual([]);
    expect(link.url.search).not.toContain([...area.tokens][0]);
    expect(callsOf("start_system_audio")[0].args.targetPid).toBe(0);
    await page.getByText("Recording", { exact: true }).waitFor();
    await page.getByRole("heading", { name: "Recording consultation" }).waitFor();

    // The tone reaches the link as interleaved 16-bit pairs and lights the doctor's meter.
    await eventually(() => link.audioBytes > 16000, 10000, "audio on the link");
    expect(link.audioBytes % 4).toBe(0);
    await eventually(async () => Number(await page.getByRole("meter", { name: "Doctor" }).getAttribute("aria-valuenow")) > 8, 5000, "the doctor's level");
    await sendSystemChunk([1000, -1000, 1000, -1000], 0.5);
    await eventually(async () => Number(await page.getByRole("meter", { name: "Patient" }).getAttribute("aria-valuenow")) === 14, 5000, "the patient's level");

    const transcript = page.getByRole("region", { name: "Consultation transcript" });
    await transcript.getByText("Listening…").waitFor();
    link.results({ is_final: false, channel_index: [1, 2], channel: { alternatives: [{ transcript: "I've had a cou" }] } });
    await transcript.getByText("I've had a cou").waitFor();
    link.results({ is_final: true, channel_index: [1, 2], channel: { alternatives: [{ transcript: "I've had a cough for a week." }] } });
    link.results({ is_final: true, channel_index: [0, 2], channel: { alternatives: [{ transcript: "Any fever?" }] } });
    await transcript.getByText("2 captured lines").waitFor();
    await transcript.getByText("I've had a cou", { exact: true }).waitFor({ state: "detached" });
    await eventually(() => area.transcripts.length === 2, 5000, "both lines saved");
    expect(area.created).toEqual([{ id: area.created[0].id, patient_id: "p1" }]);
    expect(area.transcripts).toEqual(
      expect.arrayContaining([
        { id: area.created[0].id, transcript: "I've had a cough for a week.", speaker_id: 0 },
        { id: area.created[0].id, transcript: "Any fever?", speaker_id: 1 },
      ]),
    );

    // A dropped link is retried after 250 ms; audio captured meanwhile still arrives.
    link.drop();
    await page.getByText(/^⚠ Reconnecting to transcription — audio is still captured and buffered; nothing is lost\. Trying again in 0\.3 s\.$/).waitFor();
    const second = await waitForLink(2);
    await page.getByRole("status").filter({ hasText: "Reconnecting to transcription" }).waitFor({ state: "detached" });
    await eventually(() => second.audioBytes > 0, 5000, "audio on the new link");
    second.results({ is_final: true, channel_index: [0, 2], channel: { alternatives: [{ transcript: "Let's listen to your chest." }] } });
    await transcript.getByText("3 captured lines").waitFor();

    await page.getByRole("button", { name: "End" }).click();
    await eventually(() => area.paused.length === 1, 5000, "the pause with summary");
    expect(area.paused).toEqual([area.created[0].id]);
    await eventually(() => second.texts.includes('{"type":"CloseStream"}'), 5000, "the close message");
    expect(callsOf("stop_system_audio")).toHaveLength(1);
    expect(service.requests.find((r) => r.path.endsWith("/pause"))!.body).toEqual({ generate_summary: true });
    // The screen stays on the consultation just recorded, with the lines and a way to resume.
    await page.getByText("Clinical record").waitFor();
    await eventually(async () => (await page.locator(".consult-header select").first().inputValue()) === "p1", 5000, "the linked patient");
    await page.getByRole("button", { name: "Resume" }).waitFor();
    await transcript.getByText("Let's listen to your chest.").waitFor();
    // Ended is not live: the lines stay, the badge goes.
    expect(await transcript.getByText("Live", { exact: true }).count()).toBe(0);
    expect(area.created).toHaveLength(1);

    // Coming back to the page starts from the setup screen.
    await page.getByRole("link", { name: "Patients" }).first().click();
    await page.getByRole("link", { name: "Scribe" }).first().click();
    await page.getByRole("heading", { name: "Set the room" }).waitFor();
  });

  it("DeliversEveryLineOnceInOrderThroughRefusedPostsTwoDroppedLinksAndAReload", async () => {
    const user = service.addUser({ email: "ada@clinic.test", password: "pw" });
    signedIn(user);
    area.failEveryTranscript = 3;
    await page.goto(service.origin + "/scribe");
    await page.getByRole("button", { name: "In person" }).click();
    await page.getByLabel("Consent confirmed").check();
    await page.getByRole("button", { name: "Start consultation" }).click();
    const said: string[] = [];
    const speak = (link: Awaited<ReturnType<typeof waitForLink>>, n: number) => {
      for (let i = 0; i < n; i++) {
        const text = `Line ${said.length + 1}.`;
        said.push(text);
        link.results({ is_final: true, channel: { alternatives: [{ transcript: text }] } });
      }
    };
    const transcript = page.getByRole("region", { name: "Consultation transcript" });
    let link = await waitForLink(1);
    speak(link, 5);
    await transcript.getByText("5 captured lines").waitFor();
    link.drop();
    link = await waitForLink(2);
    speak(link, 5);
    await transcript.getByText("10 captured lines").waitFor();
    link.drop();
    link = await waitForLink(3);
    speak(link, 5);
    await transcript.getByText("15 captured lines").waitFor();
    await eventually(() => area.transcripts.length === 15, 20000, "all lines through the refusals");
    expect(area.transcripts.map((t) => t.transcript)).toEqual(said);

    // With the service refusing every line, the waiting lines survive a reload of the page.
    area.failEveryTranscript = 1;
    speak(link, 3);
    await transcript.getByText("18 captured lines").waitFor();
    await eventually(async () => (await page.evaluate(() => Object.keys(localStorage).filter((k) => k.startsWith("quorval:scribe-outbox:")).map((k) => localStorage.getItem(k)).join(""))).includes("Line 18."), 5000, "the stored lines");
    await page.reload();
    area.failEveryTranscript = 0;
    await eventually(() => area.transcripts.length === 18, 20000, "the lines after the reload");
    expect(area.transcripts.map((t) => t.transcript)).toEqual(said);
    expect(new Set(area.transcripts.map((t) => t.id))).toEqual(new Set([area.created[0].id]));
    expect(area.created).toHaveLength(1);
  });

  it("DrawsTheSetupWithoutLoadingTheNoteEditor", async () => {
    const user = service.addUser({ email: "ada@clinic.test", password: "pw" });
    signedIn(user);
    const scripts: string[] = [];
    page.on("request", (r) => void (r.resourceType() === "script" && scripts.push(new URL(r.url()).pathname)));
    await page.goto(service.origin + "/scribe");
    // Drawn, the setup has every script it imports: the note editor (about 150 KB) is not among them.
    await page.getByRole("button", { name: "Start consultation" }).waitFor();
    expect(scripts.some((p) => p.includes("ConsultationWorkspace") || p.includes("Scribe"))).toBe(true);
    expect(scripts.filter((p) => p.includes("NoteEditor"))).toEqual([]);
  });

  it("MakesOneConsultationWhenTheReplyToItsCreationIsLost", async () => {
    const user = service.addUser({ email: "ada@clinic.test", password: "pw" });
    signedIn(user);
    // The service makes the consultation, and its answer never reaches the page.
    service.loseNextReply("POST /consultations");
    await page.goto(service.origin + "/scribe");
    await page.getByRole("button", { name: "In person" }).click();
    await page.getByLabel("Consent confirmed").check();
    await page.getByRole("button", { name: "Start consultation" }).click();
    const link = await waitForLink(1);
    link.results({ is_final: true, channel: { alternatives: [{ transcript: "I've had a cough for a week." }] } });
    link.results({ is_final: true, channel: { alternatives: [{ transcript: "Any fever?" }] } });
    await eventually(() => area.transcripts.length === 2, 20000, "both lines after the lost reply");
    expect(area.created).toHaveLength(1);
    expect(area.transcripts.map((t) => t.id)).toEqual([area.created[0].id, area.created[0].id]);
    const keys = service.requests.filter((q) => q.method === "POST" && q.path === "/consultations").map((q) => q.headers["idempotency-key"]);
    expect(keys.length).toBeGreaterThanOrEqual(2);
    expect(new Set(keys).size).toBe(1);
    expect(keys[0]).toMatch(/./);
  });

  it("WarnsOnEndWhileLinesAreUnsavedAndSummarisesOnceTheyArrive", async () => {
    const user = service.addUser({ email: "ada@clinic.test", password: "pw" });
    signedIn(user);
    await page.goto(service.origin + "/scribe");
    await page.getByRole("button", { name: "In person" }).click();
    await page.getByLabel("Consent confirmed").check();
    await page.getByRole("button", { name: "Start consultation" }).click();
    const link = await waitForLink(1);
    link.results({ is_final: true, channel: { alternatives: [{ transcript: "Saved." }] } });
    await eventually(() => area.transcripts.length === 1, 5000, "the first line");
    area.failEveryTranscript = 1;
    link.results({ is_final: true, channel: { alternatives: [{ transcript: "Not yet saved." }] } });
    await page.getByText("1 transcript line is not saved yet — Quorval keeps trying while this consultation is open.").waitFor();
    await page.getByRole("button", { name: "End", exact: true }).click();
    await page.getByRole("alert").getByText("1 transcript line is not saved yet", { exact: false }).waitFor();
    await page.getByRole("button", { name: "End anyway" }).click();
    expect(area.paused).toHaveLength(0);
    area.failEveryTranscript = 0;
    await eventually(() => area.paused.length === 1, 20000, "the summary after the last line");
    expect(area.transcripts.map((t) => t.transcript)).toEqual(["Saved.", "Not yet saved."]);
  });

  it("ShowsTheWidgetWhileMinimizedAndEndsTheRecordingFromItsStopRequest", async () => {
    const user = service.addUser({ email: "ada@clinic.test", password: "pw" });
    signedIn(user);
    let minimized = false;
    desktop.handlers.set("plugin:window|is_minimized", () => minimized);
    await page.goto(service.origin + "/scribe");
    await page.getByRole("button", { name: "In person" }).click();
    await page.getByText("The room microphone will separate clinician and patient speech.").waitFor();
    await page.getByLabel("Consent confirmed").check();
    await page.getByRole("button", { name: "Start consultation" }).click();
    const link = await waitForLink(1);
    expect(link.url.searchParams.get("channels")).toBe("1");
    expect(link.url.searchParams.get("diarize")).toBe("true");
    expect(callsOf("start_system_audio")).toHaveLength(0);
    await page.getByRole("navigation", { name: "Main navigation" }).getByText("Live").waitFor();

    const shows = () => callsOf("plugin:window|show").filter((c) => c.args.label === "scribe-widget").length;
    minimized = true;
    await eventually(() => shows() > 0, 3000, "the widget shown");
    link.results({
      is_final: true,
      channel: { alternatives: [{ transcript: "", words: [{ speaker: 0, punctuated_word: "Hello." }, { speaker: 1, punctuated_word: "Hi," }, { speaker: 1, punctuated_word: "doctor." }] }] },
    });
    const transcript = page.getByRole("region", { name: "Consultation transcript" });
    await transcript.getByText("Hi, doctor.").waitFor();
    expect(await transcript.getByText("Speaker 2").count()).toBe(1);

    await desktop.emit("scribe:widget-stop", null);
    await eventually(() => area.paused.length === 1, 5000, "the recording ended");
    await eventually(() => callsOf("plugin:window|hide").some((c) => c.args.label === "scribe-widget"), 3000, "the widget hidden");
    await eventually(() => callsOf("plugin:window|set_focus").some((c) => c.args.label === "main"), 3000, "the main window brought back");
    await eventually(() => area.transcripts.length === 2, 5000, "the lines saved");
    // The room's speakers are saved as null, the speaker the service has no number for; the live
    // view still tells them apart, each with its own labelled style.
    expect(area.transcripts.map((t) => t.speaker_id)).toEqual([null, null]);
    expect(await transcript.locator(".scribe-speaker", { hasText: "Speaker 1" }).getAttribute("class")).toContain("room-a");
    expect(await transcript.locator(".scribe-speaker", { hasText: "Speaker 2" }).getAttribute("class")).toContain("room-b");
  });

  it("ReportsARefusedMicrophoneOnTheSetupScreenAndCreatesNothing", async () => {
    const user = service.addUser({ email: "ada@clinic.test", password: "pw" });
    signedIn(user);
    systemAudioDesktop();
    await page.goto(service.origin + "/scribe");
    await page.evaluate(() => localStorage.setItem("test:mic-refused", "1"));
    await page.getByLabel("Consent confirmed").check();
    await page.getByRole("button", { name: "Start consultation" }).click();
    await page.getByRole("alert").filter({ hasText: "Permission denied" }).waitFor();
    expect(area.links).toHaveLength(0);
    expect(callsOf("start_system_audio")).toHaveLength(0);
    expect(service.count("POST", "/consultations")).toBe(0);
    expect(callsOf("plugin:window|show").filter((c) => c.args.label === "scribe-widget")).toHaveLength(0);
  });
});

async function startInPerson() {
  const user = service.addUser({ email: "ada@clinic.test", password: "pw" });
  signedIn(user);
  await page.goto(service.origin + "/scribe");
  await page.getByRole("button", { name: "In person" }).click();
  await page.getByLabel("Consent confirmed").check();
  await page.getByRole("button", { name: "Start consultation" }).click();
  return { link: await waitForLink(1), transcript: page.getByRole("region", { name: "Consultation transcript" }) };
}

const say = (link: { results(b: Record<string, unknown>): void }, transcript: string, isFinal = true) =>
  link.results({ is_final: isFinal, channel: { alternatives: [{ transcript }] } });

// One-channel 16 kHz 16-bit audio: 32,000 bytes a second.
const bytesPerSecond = 32000;

describe("consultation recording keeps what was said", () => {
  it("AsksOnEndDuringAReconnectAndWhenKeptSendsTheBufferedAudioOnceTheLinkReturns", async () => {
    const { link } = await startInPerson();
    await eventually(() => link.audioBytes > 0, 10000, "audio on the link");
    const began = Date.now() - link.audioBytes / bytesPerSecond * 1000;
    area.refuseLinks = true;
    link.drop();
    const banner = page.getByRole("status").filter({ hasText: "Reconnecting to transcription" });
    await banner.getByText("audio is still captured and buffered; nothing is lost.", { exact: false }).waitFor();
    // A few seconds of outage, long enough that losing them would show in the byte count.
    await eventually(async () => (await page.getByLabel("Elapsed time").innerText()) >= "00:05", 10000, "five seconds recorded");
    await page.getByRole("button", { name: "End", exact: true }).click();
    const question = page.getByRole("alert").filter({ hasText: "Less than a minute of audio has not reached the transcription yet; ending now loses it." });
    await question.waitFor();
    await question.getByRole("button", { name: "Keep recording" }).click();
    await question.waitFor({ state: "detached" });
    expect(area.links).toHaveLength(1);

    area.refuseLinks = false;
    await eventually(() => area.links.length > 1, 15000, "the link back");
    const second = area.links[1];
    await banner.waitFor({ state: "detached" });
    await page.getByRole("button", { name: "End", exact: true }).click();
    await eventually(() => second.audioBytesAtCloseStream !== null, 10000, "the close after the buffer");
    const ended = Date.now();
    // Everything captured from the first second to End reached the service: the outage's audio
    // went over the new link ahead of the close, nothing after it.
    const total = link.audioBytes + second.audioBytesAtCloseStream!;
    expect(total).toBeGreaterThan(((ended - began) / 1000 - 1.5) * bytesPerSecond);
    expect(second.audioBytes).toBe(second.audioBytesAtCloseStream);
    await page.getByRole("heading", { name: "Set the room" }).waitFor();
  });

  it("SavesTheLastWordsTheServiceSendsAfterEndAsAFinalLine", async () => {
    const { link, transcript } = await startInPerson();
    say(link, "Take two tablets.");
    await eventually(() => area.transcripts.length === 1, 5000, "the first line");
    say(link, "Twice a d", false);
    await transcript.getByText("Twice a d").waitFor();
    link.onCloseStream = () => {
      say(link, "Twice a day, after food.");
      link.close();
    };
    await page.getByRole("button", { name: "End", exact: true }).click();
    await eventually(() => area.paused.length === 1, 10000, "the pause with summary");
    expect(area.transcripts.map((t) => t.transcript)).toEqual(["Take two tablets.", "Twice a day, after food."]);
    await transcript.getByText("Twice a day, after food.").waitFor();
  });

  it("OffersToResumeARecordingAReloadInterruptedAndResumesIntoTheSameConsultation", async () => {
    const { link, transcript } = await startInPerson();
    say(link, "Before the reload.");
    await eventually(() => area.transcripts.length === 1, 5000, "the first line saved");
    await page.reload();
    const notice = page.getByRole("alert", { name: "Interrupted recording" });
    await notice.getByText("The last recording was interrupted").waitFor();
    await page.getByRole("heading", { name: "Set the room" }).waitFor();
    await notice.getByRole("button", { name: "Resume recording" }).click();
    const again = await waitForLink(2);
    say(again, "After the reload.");
    await transcript.getByText("After the reload.").waitFor();
    await eventually(() => area.transcripts.length === 2, 5000, "the line after the reload saved");
    expect(area.created).toHaveLength(1);
    expect(area.transcripts).toEqual([
      { id: area.created[0].id, transcript: "Before the reload.", speaker_id: null },
      { id: area.created[0].id, transcript: "After the reload.", speaker_id: null },
    ]);
    await page.getByRole("button", { name: "End", exact: true }).click();
    await eventually(() => area.paused.length === 1, 10000, "the pause with summary");
    expect(area.paused).toEqual([area.created[0].id]);
    await notice.waitFor({ state: "detached" });
  });

  it("EndsARecordingAReloadInterruptedWithItsSummary", async () => {
    const { link } = await startInPerson();
    say(link, "Before the reload.");
    await eventually(() => area.transcripts.length === 1, 5000, "the first line saved");
    await page.reload();
    const notice = page.getByRole("alert", { name: "Interrupted recording" });
    await notice.getByRole("button", { name: "End consultation" }).click();
    await eventually(() => area.paused.length === 1, 10000, "the pause with summary");
    expect(area.paused).toEqual([area.created[0].id]);
    await notice.waitFor({ state: "detached" });
    await page.reload();
    await page.getByRole("heading", { name: "Set the room" }).waitFor();
    expect(await page.getByRole("alert", { name: "Interrupted recording" }).count()).toBe(0);
  });

  it("SetsAPermanentlyRefusedLineAsideAndSavesTheLinesAfterItOnceEach", async () => {
    area.refuseTranscript = "A line the service will not take.";
    const { link } = await startInPerson();
    for (const text of ["One.", "A line the service will not take.", "Two.", "Three."]) say(link, text);
    await eventually(() => area.transcripts.length === 3, 10000, "the lines after the refused one");
    const aside = page.getByRole("alert", { name: "Lines not saved" });
    await aside.getByText("1 line could not be saved").waitFor();
    await aside.getByText("A line the service will not take.", { exact: true }).waitFor();
    await aside.getByRole("button", { name: "Copy" }).waitFor();
    await aside.getByText("The service refused to save this line: Transcript text is not accepted.").waitFor();
    expect(area.transcripts.map((t) => t.transcript)).toEqual(["One.", "Two.", "Three."]);
    // The whole transcript, also the lines not rendered, copies from the live view.
    await page.context().grantPermissions(["clipboard-read", "clipboard-write"], { origin: service.origin });
    await page.getByRole("region", { name: "Consultation transcript" }).getByRole("button", { name: "Copy transcript" }).click();
    expect((await page.evaluate(() => navigator.clipboard.readText())).split("\n")).toEqual([
      "Speaker: One.",
      "Speaker: A line the service will not take.",
      "Speaker: Two.",
      "Speaker: Three.",
    ]);
    say(link, "Four.");
    await eventually(() => area.transcripts.length === 4, 5000, "a later line");

    area.refuseTranscript = null;
    await aside.getByRole("button", { name: "Retry" }).click();
    await aside.waitFor({ state: "detached" });
    await eventually(() => area.transcripts.length === 5, 5000, "the retried line");
    expect(area.transcripts.map((t) => t.transcript)).toEqual(["One.", "Two.", "Three.", "Four.", "A line the service will not take."]);
    const stored = await page.evaluate(() => Object.keys(localStorage).filter((k) => k.startsWith("quorval:scribe-outbox:")).map((k) => JSON.parse(localStorage.getItem(k)!)));
    expect(stored.map((s: { userId: string; expiresAt: number; refused: unknown[] }) => [typeof s.userId, s.expiresAt > Date.now(), s.refused])).toEqual([["string", true, []]]);
  });
});

describe("scribe widget", () => {
  it("ShowsTheLastStateAndSendsTheStopRequest", async () => {
    await page.goto(service.origin + "/index.html?widget=1");
    const pill = page.locator('[data-mode="scribe-widget"]');
    await pill.getByText("00:00").waitFor();
    await pill.getByText("recording", { exact: true }).waitFor();
    await desktop.emit("scribe:state", { status: "reconnecting", elapsed: 65, mic: 0.1, far: 0.3, mode: "virtual" });
    await pill.getByText("01:05").waitFor();
    await pill.getByText("reconnecting — audio safe").waitFor();
    // The louder side drives the meter: min(1, 0.3 × 2.6) × 5 rounds to 4.
    expect(await pill.getByRole("meter", { name: "Input level" }).getAttribute("aria-valuenow")).toBe("4");
    // Past the buffer the pill no longer says the audio is safe.
    await desktop.emit("scribe:state", { status: "reconnecting", elapsed: 66, mic: 0.1, far: 0.3, mode: "virtual", audioLost: true });
    await pill.getByText("reconnecting — oldest audio lost").waitFor();

    await page.evaluate(() => {
      const rt = (window as unknown as { __QUORVAL_INTERNALS__: { listen(e: string, h: () => void): Promise<number> } }).__QUORVAL_INTERNALS__;
      void rt.listen("scribe:widget-stop", () => ((window as unknown as { stopped: number }).stopped = 1));
    });
    await pill.getByRole("button", { name: "End consultation" }).click();
    await eventually(() => page.evaluate(() => (window as unknown as { stopped?: number }).stopped === 1), 3000, "the stop request");
    await pill.getByRole("button", { name: "Open Quorval" }).click();
    await eventually(() => callsOf("plugin:window|set_focus").some((c) => c.args.label === "main"), 3000, "the main window brought back");
  });
});

describe("microphone check", () => {
  it("CapturesTheMicrophoneStreamsItWithThePastedKeyAndReleasesIt", async () => {
    const user = service.addUser({ email: "ada@clinic.test", password: "pw" });
    signedIn(user);
    await page.goto(service.origin + "/diagnostics/mic");
    await page.getByRole("heading", { name: "Microphone & Transcription Check" }).waitFor();
    await page.getByText("secureContext: true · mediaDevices: true · AudioWorklet: true").waitFor();
    const log = page.getByRole("list", { name: "Check log" });

    await page.getByRole("button", { name: "1. Start Microphone" }).click();
    await log.getByText(/✅ mic granted: ".*" @ \d+ Hz$/).waitFor();
    expect(await page.getByRole("button", { name: "1. Start Microphone" }).isDisabled()).toBe(true);
    await eventually(async () => Number(await page.getByRole("meter", { name: "Microphone level" }).getAttribute("aria-valuenow")) > 50, 5000, "the level bar");

    await page.getByRole("button", { name: "2. Stream" }).click();
    await log.getByText("paste a Deepgram API key first").waitFor();
    expect(area.links).toHaveLength(0);

    await page.getByLabel("Deepgram API key, for this check only (recordings never need one)").fill(area.apiKey);
    await page.getByRole("button", { name: "2. Stream" }).click();
    await log.getByText("connecting to Deepgram live (model: nova-2, linear16)…").waitFor();
    const link = await waitForLink(1);
    expect(link.authorization).toBe(`Token ${area.apiKey}`);
    expect(link.protocols).toEqual([]);
    expect([...link.url.searchParams]).toEqual([
      ["model", "nova-2"],
      ["encoding", "linear16"],
      ["sample_rate", "16000"],
      ["channels", "1"],
      ["interim_results", "true"],
      ["smart_format", "true"],
    ]);
    await log.getByText("✅ Deepgram connection open — speak now").waitFor();
    await eventually(() => link.audioMessages > 10, 5000, "audio on the link");
    link.results({ is_final: true, channel: { alternatives: [{ transcript: "Testing one two." }] } });
    await log.getByText('📝 final: "Testing one two."').waitFor();
    // The key stays in the page: not in the log, not in any store.
    expect(await log.innerText()).not.toContain(area.apiKey);
    expect(JSON.stringify(desktop.appData) + JSON.stringify(desktop.credentials) + (await page.evaluate(() => JSON.stringify(localStorage)))).not.toContain(area.apiKey);

    await page.getByRole("button", { name: "Stop" }).click();
    await log.getByText("stopped — mic released").waitFor();
    await eventually(() => link.closed, 5000, "the link closed");
    await page.getByRole("button", { name: "1. Start Microphone" }).waitFor({ state: "visible" });
    expect(await page.getByRole("button", { name: "1. Start Microphone" }).isEnabled()).toBe(true);
  });
});
