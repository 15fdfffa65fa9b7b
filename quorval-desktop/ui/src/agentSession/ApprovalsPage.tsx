import { underWrite } from "../ui/clinicalWrite";
import { useQueryClient } from "@tanstack/react-query";
import { useApprovalsList } from "./approvalsList";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { Link, useSearchParams } from "react-router";
import { botsQueryKey, useFeatureStates } from "../state/featureStates";
import { teamRole } from "../state/stores";
import { useSessionStore } from "../state/sessionStore";
import { ApprovalCard, BatchApprovalCard, WithSessionPatient } from "./ApprovalCards";
import {
  approvalsQueryKey,
  approveBatch,
  actionTitle,
  batchFailureText,
  groupApprovals,
  mergeApprovals,
  nextActive,
  quorvalGroupKey,
  quorvalGroupName,
  resolveApprovalRequest,
  waitingLine,
  type Decision,
  type ListedRequest,
  type ResolveOptions,
  type SessionGroup,
} from "./approvals";
import "./agent.css";
import { isTextTarget } from "../ui/dom";
import { ListStateView } from "../ui/ListStateView";
import { countOf, itemsOf, listState } from "../ui/listState";

const singleFailure = "That decision did not go through.";
const batchFailure = "Could not decide the batch.";

function conversationLink(session: SessionGroup, rooms: Map<string, string>): string {
  const first = session.requests[0]?.request;
  if (first?.room_id && rooms.has(first.room_id)) return "/plavex/rooms/" + encodeURIComponent(first.room_id);
  if (first?.bot?.id) return "/plavex/bots/" + encodeURIComponent(first.bot.id);
  return "/plavex/session/" + encodeURIComponent(session.sessionId);
}

export function ApprovalsPage() {
  const queryClient = useQueryClient();
  const user = useSessionStore((s) => s.user);
  const isStaff = teamRole(user).isStaff;
  const list = useApprovalsList();
  const { rooms_list } = useFeatureStates();
  const rooms = useMemo(() => new Map(rooms_list.map((r) => [r.id, r.title])), [rooms_list]);
  const [params, setParams] = useSearchParams();
  const filter = params.get("bot");
  const [outcomes, setOutcomes] = useState<{ id: number; text: string; failed: boolean }[]>([]);
  const outcomeSeq = useRef(0);

  const state = useMemo(() => listState(list, mergeApprovals), [list.data, list.error, list.isError, list.isPending]) // eslint-disable-line react-hooks/exhaustive-deps;
  const all = useMemo(() => itemsOf(state), [state]);
  const waiting = countOf(state);
  const groups = useMemo(() => groupApprovals(all), [all]);
  const visible = useMemo(() => (filter ? groups.filter((g) => g.key === filter) : groups), [groups, filter]);
  const order = useMemo(() => visible.flatMap((g) => g.sessions.flatMap((s) => s.requests.map((r) => r.id))), [visible]);

  const [active, setActive] = useState<string | null>(null);
  const previousOrder = useRef<string[]>([]);
  useEffect(() => {
    setActive((current) => nextActive(previousOrder.current, order, current));
    previousOrder.current = order;
  }, [order]);

  const record = useCallback((text: string, failed: boolean) => {
    setOutcomes((o) => [{ id: ++outcomeSeq.current, text, failed }, ...o].slice(0, 4));
  }, []);

  const refresh = useCallback(() => {
    void queryClient.invalidateQueries({ queryKey: approvalsQueryKey });
    void queryClient.invalidateQueries({ queryKey: botsQueryKey });
  }, [queryClient]);

  const resolve = useCallback(
    async (item: ListedRequest, decision: Decision, options: ResolveOptions) => {
      try {
        // The card holds "approval:<id>" while this runs.
        const note = await underWrite("approval:" + item.id, () => resolveApprovalRequest(item.id, decision, options, item.request));
        const title = actionTitle(item.request);
        record(note?.text ?? (decision === "rejected" ? "Denied: " : "Allowed: ") + title, false);
      } catch (error) {
        record(singleFailure, true);
        throw error;
      } finally {
        refresh();
      }
    },
    [record, refresh],
  );

  const approveSession = useCallback(
    async (session: SessionGroup, ids: string[], stepUpVerified: boolean) => {
      const actions = Object.fromEntries(session.requests.map((r) => [r.id, r.request.action]));
      let failure: string | null;
      try {
        const outcome = await underWrite(ids.map((id) => "approval:" + id), () => approveBatch(ids, actions, { stepUpVerified }));
        failure = batchFailureText(outcome);
        record(failure ?? `Allowed ${outcome.resolved.length} staged actions.`, !!failure);
      } catch {
        failure = batchFailure;
        record(batchFailure, true);
      } finally {
        refresh();
      }
      if (failure) throw new Error(failure);
    },
    [record, refresh],
  );

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.defaultPrevented || e.ctrlKey || e.metaKey || e.altKey || e.shiftKey || isTextTarget(e.target)) return;
      const key = e.key.toLowerCase();
      if (!["j", "k", "a", "d"].includes(key) || !order.length) return;
      e.preventDefault();
      if (key === "j" || key === "k") {
        const at = active ? order.indexOf(active) : -1;
        const next = key === "j" ? (at + 1) % order.length : at <= 0 ? order.length - 1 : at - 1;
        setActive(order[next]);
        return;
      }
      if (!active) return;
      const el = document.querySelector(`[data-approval-id="${CSS.escape(active)}"]`);
      const button = el?.querySelector<HTMLButtonElement>(`:scope > .approval-buttons [data-action="${key === "a" ? "allow" : "deny"}"], :scope > div > [data-action="${key === "a" ? "allow" : "deny"}"]`);
      if (button && !button.disabled) button.click();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [order, active]);

  useEffect(() => {
    if (!active) return;
    document.querySelector(`[data-approval-id="${CSS.escape(active)}"]`)?.scrollIntoView?.({ block: "nearest" });
  }, [active]);

  const setFilter = (key: string | null) => {
    const next = new URLSearchParams(params);
    if (key) next.set("bot", key);
    else next.delete("bot");
    setParams(next);
  };

  let body;
  if (!visible.length && all.length) {
    body = (
      <div className="agent-empty-state">
        <p>{"Nothing from " + (filter === quorvalGroupKey ? quorvalGroupName : "this teammate") + " right now."}</p>
        <button type="button" className="btn secondary small" onClick={() => setFilter(null)}>
          Show everything
        </button>
      </div>
    );
  } else {
    body = visible.map((group) => (
      <section key={group.key} className="approval-group" aria-label={group.name}>
        <h2 className="approval-group-title">{group.name}</h2>
        {group.sessions.map((session) => {
          const roomId = session.requests[0]?.request.room_id;
          const roomTitle = roomId ? rooms.get(roomId) : undefined;
          return (
            <div key={session.sessionId} className="approval-session">
              <div className="row gap wrap approval-session-head">
                {roomTitle && <span className="small muted">{"From " + roomTitle}</span>}
                <Link className="small" to={conversationLink(session, rooms)}>
                  Open the conversation
                </Link>
              </div>
              <WithSessionPatient sessionId={session.sessionId}>
                {(patient) =>
                  session.requests.length > 1 ? (
                    <BatchApprovalCard
                      items={session.requests}
                      isStaff={isStaff}
                      activeId={active}
                      failureText={singleFailure}
                      patient={patient}
                      onResolve={(id, decision, options) => resolve(session.requests.find((r) => r.id === id)!, decision, options)}
                      onApproveBatch={(ids, { stepUpVerified }) => approveSession(session, ids, stepUpVerified)}
                    />
                  ) : (
                    session.requests.map((r) => (
                      <ApprovalCard
                        key={r.id}
                        requestId={r.id}
                        request={r.request}
                        isStaff={isStaff}
                        active={active === r.id}
                        failureText={singleFailure}
                        patient={patient}
                        onResolve={(decision, options) => resolve(r, decision, options)}
                      />
                    ))
                  )
                }
              </WithSessionPatient>
            </div>
          );
        })}
      </section>
    ));
  }

  return (
    <section className="approvals-page" aria-labelledby="approvals-title">
      <header className="approvals-head">
        <h1 className="display" id="approvals-title">
          Needs you
        </h1>
        {waiting !== null && <p className="muted">{waitingLine(waiting)}</p>}
      </header>
      {groups.length > 0 && (
        <div className="chips" role="group" aria-label="Filter by teammate">
          <button type="button" className={!filter ? "chip active" : "chip"} aria-pressed={!filter} onClick={() => setFilter(null)}>
            {"All · " + all.length}
          </button>
          {groups.map((g) => (
            <button
              type="button"
              key={g.key}
              className={filter === g.key ? "chip active" : "chip"}
              aria-pressed={filter === g.key}
              onClick={() => setFilter(g.key)}
            >
              {g.name + " · " + g.count}
            </button>
          ))}
        </div>
      )}
      {outcomes.length > 0 && (
        <ul className="approval-outcomes" aria-label="Recent decisions">
          {outcomes.map((o) => (
            <li key={o.id} className={o.failed ? "error-text" : "small"}>
              {o.text}
            </li>
          ))}
        </ul>
      )}
      <div className="approval-list">
        <ListStateView
          read={list}
          state={state}
          what="Your approvals could not be loaded, so some may be waiting."
          loadingWhat="your approvals"
          empty={
            <div className="agent-empty-state">
              <h2>All clear</h2>
              <p className="muted">When a teammate needs your decision, it waits here and in their conversation.</p>
            </div>
          }
        >
          {() => body}
        </ListStateView>
      </div>
    </section>
  );
}
