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

/** The team's computers; read only where this program's device worker exists. */
export function useDeviceList() {
  const gate = useFeatureGate("devices", async () => {
    const reply = await api.get<{ devices?: unknown }>("/devices");
    return Array.isArray(reply?.devices) ? (reply.devices as DeviceEntry[]) : [];
  });
  return useQuery({
    queryKey: devicesQueryKey,
    queryFn: gate.queryFn,
    enabled: gate.ready && platform().worker.supported(),
    staleTime: 10_000,
    refetchInterval: (query) => (query.state.status === "error" && isDenied(query.state.error) ? false : 20_000),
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
