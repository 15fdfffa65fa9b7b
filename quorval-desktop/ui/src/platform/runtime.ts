/**
 * The window-global contract between the desktop program and the page.
 *
 * The desktop shell injects, before any page script runs, an object at
 * `window.__QUORVAL_INTERNALS__` (its presence is what `isDesktopHost` tests) and sets
 * `window.__QUORVAL_DESKTOP__ = true` (the runtime's own desktop flag, `isDesktopRuntime`).
 * In the Linux shell the object forwards every call over WebKit's script-message channel
 * (`window.webkit.messageHandlers.quorval.postMessage`) and the program answers by calling back
 * into the object; no port is opened for it.
 *
 * - `invoke(command, args)`: runs a desktop command by name with camelCase named arguments.
 *   Resolves to the command's JSON result (null for commands that answer nothing) and rejects
 *   with the command's error value as sent: for the program's own commands one English
 *   sentence as a plain string. Shell services use the names in `shellCommands`.
 * - `listen(event, handler, target?)`: subscribes to a desktop event from any window, or only
 *   from the window labelled `target`. The handler receives {event, payload, windowLabel}.
 *   Resolves to a listener id for `unlisten`.
 * - `unlisten(event, id)`: drops that subscription; unknown ids are ignored.
 * - `createChannel(onMessage)`: registers a page callback that a streaming command writes to;
 *   answers an id. A channel is passed inside `invoke` arguments as the string
 *   `"__CHANNEL__:" + id`; the program delivers its messages in the order sent.
 * - `closeChannel(id)`: forgets a channel.
 * - `windowLabel`: the label of the window this page runs in ("main", "scribe-widget",
 *   "teach-hud").
 * - `service`: the service the program talks to, fixed at its start (`--service-address`, or
 *   "service_address" in its settings file): `apiBaseUrl` ("…/api/v1"), `wsBaseUrl` (the same over
 *   ws/wss) and, for a service on this computer only, `listenUrl` (its speech-to-text socket).
 *   The page uses these in place of its built-in addresses, so one release build serves any service.
 *
 * Events the program sends besides those the screens name ("worker://status", "tray://navigate",
 * …): "window://resized" to the window itself, payload null, on every resize.
 */
export interface DesktopEvent<T = unknown> {
  event: string;
  payload: T;
  windowLabel?: string;
}

export interface DesktopRuntime {
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (event: DesktopEvent) => void, target?: string): Promise<number>;
  unlisten(event: string, id: number): Promise<void>;
  createChannel(onMessage: (message: unknown) => void): number;
  closeChannel(id: number): void;
  windowLabel: string;
  service?: DesktopService;
}

export interface DesktopService {
  apiBaseUrl: string;
  wsBaseUrl: string;
  listenUrl?: string;
}

/** The program-given service addresses, when the page runs in the desktop program and it gave them. */
export function desktopService(): DesktopService | undefined {
  if (typeof window === "undefined") return undefined;
  const service = window.__QUORVAL_INTERNALS__?.service;
  if (!service || typeof service.apiBaseUrl !== "string" || typeof service.wsBaseUrl !== "string") return undefined;
  return service;
}

declare global {
  interface Window {
    __QUORVAL_INTERNALS__?: DesktopRuntime;
    __QUORVAL_DESKTOP__?: boolean;
  }
}

/** Shell services reached through `invoke`; the program checks every "plugin:" call against its permission list. */
export const shellCommands = {
  // {key} -> JSON value or null; {key, value}; {key}. Writes save "app-data.json" at once.
  storeGet: "plugin:store|get",
  storeSet: "plugin:store|set",
  storeDelete: "plugin:store|delete",
  // Secrets kept in the OS credential store, never in a plain file: {key} -> string or null; {key, value}; {key}.
  secretGet: "plugin:credentials|get",
  secretSet: "plugin:credentials|set",
  secretDelete: "plugin:credentials|delete",
  // {url}
  openUrl: "plugin:opener|open_url",
  // {level: "info"|"warn"|"error", message}
  log: "plugin:log|log",
  // {request: {method, url, headers: [[name, value]], body: base64 | null}, onEvent: channel} ->
  // {rid, status, statusText, headers: [[name, value]]}; the channel then carries
  // {kind: "chunk", data: base64}, then {kind: "end"} or {kind: "error", message}.
  httpFetch: "plugin:http|fetch",
  // {rid}: cancels the request and its body.
  httpCancel: "plugin:http|fetch_cancel",
  // The page's WebSockets, which the program opens and checks (platform/socket.ts):
  // {url, protocols?, authorization?, onEvent: channel} -> {sid} once open; the channel then carries
  // {kind: "message", text | binary: base64} and at the end one {kind: "closed", code, reason, error?}.
  socketConnect: "plugin:websocket|connect",
  socketSend: "plugin:websocket|send", // {sid, text | binary: base64}
  socketClose: "plugin:websocket|close", // {sid, code?, reason?}
  // Window operations act on {label} (the calling window when omitted).
  windowStartDrag: "plugin:window|start_dragging",
  windowToggleMaximize: "plugin:window|toggle_maximize",
  windowMinimize: "plugin:window|minimize",
  windowClose: "plugin:window|close",
  windowSetFullscreen: "plugin:window|set_fullscreen", // {label?, value}
  windowShow: "plugin:window|show",
  windowHide: "plugin:window|hide",
  windowUnminimize: "plugin:window|unminimize",
  windowSetFocus: "plugin:window|set_focus",
  windowIsMinimized: "plugin:window|is_minimized", // -> bool
  windowIsVisible: "plugin:window|is_visible", // -> bool
  windowState: "plugin:window|state", // -> {maximized, fullscreen}
  windowLabels: "plugin:window|labels", // -> [label]
  windowSetZoom: "plugin:window|set_zoom", // {value}
  // {event, payload}: a desktop event to every window.
  emit: "plugin:event|emit",
  appVersion: "plugin:app|version", // -> string
  // -> {version, body?} or null; keeps the found update for the download.
  updaterCheck: "plugin:updater|check",
  // {onEvent: channel}: {event: "Started", data: {contentLength}}, {event: "Progress", data: {chunkLength}}, {event: "Finished"}
  updaterDownloadAndInstall: "plugin:updater|download_and_install",
  relaunch: "plugin:process|restart",
  notificationIsGranted: "plugin:notification|is_permission_granted", // -> bool
  notificationRequest: "plugin:notification|request_permission", // -> "granted" | "denied" | "default"
  notificationShow: "plugin:notification|notify", // {title, body?}
} as const;

export function desktopRuntime(): DesktopRuntime | undefined {
  return typeof window === "undefined" ? undefined : window.__QUORVAL_INTERNALS__;
}

export function channelArg(id: number): string {
  return `__CHANNEL__:${id}`;
}
