import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useEffect, useState } from "react";
import { api } from "../api/client";
import { appConfig } from "../api/config";
import { errorMessage } from "../api/errors";
import { useFeatureStates } from "../state/featureStates";
import { useBotPolicy } from "../state/botPolicy";
import { useWorkflows } from "../workflows";
import { storeRoutine, useEventTypes } from "./routineApi";
import {
  deviceWaitChoices,
  draftFromRoutine,
  emptyDraft,
  intervalChoices,
  routineBody,
  scheduleKindLabels,
  scheduleToTrigger,
  type Routine,
  type RoutineDraft,
  type ScheduleKind,
} from "./routineRules";
import "./routines.css";
import { formatWhen, weekdayNames } from "../ui/format";
import { Dialog } from "../ui/Dialog";
import { LoadError, ReadError } from "../ui/LoadError";
import { itemsOf, listState } from "../ui/listState";

/** A choice whose options come from a read that failed: said beside it with Retry, never an empty choice. */
function OptionsFailed({ read, what }: { read: { data: unknown; isError: boolean; error: unknown; isFetching: boolean; refetch(): unknown }; what: string }) {
  return read.isError && read.data === undefined ? <ReadError read={read} what={what} inline /> : null;
}

// Monday first; a schedule numbers its days from Sunday (0).
const dayNames: [number, string][] = weekdayNames().map((name, i) => [(i + 1) % 7, name]);

export interface RoutineSeed {
  botId?: string | null;
  workflowId?: string | null;
  skillId?: string | null;
  roomId?: string | null;
  pathwayId?: string | null;
  name?: string | null;
}

function seeded(seed: RoutineSeed | undefined): RoutineDraft {
  const d = emptyDraft();
  if (!seed) return d;
  if (seed.name) d.name = seed.name;
  if (seed.botId) d.botId = seed.botId;
  if (seed.workflowId) {
    d.targetKind = "workflow";
    d.workflowId = seed.workflowId;
  } else if (seed.skillId) {
    d.targetKind = "skill";
    d.skillId = seed.skillId;
  } else if (seed.roomId) {
    d.targetKind = "pathway";
    d.roomId = seed.roomId;
    d.pathwayId = seed.pathwayId ?? "";
  }
  return d;
}

function usePreview(draft: RoutineDraft) {
  const built = draft.startKind === "schedule" ? scheduleToTrigger(draft.schedule) : null;
  const trigger = built && "trigger" in built ? built.trigger : null;
  const key = JSON.stringify(trigger);
  const [settled, setSettled] = useState(key);
  useEffect(() => {
    const t = setTimeout(() => setSettled(key), 350);
    return () => clearTimeout(t);
  }, [key]);
  return useQuery({
    queryKey: ["plavex-routine-preview", settled],
    queryFn: () =>
      api.post<{ description?: string; next?: string[]; error?: string }>("/routines/schedule-preview", {
        trigger: JSON.parse(settled),
        count: 5,
      }),
    enabled: trigger !== null && settled === key,
    staleTime: 60_000,
    retry: false,
  });
}

export function RoutineEditor({
  routine,
  seed,
  onClose,
  onSaved,
}: {
  routine?: Routine;
  seed?: RoutineSeed;
  onClose: () => void;
  onSaved: (routine: Routine, created: boolean) => void;
}) {
  const queryClient = useQueryClient();
  const states = useFeatureStates();
  const policy = useBotPolicy();
  const eventTypes = useEventTypes();
  const workflows = useWorkflows(false);
  const [draft, setDraft] = useState<RoutineDraft>(() => (routine ? draftFromRoutine(routine) : seeded(seed)));
  const [problem, setProblem] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const preview = usePreview(draft);
  const set = (patch: Partial<RoutineDraft>) => setDraft((d) => ({ ...d, ...patch }));
  const setSchedule = (patch: Partial<RoutineDraft["schedule"]>) => setDraft((d) => ({ ...d, schedule: { ...d.schedule, ...patch } }));
  const activeBots = states.bots_list.filter((b) => (b.status ?? "active") === "active");
  const runsAsUser = draft.targetKind === "workflow" || draft.targetKind === "pathway";
  const isEvent = draft.startKind === "event";
  const cloudOff = policy.data?.cloud?.enabled === false;
  const published = itemsOf(listState(workflows)).filter((w) => w.status === "published");

  const skills = useQuery({
    queryKey: ["plavex-bot-skills", draft.botId],
    queryFn: async () => {
      const [bot, list] = await Promise.all([
        api.get<{ skill_ids?: string[] }>(`/bots/${encodeURIComponent(draft.botId!)}`),
        api.get<{ items?: { id: string; name: string; builtin?: boolean; kind?: string }[] }>("/skills?page=1&page_size=100"),
      ]);
      const ids = new Set(bot.skill_ids ?? []);
      // Built-in file skills are tools of every bot, not work a routine can hand over.
      return (list.items ?? []).filter((s) => ids.has(s.id) && !s.builtin && s.kind !== "file");
    },
    enabled: !!draft.botId && draft.targetKind === "skill",
  });
  const pathways = useQuery({
    queryKey: ["plavex-room-pathways", draft.roomId],
    queryFn: async () => {
      const r = await api.get<{ pathways?: { id: string; name: string; missing?: unknown[] }[] }>(
        `/rooms/${encodeURIComponent(draft.roomId)}/pathways`,
      );
      return r.pathways ?? [];
    },
    enabled: !!draft.roomId && draft.targetKind === "pathway",
  });

  const save = async () => {
    const built = routineBody(draft);
    if ("error" in built) {
      setProblem(built.error);
      return;
    }
    setProblem(null);
    setBusy(true);
    try {
      const saved = routine
        ? await api.patch<Routine>(`/routines/${encodeURIComponent(routine.id)}`, built.body)
        : await api.post<Routine>("/routines", built.body);
      storeRoutine(queryClient, saved);
      onSaved(saved, !routine);
    } catch (e) {
      setProblem(errorMessage(e, routine ? "The routine could not be saved." : "The routine could not be created."));
    } finally {
      setBusy(false);
    }
  };

  const s = draft.schedule;
  const eventTypeList = itemsOf(listState(eventTypes));
  const eventType = eventTypeList.find((e) => e.type === draft.eventType);
  return (
      <Dialog label={routine ? `Edit ${routine.name}` : "New routine"} onClose={onClose} locked={busy} dismissOnOutside className="rt-sheet card" layerClassName="rt-overlay">
        <h2 className="display">{routine ? `Edit ${routine.name}` : "New routine"}</h2>
        <label className="field">
          <span>Name</span>
          <input className="input" maxLength={120} value={draft.name} onChange={(e) => set({ name: e.target.value })} />
        </label>
        {!runsAsUser && (
          <label className="field">
            <span>Teammate</span>
            <select aria-label="Teammate" value={draft.botId ?? ""} onChange={(e) => set({ botId: e.target.value || null })}>
              <option value="">None — runs as you</option>
              {activeBots.map((b) => (
                <option key={b.id} value={b.id}>
                  {b.name}
                </option>
              ))}
            </select>
            {states.bots === "failed" && (
              <LoadError what="Your teammates could not be loaded." error={states.failures.bots} retrying={states.retrying} onRetry={states.retry} inline />
            )}
          </label>
        )}
        <fieldset className="rt-group">
          <legend>Starts</legend>
          {(
            [
              ["schedule", "On a schedule"],
              ["event", "When something happens"],
              ["webhook", "When another system calls"],
            ] as const
          ).map(([k, l]) => (
            <label key={k} className="choice-row">
              <input type="radio" name="starts" checked={draft.startKind === k} onChange={() => set({ startKind: k })} />
              {l}
            </label>
          ))}
        </fieldset>
        {draft.startKind === "schedule" && (
          <div className="rt-group">
            <label className="field">
              <span>How often</span>
              <select aria-label="How often" value={s.kind} onChange={(e) => setSchedule({ kind: e.target.value as ScheduleKind })}>
                {(Object.keys(scheduleKindLabels) as ScheduleKind[]).map((k) => (
                  <option key={k} value={k}>
                    {scheduleKindLabels[k]}
                  </option>
                ))}
              </select>
            </label>
            {s.kind === "interval" && (
              <label className="field">
                <span>Every</span>
                <select aria-label="Every" value={s.intervalMinutes} onChange={(e) => setSchedule({ intervalMinutes: Number(e.target.value) })}>
                  {[...new Set([...intervalChoices, s.intervalMinutes])]
                    .sort((a, b) => a - b)
                    .map((m) => (
                      <option key={m} value={m}>
                        {m % 60 === 0 ? `${m / 60} hours` : `${m} minutes`}
                      </option>
                    ))}
                </select>
              </label>
            )}
            {s.kind === "custom" && (
              <label className="field">
                <span>Cron</span>
                <input className="input" value={s.cron} onChange={(e) => setSchedule({ cron: e.target.value })} />
              </label>
            )}
            {s.kind === "once" && (
              <label className="field">
                <span>Date</span>
                <input type="date" value={s.date} onChange={(e) => setSchedule({ date: e.target.value })} />
              </label>
            )}
            {s.kind === "weekly" && (
              <div className="rt-days" role="group" aria-label="Days">
                {dayNames.map(([n, label]) => (
                  <label key={n}>
                    <input
                      type="checkbox"
                      checked={s.days.includes(n)}
                      onChange={(e) => setSchedule({ days: e.target.checked ? [...s.days, n] : s.days.filter((d) => d !== n) })}
                    />
                    {label}
                  </label>
                ))}
              </div>
            )}
            {s.kind === "monthly" && (
              <label className="field">
                <span>Day of the month</span>
                <select aria-label="Day of the month" value={s.monthDay} onChange={(e) => setSchedule({ monthDay: e.target.value })}>
                  {Array.from({ length: 28 }, (_, i) => String(i + 1)).map((d) => (
                    <option key={d} value={d}>
                      {d}
                    </option>
                  ))}
                  <option value="L">Last day</option>
                </select>
              </label>
            )}
            {s.kind !== "interval" && s.kind !== "custom" && (
              <label className="field">
                <span>Time</span>
                <input type="time" value={s.time} onChange={(e) => setSchedule({ time: e.target.value })} />
              </label>
            )}
            <div className="rt-preview" aria-live="polite">
              {preview.isFetching && !preview.data ? (
                <p className="muted">Checking the next runs…</p>
              ) : preview.isError ? (
                <ReadError read={preview} what="The next runs could not be checked." />
              ) : preview.data?.error ? (
                <p className="rt-error">{preview.data.error}</p>
              ) : preview.data ? (
                <>
                  <p>{preview.data.description}</p>
                  <p className="muted">Next runs</p>
                  <ul>
                    {(preview.data.next ?? []).map((t) => (
                      <li key={t}>{formatWhen(t, "moment")}</li>
                    ))}
                  </ul>
                </>
              ) : null}
            </div>
          </div>
        )}
        {isEvent && (
          <div className="rt-group">
            <label className="field">
              <span>Event</span>
              <select aria-label="Event" value={draft.eventType} onChange={(e) => set({ eventType: e.target.value, eventFilter: {} })}>
                {eventTypeList.map((t) => (
                  <option key={t.type} value={t.type}>
                    {t.label}
                  </option>
                ))}
                {!eventTypeList.some((t) => t.type === draft.eventType) && <option value={draft.eventType}>{draft.eventType}</option>}
              </select>
              <OptionsFailed read={eventTypes} what="The kinds of event could not be loaded." />
            </label>
            {(eventType?.filters ?? []).map((f) =>
              f.type === "boolean" ? (
                <label key={f.key} className="choice-row">
                  <input
                    type="checkbox"
                    checked={draft.eventFilter[f.key] === true}
                    onChange={(e) => set({ eventFilter: { ...draft.eventFilter, [f.key]: e.target.checked } })}
                  />
                  {f.label}
                </label>
              ) : (
                <fieldset key={f.key} className="rt-group">
                  <legend>{f.label}</legend>
                  {(f.options ?? []).map((o) => {
                    const chosen = Array.isArray(draft.eventFilter[f.key]) ? (draft.eventFilter[f.key] as string[]) : [];
                    return (
                      <label key={o.value} className="choice-row">
                        <input
                          type="checkbox"
                          checked={chosen.includes(o.value)}
                          onChange={(e) =>
                            set({
                              eventFilter: {
                                ...draft.eventFilter,
                                [f.key]: e.target.checked ? [...chosen, o.value] : chosen.filter((v) => v !== o.value),
                              },
                            })
                          }
                        />
                        {o.label}
                      </label>
                    );
                  })}
                  <p className="muted">Nothing chosen means every kind.</p>
                </fieldset>
              ),
            )}
          </div>
        )}
        <fieldset className="rt-group">
          <legend>What it does</legend>
          {!isEvent && (
            <div className="rt-row">
              {(
                [
                  ["prompt", "Follow an instruction"],
                  ["workflow", "Run a workflow"],
                  ["skill", "Use a skill"],
                  ...(states.rooms === "on" ? ([["pathway", "Run a room pathway"]] as const) : []),
                ] as const
              ).map(([k, l]) => (
                <label key={k} className="choice-row">
                  <input type="radio" name="does" checked={draft.targetKind === k} onChange={() => set({ targetKind: k })} />
                  {l}
                </label>
              ))}
            </div>
          )}
          {(isEvent || draft.targetKind === "prompt") && (
            <label className="field">
              <span>Instruction</span>
              <textarea className="input" rows={3} maxLength={8000} value={draft.prompt} onChange={(e) => set({ prompt: e.target.value })} />
            </label>
          )}
          {!isEvent && draft.targetKind === "workflow" && (
            <label className="field">
              <span>Workflow</span>
              <select aria-label="Workflow" value={draft.workflowId} onChange={(e) => set({ workflowId: e.target.value })}>
                <option value="">Choose a published workflow</option>
                {published.map((w) => (
                  <option key={w.id} value={w.id}>
                    {w.name}
                  </option>
                ))}
                {draft.workflowId && !published.some((w) => w.id === draft.workflowId) && (
                  <option value={draft.workflowId}>{seed?.name || "This workflow"}</option>
                )}
              </select>
              <OptionsFailed read={workflows} what="Your workflows could not be loaded." />
              <span className="muted">A workflow runs as you, with its own consent setting.</span>
            </label>
          )}
          {!isEvent && draft.targetKind === "skill" && (
            <label className="field">
              <span>Skill</span>
              <select aria-label="Skill" value={draft.skillId} onChange={(e) => set({ skillId: e.target.value })} disabled={!draft.botId}>
                <option value="">Choose a skill</option>
                {itemsOf(listState(skills)).map((k) => (
                  <option key={k.id} value={k.id}>
                    {k.name}
                  </option>
                ))}
              </select>
              <OptionsFailed read={skills} what="This teammate's skills could not be loaded." />
            </label>
          )}
          {!isEvent && draft.targetKind === "pathway" && (
            <>
              <label className="field">
                <span>Room</span>
                <select aria-label="Room" value={draft.roomId} onChange={(e) => set({ roomId: e.target.value, pathwayId: "" })}>
                  <option value="">Choose a room</option>
                  {states.rooms_list.map((r) => (
                    <option key={r.id} value={r.id}>
                      {r.title}
                    </option>
                  ))}
                </select>
                {states.rooms === "failed" && (
                  <LoadError what="Your rooms could not be loaded." error={states.failures.rooms} retrying={states.retrying} onRetry={states.retry} inline />
                )}
              </label>
              <label className="field">
                <span>Pathway</span>
                <select aria-label="Pathway" value={draft.pathwayId} onChange={(e) => set({ pathwayId: e.target.value })}>
                  <option value="">Choose a pathway</option>
                  {itemsOf(listState(pathways)).map((p) => (
                    <option key={p.id} value={p.id} disabled={(p.missing?.length ?? 0) > 0}>
                      {p.name}
                    </option>
                  ))}
                </select>
                <OptionsFailed read={pathways} what="The room's pathways could not be loaded." />
              </label>
              <label className="field">
                <span>Runs for</span>
                <input className="input" maxLength={400} value={draft.subject} onChange={(e) => set({ subject: e.target.value })} />
              </label>
            </>
          )}
        </fieldset>
        <fieldset className="rt-group">
          <legend>Results</legend>
          {draft.targetKind !== "pathway" && (
            <>
              <label className="choice-row">
                <input type="radio" name="dest" checked={draft.destination === "new_thread"} onChange={() => set({ destination: "new_thread" })} />
                A new thread each run
              </label>
              <label className="choice-row">
                <input
                  type="radio"
                  name="dest"
                  disabled={!draft.botId || isEvent || runsAsUser}
                  checked={draft.destination === "bot_thread"}
                  onChange={() => set({ destination: "bot_thread" })}
                />
                {`${activeBots.find((b) => b.id === draft.botId)?.name ?? "The teammate"}'s conversation`}
              </label>
              {isEvent && <p className="muted">Each event run is bound to its patient, so it gets its own thread.</p>}
            </>
          )}
          <label className="choice-row">
            <input type="checkbox" checked={draft.notify} onChange={(e) => set({ notify: e.target.checked })} />
            Tell me when a run finishes
          </label>
          <p className="muted">Failed or expired runs always tell you.</p>
        </fieldset>
        {draft.botId && !runsAsUser && (
          <fieldset className="rt-group">
            <legend>Where it runs</legend>
            <select aria-label="Where it runs" value={draft.placement} onChange={(e) => set({ placement: e.target.value as RoutineDraft["placement"] })}>
              <option value="inherit">{`Where ${activeBots.find((b) => b.id === draft.botId)?.name ?? "the teammate"} works`}</option>
              <option value="device">My computer</option>
              <option value="cloud" disabled={cloudOff}>
                Quorval cloud
              </option>
              <option value="auto">Automatic</option>
            </select>
            {draft.placement === "device" && (
              <label className="field">
                <span>If the computer is offline, wait up to</span>
                <select aria-label="If the computer is offline, wait up to" value={draft.deviceWaitMinutes} onChange={(e) => set({ deviceWaitMinutes: Number(e.target.value) })}>
                  {[...new Set([...deviceWaitChoices, draft.deviceWaitMinutes])]
                    .sort((a, b) => a - b)
                    .map((m) => (
                      <option key={m} value={m}>
                        {m < 60 ? `${m} minutes` : m % 1440 === 0 ? `${m / 1440} day${m === 1440 ? "" : "s"}` : `${m / 60} hours`}
                      </option>
                    ))}
                </select>
              </label>
            )}
          </fieldset>
        )}
        <div className="rt-row">
          <label className="field">
            <span>Missed runs</span>
            <select aria-label="Missed runs" value={draft.missedRunPolicy} onChange={(e) => set({ missedRunPolicy: e.target.value as RoutineDraft["missedRunPolicy"] })}>
              <option value="catch_up_once">Catch up once</option>
              <option value="skip">Skip it</option>
            </select>
          </label>
          <label className="field">
            <span>If the last run is still going</span>
            <select aria-label="If the last run is still going" value={draft.overlap} onChange={(e) => set({ overlap: e.target.value as RoutineDraft["overlap"] })}>
              <option value="skip">Skip this time</option>
              <option value="queue">Start another</option>
            </select>
          </label>
          <label className="field">
            <span>Autonomy</span>
            <select aria-label="Autonomy" value={draft.autonomy} onChange={(e) => set({ autonomy: e.target.value as RoutineDraft["autonomy"] })}>
              <option value="check_with_me">Check with me</option>
              <option value="handle_it">Just handle it</option>
            </select>
          </label>
        </div>
        {problem && (
          <p className="rt-error" role="alert">
            {problem}
          </p>
        )}
        <div className="rt-actions">
          <button className="btn secondary" onClick={onClose}>
            Cancel
          </button>
          <button className="btn primary" disabled={busy} onClick={() => void save()}>
            {routine ? "Save" : "Create routine"}
          </button>
        </div>
      </Dialog>
  );
}

/** Shown once, right after the service made or rotated a webhook secret. */
export function WebhookSecretSheet({ routine, secret, onClose }: { routine: Routine; secret: string; onClose: () => void }) {
  const path = routine.trigger.kind === "webhook" ? routine.trigger.webhook?.path ?? "" : "";
  const address = path ? new URL(appConfig.apiBaseUrl.replace(/\/$/, "") + (path.startsWith("/") ? path : `/${path}`), window.location.href).toString() : "";
  return (
      <Dialog label={`${routine.name} is ready`} onClose={onClose} className="rt-sheet card" layerClassName="rt-overlay">
        <h2 className="display">{`${routine.name} is ready`}</h2>
        {address && (
          <label className="field">
            <span>Web address</span>
            <input className="input" readOnly value={address} />
          </label>
        )}
        <label className="field">
          <span>Signing secret</span>
          <input className="input" readOnly value={secret} aria-label="Signing secret" />
        </label>
        <p className="muted">Copy this secret now and keep it in the other system. Quorval stores it encrypted and will not show it again.</p>
        <div className="rt-actions">
          <button className="btn primary" onClick={onClose}>
            I've copied it
          </button>
        </div>
      </Dialog>
  );
}
