export { ThinkingBoard } from "./ThinkingBoard";
export { BoardAutoSync } from "./useBoardAutoSync";
