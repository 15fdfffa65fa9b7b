import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useCallback, useState } from "react";
import { api } from "../api/client";
import { errorMessage, isApiError } from "../api/errors";
import { approveBatch, resolveApprovalRequest, type Decision, type PendingApprovals, type ResolveOptions } from "../agent/approvals";

/** The bot conversation's session as this page reads it; the full session machinery mounts over it. */
export interface SessionEvent {
  type: string;
  seq?: number;
  at?: string;
  text?: string;
  [key: string]: unknown;
}

export interface SessionRecord {
  session_id: string;
  status?: string;
  events?: SessionEvent[];
  pending_approvals?: PendingApprovals | null;
}

export const sessionQueryKey = (id: string) => ["bot-session", id];

const timezone = (): string | undefined => {
  try {
    return Intl.DateTimeFormat().resolvedOptions().timeZone || undefined;
  } catch {
    return undefined;
  }
};

export function isRunning(status: string | undefined): boolean {
  return status === "running" || status === "queued";
}

export function useBotSession(sessionId: string | undefined) {
  const queryClient = useQueryClient();
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const record = useQuery({
    queryKey: sessionQueryKey(sessionId ?? ""),
    queryFn: () => api.get<SessionRecord>(`/harness/sessions/${encodeURIComponent(sessionId!)}`),
    enabled: !!sessionId,
    refetchInterval: (q) => (isRunning(q.state.data?.status) ? 1500 : 5000),
    retry: 1,
  });
  const status = record.data?.status ?? "idle";
  const pending = Object.keys(record.data?.pending_approvals ?? {}).length;

  const post = useCallback(
    async (text: string, steer: boolean) => {
      if (!sessionId) return false;
      setBusy(true);
      setError(null);
      try {
        const tz = timezone();
        await api.post(`/harness/sessions/${encodeURIComponent(sessionId)}/messages`, {
          prompt: text,
          ...(tz ? { timezone: tz } : {}),
          ...(steer ? { steer: true } : {}),
        });
        queryClient.setQueryData<SessionRecord>(sessionQueryKey(sessionId), (r) =>
          r ? { ...r, status: "running", events: [...(r.events ?? []), { type: "user_message", text }] } : r,
        );
        void queryClient.invalidateQueries({ queryKey: sessionQueryKey(sessionId) });
        return true;
      } catch (e) {
        setError(errorMessage(e, "Could not send the message."));
        return false;
      } finally {
        setBusy(false);
      }
    },
    [sessionId, queryClient],
  );

  const stop = useCallback(async () => {
    if (!sessionId) return;
    try {
      await api.post(`/harness/sessions/${encodeURIComponent(sessionId)}/stop`);
    } catch (e) {
      if (!(isApiError(e) && e.status === 409)) setError("Could not stop this turn.");
    }
    void queryClient.invalidateQueries({ queryKey: sessionQueryKey(sessionId) });
  }, [sessionId, queryClient]);

  // A decision goes to the service first; the card leaves only once the session is read again.
  const resolve = useCallback(
    async (requestId: string, decision: Decision, options: ResolveOptions) => {
      const request = record.data?.pending_approvals?.[requestId];
      await resolveApprovalRequest(requestId, decision, options, request);
      if (sessionId) await queryClient.invalidateQueries({ queryKey: sessionQueryKey(sessionId) });
    },
    [record.data, sessionId, queryClient],
  );

  const approveAll = useCallback(
    async (requestIds: string[], options: { stepUpVerified?: boolean }) => {
      const pending = record.data?.pending_approvals ?? {};
      const actions = Object.fromEntries(requestIds.map((id) => [id, pending[id]?.action]));
      const outcome = await approveBatch(requestIds, actions, options);
      if (sessionId) await queryClient.invalidateQueries({ queryKey: sessionQueryKey(sessionId) });
      if (outcome.failed > 0) throw new Error(`${outcome.failed} of ${outcome.total} approvals did not go through.`);
    },
    [record.data, sessionId, queryClient],
  );

  return {
    ready: record.isSuccess,
    approveAll,
    approvals: (record.data?.pending_approvals ?? {}) as PendingApprovals,
    resolve,
    status,
    running: isRunning(status),
    pendingApprovals: pending,
    events: record.data?.events ?? [],
    error: error ?? (record.isError ? errorMessage(record.error, "Could not load the session.") : null),
    busy,
    send: (text: string) => post(text, false),
    steer: (text: string) => post(text, true),
    stop,
  };
}
