import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useEffect, useState, type FormEvent } from "react";
import { errorMessage } from "../api/errors";
import type { WorkerPreferences } from "../platform/worker";
import { useSessionStore } from "../state/sessionStore";
import { Switch } from "../ui/Switch";
import { useDeviceWorkStore } from "./deviceWorkStore";
import { deviceName, deviceNameLimit, useDeviceList, useRenameDevice } from "./devices";
import { presentStatus } from "./presentation";
import { readTurnOffFlag, turnDeviceWorkOff, turnDeviceWorkOn } from "./registration";
import "./device.css";

export const turnOffFlagQueryKey = (userId: string | undefined) => ["device-work-off", userId ?? ""];

/** The user's own choice to keep device work off on this computer, as last read. */
export function useTurnOffFlag() {
  const userId = useSessionStore((s) => s.user?.id);
  return useQuery({
    queryKey: turnOffFlagQueryKey(userId),
    queryFn: () => readTurnOffFlag(userId!),
    enabled: !!userId,
    staleTime: Infinity,
  });
}

/** Whether the "This computer" settings tab has anything to show. */
export function useDeviceTabAvailable(): boolean {
  const devices = useDeviceList();
  const status = useDeviceWorkStore((s) => s.status);
  const connect = useDeviceWorkStore((s) => s.connect);
  const flag = useTurnOffFlag();
  useEffect(() => connect(), [connect]);
  if (!devices.data || !status) return false;
  return status.state !== "signed_out" || flag.data === true;
}

function RenameForm({ deviceId, current }: { deviceId: string; current: string }) {
  const rename = useRenameDevice();
  const [name, setName] = useState(current);
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState<{ kind: "ok" | "error"; text: string } | null>(null);
  useEffect(() => setName(current), [current]);
  const trimmed = name.trim();
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (!trimmed) {
      setMessage({ kind: "error", text: "Give this computer a name your team will recognise." });
      return;
    }
    setBusy(true);
    setMessage(null);
    try {
      await rename(deviceId, trimmed);
      setMessage({ kind: "ok", text: "Saved." });
    } catch (error) {
      setMessage({ kind: "error", text: errorMessage(error, "The name could not be saved. Try again.") });
    } finally {
      setBusy(false);
    }
  };
  return (
    <form className="stack tight" onSubmit={(e) => void submit(e)}>
      <label className="field">
        <span>Computer name</span>
        <input value={name} maxLength={deviceNameLimit} onChange={(e) => setName(e.target.value)} />
      </label>
      <p className="muted small">Shown to you when a teammate waits for this computer.</p>
      <div className="row">
        <button className="btn primary small" type="submit" disabled={busy || trimmed === current}>
          Save
        </button>
        {message && <span className={message.kind === "ok" ? "ok-text" : "error-text"}>{message.text}</span>}
      </div>
    </form>
  );
}

export function DeviceSettingsTab() {
  const user = useSessionStore((s) => s.user);
  const store = useDeviceWorkStore();
  const status = store.status;
  const devices = useDeviceList();
  const queryClient = useQueryClient();
  const [sendingPrefs, setSendingPrefs] = useState(false);
  const [prefsError, setPrefsError] = useState<string | null>(null);
  const [folderError, setFolderError] = useState<string | null>(null);
  const [confirmSignOut, setConfirmSignOut] = useState(false);
  const [busy, setBusy] = useState<"on" | "off" | null>(null);
  const [accountError, setAccountError] = useState<string | null>(null);

  if (!status || !user) return null;
  const rereadFlag = () => queryClient.invalidateQueries({ queryKey: turnOffFlagQueryKey(user.id) });

  const change = async (patch: Partial<WorkerPreferences>) => {
    setSendingPrefs(true);
    setPrefsError(null);
    try {
      await store.setPreferences(patch);
    } catch (error) {
      setPrefsError(errorMessage(error, "The setting could not be changed. Try again."));
    } finally {
      setSendingPrefs(false);
    }
  };

  const account = async (which: "on" | "off") => {
    setBusy(which);
    setAccountError(null);
    try {
      if (which === "on") await turnDeviceWorkOn(user);
      else await turnDeviceWorkOff(user);
      setConfirmSignOut(false);
    } catch (error) {
      setAccountError(
        errorMessage(error, which === "on" ? "This computer could not be set up. Try again." : "This computer could not be signed out. Try again."),
      );
    } finally {
      setBusy(null);
      await rereadFlag();
    }
  };

  const folder = async (op: () => Promise<unknown>, fallback: string) => {
    setFolderError(null);
    try {
      await op();
    } catch (error) {
      setFolderError(errorMessage(error, fallback));
    }
  };

  if (status.state === "signed_out") {
    return (
      <section className="stack settings-section">
        <h3 className="section-title">Device work is off on this computer</h3>
        <p className="muted">Teammates don’t work here. Their work runs on your other computers, or waits for one.</p>
        <div>
          <button className="btn primary" disabled={busy !== null} onClick={() => void account("on")}>
            {busy === "on" ? "Setting up…" : "Turn on device work"}
          </button>
        </div>
        {accountError && <p className="error-box">{accountError}</p>}
      </section>
    );
  }

  const p = presentStatus(status);
  const prefs = status.preferences;
  const name = deviceName(devices.data, status.device_id);
  return (
    <div className="stack">
      <section className="stack settings-section">
        <strong className="device-name">{name}</strong>
        <span className={`muted tone-${p.tone}`}>{`${p.label} · ${p.detail}`}</span>
        {status.device_id && <RenameForm deviceId={status.device_id} current={name === "This computer" ? "" : name} />}
      </section>
      <section className="stack settings-section">
        <h3 className="section-title">While teammates work</h3>
        <Switch
          label="Keep working in the background"
          hint="Closing the window leaves Quorval in the menu bar, so teammates carry on."
          checked={prefs.background_mode}
          disabled={sendingPrefs}
          onChange={(v) => void change({ background_mode: v })}
        />
        <Switch
          label="Open Quorval when this computer starts"
          hint="Queued work starts without you opening the app first."
          checked={prefs.autostart}
          disabled={sendingPrefs}
          onChange={(v) => void change({ autostart: v })}
        />
        <Switch
          label="Keep this computer awake while working"
          hint="Stops it sleeping mid-task. It can sleep again as soon as the work is done."
          checked={prefs.keep_awake}
          disabled={sendingPrefs}
          onChange={(v) => void change({ keep_awake: v })}
        />
      </section>
      <section className="stack settings-section">
        <h3 className="section-title">Notifications</h3>
        <Switch
          label="Notify me"
          hint="When a teammate needs you, finishes, or cannot carry on."
          checked={prefs.notifications}
          disabled={sendingPrefs}
          onChange={(v) => void change(v ? { notifications: true } : { notifications: false, notification_details: false })}
        />
        <Switch
          label="Show details"
          hint="Adds what the work is about. Off, a notification names only the teammate — nothing about a patient reaches your lock screen."
          checked={prefs.notifications && prefs.notification_details}
          disabled={sendingPrefs || !prefs.notifications}
          onChange={(v) => void change({ notification_details: v })}
        />
        {prefsError && <p className="error-box">{prefsError}</p>}
      </section>
      <section className="stack settings-section">
        <h3 className="section-title">Shared folders</h3>
        <p className="muted">Teammates can read documents only inside folders you share here, and only on this computer.</p>
        {status.folder_grants.length ? (
          <ul className="plain-list">
            {status.folder_grants.map((g) => (
              <li key={g.id} className="row spread">
                <span>{g.name}</span>
                <button
                  className="btn ghost small"
                  aria-label={"Stop sharing " + g.name}
                  onClick={() => void folder(() => store.revokeFolder(g.id), "The folder could not be removed. Try again.")}
                >
                  Remove
                </button>
              </li>
            ))}
          </ul>
        ) : (
          <p className="muted">No folders shared. Teammates cannot open files on this computer.</p>
        )}
        <div>
          <button className="btn secondary small" onClick={() => void folder(() => store.grantFolder(), "The folder could not be shared. Try again.")}>
            Add folder
          </button>
        </div>
        {folderError && <p className="error-box">{folderError}</p>}
      </section>
      <section className="stack settings-section">
        <h3 className="section-title">Sign out this computer</h3>
        <p className="muted">
          Teammates stop working here. Work meant for this computer waits for another of yours, or moves to the cloud if your clinic allows it.
        </p>
        {confirmSignOut ? (
          <div className="confirm card" role="group" aria-label="Sign out this computer">
            <strong>Sign this computer out of device work?</strong>
            <div className="row">
              <button className="btn danger small" disabled={busy !== null} onClick={() => void account("off")}>
                Sign out this computer
              </button>
              <button className="btn ghost small" disabled={busy !== null} onClick={() => setConfirmSignOut(false)}>
                Keep it signed in
              </button>
            </div>
          </div>
        ) : (
          <div>
            <button className="btn secondary small" onClick={() => setConfirmSignOut(true)}>
              Sign out this computer
            </button>
          </div>
        )}
        {accountError && <p className="error-box">{accountError}</p>}
      </section>
    </div>
  );
}
