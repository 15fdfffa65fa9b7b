import { afterEach, describe, expect, it, vi } from "vitest";
import { createBrowserPlatform } from "../../src/platform/browser";
import { createDesktopPlatform, invokeCommand } from "../../src/platform/desktop";
import { bytesToBase64, updateProgressTracker } from "../../src/platform/platform";
import { emptyWorkerStatus, normalizeWorkerStatus } from "../../src/platform/worker";

type Handler = (args: Record<string, unknown>, channel: (m: unknown) => void) => unknown;

/** A desktop runtime whose commands are answered by `handlers`; unknown ones fail like the program would. */
function installRuntime(handlers: Record<string, Handler>) {
  const channels = new Map<number, (m: unknown) => void>();
  const calls: [string, Record<string, unknown>][] = [];
  let next = 1;
  window.__QUORVAL_INTERNALS__ = {
    windowLabel: "main",
    async invoke(command, args) {
      calls.push([command, args]);
      const h = handlers[command];
      if (!h) throw `no command ${command}`;
      const ch = Object.values(args).find((v) => typeof v === "string" && v.startsWith("__CHANNEL__:")) as string | undefined;
      const channel = ch ? channels.get(Number(ch.split(":")[1]))! : () => undefined;
      return h(args, channel);
    },
    listen: async () => next++,
    unlisten: async () => undefined,
    createChannel: (cb) => {
      const id = next++;
      channels.set(id, cb);
      return id;
    },
    closeChannel: (id) => void channels.delete(id),
  };
  return { calls, channels };
}

afterEach(() => {
  delete window.__QUORVAL_INTERNALS__;
});

describe("desktop store", () => {
  function storeRuntime(appData: Record<string, unknown>, vault: Record<string, unknown>) {
    return installRuntime({
      "plugin:store|get": (a) => appData[a.key as string] ?? null,
      "plugin:store|set": (a) => void (appData[a.key as string] = a.value),
      "plugin:store|delete": (a) => void delete appData[a.key as string],
      "plugin:credentials|get": (a) => vault[a.key as string] ?? null,
      "plugin:credentials|set": (a) => void (vault[a.key as string] = a.value),
      "plugin:credentials|delete": (a) => void delete vault[a.key as string],
    });
  }

  it("KeepsTheSessionTokenInTheCredentialStoreAndOtherKeysInTheFile", async () => {
    const appData: Record<string, unknown> = {};
    const vault: Record<string, unknown> = {};
    storeRuntime(appData, vault);
    const p = createDesktopPlatform();
    await p.storage.set("session_token", "secret-token");
    await p.storage.set("device_work_off:u1", true);
    expect(vault).toEqual({ session_token: "secret-token" });
    expect(appData).toEqual({ "device_work_off:u1": true });
    expect(await p.storage.get("session_token")).toBe("secret-token");
    await p.storage.remove("session_token");
    expect(vault).toEqual({});
    expect(await p.storage.get("session_token")).toBeNull();
  });

  it("MovesAClearTextTokenIntoTheCredentialStoreOnFirstRead", async () => {
    const appData: Record<string, unknown> = { session_token: "old" };
    const vault: Record<string, unknown> = {};
    storeRuntime(appData, vault);
    expect(await createDesktopPlatform().storage.get("session_token")).toBe("old");
    expect(vault).toEqual({ session_token: "old" });
    expect(appData).toEqual({});
  });
});

describe("worker bridge", () => {
  it("AnswersTheEmptyStatusWhileTheWorkerIsStillStarting", async () => {
    installRuntime({
      worker_status: () => {
        throw "Device work is still starting.";
      },
    });
    const s = await createDesktopPlatform().worker.status();
    expect(s).toEqual(emptyWorkerStatus());
    expect(s.state).toBe("signed_out");
  });

  it("NormalisesAPartialStatus", () => {
    const s = normalizeWorkerStatus({ state: "online", queue: 2, preferences: { autostart: true } });
    expect(s.running).toEqual([]);
    expect(s.capabilities).toEqual([]);
    expect(s.folder_grants).toEqual([]);
    expect(s.preferences).toEqual({ ...emptyWorkerStatus().preferences, autostart: true });
    expect(s).toMatchObject({ state: "online", queue: 2, extension: "unsupported" });
    expect(normalizeWorkerStatus(undefined)).toEqual(emptyWorkerStatus());
  });

  it("PassesCamelCaseArguments", async () => {
    const { calls } = installRuntime({ worker_set_credential: () => null, worker_drain: () => null });
    const p = createDesktopPlatform();
    await p.worker.setCredential({ base_url: "https://s", device_id: "d", device_token: "t", user_id: "u" });
    await p.worker.drain(5000);
    expect(calls).toEqual([
      ["worker_set_credential", { baseUrl: "https://s", deviceId: "d", deviceToken: "t", userId: "u" }],
      ["worker_drain", { timeoutMs: 5000 }],
    ]);
  });
});

describe("desktop commands", () => {
  it("RejectsWithTheCommandsSentenceUnchanged", async () => {
    installRuntime({ oauth_wait: () => Promise.reject("sign-in was cancelled") });
    await expect(invokeCommand("oauth_wait")).rejects.toBe("sign-in was cancelled");
  });

  it("DistinguishesACancelledSaveFromASavedPath", async () => {
    let answer: string | null = null;
    const { calls } = installRuntime({ save_export_file: () => answer });
    const p = createDesktopPlatform();
    const blob = new Blob([new Uint8Array([1, 2, 3])]);
    expect(await p.saveFile("a.txt", blob)).toBeNull();
    answer = "/home/u/a.txt";
    expect(await p.saveFile("a.txt", blob)).toBe("/home/u/a.txt");
    expect(calls[0][1]).toEqual({ fileName: "a.txt", contentsBase64: "AQID" });
  });

  it("DoesNotDownloadWithoutAnUpdateFoundByCheck", async () => {
    const { calls } = installRuntime({
      "plugin:updater|check": () => null,
      "plugin:updater|download_and_install": (_a, ch) => {
        ch({ event: "Started", data: { contentLength: 10 } });
        ch({ event: "Progress", data: { chunkLength: 4 } });
        ch({ event: "Finished" });
        return null;
      },
    });
    const p = createDesktopPlatform();
    const progress = vi.fn();
    await p.updater.downloadAndInstall(progress);
    expect(calls).toEqual([]);
    expect(await p.updater.check()).toBeNull();
    await p.updater.downloadAndInstall(progress);
    expect(calls.map((c) => c[0])).toEqual(["plugin:updater|check"]);
  });

  it("ReportsDownloadProgressAsAFraction", () => {
    const seen: number[] = [];
    const track = updateProgressTracker((f) => seen.push(f));
    track({ event: "Started", data: { contentLength: 10 } });
    track({ event: "Progress", data: { chunkLength: 4 } });
    track({ event: "Progress", data: { chunkLength: 8 } });
    track({ event: "Finished" });
    expect(seen).toEqual([0.4, 1, 1]);
    const unknown: number[] = [];
    const t2 = updateProgressTracker((f) => unknown.push(f));
    t2({ event: "Started", data: { contentLength: 0 } });
    t2({ event: "Progress", data: { chunkLength: 4 } });
    expect(unknown).toEqual([0]);
  });

  it("LeavesAWidgetWindowThatDoesNotExistAlone", async () => {
    const { calls } = installRuntime({ "plugin:window|labels": () => ["main"], "plugin:window|is_minimized": () => true });
    const p = createDesktopPlatform();
    await p.scribeWidget.show();
    expect(calls.map((c) => c[0])).toEqual(["plugin:window|labels"]);
    expect(await p.isMainMinimized()).toBe(true);
  });

  it("CountsAMainWindowClosedIntoTheTrayAsAway", async () => {
    // [minimized, visible] -> away: only a window on screen and not minimized is in sight.
    const cases: [boolean, boolean, boolean][] = [
      [true, true, true],
      [false, false, true],
      [false, true, false],
    ];
    for (const [minimized, visible, away] of cases) {
      installRuntime({
        "plugin:window|labels": () => ["main", "scribe-widget"],
        "plugin:window|is_minimized": () => minimized,
        "plugin:window|is_visible": () => visible,
      });
      expect(await createDesktopPlatform().isMainMinimized(), `minimized ${minimized}, visible ${visible}`).toBe(away);
    }
  });

  it("OpensOnlyWebAddressesInTheSystemBrowser", async () => {
    const { calls } = installRuntime({ "plugin:opener|open_url": () => null });
    const p = createDesktopPlatform();
    for (const url of ["file:///etc/passwd", "ms-settings:privacy", "javascript:alert(1)", "not a url"])
      await expect(p.openExternal(url)).rejects.toThrow("Only web addresses can be opened.");
    await p.openExternal("https://accounts.google.com/o/oauth2/v2/auth?x=1");
    expect(calls).toEqual([["plugin:opener|open_url", { url: "https://accounts.google.com/o/oauth2/v2/auth?x=1" }]]);
  });

  it("NeverFailsANotification", async () => {
    installRuntime({});
    await expect(createDesktopPlatform().notify("t", "b")).resolves.toBeUndefined();
  });

  it("StreamsAResponseBodyThroughTheShellsHttpClient", async () => {
    const sent: unknown[] = [];
    installRuntime({
      "plugin:http|fetch": (a, ch) => {
        sent.push(a.request);
        setTimeout(() => {
          ch({ kind: "chunk", data: bytesToBase64(new TextEncoder().encode('{"a":')) });
          ch({ kind: "chunk", data: bytesToBase64(new TextEncoder().encode("1}")) });
          ch({ kind: "end" });
        }, 0);
        return { rid: 9, status: 200, statusText: "OK", headers: [["content-type", "application/json"]] };
      },
    });
    const res = await createDesktopPlatform().fetch("https://svc.test/api/v1/x", {
      method: "POST",
      headers: { "X-Client-Type": "desktop" },
      body: '{"q":1}',
    });
    expect(await res.json()).toEqual({ a: 1 });
    expect(sent[0]).toMatchObject({ method: "POST", url: "https://svc.test/api/v1/x", body: bytesToBase64(new TextEncoder().encode('{"q":1}')) });
  });

  it("CancelsTheShellRequestOnAbort", async () => {
    const { calls } = installRuntime({
      "plugin:http|fetch": () => ({ rid: 4, status: 200, statusText: "OK", headers: [] }),
      "plugin:http|fetch_cancel": () => null,
    });
    const ac = new AbortController();
    const res = await createDesktopPlatform().fetch("https://svc.test/s", { signal: ac.signal });
    const reading = res.body!.getReader().read();
    ac.abort();
    await expect(reading).rejects.toMatchObject({ name: "AbortError" });
    expect(calls.map((c) => c[0])).toContain("plugin:http|fetch_cancel");
  });

  // A hung upstream: the program never answers the head. The abort rejects at once and the cancel
  // names the request by the page's own key, which went with the request.
  it("AnAbortBeforeTheHeadRejectsAtOnceAndCancelsByThePagesKey", async () => {
    const { calls } = installRuntime({
      "plugin:http|fetch": () => new Promise(() => undefined),
      "plugin:http|fetch_cancel": () => null,
    });
    const ac = new AbortController();
    const pending = createDesktopPlatform().fetch("https://svc.test/api/v1/health", { signal: ac.signal });
    await new Promise((r) => setTimeout(r, 0));
    ac.abort();
    await expect(pending).rejects.toMatchObject({ name: "AbortError" });
    const fetchArgs = calls.find((c) => c[0] === "plugin:http|fetch")![1];
    const cancels = calls.filter((c) => c[0] === "plugin:http|fetch_cancel");
    expect(cancels).toHaveLength(1);
    expect(typeof fetchArgs.cancelKey).toBe("string");
    expect(cancels[0][1]).toEqual({ cancelKey: fetchArgs.cancelKey });
  });

  it("SendsNoCancelForARequestThatEnded", async () => {
    const { calls } = installRuntime({
      "plugin:http|fetch": (_a, ch) => {
        setTimeout(() => ch({ kind: "end" }), 0);
        return { rid: 1, status: 200, statusText: "OK", headers: [] };
      },
      "plugin:http|fetch_cancel": () => null,
    });
    const ac = new AbortController();
    const res = await createDesktopPlatform().fetch("https://svc.test/x", { signal: ac.signal });
    expect(await res.text()).toBe("");
    ac.abort();
    const empty = await createDesktopPlatform().fetch("https://svc.test/y", { method: "HEAD" });
    expect(empty.body).toBeNull();
    expect(calls.filter((c) => c[0] === "plugin:http|fetch_cancel")).toHaveLength(0);
  });
});

describe("browser variant", () => {
  it("KeepsValuesUnderItsPrefixAndIgnoresUnreadableOnes", async () => {
    localStorage.clear();
    const p = createBrowserPlatform();
    await p.storage.set("session_token", "t");
    expect(localStorage.getItem("quorval:browser-store:session_token")).toBe('"t"');
    localStorage.setItem("quorval:browser-store:bad", "{");
    expect(await p.storage.get("bad")).toBeNull();
  });

  it("FailsOnlyTheTeachRecorder", async () => {
    const p = createBrowserPlatform();
    await expect(p.teachRecorder.invoke("chrome_extension_record_status")).rejects.toThrow(
      "Open the Quorval desktop app to teach a task in Chrome.",
    );
    expect(await p.worker.status()).toEqual(emptyWorkerStatus());
    expect(await p.worker.grantFolder()).toBeNull();
    expect(await p.updater.currentVersion()).toBe("browser-dev");
  });
});
