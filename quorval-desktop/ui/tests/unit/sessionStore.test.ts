import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

type Reply = Response | Error;

/** Loads a fresh session store over a browser platform whose fetch answers from `script`. */
async function load(
  script: (url: string, init?: RequestInit) => Reply | Promise<Reply>,
  storage?: (base: import("../../src/platform/platform").Platform["storage"]) => import("../../src/platform/platform").Platform["storage"],
) {
  vi.resetModules();
  const { setPlatform } = await import("../../src/platform/platform");
  const { createBrowserPlatform } = await import("../../src/platform/browser");
  const calls: { url: string; init?: RequestInit; at: number }[] = [];
  const logs: [string, string][] = [];
  const base = createBrowserPlatform();
  const worker = { ...base.worker, supported: () => true, signOut: vi.fn(async () => {}) };
  setPlatform({
    ...base,
    ...(storage ? { storage: storage(base.storage) } : {}),
    worker,
    log: (level, text) => void logs.push([level, text]),
    fetch: async (url: string, init?: RequestInit) => {
      calls.push({ url, init, at: Date.now() });
      const r = await script(url, init);
      if (r instanceof Error) throw r;
      return r;
    },
  });
  const { useSessionStore } = await import("../../src/state/sessionStore");
  const { eventSocket } = await import("../../src/api/eventSocket");
  vi.spyOn(eventSocket, "connect").mockImplementation(() => undefined);
  const client = await import("../../src/api/client");
  return { store: useSessionStore, calls, logs, worker, client };
}

const json = (status: number, body: unknown) =>
  new Response(JSON.stringify(body), { status, headers: { "Content-Type": "application/json" } });
const tokenKey = "quorval:browser-store:session_token";
const me = { id: "u1", first_name: "Ada", last_name: "L" };

beforeEach(() => {
  localStorage.clear();
  vi.useFakeTimers();
});
afterEach(() => vi.useRealTimers());

describe("restoring the session", () => {
  it("TriesThreeTimes400And800MsApartThenIsUnavailableKeepingTheToken", async () => {
    localStorage.setItem(tokenKey, JSON.stringify("tok"));
    const { store, calls } = await load(() => new TypeError("Failed to fetch"));
    const done = store.getState().init();
    await vi.advanceTimersByTimeAsync(2000);
    await done;
    expect(calls.map((c) => c.url.endsWith("/auth/me"))).toEqual([true, true, true]);
    expect([calls[1].at - calls[0].at, calls[2].at - calls[1].at]).toEqual([400, 800]);
    expect(store.getState().status).toBe("unavailable");
    expect(localStorage.getItem(tokenKey)).toBe('"tok"');
  });

  it("AQuietRetryAsksOnceWithTheTokenItHoldsAndNeverShowsTheLoadingScreen", async () => {
    localStorage.setItem(tokenKey, JSON.stringify("tok"));
    let up = false;
    let reads = 0;
    const { store, calls } = await load(
      () => (up ? json(200, me) : new TypeError("Failed to fetch")),
      (base) => ({ ...base, get: (key) => (reads++, base.get(key)) }),
    );
    const first = store.getState().init();
    await vi.advanceTimersByTimeAsync(2000);
    await first;
    expect(reads).toBe(1);
    const seen: string[] = [];
    const stop = store.subscribe((s) => void seen.push(s.status));
    calls.length = 0;
    await store.getState().init({ quiet: true });
    expect(calls).toHaveLength(1);
    expect(store.getState().status).toBe("unavailable");
    up = true;
    await store.getState().init({ quiet: true });
    stop();
    expect(store.getState()).toMatchObject({ status: "signed-in", user: me });
    expect(seen).not.toContain("loading");
    // The keyring is asked once per start, not at every retry (each one a round trip to it).
    expect(reads).toBe(1);
    expect((calls[1].init!.headers as Record<string, string>).Authorization).toBe("Bearer tok");
  });

  it("SignsOutAfterOneAttemptAndRemovesTheTokenWhenRefused", async () => {
    localStorage.setItem(tokenKey, JSON.stringify("tok"));
    const { store, calls, client } = await load(() => json(401, { detail: "expired" }));
    await store.getState().init();
    expect(calls).toHaveLength(1);
    expect(store.getState()).toMatchObject({ status: "signed-out", user: null });
    expect(localStorage.getItem(tokenKey)).toBeNull();
    expect(client.sessionToken()).toBeNull();
  });

  it("RecoversOnTheSecondAttemptAndSendsTheBearerToken", async () => {
    localStorage.setItem(tokenKey, JSON.stringify("tok"));
    let n = 0;
    const { store, calls } = await load(() => (++n === 1 ? json(503, {}) : json(200, me)));
    const done = store.getState().init();
    await vi.advanceTimersByTimeAsync(500);
    await done;
    expect(store.getState()).toMatchObject({ status: "signed-in", user: me });
    expect((calls[1].init!.headers as Record<string, string>).Authorization).toBe("Bearer tok");
  });

  it("RestoresASessionSavedForThisServiceAddress", async () => {
    localStorage.setItem(tokenKey, JSON.stringify({ token: "tok", service: "https://api.quorval.ai/api/v1" }));
    const { store, calls } = await load(() => json(200, me));
    await store.getState().init();
    expect(store.getState()).toMatchObject({ status: "signed-in", user: me });
    expect((calls[0].init!.headers as Record<string, string>).Authorization).toBe("Bearer tok");
  });

  it.each([
    ["nothing stored", null],
    ["a stored value that is not text", "42"],
    ["unreadable JSON", "{"],
    ["a session saved for another service address", JSON.stringify({ token: "tok", service: "http://127.0.0.1:4100/api/v1" })],
    ["a saved session without its address", JSON.stringify({ token: "tok" })],
  ])(
    "IsSignedOutWith%s",
    async (_name, stored) => {
      if (stored !== null) localStorage.setItem(tokenKey, stored);
      const { store, calls } = await load(() => json(200, me));
      await store.getState().init();
      expect(store.getState().status).toBe("signed-out");
      expect(calls).toHaveLength(0);
    },
  );
});

describe("signing in and out", () => {
  it("SaysOnceThatSignInCannotBeRememberedWhenNoKeyringKeepsTheToken", async () => {
    // The desktop without a keyring: reads find nothing, saves are kept for this run only.
    const kept = new Map<string, unknown>();
    const { store } = await load(
      (url) => (url.endsWith("/auth/login") ? json(200, { session_token: "new" }) : json(200, me)),
      (base) => ({
        ...base,
        get: async <T>(key: string) => (kept.get(key) as T) ?? null,
        set: async (key: string, value: unknown) => {
          kept.set(key, value);
          return { remembered: false as const };
        },
      }),
    );
    const { notRememberedNotice } = await import("../../src/state/sessionStore");
    await store.getState().init();
    expect(store.getState()).toMatchObject({ status: "signed-out", notice: null });
    await store.getState().login("a@b.test", "pw");
    expect(store.getState()).toMatchObject({ status: "signed-in", user: me, notice: notRememberedNotice });
    expect(notRememberedNotice).toBe("Sign-in can't be remembered on this computer because no keyring is available.");
    // Said once: a later sign-in in the same run does not say it again.
    store.setState({ notice: null });
    await store.getState().login("a@b.test", "pw");
    expect(store.getState().notice).toBeNull();
  });

  it("StoresTheTokenFromLoginAndLoadsTheUser", async () => {
    const { store, calls } = await load((url) =>
      url.endsWith("/auth/login") ? json(200, { session_token: "new" }) : json(200, me),
    );
    await store.getState().init();
    await store.getState().login("a@b.test", "pw");
    expect(JSON.parse(calls[0].init!.body as string)).toEqual({ email: "a@b.test", password: "pw" });
    expect(JSON.parse(localStorage.getItem(tokenKey)!)).toEqual({ token: "new", service: "https://api.quorval.ai/api/v1" });
    expect(store.getState()).toMatchObject({ status: "signed-in", user: me });
  });

  it("StillSignsOutWhenTheDeviceWorkerCannotBeReached", async () => {
    localStorage.setItem(tokenKey, JSON.stringify("tok"));
    const { store, logs, worker, calls } = await load((url) =>
      url.endsWith("/auth/logout") ? new TypeError("offline") : json(200, me),
    );
    worker.signOut.mockRejectedValueOnce(new Error("Device work is still starting."));
    await store.getState().init();
    await store.getState().logout();
    expect(logs).toContainEqual(["warn", "Quorval: device sign-out failed — Device work is still starting."]);
    expect(calls.some((c) => c.url.endsWith("/auth/logout"))).toBe(true);
    expect(localStorage.getItem(tokenKey)).toBeNull();
    expect(store.getState().status).toBe("signed-out");
  });

  it("ForgetsTheSavedSessionBeforeTheDeviceSignsOutAndStillSendsTheTokenAfter", async () => {
    localStorage.setItem(tokenKey, JSON.stringify("tok"));
    const { store, worker, calls } = await load((url) =>
      url.endsWith("/auth/logout") ? new Response(null, { status: 204 }) : json(200, me),
    );
    let savedWhileTheDeviceSignsOut: string | null = "unread";
    worker.signOut.mockImplementationOnce(async () => {
      savedWhileTheDeviceSignsOut = localStorage.getItem(tokenKey);
    });
    await store.getState().init();
    await store.getState().logout();
    // A program ended during the device's sign-out starts signed out.
    expect(savedWhileTheDeviceSignsOut).toBeNull();
    const logout = calls.find((c) => c.url.endsWith("/auth/logout"))!;
    expect(new Headers(logout.init?.headers).get("Authorization")).toBe("Bearer tok");
  });

  it("SignsOutOnA401FromAnyLaterRequest", async () => {
    localStorage.setItem(tokenKey, JSON.stringify("tok"));
    const { store, client } = await load((url) => (url.endsWith("/auth/me") ? json(200, me) : json(401, {})));
    await store.getState().init();
    await expect(client.api.get("/bots")).rejects.toMatchObject({ status: 401 });
    expect(store.getState().status).toBe("signed-out");
    expect(localStorage.getItem(tokenKey)).toBeNull();
  });

  it("SavesAPendingNoteEditWithTheTokenBeforeSigningOut", async () => {
    localStorage.setItem(tokenKey, JSON.stringify("tok"));
    const { store, calls } = await load((url) => {
      if (url.endsWith("/auth/me")) return json(200, me);
      if (url.endsWith("/auth/logout")) return new Response(null, { status: 204 });
      return json(200, {});
    });
    await store.getState().init();
    const { PendingEdit } = await import("../../src/ui/clinicalWrite");
    const { api } = await import("../../src/api/client");
    // An edit still waiting for its pause (the editor is open when the clinician signs out).
    const edit = new PendingEdit((content) => api.patch("/harness/sessions/s1/scribe-notes/n1", { content }).then(() => undefined), 60000);
    edit.edit("INR 2.4: continue warfarin 5 mg");
    await store.getState().logout();
    const patch = calls.find((c) => c.init?.method === "PATCH");
    expect(patch && JSON.parse(String(patch.init!.body))).toEqual({ content: "INR 2.4: continue warfarin 5 mg" });
    expect(new Headers(patch!.init!.headers).get("Authorization")).toBe("Bearer tok");
    expect(calls.indexOf(patch!)).toBeLessThan(calls.findIndex((c) => c.url.endsWith("/auth/logout")));
    expect(edit.unsaved).toBeNull();
  });

  it("EndsTheUsersScopeOnceOnA401AndOnSignOutAndIgnoresA401ToAnEarlierSessionsRequest", async () => {
    localStorage.setItem(tokenKey, JSON.stringify("old"));
    let releaseLate!: (r: Response) => void;
    const late = new Promise<Response>((r) => (releaseLate = r));
    const { store, client } = await load((url, init) => {
      if (url.endsWith("/auth/login")) return json(200, { session_token: "new" });
      if (url.endsWith("/slow")) return late;
      if (url.endsWith("/auth/logout")) return new Response(null, { status: 204 });
      const auth = new Headers(init?.headers).get("Authorization");
      if (url.endsWith("/auth/me")) return json(200, auth === "Bearer new" ? { ...me, id: "u2" } : me);
      return json(401, {});
    });
    const { onUserScopeEnd } = await import("../../src/state/userScope");
    const ends: string[] = [];
    onUserScopeEnd((why) => void ends.push(why));
    await store.getState().init();
    const slow = client.api.get("/slow");
    await store.getState().logout();
    expect(ends).toEqual(["sign-out"]);
    await store.getState().login("b@b.test", "pw");
    // The first session's request is refused only now, after the next clinician signed in.
    releaseLate(json(401, {}));
    await expect(slow).rejects.toMatchObject({ status: 401 });
    expect(store.getState()).toMatchObject({ status: "signed-in", user: { id: "u2" } });
    await expect(client.api.get("/bots")).rejects.toMatchObject({ status: 401 });
    expect(store.getState().status).toBe("signed-out");
    expect(ends).toEqual(["sign-out", "expired"]);
  });

  it.each(["sign-out", "a refused session"])("LeavesTheNextClinicianNoneOfThePendingTaskWorkspacesOrUnsavedNotesAfter %s", async (how) => {
    localStorage.setItem(tokenKey, JSON.stringify("a"));
    const { store, client } = await load((url, init) => {
      if (url.endsWith("/auth/login")) return json(200, { session_token: "b" });
      if (url.endsWith("/auth/logout")) return new Response(null, { status: 204 });
      const auth = new Headers(init?.headers).get("Authorization");
      if (url.endsWith("/auth/me")) return json(200, auth === "Bearer b" ? { ...me, id: "u2" } : me);
      return json(401, {});
    });
    const { pendingTask } = await import("../../src/state/pendingTask");
    const { workspaceStoreFor } = await import("../../src/patientWorkspace/plavexWorkspaceStore");
    const { unsavedNotes } = await import("../../src/agentSession/unsavedNotes");
    await store.getState().init();
    pendingTask.hold("Summarise Jane Doe's bloods");
    const aWorkspace = workspaceStoreFor("patient-1");
    const stopWatcher = vi.spyOn(aWorkspace.getState(), "stopJobWatcher");
    unsavedNotes.set("/plavex/reviews/r1|n1", "Potassium 6.1, repeat");
    if (how === "sign-out") await store.getState().logout();
    else await expect(client.api.get("/bots")).rejects.toMatchObject({ status: 401 });
    await store.getState().login("b@b.test", "pw");
    expect(store.getState().user).toMatchObject({ id: "u2" });
    expect(pendingTask.text()).toBe("");
    expect(workspaceStoreFor("patient-1")).not.toBe(aWorkspace);
    expect(stopWatcher).toHaveBeenCalled();
    expect([...unsavedNotes]).toEqual([]);
  });
});
