import { useQuery } from "@tanstack/react-query";
import { api } from "../api/client";
import { isApiError } from "../api/errors";
import { retryServerSide } from "./errors";
import { anyStarted, type Readiness, type Run, type RunReport } from "./runRules";

const enc = encodeURIComponent;
const base = (id: string) => `/harness/teach/skills/${enc(id)}`;

export const readinessKey = (id: string) => ["teach-readiness", id];
export const runsKey = (id: string) => ["teach-runs", id];
export const suggestionsKey = (id: string) => ["teach-suggestions", id];

/** A 404 from these reads means the server lacks the feature; callers hide or replace the section. */
export const missingFeature = (q: { isError: boolean; error: unknown }) => q.isError && isApiError(q.error) && q.error.status === 404;

export function useReadiness(id: string, enabled = true) {
  return useQuery({
    queryKey: readinessKey(id),
    queryFn: () => api.get<Readiness>(`${base(id)}/readiness`),
    staleTime: 15_000,
    retry: retryServerSide(1),
    enabled,
  });
}

export function useRuns(id: string, enabled = true) {
  return useQuery({
    queryKey: runsKey(id),
    queryFn: async () => ((await api.get<{ runs?: Run[] }>(`${base(id)}/runs?limit=50`)).runs ?? []) as Run[],
    retry: retryServerSide(1),
    refetchInterval: (q) => (anyStarted(q.state.data) ? 5000 : false),
    enabled,
  });
}

export function useRunReport(id: string, runId: string | null) {
  return useQuery({
    queryKey: ["teach-run", id, runId],
    queryFn: () => api.get<RunReport>(`${base(id)}/runs/${enc(runId!)}`),
    retry: retryServerSide(1),
    enabled: !!runId,
    refetchInterval: (q) => (q.state.data?.status === "started" ? 5000 : false),
  });
}

export interface InputsSchema {
  properties?: Record<string, Record<string, unknown>>;
  required?: string[];
}

export function useRunInputs(id: string, enabled = true) {
  return useQuery({
    queryKey: ["teach-inputs", id],
    queryFn: () => api.get<InputsSchema>(`${base(id)}/inputs`),
    staleTime: 60_000,
    retry: retryServerSide(1),
    enabled,
  });
}

export interface Suggestion {
  kind: "heal" | "redemonstrate" | "note";
  step_id?: string;
  title?: string;
  message?: string;
  from?: string;
  to?: string;
  failed?: number;
  repaired_by_ai?: number;
  done_by_you?: number;
  text?: string;
  note_id?: string;
}

export function useSuggestions(id: string, enabled = true) {
  return useQuery({
    queryKey: suggestionsKey(id),
    queryFn: () => api.get<{ correctable?: boolean; suggestions?: Suggestion[] }>(`${base(id)}/suggestions`),
    retry: retryServerSide(1),
    enabled,
  });
}

export interface SessionReply {
  session_id: string;
  selected_skill?: unknown;
  browser_runtime?: { resolved_mode?: string } | null;
  replay_mode?: string | null;
}

export const skillRunsApi = {
  start: (id: string, body: { mode: string; inputs: Record<string, unknown>; bot_id?: string }) =>
    api.post<SessionReply>(`${base(id)}/runs`, body),
  forReal: (id: string, runId: string) => api.post<SessionReply>(`${base(id)}/runs/${enc(runId)}/for-real`, {}),
  autonomy: (id: string, body: { enabled: boolean; expected_version: string | undefined; mfa_verified: boolean }) =>
    api.put(`${base(id)}/autonomy`, body),
  note: (id: string, body: { text: string; step_id?: string; run_id?: string }) => api.post(`${base(id)}/notes`, body),
  revise: (id: string, body: { expected_version: unknown; accept_heals: string[]; resolve_notes: string[]; edits?: unknown[] }) =>
    api.post<{ draft_id: string }>(`${base(id)}/revise`, body),
  select: (skillId: string) => api.put("/harness/plavex-skills/selection", { skill_id: skillId }),
  legacySession: (body: Record<string, unknown>) => api.post<SessionReply>("/harness/sessions", body),
  packageState: (id: string, expectedVersion: unknown, enabled: boolean) =>
    api.put(`/harness/plavex-skills/packages/${enc(id)}/state`, { expected_version: expectedVersion, enabled }),
  packageVersions: (id: string) =>
    api.get<{ previous?: { version: string; sha256: string; installed_at?: string }[] }>(`/harness/plavex-skills/packages/${enc(id)}/versions`),
  rollback: (id: string, expectedVersion: unknown, sha256: string) =>
    api.post(`/harness/plavex-skills/packages/${enc(id)}/rollback`, { expected_version: expectedVersion, sha256 }),
  uninstall: (id: string, expectedVersion: unknown) =>
    api.delete(`/harness/plavex-skills/${enc(id)}?expected_version=${enc(String(expectedVersion ?? ""))}`),
};
