import { useEffect, useState } from "react";

/** After this long a load that has not answered says so and offers to try again. */
export const slowLoadMs = 10_000;

/**
 * Whether a load has been running for `ms` without an answer. `attempt` starts the wait again (a
 * retry is a new load).
 */
export function useSlowLoad(loading: boolean, attempt = 0, ms = slowLoadMs): boolean {
  const [slow, setSlow] = useState(false);
  useEffect(() => {
    setSlow(false);
    if (!loading) return;
    const t = setTimeout(() => setSlow(true), ms);
    return () => clearTimeout(t);
  }, [loading, attempt, ms]);
  return loading && slow;
}
