import { ownedStore } from "../ui/stores";
import { platform } from "../platform/platform";
import { heldWorkerEvents } from "../state/frameEvents";
import type { WorkerEvent, WorkerPreferences, WorkerStatus } from "../platform/worker";
import type { Consent } from "./presentation";

interface DeviceWorkState {
  status: WorkerStatus | null;
  consents: Consent[];
  connect(): () => void;
  refresh(): Promise<WorkerStatus>;
  pause(): Promise<void>;
  resume(): Promise<void>;
  emergencyStop(): Promise<void>;
  setPreferences(patch: Partial<WorkerPreferences>): Promise<void>;
  grantFolder(): Promise<{ id: string; name: string } | null>;
  revokeFolder(id: string): Promise<void>;
  answerConsent(taskId: string, decision: "allow" | "deny"): Promise<void>;
}

const text = (v: unknown): string | null => (typeof v === "string" && v ? v : null);

/** The consent list after one worker event; kinds that say nothing about consents leave it as it is. */
export function consentsAfter(consents: Consent[], event: WorkerEvent): Consent[] {
  const taskId = text(event.task_id);
  switch (event.kind) {
    case "consent_needed":
      if (!taskId || consents.some((c) => c.task_id === taskId)) return consents;
      return [
        ...consents,
        {
          task_id: taskId,
          bot_name: text(event.bot_name),
          app: text(event.app),
          estimate_s: typeof event.estimate_s === "number" ? event.estimate_s : null,
        },
      ];
    case "task_finished":
      return taskId && consents.some((c) => c.task_id === taskId) ? consents.filter((c) => c.task_id !== taskId) : consents;
    case "stopped":
      return consents.length ? [] : consents;
    default:
      return consents;
  }
}

// Several screens keep the store connected at once; the desktop subscriptions follow the first
// and the last of them.
let users = 0;
// Bumped whenever the subscriptions are released, so one that completes late knows it is unwanted.
let subscriptionTurn = 0;
let releaseStatus: (() => void) | null = null;
let releaseEvents: (() => void) | null = null;

export function connectedUsersForTests(): number {
  return users;
}

export const useDeviceWorkStore = ownedStore<DeviceWorkState>((set, get) => {
  const keep = (turn: number, release: () => void, slot: "status" | "events") => {
    if (turn !== subscriptionTurn || users === 0) {
      release();
      return;
    }
    if (slot === "status") releaseStatus = release;
    else releaseEvents = release;
  };

  return {
    status: null,
    consents: [],

    connect() {
      users += 1;
      if (users === 1) {
        const turn = subscriptionTurn;
        const worker = platform().worker;
        worker
          .onStatus((status) => set({ status }))
          .then((release) => keep(turn, release, "status"))
          .catch((error) => platform().log("warn", `Quorval: worker status unavailable — ${String(error)}`));
        // Through the events kept from start-up: a consent asked for while the frame's scripts were
        // still loading is shown, not lost.
        keep(
          turn,
          heldWorkerEvents.listen((event) => {
            const next = consentsAfter(get().consents, event);
            if (next !== get().consents) set({ consents: next });
          }),
          "events",
        );
        void get()
          .refresh()
          .catch(() => undefined);
      }
      let done = false;
      return () => {
        if (done) return;
        done = true;
        users -= 1;
        if (users > 0) return;
        subscriptionTurn += 1;
        releaseStatus?.();
        releaseEvents?.();
        releaseStatus = null;
        releaseEvents = null;
      };
    },

    async refresh() {
      const status = await platform().worker.status();
      set({ status });
      return status;
    },

    async pause() {
      await platform().worker.pause();
      await get().refresh();
    },

    async resume() {
      await platform().worker.resume();
      await get().refresh();
    },

    async emergencyStop() {
      await platform().worker.emergencyStop();
      set({ consents: [] });
      await get().refresh();
    },

    async setPreferences(patch) {
      const status = get().status;
      if (!status) return;
      const preferences = { ...status.preferences, ...patch };
      set({ status: { ...status, preferences } });
      try {
        await platform().worker.setPreferences(preferences);
      } finally {
        // The worker's own snapshot is the truth, also after a refused change.
        await get()
          .refresh()
          .catch(() => undefined);
      }
    },

    async grantFolder() {
      const grant = await platform().worker.grantFolder();
      if (grant) await get().refresh();
      return grant ?? null;
    },

    async revokeFolder(id) {
      await platform().worker.revokeFolder(id);
      await get().refresh();
    },

    async answerConsent(taskId, decision) {
      await platform().worker.operatorUpdate(taskId, decision);
      set({ consents: get().consents.filter((c) => c.task_id !== taskId) });
    },
  };
});

export const deviceWorkStore = useDeviceWorkStore;
