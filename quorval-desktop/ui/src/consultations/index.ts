export { ConsultationWorkspace } from "./ConsultationWorkspace";
export { consultationsApi, invalidateConsultations } from "./consultationsApi";
export { LazyNoteEditor } from "./LazyNoteEditor";
export { flushNoteEditors } from "./noteFlush";
