import { useEffect, useRef, useState } from "react";
import { errorMessage } from "../api/errors";
import {
  connectSessionChrome,
  defaultChromeMode,
  disconnectSessionChrome,
  readSessionChromeConnected,
  type ChromeMode,
} from "./chromeConnection";
import "./chrome.css";

export const connectionPollMs = 5000;

/** The connection line of a session's browser panel. */
export function SessionChromeControl({
  sessionId,
  running,
  mode = defaultChromeMode,
  compact = false,
  approvalsPending = false,
}: {
  sessionId: string;
  running: boolean;
  mode?: ChromeMode;
  compact?: boolean;
  approvalsPending?: boolean;
}) {
  const scope = `${sessionId}\u0000${mode}`;
  const [state, setState] = useState<{ scope: string; connected: boolean | null; changing: "connect" | "disconnect" | null; error: string }>({
    scope,
    connected: null,
    changing: null,
    error: "",
  });
  const scopeRef = useRef(scope);
  scopeRef.current = scope;
  // A new scope starts from nothing; late answers of the old one are dropped below.
  const current = state.scope === scope ? state : { scope, connected: null, changing: null, error: "" };

  useEffect(() => {
    setState({ scope, connected: null, changing: null, error: "" });
    let gone = false;
    const read = async () => {
      let connected = false;
      try {
        connected = await readSessionChromeConnected(sessionId);
      } catch {
        connected = false;
      }
      if (gone || scopeRef.current !== scope) return;
      setState((s) => (s.scope === scope && !s.changing ? { ...s, connected } : s));
    };
    void read();
    const timer = setInterval(() => void read(), connectionPollMs);
    return () => {
      gone = true;
      clearInterval(timer);
    };
  }, [scope, sessionId]);

  const blocked = running || approvalsPending;
  const disabled = current.changing !== null || current.connected === null || blocked;

  const change = async () => {
    const connecting = !current.connected;
    const mine = scope;
    setState({ ...current, changing: connecting ? "connect" : "disconnect", error: "" });
    try {
      if (connecting) await connectSessionChrome(sessionId, mode);
      else await disconnectSessionChrome(sessionId, mode);
      if (scopeRef.current !== mine) return;
      setState((s) => (s.scope === mine ? { ...s, connected: connecting, changing: null } : s));
    } catch (e) {
      if (scopeRef.current !== mine) return;
      const text = errorMessage(e, connecting ? "Could not connect Chrome." : "Could not disconnect Chrome.");
      setState((s) => (s.scope === mine ? { ...s, changing: null, error: text } : s));
    }
  };

  let line: string;
  if (current.changing === "disconnect") line = "Disconnecting…";
  else if (current.changing === "connect")
    line = mode === "extension_chrome" ? "Connecting through the extension…" : "Allow the connection in Chrome if it asks.";
  else if (current.connected === null) line = "Checking Chrome…";
  else line = current.connected ? "Chrome connected" : "Chrome disconnected";

  return (
    <div className={compact ? "chrome-control compact" : "chrome-control"} data-connected={current.connected ?? undefined}>
      <div className="row spread">
        <span className="chrome-control-line" role="status">
          <span className={current.connected ? "dot tone-ok" : "dot tone-muted"} aria-hidden />
          {line}
        </span>
        <button
          type="button"
          className="btn secondary small chrome-control-btn"
          disabled={disabled}
          title={blocked ? "Wait for the task and pending reviews to finish before changing the connection." : undefined}
          onClick={() => void change()}
        >
          {current.connected ? "Disconnect" : "Connect Chrome"}
        </button>
      </div>
      {blocked && !compact && (
        <p className="muted small">Wait for the task and pending reviews to finish before changing the connection.</p>
      )}
      {current.error && (
        <p className="error-text small" role="alert">
          {current.error}
        </p>
      )}
      {!compact && current.connected === false && !current.changing && (
        <p className="muted small">
          After connecting, continue this task. Your saved draft stays in this chat; insertion requires fresh source checks.
        </p>
      )}
    </div>
  );
}
