import { deferred } from "../ui/deferred";

/** The note editor as a script of its own, loaded the first time one is shown. */
export const LazyNoteEditor = deferred(() => import("./NoteEditor").then((m) => m.NoteEditor));
