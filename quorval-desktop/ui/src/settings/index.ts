export { type Integration } from "./integrationRules";
