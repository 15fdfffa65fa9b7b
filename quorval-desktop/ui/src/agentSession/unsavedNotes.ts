import { userMap } from "../ui/stores";

/**
 * Blood review note edits the service has not taken yet, by note: closing the editor with a failed
 * save keeps the text, and opening the note again brings it back for this visit. They are the
 * clinician's: signing out (or a refused session) forgets them.
 */
export const unsavedNotes = userMap<string, string>();
