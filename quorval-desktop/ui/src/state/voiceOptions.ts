import { useQuery } from "@tanstack/react-query";
import { api } from "../api/client";
import { retryUnlessDenied } from "../api/queryClient";
import { useFeatureCapabilities } from "./features";
import { useFeatureStates } from "./featureStates";

// The service's voices, read by the call button and by the bot profile's voice choice.
export interface VoiceOptions {
  enabled: boolean;
  available: boolean;
  voices: { id: string; label: string; description?: string | null; default?: boolean }[];
}

export const voiceOptionsQueryKey = ["plavex-voice-options"];

export function useVoiceOptions() {
  const states = useFeatureStates();
  const caps = useFeatureCapabilities();
  const off = caps.isSuccess && caps.data?.voice === false;
  return useQuery({
    queryKey: voiceOptionsQueryKey,
    queryFn: async () => {
      const r = await api.get<Partial<VoiceOptions>>("/plavex/voice");
      return { enabled: !!r?.enabled, available: !!r?.available, voices: Array.isArray(r?.voices) ? r.voices : [] } satisfies VoiceOptions;
    },
    enabled: states.bots === "on" && caps.isFetched && !off,
    staleTime: 5 * 60_000,
    retry: retryUnlessDenied,
  });
}
