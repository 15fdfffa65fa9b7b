import { useCallback, useState } from "react";

import { useDebounced } from "./useDebounced";

/**
 * A find box's state: the text typed, the text searched (settled for `ms`, so a long list is not
 * searched on every key) and which match is current, back at the first whenever the searched text
 * changes.
 */
export function useFindQuery(ms = 120) {
  const [query, setQuery] = useState("");
  const searched = useDebounced(query, ms);
  const [pick, setPick] = useState({ searched, index: 0 });
  const current = pick.searched === searched ? pick.index : 0;
  const setCurrent = useCallback(
    (next: number | ((index: number) => number)) =>
      setPick((prev) => {
        const base = prev.searched === searched ? prev.index : 0;
        return { searched, index: typeof next === "function" ? next(base) : next };
      }),
    [searched],
  );
  return { query, setQuery, searched, current, setCurrent };
}
