import { api } from "../api/client";
import { appConfig } from "../api/config";
import { isApiError } from "../api/errors";
import { platform } from "../platform/platform";
import { setDeviceLink } from "../state/deviceLink";
import type { SessionUser } from "../state/sessionStore";
import { deviceWorkStore } from "./deviceWorkStore";

export type RegistrationResult = "registered" | "turned_off" | "unavailable";

export const turnOffKeyPrefix = "device_work_off:";
export const notAvailableMessage = "Device work is not available from this server.";

export interface RegistrationRequest {
  name: string;
  platform: "macos" | "windows" | "linux";
  app_version: string;
}

export function registrationRequest(userAgent: string, firstName: string | null | undefined, appVersion: string): RegistrationRequest {
  const os = /Mac|iPhone|iPad/.test(userAgent) ? "macos" : userAgent.includes("Windows") ? "windows" : "linux";
  const first = (firstName ?? "").trim();
  const kind = os === "macos" ? "Mac" : os === "windows" ? "PC" : first ? "computer" : "Computer";
  return { name: first ? `${first}'s ${kind}` : kind, platform: os, app_version: appVersion };
}

/** Failures arrive as error objects from the service and as plain sentences from the desktop. */
function describe(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

export async function readTurnOffFlag(userId: string): Promise<boolean> {
  try {
    return (await platform().storage.get<unknown>(turnOffKeyPrefix + userId)) === true;
  } catch {
    return false;
  }
}

async function register(user: SessionUser): Promise<RegistrationResult> {
  let version = "unknown";
  try {
    version = (await platform().updater.currentVersion()) || "unknown";
  } catch {
    // the version only labels the device in the team's list
  }
  let reply: { device_id: string; device_token: string };
  try {
    reply = await api.post("/devices", registrationRequest(navigator.userAgent, user.first_name, version));
  } catch (error) {
    if (isApiError(error) && error.status === 404) return "unavailable";
    throw error;
  }
  await platform().worker.setCredential({
    base_url: appConfig.apiBaseUrl,
    device_id: reply.device_id,
    device_token: reply.device_token,
    user_id: user.id,
  });
  await deviceWorkStore.getState().refresh();
  return "registered";
}

async function belongsTo(userId: string): Promise<boolean> {
  const status = await platform().worker.status();
  return status.state !== "signed_out" && status.user_id === userId;
}

let pending: { userId: string; result: Promise<RegistrationResult> } | null = null;

/** Registers this computer for the signed-in user unless it already is, or the user turned device work off here. */
export function ensureDeviceRegistered(user: SessionUser): Promise<RegistrationResult> {
  if (pending && pending.userId === user.id) return pending.result;
  const result = (async (): Promise<RegistrationResult> => {
    try {
      if (!platform().worker.supported()) return "unavailable";
      if (await readTurnOffFlag(user.id)) return "turned_off";
      if (await belongsTo(user.id)) return "registered";
      return await register(user);
    } catch (error) {
      platform().log("warn", `Quorval: device registration failed — ${describe(error)}`);
      return "unavailable";
    }
  })();
  const mine = { userId: user.id, result };
  pending = mine;
  void result.finally(() => {
    if (pending === mine) pending = null;
  });
  return result;
}

export async function turnDeviceWorkOn(user: SessionUser): Promise<"registered"> {
  await platform().storage.remove(turnOffKeyPrefix + user.id);
  if (await belongsTo(user.id)) return "registered";
  const result = await register(user);
  if (result !== "registered") throw new Error(notAvailableMessage);
  return result;
}

/**
 * Signs the local worker out, then revokes this device with the service (best effort). The worker
 * goes first: it sends the task outcomes it still holds while the service takes this device's
 * credential, and says itself what it could not deliver.
 */
export async function signOutDevice(): Promise<void> {
  const worker = platform().worker;
  if (!worker.supported()) return;
  const status = await worker.status();
  try {
    await worker.signOut();
  } finally {
    if (status.device_id && status.state !== "signed_out") {
      try {
        await api.delete(`/devices/${encodeURIComponent(status.device_id)}`);
      } catch (error) {
        if (!(isApiError(error) && error.status === 404))
          platform().log("warn", `Quorval: could not revoke this device — ${describe(error)}`);
      }
    }
  }
  await deviceWorkStore.getState().refresh();
}

export async function turnDeviceWorkOff(user: SessionUser): Promise<void> {
  await platform().storage.set(turnOffKeyPrefix + user.id, true);
  await signOutDevice();
}

export function installDeviceLink(): void {
  setDeviceLink({
    start: async (user) => void (await ensureDeviceRegistered(user)),
    signOut: signOutDevice,
  });
}

export function resetRegistrationForTests(): void {
  pending = null;
}
