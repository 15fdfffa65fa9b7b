import { userStore } from "../ui/stores";

/**
 * How many transcript lines wait to be sent. The recording's store keeps it; the frame's banner reads
 * it here without loading the recording's scripts on the first screen.
 */
export const useUnsentLines = userStore<{ count: number }>(() => ({ count: 0 }));
