import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { RouterProvider, createBrowserRouter } from "react-router";
import { AppRoot } from "./app/AppRoot";
import { RenderErrorBoundary } from "./app/ErrorBoundary";
import { MotionSettings } from "./app/motion";
import { installQuitCheck } from "./app/quitCheck";
import { documentClasses, installPlatform, modeFromSearch, registerGlobalErrorLogging } from "./app/startup";
import { deferred } from "./ui/deferred";
import { installDeviceLink } from "./device/registration";
import { installTypeahead } from "./ui/typeahead";
import { startFrameEvents } from "./state/frameEvents";
import "@fontsource-variable/manrope";
import "@fontsource-variable/newsreader/opsz.css";
import "./styles.css";
import "./ui/ui.css";

// The caption bar of a window without the system's own, drawn on Windows only.
const WindowsCaption = deferred(() => import("./ui/WindowsCaption").then((m) => m.WindowsCaption));

const desktop = installPlatform();
installDeviceLink();
registerGlobalErrorLogging();

const root = createRoot(document.getElementById("root")!);
const mode = modeFromSearch(window.location.search);

if (mode !== "main") {
  // The small windows are scripts of their own: the main window's first screen never parses them.
  const widget =
    mode === "teach-hud"
      ? import("./teach/TeachHud").then((m) => m.TeachHud)
      : import("./scribe/ScribeWidget").then((m) => m.ScribeWidget);
  void widget.then((Widget) => root.render(<StrictMode>{<Widget />}</StrictMode>));
} else {
  // Keys typed while a screen is still loading wait for its main field.
  installTypeahead();
  // The program asks this page before a quit ends a recording or loses an unsaved note.
  installQuitCheck();
  // The frame's duties load after the first screen; what reaches them meanwhile is kept.
  startFrameEvents();
  const classes = documentClasses(navigator.userAgent, desktop);
  document.documentElement.classList.add(...classes);
  // A router that owns the history, so that a screen with unsaved work can hold a navigation. The
  // application's own routes stay below it, matched against the whole path.
  const router = createBrowserRouter([{ path: "*", element: <AppRoot /> }]);
  root.render(
    <StrictMode>
      {classes.includes("native-windows") && <WindowsCaption />}
      <RenderErrorBoundary>
        <MotionSettings>
          <RouterProvider router={router} />
        </MotionSettings>
      </RenderErrorBoundary>
    </StrictMode>,
  );
}
