import { useEffect, useRef, useState } from "react";
import { platform } from "../platform/platform";
import { onDragMouseDown } from "../ui/dragRegion";
import {
  mmss,
  parseRecordingStatus,
  stepSentence,
  teachRecorder,
  teachRecordingEvent,
  teachReviewEvent,
  type TeachRecordingStatus,
} from "./teachRecorder";
import "./teach.css";
import { Button } from "../ui/Button";

export const noticeMs = 3000;
export const discardArmMs = 3000;

/** The message line of the HUD, or null when it has nothing to say beyond a notice. */
export function hudMessage(status: TeachRecordingStatus | null, error: string): string | null {
  if (error) return error;
  if (!status) return null;
  if (status.state === "interrupted") return status.message ?? "The recording was interrupted. Nothing was kept.";
  if (status.state !== "recording" && status.state !== "paused") {
    if (status.reason === "time_limit") return `Stopped at ${mmss(status.max_duration_ms)} — review what was recorded.`;
    if (status.reason === "limit") return "The recording is full — review what was recorded.";
    return "Recording stopped — review what was recorded.";
  }
  return null;
}

export function hudLabel(status: TeachRecordingStatus | null): string {
  if (!status) return "Learning";
  if (status.state === "paused") return "Paused";
  if (status.state === "interrupted") return "Interrupted";
  if (status.state === "recording") return "Learning";
  return "Stopped";
}

/** The "Quorval is learning" panel that floats over Chrome while a recording runs. */
export function TeachHud() {
  const [status, setStatus] = useState<TeachRecordingStatus | null>(null);
  const [error, setError] = useState("");
  const [notice, setNotice] = useState("");
  const [noteOpen, setNoteOpen] = useState(false);
  const [note, setNote] = useState("");
  const [armed, setArmed] = useState(false);
  const [busy, setBusy] = useState(false);
  const arrived = useRef(false);

  useEffect(() => {
    const html = document.documentElement.style;
    const body = document.body.style;
    html.background = "transparent";
    body.background = "transparent";
  }, []);

  useEffect(() => {
    let unlisten: (() => void) | undefined;
    let gone = false;
    const p = platform();
    p.events
      .listen(teachRecordingEvent, (payload) => {
        const next = parseRecordingStatus(payload);
        if (!next) return;
        arrived.current = true;
        if (next.state === "ended") {
          setStatus(null);
          void p.teachHud.hide().catch(() => undefined);
        } else setStatus(next);
      })
      .then((u) => (gone ? u() : (unlisten = u)))
      .catch(() => undefined);
    teachRecorder
      .status()
      .then((s) => {
        if (!gone && !arrived.current && s.desktop) setStatus(s.desktop);
      })
      .catch(() => undefined);
    return () => {
      gone = true;
      unlisten?.();
    };
  }, []);

  useEffect(() => {
    if (!notice) return;
    const timer = setTimeout(() => setNotice(""), noticeMs);
    return () => clearTimeout(timer);
  }, [notice]);

  useEffect(() => {
    if (!armed) return;
    const timer = setTimeout(() => setArmed(false), discardArmMs);
    return () => clearTimeout(timer);
  }, [armed]);

  const live = status?.state === "recording" || status?.state === "paused";
  const interrupted = status?.state === "interrupted";

  const run = async (op: () => Promise<void>) => {
    setBusy(true);
    try {
      await op();
      setError("");
    } catch (e) {
      setError(e instanceof Error ? e.message : "Chrome did not respond.");
    } finally {
      setBusy(false);
    }
  };

  const togglePause = () =>
    run(async () => {
      const state = status?.state === "paused" ? await teachRecorder.resume() : await teachRecorder.pause();
      if (state === "paused" || state === "recording") setStatus((s) => (s ? { ...s, state } : s));
    });

  const alwaysSame = () =>
    run(async () => {
      await teachRecorder.alwaysTheSame();
      setNotice("The last typed value will be the same every time.");
    });

  const sendNote = () =>
    run(async () => {
      const text = note.trim();
      if (!text) {
        setNoteOpen(false);
        return;
      }
      await teachRecorder.note(text);
      setNote("");
      setNoteOpen(false);
      setNotice("Note added.");
    });

  const discard = () => {
    if (!armed) {
      setArmed(true);
      return;
    }
    setArmed(false);
    void run(async () => {
      await teachRecorder.discard();
      setStatus(null);
    });
  };

  const stop = async () => {
    setBusy(true);
    const p = platform();
    try {
      const trace = await teachRecorder.stop();
      await p.events.emit(teachReviewEvent, { trace });
      await p.focusMainWindow().catch(() => undefined);
      setStatus(null);
      setError("");
    } catch (e) {
      const text = e instanceof Error && e.message ? e.message : "The recording could not be collected.";
      setStatus((s) => (s ? { ...s, state: "interrupted", message: text } : s));
      setError(text);
    } finally {
      setBusy(false);
    }
  };

  const close = () => {
    setStatus(null);
    setError("");
    void platform()
      .teachHud.hide()
      .catch(() => undefined);
  };


  const message = hudMessage(status, error);
  const recent = [...(status?.recent ?? [])].reverse();
  const dot = status?.state === "paused" ? "hud-dot paused" : status?.state === "recording" ? "hud-dot recording" : "hud-dot";
  const remaining = status ? Math.max(0, status.max_duration_ms - status.elapsed_ms) : 0;

  return (
    <div className="widget teach-hud" data-mode="teach-hud" onMouseDown={onDragMouseDown}>
      <header className="hud-head">
        <span className={dot} aria-hidden />
        <strong className="hud-label">{hudLabel(status)}</strong>
        <span className="hud-time">{mmss(status?.elapsed_ms ?? 0)}</span>
        {status?.warning && live && <span className="hud-left">{mmss(remaining) + " left"}</span>}
        <span className="grow" />
        {live && (
          <Button variant="ghost" size="small" disabled={busy} onClick={() => void togglePause()}>
            {status?.state === "paused" ? "Resume" : "Pause"}
          </Button>
        )}
        <Button variant="ghost" size="small" onClick={() => void platform().focusMainWindow().catch(() => undefined)}>
          Open Quorval
        </Button>
      </header>
      <div className="hud-body">
        {noteOpen ? (
          <form
            className="stack tight"
            onSubmit={(e) => {
              e.preventDefault();
              void sendNote();
            }}
          >
            <label className="field">
              <span>Note for this step — no patient details</span>
              <textarea
                autoFocus
                value={note}
                maxLength={240}
                rows={2}
                onChange={(e) => setNote(e.target.value)}
                onKeyDown={(e) => {
                  if (e.key === "Escape") {
                    e.preventDefault();
                    setNoteOpen(false);
                  } else if (e.key === "Enter" && !e.shiftKey) {
                    e.preventDefault();
                    void sendNote();
                  }
                }}
              />
            </label>
            <div className="row">
              <button type="submit" className="btn primary small" disabled={busy}>
                Add note
              </button>
              <Button variant="ghost" size="small" onClick={() => setNoteOpen(false)}>
                Cancel
              </Button>
            </div>
          </form>
        ) : message ? (
          <p className={error || interrupted ? "hud-message error-text" : "hud-message"} role="status">
            {message}
          </p>
        ) : notice ? (
          <p className="hud-message ok-text" role="status">
            {notice}
          </p>
        ) : recent.length ? (
          <ol className="hud-steps plain-list">
            {recent.map((item, i) => {
              const s = stepSentence(item);
              return (
                <li key={i} className={i === 0 ? "hud-step newest" : "hud-step"}>
                  <span>{s.text}</span>
                  {s.badge && <span className="badge">{s.badge}</span>}
                </li>
              );
            })}
          </ol>
        ) : (
          <p className="muted">Work in Chrome as usual. Each step appears here; what you type stays in your browser.</p>
        )}
      </div>
      <footer className="hud-foot row">
        {interrupted ? (
          <Button variant="secondary" size="small" onClick={close}>
            Close
          </Button>
        ) : (
          (live || !status) && (
            <>
              <button
                type="button"
                className="btn ghost small"
                disabled={busy || !status?.recent.some((r) => r.type === "input")}
                onClick={() => void alwaysSame()}
              >
                Always the same
              </button>
              <Button variant="ghost" size="small" disabled={busy || !status} onClick={() => setNoteOpen(true)}>
                Note
              </Button>
              <button type="button" className="btn ghost small danger" disabled={busy || !status} onClick={discard}>
                {armed ? "Discard?" : "Discard"}
              </button>
              <Button variant="primary" size="small" disabled={busy || !status} onClick={() => void stop()}>
                Stop & review
              </Button>
            </>
          )
        )}
        {status && !live && !interrupted && (
          <Button variant="primary" size="small" disabled={busy} onClick={() => void stop()}>
            Stop & review
          </Button>
        )}
      </footer>
    </div>
  );
}
