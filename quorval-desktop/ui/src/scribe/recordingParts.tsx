import { useQueryClient } from "@tanstack/react-query";
import { useEffect, useRef, useState } from "react";
import { isRecording, unsyncedText, useScribeStore } from "./scribeStore";
import { reconnectSentence } from "../api/errors";
import "./scribe.css";
import { formatWhen } from "../ui/format";

/** Minutes and seconds, each at least two digits. */
export function formatElapsed(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  return `${String(Math.floor(s / 60)).padStart(2, "0")}:${String(s % 60).padStart(2, "0")}`;
}

/** Bars lit for a level: speech rarely peaks near 1, so the scale saturates early. */
export function litBars(level: number, bars: number): number {
  return Math.round(Math.min(1, Math.max(0, level) * 2.6) * bars);
}

export function LevelMeter({ label, level }: { label: "Doctor" | "Patient"; level: number }) {
  const lit = litBars(level, 14);
  return (
    <div className={`scribe-meter ${label === "Doctor" ? "doctor" : "patient"}`} role="meter" aria-label={label} aria-valuemin={0} aria-valuemax={14} aria-valuenow={lit}>
      <span className="scribe-meter-label">{label}</span>
      <span className="scribe-meter-bars" aria-hidden>
        {Array.from({ length: 14 }, (_, i) => (
          <span key={i} className={i < lit ? "lit" : undefined} style={{ height: `${4 + (i % 5) * 2.5}px` }} />
        ))}
      </span>
    </div>
  );
}

export interface RecordSummary {
  title?: string | null;
  patientName?: string | null;
  createdAt?: string | null;
}

function createdText(createdAt: string | null | undefined): string {
  if (!createdAt) return "";
  return formatWhen(createdAt, "moment") || createdAt;
}

/**
 * The consultation screen's header while recording, and its Resume button for an open
 * consultation that is not recording. `record` is the loaded consultation, when there is one.
 */
export function RecordingHeader({ record, consultationId }: { record?: RecordSummary | null; consultationId?: string | null }) {
  const queryClient = useQueryClient();
  const status = useScribeStore((s) => s.status);
  const elapsed = useScribeStore((s) => s.elapsed);
  const levels = useScribeStore((s) => s.levels);
  const mode = useScribeStore((s) => s.mode);
  const unsynced = useScribeStore((s) => s.unsynced);
  const syncFailing = useScribeStore((s) => s.syncFailing);
  const [confirmEnd, setConfirmEnd] = useState(false);
  const recording = isRecording(status);
  const end = () => {
    setConfirmEnd(false);
    void useScribeStore.getState().stop(queryClient);
  };
  const created = createdText(record?.createdAt);
  const under = record
    ? [record.patientName, created].filter(Boolean).join(" · ")
    : "Live transcription with speaker separation, saved as you speak.";

  return (
    <header className="scribe-header">
      <div>
        <p className="eyebrow">
          {recording ? (
            <>
              <span className="scribe-dot pulsing" aria-hidden /> Recording
            </>
          ) : (
            "Clinical record"
          )}
        </p>
        <h1 className="display">{record?.title || "Recording consultation"}</h1>
        {under && <p className="muted">{under}</p>}
      </div>
      <div className="scribe-header-controls">
        {recording ? (
          <>
            <span className="scribe-dot pulsing" aria-hidden />
            <span className="scribe-elapsed" aria-label="Elapsed time">
              {formatElapsed(elapsed)}
            </span>
            <LevelMeter label="Doctor" level={levels.mic} />
            {mode === "virtual" && <LevelMeter label="Patient" level={levels.far} />}
            {confirmEnd && unsynced > 0 ? (
              <span className="scribe-end-confirm" role="alert">
                {unsyncedText(unsynced)}{" "}
                <button type="button" className="btn danger small" onClick={end}>
                  End anyway
                </button>{" "}
                <button type="button" className="btn ghost small" onClick={() => setConfirmEnd(false)}>
                  Keep recording
                </button>
              </span>
            ) : (
              // Lines still on their way are named before the recording ends.
              <button type="button" className="btn danger" onClick={() => (unsynced > 0 ? setConfirmEnd(true) : end())}>
                End
              </button>
            )}
          </>
        ) : (
          consultationId && <ResumeButton consultationId={consultationId} />
        )}
      </div>
      {unsynced > 0 && (syncFailing || !recording) && !confirmEnd && (
        <p className="small warn-text" role="status">
          {unsyncedText(unsynced)}
        </p>
      )}
    </header>
  );
}

/** Starts recording again into a saved consultation. */
export function ResumeButton({ consultationId }: { consultationId: string }) {
  const [resuming, setResuming] = useState(false);
  return (
    <button
      type="button"
      className="btn secondary"
      title="Continue recording this consultation"
      disabled={resuming}
      onClick={() => {
        setResuming(true);
        void useScribeStore
          .getState()
          .start({ resumeId: consultationId })
          .finally(() => setResuming(false));
      }}
    >
      {resuming ? "Connecting…" : "Resume"}
    </button>
  );
}

export function ReconnectBanner() {
  const status = useScribeStore((s) => s.status);
  const detail = useScribeStore((s) => s.statusDetail);
  if (status !== "reconnecting") return null;
  return (
    <div className="scribe-banner" role="status">
      {`⚠ Reconnecting to transcription — audio is still captured and buffered; nothing is lost. ${reconnectSentence(detail)}`}
    </div>
  );
}

function speakerClass(speaker: string): string {
  return speaker === "Doctor" ? "doctor" : speaker === "Patient" ? "patient" : "other";
}

export function LiveTranscript() {
  const finals = useScribeStore((s) => s.finals);
  const interims = useScribeStore((s) => s.interims);
  const list = useRef<HTMLDivElement>(null);
  const interimLines = Object.entries(interims).sort(([a], [b]) => Number(a) - Number(b));
  const count = finals.length + interimLines.length;

  useEffect(() => {
    const el = list.current;
    if (el && typeof el.scrollTo === "function") el.scrollTo({ top: el.scrollHeight, behavior: "smooth" });
  }, [finals.length, interimLines.length]);

  return (
    <section className="scribe-transcript" aria-label="Consultation transcript">
      <header className="scribe-transcript-head">
        <h2>Consultation transcript</h2>
        <span className="muted small">{`${finals.length} captured lines`}</span>
        <span className="badge live">Live</span>
      </header>
      <div className="scribe-transcript-lines" ref={list}>
        {count === 0 && <p className="muted">Listening…</p>}
        {finals.map((l) => (
          <p key={l.id} className="scribe-line">
            <span className={`scribe-speaker ${speakerClass(l.speaker)}`}>{l.speaker}</span> <span>{l.text}</span>
          </p>
        ))}
        {interimLines.map(([track, l]) => (
          <p key={`interim-${track}`} className="scribe-line interim">
            <span className={`scribe-speaker ${speakerClass(l.speaker)}`}>{l.speaker}</span> <em>{l.text}</em>
          </p>
        ))}
      </div>
    </section>
  );
}
