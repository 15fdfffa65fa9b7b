import { clinicalWrite } from "../ui/clinicalWrite";
import { LoadError } from "../ui/LoadError";
import { itemsOf, listState } from "../ui/listState";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useEffect, useRef, useState } from "react";
import { Link } from "react-router";
import { api } from "../api/client";
import { isApiError } from "../api/errors";
import { refreshAfterBotRemoval } from "../bots";
import { callClock, callLive, callTitle, delegationStatusLabels, newlyFinished, teamChips, unfinishedStatuses, type CallCard, type Delegation } from "./cards";

export const delegationPollMs = 15_000;

/** "Team on this task": the teammates the lead handed pieces of this session to. */
export function TeamStrip({ sessionId, leadName, running, onFinished }: { sessionId: string; leadName?: string | null; running: boolean; onFinished(): void }) {
  const list = useQuery({
    queryKey: ["plavex-delegations", "session", sessionId],
    queryFn: async () => (await api.get<{ delegations?: Delegation[] }>(`/delegations?session_id=${encodeURIComponent(sessionId)}`)).delegations ?? [],
    retry: false,
    refetchInterval: (q) => (q.state.data?.some((d) => unfinishedStatuses.includes(d.status ?? "")) ? delegationPollMs : false),
  });
  const previous = useRef<Delegation[] | null>(null);
  useEffect(() => {
    const now = list.data;
    if (!now) return;
    // Work that comes back while the lead is idle wakes the session's stream to show the lead's follow-up.
    if (previous.current && newlyFinished(previous.current, now).length > 0 && !running) onFinished();
    previous.current = now;
  }, [list.data, running, onFinished]);
  const state = listState(list);
  // Who works on this task is not known when the read failed: said, with Retry, never drawn as no one.
  if (state.kind === "failed")
    return <LoadError what="The team on this task could not be loaded." error={state.error} retrying={list.isFetching} onRetry={() => void list.refetch()} />;
  const chips = teamChips(itemsOf(state));
  if (!chips.length) return null;
  return (
    <div className="team-strip row gap wrap" aria-label="Team on this task">
      <span className="small">
        Team on this task{leadName ? " · led by " + leadName : ""}
      </span>
      {chips.map((c) => {
        const label = delegationStatusLabels[c.shown.status ?? ""] ?? c.shown.status ?? "";
        const text = `${c.name}${c.parts > 1 ? " · " + c.parts + " parts" : ""} · ${label}`;
        return c.shown.child_session_id ? (
          <Link key={c.botId} className="chip" to={`/plavex/session/${encodeURIComponent(c.shown.child_session_id)}`}>
            {text}
          </Link>
        ) : (
          <span key={c.botId} className="chip">
            {text}
          </span>
        );
      })}
    </div>
  );
}

/** The live card of one phone call, merged from all its updates. */
export function PhoneCallCard({ card }: { card: CallCard }) {
  const live = callLive(card);
  const [now, setNow] = useState(() => Date.now());
  const [unfolded, setUnfolded] = useState(false);
  useEffect(() => {
    if (!live || card.connectedAtMs === null) return;
    const t = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(t);
  }, [live, card.connectedAtMs]);
  const clock = callClock(card, now);
  const folded = card.activity.length > 2 && !unfolded ? card.activity.length - 2 : 0;
  return (
    <div className="session-question-card call-card" data-kind="phone_call_update">
      <p className="tiny muted">{live ? "QUORVAL IS CALLING" : "OUTBOUND CALL"}</p>
      <p className="approval-title">{callTitle(card)}</p>
      <p className="small">
        {card.recipient}
        {live && clock && <span className="badge"> LIVE {clock}</span>}
        {!live && clock && <span className="muted"> · {clock}</span>}
      </p>
      {card.purpose && <p className="small muted">{card.purpose}</p>}
      {folded > 0 && (
        <button type="button" className="btn ghost tiny" onClick={() => setUnfolded(true)}>
          {folded} earlier
        </button>
      )}
      <ul className="small">
        {card.activity.slice(folded).map((a, i) => (
          <li key={i}>{a}</li>
        ))}
      </ul>
    </div>
  );
}

/** A teammate the assistant added to this conversation's team, with the way to archive it. */
export function TeammateAddedCard({ botId, name, title }: { botId: string | null; name: string; title: string | null }) {
  const queryClient = useQueryClient();
  const [state, setState] = useState<"idle" | "busy" | "archived">("idle");
  const [line, setLine] = useState("");
  const archive = async () => {
    if (!botId) return;
    setState("busy");
    setLine("");
    try {
      await clinicalWrite("bot:" + botId, () => api.post(`/bots/${encodeURIComponent(botId)}/archive`, {}));
      setState("archived");
      refreshAfterBotRemoval(queryClient);
    } catch (e) {
      setState("idle");
      setLine(isApiError(e) && e.status === 403 ? "Only its author or a clinic admin can archive it." : "Couldn't archive it. Try again.");
    }
  };
  return (
    <div className="session-transcript-notice" data-kind="teammate_added">
      <p className="approval-title">
        {name} joined the team <span className="badge">Added by Plavex</span>
      </p>
      <p className="small">
        {title ? title + " — " : ""}private to you, never more autonomous than this conversation.
      </p>
      {botId && (
        <div className="row gap">
          <Link className="btn ghost tiny" to={`/plavex/bots/${encodeURIComponent(botId)}?profile=overview`}>
            Open {name}'s profile
          </Link>
          {state !== "archived" && (
            <button type="button" className="btn ghost tiny" disabled={state === "busy"} onClick={() => void archive()}>
              Archive
            </button>
          )}
        </div>
      )}
      {line && (
        <p className="error-text small" role="alert">
          {line}
        </p>
      )}
    </div>
  );
}
