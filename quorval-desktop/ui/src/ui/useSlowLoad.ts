import { createContext, useContext, useEffect, useState } from "react";

/** After this long a load that has not answered says so and offers to try again. */
export const slowLoadMs = 10_000;

/** How long a load may run before it is called slow; tests give a short wait through this. */
export const SlowLoadWait = createContext(slowLoadMs);

/**
 * Whether a load has been running for `ms` without an answer. `attempt` starts the wait again (a
 * retry is a new load).
 */
export function useSlowLoad(loading: boolean, attempt = 0, ms?: number): boolean {
  const wait = useContext(SlowLoadWait);
  const after = ms ?? wait;
  const [slow, setSlow] = useState(false);
  useEffect(() => {
    setSlow(false);
    if (!loading) return;
    const t = setTimeout(() => setSlow(true), after);
    return () => clearTimeout(t);
  }, [loading, attempt, after]);
  return loading && slow;
}
