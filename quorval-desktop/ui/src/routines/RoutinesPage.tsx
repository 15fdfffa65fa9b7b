import { useQueryClient } from "@tanstack/react-query";
import { useMemo, useState } from "react";
import { Link, useNavigate, useParams, useSearchParams } from "react-router";
import { api } from "../api/client";
import { errorMessage } from "../api/errors";
import { useFeatureStates } from "../state/featureStates";
import { LoadingIndicator } from "../ui/LoadingIndicator";
import { refreshRoutines, storeRoutine, useEventTypes, useOccurrences, useRoutineRuns, useRoutines, type RoutineRun } from "./routineApi";
import { RoutineEditor, WebhookSecretSheet, type RoutineSeed } from "./RoutineEditor";
import {
  isFinishedOnce,
  mondayOf,
  monthGrid,
  parseYmd,
  relativeNext,
  routineProblem,
  runSourceLabels,
  runStatusLabel,
  runTime,
  triggerSentence,
  ymd,
  type EventType,
  type Routine,
} from "./routineRules";
import "./routines.css";
import { LoadError, ReadError } from "../ui/LoadError";
import { ListStateView } from "../ui/ListStateView";
import { itemsOf, listState } from "../ui/listState";
import { formatWhen, weekdayNames } from "../ui/format";
import { Tabs } from "../ui/Tabs";
import { Dialog } from "../ui/Dialog";

const enc = encodeURIComponent;

function addDays(d: Date, n: number): Date {
  return new Date(d.getFullYear(), d.getMonth(), d.getDate() + n);
}


function when(iso: string | null | undefined): string {
  return formatWhen(iso, "moment");
}

interface CalendarEntry {
  key: string;
  at: string;
  routine: Routine;
  state: string;
}

export function RoutinesPage() {
  const { routineId } = useParams();
  const navigate = useNavigate();
  const [params, setParams] = useSearchParams();
  const queryClient = useQueryClient();
  const states = useFeatureStates();
  const routines = useRoutines();
  const eventTypes = useEventTypes();
  const view = (["week", "day", "list"] as const).find((v) => v === params.get("view")) ?? "week";
  const today = new Date();
  const date = parseYmd(params.get("date")) ?? new Date(today.getFullYear(), today.getMonth(), today.getDate());
  const botFilter = (params.get("bots") ?? "").split(",").filter(Boolean);
  const [editing, setEditing] = useState<Routine | null>(null);
  const [secret, setSecret] = useState<{ routine: Routine; secret: string } | null>(null);
  const [month, setMonth] = useState(() => new Date(date.getFullYear(), date.getMonth(), 1));

  const creating = params.get("new") === "routine";
  const seed: RoutineSeed = {
    botId: params.get("bot"),
    workflowId: params.get("workflow"),
    skillId: params.get("skill"),
    roomId: params.get("room"),
    pathwayId: params.get("pathway"),
    name: params.get("name"),
  };

  const rangeStart = view === "day" ? date : mondayOf(date);
  const rangeEnd = addDays(rangeStart, view === "day" ? 1 : 7);
  const gridStart = monthGrid(month.getFullYear(), month.getMonth())[0];
  const occurrences = useOccurrences(rangeStart, rangeEnd, botFilter);
  const monthMarks = useOccurrences(gridStart, addDays(gridStart, 42), botFilter);

  const routinesState = listState(routines);
  const eventTypeList = itemsOf(listState(eventTypes));
  const shown = useMemo(
    () => (routines.data ? routines.data.filter((r) => botFilter.length === 0 || (r.bot_id && botFilter.includes(r.bot_id))) : []),
    [routines.data, botFilter],
  );
  const byId = useMemo(() => new Map(shown.map((r) => [r.id, r])), [shown]);

  const setParam = (patch: Record<string, string | null>) => {
    const next = new URLSearchParams(params);
    for (const [k, v] of Object.entries(patch)) {
      if (v === null) next.delete(k);
      else next.set(k, v);
    }
    setParams(next);
  };
  const openRoutine = (id: string | null) => navigate({ pathname: id ? `/plavex/routines/${enc(id)}` : "/plavex/routines", search: params.toString() });

  const entries: CalendarEntry[] = useMemo(() => {
    const list: CalendarEntry[] = [];
    if (!occurrences.data) return list;
    for (const run of occurrences.data.runs ?? []) {
      const r = byId.get(run.routine_id);
      const at = runTime(run);
      if (r && at) list.push({ key: `run-${run.id}`, at, routine: r, state: runStatusLabel(run) });
    }
    for (const o of occurrences.data.occurrences ?? []) {
      const r = byId.get(o.routine_id);
      if (r) list.push({ key: `occ-${o.routine_id}-${o.at}`, at: o.at, routine: r, state: "Scheduled" });
    }
    return list.sort((a, b) => a.at.localeCompare(b.at));
  }, [occurrences.data, byId]);

  const marked = useMemo(() => {
    const days = new Set<string>();
    if (!monthMarks.data) return days;
    for (const o of monthMarks.data.occurrences ?? []) if (byId.has(o.routine_id)) days.add(ymd(new Date(o.at)));
    for (const r of monthMarks.data.runs ?? []) {
      const at = runTime(r);
      if (at && byId.has(r.routine_id)) days.add(ymd(new Date(at)));
    }
    return days;
  }, [monthMarks.data, byId]);

  const selected = routineId ? routines.data?.find((r) => r.id === routineId) : undefined;
  const days = view === "day" ? [date] : Array.from({ length: 7 }, (_, i) => addDays(rangeStart, i));
  const step = view === "day" ? 1 : 7;
  const bots = states.bots_list;

  const afterSave = (r: Routine, created: boolean) => {
    if (r.webhook_secret) setSecret({ routine: r, secret: r.webhook_secret });
    setEditing(null);
    if (created) {
      const next = new URLSearchParams(params);
      for (const k of ["new", "bot", "workflow", "skill", "room", "pathway", "name"]) next.delete(k);
      navigate({ pathname: `/plavex/routines/${enc(r.id)}`, search: next.toString() });
    } else if (creating) setParam({ new: null });
  };

  return (
    <section className="rt-page">
      <aside className="rt-side">
        <button className="btn primary" onClick={() => setParam({ new: "routine" })}>
          New routine
        </button>
        <div className="rt-month" aria-label="Month">
          <div className="rt-month-head">
            <button className="btn ghost small" aria-label="Previous month" onClick={() => setMonth(new Date(month.getFullYear(), month.getMonth() - 1, 1))}>
              ‹
            </button>
            <strong>{formatWhen(month, "month")}</strong>
            <button className="btn ghost small" aria-label="Next month" onClick={() => setMonth(new Date(month.getFullYear(), month.getMonth() + 1, 1))}>
              ›
            </button>
          </div>
          <div className="rt-month-grid">
            {weekdayNames("narrow").map((n, i) => (
              <span key={i} className="muted">
                {n}
              </span>
            ))}
            {monthGrid(month.getFullYear(), month.getMonth()).map((d) => (
              <button
                key={ymd(d)}
                className={[
                  "rt-day",
                  d.getMonth() !== month.getMonth() ? "other" : "",
                  ymd(d) === ymd(date) ? "chosen" : "",
                  marked.has(ymd(d)) ? "marked" : "",
                ].join(" ")}
                aria-label={formatWhen(d, "day")}
                onClick={() => setParam({ date: ymd(d), ...(view === "list" ? { view: "day" } : {}) })}
              >
                {d.getDate()}
              </button>
            ))}
          </div>
          {monthMarks.isError && !monthMarks.data && <ReadError read={monthMarks} what="The month's routines could not be marked." inline />}
        </div>
        {bots.length > 0 && (
          <div className="rt-bots" role="group" aria-label="Teammates">
            {bots.map((b) => (
              <label key={b.id} className="choice-row">
                <input
                  type="checkbox"
                  checked={botFilter.includes(b.id)}
                  onChange={(e) => {
                    const next = e.target.checked ? [...botFilter, b.id] : botFilter.filter((x) => x !== b.id);
                    setParam({ bots: next.length ? next.join(",") : null });
                  }}
                />
                {b.name}
              </label>
            ))}
          </div>
        )}
        <ul className="rt-side-list">
          {shown.map((r) => (
            <li key={r.id}>
              <button className="btn ghost small" onClick={() => openRoutine(r.id)}>
                {r.name}
              </button>
            </li>
          ))}
        </ul>
      </aside>
      <div className="rt-main">
        <header className="rt-head">
          <h1 className="display">Routines</h1>
          <Tabs
            label="Calendar view"
            className="rt-views"
            value={view}
            onChange={(v) => setParam({ view: v === "week" ? null : v })}
            items={[
              { id: "week", label: "Week" },
              { id: "day", label: "Day" },
              { id: "list", label: "List" },
            ]}
          />
          {view !== "list" && (
            <div className="rt-nav">
              <button className="btn ghost small" aria-label="Previous" onClick={() => setParam({ date: ymd(addDays(date, -step)) })}>
                ‹
              </button>
              <button className="btn small" onClick={() => setParam({ date: null })}>
                Today
              </button>
              <button className="btn ghost small" aria-label="Next" onClick={() => setParam({ date: ymd(addDays(date, step)) })}>
                ›
              </button>
            </div>
          )}
        </header>
        {routines.isPending ? (
          <LoadingIndicator />
        ) : routines.isError ? (
          <LoadError what="Your routines could not be loaded." error={routines.error} retrying={routines.isFetching} onRetry={() => void routines.refetch()} />
        ) : routinesState.kind === "empty" ? (
          <div className="rt-empty">
            <h2>No routines yet</h2>
            <button className="btn primary" onClick={() => setParam({ new: "routine" })}>
              New routine
            </button>
          </div>
        ) : view === "list" ? (
          <ul className="rt-list" aria-label="Routines">
            {shown.map((r) => (
              <RoutineListItem key={r.id} routine={r} eventTypes={eventTypeList} onOpen={() => openRoutine(r.id)} />
            ))}
          </ul>
        ) : occurrences.isError && !occurrences.data ? (
          <ReadError read={occurrences} what="The routines' calendar could not be loaded." />
        ) : (
          <div className={`rt-calendar ${view}`}>
            {days.map((d) => (
              <div key={ymd(d)} className="rt-column" aria-label={formatWhen(d, "day")}>
                <p className="rt-column-head">{formatWhen(d, "weekday")}</p>
                <ul>
                  {entries
                    .filter((e) => ymd(new Date(e.at)) === ymd(d))
                    .map((e) => (
                      <li key={e.key}>
                        <button className={`rt-entry bot-colour-${(e.routine.bot?.color_index ?? 7) % 8}`} onClick={() => openRoutine(e.routine.id)}>
                          <span>{formatWhen(e.at, "time")}</span> <strong>{e.routine.name}</strong> <span>{e.state}</span>
                        </button>
                      </li>
                    ))}
                </ul>
              </div>
            ))}
          </div>
        )}
      </div>
      {routineId && selected && (
        <RoutineSheet
          routine={selected}
          eventTypes={eventTypeList}
          onClose={() => openRoutine(null)}
          onEdit={() => setEditing(selected)}
          onDeleted={() => {
            openRoutine(null);
            refreshRoutines(queryClient);
          }}
          onSecret={(s) => setSecret({ routine: selected, secret: s })}
        />
      )}
      {(creating || editing) && (
        <RoutineEditor
          routine={editing ?? undefined}
          seed={creating && !editing ? seed : undefined}
          onClose={() => {
            setEditing(null);
            if (creating) setParam({ new: null });
          }}
          onSaved={afterSave}
        />
      )}
      {secret && <WebhookSecretSheet routine={secret.routine} secret={secret.secret} onClose={() => setSecret(null)} />}
    </section>
  );
}

function RoutineListItem({ routine: r, eventTypes, onOpen }: { routine: Routine; eventTypes: EventType[]; onOpen: () => void }) {
  const next = relativeNext(r.next_fire_at);
  const problem = routineProblem(r);
  return (
    <li className="rt-item card">
      <button className="rt-item-name" onClick={onOpen}>
        {r.name}
      </button>
      <span className="muted">
        {[
          r.status === "paused" ? (r.paused_until ? `Paused until ${when(r.paused_until)}` : "Paused") : r.status === "completed" ? "Done" : null,
          triggerSentence(r, eventTypes),
          r.bot?.name,
          next && r.status === "active" ? `Next ${next}` : null,
          r.last_run?.status ? runStatusLabel({ status: r.last_run.status }) : null,
        ]
          .filter(Boolean)
          .join(" · ")}
      </span>
      {problem && <span className="rt-error">{problem}</span>}
    </li>
  );
}

function describeTarget(r: Routine): string {
  const t = r.target;
  switch (t.kind) {
    case "prompt":
      return `Follows an instruction: “${t.prompt}”`;
    case "workflow":
      return "Runs a workflow";
    case "skill":
      return "Uses a skill";
    case "pathway":
      return `Runs the pathway “${t.pathway_id}” in ${t.room_id} for “${t.subject}”`;
  }
}

function RoutineSheet({
  routine: r,
  eventTypes,
  onClose,
  onEdit,
  onDeleted,
  onSecret,
}: {
  routine: Routine;
  eventTypes: EventType[];
  onClose: () => void;
  onEdit: () => void;
  onDeleted: () => void;
  onSecret: (secret: string) => void;
}) {
  const queryClient = useQueryClient();
  const runs = useRoutineRuns(r.id);
  const [busy, setBusy] = useState(false);
  const [note, setNote] = useState<{ ok: boolean; text: string } | null>(null);
  const [pausing, setPausing] = useState(false);
  const [pauseUntil, setPauseUntil] = useState("");
  const [confirmDelete, setConfirmDelete] = useState(false);
  const isEvent = r.trigger.kind === "event";
  const finishedOnce = isFinishedOnce(r);
  const base = `/routines/${enc(r.id)}`;

  const run = async (fn: () => Promise<string>, failure: string) => {
    setBusy(true);
    setNote(null);
    try {
      setNote({ ok: true, text: await fn() });
      refreshRoutines(queryClient);
    } catch (e) {
      setNote({ ok: false, text: errorMessage(e, failure) });
    } finally {
      setBusy(false);
    }
  };

  const description = finishedOnce
    ? "Ran once. Edit it to choose a new time."
    : r.status === "paused"
      ? r.paused_until
        ? `Paused until ${when(r.paused_until)} — then it resumes on its own.`
        : "Paused — nothing runs until you resume it."
      : triggerSentence(r, eventTypes);
  const next = relativeNext(r.next_fire_at);
  const results =
    r.target.kind === "pathway"
      ? "The room's board and thread"
      : r.results?.destination === "bot_thread" && r.bot?.name
        ? `${r.bot.name}'s conversation`
        : "A new thread each run";
  const placement = r.placement === "device" ? "My computer" : r.placement === "cloud" ? "Quorval cloud" : r.placement === "auto" ? "Automatic" : `Where ${r.bot?.name ?? "the teammate"} works`;
  const canSkip = r.status === "active" && (r.trigger.kind === "cron" || r.trigger.kind === "interval") && !!r.next_fire_at;

  return (
      <Dialog label={r.name} onClose={onClose} dismissOnOutside className="rt-sheet card" layerClassName="rt-overlay">
        <div className="rt-row spread">
          <h2 className="display">{r.name}</h2>
          <button className="btn ghost small" aria-label="Close" onClick={onClose}>
            ×
          </button>
        </div>
        <p>{description}</p>
        <dl className="rt-details">
          <dt>When</dt>
          <dd>{triggerSentence(r, eventTypes)}</dd>
          <dt>Does</dt>
          <dd>{describeTarget(r)}</dd>
          <dt>Results</dt>
          <dd>{results}</dd>
          <dt>Autonomy</dt>
          <dd>{r.autonomy === "handle_it" ? "Just handle it (records, messages and calls still ask)" : "Check with me"}</dd>
          {r.bot_id && (
            <>
              <dt>Runs</dt>
              <dd>{placement}</dd>
            </>
          )}
          {r.next_fire_at && r.status === "active" && (
            <>
              <dt>Next run</dt>
              <dd>{`${when(r.next_fire_at)}${next ? ` (${next})` : ""}`}</dd>
            </>
          )}
        </dl>
        <div className="rt-actions left">
          {!isEvent && (
            <button
              className="btn small"
              disabled={busy}
              onClick={() =>
                void run(async () => {
                  const reply = await api.post<{ status?: string }>(`${base}/run-now`);
                  return reply?.status === "duplicate" ? "That run had already started." : "Started. It shows in the runs below.";
                }, "The routine could not start.")
              }
            >
              Run now
            </button>
          )}
          {r.status === "active" && (
            <button className="btn small" disabled={busy} onClick={() => setPausing((v) => !v)}>
              Pause…
            </button>
          )}
          {r.status === "paused" && !finishedOnce && (
            <button
              className="btn small"
              disabled={busy}
              onClick={() =>
                void run(async () => {
                  await api.post(`${base}/resume`);
                  return "Resumed.";
                }, "Could not resume it.")
              }
            >
              Resume
            </button>
          )}
          {canSkip && (
            <button
              className="btn small"
              disabled={busy}
              onClick={() =>
                void run(async () => {
                  const reply = await api.post<{ skipped?: string; next_fire_at?: string }>(`${base}/skip-next`);
                  return `Skipped the run of ${when(reply?.skipped)}. Next: ${when(reply?.next_fire_at)}.`;
                }, "Could not skip the next run.")
              }
            >
              Skip next run
            </button>
          )}
          <button className="btn small" disabled={busy} onClick={onEdit}>
            Edit
          </button>
          <button className="btn small danger" disabled={busy} onClick={() => setConfirmDelete(true)}>
            Delete
          </button>
        </div>
        {pausing && (
          <div className="rt-group">
            <label className="field">
              <span>Until (leave empty to pause until you resume it)</span>
              <input type="datetime-local" value={pauseUntil} onChange={(e) => setPauseUntil(e.target.value)} />
            </label>
            <button
              className="btn small"
              disabled={busy}
              onClick={() => {
                if (pauseUntil) {
                  const until = new Date(pauseUntil);
                  if (Number.isNaN(until.getTime()) || until.getTime() <= Date.now()) {
                    setNote({ ok: false, text: "Choose a time in the future." });
                    return;
                  }
                }
                void run(async () => {
                  const reply = pauseUntil
                    ? await api.post<{ paused_until?: string | null }>(`${base}/pause`, { until: new Date(pauseUntil).toISOString() })
                    : await api.post<{ paused_until?: string | null }>(`${base}/pause`);
                  setPausing(false);
                  return reply?.paused_until ? `Paused. It resumes on its own ${when(reply.paused_until)}.` : "Paused.";
                }, "Could not pause it.");
              }}
            >
              Pause
            </button>
          </div>
        )}
        {confirmDelete && (
          <Dialog alert modal={false} label="Delete this routine?" onClose={() => setConfirmDelete(false)} className="rt-group">
            <p>Delete this routine?</p>
            <div className="rt-actions left">
              <button className="btn small secondary" onClick={() => setConfirmDelete(false)}>
                Cancel
              </button>
              <button
                className="btn small danger"
                disabled={busy}
                onClick={async () => {
                  setBusy(true);
                  try {
                    await api.delete(base);
                    onDeleted();
                  } catch (e) {
                    setNote({ ok: false, text: errorMessage(e, "Could not delete it.") });
                    setBusy(false);
                  }
                }}
              >
                Delete
              </button>
            </div>
          </Dialog>
        )}
        {note && (
          <p className={note.ok ? "rt-ok" : "rt-error"} role="status">
            {note.text}
          </p>
        )}
        {r.last_error && <p className="rt-error">{r.last_error}</p>}
        {r.legacy && <p className="muted">Made as an ambient schedule. It runs exactly as before; saving changes here makes it a full routine.</p>}
        {r.target.kind === "workflow" && <Link to={`/plavex/workflows/${enc(r.target.workflow_id)}`}>Open the workflow</Link>}
        {r.target.kind === "pathway" && <Link to={`/plavex/rooms/${enc(r.target.room_id)}?view=board`}>Open the room's board</Link>}
        {r.trigger.kind === "webhook" && <WebhookSection routine={r} onSecret={onSecret} />}
        <h3>Runs</h3>
        <ListStateView
          read={runs}
          state={listState(runs)}
          what="Runs could not be loaded."
          loadingWhat="runs"
          empty={<p className="muted">No runs yet. The first one appears here when it starts.</p>}
        >
          {(items) => (
          <ul className="rt-runs" aria-label="Runs">
            {items.map((run) => (
              <RunItem key={run.id} run={run} routine={r} />
            ))}
          </ul>
          )}
        </ListStateView>
      </Dialog>
  );
}

function RunItem({ run, routine }: { run: RoutineRun; routine: Routine }) {
  const at = runTime(run);
  const label = [at ? when(at) : null, runSourceLabels[run.source ?? ""] ?? null, runStatusLabel(run), run.tainted ? "Outside content" : null]
    .filter(Boolean)
    .join(" · ");
  const to =
    routine.target.kind === "pathway"
      ? `/plavex/rooms/${enc(routine.target.room_id)}`
      : routine.results?.destination === "bot_thread" && routine.bot_id
        ? `/plavex/bots/${enc(routine.bot_id)}`
        : run.session_id
          ? `/plavex/session/${enc(run.session_id)}`
          : null;
  return (
    <li>
      {to ? <Link to={to}>{label}</Link> : <span>{label}</span>}
      {run.summary && <p className="muted">{run.summary}</p>}
      {run.error && <p className="rt-error">{run.error}</p>}
    </li>
  );
}

function WebhookSection({ routine, onSecret }: { routine: Routine; onSecret: (secret: string) => void }) {
  const queryClient = useQueryClient();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const hint = routine.trigger.kind === "webhook" ? routine.trigger.webhook?.secret_hint : undefined;
  const rotate = async () => {
    setBusy(true);
    setError(null);
    try {
      const reply = await api.post<{ webhook_secret?: string }>(`/routines/${enc(routine.id)}/webhook-secret`);
      if (reply?.webhook_secret) onSecret(reply.webhook_secret);
      storeRoutine(queryClient, routine);
    } catch (e) {
      setError(errorMessage(e, "Could not make a new secret."));
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="rt-group">
      <h3>How to sign a call</h3>
      <p className="muted">
        Send the header X-Quorval-Timestamp with the time in unix seconds, and X-Quorval-Signature with “sha256=” followed by the hex
        HMAC-SHA256 of the timestamp, a dot and the raw body, keyed with the secret. Calls more than 5 minutes off, repeated, over 64 KB
        or more than 30 a minute are refused. An Idempotency-Key header makes a retry the same run.
      </p>
      {hint && <p>{`Signing secret ends …${hint}`}</p>}
      <button className="btn small" disabled={busy} onClick={() => void rotate()}>
        New secret
      </button>
      {error && <p className="rt-error">{error}</p>}
    </div>
  );
}
