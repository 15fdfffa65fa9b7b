import { create } from "zustand";

/** Whether the service answers: "down" after a failed connection or a gateway error, "back" for a while once it answers again. */
export type Reachability = "ok" | "down" | "back";

export const useReachability = create<{ state: Reachability }>(() => ({ state: "ok" }));

const backListeners = new Set<() => void>();
let backTimer: ReturnType<typeof setTimeout> | undefined;
export const backNoticeMs = 6000;

export function markUnreachable(): void {
  clearTimeout(backTimer);
  if (useReachability.getState().state !== "down") useReachability.setState({ state: "down" });
}

export function markReachable(): void {
  if (useReachability.getState().state !== "down") return;
  useReachability.setState({ state: "back" });
  for (const cb of [...backListeners]) cb();
  clearTimeout(backTimer);
  backTimer = setTimeout(() => {
    if (useReachability.getState().state === "back") useReachability.setState({ state: "ok" });
  }, backNoticeMs);
}

/** Runs `cb` each time the service is reachable again after being down. */
export function onServiceBack(cb: () => void): () => void {
  backListeners.add(cb);
  return () => void backListeners.delete(cb);
}

/**
 * Whether a reply says the service itself could not be reached through its gateway: a 502, 503 or
 * 504 that is not the service's own JSON answer. A 503 the service sends for one path (a part of it
 * busy or down) says nothing of the rest, so it raises no app-wide banner.
 */
export const gatewayFailure = (status: number, contentType?: string | null) =>
  (status === 502 || status === 503 || status === 504) && !/\bjson\b/i.test(contentType ?? "");
