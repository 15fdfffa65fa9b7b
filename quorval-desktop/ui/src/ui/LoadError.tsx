import { errorSentence } from "../api/errors";
import { Button } from "./Button";

/**
 * A load that failed: what could not be loaded, the reason in plain words, and Retry. Never an empty
 * list. `inline` draws it within a line (a menu's or a count's place) instead of as a card.
 */
export function LoadError({ what, error, onRetry, retrying, inline }: { what: string; error: unknown; onRetry(): void; retrying?: boolean; inline?: boolean }) {
  const Box = inline ? "span" : "div";
  const Text = inline ? "span" : "p";
  return (
    <Box className={inline ? "load-error inline small" : "load-error card"} role="alert">
      <Text>{errorSentence(what, error)}</Text>{" "}
      <Button variant="secondary" size="small" disabled={retrying} onClick={onRetry}>
        {retrying ? "Retrying…" : "Retry"}
      </Button>
    </Box>
  );
}

/** The failure of a read a screen passes on (a TanStack query result): its sentence and Retry. */
export function ReadError({ read, what, inline }: { read: { error: unknown; isFetching?: boolean; refetch(): unknown }; what: string; inline?: boolean }) {
  return <LoadError what={what} error={read.error} retrying={read.isFetching} onRetry={() => void read.refetch()} inline={inline} />;
}
