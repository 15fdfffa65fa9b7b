import { useQuery } from "@tanstack/react-query";
import { api } from "../api/client";
import { retryUnlessDenied } from "../api/queryClient";

/** Chat channels count as offered once their list loads. */
export function useChannelsOffered(): boolean {
  const q = useQuery({ queryKey: ["plavex-channels"], queryFn: () => api.get("/channels"), retry: retryUnlessDenied });
  return q.isSuccess;
}
