export { HandoverCard } from "./HandoverCard";
