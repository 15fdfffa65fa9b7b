import { useEffect, useState } from "react";

/** Below this width an expanded side panel leaves the screen beside it too little room. */
export const compactQuery = "(max-width: 1023px)";

/** Whether the window matches a media query, kept current as the window changes. */
export function useMedia(query: string): boolean {
  const [matches, setMatches] = useState(() => window.matchMedia?.(query).matches ?? false);
  useEffect(() => {
    const mq = window.matchMedia?.(query);
    if (!mq) return;
    const on = () => setMatches(mq.matches);
    on();
    mq.addEventListener("change", on);
    return () => mq.removeEventListener("change", on);
  }, [query]);
  return matches;
}
