import { QueryClient } from "@tanstack/react-query";
import { isApiError } from "./errors";

export function retryUnlessDenied(failureCount: number, error: unknown): boolean {
  if (failureCount !== 0) return false;
  return !(isApiError(error) && [401, 403, 404].includes(error.status));
}

export function createQueryClient(): QueryClient {
  return new QueryClient({
    defaultOptions: {
      queries: { retry: 1, staleTime: 30_000, refetchOnWindowFocus: false },
    },
  });
}
