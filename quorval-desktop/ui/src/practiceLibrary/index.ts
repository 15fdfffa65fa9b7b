export { clinicIdOf, pinsKey, type Pin } from "./library";
