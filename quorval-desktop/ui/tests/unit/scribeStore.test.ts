import { formatCalendarDay } from "../../src/ui/format";
import { QueryClient } from "@tanstack/react-query";
import { afterEach, describe, expect, it, vi } from "vitest";
import { fakePlatform, fakeWorker, json, type Reply } from "./fakeWorker";
import { fakeDeps, flushPromises } from "./scribeFakes";

type Route = (method: string, path: string, body: unknown) => Reply | undefined | Promise<Reply | undefined>;

async function load(route: Route = () => undefined, options: Parameters<typeof fakeDeps>[0] & { userId?: string } = {}) {
  vi.resetModules();
  const { setPlatform } = await import("../../src/platform/platform");
  if (options.userId) {
    const { useSessionStore } = await import("../../src/state/sessionStore");
    useSessionStore.setState({ user: { id: options.userId } as never });
  }
  const fake = fakePlatform(fakeWorker(), async (url, init) => {
    const path = new URL(url).pathname.replace(/^\/api\/v1/, "");
    const method = init?.method ?? "GET";
    const body = init?.body ? JSON.parse(String(init.body)) : undefined;
    const answer = await route(method, path, body);
    if (answer) return answer;
    if (path === "/consultations/deepgram-token") return json(200, { token: "dg-token" });
    if (method === "POST" && path === "/consultations") return json(201, { id: "c-new" });
    return json(200, {});
  });
  const emitted: unknown[] = [];
  const windowCalls: string[] = [];
  fake.platform.events.emit = async (name, payload) => void emitted.push([name, payload]);
  fake.platform.scribeWidget.hide = async () => void windowCalls.push("hide");
  fake.platform.focusMainWindow = async () => void windowCalls.push("focus");
  setPlatform(fake.platform);
  const store = await import("../../src/scribe/scribeStore");
  const deps = fakeDeps(options);
  store.setScribeSessionDeps(deps.deps);
  const posts = () => fake.requests.filter((r) => r.method === "POST").map((r) => [new URL(r.url).pathname.replace(/^\/api\/v1/, ""), r.body]);
  return { ...fake, store, useStore: store.useScribeStore, deps, emitted, windowCalls, posts };
}

const final = (transcript: string, channel = 0) => ({ is_final: true, channel_index: [channel], channel: { alternatives: [{ transcript }] } });

afterEach(() => {
  vi.useRealTimers();
  localStorage.clear();
});

describe("scribeStore recording", () => {
  it("CreatesTheConsultationOnceOnTheFirstFinalLineAndPostsEveryLineWithItsSpeaker", async () => {
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    const { useStore, deps, posts } = await load(async (method, path) => {
      if (method === "POST" && path === "/consultations") {
        await gate;
        return json(201, { id: "c9" });
      }
      return undefined;
    });
    useStore.getState().setPatientId("p1");
    await useStore.getState().start();
    deps.socket.open();
    expect(useStore.getState().status).toBe("live");
    deps.socket.results({ is_final: false, channel_index: [1], channel: { alternatives: [{ transcript: "I hav" }] } });
    expect(useStore.getState().interims).toEqual({ 1: { speaker: "Patient", text: "I hav" } });
    deps.socket.results(final("I have a cough", 1));
    deps.socket.results(final("Since when?", 0));
    expect(useStore.getState().interims).toEqual({});
    expect(useStore.getState().finals.map((l) => [l.speaker, l.text])).toEqual([
      ["Patient", "I have a cough"],
      ["Doctor", "Since when?"],
    ]);
    expect(useStore.getState().finals[0].id).not.toBe(useStore.getState().finals[1].id);
    await flushPromises(20);
    // Both lines wait for the one creation.
    expect(posts()).toEqual([["/consultations", { patient_id: "p1" }]]);
    release();
    await vi.waitFor(() => expect(posts()).toHaveLength(3));
    expect(posts().slice(1)).toEqual(
      expect.arrayContaining([
        ["/consultations/c9/transcripts", { transcript: "I have a cough", speaker_id: 0 }],
        ["/consultations/c9/transcripts", { transcript: "Since when?", speaker_id: 1 }],
      ]),
    );
    expect(useStore.getState().createdId).toBe("c9");

    const cache = new QueryClient();
    const invalidate = vi.spyOn(cache, "invalidateQueries");
    await useStore.getState().stop(cache);
    expect(posts().at(-1)).toEqual(["/consultations/c9/pause", { generate_summary: true }]);
    expect(useStore.getState()).toMatchObject({ status: "idle", elapsed: 0, createdId: "c9", session: null });
    expect(useStore.getState().finals).toHaveLength(2);
    expect(invalidate.mock.calls.map((c) => c[0]?.queryKey)).toEqual([["consultations"], ["consultation", "c9"]]);
  });

  it("EndsARecordingWithoutFinalLinesWithoutTouchingTheService", async () => {
    const { useStore, deps, posts, windowCalls } = await load();
    await useStore.getState().start();
    deps.socket.open();
    await useStore.getState().stop(new QueryClient());
    expect(posts()).toEqual([]);
    expect(useStore.getState()).toMatchObject({ status: "idle", createdId: null, finals: [], interims: {}, elapsed: 0 });
    expect(windowCalls).toEqual(["hide", "focus"]);
  });

  it("WritesAResumedRecordingToTheResumedConsultationAndPausesItAgain", async () => {
    const { useStore, deps, posts } = await load();
    useStore.getState().setMode("in-person");
    await useStore.getState().start({ resumeId: "c/old" });
    expect(useStore.getState().createdId).toBe("c/old");
    deps.socket.open();
    deps.socket.results({ is_final: true, channel: { alternatives: [{ transcript: "", words: [{ speaker: 0, word: "hello" }, { speaker: 1, word: "hi" }] }] } });
    await vi.waitFor(() => expect(posts()).toHaveLength(2));
    expect(posts()).toEqual([
      // The room's speakers are saved as null, the speaker the service does not know.
      ["/consultations/c%2Fold/transcripts", { transcript: "hello", speaker_id: null }],
      ["/consultations/c%2Fold/transcripts", { transcript: "hi", speaker_id: null }],
    ]);
    await useStore.getState().stop(new QueryClient());
    expect(posts().at(-1)).toEqual(["/consultations/c%2Fold/pause", { generate_summary: true }]);
  });

  it("KeepsALineWhoseCreationFailedRetriesItAndAsksForTheSummaryOnceItArrived", async () => {
    let creations = 0;
    const { useStore, deps, posts } = await load((method, path) =>
      method === "POST" && path === "/consultations" && ++creations === 1 ? json(503, { detail: "down" }) : undefined,
    );
    await useStore.getState().start();
    deps.socket.open();
    deps.socket.results(final("one"));
    deps.socket.results(final("two"));
    await vi.waitFor(() => expect(useStore.getState()).toMatchObject({ unsynced: 2, syncFailing: true, statusDetail: "warning: a transcript line failed to sync" }));
    await useStore.getState().stop(new QueryClient());
    expect(posts().filter((p) => p[0] === "/consultations")).toHaveLength(2);
    expect(posts().filter((p) => String(p[0]).includes("/transcripts")).map((p) => (p[1] as { transcript: string }).transcript)).toEqual(["one", "two"]);
    expect(posts().filter((p) => String(p[0]).endsWith("/pause"))).toHaveLength(1);
    expect(useStore.getState()).toMatchObject({ status: "idle", createdId: "c-new", unsynced: 0 });
  });

  it("AsksForTheSummaryOnceWhenSignOutComesWhileEndIsAskingForIt", async () => {
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    const { useStore, deps, posts } = await load(async (method, path) => {
      if (method === "POST" && path.endsWith("/pause")) await gate;
      return undefined;
    });
    const pauses = () => posts().filter((p) => String(p[0]).endsWith("/pause"));
    useStore.getState().setPatientId("p1");
    await useStore.getState().start();
    deps.socket.open();
    deps.socket.results(final("one"));
    await vi.waitFor(() => expect(posts().filter((p) => String(p[0]).includes("/transcripts"))).toHaveLength(1));
    await vi.waitFor(() => expect(useStore.getState().unsynced).toBe(0));
    const ending = useStore.getState().stop(new QueryClient());
    await vi.waitFor(() => expect(pauses()).toHaveLength(1));
    const { endUserScope } = await import("../../src/state/userScope");
    const signingOut = endUserScope("sign-out");
    await flushPromises();
    release();
    await Promise.all([ending, signingOut]);
    expect(pauses()).toHaveLength(1);
  });

  it("OpensNoMicrophoneForAStartPressedWhileSignOutRuns", async () => {
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    let opened = 0;
    let open!: () => ReturnType<typeof deps.mic.mic>;
    const { useStore, deps } = await load(
      async (method, path) => {
        if (method === "POST" && path === "/auth/logout") await gate;
        return undefined;
      },
      { userId: "u1", mic: async () => (opened++, open()) },
    );
    open = () => deps.mic.mic();
    const { useSessionStore } = await import("../../src/state/sessionStore");
    useSessionStore.setState({ status: "signed-in" });
    const signingOut = useSessionStore.getState().logout();
    await flushPromises();
    await useStore.getState().start();
    release();
    await signingOut;
    expect(opened).toBe(0);
    expect(useStore.getState().status).toBe("idle");
  });

  it("SendsTheWaitingLinesAtOnceWhenTheServiceIsReachableAgain", async () => {
    vi.useFakeTimers();
    let down = true;
    const { useStore, deps, posts } = await load((method, path) => (down && method === "POST" && path.includes("/transcripts") ? json(503, { detail: "down" }) : undefined));
    const { markReachable, markUnreachable } = await import("../../src/api/reachability");
    await useStore.getState().start({ resumeId: "c1" });
    deps.socket.open();
    deps.socket.results(final("one"));
    // Three failures in a row: the outbox's own next try is 4 s away.
    for (let i = 0; i < 4; i++) await vi.advanceTimersByTimeAsync(i === 0 ? 0 : 1000 * 2 ** (i - 1));
    const tries = () => posts().filter((p) => String(p[0]).includes("/transcripts")).length;
    const before = tries();
    expect(useStore.getState()).toMatchObject({ unsynced: 1, syncFailing: true });
    down = false;
    markUnreachable();
    markReachable();
    await flushPromises(20);
    expect(tries()).toBe(before + 1);
    await vi.advanceTimersByTimeAsync(0);
    expect(useStore.getState()).toMatchObject({ unsynced: 0 });
  });

  it("KeepsTheConsultationWhenThePauseFails", async () => {
    const { useStore } = await load((_method, path) => (path.endsWith("/pause") ? json(502, {}) : undefined), {});
    await useStore.getState().start({ resumeId: "c1" });
    await useStore.getState().stop(new QueryClient());
    expect(useStore.getState()).toMatchObject({ status: "idle", createdId: "c1", statusDetail: "consultation saved, but the summary could not be triggered" });
  });

  it("FailsToStartWithThePlatformsMessageWhenTheMicrophoneIsRefused", async () => {
    vi.useFakeTimers();
    const refused = new DOMException("Permission denied", "NotAllowedError");
    const { useStore, deps, emitted } = await load(undefined, { mic: () => Promise.reject(refused) });
    await useStore.getState().start();
    expect(useStore.getState()).toMatchObject({ status: "error", statusDetail: "Permission denied", session: null });
    expect(deps.sockets).toHaveLength(0);
    const ticks = emitted.length;
    vi.advanceTimersByTime(5000);
    expect(emitted.length).toBe(ticks);
  });

  it("BroadcastsTheStateOnEveryTickAndStatusButNotOnLevelsAlone", async () => {
    vi.useFakeTimers();
    const { useStore, deps, emitted } = await load();
    useStore.getState().setMode("in-person");
    await useStore.getState().start();
    expect(emitted.at(-1)).toEqual(["scribe:state", { audioLost: false, micSilent: false, farEnded: false, status: "starting", elapsed: 0, mic: 0, far: 0, mode: "in-person" }]);
    deps.mic.level.emit(0.4);
    const count = emitted.length;
    vi.advanceTimersByTime(2000);
    expect(emitted.length).toBe(count + 2);
    expect(emitted.at(-1)).toEqual(["scribe:state", { audioLost: false, micSilent: false, farEnded: false, status: "starting", elapsed: 2, mic: 0.4, far: 0, mode: "in-person" }]);
  });

  it("ResetsTheRecordingKeepsTheAudioChoicesAndAsksForThePatientAndConsentAgain", async () => {
    const { useStore, posts } = await load();
    const s = useStore.getState();
    s.setMode("in-person");
    s.setSelectedPid(0);
    s.setPatientId("p2", "Alan Turing");
    s.setConsent(true);
    await s.start();
    // The recording took its patient: the next consultation's is chosen afresh.
    expect(useStore.getState()).toMatchObject({ patientId: "", patientName: "", consent: false });
    await useStore.getState().stop(new QueryClient());
    useStore.getState().reset();
    expect(useStore.getState()).toMatchObject({
      status: "idle",
      createdId: null,
      resumeId: null,
      finals: [],
      mode: "in-person",
      selectedPid: 0,
    });
    expect(posts()).toEqual([]);
  });

  it.each([
    [20, "Less than a minute of audio has not reached the transcription yet; ending now loses it."],
    [75, "1 minute of audio has not reached the transcription yet; ending now loses it."],
    [14.6 * 60, "15 minutes of audio has not reached the transcription yet; ending now loses it."],
  ])("NamesTheAudioEndWouldLose %s s", async (seconds, text) => {
    const { store } = await load();
    expect(store.bufferedAudioText(seconds)).toBe(text);
  });

  it.each([
    ["Doctor", 1],
    ["Patient", 0],
    // The room's speakers are told apart on the live view only: the service takes 1, 0 or null.
    ["Speaker 1", null],
    ["Speaker 2", null],
    ["Speaker", null],
    ["Speaker 0", null],
  ])("SavesTheSpeaker %s as %s", async (speaker, id) => {
    const { store } = await load();
    expect(store.speakerId(speaker)).toBe(id);
  });
});

describe("scribeStore End with audio still buffered", () => {
  it("AsksFirstKeepsRecordingWhenToldAndSendsTheBufferBeforeTheCloseOnceTheLinkIsBack", async () => {
    const { useStore, deps, windowCalls } = await load();
    await useStore.getState().start();
    const first = deps.socket;
    first.open();
    first.drop();
    await vi.waitFor(() => expect(useStore.getState().status).toBe("reconnecting"));
    const buffered = [new Int16Array(16000), Int16Array.of(7, 7)];
    for (const b of buffered) deps.mic.pcm.emit(b);
    const cache = new QueryClient();
    await useStore.getState().requestEnd(cache);
    // Nothing ended: the question names the audio at stake.
    expect(useStore.getState()).toMatchObject({ status: "reconnecting", endQuestion: { audioSeconds: (32000 + 4) / 32000, lines: 0 } });
    expect(useStore.getState().session).not.toBeNull();
    expect(windowCalls).toEqual(["focus"]);
    useStore.getState().keepRecording();
    expect(useStore.getState().endQuestion).toBeNull();

    await vi.waitFor(() => expect(deps.sockets).toHaveLength(2), { timeout: 3000 });
    const second = deps.socket;
    second.open();
    expect(useStore.getState().status).toBe("live");
    await useStore.getState().requestEnd(cache);
    expect(useStore.getState().status).toBe("idle");
    const sent = second.sent.map((m) => (typeof m === "string" ? m : `audio:${m.length}`));
    expect(sent).toEqual([`audio:${32000}`, "audio:4", '{"type":"CloseStream"}']);
  });

  it("EndsAnywayWhenToldAndLosesOnlyTheBufferedAudio", async () => {
    const { useStore, deps } = await load();
    await useStore.getState().start();
    deps.socket.drop();
    deps.mic.pcm.emit(new Int16Array(320));
    const cache = new QueryClient();
    await useStore.getState().requestEnd(cache);
    expect(useStore.getState().endQuestion).not.toBeNull();
    await useStore.getState().stop(cache);
    expect(useStore.getState()).toMatchObject({ status: "idle", endQuestion: null, session: null });
    expect(deps.sockets.flatMap((s) => s.audio)).toEqual([]);
  });

  it("StopsPromisingThatNothingIsLostOnceTheBufferOverflowsAndPromisesAgainAfterTheOpen", async () => {
    // The reconnect's pause runs on the test's clock: filling the buffer takes seconds on a busy machine.
    vi.useFakeTimers();
    const { useStore, deps, emitted } = await load();
    const { ReconnectBanner } = await import("../../src/scribe/recordingParts");
    const { createElement, act } = await import("react");
    const { createRoot } = await import("react-dom/client");
    (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
    const host = document.createElement("div");
    const root = createRoot(host);
    act(() => root.render(createElement(ReconnectBanner)));
    // Whatever changes the banner's store while it is shown goes through act.
    await act(() => useStore.getState().start());
    act(() => deps.socket.drop());
    expect(host.textContent).toContain("audio is still captured and buffered; nothing is lost.");
    // Three blocks of 10 million interleaved samples: past the 28.8 million the buffer holds.
    act(() => {
      for (let i = 0; i < 3; i++) deps.mic.pcm.emit(new Int16Array(5_000_000));
    });
    expect(useStore.getState().audioLost).toBe(true);
    expect(host.textContent).not.toContain("nothing is lost");
    expect(host.textContent).toContain("the oldest audio is being dropped");
    expect(emitted.at(-1)).toMatchObject(["scribe:state", { status: "reconnecting", audioLost: true }]);
    await vi.advanceTimersByTimeAsync(300);
    expect(deps.sockets).toHaveLength(2);
    act(() => deps.socket.open());
    expect(useStore.getState().audioLost).toBe(false);
    act(() => root.unmount());
    await useStore.getState().stop(new QueryClient());
  });

  it("SaysTheOtherSideIsNotRecordedWhenTheComputersSoundEndsUntilItsCaptureRunsAgain", async () => {
    const { useStore, deps, emitted } = await load();
    const { ReconnectBanner } = await import("../../src/scribe/recordingParts");
    const { createElement, act } = await import("react");
    const { createRoot } = await import("react-dom/client");
    (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
    const host = document.createElement("div");
    const root = createRoot(host);
    act(() => root.render(createElement(ReconnectBanner)));
    await act(() => useStore.getState().start());
    act(() => deps.socket.open());
    expect(host.textContent).toBe("");
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    act(() => deps.far.ended.emit("The computer's sound stopped being recorded: Connection terminated"));
    expect(useStore.getState().farEnded).toBe(true);
    expect(host.textContent).toContain("the other side of the call is not being captured");
    expect(emitted.at(-1)).toMatchObject(["scribe:state", { farEnded: true }]);
    // The fake hands out its capture again: the ended one is stopped and a new one started.
    await act(() => flushPromises(10));
    expect(deps.far.stopped).toBe(1);
    expect(deps.systemPids).toHaveLength(2);
    expect(useStore.getState().farEnded).toBe(false);
    expect(host.textContent).toBe("");
    warn.mockRestore();
    act(() => root.unmount());
    await useStore.getState().stop(new QueryClient());
  });

  it("WithdrawsTheAudioPartOfTheQuestionOnceTheLinkIsBack", async () => {
    const { useStore, deps } = await load();
    await useStore.getState().start();
    deps.socket.drop();
    deps.mic.pcm.emit(new Int16Array(320));
    await useStore.getState().requestEnd(new QueryClient());
    await vi.waitFor(() => expect(deps.sockets).toHaveLength(2), { timeout: 3000 });
    deps.socket.open();
    expect(useStore.getState().endQuestion).toBeNull();
    expect(deps.socket.audio.map((a) => a.length)).toEqual([640]);
  });

  it("SavesTheLastInterimLineAsFinalWhenTheServiceSendsNothingBetter", async () => {
    const { useStore, deps, posts } = await load();
    await useStore.getState().start();
    deps.socket.open();
    deps.socket.results({ is_final: false, channel_index: [0], channel: { alternatives: [{ transcript: "Take it twice a day" }] } });
    await useStore.getState().stop(new QueryClient());
    expect(useStore.getState().finals.map((l) => [l.speaker, l.text])).toEqual([["Doctor", "Take it twice a day"]]);
    expect(posts()).toEqual([
      ["/consultations", { patient_id: null }],
      ["/consultations/c-new/transcripts", { transcript: "Take it twice a day", speaker_id: 1 }],
      ["/consultations/c-new/pause", { generate_summary: true }],
    ]);
  });
});

describe("scribeStore after a reload mid-recording", () => {
  async function interruptedPage() {
    const before = await load(undefined, { userId: "u1" });
    before.useStore.getState().setMode("in-person");
    await before.useStore.getState().start();
    before.deps.socket.open();
    before.deps.socket.results({ is_final: true, channel: { alternatives: [{ transcript: "Before the reload." }] } });
    await vi.waitFor(() => expect(before.posts()).toHaveLength(2));
    // The page reloads: a new page, nothing of the old one but its storage.
    return load(undefined, { userId: "u1" });
  }

  it("SaysTheRecordingWasInterruptedAndResumesItIntoTheSameConsultation", async () => {
    const { useStore, deps, posts } = await interruptedPage();
    expect(useStore.getState()).toMatchObject({ status: "idle", mode: "virtual", interrupted: { consultationId: "c-new", mode: "in-person", waiting: 0 } });
    await useStore.getState().resumeInterrupted();
    // Resumed the way it was recorded: in person, without system audio.
    expect(useStore.getState()).toMatchObject({ createdId: "c-new", resumeId: "c-new", interrupted: null, status: "starting", mode: "in-person" });
    expect(deps.systemPids).toEqual([]);
    deps.socket.open();
    deps.socket.results({ is_final: true, channel: { alternatives: [{ transcript: "After the reload." }] } });
    await vi.waitFor(() => expect(posts()).toEqual([["/consultations/c-new/transcripts", { transcript: "After the reload.", speaker_id: null }]]));
    await useStore.getState().stop(new QueryClient());
    expect(posts().at(-1)).toEqual(["/consultations/c-new/pause", { generate_summary: true }]);
  });

  it("EndsTheInterruptedRecordingProperlyWithItsSummary", async () => {
    const { useStore, posts } = await interruptedPage();
    await useStore.getState().endInterrupted(new QueryClient());
    expect(posts()).toEqual([["/consultations/c-new/pause", { generate_summary: true }]]);
    expect(useStore.getState().interrupted).toBeNull();
    expect(Object.keys(localStorage).filter((k) => k.startsWith("quorval:scribe-outbox:"))).toEqual([]);
  });
});

describe("scribeStore one End", () => {
  it("SendsOnePauseForTwoEndsAndTheWidgetsStopAndRefusesAResumeUntilTheEndIsDone", async () => {
    let release!: () => void;
    const held = new Promise<void>((r) => (release = r));
    const { useStore, deps, posts } = await load(async (method, path) => {
      if (method === "POST" && path.endsWith("/pause")) await held;
      return undefined;
    });
    await useStore.getState().start();
    deps.socket.open();
    deps.socket.results(final("Any allergies?"));
    await vi.waitFor(() => expect(posts()).toHaveLength(2));
    const cache = new QueryClient();
    const first = useStore.getState().stop(cache);
    const second = useStore.getState().stop(cache);
    const widget = useStore.getState().requestEnd(cache);
    await vi.waitFor(() => expect(posts().filter(([p]) => String(p).endsWith("/pause"))).toHaveLength(1));
    expect(useStore.getState().status).toBe("ending");
    // Resume pressed while the last step of End runs: nothing starts, and End's tail cannot overwrite it.
    await useStore.getState().start({ resumeId: "c-new" });
    expect(deps.sockets).toHaveLength(1);
    release();
    await Promise.all([first, second, widget]);
    expect(useStore.getState()).toMatchObject({ status: "idle", createdId: "c-new" });
    expect(posts().filter(([p]) => String(p).endsWith("/pause"))).toHaveLength(1);
  });

  it("SaysSoWhenTheMicrophoneStopsDeliveringAndAgainWhenItIsBack", async () => {
    vi.useFakeTimers();
    const { useStore, deps, emitted } = await load();
    await useStore.getState().start();
    deps.socket.open();
    deps.mic.pcm.emit(new Int16Array(42));
    await vi.advanceTimersByTimeAsync(6000);
    expect(useStore.getState()).toMatchObject({ status: "live", micSilent: true });
    expect(emitted.at(-1)).toEqual(["scribe:state", expect.objectContaining({ micSilent: true })]);
    deps.mic.pcm.emit(new Int16Array(42));
    expect(useStore.getState().micSilent).toBe(false);
  });
});

describe("scribeStore when the clinician's session ends", () => {
  async function recordingFor(userId: string, route: Route = () => undefined) {
    const loaded = await load(route, { userId });
    const { endUserScope } = await import("../../src/state/userScope");
    loaded.useStore.getState().setPatientId("p1", "Grace Hopper");
    loaded.useStore.getState().setConsent(true);
    await loaded.useStore.getState().start();
    loaded.deps.socket.open();
    return { ...loaded, endUserScope };
  }

  it("EndsTheRecordingReleasesTheMicrophoneAndAsksForTheSummaryOnSignOut", async () => {
    const { useStore, deps, posts, endUserScope } = await recordingFor("u1");
    deps.socket.results(final("Take it with food."));
    await vi.waitFor(() => expect(posts()).toHaveLength(2));
    await endUserScope("sign-out");
    expect(deps.mic.stopped).toBe(1);
    expect(deps.far.stopped).toBe(1);
    expect(deps.socket.texts).toContain('{"type":"CloseStream"}');
    expect(posts().at(-1)).toEqual(["/consultations/c-new/pause", { generate_summary: true }]);
    expect(useStore.getState()).toMatchObject({ status: "idle", session: null, finals: [], createdId: null, patientId: "", consent: false, refused: [] });
    expect(Object.keys(localStorage).filter((k) => k.startsWith("quorval:scribe-outbox:"))).toEqual([]);
  });

  it("SendsNothingMoreOnceTheSessionIsRefusedAndKeepsTheUnsentLinesForTheSameUsersNextSignIn", async () => {
    let refuse = false;
    const { useStore, deps, posts, endUserScope, requests } = await recordingFor("u1", () => (refuse ? json(401, { detail: "expired" }) : undefined));
    deps.socket.results(final("First line."));
    await vi.waitFor(() => expect(posts()).toHaveLength(2));
    refuse = true;
    const sent = requests.length;
    const ended = endUserScope("expired");
    // The last result of the link still arrives while it closes; it is kept, not sent.
    deps.socket.results(final("Said as the session expired."));
    await ended;
    expect(deps.mic.stopped).toBe(1);
    expect(requests.length).toBe(sent);
    expect(useStore.getState()).toMatchObject({ status: "idle", finals: [], unsynced: 0, refused: [], patientId: "" });
    const stored = JSON.parse(localStorage.getItem("quorval:scribe-outbox:u1")!);
    expect(stored.lines.map((l: { text: string }) => l.text)).toEqual(["Said as the session expired."]);
    expect(stored.open).toBe(true);
  });
});

describe("the setup's patient choice", () => {
  const grace = { id: "p1", full_name: "Grace Hopper", identifier: "943" };
  it.each([
    ["the list holds the patient", [grace], { id: "p1", name: "Grace Hopper" }, ["", "p1"], "Grace Hopper"],
    ["the list is loading or failed", [], { id: "p1", name: "Grace Hopper" }, ["", "p1"], "Grace Hopper"],
    ["the patient is past the first page", [{ id: "p2", full_name: "Alan Turing", identifier: null }], { id: "p1", name: "Grace Hopper" }, ["", "p1", "p2"], "Grace Hopper"],
    ["no patient is chosen", [grace], { id: "", name: "" }, ["", "p1"], "No patient linked"],
  ])("ShowsTheChosenPatientWhen %s", async (_case, items, chosen, values, shown) => {
    const { patientOptions } = await import("../../src/scribe/ScribeSetup");
    const options = patientOptions(items, chosen);
    expect(options.map((o) => o.value)).toEqual(values);
    expect(options.find((o) => o.value === chosen.id)?.label).toBe(shown);
  });
  it.each([
    [{ identifier: "943" }, "Patient ID · 943"],
    [{ identifier: null, date_of_birth: "1980-02-03" }, `No identifier · born ${formatCalendarDay("1980-02-03")}`],
    [{ identifier: null, date_of_birth: null }, "No identifier · date of birth not recorded"],
  ])("TellsNamesakesApartBy %o", async (fields, detail) => {
    const { patientOptions } = await import("../../src/scribe/ScribeSetup");
    expect(patientOptions([{ id: "p1", full_name: "Ann Smith", ...fields }], { id: "", name: "" })[1].detail).toBe(detail);
  });
});

describe("the live transcript's text", () => {
  it.each([
    ["422: Request failed (422)", "The service refused to save this line."],
    ["422: Transcript is not valid", "The service refused to save this line: Transcript is not valid."],
    ["400: The line is too long.", "The service refused to save this line: The line is too long."],
    ["", "The service refused to save this line."],
  ])("SaysWhyALineWasRefused %s", async (reason, sentence) => {
    const { refusalSentence } = await import("../../src/scribe/recordingParts");
    expect(refusalSentence(reason)).toBe(sentence);
  });

  it("CopiesEveryLineWithItsSpeaker", async () => {
    const { liveTranscriptText } = await import("../../src/scribe/recordingParts");
    const lines = Array.from({ length: 500 }, (_, i) => ({ speaker: i % 2 ? "Speaker 2" : "Speaker 1", text: `Line ${i + 1}.` }));
    const text = liveTranscriptText(lines).split("\n");
    expect(text).toHaveLength(500);
    expect([text[0], text[499]]).toEqual(["Speaker 1: Line 1.", "Speaker 2: Line 500."]);
  });
});
