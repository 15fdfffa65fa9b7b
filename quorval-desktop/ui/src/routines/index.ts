export { useRoutines } from "./routineApi";
export { runStatusLabel, triggerSentence } from "./routineRules";
