import { useQuery, type QueryClient } from "@tanstack/react-query";
import { api } from "../api/client";
import { useFeatureGate } from "../state/features";
import { retryUnlessDenied } from "../api/queryClient";
import type { EventType, Routine } from "./routineRules";

export const routinesQueryKey = (botId?: string | null) => ["plavex-routines", botId ?? "all"];

export interface RoutineRun {
  id: string;
  routine_id: string;
  status: string;
  wait_reason?: string | null;
  source?: string;
  tainted?: boolean;
  started_at?: string | null;
  scheduled_for?: string | null;
  created_at?: string | null;
  summary?: string | null;
  error?: string | null;
  session_id?: string | null;
}

export interface Occurrence {
  routine_id: string;
  at: string;
  name?: string;
}

export function useRoutines(botId?: string | null) {
  const gate = useFeatureGate("routines", async () => {
    const reply = await api.get<{ routines?: Routine[] }>(botId ? `/routines?bot_id=${encodeURIComponent(botId)}` : "/routines");
    return Array.isArray(reply?.routines) ? reply.routines : [];
  });
  return useQuery({
    queryKey: routinesQueryKey(botId),
    queryFn: gate.queryFn,
    enabled: gate.ready,
    staleTime: 10_000,
    refetchInterval: 20_000,
    retry: retryUnlessDenied,
  });
}

export function useOccurrences(from: Date, to: Date, botIds: string[]) {
  const ids = [...botIds].sort();
  const q = `from=${encodeURIComponent(from.toISOString())}&to=${encodeURIComponent(to.toISOString())}${ids.length ? `&bot_ids=${ids.map(encodeURIComponent).join(",")}` : ""}`;
  return useQuery({
    queryKey: ["plavex-routine-occurrences", from.toISOString(), to.toISOString(), ids.join(",")],
    queryFn: async () => {
      const reply = await api.get<{ occurrences?: Occurrence[]; runs?: RoutineRun[] }>(`/routines/occurrences?${q}`);
      return { occurrences: reply?.occurrences ?? [], runs: reply?.runs ?? [] };
    },
    refetchInterval: 20_000,
    retry: retryUnlessDenied,
  });
}

export function useRoutineRuns(routineId: string | undefined) {
  return useQuery({
    queryKey: ["plavex-routine-runs", routineId],
    queryFn: async () => {
      const reply = await api.get<{ runs?: RoutineRun[] }>(`/routines/${encodeURIComponent(routineId!)}/runs?limit=25`);
      return reply?.runs ?? [];
    },
    enabled: !!routineId,
    refetchInterval: 20_000,
    retry: retryUnlessDenied,
  });
}

export function useEventTypes() {
  return useQuery({
    queryKey: ["plavex-routine-event-types"],
    queryFn: async () => {
      const reply = await api.get<{ event_types?: EventType[] }>("/routines/event-types");
      return reply?.event_types ?? [];
    },
    staleTime: 10 * 60_000,
    retry: retryUnlessDenied,
  });
}

/** After a save: the list entry is replaced (never holding the one-time secret) and the views refresh. */
export function storeRoutine(queryClient: QueryClient, routine: Routine): void {
  const { webhook_secret: _secret, ...kept } = routine;
  void _secret;
  queryClient.setQueryData<Routine[]>(routinesQueryKey(), (list) =>
    list ? (list.some((r) => r.id === kept.id) ? list.map((r) => (r.id === kept.id ? kept : r)) : [...list, kept]) : list,
  );
  refreshRoutines(queryClient);
}

export function refreshRoutines(queryClient: QueryClient): void {
  void queryClient.invalidateQueries({ queryKey: ["plavex-routines"] });
  void queryClient.invalidateQueries({ queryKey: ["plavex-routine-occurrences"] });
  void queryClient.invalidateQueries({ queryKey: ["plavex-routine-runs"] });
}
