import { useQuery } from "@tanstack/react-query";
import { api } from "../api/client";
import { retryUnlessDenied } from "../api/queryClient";

// The team's limits for its bots, read by the bot profile and the routine editor.
export const botPolicyQueryKey = ["team-bot-policy"];

export interface BotPolicy {
  max_autonomy?: string | null;
  auto_review?: boolean | null;
  cloud?: { enabled?: boolean } | null;
}

export function useBotPolicy() {
  return useQuery({
    queryKey: botPolicyQueryKey,
    queryFn: () => api.get<BotPolicy>("/team/bot-policy"),
    staleTime: 5 * 60_000,
    retry: retryUnlessDenied,
  });
}
