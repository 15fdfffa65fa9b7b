/**
 * The one state of a list, count or tile drawn from a read: loading, failed, empty or ready. A read
 * that failed is never empty and never zero: `failed` wins over an empty answer, and a count exists
 * only once the read has answered.
 */

/** What a list takes from a TanStack query result (or any read shaped like one). */
export interface ListRead<T> {
  data: T | undefined;
  error: unknown;
  isError: boolean;
  isPending: boolean;
  isFetching?: boolean;
}

export type ListState<I> =
  | { kind: "loading" }
  | { kind: "failed"; error: unknown }
  | { kind: "empty" }
  /** `staleError`: the last refresh failed; the items are those of the last answer that arrived. */
  | { kind: "ready"; items: I[]; staleError: unknown };

const asItems = <I,>(data: unknown): I[] | null | undefined => (Array.isArray(data) ? (data as I[]) : undefined);

/**
 * The state of a read. `items` picks the list out of the reply (the reply itself when it is an
 * array). An empty list whose last read failed is `failed`: "nothing there" is said only from an
 * answer.
 */
export function listState<T, I = T extends readonly (infer U)[] ? U : never>(read: ListRead<T>, items: (data: T) => I[] | null | undefined = asItems): ListState<I> {
  const list = read.data === undefined ? undefined : (items(read.data) ?? []);
  if (read.isError && !list?.length) return { kind: "failed", error: read.error };
  if (list === undefined) return { kind: "loading" };
  if (!list.length) return { kind: "empty" };
  return { kind: "ready", items: list, staleError: read.isError ? read.error : null };
}

/** The items a screen may draw: none unless the read answered. */
export function itemsOf<I>(state: ListState<I>): I[] {
  return state.kind === "ready" ? state.items : [];
}

/** A count for a tile or a heading: `null` (drawn as a dash or a failure) unless the read answered. */
export function countOf(state: ListState<unknown>): number | null {
  return state.kind === "ready" ? state.items.length : state.kind === "empty" ? 0 : null;
}

/** The state of a read of one thing (a status, a record): `ready` holds it as its one item. */
export function oneState<T>(read: ListRead<T>): ListState<T> {
  return listState(read, (d) => [d]);
}
