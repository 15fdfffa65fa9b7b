export { ConsultationWorkspace } from "./ConsultationWorkspace";
export { consultationsApi, invalidateConsultations } from "./consultationsApi";
export { NoteEditor, flushNoteEditors } from "./NoteEditor";
