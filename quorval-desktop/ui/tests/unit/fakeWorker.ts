import { vi } from "vitest";
import { createBrowserPlatform } from "../../src/platform/browser";
import type { Platform, UpdateInfo } from "../../src/platform/platform";
import { emptyWorkerStatus, type WorkerApi, type WorkerEvent, type WorkerStatus } from "../../src/platform/worker";

export type Reply = Response | Error;

/** A desktop worker that answers from `status`, records every call and can fail any operation. */
export function fakeWorker(initial: Partial<WorkerStatus> = {}) {
  const calls: [string, unknown[]][] = [];
  const statusListeners = new Set<(s: WorkerStatus) => void>();
  const eventListeners = new Set<(e: WorkerEvent) => void>();
  const failures = new Map<string, unknown>();
  let released = 0;
  let holdSubscriptions: Promise<void> | null = null;
  const state = { status: { ...emptyWorkerStatus(), ...initial } as WorkerStatus };
  const op =
    (name: string, effect?: (...args: unknown[]) => unknown) =>
    async (...args: unknown[]) => {
      calls.push([name, args]);
      if (failures.has(name)) throw failures.get(name);
      return effect ? effect(...args) : undefined;
    };
  const subscribe =
    <T,>(set: Set<(v: T) => void>, name: string) =>
    async (cb: (v: T) => void) => {
      calls.push([name, []]);
      if (holdSubscriptions) await holdSubscriptions;
      if (failures.has(name)) throw failures.get(name);
      set.add(cb);
      return () => {
        released += 1;
        set.delete(cb);
      };
    };
  const api: WorkerApi = {
    supported: () => true,
    status: op("status", () => structuredClone(state.status)) as WorkerApi["status"],
    setCredential: op("setCredential", (c) => {
      const { device_id, user_id } = c as { device_id: string; user_id: string };
      state.status = { ...state.status, state: "online", device_id, user_id };
    }) as WorkerApi["setCredential"],
    signOut: op("signOut", () => {
      state.status = { ...emptyWorkerStatus() };
    }) as WorkerApi["signOut"],
    pause: op("pause") as WorkerApi["pause"],
    resume: op("resume") as WorkerApi["resume"],
    emergencyStop: op("emergencyStop") as WorkerApi["emergencyStop"],
    drain: op("drain") as WorkerApi["drain"],
    setPreferences: op("setPreferences") as WorkerApi["setPreferences"],
    grantFolder: op("grantFolder", () => null) as WorkerApi["grantFolder"],
    revokeFolder: op("revokeFolder") as WorkerApi["revokeFolder"],
    operatorUpdate: op("operatorUpdate") as WorkerApi["operatorUpdate"],
    onStatus: subscribe(statusListeners, "onStatus") as WorkerApi["onStatus"],
    onEvent: subscribe(eventListeners, "onEvent") as WorkerApi["onEvent"],
  };
  return {
    api,
    state,
    calls,
    failures,
    named: (name: string) => calls.filter((c) => c[0] === name),
    released: () => released,
    listenerCount: () => statusListeners.size + eventListeners.size,
    /** Subscriptions complete only when the returned function is called. */
    holdSubscriptions() {
      let open!: () => void;
      holdSubscriptions = new Promise<void>((r) => (open = r));
      return () => {
        holdSubscriptions = null;
        open();
      };
    },
    pushStatus(s: Partial<WorkerStatus>) {
      state.status = { ...state.status, ...s };
      for (const l of statusListeners) l(structuredClone(state.status));
    },
    pushEvent(e: WorkerEvent) {
      for (const l of eventListeners) l(e);
    },
  };
}

export type FakeWorker = ReturnType<typeof fakeWorker>;

export function fakeUpdater() {
  const calls: string[] = [];
  const updater = {
    version: "1.2.0" as string | Error,
    found: null as UpdateInfo | null | Error,
    install: null as null | Error | string,
    progress: [] as number[],
  };
  const api: Platform["updater"] = {
    currentVersion: async () => {
      calls.push("currentVersion");
      if (updater.version instanceof Error) throw updater.version;
      return updater.version;
    },
    check: async () => {
      calls.push("check");
      if (updater.found instanceof Error) throw updater.found;
      return updater.found;
    },
    downloadAndInstall: async (onProgress) => {
      calls.push("downloadAndInstall");
      for (const p of updater.progress) onProgress(p);
      if (updater.install !== null) throw updater.install;
    },
    relaunch: async () => void calls.push("relaunch"),
  };
  return { api, calls, updater };
}

/** A browser platform with the fake worker and updater, a scripted fetch and captured logs. */
export function fakePlatform(
  worker: FakeWorker,
  script: (url: string, init?: RequestInit) => Reply | Promise<Reply> = () => new Response(null, { status: 404 }),
) {
  const logs: [string, string][] = [];
  const requests: { url: string; method: string; body: unknown }[] = [];
  const notices: [string, string | undefined][] = [];
  const updater = fakeUpdater();
  const base = createBrowserPlatform();
  const platform: Platform = {
    ...base,
    worker: worker.api,
    updater: updater.api,
    log: (level, text) => void logs.push([level, text]),
    notify: async (title, body) => void notices.push([title, body]),
    fetch: async (url: string, init?: RequestInit) => {
      requests.push({ url, method: init?.method ?? "GET", body: init?.body ? JSON.parse(String(init.body)) : undefined });
      const r = await script(url, init);
      if (r instanceof Error) throw r;
      return r;
    },
  };
  return { platform, logs, requests, notices, updater };
}

export const json = (status: number, body: unknown) =>
  new Response(JSON.stringify(body), { status, headers: { "Content-Type": "application/json" } });

export { vi };
