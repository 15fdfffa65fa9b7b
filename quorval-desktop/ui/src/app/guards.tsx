import type { ReactNode } from "react";
import { Link, Navigate, Outlet, useLocation } from "react-router";
import { useSessionStore } from "../state/sessionStore";
import { LoadingIndicator } from "../ui/LoadingIndicator";
import { LoadError } from "../ui/LoadError";
import { useFeatureStates } from "../state/featureStates";
import { staffOnlyEntry } from "../state/staffOnly";
import { teamRole } from "../state/stores";

const areaWhat = {
  bots: "Your teammates could not be loaded.",
  routines: "Your routines could not be loaded.",
  rooms: "Your teams could not be loaded.",
  teach: "Skills could not be loaded.",
} as const;

export function FeatureRoute({ feature }: { feature: "bots" | "routines" | "rooms" | "teach" }) {
  const states = useFeatureStates();
  const state = states[feature];
  if (state === "on") return <Outlet />;
  // Only a refusal sends the user away; a read that failed stays here and says so.
  if (state === "off") return <Navigate to="/plavex" replace />;
  if (state === "failed")
    return (
      <section className="ws-view">
        <LoadError what={areaWhat[feature]} error={states.failures[feature]} retrying={states.retrying} onRetry={states.retry} />
      </section>
    );
  return <LoadingIndicator />;
}

export function StaffOnlyGuard({ children }: { children: ReactNode }) {
  const user = useSessionStore((s) => s.user);
  const { pathname } = useLocation();
  const entry = teamRole(user).isStaff ? staffOnlyEntry(pathname) : undefined;
  if (!entry) return <>{children}</>;
  return (
    <section className="staff-panel" data-testid="staff-only">
      <h1 className="display">{entry.name + " is for clinicians"}</h1>
      <p>{entry.reason}</p>
      <p className="muted">
        You joined your clinic as staff. You can work in Plavex with your clinic's teammates — anything that saves to a record goes to a clinician to approve.
      </p>
      <Link className="btn primary" to="/plavex">
        Go to Plavex
      </Link>
    </section>
  );
}

export function HomeRedirect() {
  const user = useSessionStore((s) => s.user);
  return <Navigate to={teamRole(user).isStaff ? "/plavex" : "/scribe"} replace />;
}

export function RedirectKeepingQuery({ to }: { to: string }) {
  const { search } = useLocation();
  return <Navigate to={to + search} replace />;
}
