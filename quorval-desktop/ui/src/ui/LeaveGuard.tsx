import { useContext, useEffect, useRef, type RefObject } from "react";
import { UNSAFE_DataRouterContext, useBlocker, type Location } from "react-router";
import { Dialog } from "./Dialog";

export const leaveQuestion = "Leave without saving?";

/**
 * While `when` holds, leaving the screen asks first: a navigation inside the page opens the question
 * in place, closing or reloading the page gets the browser's own prompt. `stays` names the paths
 * that are still this screen (its own address under another route), which leave nothing behind.
 */
export function LeaveGuard({ when, stays, detail }: { when: boolean; stays?: (next: Location) => boolean; detail?: string }) {
  // Set the moment the person chooses Leave: the router changes the address before the next screen
  // has rendered and this one has gone, and a reload in between must not ask a second time.
  const leaving = useRef(false);
  useEffect(() => {
    if (!when) return;
    const onUnload = (e: BeforeUnloadEvent) => {
      if (leaving.current) return;
      e.preventDefault();
      e.returnValue = leaveQuestion;
    };
    window.addEventListener("beforeunload", onUnload);
    return () => window.removeEventListener("beforeunload", onUnload);
  }, [when]);
  // The router can hold a navigation only when it owns the history (the application's own router);
  // under a plain router there is nothing to hold and the page prompt above is all there is.
  const dataRouter = useContext(UNSAFE_DataRouterContext);
  return when && dataRouter ? <NavigationQuestion stays={stays} detail={detail} leaving={leaving} /> : null;
}

function NavigationQuestion({
  stays,
  detail,
  leaving,
}: {
  stays?: (next: Location) => boolean;
  detail?: string;
  leaving: RefObject<boolean>;
}) {
  const blocker = useBlocker(
    ({ currentLocation, nextLocation }) => currentLocation.pathname !== nextLocation.pathname && !stays?.(nextLocation),
  );
  // Still here once the router is done (the navigation was overtaken or went nowhere): guard again.
  useEffect(() => {
    if (blocker.state === "unblocked") leaving.current = false;
  }, [blocker.state, leaving]);
  if (blocker.state !== "blocked") return null;
  return (
      <Dialog alert label={leaveQuestion} onClose={() => blocker.reset()} dismissOnOutside describedBy="leave-guard-detail" className="card sheet">
        <h2>{leaveQuestion}</h2>
        <p className="muted" id="leave-guard-detail">
          {detail ?? "Your changes are not saved yet."}
        </p>
        <div className="row">
          <button className="btn primary" autoFocus onClick={() => blocker.reset()}>
            Stay
          </button>
          <button
            className="btn secondary"
            onClick={() => {
              leaving.current = true;
              blocker.proceed();
            }}
          >
            Leave
          </button>
        </div>
      </Dialog>
  );
}
