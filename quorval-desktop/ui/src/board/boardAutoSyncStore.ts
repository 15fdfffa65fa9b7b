import { pageStore } from "../ui/stores";

export const boardAutoSyncKey = "quorval:board-auto-sync";

function readStored(): boolean {
  try {
    return localStorage.getItem(boardAutoSyncKey) !== "false";
  } catch {
    return true;
  }
}

interface BoardAutoSync {
  enabled: boolean;
  setEnabled(enabled: boolean): void;
}

// A setting of this computer, kept in its storage.
export const boardAutoSyncStore = pageStore<BoardAutoSync>((set) => ({
  enabled: readStored(),
  setEnabled(enabled) {
    try {
      localStorage.setItem(boardAutoSyncKey, enabled ? "true" : "false");
    } catch {
      // storage unavailable: the choice lasts for this page
    }
    set({ enabled });
  },
}));
export const useBoardAutoSyncStore = boardAutoSyncStore;
