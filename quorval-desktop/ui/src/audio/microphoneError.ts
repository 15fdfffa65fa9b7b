// The web engine's reasons for a microphone that cannot be opened, in words a clinician can act on.
// Without any input device the engine rejects with a missing-device error or, in the desktop's web
// view, with an unmet constraint ("Invalid constraint"), which says nothing to the user.

export const noMicrophoneText = "No microphone was found. Connect one, or check it isn't in use by another app, then try again.";

const missingDeviceNames = new Set(["NotFoundError", "DevicesNotFoundError", "OverconstrainedError", "NotReadableError", "TrackStartError"]);

/** True when `error` says that no usable microphone is there (none connected, or held by another app). */
export function isMissingMicrophone(error: unknown): boolean {
  if (!error || typeof error !== "object" || !("name" in error)) return false;
  return missingDeviceNames.has(String((error as { name: unknown }).name));
}

/** The error to show for a failed microphone open: the sentence above for a missing one, else unchanged. */
export function microphoneError(error: unknown): unknown {
  return isMissingMicrophone(error) ? new Error(noMicrophoneText) : error;
}
