import { useQuery } from "@tanstack/react-query";
import { api } from "../api/client";
import { useSessionStore } from "../state/sessionStore";
import { approvalsQueryKey, type ApprovalsList } from "./approvals";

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
