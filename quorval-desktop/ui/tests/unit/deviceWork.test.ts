import { beforeEach, describe, expect, it, vi } from "vitest";
import { consentDurationText, presentStatus, type Consent } from "../../src/device/presentation";
import { consentsAfter } from "../../src/device/deviceWorkStore";
import { registrationRequest } from "../../src/device/registration";
import { emptyWorkerStatus, type WorkerStatus } from "../../src/platform/worker";
import { fakePlatform, fakeWorker, json, type FakeWorker, type Reply } from "./fakeWorker";

/** Fresh device modules over a fake platform, so module-level counters start at zero. */
async function load(worker: FakeWorker, script?: (url: string, init?: RequestInit) => Reply | Promise<Reply>) {
  vi.resetModules();
  const { setPlatform } = await import("../../src/platform/platform");
  const fake = fakePlatform(worker, script);
  setPlatform(fake.platform);
  const store = (await import("../../src/device/deviceWorkStore")).useDeviceWorkStore;
  const registration = await import("../../src/device/registration");
  return { ...fake, store, registration };
}

const flush = () => new Promise((r) => setTimeout(r, 0));
const status = (s: Partial<WorkerStatus>): WorkerStatus => ({ ...emptyWorkerStatus(), ...s });
const task = (id: string) => ({ task_id: id, kind: "operator", bot_name: "Riley", started_at: null });
const user = { id: "u1", first_name: " Ada " };

beforeEach(() => localStorage.clear());

describe("status presentation", () => {
  it.each([
    [status({ state: "signed_out", paused: true }), "Needs sign-in", "Set up this computer so teammates can work here", "warn"],
    [status({ state: "connecting" }), "Connecting", "Reaching Quorval…", "muted"],
    [status({ state: "offline", paused: true }), "Offline", "Work waits until this computer reconnects", "muted"],
    [status({ state: "paused" }), "Paused", "Taking no new work", "warn"],
    [status({ state: "online", paused: true, running: [task("a"), task("b")] }), "Paused", "Finishing 2 running, taking no new work", "warn"],
    [status({ state: "online", extension: "needs_chrome", running: [task("a")] }), "Needs Chrome", "Open Chrome with the Quorval extension to work on websites", "warn"],
    [status({ state: "online", extension: "connected" }), "Online", "Ready for work", "ok"],
    [status({ state: "online", running: [task("a")], queue: 3 }), "Online", "1 running · 3 queued", "ok"],
    [status({ state: "online", queue: 2 }), "Online", "2 queued", "ok"],
  ])("%#: %o reads as %s", (s, label, detail, tone) => {
    expect(presentStatus(s)).toMatchObject({ label, detail, tone });
  });

  it.each([
    [undefined, null],
    [Number.NaN, null],
    [Number.POSITIVE_INFINITY, null],
    [0, null],
    [-5, null],
    [30, "under a minute"],
    [59.9, "under a minute"],
    [60, "~1 min"],
    [90, "~2 min"],
    [3599, "~60 min"],
    [3600, "~1 h"],
    [5400, "~1.5 h"],
    [4000, "~1 h"],
    [8000, "~2 h"],
  ])("an estimate of %s seconds reads %s", (s, text) => {
    expect(consentDurationText(s)).toBe(text);
  });
});

describe("registration request", () => {
  it.each([
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)", " Ada ", { name: "Ada's Mac", platform: "macos" }],
    ["Mozilla/5.0 (iPad; CPU OS 17_0)", "", { name: "Mac", platform: "macos" }],
    ["Mozilla/5.0 (Windows NT 10.0; Win64; x64)", "Grace", { name: "Grace's PC", platform: "windows" }],
    ["Mozilla/5.0 (Windows NT 10.0)", null, { name: "PC", platform: "windows" }],
    ["Mozilla/5.0 (X11; Linux x86_64)", "Mo", { name: "Mo's computer", platform: "linux" }],
    ["Mozilla/5.0 (X11; Linux x86_64)", "   ", { name: "Computer", platform: "linux" }],
  ])("%s with first name %o", (agent, first, expected) => {
    expect(registrationRequest(agent, first, "1.0.0")).toEqual({ ...expected, app_version: "1.0.0" });
  });
});

describe("consents from worker events", () => {
  const c = (id: string): Consent => ({ task_id: id, bot_name: "Riley", app: "EMIS", estimate_s: 90 });

  it("AddsOncePerTaskRemovesFinishedTasksAndEmptiesOnStop", () => {
    let list: Consent[] = [];
    list = consentsAfter(list, { kind: "consent_needed", task_id: "t1", bot_name: "Riley", app: "EMIS", estimate_s: 90 });
    list = consentsAfter(list, { kind: "consent_needed", task_id: "t1", bot_name: "Other", app: "X", estimate_s: 1 });
    list = consentsAfter(list, { kind: "consent_needed", task_id: "t2", bot_name: 7, estimate_s: "soon" });
    expect(list).toEqual([c("t1"), { task_id: "t2", bot_name: null, app: null, estimate_s: null }]);
    const unchanged = consentsAfter(list, { kind: "task_started", task_id: "t1" });
    expect(unchanged).toBe(list);
    list = consentsAfter(list, { kind: "task_finished", task_id: "t1", outcome: "completed" });
    expect(list.map((x) => x.task_id)).toEqual(["t2"]);
    expect(consentsAfter(list, { kind: "stopped", source: "tray" })).toEqual([]);
  });
});

describe("deviceWorkStore", () => {
  it("SubscribesOnceForAllUsersAndReleasesWhenTheLastLeaves", async () => {
    const worker = fakeWorker({ state: "online" });
    const { store } = await load(worker);
    const first = store.getState().connect();
    const second = store.getState().connect();
    await flush();
    expect(worker.named("onStatus")).toHaveLength(1);
    expect(worker.named("onEvent")).toHaveLength(1);
    expect(store.getState().status?.state).toBe("online");

    worker.pushStatus({ state: "paused" });
    expect(store.getState().status?.state).toBe("paused");
    first();
    first(); // a second call of the same disconnect changes nothing
    expect(worker.released()).toBe(0);
    second();
    // The status goes; the events stay kept for the frame (a consent asked for before a screen
    // connects again is shown then), but reach the store no more.
    expect(worker.released()).toBe(1);
    expect(worker.listenerCount()).toBe(1);
    worker.pushEvent({ kind: "consent_needed", task_id: "late", app: "EMIS" });
    expect(store.getState().consents).toHaveLength(0);
    store.getState().connect();
    await flush();
    expect(store.getState().consents.map((c) => c.task_id)).toEqual(["late"]);
  });

  it("ShowsAConsentAskedForBeforeAnyScreenConnected", async () => {
    const worker = fakeWorker({ state: "online" });
    const { store } = await load(worker);
    const { startFrameEvents } = await import("../../src/state/frameEvents");
    startFrameEvents();
    await flush();
    worker.pushEvent({ kind: "consent_needed", task_id: "t1", app: "EMIS" });
    store.getState().connect();
    await flush();
    expect(store.getState().consents.map((c) => c.task_id)).toEqual(["t1"]);
  });

  it("ReleasesASubscriptionThatCompletesAfterTheLastUserLeft", async () => {
    const worker = fakeWorker();
    const { store } = await load(worker);
    const open = worker.holdSubscriptions();
    const disconnect = store.getState().connect();
    disconnect();
    open();
    await flush();
    // The status subscription that completed late is let go; the events are the frame's.
    expect(worker.released()).toBe(1);
    expect(worker.listenerCount()).toBe(1);
  });

  it("LogsAFailedSubscriptionAsAWarning", async () => {
    const worker = fakeWorker();
    worker.failures.set("onEvent", "no events here");
    const { store, logs } = await load(worker);
    store.getState().connect();
    await flush();
    expect(logs).toContainEqual(["warn", "Quorval: worker events unavailable — no events here"]);
  });

  it("ShowsMergedPreferencesAtOnceSendsThemWholeAndRefreshesEvenWhenRefused", async () => {
    const worker = fakeWorker({ state: "online" });
    const { store } = await load(worker);
    await store.getState().setPreferences({ keep_awake: true });
    expect(worker.named("setPreferences")).toHaveLength(0); // nothing without a status

    await store.getState().refresh();
    worker.failures.set("setPreferences", "The settings file could not be written.");
    const change = store.getState().setPreferences({ notifications: false, notification_details: false });
    expect(store.getState().status?.preferences.notifications).toBe(false);
    await expect(change).rejects.toBe("The settings file could not be written.");
    expect(worker.named("setPreferences")[0][1][0]).toEqual({
      background_mode: false,
      autostart: false,
      notifications: false,
      notification_details: false,
      keep_awake: false,
    });
    // The refresh after the refusal restores what the worker really holds.
    expect(store.getState().status?.preferences.notifications).toBe(true);
  });

  it("EmergencyStopClearsConsentsAndAnsweringRemovesOnlyThatConsent", async () => {
    const worker = fakeWorker({ state: "online" });
    const { store } = await load(worker);
    store.getState().connect();
    await flush();
    worker.pushEvent({ kind: "consent_needed", task_id: "t1", app: "EMIS" });
    worker.pushEvent({ kind: "consent_needed", task_id: "t2", app: "Vision" });

    worker.failures.set("operatorUpdate", "No task waits for consent under that id.");
    await expect(store.getState().answerConsent("t1", "allow")).rejects.toBeDefined();
    expect(store.getState().consents).toHaveLength(2);
    worker.failures.delete("operatorUpdate");
    await store.getState().answerConsent("t1", "deny");
    expect(worker.named("operatorUpdate").at(-1)![1]).toEqual(["t1", "deny"]);
    expect(store.getState().consents.map((c) => c.task_id)).toEqual(["t2"]);

    await store.getState().emergencyStop();
    expect(store.getState().consents).toEqual([]);
    expect(worker.named("status").length).toBeGreaterThan(1);
  });
});

describe("device registration", () => {
  const devicesReply = () => json(200, { device_id: "d1", device_token: "qdt_secret" });

  it("MakesOneRegistrationForTwoQuickSignInsOfTheSameUser", async () => {
    const worker = fakeWorker();
    const { registration, requests } = await load(worker, (url) => (url.endsWith("/devices") ? devicesReply() : json(404, {})));
    const [a, b] = await Promise.all([registration.ensureDeviceRegistered(user), registration.ensureDeviceRegistered(user)]);
    expect([a, b]).toEqual(["registered", "registered"]);
    expect(requests.filter((r) => r.method === "POST")).toHaveLength(1);
    expect(requests[0].body).toMatchObject({ name: "Ada's computer", platform: "linux", app_version: "1.2.0" });
    expect(worker.named("setCredential")[0][1][0]).toEqual({
      base_url: "https://api.quorval.ai/api/v1",
      device_id: "d1",
      device_token: "qdt_secret",
      user_id: "u1",
    });
    // Settled: the next sign-in asks again, and finds the computer registered.
    expect(await registration.ensureDeviceRegistered(user)).toBe("registered");
    expect(requests.filter((r) => r.method === "POST")).toHaveLength(1);
  });

  it("RegistersAgainWhenTheWorkerBelongsToAnotherUser", async () => {
    const worker = fakeWorker({ state: "online", user_id: "someone-else", device_id: "d0" });
    const { registration, requests } = await load(worker, () => devicesReply());
    expect(await registration.ensureDeviceRegistered(user)).toBe("registered");
    expect(requests.filter((r) => r.method === "POST")).toHaveLength(1);
  });

  it("LeavesAServiceWithoutDeviceWorkUnregisteredAndSaysSoWhenTurnedOn", async () => {
    const worker = fakeWorker();
    const { registration, logs } = await load(worker, () => json(404, { detail: "Not Found" }));
    expect(await registration.ensureDeviceRegistered(user)).toBe("unavailable");
    expect(worker.named("setCredential")).toHaveLength(0);
    expect(logs).toEqual([]);
    await expect(registration.turnDeviceWorkOn(user)).rejects.toThrow("Device work is not available from this server.");
  });

  it("LogsOtherFailuresAndNeverRaisesThemToTheSignIn", async () => {
    const worker = fakeWorker();
    worker.failures.set("setCredential", "The device token is not valid.");
    const { registration, logs } = await load(worker, () => devicesReply());
    expect(await registration.ensureDeviceRegistered(user)).toBe("unavailable");
    expect(logs).toEqual([["warn", "Quorval: device registration failed — The device token is not valid."]]);
    expect(JSON.stringify(logs)).not.toContain("qdt_secret");
  });

  it("TurningOffKeepsTheComputerOutUntilTurnedOnAgain", async () => {
    const worker = fakeWorker({ state: "online", user_id: "u1", device_id: "d/1" });
    // The worker signs out before the device is revoked: its kept task outcomes still go out.
    let signOutsAtRevocation = -1;
    const { registration, requests, platform } = await load(worker, (_url, init) => {
      if (init?.method !== "DELETE") return devicesReply();
      signOutsAtRevocation = worker.named("signOut").length;
      return new Response(null, { status: 204 });
    });
    await registration.turnDeviceWorkOff(user);
    expect(requests.map((r) => `${r.method} ${r.url}`)).toEqual(["DELETE https://api.quorval.ai/api/v1/devices/d%2F1"]);
    expect(worker.named("signOut")).toHaveLength(1);
    expect(signOutsAtRevocation).toBe(1);
    expect(await platform.storage.get("device_work_off:u1")).toBe(true);
    expect(await registration.ensureDeviceRegistered(user)).toBe("turned_off");
    expect(requests).toHaveLength(1);

    expect(await registration.turnDeviceWorkOn(user)).toBe("registered");
    expect(await platform.storage.get("device_work_off:u1")).toBeNull();
    expect(worker.named("setCredential")).toHaveLength(1);
  });

  it.each([
    [404, []],
    [500, [["warn", "Quorval: could not revoke this device — The service ran into a problem. Try again."]]],
  ])("SignsTheWorkerOutEvenWhenRevocationAnswers%s", async (code, expectedLogs) => {
    const worker = fakeWorker({ state: "online", user_id: "u1", device_id: "d1" });
    const { registration, logs } = await load(worker, () => json(code as number, {}));
    await registration.signOutDevice();
    expect(worker.named("signOut")).toHaveLength(1);
    expect(logs).toEqual(expectedLogs);
  });
});

describe("the device list at idle", () => {
  it("IsReReadEvery20SecondsOnlyWhileAScreenThatListsTheComputersIsShown", async () => {
    vi.useFakeTimers();
    try {
      const fake = await load(fakeWorker(), (url) => (url.endsWith("/devices") ? json(200, { devices: [{ id: "d1", name: "Desk 1" }] }) : json(404, {})));
      const { createElement } = await import("react");
      const { act } = await import("react");
      const { createRoot } = await import("react-dom/client");
      const { QueryClient, QueryClientProvider } = await import("@tanstack/react-query");
      const { useSessionStore } = await import("../../src/state/sessionStore");
      const { capabilitiesQueryKey } = await import("../../src/state/features");
      const { useDeviceList } = await import("../../src/device/devices");
      (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
      useSessionStore.setState({ status: "signed-in", user: { id: "u1" } as never });
      const client = new QueryClient();
      client.setQueryData(capabilitiesQueryKey, { devices: true });
      const Chip = () => (useDeviceList({ reread: false }), null);
      const Listing = () => (useDeviceList(), null);
      const host = document.createElement("div");
      const root = createRoot(host);
      const draw = (listing: boolean) =>
        act(async () => root.render(createElement(QueryClientProvider, { client }, createElement(Chip), listing ? createElement(Listing) : null)));
      const reads = () => fake.requests.filter((r) => r.url.endsWith("/devices")).length;
      const wait = (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));

      await draw(false);
      await wait(60_000);
      expect(reads()).toBe(1);
      // The computers' panel opens: read at once (the list is old) and every 20 s while it is shown,
      // then no more once it closes.
      await draw(true);
      await wait(60_000);
      expect(reads()).toBe(5);
      await draw(false);
      await wait(60_000);
      expect(reads()).toBe(5);
      act(() => root.unmount());
    } finally {
      vi.useRealTimers();
    }
  });
});
