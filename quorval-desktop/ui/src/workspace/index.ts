export { briefingGroup, briefingSummary, type BriefingCategory } from "./workspaceRules";
