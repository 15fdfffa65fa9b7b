import { useCallback, useEffect, useRef, useState, useSyncExternalStore } from "react";
import { type EditState, PendingEdit, type WriteResult, newWriteKey, restoredText, runClinicalWrite, subscribeWrites, writeInFlight } from "./clinicalWrite";

export interface KeptText {
  /** The text the write sends; given back through `restore` when it fails. */
  text: string;
  /** Called with the text to put back: the failed text, with whatever was typed since after it. */
  restore(merge: (current: string) => string): void;
  /** Empties the box while the write is in flight (a message), or leaves it (a form). */
  clear?(): void;
}

export interface ClinicalWrite {
  /** A write to this target is in flight: its control shows busy and takes no second press. */
  busy: boolean;
  /** The last write's failure, until the next write starts. */
  error: unknown;
  /**
   * Sends `write` once (nothing when a write to the same target is in flight). The idempotency key
   * stays the same across retries after a failure, so a write that reached the service before the
   * failure is not made twice where the service takes one; it is replaced after a success.
   * Resolves to "done" with the reply, "failed" with the error, or "refused" (nothing sent: a write
   * to the same target was in flight).
   */
  run<T>(write: (key: string) => Promise<T>, keep?: KeptText): Promise<WriteResult<T>>;
  clearError(): void;
}

export function useClinicalWrite(target: string | null): ClinicalWrite {
  const busy = useSyncExternalStore(subscribeWrites, () => target !== null && writeInFlight(target));
  const [error, setError] = useState<unknown>(null);
  const key = useRef<string>(newWriteKey());
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => void (mounted.current = false);
  }, []);

  const run = useCallback(
    async <T>(write: (key: string) => Promise<T>, keep?: KeptText): Promise<WriteResult<T>> => {
      if (target === null) return { status: "refused" };
      setError(null);
      const attempt = key.current;
      const result = await runClinicalWrite(target, () => {
        keep?.clear?.();
        return write(attempt);
      });
      if (result.status === "done") key.current = newWriteKey();
      if (result.status === "failed") {
        if (keep) keep.restore((current) => restoredText(current, keep.text));
        if (mounted.current) setError(result.error);
      }
      return result;
    },
    [target],
  );
  const clearError = useCallback(() => setError(null), []);
  return { busy, error, run, clearError };
}

/** A `PendingEdit` for the life of the component, with its state to draw ("Unsaved", "Saving…"…). */
export function usePendingEdit(save: (text: string) => Promise<void>, delayMs = 1200): { edit: PendingEdit; state: EditState } {
  const saveRef = useRef(save);
  saveRef.current = save;
  const [edit] = useState(() => new PendingEdit((text) => saveRef.current(text), delayMs));
  const state = useSyncExternalStore(edit.subscribe, edit.getState);
  return { edit, state };
}
