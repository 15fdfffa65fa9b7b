import { useEffect, useState } from "react";
import { DragRegion } from "../ui/WindowsCaption";
import { platform } from "../platform/platform";
import { formatElapsed, litBars } from "./recordingParts";
import type { ScribeMode, ScribeStatus } from "./ScribeSession";
import "./scribe.css";

export interface ScribeStateMessage {
  status: ScribeStatus;
  elapsed: number;
  mic: number;
  far: number;
  mode: ScribeMode;
  /** The outage outlasted the buffer: "audio safe" no longer holds. */
  audioLost?: boolean;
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

  const reconnecting = state?.status === "reconnecting";
  const lit = litBars(Math.max(state?.mic ?? 0, state?.far ?? 0), 5);
  return (
    <DragRegion className="scribe-widget-window">
      <div className="scribe-pill" data-mode="scribe-widget" data-status={state?.status ?? "none"}>
        <span className={`scribe-dot pulsing${reconnecting ? " warning" : ""}`} aria-hidden />
        <span className="scribe-elapsed">{formatElapsed(state?.elapsed ?? 0)}</span>
        <span className="scribe-pill-meter" role="meter" aria-label="Input level" aria-valuemin={0} aria-valuemax={5} aria-valuenow={lit}>
          {Array.from({ length: 5 }, (_, i) => (
            <span key={i} className={i < lit ? "lit" : undefined} style={{ height: `${5 + i * 2.5}px` }} />
          ))}
        </span>
        <span className="scribe-pill-label">{reconnecting ? (state?.audioLost ? "reconnecting — oldest audio lost" : "reconnecting — audio safe") : "recording"}</span>
        <button type="button" className="scribe-pill-button" title="Open Quorval" aria-label="Open Quorval" onClick={() => void platform().focusMainWindow().catch(() => undefined)}>
          ↗
        </button>
        <button
          type="button"
          className="scribe-pill-button end"
          title="End consultation"
          aria-label="End consultation"
          onClick={() => void platform().events.emit("scribe:widget-stop").catch(() => undefined)}
        >
          ■
        </button>
      </div>
    </DragRegion>
  );
}
