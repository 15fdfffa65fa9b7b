import { useCallback, useEffect, useRef, useState } from "react";
import { platform } from "../platform/platform";
import { DragRegion } from "./dragRegion";

const warn = (error: unknown) => platform().log("warn", `Window control failed: ${String(error)}`);

export function WindowsCaption() {
  const [state, setState] = useState({ maximized: true, fullscreen: false });
  const counter = useRef(0);

  const reload = useCallback(async () => {
    const mine = ++counter.current;
    try {
      const next = await platform().windowState();
      if (mine === counter.current) setState(next);
    } catch (error) {
      warn(error);
    }
  }, []);

  const act = useCallback(
    async (op: () => Promise<void>) => {
      try {
        await op();
      } catch (error) {
        warn(error);
      }
      await reload();
    },
    [reload],
  );

  useEffect(() => {
    let unsubscribe: (() => void) | undefined;
    let gone = false;
    void reload();
    platform()
      .onWindowStateChange(() => void reload())
      .then((u) => (gone ? u() : (unsubscribe = u)))
      .catch(warn);
    return () => {
      gone = true;
      unsubscribe?.();
    };
  }, [reload]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.defaultPrevented || e.repeat || e.ctrlKey || e.metaKey || e.altKey || e.shiftKey) return;
      if (e.key === "F11") {
        e.preventDefault();
        void act(() => platform().setWindowFullscreen(!state.fullscreen));
      } else if (e.key === "Escape" && state.fullscreen) {
        e.preventDefault();
        void act(() => platform().setWindowFullscreen(false));
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [act, state.fullscreen]);

  const restoreShown = state.maximized || state.fullscreen;
  return (
    <DragRegion className="windows-caption">
      <span className="caption-title">Quorval</span>
      <div className="caption-controls" role="group" aria-label="Window controls">
        <button
          aria-label={state.fullscreen ? "Exit full screen" : "Enter full screen"}
          title={(state.fullscreen ? "Exit full screen" : "Enter full screen") + " (F11)"}
          onClick={() => void act(() => platform().setWindowFullscreen(!state.fullscreen))}
        >
          ⛶
        </button>
        <button aria-label="Minimize window" title="Minimize" onClick={() => void act(() => platform().minimizeWindow())}>
          –
        </button>
        <button
          aria-label={restoreShown ? "Restore window" : "Maximize window"}
          title={restoreShown ? "Restore" : "Maximize"}
          onClick={() =>
            void act(() => (state.fullscreen ? platform().setWindowFullscreen(false) : platform().toggleMaximizeWindow()))
          }
        >
          {restoreShown ? "❐" : "□"}
        </button>
        <button aria-label="Close window" title="Close" className="close" onClick={() => void act(() => platform().closeWindow())}>
          ×
        </button>
      </div>
    </DragRegion>
  );
}
