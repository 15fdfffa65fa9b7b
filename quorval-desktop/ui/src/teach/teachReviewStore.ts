import { clinicalWrite } from "../ui/clinicalWrite";
import { userStore } from "../ui/stores";
import { api } from "../api/client";
import { isApiError } from "../api/errors";
import type { RecordingTrace } from "./teachRecorder";

export type UploadState =
  | { kind: "idle" }
  | { kind: "sending"; recordingId: string }
  | { kind: "failed"; recordingId: string; message: string };

export interface TeachContext {
  name: string;
  botId: string | null;
}

interface TeachReviewState {
  contexts: Record<string, TeachContext>;
  reviewed: string[];
  upload: UploadState;
  /** The trace of a failed hand-over, kept for "Try again" until discarded. */
  trace: RecordingTrace | null;
  replaySupport: "unknown" | "supported" | "unsupported";
  remember(recordingId: string, context: TeachContext): void;
  markReviewed(recordingId: string): void;
  setUpload(upload: UploadState, trace?: RecordingTrace | null): void;
  setReplaySupport(value: "supported" | "unsupported"): void;
  forget(): void;
}

export const reviewedLimit = 20;

export const useTeachReviewStore = userStore<TeachReviewState>((set) => ({
  contexts: {},
  reviewed: [],
  upload: { kind: "idle" },
  trace: null,
  replaySupport: "unknown",
  remember: (recordingId, context) => set((s) => ({ contexts: { ...s.contexts, [recordingId]: context } })),
  markReviewed: (recordingId) =>
    set((s) => ({ reviewed: [...s.reviewed.filter((id) => id !== recordingId), recordingId].slice(-reviewedLimit) })),
  setUpload: (upload, trace) => set((s) => ({ upload, trace: trace === undefined ? s.trace : trace })),
  setReplaySupport: (value) => set({ replaySupport: value }),
  forget: () => set({ upload: { kind: "idle" }, trace: null }),
}));

export function uploadErrorText(error: unknown): string {
  if (isApiError(error)) {
    if (error.status === 404) return "Teaching isn't available on this server any more, so the recording couldn't be kept.";
    if (error.status === 403) return error.message;
    if (error.status === 413) return "The recording is too long to keep. Record a shorter task.";
    if (error.status === 422) return error.message && !error.fromStatus && !error.message.startsWith("Request failed") ? error.message : "The recording couldn't be read.";
  }
  return "The recording couldn't be sent. Check your connection and try again.";
}

export function draftPath(draftId: string, botId: string | null | undefined): string {
  return "/plavex/skills/drafts/" + encodeURIComponent(draftId) + (botId ? "?bot=" + encodeURIComponent(botId) : "");
}

/**
 * Sends a kept recording to the service as a skill draft; answers the draft's page, or null
 * when it failed (the store then holds the failure and the trace for another try).
 */
export async function handOverTrace(trace: RecordingTrace): Promise<string | null> {
  const store = useTeachReviewStore.getState();
  const recordingId = typeof trace.recording_id === "string" ? trace.recording_id : "";
  if (!recordingId) return null;
  store.markReviewed(recordingId);
  store.setUpload({ kind: "sending", recordingId }, trace);
  const context = useTeachReviewStore.getState().contexts[recordingId];
  try {
    const body: Record<string, unknown> = { trace };
    if (context?.name) body.name = context.name;
    const reply = await clinicalWrite("teach-upload:" + recordingId, () => api.post<{ draft_id?: unknown }>("/harness/teach/drafts", body));
    if (typeof reply?.draft_id !== "string" || !reply.draft_id) throw new Error("no draft id");
    useTeachReviewStore.getState().setUpload({ kind: "idle" }, null);
    return draftPath(reply.draft_id, context?.botId);
  } catch (e) {
    useTeachReviewStore.getState().setUpload({ kind: "failed", recordingId, message: uploadErrorText(e) }, trace);
    return null;
  }
}
