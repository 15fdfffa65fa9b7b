import { pageSet } from "../ui/stores";
import { onPendingKeys } from "../ui/clinicalWrite";

// Every note editor with keys not yet handed over, so a save reads what was typed (a Save activated
// without the editor losing the focus first, by a script or assistive technology, included). Kept
// apart from the editor so a screen that opens an editor only now and then can flush without
// loading it.
const pendingEditors = pageSet<() => void>();

export function notePending(flush: () => void, pending: boolean): void {
  if (pending) pendingEditors.add(flush);
  else pendingEditors.delete(flush);
}

/** Hands every editor's pending keys to its owner now. */
export function flushNoteEditors(): void {
  for (const flush of [...pendingEditors]) flush();
}

// Sign-out hands them over too, before it saves what is pending.
onPendingKeys(flushNoteEditors);
