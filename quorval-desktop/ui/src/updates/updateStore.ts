import { pageStore } from "../ui/stores";
import { platform, type UpdateInfo } from "../platform/platform";
import { formatAgo, formatWhen } from "../ui/format";

export type UpdateStatus = "idle" | "checking" | "available" | "downloading" | "ready" | "error";

export const checkEveryMs = 30 * 60_000;
export const focusCheckAfterMs = 60_000;
export const drainBeforeInstallMs = 30_000;
export const checkFailed = "The update check failed. Try again later.";
/** The program's answer when the system's package manager, not the program, updates it. */
export const packageManaged = "This installation is updated by your system's package manager.";

interface UpdateState {
  status: UpdateStatus;
  info: UpdateInfo | null;
  progress: number;
  version: string | null;
  lastChecked: number | null;
  error: string | null;
  /** Why the last check gave no answer; null after a check that answered. */
  checkError: string | null;
  init(): Promise<void>;
  check(): Promise<void>;
  downloadAndInstall(): Promise<void>;
  relaunch(): Promise<void>;
}

function describe(error: unknown): string {
  if (error instanceof Error) return error.message;
  return typeof error === "string" ? error : "";
}

export const useUpdateStore = pageStore<UpdateState>((set, get) => ({
  status: "idle",
  info: null,
  progress: 0,
  version: null,
  lastChecked: null,
  error: null,
  checkError: null,

  async init() {
    if (get().version === null) {
      try {
        const version = await platform().updater.currentVersion();
        if (typeof version === "string" && version) set({ version });
      } catch {
        // the running version only labels the control
      }
    }
    await get().check();
  },

  async check() {
    // A check never interrupts a download or an install that waits for its restart.
    const s = get().status;
    if (s === "checking" || s === "downloading" || s === "ready") return;
    set({ status: "checking" });
    try {
      const found = await platform().updater.check();
      // A download may have started from an earlier find while this check ran.
      if (get().status !== "checking") return;
      if (found) set({ status: "available", info: found, lastChecked: Date.now(), error: null, checkError: null });
      else set({ status: "idle", info: null, lastChecked: Date.now(), error: null, checkError: null });
    } catch (error) {
      if (get().status !== "checking") return;
      // A check that got no answer must not read as "up to date": its reason is kept and shown.
      set({ status: "idle", info: null, lastChecked: Date.now(), checkError: describe(error) || checkFailed });
    }
  },

  async downloadAndInstall() {
    const s = get().status;
    if (s !== "available" && s !== "error") return;
    set({ status: "downloading", progress: 0, error: null });
    const p = platform();
    try {
      await p.worker.drain(drainBeforeInstallMs);
    } catch (error) {
      p.log("warn", `Quorval: device work did not drain before the update — ${describe(error) || String(error)}`);
    }
    try {
      await p.updater.downloadAndInstall((fraction) => {
        if (get().status === "downloading") set({ progress: Math.min(1, Math.max(0, fraction)) });
      });
      set({ status: "ready", progress: 1 });
    } catch (error) {
      set({ status: "error", error: describe(error) || null });
    }
  },

  async relaunch() {
    await platform().updater.relaunch();
  },
}));

export const updateStore = useUpdateStore;

/** "not checked yet", "checked just now", "checked 5m ago", "checked 3h ago" or "checked 4 Dec". */
export function checkedText(lastChecked: number | null, now: number): string {
  if (lastChecked === null) return "not checked yet";
  const ago = Math.max(0, now - lastChecked);
  if (ago < 86_400_000) return `checked ${formatAgo(lastChecked, now)}`;
  return `checked ${formatWhen(lastChecked, "day")}`;
}

export const percent = (progress: number) => Math.round(progress * 100);
