export { NativeHandoffCard } from "./NativeHandoffCard";
export { ServiceBrowserView } from "./ServiceBrowserView";
export { eventsOfItems, isContinuationMessage, summarizeBrowser } from "./browserSummary";
