import { ownedStore } from "../ui/stores";

/**
 * Whether a consultation is recording, as the layout needs to know it. The recording screen
 * owns the real state and installs `stop` so that the scribe widget's stop request reaches it.
 */
interface RecordingFlag {
  recording: boolean;
  stop: () => void;
  setRecording(recording: boolean): void;
  setStop(stop: () => void): void;
}

export const useRecordingFlag = ownedStore<RecordingFlag>((set) => ({
  recording: false,
  stop: () => set({ recording: false }),
  setRecording: (recording) => set({ recording }),
  setStop: (stop) => set({ stop }),
}));
