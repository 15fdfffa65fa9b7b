import { QueryClient } from "@tanstack/react-query";
import { afterEach, describe, expect, it, vi } from "vitest";
import { fakePlatform, fakeWorker, json, type Reply } from "./fakeWorker";
import { fakeDeps, flushPromises } from "./scribeFakes";

type Route = (method: string, path: string, body: unknown) => Reply | undefined | Promise<Reply | undefined>;

async function load(route: Route = () => undefined, options: Parameters<typeof fakeDeps>[0] = {}) {
  vi.resetModules();
  const { setPlatform } = await import("../../src/platform/platform");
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

afterEach(() => vi.useRealTimers());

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
    deps.socket.results({ is_final: false, channel_index: [0], channel: { alternatives: [{ transcript: "um" }] } });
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
    expect(emitted.at(-1)).toEqual(["scribe:state", { status: "connecting", elapsed: 0, mic: 0, far: 0, mode: "in-person" }]);
    deps.mic.level.emit(0.4);
    const count = emitted.length;
    vi.advanceTimersByTime(2000);
    expect(emitted.length).toBe(count + 2);
    expect(emitted.at(-1)).toEqual(["scribe:state", { status: "connecting", elapsed: 2, mic: 0.4, far: 0, mode: "in-person" }]);
  });

  it("ResetsTheRecordingButKeepsTheSetupChoices", async () => {
    const { useStore } = await load();
    const s = useStore.getState();
    s.setMode("in-person");
    s.setSelectedPid(0);
    s.setPatientId("p2");
    s.setConsent(true);
    await s.start({ resumeId: "c1" });
    await useStore.getState().stop(new QueryClient());
    useStore.getState().reset();
    expect(useStore.getState()).toMatchObject({
      status: "idle",
      createdId: null,
      resumeId: null,
      finals: [],
      mode: "in-person",
      selectedPid: 0,
      patientId: "p2",
      consent: true,
    });
  });
});
