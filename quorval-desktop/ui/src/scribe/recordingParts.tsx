import { useQueryClient } from "@tanstack/react-query";
import { memo, useEffect, useRef, useState } from "react";
import { VirtualList } from "../ui/VirtualList";
import { CopyButton } from "../ui/CopyButton";
import { bufferedAudioText, farEndedText, isRecording, micSilentText, unsyncedText, useScribeStore } from "./scribeStore";
import { reconnectSentence } from "../api/errors";
import "./scribe.css";
import { formatMinutesSeconds, formatWhen, plural, pluralWord } from "../ui/format";
import { Button } from "../ui/Button";

/** Minutes and seconds, each at least two digits. */
export function formatElapsed(seconds: number): string {
  return formatMinutesSeconds(seconds, { padMinutes: true });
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
  const question = useScribeStore((s) => s.endQuestion);
  const recording = isRecording(status);
  const ending = status === "ending";
  const confirmEnd = recording && !ending && question !== null;
  const end = () => void useScribeStore.getState().stop(queryClient);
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
            {confirmEnd ? (
              // Audio the link has not taken yet, and lines still on their way, are named before the recording ends.
              <span className="scribe-end-confirm" role="alert">
                {[question.audioSeconds > 0 ? bufferedAudioText(question.audioSeconds) : "", unsynced > 0 ? unsyncedText(unsynced) : ""]
                  .filter(Boolean)
                  .join(" ")}{" "}
                <Button variant="danger" size="small" onClick={end}>
                  End anyway
                </Button>{" "}
                <Button variant="ghost" size="small" onClick={() => useScribeStore.getState().keepRecording()}>
                  Keep recording
                </Button>
              </span>
            ) : (
              // While the last results come in, End says so and cannot be pressed again.
              <Button variant="danger" disabled={ending} aria-busy={ending || undefined} onClick={() => void useScribeStore.getState().requestEnd(queryClient)}>
                {ending ? "Ending…" : "End"}
              </Button>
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
  // A recording still ending (or one under way elsewhere) must finish before another starts.
  const busy = useScribeStore((s) => s.status !== "idle" && s.status !== "error");
  return (
    <button
      type="button"
      className="btn secondary"
      title="Continue recording this consultation"
      disabled={resuming || busy}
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

export const reconnectingText = "⚠ Reconnecting to transcription — audio is still captured and buffered; nothing is lost.";
export const reconnectingLossText =
  "⚠ Reconnecting to transcription — the outage is longer than the 15 minutes the buffer holds; the oldest audio is being dropped.";

export function ReconnectBanner() {
  const status = useScribeStore((s) => s.status);
  const detail = useScribeStore((s) => s.statusDetail);
  const audioLost = useScribeStore((s) => s.audioLost);
  const micSilent = useScribeStore((s) => s.micSilent);
  const farEnded = useScribeStore((s) => s.farEnded);
  if (micSilent)
    return (
      <div className="scribe-banner" role="alert">
        {`⚠ ${micSilentText}`}
      </div>
    );
  if (farEnded && isRecording(status))
    return (
      <div className="scribe-banner" role="alert">
        {`⚠ ${farEndedText}`}
      </div>
    );
  if (status !== "reconnecting") return null;
  // The promise that nothing is lost is made only while it holds.
  return (
    <div className="scribe-banner" role="status">
      {`${audioLost ? reconnectingLossText : reconnectingText} ${reconnectSentence(detail)}`}
    </div>
  );
}

/**
 * The style of a speaker's label: the clinician and the patient, and in person the room's
 * speakers, odd and even numbers apart, so two voices never share a colour.
 */
export function speakerClass(speaker: string): string {
  if (speaker === "Doctor") return "doctor";
  if (speaker === "Patient") return "patient";
  const n = /^Speaker (\d+)$/.exec(speaker);
  if (n) return Number(n[1]) % 2 === 1 ? "room-a" : "room-b";
  return "other";
}

/**
 * Why the service refused a line, as a sentence: the stored reason is "status: message", and a
 * message that only repeats the status ("Request failed (422)") says nothing more.
 */
export function refusalSentence(reason: string): string {
  const m = /^(\d{3}): ([\s\S]*)$/.exec(reason.trim());
  const message = (m ? m[2] : reason).trim();
  if (!message || /^Request failed \(\d{3}\)$/.test(message) || /^HTTP \d{3}$/.test(message)) return "The service refused to save this line.";
  return `The service refused to save this line: ${/[.!?]$/.test(message) ? message : `${message}.`}`;
}

/** Lines the service refused for good: shown with their text, to copy or send again. */
export function RefusedLines() {
  const refused = useScribeStore((s) => s.refused);
  if (refused.length === 0) return null;
  return (
    <section className="scribe-refused" role="alert" aria-label="Lines not saved">
      <p className="scribe-refused-head">{`${plural(refused.length, "line")} could not be saved`}</p>
      <ul>
        {refused.map((l, i) => (
          <li key={`${i}:${l.text}`}>
            <span className="scribe-refused-text">{l.text}</span>
            {l.reason && <span className="muted small"> {refusalSentence(l.reason)}</span>}{" "}
            <CopyButton text={l.text} variant="ghost" />{" "}
            <Button variant="ghost" size="small" onClick={() => useScribeStore.getState().retryRefused(i)}>
              Retry
            </Button>
          </li>
        ))}
      </ul>
    </section>
  );
}

/** The live transcript as text, one "Speaker: words" line each: the rows off screen included. */
export function liveTranscriptText(lines: { speaker: string; text: string }[]): string {
  return lines.map((l) => `${l.speaker}: ${l.text}`).join("\n");
}


/** A recording the last page left open: resume it into its consultation, or end it with its summary. */
export function InterruptedRecording() {
  const queryClient = useQueryClient();
  const interrupted = useScribeStore((s) => s.interrupted);
  const recording = useScribeStore((s) => isRecording(s.status));
  const [busy, setBusy] = useState<"" | "resume" | "end">("");
  if (!interrupted || recording) return null;
  const run = (what: "resume" | "end") => {
    setBusy(what);
    const s = useScribeStore.getState();
    void (what === "resume" ? s.resumeInterrupted() : s.endInterrupted(queryClient)).finally(() => setBusy(""));
  };
  return (
    <section className="scribe-interrupted" role="alert" aria-label="Interrupted recording">
      <p>
        <strong>The last recording was interrupted</strong> — the page was reloaded or closed, or the session ended, while it was recording.
        {interrupted.waiting > 0 ? ` ${plural(interrupted.waiting, "line")} ${pluralWord(interrupted.waiting, "is", "are")} still being saved.` : ""}
      </p>
      <div className="row">
        <Button variant="primary" size="small" disabled={busy !== ""} onClick={() => run("resume")}>
          {busy === "resume" ? "Connecting…" : "Resume recording"}
        </Button>
        <Button variant="secondary" size="small" disabled={busy !== ""} onClick={() => run("end")}>
          {busy === "end" ? "Ending…" : "End consultation"}
        </Button>
      </div>
    </section>
  );
}

// One line, rendered once: a new line arriving renders only itself.
const FinalRow = memo(function FinalRow({ speaker, text }: { speaker: string; text: string }) {
  return (
    <>
      <span className={`scribe-speaker ${speakerClass(speaker)}`}>{speaker}</span> <span>{text}</span>
    </>
  );
});

// The interim lines change many times a second; only they render again for it.
function InterimLines() {
  const interims = useScribeStore((s) => s.interims);
  return Object.entries(interims)
    .sort(([a], [b]) => Number(a) - Number(b))
    .map(([track, l]) => (
      <p key={`interim-${track}`} className="scribe-line interim">
        <span className={`scribe-speaker ${speakerClass(l.speaker)}`}>{l.speaker}</span> <em>{l.text}</em>
      </p>
    ));
}

// The final lines render again only when one arrives, and then only the rows near the view.
const FinalLines = memo(function FinalLines() {
  const finals = useScribeStore((s) => s.finals);
  return (
    <VirtualList
      label="Transcript lines"
      className="scribe-line-list"
      count={finals.length}
      estimateSize={24}
      gap={8}
      rowKey={(i) => finals[i].id}
      rowClassName={() => "scribe-line"}
      renderRow={(i) => <FinalRow speaker={finals[i].speaker} text={finals[i].text} />}
      allText={() => liveTranscriptText(useScribeStore.getState().finals)}
      // The smooth scroll to each new line fires many scroll events; a render for each may wait for
      // the next frame instead of holding the page's thread inside the event.
      syncScroll={false}
    />
  );
});

export function LiveTranscript() {
  const finalCount = useScribeStore((s) => s.finals.length);
  const interimCount = useScribeStore((s) => Object.keys(s.interims).length);
  // The lines stay on screen after End; "Live" is only true while the recording runs.
  const live = useScribeStore((s) => isRecording(s.status));
  const list = useRef<HTMLDivElement>(null);

  useEffect(() => {
    const el = list.current;
    if (el && typeof el.scrollTo === "function") el.scrollTo({ top: el.scrollHeight, behavior: "smooth" });
  }, [finalCount, interimCount]);

  return (
    <section className="scribe-transcript" aria-label="Consultation transcript">
      <RefusedLines />
      <header className="scribe-transcript-head">
        <h2>Consultation transcript</h2>
        <span className="muted small">{`${finalCount} captured lines`}</span>
        {live && <span className="badge live">Live</span>}
        {finalCount > 0 && <CopyButton text={() => liveTranscriptText(useScribeStore.getState().finals)} label="Copy transcript" variant="ghost" />}
      </header>
      <div className="scribe-transcript-lines" ref={list}>
        {finalCount + interimCount === 0 && <p className="muted">Listening…</p>}
        {/* A recording can run for hours: only the lines near the view are rendered. */}
        <FinalLines />
        <InterimLines />
      </div>
    </section>
  );
}
