import { underWrite } from "../ui/clinicalWrite";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useCallback, useMemo, useState } from "react";
import { useNavigate } from "react-router";
import { api } from "../api/client";
import { teamRole } from "../state/stores";
import { useSessionStore } from "../state/sessionStore";
import { ApprovalCard, BatchApprovalCard, WithSessionPatient } from "./ApprovalCards";
import type { ApprovalPatient } from "./approvalPatient";
import { useApprovalsList } from "./approvalsList";
import {
  approvalsQueryKey,
  approveBatch,
  batchFailureText,
  dismissOffer,
  mergeApprovals,
  pickOffer,
  readDismissedOffers,
  resolveApprovalRequest,
  type ApprovalsList,
  type Decision,
  type ListedRequest,
  type ResolveOptions,
} from "./approvals";
import "./agent.css";
import { ListStateView } from "../ui/ListStateView";
import { errorSentence } from "../api/errors";
import { itemsOf, listState } from "../ui/listState";

function withoutRequests(list: ApprovalsList | undefined, ids: Set<string>): ApprovalsList | undefined {
  if (!list) return list;
  const pending = Object.fromEntries(Object.entries(list.pending ?? {}).filter(([id]) => !ids.has(id)));
  const sessions = list.sessions?.map((s) => ({ ...s, items: (s.items ?? []).filter((i) => !i.request_id || !ids.has(i.request_id)) }));
  return { ...list, pending, ...(sessions ? { sessions } : {}) };
}

/**
 * The approvals of other screens (patient workspace, home): cards grouped by session; decided
 * requests leave the cached list at once.
 */
/**
 * `labelled`: away from a session's own screen (the home panel, the patient workspace) the section
 * says whose requests these are, "Plavexer", over its heading.
 */
export function ApprovalsSection({ include, patient, labelled = false }: { include?: (request: ListedRequest) => boolean; patient?: ApprovalPatient; labelled?: boolean }) {
  const queryClient = useQueryClient();
  const user = useSessionStore((s) => s.user);
  const isStaff = teamRole(user).isStaff;
  const list = useApprovalsList();
  const [notes, setNotes] = useState<string[]>([]);
  const state = useMemo(() => listState(list, mergeApprovals), [list.data, list.error, list.isError, list.isPending]) // eslint-disable-line react-hooks/exhaustive-deps;
  const requests = useMemo(() => itemsOf(state).filter((r) => (include ? include(r) : true)), [state, include]);
  const sessions = useMemo(() => {
    const bySession = new Map<string, ListedRequest[]>();
    for (const r of requests) bySession.set(r.sessionId, [...(bySession.get(r.sessionId) ?? []), r]);
    return [...bySession.entries()];
  }, [requests]);

  const drop = useCallback(
    (ids: string[]) => queryClient.setQueryData<ApprovalsList>(approvalsQueryKey, (old) => withoutRequests(old, new Set(ids))),
    [queryClient],
  );

  const resolve = async (r: ListedRequest, decision: Decision, options: ResolveOptions) => {
    // The card holds "approval:<id>" while this runs.
    const note = await underWrite("approval:" + r.id, () => resolveApprovalRequest(r.id, decision, options, r.request));
    drop([r.id]);
    if (note) setNotes((n) => [...n, note.text]);
  };

  const approve = async (items: ListedRequest[], ids: string[], stepUpVerified: boolean) => {
    const outcome = await underWrite(ids.map((id) => "approval:" + id), () =>
      approveBatch(ids, Object.fromEntries(items.map((i) => [i.id, i.request.action])), { stepUpVerified }),
    );
    drop(outcome.resolved);
    const failure = batchFailureText(outcome);
    if (failure) throw new Error(failure);
  };

  // A read that failed (or hangs) says so: an approval may be waiting behind it.
  if ((state.kind === "failed" || state.kind === "loading") && !notes.length)
    return (
      <ListStateView read={list} state={state} what="Your approvals could not be loaded, so some may be waiting." loadingWhat="your approvals" loading={null} empty={null}>
        {() => null}
      </ListStateView>
    );
  if (!requests.length && !notes.length) return null;
  return (
    <section className="approvals-section" aria-label={requests.length ? "Awaiting your approval" : "Approvals"}>
      {labelled && <p className="approval-eyebrow">Plavexer</p>}
      <h2 className="approval-group-title">{requests.length ? "Awaiting your approval" : "Approvals"}</h2>
      {state.kind === "ready" && state.staleError != null && (
        <p className="small error-text">{errorSentence("Your approvals could not be refreshed; these are the last ones loaded.", state.staleError)}</p>
      )}
      {sessions.map(([sessionId, items]) => (
        <WithSessionPatient key={sessionId} sessionId={sessionId} known={patient}>
          {(p) =>
            items.length > 1 ? (
              <BatchApprovalCard
                items={items}
                isStaff={isStaff}
                onResolve={(id, d, o) => resolve(items.find((i) => i.id === id)!, d, o)}
                onApproveBatch={(ids, { stepUpVerified }) => approve(items, ids, stepUpVerified)}
                patient={p}
              />
            ) : (
              <ApprovalCard requestId={items[0].id} request={items[0].request} isStaff={isStaff} patient={p} onResolve={(d, o) => resolve(items[0], d, o)} />
            )
          }
        </WithSessionPatient>
      ))}
      {notes.map((n, i) => (
        <p key={i} className="small">
          {n}
        </p>
      ))}
    </section>
  );
}

/** The offer to let Quorval handle a kind of action the user keeps approving unchanged. */
export function PermissionOffer() {
  const navigate = useNavigate();
  const userId = useSessionStore((s) => s.user?.id ?? null);
  const [dismissed, setDismissed] = useState(() => readDismissedOffers(userId));
  const suggestions = useQuery({
    queryKey: ["plavex-permission-suggestions"],
    queryFn: () => api.get<{ suggestions?: { action_class?: unknown; streak?: unknown }[] }>("/harness/permissions/suggestions"),
    retry: false,
  });
  const offer = suggestions.isSuccess ? pickOffer(suggestions.data?.suggestions, dismissed) : null;
  if (!offer) return null;
  return (
    <div className="notice permission-offer" role="note">
      <span>{offer.text}</span>
      <div className="row gap">
        <button type="button" className="btn secondary small" onClick={() => navigate("/settings?tab=permissions")}>
          Review in Settings → Permissions
        </button>
        <button
          type="button"
          className="btn ghost small"
          onClick={() => {
            dismissOffer(userId, offer.actionClass);
            setDismissed(readDismissedOffers(userId));
          }}
        >
          Dismiss — this offer won't be shown again
        </button>
      </div>
    </div>
  );
}
