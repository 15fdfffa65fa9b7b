import { useCallback, useEffect, useRef, useState } from "react";
import { Link } from "react-router";
import { errorMessage } from "../api/errors";
import { invokeCommand, isDesktopRuntime } from "../platform/desktop";
import { useSessionStore } from "../state/sessionStore";
import { useDeviceWorkStore } from "./deviceWorkStore";
import { deviceName, useDeviceList } from "./devices";
import { capabilityLabel, presentStatus, startTimeText, taskKindLabel } from "./presentation";
import { turnDeviceWorkOn } from "./registration";
import "./device.css";
import { Dialog } from "../ui/Dialog";

type Action = "setup" | "pause" | "resume" | "sites" | "stop" | "share" | `unshare:${string}`;

export async function openChromeSiteSettings(): Promise<void> {
  if (!isDesktopRuntime()) throw new Error("Open the Quorval desktop app to manage the websites Chrome may use.");
  await invokeCommand("chrome_extension_open_settings");
}

function DevicePanel({ onClose, chip }: { onClose(): void; chip: React.RefObject<HTMLButtonElement | null> }) {
  const store = useDeviceWorkStore();
  const status = store.status!;
  const user = useSessionStore((s) => s.user);
  const devices = useDeviceList();
  const presentation = presentStatus(status);
  const [running, setRunning] = useState<Action | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [confirmStop, setConfirmStop] = useState(false);
  const panel = useRef<HTMLDivElement>(null);
  const confirmRef = useRef(confirmStop);
  confirmRef.current = confirmStop;

  useEffect(() => {
    const onDown = (e: MouseEvent) => {
      const t = e.target as Node;
      if (!panel.current?.contains(t) && !chip.current?.contains(t)) onClose();
    };
    document.addEventListener("mousedown", onDown);
    return () => {
      document.removeEventListener("mousedown", onDown);
    };
  }, [onClose, chip]);

  const run = async (action: Action, fallback: string, body: () => Promise<unknown>) => {
    if (running) return;
    setRunning(action);
    setError(null);
    try {
      await body();
      return true;
    } catch (e) {
      setError(errorMessage(e, fallback));
      return false;
    } finally {
      setRunning(null);
    }
  };

  const queue = status.queue > 0 ? status.queue : 0;
  const signedOut = status.state === "signed_out";
  const paused = status.state === "paused" || status.paused;

  return (
    <Dialog modal={false} label="This computer" onClose={() => (confirmRef.current ? setConfirmStop(false) : onClose())} cardRef={panel} className="device-panel card">
      <div className="row spread">
        <div className="stack tight device-panel-name">
          <strong>{deviceName(devices.data, status.device_id)}</strong>
          <span className={`muted small tone-${presentation.tone}`}>{`${presentation.label} · ${presentation.detail}`}</span>
        </div>
        <button className="btn ghost small" onClick={onClose}>
          Close
        </button>
      </div>
      {signedOut ? (
        <div className="stack">
          <p>Teammates can work on this computer — in your Chrome and apps — while Quorval is running here.</p>
          {/* Why device work is off, when the program knows (a credential of another service, no keyring). */}
          {status.last_error && <p className="muted small">{status.last_error}</p>}
          <button
            className="btn primary"
            disabled={running !== null}
            onClick={() => void run("setup", "This computer could not be set up. Try again.", () => turnDeviceWorkOn(user!))}
          >
            {running === "setup" ? "Setting up…" : "Set up this computer"}
          </button>
        </div>
      ) : (
        <>
          <section className="stack tight">
            <h3 className="section-title">Working now</h3>
            {status.running.length === 0 ? (
              <p className="muted">{"Nothing running" + (queue ? ` · ${queue} waiting` : "") + "."}</p>
            ) : (
              <ul className="plain-list">
                {status.running.map((t) => (
                  <li key={t.task_id}>
                    {`${t.bot_name || "A teammate"} · ${taskKindLabel(t.kind)}`}
                    {startTimeText(t.started_at) && <span className="muted small">{" " + startTimeText(t.started_at)}</span>}
                  </li>
                ))}
                {queue > 0 && <li className="muted">{`${queue} more waiting`}</li>}
              </ul>
            )}
          </section>
          <section className="stack tight">
            <h3 className="section-title">Can do here</h3>
            {status.capabilities.length ? (
              <ul className="plain-list">
                {status.capabilities.map((c) => (
                  <li key={c}>{capabilityLabel(c)}</li>
                ))}
              </ul>
            ) : (
              <p className="muted">Nothing yet — connect Chrome or share a folder.</p>
            )}
            {status.extension === "needs_chrome" && (
              <p className="muted">Open Chrome with the Quorval extension so teammates can work on websites.</p>
            )}
          </section>
          <section className="stack tight">
            <h3 className="section-title">Shared folders</h3>
            <ul className="plain-list">
              {status.folder_grants.map((g) => (
                <li key={g.id} className="row spread">
                  <span>{g.name}</span>
                  <button
                    className="btn ghost small"
                    aria-label={"Stop sharing " + g.name}
                    disabled={running !== null}
                    onClick={() =>
                      void run(`unshare:${g.id}`, "The folder could not be removed. Try again.", () => store.revokeFolder(g.id))
                    }
                  >
                    ×
                  </button>
                </li>
              ))}
            </ul>
            <button
              className="btn secondary small"
              disabled={running !== null}
              onClick={() => void run("share", "The folder could not be shared. Try again.", () => store.grantFolder())}
            >
              Share a folder…
            </button>
          </section>
          {confirmStop ? (
            <div className="confirm card" role="group" aria-label="Stop all work">
              <strong>Stop all work on this computer?</strong>
              <p className="muted">Everything running stops where it is and this computer stays paused until you resume.</p>
              <div className="row">
                <button className="btn ghost small" disabled={running !== null} onClick={() => setConfirmStop(false)}>
                  Keep working
                </button>
                <button
                  className="btn danger small"
                  disabled={running !== null}
                  onClick={() =>
                    void run("stop", "Could not stop the work. Use Emergency stop in the menu bar.", () => store.emergencyStop()).then(
                      (ok) => ok && setConfirmStop(false),
                    )
                  }
                >
                  {running === "stop" ? "Stopping…" : "Stop everything"}
                </button>
              </div>
            </div>
          ) : (
            <div className="row wrap">
              {paused ? (
                <button className="btn small" disabled={running !== null} onClick={() => void run("resume", "Could not resume. Try again.", () => store.resume())}>
                  Resume
                </button>
              ) : (
                <button className="btn small" disabled={running !== null} onClick={() => void run("pause", "Could not pause. Try again.", () => store.pause())}>
                  Pause
                </button>
              )}
              {status.extension === "connected" && (
                <button
                  className="btn small"
                  disabled={running !== null}
                  onClick={() => void run("sites", "Chrome's settings could not be opened.", openChromeSiteSettings)}
                >
                  Approve sites
                </button>
              )}
              <button className="btn danger small" disabled={running !== null} onClick={() => setConfirmStop(true)}>
                Stop all
              </button>
            </div>
          )}
        </>
      )}
      {error && <p className="error-box">{error}</p>}
      <Link className="link-button" to="/settings?tab=device" onClick={onClose}>
        Settings for this computer
      </Link>
    </Dialog>
  );
}

/** This computer's device work in the team workspace rail. */
/** `compact`: in a closed rail, the state's dot alone; its words are its name and its tooltip. */
export function DeviceChip({ compact = false }: { compact?: boolean }) {
  const status = useDeviceWorkStore((s) => s.status);
  const connect = useDeviceWorkStore((s) => s.connect);
  // The chip shows this computer's own state; the list is re-read every 20 s only while its panel is open.
  const devices = useDeviceList({ reread: false });
  const [open, setOpen] = useState(false);
  const chip = useRef<HTMLButtonElement>(null);
  const close = useCallback(() => setOpen(false), []);

  useEffect(() => connect(), [connect]);

  if (!devices.data || !status)
    return compact ? (
      <div className="device-chip plain compact" role="status" title="Works while Quorval is open on this computer">
        <span className="dot" aria-hidden />
        <span className="sr-only">Works while Quorval is open</span>
      </div>
    ) : (
      <div className="device-chip plain" role="status" title="Works while Quorval is open on this computer">
        Works while Quorval is open
      </div>
    );
  const p = presentStatus(status);
  return (
    <div className="device-chip-wrap">
      <button
        ref={chip}
        className={`device-chip tone-${p.tone}${compact ? " compact" : ""}`}
        aria-expanded={open}
        title={compact ? `This computer: ${p.label}. ${p.detail}` : undefined}
        onClick={() => setOpen((o) => !o)}
      >
        <span className="dot" aria-hidden />
        {/* Named by what it shows, so a person who says or searches for the shown words finds it. */}
        <span className={compact ? "sr-only" : "stack tight"}>
          <span>
            <span className="sr-only">This computer: </span>
            {p.label}
          </span>
          <span className="muted small">{p.detail}</span>
        </span>
      </button>
      {open && <DevicePanel onClose={close} chip={chip} />}
    </div>
  );
}
