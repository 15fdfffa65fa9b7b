import { useQueryClient } from "@tanstack/react-query";
import { useEffect } from "react";
import { useRecordingFlag } from "../state/recording";
import { BoardAutoSync } from "../board";
import { isRecording, useScribeStore } from "./scribeStore";

/**
 * Keeps the layout's recording flag in step with the recording and hands it the store's `stop`,
 * so the sidebar lock and the widget's stop request follow the real recording; and keeps the
 * Thinking Board of the recording's consultation in sync.
 */
export function ScribeLayoutDuties() {
  const queryClient = useQueryClient();
  useEffect(() => {
    const flag = useRecordingFlag.getState();
    // The widget's End asks in the main window first when audio or lines are still on their way.
    flag.setStop(() => void useScribeStore.getState().requestEnd(queryClient));
    const sync = (recording: boolean) => {
      if (useRecordingFlag.getState().recording !== recording) useRecordingFlag.getState().setRecording(recording);
    };
    sync(isRecording(useScribeStore.getState().status));
    return useScribeStore.subscribe((s) => sync(isRecording(s.status)));
  }, [queryClient]);
  const status = useScribeStore((s) => s.status);
  const createdId = useScribeStore((s) => s.createdId);
  return <BoardAutoSync status={status} createdId={createdId} />;
}
