import { useQuery, useQueryClient } from "@tanstack/react-query";
import { api } from "../api/client";
import { isDenied } from "../api/errors";
import { useFeatureGate } from "../state/features";
import { retryUnlessDenied } from "../api/queryClient";
import { platform } from "../platform/platform";

export interface DeviceEntry {
  id: string;
  name: string;
  online?: boolean;
  is_default?: boolean;
}

export const devicesQueryKey = ["devices"];
export const devicesWaitingQueryKey = ["devices-waiting"];
export const deviceNameLimit = 80;

/**
 * The team's computers; read only where this program's device worker exists. A screen that lists
 * them re-reads them every 20 s while it is shown; `reread: false` reads them once and then only
 * when a live event or a reconnect says they changed (the rail's chip, which names no computer).
 */
export function useDeviceList({ reread = true }: { reread?: boolean } = {}) {
  const gate = useFeatureGate("devices", async () => {
    const reply = await api.get<{ devices?: unknown }>("/devices");
    return Array.isArray(reply?.devices) ? (reply.devices as DeviceEntry[]) : [];
  });
  return useQuery({
    queryKey: devicesQueryKey,
    queryFn: gate.queryFn,
    enabled: gate.ready && platform().worker.supported(),
    staleTime: 10_000,
    refetchInterval: (query) => (!reread || (query.state.status === "error" && isDenied(query.state.error)) ? false : 20_000),
    retry: retryUnlessDenied,
  });
}

export function useRenameDevice() {
  const queryClient = useQueryClient();
  return async (id: string, name: string) => {
    await api.patch(`/devices/${encodeURIComponent(id)}`, { name });
    queryClient.setQueryData<DeviceEntry[]>(devicesQueryKey, (list) =>
      (list ?? []).map((d) => (d.id === id ? { ...d, name } : d)),
    );
  };
}

export function deviceName(devices: DeviceEntry[] | undefined, deviceId: string | null | undefined): string {
  const found = deviceId ? devices?.find((d) => d.id === deviceId) : undefined;
  return found?.name || "This computer";
}
