import { useCallback, useEffect, useRef, useState } from "react";
import { versionLabel } from "../ui/labels";
import { platform } from "../platform/platform";
import { checkEveryMs, checkedText, focusCheckAfterMs, packageManaged, percent, useUpdateStore } from "./updateStore";
import "./updates.css";
import { pageSet } from "../ui/stores";

// Per page: a version found again by a later check is not announced twice.
const announced = pageSet<string>();

export function resetAnnouncementsForTests(): void {
  announced.clear();
}

/** Periodic checks, checks on focus after a quiet minute, and one notice per found version. */
export function useUpdateSchedule(): void {
  const lastAttempt = useRef(0);
  const status = useUpdateStore((s) => s.status);
  const found = useUpdateStore((s) => s.info?.version ?? null);

  useEffect(() => {
    const store = useUpdateStore.getState();
    lastAttempt.current = Date.now();
    void store.init();
    const timer = setInterval(() => {
      lastAttempt.current = Date.now();
      void useUpdateStore.getState().check();
    }, checkEveryMs);
    const onAttention = () => {
      if (document.visibilityState !== "visible") return;
      if (Date.now() - lastAttempt.current < focusCheckAfterMs) return;
      lastAttempt.current = Date.now();
      void useUpdateStore.getState().check();
    };
    window.addEventListener("focus", onAttention);
    document.addEventListener("visibilitychange", onAttention);
    return () => {
      clearInterval(timer);
      window.removeEventListener("focus", onAttention);
      document.removeEventListener("visibilitychange", onAttention);
    };
  }, []);

  useEffect(() => {
    if (status !== "available" || !found || announced.has(found)) return;
    announced.add(found);
    void platform()
      .notify("Update available", `Quorval v${found} is ready to install.`)
      .catch(() => undefined);
  }, [status, found]);
}

/** The time for text that only a hint shows: read again when the pointer or the keyboard focus comes
 *  to the control, so no clock wakes the page for a label nobody is looking at. */
function useTimeOnAttention(): [number, () => void] {
  const [now, setNow] = useState(() => Date.now());
  return [now, useCallback(() => setNow(Date.now()), [])];
}

function Icon({ children }: { children: string }) {
  return <span aria-hidden>{children}</span>;
}

export function UpdateControl({ collapsed = false }: { collapsed?: boolean }) {
  useUpdateSchedule();
  const { status, info, progress, version, lastChecked, error, checkError } = useUpdateStore();
  const check = useUpdateStore((s) => s.check);
  const install = useUpdateStore((s) => s.downloadAndInstall);
  const relaunch = useUpdateStore((s) => s.relaunch);
  const [now, lookAgain] = useTimeOnAttention();
  const pct = percent(progress);

  if (status === "idle" || status === "checking") {
    const checking = status === "checking";
    const when = checkError ? (checkError === packageManaged ? checkError : `check failed: ${checkError}`) : checkedText(lastChecked, now);
    const state = checking ? "checking…" : checkError === packageManaged ? "system package" : checkError ? "check failed" : "up to date";
    if (collapsed)
      return (
        <div className="update-control collapsed" data-testid="update-control">
          <button
            className="sidebar-button"
            disabled={checking}
            title={(version ? `Quorval ${versionLabel(version)} · ` : "") + "Check for updates"}
            onClick={() => void check()}
          >
            <Icon>↻</Icon>
            <span className="sr-only">Check for updates</span>
          </button>
        </div>
      );
    return (
      <div
        className="update-control"
        data-testid="update-control"
        title={`Quorval ${versionLabel(version)} · ${when}`}
        onMouseEnter={lookAgain}
        onFocus={lookAgain}
      >
        <div className="row spread">
          <span className="muted small">{versionLabel(version)}</span>
          <span className="muted small">{state}</span>
        </div>
        {checkError && !checking && (
          <span className="muted small" role="status">
            {checkError}
          </span>
        )}
        <button className="btn ghost small wide" disabled={checking} onClick={() => void check()}>
          Check for updates
        </button>
      </div>
    );
  }

  const act = status === "ready" ? relaunch : install;
  if (collapsed) {
    const label =
      status === "available"
        ? `Update to v${info?.version ?? "new"}`
        : status === "downloading"
          ? `Downloading… ${pct}%`
          : status === "ready"
            ? "Restart to update"
            : "Update needs attention";
    return (
      <div className="update-control collapsed" data-testid="update-control">
        <button className="sidebar-button update" disabled={status === "downloading"} onClick={() => void act()} title={label}>
          {label}
        </button>
      </div>
    );
  }
  return (
    <div className={`update-control update-card card status-${status}`} data-testid="update-control" role="status">
      {status === "available" && (
        <>
          <strong>A new version is here ✨</strong>
          <span className="muted small">{info?.version ? `v${info.version} is ready to install` : "Ready to install"}</span>
          <button className="btn primary small" onClick={() => void install()}>
            <Icon>↓</Icon>
            {" Update now"}
          </button>
        </>
      )}
      {status === "downloading" && (
        <>
          <strong>Getting the update…</strong>
          <span className="muted small">{`${pct}%`}</span>
          <div className="progress" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={pct}>
            <div className="progress-fill" style={{ width: `${pct}%` }} />
          </div>
        </>
      )}
      {status === "ready" && (
        <>
          <strong>All set — restart to finish</strong>
          <span className="muted small">Takes just a moment</span>
          <button className="btn primary small" onClick={() => void relaunch()}>
            <Icon>↻</Icon>
            {" Restart now"}
          </button>
        </>
      )}
      {status === "error" && (
        <>
          <strong>Update didn’t finish</strong>
          <span className="muted small">{error || "Something interrupted the install"}</span>
          <button className="btn small" onClick={() => void install()}>
            <Icon>↻</Icon>
            {" Try again"}
          </button>
        </>
      )}
    </div>
  );
}

/** The sign-in screen's corner notice of a found or finished update. */
export function UpdatePill() {
  const { status, info, progress } = useUpdateStore();
  const init = useUpdateStore((s) => s.init);
  const install = useUpdateStore((s) => s.downloadAndInstall);
  const relaunch = useUpdateStore((s) => s.relaunch);
  useEffect(() => {
    void init();
  }, [init]);

  if (status === "available")
    return (
      <span className="update-pill" data-testid="update-pill">
        Update available
        <button className="btn primary small" onClick={() => void install()}>
          <Icon>↓</Icon>
          {" Get it"}
        </button>
      </span>
    );
  if (status === "downloading")
    return (
      <span className="update-pill" data-testid="update-pill">
        {`Downloading… ${percent(progress)}%`}
      </span>
    );
  if (status === "ready")
    return (
      <span className="update-pill" data-testid="update-pill">
        {"Update ready" + (info?.version ? ` · v${info.version}` : "")}
        <button className="btn primary small" onClick={() => void relaunch()}>
          Restart
        </button>
      </span>
    );
  return null;
}
