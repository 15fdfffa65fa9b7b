import { platform } from "../platform/platform";
import type { SessionUser } from "./sessionUser";

/**
 * The device registration that follows every sign-in and the device sign-out that precedes
 * every sign-out. The device work area installs its own; until then the desktop worker is
 * simply signed out.
 */
export interface DeviceLink {
  start(user: SessionUser): Promise<void>;
  signOut(): Promise<void>;
}

let link: DeviceLink = {
  start: async () => undefined,
  signOut: async () => {
    const worker = platform().worker;
    if (worker.supported()) await worker.signOut();
  },
};

export function setDeviceLink(next: DeviceLink): void {
  link = next;
}

export function deviceLink(): DeviceLink {
  return link;
}
