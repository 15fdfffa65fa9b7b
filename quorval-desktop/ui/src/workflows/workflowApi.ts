import { useQuery } from "@tanstack/react-query";
import { api } from "../api/client";
import { retryUnlessDenied } from "../api/queryClient";
import type { CapabilityNode, Graph, Workflow } from "./workflowRules";

export const workflowsQueryKey = ["plavex-workflows"];
export const workflowQueryKey = (id: string) => ["plavex-workflow", id];

const enc = encodeURIComponent;

export function useWorkflows(includeArchived: boolean) {
  return useQuery({
    queryKey: [...workflowsQueryKey, includeArchived],
    queryFn: async () => {
      const reply = await api.get<{ workflows?: Workflow[] }>(`/plavex/workflows${includeArchived ? "?include_archived=true" : ""}`);
      return Array.isArray(reply?.workflows) ? reply.workflows : [];
    },
    retry: retryUnlessDenied,
  });
}

export function useWorkflow(id: string) {
  return useQuery({
    queryKey: workflowQueryKey(id),
    queryFn: () => api.get<Workflow>(`/plavex/workflows/${enc(id)}`),
    retry: retryUnlessDenied,
    // The editor owns its copy once loaded; a refetch would overwrite edits being typed.
    staleTime: Infinity,
  });
}

export function useCapabilities() {
  return useQuery({
    queryKey: ["plavex-workflow-capabilities"],
    queryFn: async () => {
      const reply = await api.get<{ nodes?: CapabilityNode[] }>("/plavex/workflows/capabilities");
      return Array.isArray(reply?.nodes) ? reply.nodes : [];
    },
    staleTime: 5 * 60_000,
    retry: retryUnlessDenied,
  });
}

export interface BatchChild {
  index: number;
  name: string;
  status: string;
  session_id?: string | null;
  error?: string | null;
  scheduled_at?: string | null;
  result_id?: string | null;
}

export interface Batch {
  batch_id: string;
  workflow_id: string;
  label: string;
  status: string;
  dry_run?: boolean;
  concurrency?: number;
  children?: BatchChild[];
  skipped?: { name: string; reason: string }[];
  warnings?: string[];
}

export interface WorkflowRun {
  id?: string;
  run_id?: string;
  session_id?: string | null;
  status: string;
  dry_run?: boolean;
  error?: string | null;
  batch_id?: string | null;
  created_at?: string | null;
}

export const runIdOf = (r: WorkflowRun): string => r.run_id ?? r.id ?? "";

export function useWorkflowBatches(workflowId: string) {
  return useQuery({
    queryKey: ["plavex-workflow-batches", workflowId],
    queryFn: async () => {
      const reply = await api.get<{ batches?: Batch[] }>(`/plavex/workflows/batches?workflow_id=${enc(workflowId)}`);
      return Array.isArray(reply?.batches) ? reply.batches : [];
    },
    refetchInterval: 5000,
    retry: retryUnlessDenied,
  });
}

export function useWorkflowRuns(workflowId: string) {
  return useQuery({
    queryKey: ["plavex-workflow-runs", workflowId],
    queryFn: async () => {
      const reply = await api.get<{ runs?: WorkflowRun[] }>(`/plavex/workflows/runs?workflow_id=${enc(workflowId)}`);
      return Array.isArray(reply?.runs) ? reply.runs : [];
    },
    refetchInterval: 5000,
    retry: retryUnlessDenied,
  });
}

export async function createWorkflow(body: { name: string; description?: string; not_covered?: string; graph?: Graph }) {
  return api.post<Workflow>("/plavex/workflows", body);
}

export const emptyGraph = (): Graph => ({ trigger: { kind: "manual" }, steps: [] });
