import { QueryClientProvider } from "@tanstack/react-query";
import { Suspense, lazy, useEffect } from "react";
import { queryClientFor } from "../state/userScope";
import { Route, Routes, useLocation } from "react-router";
import { useSessionStore } from "../state/sessionStore";
import { SignInScreen } from "../signIn/SignInScreen";
import { LoadingIndicator } from "../ui/LoadingIndicator";
import { useAppearanceStore } from "../state/stores";
import { appName, routeTitle } from "./titles";
import { deferred } from "../ui/deferred";

// Watches for the agent's desktop tasks; it draws nothing, so it loads right after the first screen.
// Asked for only once, by an account whose details are missing.
const DetailsScreen = deferred(() => import("../signIn/DetailsScreen").then((m) => m.DetailsScreen));
const DesktopTaskWatcher = deferred(() => import("../agentSession/DesktopTaskWatcher").then((m) => m.DesktopTaskWatcher));
// The signed-in frame and its routes: the sign-in screen neither fetches nor parses them.
const Layout = lazy(() => import("./Layout").then((m) => ({ default: m.Layout })));

export const unavailableRetryMs = 5000;
export const unavailableRetryMaxMs = 60000;

/** The pause before the n-th background retry (from 0): it doubles from 5 s up to a minute. */
export function unavailableRetryDelayMs(n: number): number {
  return Math.min(unavailableRetryMs * 2 ** Math.min(n, 16), unavailableRetryMaxMs);
}

function Unavailable() {
  const init = useSessionStore((s) => s.init);
  const logout = useSessionStore((s) => s.logout);
  return (
    <div className="unavailable" role="status">
      <span className="spinner" aria-hidden />
      <h1 className="display">Reconnecting to Quorval…</h1>
      <p className="muted">Your saved session is kept. We’ll reconnect when the service is available.</p>
      <div className="unavailable-actions">
        <button className="btn secondary" onClick={() => void init()}>
          Retry connection
        </button>
        {/* A session the service never answers for (a stand-in that is gone) must not hold the program. */}
        <button className="btn ghost" onClick={() => void logout()}>
          Sign out
        </button>
      </div>
    </div>
  );
}

export function AppRoot() {
  const status = useSessionStore((s) => s.status);
  const pending = useSessionStore((s) => s.user?.registration_status === "pending_details");
  const init = useSessionStore((s) => s.init);
  const appearance = useAppearanceStore((s) => s.appearance);
  const notice = useSessionStore((s) => s.notice);
  const userId = useSessionStore((s) => (s.status === "signed-in" ? (s.user?.id ?? null) : null));
  const { pathname } = useLocation();

  useEffect(() => {
    document.title =
      status === "signed-out"
        ? `Sign in · ${appName}`
        : status === "signed-in" && pending
          ? `Your details · ${appName}`
          : status === "signed-in"
            ? routeTitle(pathname)
            : appName;
  }, [status, pending, pathname]);

  useEffect(() => {
    void init();
  }, [init]);

  // While the service is away, retry quietly and less and less often: the screen keeps its (by then
  // still) spinner instead of coming back through the loading screen every few seconds, which kept
  // the web process painting. A person's "Retry connection" starts the pauses again from the shortest.
  useEffect(() => {
    if (status !== "unavailable") return;
    let timer: ReturnType<typeof setTimeout> | undefined;
    let stopped = false;
    let n = 0;
    const next = () => {
      timer = setTimeout(() => {
        void init({ quiet: true }).finally(() => {
          if (!stopped) next();
        });
      }, unavailableRetryDelayMs(n++));
    };
    next();
    return () => {
      stopped = true;
      clearTimeout(timer);
    };
  }, [status, init]);

  let body;
  if (status === "loading") body = <LoadingIndicator full />;
  else if (status === "unavailable") body = <Unavailable />;
  else if (status === "signed-out")
    body = (
      <Routes>
        <Route path="*" element={<SignInScreen />} />
      </Routes>
    );
  else if (pending)
    body = (
      <Routes>
        <Route path="*" element={<DetailsScreen />} />
      </Routes>
    );
  else
    body = (
      <Suspense fallback={<LoadingIndicator full />}>
        <Layout />
      </Suspense>
    );

  // One cache per signed-in clinician: the next one to sign in on this page starts with none of it.
  return (
    <QueryClientProvider client={queryClientFor(userId)}>
      <div className="app-root" data-appearance={appearance} data-session={status}>
        {/* Claims work for the signed-in clinician only: the sign-in screen neither runs nor fetches it. */}
        {userId ? <DesktopTaskWatcher /> : null}
        {notice ? (
          <p className="muted" role="status">
            {notice}
          </p>
        ) : null}
        {body}
      </div>
    </QueryClientProvider>
  );
}
