import { useQueryClient } from "@tanstack/react-query";
import { type ReactNode, useState } from "react";
import { errorSentence } from "../api/errors";
import { Button } from "./Button";
import { LoadError } from "./LoadError";
import { type ListRead, type ListState, listState } from "./listState";
import { useSlowLoad } from "./useSlowLoad";

interface Retryable {
  isFetching?: boolean;
  refetch(): unknown;
}

export interface ListStateViewProps<I> {
  /** The read, or a state made from it by `listState` (pass `read` too, for Retry). */
  read: ListRead<unknown> & Retryable;
  state?: ListState<I>;
  /** What could not be loaded, as the start of a sentence: "Your approvals could not be loaded." */
  what: string;
  /** What a slow read is loading, for "Still loading …": "approvals". */
  loadingWhat: string;
  empty: ReactNode;
  children(items: I[]): ReactNode;
  /** Drawn while the first answer is awaited (`null`: nothing until the read is slow); a plain line by default. */
  loading?: ReactNode;
}

/**
 * A list drawn through its state: a failure sentence with Retry, a slow read that says so with
 * Retry, the empty text only from an answer, and the items.
 */
export function ListStateView<I>({ read, state, what, loadingWhat, empty, children, loading }: ListStateViewProps<I>) {
  const s = state ?? (listState(read as ListRead<unknown>) as ListState<I>);
  const [attempt, setAttempt] = useState(0);
  const slow = useSlowLoad(s.kind === "loading", attempt);
  const client = useQueryClient();
  const retry = () => {
    setAttempt((n) => n + 1);
    // A refetch of a first read still in flight only waits on that same request, so a hang would
    // never end: the read is cancelled first and then asked again.
    const query = client
      .getQueryCache()
      .getAll()
      .find((q) => q.observers.some((o) => o.refetch === read.refetch));
    if (query && query.state.data === undefined && query.state.fetchStatus === "fetching") void query.cancel({ revert: true }).then(() => read.refetch());
    else void read.refetch();
  };
  switch (s.kind) {
    case "failed":
      return <LoadError what={what} error={s.error} retrying={read.isFetching} onRetry={retry} />;
    case "loading":
      if (slow) return <SlowLoad what={loadingWhat} onRetry={retry} />;
      return loading === undefined ? <p className="muted">{"Loading " + loadingWhat + "…"}</p> : <>{loading}</>;
    case "empty":
      return <>{empty}</>;
    case "ready":
      return (
        <>
          {s.staleError != null && <p className="small error-text">{errorSentence("This list could not be refreshed; it shows the last answer.", s.staleError)}</p>}
          {children(s.items)}
        </>
      );
  }
}

/** A read that has not answered for a while: it says so and offers to try again. */
export function SlowLoad({ what, onRetry }: { what: string; onRetry(): void }) {
  return (
    <div className="load-error card" role="alert">
      <p>{"Still loading " + what + "… The service is taking longer than usual to answer."}</p>
      <Button variant="secondary" size="small" onClick={onRetry}>
        Retry
      </Button>
    </div>
  );
}
