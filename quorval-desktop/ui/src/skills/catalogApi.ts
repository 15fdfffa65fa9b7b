import { keepPreviousData, useQuery } from "@tanstack/react-query";
import { api } from "../api/client";
import { retryServerSide } from "./errors";
import { checkApproval, needsApprovalCheck, type ApprovalCheck, type CatalogEntry, type SigningKey } from "./sharing";

const enc = encodeURIComponent;

export const catalogKey = ["teach-catalog"];
export const libraryKey = ["teach-library"];

export function useCatalog() {
  return useQuery({
    queryKey: catalogKey,
    queryFn: () => api.get<{ entries?: CatalogEntry[]; roles?: string[] }>("/harness/teach/catalog"),
    staleTime: 15_000,
    refetchInterval: 20_000,
    retry: retryServerSide(1),
  });
}

export function useSigningKeys() {
  return useQuery({
    queryKey: ["teach-signing-keys"],
    queryFn: async () => ((await api.get<{ keys?: SigningKey[] }>("/harness/teach/signing-keys")).keys ?? []) as SigningKey[],
    staleTime: Infinity,
    gcTime: Infinity,
    retry: false,
  });
}

/**
 * The approval check of one entry: "checking" until the keys and the signature have been looked at;
 * "unchecked" when the keys could not be read (never "fail": a failed read proves nothing).
 */
export function useApproval(entry: CatalogEntry | undefined, scope: string): ApprovalCheck {
  const keys = useSigningKeys();
  const needed = !!entry && needsApprovalCheck(entry.status);
  const check = useQuery({
    queryKey: ["teach-approval", scope, entry?.id, entry?.sha256 ?? entry?.package?.sha256, entry?.envelope?.signature ?? null, entry?.verified],
    queryFn: () => checkApproval(entry!, scope, keys.data!),
    enabled: needed && keys.isSuccess,
    staleTime: Infinity,
  });
  if (!needed) return "checking";
  if ((keys.isError && !keys.data) || check.isError) return "unchecked";
  return check.data ?? "checking";
}

export function useLibrary(q: string, kind: string) {
  return useQuery({
    queryKey: [...libraryKey, q, kind],
    queryFn: () => {
      const params = new URLSearchParams();
      if (q) params.set("q", q);
      if (kind) params.set("kind", kind);
      const query = params.toString();
      return api.get<{ entries?: CatalogEntry[]; reviewer?: boolean; can_submit?: boolean }>(`/harness/teach/library${query ? "?" + query : ""}`);
    },
    staleTime: 30_000,
    placeholderData: keepPreviousData,
  });
}

export function useLibraryReview(all: boolean) {
  return useQuery({
    queryKey: ["teach-library-review", all],
    queryFn: async () =>
      ((await api.get<{ entries?: CatalogEntry[] }>(`/harness/teach/library/review?status=${all ? "all" : "pending_review"}`)).entries ?? []) as CatalogEntry[],
    refetchInterval: 20_000,
  });
}

export const catalogApi = {
  share: (skillId: string) => api.post<CatalogEntry>(`/harness/teach/skills/${enc(skillId)}/share`),
  inspect: (id: string) => api.get<CatalogEntry & { instructions?: string }>(`/harness/teach/catalog/${enc(id)}/inspect`),
  approve: (id: string, sha: string) => api.post(`/harness/teach/catalog/${enc(id)}/approve`, { reviewed_sha256: sha }),
  reject: (id: string) => api.post(`/harness/teach/catalog/${enc(id)}/reject`),
  revoke: (id: string) => api.post(`/harness/teach/catalog/${enc(id)}/revoke`),
  autonomy: (id: string, approved: boolean) => api.put(`/harness/teach/catalog/${enc(id)}/autonomy`, { approved }),
  install: (id: string, body: { reviewed_sha256: string; skill_id?: string; expected_version?: number }) =>
    api.post<{ id: string }>(`/harness/teach/catalog/${enc(id)}/install`, body),
  offer: (catalogEntryId: string) => api.post<{ id: string }>("/harness/teach/library/submissions", { catalog_entry_id: catalogEntryId }),
};

export interface RebindPreview {
  origins: Record<string, string>;
  sha256: string;
  diff: { path: string; from: string; to: string; occurrences: number }[];
}

export const libraryApi = {
  inspect: (id: string) => api.get<CatalogEntry & { instructions?: string }>(`/harness/teach/library/${enc(id)}/inspect`),
  rebind: (id: string, origins: Record<string, string>) => api.post<RebindPreview>(`/harness/teach/library/${enc(id)}/rebind`, { origins }),
  install: (id: string, body: { origins: Record<string, string>; reviewed_sha256: string; skill_id?: string; expected_version?: number }) =>
    api.post(`/harness/teach/library/${enc(id)}/install`, body),
  adopt: (id: string) => api.post(`/harness/skills-library/${enc(id)}/adopt`, {}),
  publishProcedure: (d: { name: string; description: string; body: string }) => api.post<{ id?: string }>("/harness/skills-library", d),
  approve: (id: string, sha: string) => api.post(`/harness/teach/library/${enc(id)}/approve`, { reviewed_sha256: sha }),
  reject: (id: string) => api.post(`/harness/teach/library/${enc(id)}/reject`),
  revoke: (id: string) => api.post(`/harness/teach/library/${enc(id)}/revoke`),
};
