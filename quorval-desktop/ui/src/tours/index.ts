export { FirstConversationTips } from "./FirstConversationTips";
export { TeamTour } from "./TeamTour";
