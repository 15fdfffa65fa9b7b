import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useEffect } from "react";
import { useLocation } from "react-router";
import { api } from "../api/client";
import { isApiError, isDenied } from "../api/errors";
import { useFeatureCapabilities, useFeatureGate, type FeatureName } from "./features";
import { retryUnlessDenied } from "../api/queryClient";
import { itemsOf, listState } from "../ui/listState";

/**
 * `failed`: the area's first read failed with nothing known yet. That is "not known", never "not
 * there": the area stays on the rail and its screen says the failure with Retry.
 */
export type GateState = "on" | "off" | "failed" | "unknown";

/**
 * Whether an area's entry is drawn: only a definite answer (a refusal, the feature off) takes it
 * away. While its read fails or has not answered the entry stays, marked not loaded, and its screen
 * says the failure with Retry.
 */
export const reachable = (state: GateState): boolean => state !== "off";

/** Whether an area is known to be there: its list answered, or its read failed. */
export const present = (state: GateState): boolean => state === "on" || state === "failed";

/** An entry drawn without an answer behind it: it says so. */
export const notLoaded = (state: GateState): boolean => state === "failed" || state === "unknown";

export interface Bot {
  id: string;
  name: string;
  title?: string | null;
  status?: string | null;
  notify_on?: Record<string, boolean> | null;
}

export interface Room {
  id: string;
  title: string;
}

/** Whether a screen of the agent area is on screen: its lists are re-read only then. */
function useAgentAreaShown(): boolean {
  const { pathname } = useLocation();
  return pathname === "/plavex" || pathname.startsWith("/plavex/");
}

function useGatedList<T>(
  feature: FeatureName,
  key: unknown[],
  path: string,
  pick: (reply: unknown) => T,
  shown: boolean,
  enabled = true,
) {
  const gate = useFeatureGate(feature, async () => pick(await api.get(path)));
  const on = gate.ready && enabled;
  const queryClient = useQueryClient();
  // The layout keeps these lists for the navigation everywhere, but re-reading them every 20 s
  // on other screens only wakes an idle window; entering the area reads what has gone stale.
  useEffect(() => {
    if (shown && on)
      void queryClient.refetchQueries({ queryKey: key, exact: true, stale: true, type: "active" }, { cancelRefetch: false });
  }, [shown, on, queryClient, key.join("/")]);
  return useQuery({
    queryKey: key,
    queryFn: gate.queryFn,
    enabled: on,
    staleTime: 10_000,
    refetchInterval: shown ? 20_000 : false,
    retry: retryUnlessDenied,
  });
}

/**
 * Only an answer that refuses the list turns its feature off. A re-read that fails otherwise (a 500,
 * a dropped connection) keeps the last answer: turning the area off would redirect the user and
 * throw away what they were typing. A first read that fails so is `failed`, not off.
 */
function stateOf(q: { isSuccess: boolean; isError: boolean; error: unknown; data?: unknown }): GateState {
  if (q.isSuccess) return "on";
  if (q.isError) return isDenied(q.error) ? "off" : q.data !== undefined ? "on" : "failed";
  return "unknown";
}

const listOf =
  <T,>(field: string) =>
  (reply: unknown): T[] => {
    const v = (reply as Record<string, unknown> | null)?.[field];
    return Array.isArray(v) ? (v as T[]) : [];
  };

export const botsQueryKey = ["plavex-bots"];

export function useBotsList() {
  return useGatedList<Bot[]>("bots", botsQueryKey, "/bots", listOf<Bot>("bots"), useAgentAreaShown());
}

export interface FeatureStates {
  bots: GateState;
  rooms: GateState;
  routines: GateState;
  teach: GateState;
  railPresent: boolean;
  /** Whether the rail's presence is known: it is there, or every read that could show it answered. */
  railKnown: boolean;
  connectors: GateState;
  /** The lists as last answered: empty until then (an area's state says whether they are known). */
  bots_list: Bot[];
  rooms_list: Room[];
  /** Why each `failed` area's read failed. */
  failures: Partial<Record<"bots" | "rooms" | "routines" | "teach", unknown>>;
  /** Reads again every area whose read failed. */
  retry(): void;
  retrying: boolean;
}


/** Which Plavex areas this user can reach, from whether their lists load. */
export function useFeatureStates(): FeatureStates {
  const shown = useAgentAreaShown();
  const capabilities = useFeatureCapabilities();
  const bots = useBotsList();
  const botsState = stateOf(bots);
  const rooms = useGatedList<Room[]>("rooms", ["plavex-rooms", "active"], "/rooms", listOf<Room>("rooms"), shown, botsState === "on");
  const routines = useGatedList("routines", ["plavex-routines", "all"], "/routines", listOf("routines"), shown);
  const teachGate = useFeatureGate("teach", () => api.get("/harness/teach/preflight"));
  const teach = useQuery({
    queryKey: ["teach-preflight"],
    queryFn: teachGate.queryFn,
    enabled: teachGate.ready,
    staleTime: 5 * 60_000,
    retry: retryUnlessDenied,
  });
  const connectors = useGatedList("connectors", ["plavex-connectors"], "/connectors", listOf("connectors"), shown);
  const channels = useGatedList("channels", ["plavex-channels"], "/channels", (r) => r, shown);

  let teachState = stateOf(teach);
  // A clinician-only refusal means the area exists but not for this user.
  if (teach.isError && isApiError(teach.error) && teach.error.status === 403 && teach.error.code !== "clinician_only")
    teachState = "on";

  const roomsState = botsState === "on" ? stateOf(rooms) : botsState;
  const routinesState = stateOf(routines);
  const failures: FeatureStates["failures"] = {};
  if (botsState === "failed") failures.bots = bots.error;
  if (roomsState === "failed") failures.rooms = botsState === "failed" ? bots.error : rooms.error;
  if (routinesState === "failed") failures.routines = routines.error;
  if (teachState === "failed") failures.teach = teach.error;
  // Retry reads the capabilities again too: one given up at its deadline left the features unknown.
  const reads = [capabilities, bots, rooms, routines, teach];
  const connectorsState = stateOf(connectors);
  const railPresent =
    present(botsState) || present(routinesState) || present(teachState) || present(connectorsState) || channels.isSuccess;
  const railKnown =
    railPresent || ([botsState, routinesState, teachState].every((s) => s !== "unknown") && !connectors.isPending && !channels.isPending);
  return {
    bots: botsState,
    rooms: roomsState,
    routines: routinesState,
    teach: teachState,
    railPresent,
    railKnown,
    connectors: connectorsState,
    bots_list: itemsOf(listState(bots)),
    rooms_list: itemsOf(listState(rooms)),
    failures,
    retry: () => {
      for (const q of reads) if (q.isError) void q.refetch();
    },
    retrying: reads.some((q) => q.isError && q.isFetching),
  };
}
