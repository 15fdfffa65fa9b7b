import { useCallback, useEffect, useRef, useState } from "react";
import { isDesktopRuntime } from "../platform/desktop";
import {
  desktopErrorText,
  openExtensionWebsiteSettings,
  readExtensionStatus,
  type ExtensionStatus,
} from "./chromeConnection";
import "./chrome.css";
import { Button } from "../ui/Button";

export const readinessPollMs = 5000;

/** Readiness of the Quorval extension, where a skill or task works in the user's Chrome. */
export function ExtensionReadinessCard() {
  const [status, setStatus] = useState<ExtensionStatus | null>(null);
  const [error, setError] = useState("");
  const alive = useRef(true);
  const desktop = isDesktopRuntime();

  const read = useCallback(async () => {
    try {
      const next = await readExtensionStatus();
      if (!alive.current) return;
      setStatus(next);
      setError("");
    } catch (e) {
      if (alive.current) setError(desktopErrorText(e, "Could not read the Chrome extension's status."));
    }
  }, []);

  useEffect(() => {
    alive.current = true;
    void read();
    const timer = setInterval(() => {
      if (document.visibilityState === "visible") void read();
    }, readinessPollMs);
    const onVisible = () => {
      if (document.visibilityState === "visible") void read();
    };
    document.addEventListener("visibilitychange", onVisible);
    return () => {
      alive.current = false;
      clearInterval(timer);
      document.removeEventListener("visibilitychange", onVisible);
    };
  }, [read]);

  const title = status?.connected ? "Chrome is ready" : status?.detected ? "Quorval extension found" : "Connect your Chrome tabs";
  const openSettings = async () => {
    try {
      await openExtensionWebsiteSettings();
    } catch (e) {
      setError(desktopErrorText(e, "Cannot open Chrome extension settings"));
    }
  };

  return (
    <section className="card extension-readiness" aria-label={title}>
      <h3 className="section-title">{title}</h3>
      <p>{status ? status.message : "Looking for the installed Quorval extension…"}</p>
      <p className="muted small">Quorval detects and reconnects the extension automatically. Your task uses only the websites you allow.</p>
      <div className="row">
        {!status?.connected && (
          <Button variant="secondary" size="small" disabled={!desktop} onClick={() => void read()}>
            Check connection
          </Button>
        )}
        {status?.detected && status.candidate_count === 1 && (
          <Button variant="ghost" size="small" onClick={() => void openSettings()}>
            Website access
          </Button>
        )}
      </div>
      {error && (
        <p className="error-text small" role="alert">
          {error}
        </p>
      )}
    </section>
  );
}
