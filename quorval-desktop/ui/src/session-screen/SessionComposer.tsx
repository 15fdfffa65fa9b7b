import { useState, type KeyboardEvent } from "react";
import { errorMessage } from "../api/errors";

export interface SessionComposerProps {
  text: string;
  onText(text: string): void;
  busy: boolean;
  queued: boolean;
  running: boolean;
  /** Bound patient's name, shown so the reader knows whose chart the message concerns. */
  boundPatientName?: string | null;
  /** Runs before a message is sent, such as reconnecting the task's browser. */
  prepare?: (() => Promise<void>) | null;
  prepareLabel?: string;
  onSend(text: string): Promise<void> | void;
  onGuide?(text: string): Promise<void> | void;
}

/** The message box under a transcript: Enter sends, Shift+Enter breaks the line. */
export function SessionComposer(props: SessionComposerProps) {
  const { text, onText } = props;
  const [preparing, setPreparing] = useState(false);
  const [failure, setFailure] = useState("");
  const blocked = props.busy || preparing || !text.trim();

  const submit = async (guide: boolean) => {
    const value = text;
    if (!value.trim() || props.busy || preparing) return;
    setFailure("");
    if (!guide && props.prepare) {
      setPreparing(true);
      try {
        await props.prepare();
      } catch (e) {
        // The message stays in the box so nothing typed is lost.
        setFailure(errorMessage(e, "Could not reconnect the task’s browser."));
        setPreparing(false);
        return;
      }
      setPreparing(false);
    }
    onText("");
    await (guide ? props.onGuide?.(value) : props.onSend(value));
  };
  const onKey = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key === "Enter" && !e.shiftKey && !e.nativeEvent.isComposing) {
      e.preventDefault();
      void submit(false);
    }
  };
  return (
    <div className="composer">
      <textarea
        className="input"
        aria-label="Message"
        placeholder="Reply to Quorval…"
        rows={2}
        value={text}
        onChange={(e) => onText(e.target.value)}
        onKeyDown={onKey}
      />
      <p className="muted small">
        {preparing
          ? (props.prepareLabel ?? "Preparing…")
          : props.queued
            ? "Held until the step running now finishes — it goes next."
            : "You can stop the task at any time."}
      </p>
      {failure && (
        <p className="error-text small" role="alert">
          {failure}
        </p>
      )}
      <div className="row gap">
        {props.running && props.onGuide && (
          <button type="button" className="btn secondary small" disabled={blocked} onClick={() => void submit(true)}>
            Guide current task
          </button>
        )}
        <button type="button" className="btn primary small" disabled={blocked} onClick={() => void submit(false)}>
          Send
        </button>
      </div>
    </div>
  );
}
