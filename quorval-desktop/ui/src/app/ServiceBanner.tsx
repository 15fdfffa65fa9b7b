import { useQueryClient } from "@tanstack/react-query";
import { useEffect } from "react";
import { appConfig } from "../api/config";
import { noteReachability } from "../api/client";
import { eventSocket } from "../api/eventSocket";
import { markReachable, onServiceBack, useReachability } from "../api/reachability";
import { platform } from "../platform/platform";
import { useUnsentLines } from "../scribe/unsentLines";

const probeEveryMs = 3000;
const probeDeadlineMs = 5000;

/**
 * One banner for the whole page: the service cannot be reached, then that it is back. While it is
 * down a light request asks every few seconds (each given up after 5 s, so a hung upstream does not
 * hold the next one back); when it answers, or the network comes back, every shown query loads
 * again.
 */
export function ServiceBanner() {
  const queryClient = useQueryClient();
  const state = useReachability((s) => s.state);
  const unsent = useUnsentLines((s) => s.count);

  useEffect(() => {
    // Waiting transcript lines go by the recording's own hook on the same events.
    const refresh = () => void queryClient.invalidateQueries({ refetchType: "active" });
    const offBack = onServiceBack(refresh);
    // The live socket opening again proves the service is there; after an outage that runs the
    // refresh above. A proxy's idle cut is no outage: the socket's own handlers read again what
    // their events refresh, and nothing else.
    const offLive = eventSocket.onReconnected(markReachable);
    window.addEventListener("online", refresh);
    return () => {
      offBack();
      offLive();
      window.removeEventListener("online", refresh);
    };
  }, [queryClient]);

  useEffect(() => {
    if (state !== "down") return;
    let gone = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const probe = async () => {
      const abort = new AbortController();
      const deadline = setTimeout(() => abort.abort(), probeDeadlineMs);
      try {
        // Any reply that is not a gateway's failure means the service is there again.
        await noteReachability(platform().fetch(appConfig.apiBaseUrl + "/health", { method: "GET", signal: abort.signal }));
      } catch {
        // still down
      } finally {
        clearTimeout(deadline);
      }
      if (!gone && useReachability.getState().state === "down") timer = setTimeout(() => void probe(), probeEveryMs);
    };
    timer = setTimeout(() => void probe(), probeEveryMs);
    return () => {
      gone = true;
      clearTimeout(timer);
    };
  }, [state]);

  if (state === "ok") return null;
  return (
    <div className={state === "down" ? "service-banner down" : "service-banner back"} role="status">
      {state === "down"
        ? "Quorval can’t reach the service right now. Your work on this screen is kept, and it will reconnect on its own."
        : backSentence(unsent)}
    </div>
  );
}

/** "Connected again" says that all is well only when nothing is still waiting to be sent. */
export function backSentence(unsent: number): string {
  if (unsent <= 0) return "Connected again — the service can be reached.";
  return unsent === 1
    ? "Connected again — 1 transcript line is still waiting to be sent."
    : `Connected again — ${unsent} transcript lines are still waiting to be sent.`;
}
