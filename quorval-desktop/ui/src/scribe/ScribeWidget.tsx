import { useEffect, useState } from "react";
import { DragRegion } from "../ui/dragRegion";
import { platform } from "../platform/platform";
import { formatElapsed, litBars } from "./recordingParts";
import type { ScribeMode } from "./ScribeSession";
import type { RecordingPhase } from "./recordingMachine";
import "./scribe.css";

export interface ScribeStateMessage {
  status: RecordingPhase;
  elapsed: number;
  mic: number;
  far: number;
  mode: ScribeMode;
  /** The outage outlasted the buffer: "audio safe" no longer holds. */
  audioLost?: boolean;
  /** The microphone stopped delivering: nothing is captured. */
  micSilent?: boolean;
  /** The computer's sound stopped being recorded: the far side is not captured. */
  farEnded?: boolean;
}

/** The pill's one line for a state. */
export function widgetLabel(state: ScribeStateMessage | null): string {
  if (state?.status === "ending") return "Ending…";
  if (state?.micSilent) return "microphone silent — nothing captured";
  if (state?.farEnded) return "other side not recorded — restarting";
  if (state?.status === "reconnecting") return state.audioLost ? "reconnecting — oldest audio lost" : "reconnecting — audio safe";
  if (state?.status === "starting") return "starting…";
  return "recording";
}

/** The always-on-top pill of the "scribe-widget" window: it only shows the main window's last state. */
export function ScribeWidget() {
  const [state, setState] = useState<ScribeStateMessage | null>(null);

  useEffect(() => {
    document.documentElement.style.background = "transparent";
    document.body.style.background = "transparent";
    let unsubscribe: (() => void) | undefined;
    let gone = false;
    platform()
      .events.listen<ScribeStateMessage>("scribe:state", (payload) => setState(payload))
      .then((u) => (gone ? u() : (unsubscribe = u)))
      .catch(() => undefined);
    return () => {
      gone = true;
      unsubscribe?.();
    };
  }, []);

  const warning = state?.status === "reconnecting" || !!state?.micSilent || !!state?.farEnded;
  const ending = state?.status === "ending";
  const lit = litBars(Math.max(state?.mic ?? 0, state?.far ?? 0), 5);
  return (
    <DragRegion className="scribe-widget-window">
      <div className="scribe-pill" data-mode="scribe-widget" data-status={state?.status ?? "none"}>
        <span className={`scribe-dot pulsing${warning ? " warning" : ""}`} aria-hidden />
        <span className="scribe-elapsed">{formatElapsed(state?.elapsed ?? 0)}</span>
        <span className="scribe-pill-meter" role="meter" aria-label="Input level" aria-valuemin={0} aria-valuemax={5} aria-valuenow={lit}>
          {Array.from({ length: 5 }, (_, i) => (
            <span key={i} className={i < lit ? "lit" : undefined} style={{ height: `${5 + i * 2.5}px` }} />
          ))}
        </span>
        <span className="scribe-pill-label" role="status">
          {widgetLabel(state)}
        </span>
        <button type="button" className="scribe-pill-button" title="Open Quorval" aria-label="Open Quorval" onClick={() => void platform().focusMainWindow().catch(() => undefined)}>
          ↗
        </button>
        <button
          type="button"
          className="scribe-pill-button end"
          title={ending ? "Ending…" : "End consultation"}
          aria-label={ending ? "Ending…" : "End consultation"}
          disabled={ending}
          onClick={() => void platform().events.emit("scribe:widget-stop").catch(() => undefined)}
        >
          ■
        </button>
      </div>
    </DragRegion>
  );
}
