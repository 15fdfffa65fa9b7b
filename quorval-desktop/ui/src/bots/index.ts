export { NewTeammateDialog } from "./NewTeammate";
export { refreshAfterBotRemoval, useBotTemplates } from "./botApi";
export { type BotRecord } from "./botRules";
