// The task typed on the home composer, kept until the session it started has taken it: a first
// send that fails or never answers leaves it here, so Back to the home composer shows it again.
// It is the clinician's: signing out (or a refused session) forgets it.
import { onUserScopeEnd } from "./userScope";

let pending: { text: string; sessionId: string | null } | null = null;

export const pendingTask = {
  /** The home composer hands the task over (the session is not known before it is created). */
  hold(text: string, sessionId: string | null = null): void {
    pending = { text, sessionId };
  },
  /** The session took its first message: the task is no longer pending. */
  delivered(sessionId: string, text: string): void {
    if (pending && pending.text === text && (pending.sessionId === null || pending.sessionId === sessionId)) pending = null;
  },
  /** The text for a home composer that opens now ("" when nothing is pending). */
  text(): string {
    return pending?.text ?? "";
  },
  /** The home composer's own text replaces what was pending (typed over, sent elsewhere, cleared). */
  clear(): void {
    pending = null;
  },
};

onUserScopeEnd(() => pendingTask.clear());
