import { Link } from "react-router";
import { useDelegation } from "./roomApi";
import { statusLabel, toneOf, waitReasonLabels, type Delegation } from "./roomRules";
import "./rooms.css";
import { Pill } from "../ui/Pill";

const str = (v: unknown): string => (typeof v === "string" ? v : "");
const settled = new Set(["done", "failed", "transient", "cancelled"]);
const waitingOn = new Set(["queued", "working", "waiting"]);

/** The fields a hand-over card reads; room and session events both carry them. */
export interface HandoverEvent {
  type: string;
  [key: string]: unknown;
}

export interface HandoverCardProps {
  event: HandoverEvent;
  /** Every event of the conversation, to find a started card's finish. */
  events: HandoverEvent[];
  userId: string | undefined;
  /** Whether the conversation names who asked. */
  showRequester?: boolean;
  /** Who handed the work over, where the conversation names its lead instead of the requester. */
  byName?: string;
}

/** A hand-over to a teammate or its report back, in room, bot and session conversations. */
export function HandoverCard({ event, events, userId, showRequester, byName }: HandoverCardProps) {
  const started = event.type === "delegation_started";
  const id = str(event.delegation_id);
  const bot = (event.bot ?? event.teammate ?? {}) as { id?: string; name?: string };
  const name = str(bot.name) || str(event.bot_name) || str(event.teammate_name) || "A teammate";
  const forId = str((event.for as { id?: string } | undefined)?.id) || str(event.for_user_id);
  const mine = !!userId && (!forId || forId === userId);
  const finished = started ? events.find((e) => e.type === "delegation_finished" && str(e.delegation_id) === id) : undefined;
  const follow = started && mine && !finished;
  const read = useDelegation(id || undefined, follow);
  const d: Delegation | undefined = read.data;

  const status = str(finished?.status) || str(event.status) || d?.status || (started ? "" : "done");
  const moved = !!d?.superseded_by;
  const pill = moved ? "Moved" : status ? statusLabel(status) : "Checking status";
  const tone = moved ? "muted" : status ? toneOf(status) : "live";
  const requester = byName || (showRequester ? str((event.requested_by as { name?: string } | undefined)?.name) : "");
  const attempt = typeof event.attempt === "number" ? event.attempt : (d?.attempt ?? 1);
  const reason = str(event.wait_reason) || d?.wait_reason || "";
  const blocking = !!event.blocking && waitingOn.has(status);
  const escalated = typeof event.escalated_after === "number" ? event.escalated_after : null;
  const thread = str(event.child_session_id) || d?.child_session_id || "";
  const text = started ? str(event.task) || d?.task || "" : str(event.summary) || str(event.text) || "";

  return (
    <article className="handover card" aria-label={started ? `Handed to ${name}` : `${name} reported back`}>
      <header className="row spread">
        <strong>
          {started ? `Handed to ${name}` : `${name} reported back`}
          {started && requester ? ` by ${requester}` : ""}
        </strong>
        <Pill tone={tone}>{pill}</Pill>
      </header>
      {text && <p className="handover-text">{text}</p>}
      {reason && waitReasonLabels[reason] && settled.has(status) === false && <p className="muted small">{waitReasonLabels[reason]}</p>}
      {attempt > 1 && <p className="muted small">Attempt {attempt}</p>}
      {blocking && <p className="small">The conversation waits for it</p>}
      {escalated !== null && <p className="small">Handed to staff after {escalated} attempts</p>}
      {mine ? (
        moved ? (
          <ReplacementLink id={d?.superseded_by ?? ""} />
        ) : thread ? (
          <Link className="link-button small" to={`/plavex/session/${encodeURIComponent(thread)}`}>
            Open {name}'s thread
          </Link>
        ) : null
      ) : (
        <p className="muted small">Private to the person who asked</p>
      )}
    </article>
  );
}

function ReplacementLink({ id }: { id: string }) {
  const next = useDelegation(id || undefined, false);
  const thread = next.data?.child_session_id;
  if (!thread) return null;
  return (
    <Link className="link-button small" to={`/plavex/session/${encodeURIComponent(thread)}`}>
      Open the replacement thread
    </Link>
  );
}
