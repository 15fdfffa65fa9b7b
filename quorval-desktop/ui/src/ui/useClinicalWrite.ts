import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import {
  type EditState,
  PendingEdit,
  type WriteResult,
  type WriteTarget,
  newWriteKey,
  restoredText,
  runClinicalWrite,
  subscribeWrites,
  writeInFlight,
} from "./clinicalWrite";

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
   * Sends `write` once (nothing when a write to the same target is in flight). `write` gets the
   * idempotency key to send with it: the same key across retries of the same `request` after a
   * failure, so a write that reached the service before its reply was lost is not made twice; a new
   * one after a success or once `request` (the body sent) differs, since that is another write and
   * a service would refuse a key used for a different body.
   * Resolves to "done" with the reply, "failed" with the error, or "refused" (nothing sent: a write
   * to the same target was in flight).
   */
  run<T>(write: (key: string) => Promise<T>, keep?: KeptText, request?: unknown): Promise<WriteResult<T>>;
  clearError(): void;
}

const fingerprint = (request: unknown): string => {
  try {
    return JSON.stringify(request) ?? "";
  } catch {
    return String(Math.random());
  }
};

export function useClinicalWrite(targetGiven: WriteTarget | null): ClinicalWrite {
  // A list of targets made anew on each render names the same write while its items stay the same.
  const name = targetGiven === null ? null : typeof targetGiven === "string" ? targetGiven : JSON.stringify(targetGiven);
  // eslint-disable-next-line react-hooks/exhaustive-deps
  const target = useMemo(() => targetGiven, [name]);
  const busy = useSyncExternalStore(subscribeWrites, () => target !== null && writeInFlight(target));
  const [error, setError] = useState<unknown>(null);
  const key = useRef<{ key: string; request: string | null }>({ key: newWriteKey(), request: null });
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => void (mounted.current = false);
  }, []);

  const run = useCallback(
    async <T>(write: (key: string) => Promise<T>, keep?: KeptText, request?: unknown): Promise<WriteResult<T>> => {
      if (target === null) return { status: "refused" };
      setError(null);
      const sent = request === undefined ? null : fingerprint(request);
      if (key.current.request !== null && sent !== key.current.request) key.current = { key: newWriteKey(), request: null };
      const result = await runClinicalWrite(target, () => {
        keep?.clear?.();
        key.current.request = sent;
        return write(key.current.key);
      });
      if (result.status === "done") key.current = { key: newWriteKey(), request: null };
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
