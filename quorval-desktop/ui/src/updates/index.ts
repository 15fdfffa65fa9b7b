export { UpdatePill } from "./UpdateControl";
