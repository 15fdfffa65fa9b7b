import { useQuery, type QueryClient } from "@tanstack/react-query";
import { api } from "../api/client";
import { retryUnlessDenied } from "../api/queryClient";
import { invokeCommand, isDesktopHost } from "../platform/desktop";
import { platform } from "../platform/platform";
import type { Catalog, McpServer } from "./connectorRules";
import { abortableSleep, type SignInDeps } from "./signIn";

export const catalogQueryKey = ["plavex-connections"];
export const connectorsQueryKey = ["plavex-connectors"];
export const channelsQueryKey = ["plavex-channels"];

const enc = encodeURIComponent;

export function useCatalog() {
  return useQuery({
    queryKey: catalogQueryKey,
    queryFn: async () => {
      const r = await api.get<Partial<Catalog>>("/connections/catalog");
      return { categories: r.categories ?? [], can_manage: !!r.can_manage, apps: r.apps ?? [] } as Catalog;
    },
    staleTime: 30_000,
    retry: retryUnlessDenied,
  });
}

// Same key as the list the workspace rail reads: both hold the array of servers.
export function useConnectors() {
  return useQuery({
    queryKey: connectorsQueryKey,
    queryFn: async () => {
      const r = await api.get<{ connectors?: McpServer[] }>("/connectors");
      return Array.isArray(r?.connectors) ? r.connectors : [];
    },
    staleTime: 30_000,
    retry: retryUnlessDenied,
  });
}

export function storeConnector(queryClient: QueryClient, server: McpServer): void {
  queryClient.setQueryData<McpServer[]>(connectorsQueryKey, (list) =>
    list ? (list.some((s) => s.id === server.id) ? list.map((s) => (s.id === server.id ? server : s)) : [...list, server]) : [server],
  );
  void queryClient.invalidateQueries({ queryKey: connectorsQueryKey });
}

export interface ExtensionStatus {
  available: boolean;
  connected: boolean;
  configured: boolean;
  detected: boolean;
  discovery_state: string;
  candidate_count: number;
  message: string;
}

export const browserExtensionStatus: ExtensionStatus = {
  available: false,
  connected: false,
  configured: false,
  detected: false,
  discovery_state: "not_found",
  candidate_count: 0,
  message: "Open Quorval desktop to use your signed-in Chrome tabs.",
};

export function useExtensionStatus() {
  return useQuery({
    queryKey: ["chrome-extension-status"],
    queryFn: async () =>
      isDesktopHost() ? { ...browserExtensionStatus, ...(await invokeCommand<Partial<ExtensionStatus>>("chrome_extension_status")) } : browserExtensionStatus,
    staleTime: 15_000,
    retry: false,
  });
}

/** Sign-in wiring for one catalog app or OAuth server, against the real service and desktop. */
export function signInDeps(paths: {
  authorize: string;
  callback: string;
  body?: Record<string, unknown>;
  isConnected: () => Promise<boolean>;
}): SignInDeps {
  return {
    desktop: isDesktopHost(),
    authorize: (redirectUri) =>
      api.post(paths.authorize, { ...(paths.body ?? {}), ...(redirectUri ? { redirect_uri: redirectUri } : {}) }),
    callback: async (values) => {
      await api.post(paths.callback, values);
    },
    isConnected: paths.isConnected,
    openExternal: (url) => platform().openExternal(url),
    oauthStart: () => invokeCommand<number>("oauth_start"),
    oauthWaitRedirect: (state, consentUrl) => invokeCommand<{ code: string; state: string }>("oauth_wait_redirect", { state, consentUrl }),
    oauthCancel: () => invokeCommand("oauth_cancel").then(() => undefined),
    now: () => Date.now(),
    sleep: abortableSleep,
  };
}

export const appPaths = (id: string) => ({
  authorize: `/connections/${enc(id)}/authorize`,
  callback: `/connections/${enc(id)}/callback`,
});

export const serverPaths = (id: string) => ({
  authorize: `/connectors/${enc(id)}/oauth/authorize`,
  callback: `/connectors/${enc(id)}/oauth/callback`,
});
