import { useQuery } from "@tanstack/react-query";
import { api } from "../api/client";
import { useSessionStore } from "../state/sessionStore";

export interface ApprovalBot {
  id: string;
  name: string;
  color_index?: number | null;
}

export interface ApprovalRequest {
  session_id?: string | null;
  action?: string | null;
  summary?: string | null;
  payload?: Record<string, unknown> | null;
  bot?: ApprovalBot | null;
  rule?: { label?: string | null } | null;
  auto_review?: { decision?: string | null; reason?: string | null } | null;
  room_id?: string | null;
  created_at?: string | null;
}

export type PendingApprovals = Record<string, ApprovalRequest>;

export interface ApprovalsList {
  pending?: PendingApprovals | null;
  sessions?: { session_id: string; items?: (ApprovalRequest & { request_id?: string })[] | null }[] | null;
}

export interface ListedRequest {
  id: string;
  request: ApprovalRequest;
  sessionId: string;
  order: number;
}

export const approvalsQueryKey = ["plavex-approvals"];

// Apart from the approvals page, so the frame's badge and the home tile can read the list without
// loading the page's script.
export function useApprovalsList(enabled = true) {
  const signedIn = useSessionStore((s) => s.status === "signed-in");
  return useQuery({
    queryKey: approvalsQueryKey,
    queryFn: () => api.get<ApprovalsList>("/harness/approvals"),
    enabled: signedIn && enabled,
    refetchInterval: 20_000,
    staleTime: 10_000,
  });
}

export function mergeApprovals(list: ApprovalsList | null | undefined): ListedRequest[] {
  const out: ListedRequest[] = [];
  const seen = new Set<string>();
  const add = (id: string, request: ApprovalRequest, sessionId: string) => {
    if (seen.has(id)) return;
    seen.add(id);
    out.push({ id, request, sessionId, order: out.length });
  };
  for (const s of list?.sessions ?? []) {
    for (const item of s?.items ?? []) {
      if (typeof item?.request_id === "string") add(item.request_id, item, item.session_id ?? s.session_id);
    }
  }
  for (const [id, request] of Object.entries(list?.pending ?? {})) {
    if (request && typeof request === "object") add(id, request, request.session_id ?? "");
  }
  return out;
}
