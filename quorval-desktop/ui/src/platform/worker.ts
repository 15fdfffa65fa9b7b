export interface WorkerPreferences {
  background_mode: boolean;
  autostart: boolean;
  notifications: boolean;
  notification_details: boolean;
  keep_awake: boolean;
}

export interface WorkerRunningTask {
  task_id: string;
  kind: string;
  bot_name: string | null;
  started_at: string | number | null;
}

export interface WorkerStatus {
  state: "signed_out" | "connecting" | "online" | "offline" | "paused" | string;
  device_id: string | null;
  user_id: string | null;
  base_url: string | null;
  transport: string | null;
  paused: boolean;
  running: WorkerRunningTask[];
  queue: number;
  capabilities: string[];
  extension: "needs_chrome" | "unsupported" | "connected" | "recording" | string;
  last_error: string | null;
  preferences: WorkerPreferences;
  folder_grants: { id: string; name: string }[];
}

export type WorkerEvent = { kind: string } & Record<string, unknown>;

export interface DeviceCredential {
  base_url: string;
  device_id: string;
  device_token: string;
  user_id: string;
}

export interface WorkerApi {
  supported(): boolean;
  status(): Promise<WorkerStatus>;
  setCredential(credential: DeviceCredential): Promise<void>;
  signOut(): Promise<void>;
  pause(): Promise<void>;
  resume(): Promise<void>;
  emergencyStop(): Promise<void>;
  drain(ms: number): Promise<void>;
  setPreferences(prefs: Partial<WorkerPreferences>): Promise<void>;
  grantFolder(): Promise<{ id: string; name: string } | null>;
  revokeFolder(id: string): Promise<void>;
  operatorUpdate(taskId: string, decision: "allow" | "deny"): Promise<void>;
  onStatus(cb: (status: WorkerStatus) => void): Promise<() => void>;
  onEvent(cb: (event: WorkerEvent) => void): Promise<() => void>;
}

export function emptyWorkerStatus(): WorkerStatus {
  return {
    state: "signed_out",
    device_id: null,
    user_id: null,
    base_url: null,
    transport: null,
    paused: false,
    running: [],
    queue: 0,
    capabilities: [],
    extension: "unsupported",
    last_error: null,
    preferences: {
      background_mode: false,
      autostart: false,
      notifications: true,
      notification_details: false,
      keep_awake: false,
    },
    folder_grants: [],
  };
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

export function normalizeWorkerStatus(raw: unknown): WorkerStatus {
  const base = emptyWorkerStatus();
  if (!isObject(raw)) return base;
  const merged = { ...base, ...raw } as WorkerStatus;
  merged.preferences = { ...base.preferences, ...(isObject(raw.preferences) ? raw.preferences : {}) };
  if (!Array.isArray(raw.running)) merged.running = [];
  if (!Array.isArray(raw.capabilities)) merged.capabilities = [];
  if (!Array.isArray(raw.folder_grants)) merged.folder_grants = [];
  return merged;
}
