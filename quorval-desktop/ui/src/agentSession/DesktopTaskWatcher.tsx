import { useEffect } from "react";
import { isDesktopHost } from "../platform/desktop";
import { useSessionStore } from "../state/sessionStore";
import { startDesktopTaskWatcher } from "./computerRequests";

/** Claims computer requests for the signed-in user while no session screen needs to be open. */
export function DesktopTaskWatcher() {
  const userId = useSessionStore((s) => (s.status === "signed-in" ? (s.user?.id ?? null) : null));
  useEffect(() => {
    if (!userId || !isDesktopHost()) return;
    return startDesktopTaskWatcher();
  }, [userId]);
  return null;
}
