export { ExtensionReadinessCard } from "./ExtensionReadinessCard";
export { ExtensionWorkView } from "./ExtensionWorkView";
export { SessionChromeControl } from "./SessionChromeControl";
export { browserFieldsForStart, connectCreatedSession, connectSessionChrome, ensureChromeReady, isChromeMode, reconnectBeforeSend, reconnectingNotice, sessionBrowserChoices, type ChromeMode, type SessionBrowserChoice } from "./chromeConnection";
