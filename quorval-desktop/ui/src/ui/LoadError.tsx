import { errorSentence } from "../api/errors";
import { Button } from "./Button";

/** A load that failed: what could not be loaded, the reason in plain words, and Retry. Never an empty list. */
export function LoadError({ what, error, onRetry, retrying }: { what: string; error: unknown; onRetry(): void; retrying?: boolean }) {
  return (
    <div className="load-error card" role="alert">
      <p>{errorSentence(what, error)}</p>
      <Button variant="secondary" size="small" disabled={retrying} onClick={onRetry}>
        {retrying ? "Retrying…" : "Retry"}
      </Button>
    </div>
  );
}
