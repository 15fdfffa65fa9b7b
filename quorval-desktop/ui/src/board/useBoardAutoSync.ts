import { useQueryClient } from "@tanstack/react-query";
import { useEffect } from "react";
import { boardAutoSyncStore } from "./boardAutoSyncStore";
import { boardKey, thinkingBoardApi } from "./thinkingBoardApi";
import { runClinicalWrite } from "../ui/clinicalWrite";

export const boardAutoSyncMs = 180_000;

const recordingStatuses = ["live", "starting", "reconnecting"];

/** Refreshes the board of the consultation being recorded, at once and then every three minutes. */
export function useBoardAutoSync(status: string | null | undefined, createdId: string | null | undefined): void {
  const client = useQueryClient();
  const enabled = boardAutoSyncStore((s) => s.enabled);
  const recording = recordingStatuses.includes(status ?? "");
  useEffect(() => {
    if (!enabled || !recording || !createdId) return;
    // The board's own Sync button holds the same target: a timed sync while one is in flight is skipped.
    const sync = () =>
      runClinicalWrite("board-sync:" + createdId, () => thinkingBoardApi.sync(createdId)).then((result) => {
        if (result.status === "done") client.setQueryData(boardKey(createdId), result.value);
      });
    void sync();
    const timer = setInterval(() => void sync(), boardAutoSyncMs);
    return () => clearInterval(timer);
  }, [enabled, recording, createdId, client]);
}

/** A mount point for the layout: give it the recording store's values. */
export function BoardAutoSync({ status, createdId }: { status: string | null | undefined; createdId: string | null | undefined }) {
  useBoardAutoSync(status, createdId);
  return null;
}
