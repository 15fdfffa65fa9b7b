import { errorMessage } from "../api/errors";

/** A load that failed: what could not be loaded, the reason in plain words, and Retry. Never an empty list. */
export function LoadError({ what, error, onRetry, retrying }: { what: string; error: unknown; onRetry(): void; retrying?: boolean }) {
  const reason = errorMessage(error, "");
  return (
    <div className="load-error card" role="alert">
      <p>{reason ? `${what} ${reason}` : `${what} Try again in a moment.`}</p>
      <button type="button" className="btn secondary small" disabled={retrying} onClick={onRetry}>
        {retrying ? "Retrying…" : "Retry"}
      </button>
    </div>
  );
}
