import { useQueryClient } from "@tanstack/react-query";
import { useEffect, useRef, useState } from "react";
import { botsQueryKey } from "../state/featureStates";
import { useTeamUiStore } from "../state/stores";
import { errorMessage } from "../api/errors";
import type { WorkerEvent } from "../platform/worker";
import { heldWorkerEvents } from "../state/frameEvents";
import { useDeviceWorkStore } from "./deviceWorkStore";
import { devicesQueryKey, devicesWaitingQueryKey } from "./devices";
import { consentText, consentTitle, type Consent } from "./presentation";
import "./device.css";

const refreshingKinds = new Set(["task_started", "task_finished", "stopped"]);
const pageAttended = () => document.visibilityState === "visible" && document.hasFocus();

/** Only a path inside this app: "//host" would leave it. */
export function isInAppRoute(route: unknown): route is string {
  return typeof route === "string" && route.startsWith("/") && !route.startsWith("//");
}

function ConsentCard({ consent }: { consent: Consent }) {
  const answerConsent = useDeviceWorkStore((s) => s.answerConsent);
  const [sending, setSending] = useState<"allow" | "deny" | null>(null);
  const [error, setError] = useState<string | null>(null);
  const answer = async (decision: "allow" | "deny") => {
    setSending(decision);
    setError(null);
    try {
      await answerConsent(consent.task_id, decision);
    } catch (e) {
      setError(errorMessage(e, "Quorval could not pass on your answer. Try again."));
      setSending(null);
    }
  };
  return (
    <div className="consent-card card" role="alert" aria-live="assertive" data-task={consent.task_id}>
      <strong>{consentTitle(consent)}</strong>
      <p className="muted">{consentText(consent)}</p>
      {error && <p className="error-box">{error}</p>}
      <div className="row">
        <button className="btn primary small" disabled={sending !== null} onClick={() => void answer("allow")}>
          {sending === "allow" ? "Allowing…" : "Allow now"}
        </button>
        <button className="btn ghost small" disabled={sending !== null} onClick={() => void answer("deny")}>
          {sending === "deny" ? "Declining…" : "Not now"}
        </button>
      </div>
    </div>
  );
}

/** Device work duties of the layout: keeps the store connected, refreshes lists on worker events, shows consent requests. */
export function DeviceWorkDuties() {
  const connect = useDeviceWorkStore((s) => s.connect);
  const consents = useDeviceWorkStore((s) => s.consents);
  const deviceId = useDeviceWorkStore((s) => s.status?.device_id ?? null);
  const queryClient = useQueryClient();
  const lastDevice = useRef<string | null | undefined>(undefined);

  useEffect(() => connect(), [connect]);

  useEffect(
    () =>
      heldWorkerEvents.listen((event: WorkerEvent) => {
        if (refreshingKinds.has(event.kind)) {
          for (const key of [devicesQueryKey, devicesWaitingQueryKey, botsQueryKey])
            void queryClient.invalidateQueries({ queryKey: key });
        } else if (event.kind === "notify" && isInAppRoute(event.route) && !pageAttended()) {
          const title = typeof event.title === "string" ? event.title : "";
          useTeamUiStore.getState().setPendingNotice({ title, route: event.route });
        }
      }),
    [queryClient],
  );

  useEffect(() => {
    if (lastDevice.current !== undefined && lastDevice.current !== deviceId)
      void queryClient.invalidateQueries({ queryKey: devicesQueryKey });
    lastDevice.current = deviceId;
  }, [deviceId, queryClient]);

  if (!consents.length) return null;
  return (
    <div className="consent-stack">
      {consents.map((c) => (
        <ConsentCard key={c.task_id} consent={c} />
      ))}
    </div>
  );
}
