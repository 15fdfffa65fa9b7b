import {
  base64ToBytes,
  blobToBase64,
  bytesToBase64,
  type Platform,
  type TrayMenuData,
  type UpdateInfo,
  type WindowState,
  notWebAddressMessage,
  updateProgressTracker,
  webAddress,
} from "./platform";
import { channelArg, desktopRuntime, type DesktopEvent, type DesktopRuntime, shellCommands as sc } from "./runtime";
import { emptyWorkerStatus, normalizeWorkerStatus, type WorkerApi, type WorkerEvent, type WorkerStatus } from "./worker";

export function isDesktopHost(): boolean {
  return desktopRuntime() !== undefined;
}

export function isDesktopRuntime(): boolean {
  return typeof window !== "undefined" && window.__QUORVAL_DESKTOP__ === true;
}

function runtime(): DesktopRuntime {
  const rt = desktopRuntime();
  // Same shape as a command failure: a plain sentence.
  if (!rt) throw "The Quorval desktop app is not available.";
  return rt;
}

export function invokeCommand<T = unknown>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  const rt = desktopRuntime();
  if (!rt) return Promise.reject("The Quorval desktop app is not available.");
  return rt.invoke(name, args) as Promise<T>;
}

export async function listenEvent<T = unknown>(
  name: string,
  cb: (event: DesktopEvent<T>) => void,
  target?: string,
): Promise<() => void> {
  const rt = runtime();
  const id = await rt.listen(name, cb as (e: DesktopEvent) => void, target);
  return () => {
    void rt.unlisten(name, id).catch(() => undefined);
  };
}

export function emitEvent(name: string, payload?: unknown): Promise<void> {
  return invokeCommand<void>(sc.emit, { event: name, payload: payload ?? null });
}

/** A command's streamed results, delivered in order. */
export function openChannel(onMessage: (message: unknown) => void): { arg: string; close(): void } {
  const rt = runtime();
  const id = rt.createChannel(onMessage);
  return { arg: channelArg(id), close: () => rt.closeChannel(id) };
}

/** Keys whose values are secrets: kept in the OS credential store, never in "app-data.json". */
export const secretStoreKeys: ReadonlySet<string> = new Set(["session_token"]);

interface FetchHead {
  rid: number;
  status: number;
  statusText: string;
  headers: [string, string][];
}

type FetchBodyEvent = { kind: "chunk"; data: string } | { kind: "end" } | { kind: "error"; message: string };

async function requestBodyBase64(init: RequestInit | undefined, request: Request): Promise<string | null> {
  if (init?.body === undefined || init.body === null) return null;
  const bytes = new Uint8Array(await request.arrayBuffer());
  return bytesToBase64(bytes);
}

function abortError(): DOMException {
  return new DOMException("The request was aborted.", "AbortError");
}

let fetchKeys = 0;

/** A key of the page's own for one request, so it can be cancelled before the program names it. */
function newCancelKey(): string {
  fetchKeys += 1;
  const random = typeof crypto !== "undefined" && "randomUUID" in crypto ? crypto.randomUUID() : String(Math.random()).slice(2);
  return `${random}-${fetchKeys}`;
}

/**
 * The shell's HTTP client: the desktop process makes the request; the body streams back chunk by
 * chunk. An abort rejects at once, whether or not the head has come, and ends the program's request
 * and its connection: a health probe behind a hung upstream gives up when it means to, not when a
 * proxy's read time-out answers for the service.
 */
export async function desktopFetch(input: string, init?: RequestInit): Promise<Response> {
  const signal = init?.signal ?? undefined;
  if (signal?.aborted) throw abortError();
  const request = new Request(input, init);
  const headers: [string, string][] = [];
  request.headers.forEach((value, key) => headers.push([key, value]));
  const body = await requestBodyBase64(init, request);
  if (signal?.aborted) throw abortError();

  const cancelKey = newCancelKey();
  let cancelSent = false;
  const cancel = () => {
    if (cancelSent) return;
    cancelSent = true;
    void invokeCommand(sc.httpCancel, { cancelKey }).catch(() => undefined);
  };
  let controller!: ReadableStreamDefaultController<Uint8Array>;
  let finished = false;
  const stream = new ReadableStream<Uint8Array>({
    start(c) {
      controller = c;
    },
    cancel() {
      if (!finished) cancel();
      finish();
    },
  });
  const channel = openChannel((message) => {
    if (finished) return;
    const m = message as FetchBodyEvent;
    if (m.kind === "chunk") controller.enqueue(base64ToBytes(m.data));
    else if (m.kind === "end") {
      finish();
      controller.close();
    } else if (m.kind === "error") {
      finish();
      controller.error(new TypeError(m.message));
    }
  });
  let rejectHead: ((reason: unknown) => void) | undefined;
  const finish = () => {
    finished = true;
    channel.close();
    signal?.removeEventListener("abort", onAbort);
  };
  const onAbort = () => {
    if (finished) return;
    cancel();
    finish();
    controller.error(abortError());
    rejectHead?.(abortError());
  };
  signal?.addEventListener("abort", onAbort);

  const aborted = new Promise<never>((_resolve, reject) => {
    rejectHead = reject;
  });
  aborted.catch(() => undefined);
  let head: FetchHead;
  try {
    head = await Promise.race([
      invokeCommand<FetchHead>(sc.httpFetch, {
        request: { method: request.method, url: request.url, headers, body },
        onEvent: channel.arg,
        cancelKey,
      }),
      aborted,
    ]);
  } catch (err) {
    finish();
    if (signal?.aborted) throw abortError();
    throw new TypeError(typeof err === "string" ? err : "Network request failed");
  }
  rejectHead = undefined;
  const nullBody = head.status === 204 || head.status === 304 || request.method === "HEAD";
  if (nullBody) {
    finish();
    stream.cancel().catch(() => undefined);
  }
  return new Response(nullBody ? null : stream, {
    status: head.status,
    statusText: head.statusText,
    headers: head.headers,
  });
}

async function windowLabels(): Promise<string[]> {
  try {
    const labels = await invokeCommand<string[]>(sc.windowLabels);
    return Array.isArray(labels) ? labels : [];
  } catch {
    return [];
  }
}

/** Runs `op` on the first window with that label; a window that does not exist is left alone. */
async function withWindow(label: string, op: (label: string) => Promise<unknown>): Promise<boolean> {
  const labels = await windowLabels();
  if (!labels.includes(label)) return false;
  await op(label);
  return true;
}

function cssZoom(factor: number): void {
  (document.documentElement.style as CSSStyleDeclaration & { zoom: string }).zoom = String(factor);
}

export function createDesktopPlatform(): Platform {
  let pendingUpdate = false;

  const worker: WorkerApi = {
    supported: () => true,
    status: async (): Promise<WorkerStatus> => {
      try {
        return normalizeWorkerStatus(await invokeCommand("worker_status"));
      } catch {
        return emptyWorkerStatus();
      }
    },
    setCredential: (c) =>
      invokeCommand("worker_set_credential", {
        baseUrl: c.base_url,
        deviceId: c.device_id,
        deviceToken: c.device_token,
        userId: c.user_id,
      }),
    signOut: () => invokeCommand("worker_sign_out"),
    pause: () => invokeCommand("worker_pause"),
    resume: () => invokeCommand("worker_resume"),
    emergencyStop: () => invokeCommand("worker_emergency_stop"),
    drain: (ms) => invokeCommand("worker_drain", { timeoutMs: ms }),
    setPreferences: (preferences) => invokeCommand("worker_set_preferences", { preferences }),
    grantFolder: async () => (await invokeCommand<{ id: string; name: string } | null>("worker_grant_folder")) ?? null,
    revokeFolder: (id) => invokeCommand("worker_revoke_folder", { grantId: id }),
    operatorUpdate: (taskId, decision) => invokeCommand("worker_operator_update", { taskId, decision }),
    onStatus: (cb) => listenEvent("worker://status", (e) => cb(normalizeWorkerStatus(e.payload))),
    onEvent: (cb) => listenEvent<WorkerEvent>("worker://event", (e) => cb(e.payload)),
  };

  const p: Platform = {
    storage: {
      async get<T>(key: string): Promise<T | null> {
        if (secretStoreKeys.has(key)) {
          const sealed = await invokeCommand<T | null>(sc.secretGet, { key });
          if (sealed !== null && sealed !== undefined) return sealed;
          // A value an older build left in the clear moves into the credential store.
          const legacy = await invokeCommand<T | null>(sc.storeGet, { key });
          if (legacy === null || legacy === undefined) return null;
          await invokeCommand(sc.secretSet, { key, value: legacy });
          await invokeCommand(sc.storeDelete, { key });
          return legacy;
        }
        const value = await invokeCommand<T | null>(sc.storeGet, { key });
        return value ?? null;
      },
      async set(key, value) {
        if (secretStoreKeys.has(key)) {
          const kept = await invokeCommand<{ remembered?: boolean } | null>(sc.secretSet, { key, value });
          if (kept && kept.remembered === false) return { remembered: false };
        } else await invokeCommand(sc.storeSet, { key, value });
      },
      async remove(key) {
        if (secretStoreKeys.has(key)) {
          await invokeCommand(sc.secretDelete, { key });
          await invokeCommand(sc.storeDelete, { key });
        } else await invokeCommand(sc.storeDelete, { key });
      },
    },
    openExternal: async (url) => {
      const safe = webAddress(url);
      if (!safe) throw new Error(notWebAddressMessage);
      await invokeCommand(sc.openUrl, { url: safe });
    },
    log: (level, text) => {
      void invokeCommand(sc.log, { level, message: text }).catch(() => undefined);
    },
    fetch: desktopFetch,
    startWindowDrag: () => invokeCommand(sc.windowStartDrag),
    toggleMaximizeWindow: () => invokeCommand(sc.windowToggleMaximize),
    minimizeWindow: () => invokeCommand(sc.windowMinimize),
    closeWindow: () => invokeCommand(sc.windowClose),
    setWindowFullscreen: (on) => invokeCommand(sc.windowSetFullscreen, { value: on }),
    setZoom: async (factor) => {
      try {
        await invokeCommand(sc.windowSetZoom, { value: factor });
      } catch {
        try {
          cssZoom(factor);
        } catch {
          // Neither zoom is available; keep the page as it is.
        }
      }
    },
    windowState: async (): Promise<WindowState> => {
      const s = await invokeCommand<Partial<WindowState> | null>(sc.windowState);
      return { maximized: s?.maximized === true, fullscreen: s?.fullscreen === true };
    },
    onWindowStateChange: (cb) => listenEvent("window://resized", () => cb(), runtime().windowLabel),
    events: {
      emit: emitEvent,
      listen: (name, cb) => listenEvent(name, (e) => cb(e.payload as never)),
    },
    scribeWidget: {
      show: async () => void (await withWindow("scribe-widget", (label) => invokeCommand(sc.windowShow, { label }))),
      hide: async () => void (await withWindow("scribe-widget", (label) => invokeCommand(sc.windowHide, { label }))),
    },
    teachHud: {
      show: async () => void (await withWindow("teach-hud", (label) => invokeCommand(sc.windowShow, { label }))),
      hide: async () => void (await withWindow("teach-hud", (label) => invokeCommand(sc.windowHide, { label }))),
    },
    teachRecorder: { invoke: (command, args) => invokeCommand(command, args ?? {}) },
    tray: {
      setMenu: (data: TrayMenuData) => invokeCommand("set_tray_menu", { data }),
      answerQuitCheck: (answer) => invokeCommand("quit_check_answer", { answer }),
    },
    updater: {
      currentVersion: () => invokeCommand<string>(sc.appVersion),
      check: async (): Promise<UpdateInfo | null> => {
        const found = await invokeCommand<{ version: string; body?: string | null } | null>(sc.updaterCheck);
        pendingUpdate = !!found;
        if (!found) return null;
        return found.body ? { version: found.version, notes: found.body } : { version: found.version };
      },
      downloadAndInstall: async (onProgress) => {
        if (!pendingUpdate) return;
        const channel = openChannel(updateProgressTracker(onProgress) as (m: unknown) => void);
        try {
          await invokeCommand(sc.updaterDownloadAndInstall, { onEvent: channel.arg });
        } finally {
          channel.close();
        }
      },
      relaunch: () => invokeCommand(sc.relaunch),
    },
    saveFile: async (name, blob) =>
      (await invokeCommand<string | null>("save_export_file", {
        fileName: name,
        contentsBase64: await blobToBase64(blob),
      })) ?? null,
    notify: async (title, body) => {
      try {
        let granted: boolean;
        const decided = typeof Notification !== "undefined" ? Notification.permission : "default";
        if (decided !== "default") granted = decided === "granted";
        else {
          granted = (await invokeCommand<boolean>(sc.notificationIsGranted)) === true;
          if (!granted) granted = (await invokeCommand<string>(sc.notificationRequest)) === "granted";
        }
        if (!granted) return;
        await invokeCommand(sc.notificationShow, body === undefined ? { title } : { title, body });
      } catch {
        // Notifications are a courtesy; a failure changes nothing else.
      }
    },
    worker,
    windowMaterial: async () => {
      const m = await invokeCommand<string>("window_material");
      return m === "mica" || m === "vibrancy" ? m : "none";
    },
    isMainMinimized: async () => {
      if (!(await windowLabels()).includes("main")) return false;
      if ((await invokeCommand<boolean>(sc.windowIsMinimized, { label: "main" })) === true) return true;
      // Closed into the tray counts too: the recording goes on with no window in sight.
      return (await invokeCommand<boolean>(sc.windowIsVisible, { label: "main" })) === false;
    },
    focusMainWindow: async () => {
      await withWindow("main", async (label) => {
        await invokeCommand(sc.windowUnminimize, { label });
        await invokeCommand(sc.windowShow, { label });
        await invokeCommand(sc.windowSetFocus, { label });
      });
    },
  };
  return p;
}
