import type { QueuedMessage } from "./botRules";
import { userStore } from "../ui/stores";

/**
 * Messages held for a teammate until its step finishes, by teammate: they go only to the teammate
 * they were written for, and stay while the clinician looks elsewhere and comes back (a message
 * shown as "Goes to <teammate> when this step finishes" is not dropped by leaving). They are the
 * clinician's: the end of their scope drops them.
 */
export const useBotQueues = userStore<{ queues: Record<string, QueuedMessage[]> }>(() => ({ queues: {} }));

export function updateBotQueue(botId: string, update: (queue: QueuedMessage[]) => QueuedMessage[]): void {
  useBotQueues.setState((s) => {
    const next = update(s.queues[botId] ?? []);
    const queues = { ...s.queues };
    if (next.length) queues[botId] = next;
    else delete queues[botId];
    return { queues };
  });
}

const none: QueuedMessage[] = [];

/** The queue of `botId`, with its setter. */
export function useBotQueue(botId: string): [QueuedMessage[], (update: (queue: QueuedMessage[]) => QueuedMessage[]) => void] {
  const queue = useBotQueues((s) => s.queues[botId] ?? none);
  return [queue, (update) => updateBotQueue(botId, update)];
}
