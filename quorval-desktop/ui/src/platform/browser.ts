import { notWebAddressMessage, type Platform, type WindowState, webAddress } from "./platform";
import { emptyWorkerStatus, normalizeWorkerStatus, type WorkerApi } from "./worker";

export const browserStorePrefix = "quorval:browser-store:";

const noop = async () => undefined;
const noopUnsubscribe = async () => () => undefined;

/** The development worker hook: a page-provided object with the desktop worker's operations. */
function browserWorker(): WorkerApi {
  const dev = () => (window as unknown as { __QUORVAL_DEV_WORKER__?: Partial<WorkerApi> }).__QUORVAL_DEV_WORKER__;
  const forward =
    <K extends keyof WorkerApi>(name: K, fallback: Awaited<ReturnType<WorkerApi[K]>>) =>
    async (...args: unknown[]) => {
      const fn = dev()?.[name] as ((...a: unknown[]) => unknown) | undefined;
      if (!fn) return fallback;
      return fn(...args);
    };
  return {
    supported: () => {
      const fn = dev()?.supported;
      return fn ? fn() : false;
    },
    status: async () => {
      const fn = dev()?.status;
      if (!fn) return emptyWorkerStatus();
      try {
        return normalizeWorkerStatus(await fn());
      } catch {
        return emptyWorkerStatus();
      }
    },
    setCredential: forward("setCredential", undefined),
    signOut: forward("signOut", undefined),
    pause: forward("pause", undefined),
    resume: forward("resume", undefined),
    emergencyStop: forward("emergencyStop", undefined),
    drain: forward("drain", undefined),
    setPreferences: forward("setPreferences", undefined),
    grantFolder: async () => {
      const fn = dev()?.grantFolder;
      return fn ? ((await fn()) ?? null) : null;
    },
    revokeFolder: forward("revokeFolder", undefined),
    operatorUpdate: forward("operatorUpdate", undefined),
    onStatus: async (cb) => {
      const fn = dev()?.onStatus;
      return fn ? fn((s) => cb(normalizeWorkerStatus(s))) : () => undefined;
    },
    onEvent: async (cb) => {
      const fn = dev()?.onEvent;
      return fn ? fn(cb) : () => undefined;
    },
  } as WorkerApi;
}

export function createBrowserPlatform(): Platform {
  const bus = new EventTarget();
  return {
    storage: {
      async get<T>(key: string): Promise<T | null> {
        try {
          const text = localStorage.getItem(browserStorePrefix + key);
          return text === null ? null : (JSON.parse(text) as T);
        } catch {
          return null;
        }
      },
      async set(key, value) {
        localStorage.setItem(browserStorePrefix + key, JSON.stringify(value));
      },
      async remove(key) {
        localStorage.removeItem(browserStorePrefix + key);
      },
    },
    openExternal: async (url) => {
      const safe = webAddress(url);
      if (!safe) throw new Error(notWebAddressMessage);
      window.open(safe, "_blank", "noopener,noreferrer");
    },
    log: (level, text) => {
      console[level](text);
    },
    fetch: (input, init) => window.fetch(input, init),
    startWindowDrag: noop,
    toggleMaximizeWindow: noop,
    minimizeWindow: noop,
    closeWindow: noop,
    setWindowFullscreen: noop,
    setZoom: async (factor) => {
      try {
        (document.documentElement.style as CSSStyleDeclaration & { zoom: string }).zoom = String(factor);
      } catch {
        // No CSS zoom here; keep the page as it is.
      }
    },
    windowState: async (): Promise<WindowState> => ({ maximized: false, fullscreen: false }),
    onWindowStateChange: noopUnsubscribe,
    events: {
      emit: async (name, payload) => {
        bus.dispatchEvent(new CustomEvent(name, { detail: payload }));
      },
      listen: async (name, cb) => {
        const handler = (e: Event) => cb((e as CustomEvent).detail);
        bus.addEventListener(name, handler);
        return () => bus.removeEventListener(name, handler);
      },
    },
    scribeWidget: { show: noop, hide: noop },
    teachHud: { show: noop, hide: noop },
    teachRecorder: {
      invoke: () => Promise.reject(new Error("Open the Quorval desktop app to teach a task in Chrome.")),
    },
    tray: { setMenu: noop, answerQuitCheck: noop },
    updater: {
      currentVersion: async () => "browser-dev",
      check: async () => null,
      downloadAndInstall: noop,
      relaunch: noop,
    },
    saveFile: async (name, blob) => {
      const url = URL.createObjectURL(blob);
      try {
        const a = document.createElement("a");
        a.href = url;
        a.download = name;
        document.body.appendChild(a);
        a.click();
        a.remove();
      } finally {
        setTimeout(() => URL.revokeObjectURL(url), 0);
      }
      return name;
    },
    notify: async (title, body) => {
      try {
        if (typeof Notification === "undefined") return;
        let permission = Notification.permission;
        if (permission === "default") permission = await Notification.requestPermission();
        if (permission !== "granted") return;
        new Notification(title, body === undefined ? undefined : { body });
      } catch {
        // Notifications are a courtesy; a failure changes nothing else.
      }
    },
    worker: browserWorker(),
    windowMaterial: async () => "none",
    isMainMinimized: async () => false,
    focusMainWindow: async () => {
      window.focus();
    },
  };
}
