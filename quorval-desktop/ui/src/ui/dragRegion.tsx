import type { MouseEvent, ReactNode } from "react";
import { platform } from "../platform/platform";

// Apart from the Windows caption, which only a Windows window draws and loads.
const interactive = "button, a, input, select, textarea, label, [role='button']";

/** A press on empty chrome moves the window; a double click toggles maximize. */
export function onDragMouseDown(e: MouseEvent<HTMLElement>): void {
  if (e.button !== 0) return;
  if ((e.target as HTMLElement).closest(interactive)) return;
  if (e.detail === 2) {
    void platform()
      .toggleMaximizeWindow()
      .catch(() => undefined);
    return;
  }
  void platform()
    .startWindowDrag()
    .catch(() => undefined);
}

export function DragRegion({ className, children }: { className?: string; children?: ReactNode }) {
  return (
    <div className={className} data-drag-region onMouseDown={onDragMouseDown}>
      {children}
    </div>
  );
}
