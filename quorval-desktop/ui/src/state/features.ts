import { useQuery } from "@tanstack/react-query";
import { api } from "../api/client";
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
    queryFn: async () => parseCapabilities(await api.get("/plavex/capabilities")),
    enabled: signedIn,
    staleTime: Infinity,
    gcTime: Infinity,
    retry: retryUnlessDenied,
    refetchOnMount: false,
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
