import { create } from "zustand";

/**
 * How many transcript lines wait to be sent. The recording's store keeps it; the frame's banner reads
 * it here without loading the recording's scripts on the first screen.
 */
export const useUnsentLines = create<{ count: number }>(() => ({ count: 0 }));
