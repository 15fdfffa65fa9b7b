import { useCallback, useRef, useState } from "react";
import { useSearchParams } from "react-router";

/**
 * The chosen tab kept in the address (`?tab=`), so Back and a reload return to it. A tab the user
 * picks adds a history entry; one the screen moves to on its own replaces the current entry.
 * With `inAddress` false the tab is kept on the screen only.
 */
export function useAddressTab<T extends string>(fallback: T, inAddress = true, key = "tab") {
  const [params, setParams] = useSearchParams();
  const [local, setLocal] = useState<T>(fallback);
  const tab = inAddress ? ((params.get(key) as T | null) ?? fallback) : local;
  // The address updates on the next render: an update that follows another before it (a letter's
  // tab and then the end of its wait) must see the first one's value.
  const latest = useRef(tab);
  latest.current = tab;
  const setTab = useCallback(
    (next: T | ((current: T) => T), how: "push" | "replace" = "replace") => {
      if (!inAddress) {
        setLocal(next);
        return;
      }
      const value = typeof next === "function" ? next(latest.current) : next;
      latest.current = value;
      setParams(
        (current) => {
          const out = new URLSearchParams(current);
          if (value === fallback) out.delete(key);
          else out.set(key, value);
          return out;
        },
        { replace: how === "replace" },
      );
    },
    [inAddress, fallback, key, setParams],
  );
  return [tab, setTab] as const;
}
