import { holdEvent } from "../platform/heldEvents";
import { platform } from "../platform/platform";
import type { WorkerEvent } from "../platform/worker";
import { onUserScopeEnd } from "./userScope";

/** A finished Chrome recording handed over by the teach window (payload `{ trace }`). */
export const teachReviewEvent = "teach:review";

/** Events of the frame's duties, which load after the first screen: kept from start-up until they do. */
export const heldTeachReviews = holdEvent<{ trace?: unknown }>((cb) => platform().events.listen(teachReviewEvent, cb));
export const heldWorkerEvents = holdEvent<WorkerEvent>((cb) =>
  platform()
    .worker.onEvent(cb)
    .catch((error: unknown) => {
      platform().log("warn", `Quorval: worker events unavailable — ${String(error)}`);
      throw error;
    }),
);

/** Starts listening for the frame's duties; what is kept for one clinician is not handed to the next. */
export function startFrameEvents(): void {
  heldTeachReviews.start();
  heldWorkerEvents.start();
  onUserScopeEnd(() => {
    heldTeachReviews.drop();
    heldWorkerEvents.drop();
  });
}
