import type { WorkerApi } from "./worker";

export type LogLevel = "info" | "warn" | "error";

export interface WindowState {
  maximized: boolean;
  fullscreen: boolean;
}

export interface UpdateInfo {
  version: string;
  notes?: string;
}

export interface TrayLink {
  label: string;
  route: string;
}

/** The page's answer to the program's quit question ("app://quit-check"). */
export interface QuitCheckAnswer {
  id: number;
  /** A consultation is being recorded. */
  recording: boolean;
  /** A note or another clinical text has edits the service does not hold yet. */
  unsaved: boolean;
}

export interface TrayMenuData {
  chats: TrayLink[];
  consultations: TrayLink[];
  // A consultation is being recorded; the tray says so while the window is away.
  recording?: boolean;
}

export type Unsubscribe = () => void;

// What `storage.set` answers when the value is kept for this run only (no keyring on this computer).
export interface NotRemembered {
  remembered: false;
}

export interface Platform {
  storage: {
    get<T = unknown>(key: string): Promise<T | null>;
    set(key: string, value: unknown): Promise<NotRemembered | void>;
    remove(key: string): Promise<void>;
  };
  openExternal(url: string): Promise<void>;
  log(level: LogLevel, text: string): void;
  fetch(input: string, init?: RequestInit): Promise<Response>;
  startWindowDrag(): Promise<void>;
  toggleMaximizeWindow(): Promise<void>;
  minimizeWindow(): Promise<void>;
  closeWindow(): Promise<void>;
  setWindowFullscreen(on: boolean): Promise<void>;
  setZoom(factor: number): Promise<void>;
  windowState(): Promise<WindowState>;
  onWindowStateChange(cb: () => void): Promise<Unsubscribe>;
  events: {
    emit(name: string, payload?: unknown): Promise<void>;
    listen<T = unknown>(name: string, cb: (payload: T) => void): Promise<Unsubscribe>;
  };
  scribeWidget: { show(): Promise<void>; hide(): Promise<void> };
  teachHud: { show(): Promise<void>; hide(): Promise<void> };
  teachRecorder: { invoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T> };
  tray: {
    setMenu(data: TrayMenuData): Promise<void>;
    /** Answers the program's quit question `id` with what quitting now would lose in this page. */
    answerQuitCheck(answer: QuitCheckAnswer): Promise<void>;
  };
  updater: {
    currentVersion(): Promise<string>;
    check(): Promise<UpdateInfo | null>;
    downloadAndInstall(onProgress: (fraction: number) => void): Promise<void>;
    relaunch(): Promise<void>;
  };
  saveFile(name: string, blob: Blob): Promise<string | null>;
  notify(title: string, body?: string): Promise<void>;
  worker: WorkerApi;
  windowMaterial(): Promise<"mica" | "vibrancy" | "none">;
  // Whether "main" is out of sight: minimized, or closed into the tray (hidden).
  isMainMinimized(): Promise<boolean>;
  focusMainWindow(): Promise<void>;
}

/** Only web addresses leave the app: another scheme could start a local program or open a file. */
export function webAddress(url: string): string | null {
  try {
    const u = new URL(url);
    return u.protocol === "http:" || u.protocol === "https:" ? u.toString() : null;
  } catch {
    return null;
  }
}

export const notWebAddressMessage = "Only web addresses can be opened.";

let current: Platform | undefined;

export function setPlatform(p: Platform): void {
  // Set once per page: screens hold on to what platform() gave them.
  if (!current) current = p;
}

export function platform(): Platform {
  if (!current) throw new Error("Platform not initialized — call setPlatform() at startup");
  return current;
}

/** For tests that install a fresh adapter. */
export function resetPlatformForTests(): void {
  current = undefined;
}

/** Export encoding: slices keep String.fromCharCode within its argument limit. */
export async function blobToBase64(blob: Blob): Promise<string> {
  const bytes = new Uint8Array(await blob.arrayBuffer());
  return bytesToBase64(bytes);
}

export function bytesToBase64(bytes: Uint8Array): string {
  let binary = "";
  for (let i = 0; i < bytes.length; i += 32768) {
    binary += String.fromCharCode(...bytes.subarray(i, i + 32768));
  }
  return btoa(binary);
}

export function base64ToBytes(text: string): Uint8Array {
  const binary = atob(text);
  const out = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i);
  return out;
}

/** Sums chunk lengths into a 0..1 fraction; 0 while the total is unknown, 1 at the finish. */
export function updateProgressTracker(onProgress: (fraction: number) => void) {
  let total = 0;
  let downloaded = 0;
  return (event: { event: string; data?: { contentLength?: number; chunkLength?: number } }) => {
    if (event.event === "Started") {
      total = event.data?.contentLength ?? 0;
    } else if (event.event === "Progress") {
      downloaded += event.data?.chunkLength ?? 0;
      onProgress(total > 0 ? Math.min(1, downloaded / total) : 0);
    } else if (event.event === "Finished") {
      onProgress(1);
    }
  };
}
