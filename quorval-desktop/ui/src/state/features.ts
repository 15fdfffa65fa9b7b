import { useQuery } from "@tanstack/react-query";
import { api, isReadDeadline, readDeadlineMs } from "../api/client";
import { ApiError } from "../api/errors";
import { retryUnlessDenied } from "../api/queryClient";
import { useSessionStore } from "./sessionStore";

export const featureNames = [
  "bots",
  "rooms",
  "auto_team",
  "chat_configuration",
  "routines",
  "memory",
  "teach",
  "devices",
  "cloud_browser",
  "connectors",
  "channels",
  "search",
  "push",
  "voice",
  "token_streaming",
  "staff_role",
] as const;

export type FeatureName = (typeof featureNames)[number];
export type FeatureCapabilities = Partial<Record<FeatureName, boolean>>;
export type FeatureState = "wait" | "off" | "probe";

export const capabilitiesQueryKey = ["plavex", "capabilities"] as const;

export function parseCapabilities(reply: unknown): FeatureCapabilities {
  const features = (reply as { features?: unknown } | null)?.features;
  const out: FeatureCapabilities = {};
  if (typeof features !== "object" || features === null) return out;
  for (const name of featureNames) {
    const v = (features as Record<string, unknown>)[name];
    if (typeof v === "boolean") out[name] = v;
  }
  return out;
}

export function useFeatureCapabilities() {
  const signedIn = useSessionStore((s) => s.status === "signed-in");
  return useQuery({
    queryKey: capabilitiesQueryKey,
    // Every area waits on this answer: a service that holds it fails it at the deadline, and the
    // areas are then read for themselves (as after any failed read), not left blank.
    queryFn: async ({ signal }) => parseCapabilities(await api.getWithin("/plavex/capabilities", readDeadlineMs, signal)),
    enabled: signedIn,
    staleTime: Infinity,
    gcTime: Infinity,
    // A read that already waited its whole deadline is not waited for again before the areas go on.
    retry: (count: number, error: unknown) => !isReadDeadline(error) && retryUnlessDenied(count, error),
    refetchOnMount: false,
    // A failed read is read again by Retry, not by each screen that mounts (each would wait anew).
    retryOnMount: false,
    refetchOnReconnect: false,
  });
}

export function featureStateOf(
  query: { isSuccess: boolean; isError: boolean; data?: FeatureCapabilities },
  feature: FeatureName,
): FeatureState {
  if (!query.isSuccess && !query.isError) return "wait";
  return query.data?.[feature] === false ? "off" : "probe";
}

export function featureGate<T>(
  state: FeatureState,
  queryFn: () => Promise<T>,
): { ready: boolean; queryFn: () => Promise<T> } {
  if (state === "off") {
    return { ready: true, queryFn: () => Promise.reject(new ApiError(404, "feature_off", "Not Found")) };
  }
  return { ready: state !== "wait", queryFn };
}

export function useFeatureGate<T>(feature: FeatureName, queryFn: () => Promise<T>) {
  return featureGate(featureStateOf(useFeatureCapabilities(), feature), queryFn);
}

export function useFeatureOn(feature: FeatureName): boolean {
  const q = useFeatureCapabilities();
  return q.isSuccess && q.data?.[feature] === true;
}
