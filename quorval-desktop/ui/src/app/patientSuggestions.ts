import { catalogue, patientCandidates } from "../workspace/catalogue";
import { dailyPick } from "../workspace/dailyPick";

/** Today's three suggested requests for a patient's conversation. */
export const patientSuggestions = (now = new Date()): string[] => dailyPick(patientCandidates(catalogue), 3, "workspace", now).map((t) => t.utterance);
