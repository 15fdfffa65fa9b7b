import { useEffect, useRef, useState } from "react";
import { useLocation } from "react-router";
import { userStore } from "../ui/stores";
import { isApplePlatform } from "../ui/format";
import { useSessionStore } from "../state/sessionStore";
import { isTextTarget } from "../ui/dom";
import { typingAhead } from "../ui/typeahead";
import { CoachMark, findAnchor } from "./CoachMark";
import { readTour, teamTourSteps, withModifier, writeTour, type TourStep } from "./tourRules";

interface TourFlag {
  requested: string | null;
  running: boolean;
  request(tour: string): void;
  setRunning(running: boolean): void;
  consume(): void;
}

/** The shared tour flag: what the command palette asked for, and whether a tour is on screen. */
export const useTourFlag = userStore<TourFlag>((set) => ({
  requested: null,
  running: false,
  request: (tour) => set({ requested: tour }),
  setRunning: (running) => set({ running }),
  consume: () => set({ requested: null }),
}));

if (typeof window !== "undefined")
  window.addEventListener("quorval:tour-request", (e) => useTourFlag.getState().request(String((e as CustomEvent).detail ?? "team")));

export const tourStartDelayMs = 700;

// The clinician has begun something of their own: text in a field, or keys typed ahead of one.
const busyTyping = () => {
  const active = document.activeElement as HTMLInputElement | HTMLTextAreaElement | null;
  const typed = !!active && isTextTarget(active) && (active.isContentEditable ? !!active.textContent?.trim() : !!active.value?.trim());
  return typed || typingAhead();
};

/**
 * `settled`: every list that decides which of the rail's links exist has answered. The tour keeps the
 * steps whose anchors are on screen when it starts, so it starts only then: a slow list would
 * otherwise leave its step out.
 */
/**
 * `rail`: whether the rail is open, and a way to open and close it. The tour points at the rail's
 * entries: a rail closed to leave a compact window its room is opened before the tour looks for
 * them, and closed again when the tour ends.
 */
export function TeamTour({ settled = true, rail }: { settled?: boolean; rail?: { open: boolean; show(open: boolean): void } }) {
  const user = useSessionStore((s) => s.user);
  const requested = useTourFlag((s) => s.requested === "team");
  const { pathname, search } = useLocation();
  const [steps, setSteps] = useState<TourStep[] | null>(null);
  const [index, setIndex] = useState(0);
  const running = useRef(false);
  const openedRail = useRef(false);

  const params = new URLSearchParams(search);
  const eligible =
    !!user && (requested || (pathname === "/plavex" && !params.has("new") && !params.has("profile") && readTour("team", user.id).status === null));

  useEffect(() => {
    if (!eligible || steps || !settled) return;
    let timer: ReturnType<typeof setTimeout>;
    const start = () => {
      const flag = useTourFlag.getState();
      if (document.querySelector("[aria-modal='true']") || flag.running) return;
      // A first-visit tour waits for a quiet moment rather than opening over a task being written.
      if (!requested && busyTyping()) {
        timer = setTimeout(start, tourStartDelayMs);
        return;
      }
      if (rail && !rail.open) {
        // Its entries are drawn once it is open; the tour starts after that render.
        openedRail.current = true;
        rail.show(true);
        return;
      }
      const present = teamTourSteps.filter((s) => s.anchor === null || findAnchor(s.anchor) !== null);
      flag.consume();
      flag.setRunning(true);
      running.current = true;
      setIndex(0);
      setSteps(present);
    };
    timer = setTimeout(start, tourStartDelayMs);
    return () => clearTimeout(timer);
  }, [eligible, steps, settled, requested, rail?.open]); // eslint-disable-line react-hooks/exhaustive-deps

  const finish = (status: "done" | "dismissed") => {
    if (user) writeTour("team", user.id, { status, seen: [], at: new Date().toISOString() });
    running.current = false;
    useTourFlag.getState().setRunning(false);
    setSteps(null);
    if (openedRail.current) {
      openedRail.current = false;
      railRef.current?.show(false);
    }
  };

  // Leaving the workspace mid-tour counts as dismissing it.
  const railRef = useRef(rail);
  railRef.current = rail;
  const finishRef = useRef(finish);
  finishRef.current = finish;
  useEffect(() => () => void (running.current && finishRef.current("dismissed")), []);
  // So does leaving its home for a task (a new session, a teammate's thread): the tour explains the
  // home and never lies over the task just started.
  const atHome = pathname === "/plavex";
  useEffect(() => {
    if (!atHome && running.current) finishRef.current("dismissed");
  }, [atHome]);

  if (!steps || !steps.length) return null;
  const step = steps[Math.min(index, steps.length - 1)];
  const last = index >= steps.length - 1;
  return (
    <CoachMark
      key={step.id}
      anchor={step.anchor}
      placement={step.placement}
      title={step.title}
      body={withModifier(step.body, isApplePlatform())}
      progress={`Step ${index + 1} of ${steps.length}`}
      primary={last ? { label: "Done", action: () => finish("done") } : { label: "Next", action: () => setIndex(index + 1) }}
      back={index > 0 ? { label: "Back", action: () => setIndex(index - 1) } : undefined}
      secondary={last ? undefined : { label: "Skip tour", action: () => finish("dismissed") }}
      onDismiss={() => finish("dismissed")}
    />
  );
}
