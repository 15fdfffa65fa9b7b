import { useCallback, useSyncExternalStore } from "react";
import { pinsKey } from "../practiceLibrary";
import { useSessionStore } from "../state/sessionStore";
import { pageSet } from "../ui/stores";
import { loadPins, savePins, togglePin, type Pin } from "./workspaceRules";

const listeners = pageSet<() => void>();
const notify = () => listeners.forEach((l) => l());
let cache: { raw: string | null; user: string | null; pins: Pin[] } = { raw: null, user: null, pins: [] };

function subscribe(listener: () => void) {
  listeners.add(listener);
  const onStorage = (e: StorageEvent) => e.key === pinsKey && listener();
  window.addEventListener("storage", onStorage);
  return () => {
    listeners.delete(listener);
    window.removeEventListener("storage", onStorage);
  };
}

function rawPins(): string | null {
  try {
    return localStorage.getItem(pinsKey);
  } catch {
    return null;
  }
}

/** The pins of the signed-in account and clinic, shared by the rail and the workspace view. */
export function usePins() {
  const user = useSessionStore((s) => s.user);
  const pins = useSyncExternalStore(subscribe, () => {
    const raw = rawPins();
    const id = user?.id ?? null;
    if (raw !== cache.raw || id !== cache.user) cache = { raw, user: id, pins: loadPins(user) };
    return cache.pins;
  });
  const toggle = useCallback(
    (pin: Pin) => {
      savePins(user, togglePin(loadPins(user), pin));
      notify();
    },
    [user],
  );
  return { pins, toggle };
}
