import { useQueryClient } from "@tanstack/react-query";
import { useCallback, useEffect } from "react";
import { useNavigate } from "react-router";
import { heldTeachReviews } from "../state/frameEvents";
import type { RecordingTrace } from "./teachRecorder";
import { handOverTrace, useTeachReviewStore } from "./teachReviewStore";
import "./teach.css";
import { Button } from "../ui/Button";

/** Query key of the list of skill drafts, refreshed when a recording becomes a draft. */
export const teachDraftsQueryKey = ["teach-drafts"] as const;

/** Receives a finished Chrome recording from any window and opens its new draft. Mounted once in the layout. */
export function TeachHandOver() {
  const navigate = useNavigate();
  const queryClient = useQueryClient();
  const upload = useTeachReviewStore((s) => s.upload);
  const trace = useTeachReviewStore((s) => s.trace);
  const forget = useTeachReviewStore((s) => s.forget);

  const send = useCallback(
    async (t: RecordingTrace) => {
      const path = await handOverTrace(t);
      if (!path) return;
      void queryClient.invalidateQueries({ queryKey: teachDraftsQueryKey });
      navigate(path);
    },
    [navigate, queryClient],
  );

  useEffect(
    () =>
      heldTeachReviews.listen((payload) => {
        const t = payload?.trace;
        if (typeof t !== "object" || t === null || typeof (t as RecordingTrace).recording_id !== "string") return;
        void send(t as RecordingTrace);
      }),
    [send],
  );

  if (upload.kind === "idle") return null;
  return (
    <div className="toast teach-handover card" role={upload.kind === "failed" ? "alert" : "status"}>
      {upload.kind === "sending" ? (
        <span className="row">
          <span className="spinner" aria-hidden />
          Preparing your skill for review…
        </span>
      ) : (
        <>
          <p>{upload.message}</p>
          <div className="row">
            <Button variant="primary" size="small" disabled={!trace} onClick={() => trace && void send(trace)}>
              Try again
            </Button>
            <Button variant="ghost" size="small" onClick={forget}>
              Discard this recording
            </Button>
          </div>
        </>
      )}
    </div>
  );
}
