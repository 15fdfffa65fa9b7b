import { plural } from "../ui/format";
export type Trigger =
  | { kind: "cron"; cron: string; timezone: string; description?: string }
  | { kind: "interval"; interval_minutes: number; description?: string }
  | { kind: "once"; run_at: string; timezone: string; description?: string }
  | { kind: "event"; event_type: string; event_filter?: Record<string, unknown>; description?: string }
  | { kind: "webhook"; description?: string; webhook?: { path?: string; secret_hint?: string } };

export type Target =
  | { kind: "prompt"; prompt: string }
  | { kind: "workflow"; workflow_id: string }
  | { kind: "skill"; skill_id: string; params: Record<string, unknown> }
  | { kind: "pathway"; room_id: string; pathway_id: string; subject: string };

export interface Routine {
  id: string;
  name: string;
  bot_id?: string | null;
  bot?: { name?: string; color_index?: number } | null;
  status: "active" | "paused" | "completed" | string;
  paused_until?: string | null;
  next_fire_at?: string | null;
  last_error?: string | null;
  last_run?: { status?: string; started_at?: string } | null;
  usage_30d?: { runs?: number; failed?: number } | null;
  legacy?: boolean;
  placement?: "device" | "cloud" | "auto" | null;
  autonomy?: "check_with_me" | "handle_it";
  missed_run_policy?: "catch_up_once" | "skip";
  overlap?: "skip" | "queue";
  device_wait_minutes?: number | null;
  trigger: Trigger;
  target: Target;
  results?: { destination?: "new_thread" | "bot_thread"; notify?: boolean } | null;
  webhook_secret?: string;
}

export interface EventType {
  type: string;
  label: string;
  filters?: { key: string; label: string; type: string; options?: { value: string; label: string }[] }[];
}

export type ScheduleKind = "daily" | "weekdays" | "weekly" | "monthly" | "interval" | "once" | "custom";

export const scheduleKindLabels: Record<ScheduleKind, string> = {
  daily: "Every day",
  weekdays: "Weekdays",
  weekly: "On chosen days",
  monthly: "Monthly",
  interval: "Every few hours",
  once: "Once",
  custom: "Custom (cron)",
};

export interface ScheduleForm {
  kind: ScheduleKind;
  time: string; // HH:MM
  days: number[]; // 0 = Sunday … 6 = Saturday
  monthDay: string; // "1".."28" or "L"
  intervalMinutes: number;
  date: string; // YYYY-MM-DD
  cron: string;
  timezone: string;
}

export const intervalChoices = [60, 120, 180, 240, 360, 480, 720];
export const deviceWaitChoices = [60, 240, 720, 1440, 2880];

export function browserTimezone(): string {
  try {
    return Intl.DateTimeFormat().resolvedOptions().timeZone || "UTC";
  } catch {
    return "UTC";
  }
}

export function ymd(d: Date): string {
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;
}

export function defaultSchedule(now = new Date(), timezone = browserTimezone()): ScheduleForm {
  const tomorrow = new Date(now.getFullYear(), now.getMonth(), now.getDate() + 1);
  return {
    kind: "weekdays",
    time: "08:00",
    days: [1],
    monthDay: "1",
    intervalMinutes: 240,
    date: ymd(tomorrow),
    cron: "0 8 * * 1-5",
    timezone,
  };
}

/** The zone's offset from UTC, in minutes, at one instant. */
export function zoneOffsetMinutes(instantMs: number, timeZone: string): number {
  const parts = new Intl.DateTimeFormat("en-US", {
    timeZone,
    hourCycle: "h23",
    year: "numeric",
    month: "2-digit",
    day: "2-digit",
    hour: "2-digit",
    minute: "2-digit",
    second: "2-digit",
  }).formatToParts(new Date(instantMs));
  const get = (t: string) => Number(parts.find((p) => p.type === t)?.value ?? 0);
  const asUtc = Date.UTC(get("year"), get("month") - 1, get("day"), get("hour") % 24, get("minute"), get("second"));
  return Math.round((asUtc - Math.floor(instantMs / 1000) * 1000) / 60000);
}

/** The instant of a wall-clock time in a zone; the second pass settles times near an offset change. */
export function zonedInstant(date: string, time: string, timeZone: string): Date {
  const [y, mo, d] = date.split("-").map(Number);
  const [h, mi] = time.split(":").map(Number);
  const wall = Date.UTC(y, mo - 1, d, h, mi);
  let guess = wall - zoneOffsetMinutes(wall, timeZone) * 60000;
  guess = wall - zoneOffsetMinutes(guess, timeZone) * 60000;
  return new Date(guess);
}

const timePattern = /^([01]\d|2[0-3]):([0-5]\d)$/;
const datePattern = /^\d{4}-\d{2}-\d{2}$/;

export function scheduleToTrigger(form: ScheduleForm): { trigger: Trigger } | { error: string } {
  if (form.kind === "interval") {
    const n = form.intervalMinutes;
    if (!Number.isInteger(n) || n < 5) return { error: "Choose how often it runs." };
    return { trigger: { kind: "interval", interval_minutes: n } };
  }
  if (form.kind === "custom") {
    const fields = form.cron.trim().split(/\s+/).filter(Boolean);
    if (fields.length !== 5) return { error: "A custom schedule needs five fields: minute hour day month weekday." };
    return { trigger: { kind: "cron", cron: fields.join(" "), timezone: form.timezone } };
  }
  const t = timePattern.exec(form.time);
  if (!t) return { error: "Choose a time." };
  const minute = String(Number(t[2]));
  const hour = String(Number(t[1]));
  switch (form.kind) {
    case "once": {
      if (!datePattern.test(form.date) || Number.isNaN(new Date(form.date).getTime())) return { error: "Choose a date." };
      return { trigger: { kind: "once", run_at: zonedInstant(form.date, form.time, form.timezone).toISOString(), timezone: form.timezone } };
    }
    case "daily":
      return { trigger: { kind: "cron", cron: `${minute} ${hour} * * *`, timezone: form.timezone } };
    case "weekdays":
      return { trigger: { kind: "cron", cron: `${minute} ${hour} * * 1-5`, timezone: form.timezone } };
    case "weekly": {
      const days = [...new Set(form.days.filter((d) => Number.isInteger(d) && d >= 0 && d <= 6))].sort((a, b) => a - b);
      if (days.length === 0) return { error: "Choose at least one day." };
      return { trigger: { kind: "cron", cron: `${minute} ${hour} * * ${days.join(",")}`, timezone: form.timezone } };
    }
    case "monthly": {
      const day = form.monthDay;
      const ok = day === "L" || (/^\d{1,2}$/.test(day) && Number(day) >= 1 && Number(day) <= 28);
      if (!ok) return { error: "Choose a day between 1 and 28, or the last day." };
      return { trigger: { kind: "cron", cron: `${minute} ${hour} ${day === "L" ? "L" : String(Number(day))} * *`, timezone: form.timezone } };
    }
  }
  return { error: "Choose a time." };
}

function pad2(n: number): string {
  return String(n).padStart(2, "0");
}

function wallTimeIn(iso: string, timeZone: string): { date: string; time: string } {
  const ms = new Date(iso).getTime();
  const local = new Date(ms + zoneOffsetMinutes(ms, timeZone) * 60000);
  return {
    date: `${local.getUTCFullYear()}-${pad2(local.getUTCMonth() + 1)}-${pad2(local.getUTCDate())}`,
    time: `${pad2(local.getUTCHours())}:${pad2(local.getUTCMinutes())}`,
  };
}

/** The form that shows a stored trigger; crons that fit no simple shape stay custom. */
export function triggerToSchedule(trigger: Trigger, base: ScheduleForm = defaultSchedule()): ScheduleForm {
  if (trigger.kind === "interval") {
    return { ...base, kind: "interval", intervalMinutes: trigger.interval_minutes };
  }
  if (trigger.kind === "once") {
    const tz = trigger.timezone || base.timezone;
    const wall = wallTimeIn(trigger.run_at, tz);
    return { ...base, kind: "once", timezone: tz, date: wall.date, time: wall.time };
  }
  if (trigger.kind !== "cron") return base;
  const tz = trigger.timezone || base.timezone;
  const custom: ScheduleForm = { ...base, kind: "custom", cron: trigger.cron, timezone: tz };
  const f = trigger.cron.trim().split(/\s+/);
  if (f.length !== 5) return custom;
  const [mi, h, dom, mon, dow] = f;
  if (mon !== "*" || !/^\d{1,2}$/.test(mi) || !/^\d{1,2}$/.test(h)) return custom;
  if (Number(mi) > 59 || Number(h) > 23) return custom;
  const time = `${pad2(Number(h))}:${pad2(Number(mi))}`;
  const withTime = { ...base, timezone: tz, cron: trigger.cron, time };
  if (dom === "*" && dow === "*") return { ...withTime, kind: "daily" };
  if (dom === "*" && dow === "1-5") return { ...withTime, kind: "weekdays" };
  if (dom === "*" && /^[0-6](,[0-6])*$/.test(dow)) {
    return { ...withTime, kind: "weekly", days: [...new Set(dow.split(",").map(Number))].sort((a, b) => a - b) };
  }
  if (dow === "*" && (dom === "L" || (/^\d{1,2}$/.test(dom) && Number(dom) >= 1 && Number(dom) <= 28)))
    return { ...withTime, kind: "monthly", monthDay: dom === "L" ? "L" : String(Number(dom)) };
  return custom;
}

function lowerFirst(s: string): string {
  return s ? s.charAt(0).toLowerCase() + s.slice(1) : s;
}

export function triggerSentence(routine: Pick<Routine, "trigger">, eventTypes: EventType[] = []): string {
  const t = routine.trigger;
  if (t.kind === "event") {
    const label = eventTypes.find((e) => e.type === t.event_type)?.label;
    return label ? `When ${lowerFirst(label)}` : "When an event happens";
  }
  if (t.kind === "webhook") return "When another system calls its webhook";
  return t.description || "On a schedule";
}

export function relativeNext(iso: string | null | undefined, now = Date.now()): string | null {
  if (!iso) return null;
  const at = new Date(iso).getTime();
  if (Number.isNaN(at)) return null;
  const mins = Math.round((at - now) / 60000);
  if (mins <= 0) return "now";
  if (mins < 60) return `in ${mins} min`;
  const hours = Math.round(mins / 60);
  if (hours < 24) return `in ${hours} h`;
  const days = Math.round(hours / 24);
  return `in ${plural(days, "day")}`;
}

export function runStatusLabel(run: { status: string; wait_reason?: string | null }): string {
  switch (run.status) {
    case "queued":
      return "Starting";
    case "running":
      return "Running";
    case "waiting":
      return run.wait_reason === "approval" ? "Needs you" : run.wait_reason === "device" ? "Waiting for a computer" : "Waiting";
    case "completed":
      return "Done";
    case "failed":
      return "Failed";
    case "expired":
      return "Expired";
    case "interrupted":
      return "Interrupted";
    case "cancelled":
      return "Stopped";
    default:
      return run.status.replace(/_/g, " ");
  }
}

export const runSourceLabels: Record<string, string> = {
  schedule: "On schedule",
  manual: "Run now",
  event: "Event",
  webhook: "Webhook",
};

export function routineProblem(r: Routine): string | null {
  if (r.status === "paused" && r.last_error?.startsWith("Paused: ")) return r.last_error;
  const failed = r.usage_30d?.failed ?? 0;
  if (failed > 0) return `${plural(failed, "run")} didn't finish in the last 30 days`;
  return null;
}

export function isFinishedOnce(r: Routine): boolean {
  return r.trigger.kind === "once" && r.status === "completed";
}

/** Six weeks of days starting on the Monday on or before the first of the month. */
export function monthGrid(year: number, month: number): Date[] {
  const first = new Date(year, month, 1);
  const back = (first.getDay() + 6) % 7;
  const start = new Date(year, month, 1 - back);
  return Array.from({ length: 42 }, (_, i) => new Date(start.getFullYear(), start.getMonth(), start.getDate() + i));
}

export function mondayOf(d: Date): Date {
  const back = (d.getDay() + 6) % 7;
  return new Date(d.getFullYear(), d.getMonth(), d.getDate() - back);
}

export function parseYmd(text: string | null): Date | null {
  if (!text || !datePattern.test(text)) return null;
  const [y, m, d] = text.split("-").map(Number);
  const date = new Date(y, m - 1, d);
  return date.getMonth() === m - 1 ? date : null;
}

export interface RoutineDraft {
  name: string;
  botId: string | null;
  startKind: "schedule" | "event" | "webhook";
  schedule: ScheduleForm;
  eventType: string;
  eventFilter: Record<string, unknown>;
  targetKind: "prompt" | "workflow" | "skill" | "pathway";
  prompt: string;
  workflowId: string;
  skillId: string;
  roomId: string;
  pathwayId: string;
  subject: string;
  destination: "new_thread" | "bot_thread";
  notify: boolean;
  placement: "inherit" | "device" | "cloud" | "auto";
  deviceWaitMinutes: number;
  autonomy: "check_with_me" | "handle_it";
  missedRunPolicy: "catch_up_once" | "skip";
  overlap: "skip" | "queue";
}

export const defaultEventType = "results_inbox.new";

export function emptyDraft(): RoutineDraft {
  return {
    name: "",
    botId: null,
    startKind: "schedule",
    schedule: defaultSchedule(),
    eventType: defaultEventType,
    eventFilter: {},
    targetKind: "prompt",
    prompt: "",
    workflowId: "",
    skillId: "",
    roomId: "",
    pathwayId: "",
    subject: "",
    destination: "new_thread",
    notify: true,
    placement: "inherit",
    deviceWaitMinutes: 240,
    autonomy: "check_with_me",
    missedRunPolicy: "catch_up_once",
    overlap: "skip",
  };
}

export function draftFromRoutine(r: Routine): RoutineDraft {
  const d = emptyDraft();
  const t = r.trigger;
  const startKind = t.kind === "event" ? "event" : t.kind === "webhook" ? "webhook" : "schedule";
  const target = r.target;
  return {
    ...d,
    name: r.name,
    botId: r.bot_id ?? null,
    startKind,
    schedule: startKind === "schedule" ? triggerToSchedule(t) : d.schedule,
    eventType: t.kind === "event" ? t.event_type : d.eventType,
    eventFilter: t.kind === "event" ? (t.event_filter ?? {}) : {},
    targetKind: target.kind,
    prompt: target.kind === "prompt" ? target.prompt : "",
    workflowId: target.kind === "workflow" ? target.workflow_id : "",
    skillId: target.kind === "skill" ? target.skill_id : "",
    roomId: target.kind === "pathway" ? target.room_id : "",
    pathwayId: target.kind === "pathway" ? target.pathway_id : "",
    subject: target.kind === "pathway" ? target.subject : "",
    destination: r.results?.destination ?? "new_thread",
    notify: r.results?.notify ?? true,
    placement: r.placement ?? "inherit",
    deviceWaitMinutes: r.device_wait_minutes ?? 240,
    autonomy: r.autonomy ?? "check_with_me",
    missedRunPolicy: r.missed_run_policy ?? "catch_up_once",
    overlap: r.overlap ?? "skip",
  };
}

/** The body sent to the service, or the first problem found. */
export function routineBody(d: RoutineDraft): { body: Record<string, unknown> } | { error: string } {
  const name = d.name.trim();
  if (!name) return { error: "Give the routine a name." };
  if (name.length > 120) return { error: "Give the routine a shorter name." };
  let trigger: Trigger;
  if (d.startKind === "schedule") {
    const t = scheduleToTrigger(d.schedule);
    if ("error" in t) return t;
    trigger = t.trigger;
  } else if (d.startKind === "event") trigger = { kind: "event", event_type: d.eventType || defaultEventType, event_filter: d.eventFilter };
  else trigger = { kind: "webhook" };
  // Event routines always follow an instruction.
  const targetKind = d.startKind === "event" ? "prompt" : d.targetKind;
  let target: Target;
  switch (targetKind) {
    case "prompt": {
      const prompt = d.prompt.trim();
      if (!prompt) return { error: "Write what the routine should do." };
      if (prompt.length > 8000) return { error: "Write a shorter instruction." };
      target = { kind: "prompt", prompt };
      break;
    }
    case "workflow":
      if (!d.workflowId) return { error: "Choose a published workflow." };
      target = { kind: "workflow", workflow_id: d.workflowId };
      break;
    case "skill":
      if (!d.skillId) return { error: "Choose a skill." };
      target = { kind: "skill", skill_id: d.skillId, params: {} };
      break;
    case "pathway": {
      if (!d.roomId || !d.pathwayId) return { error: "Choose a room and one of its pathways." };
      const subject = d.subject.trim();
      if (!subject) return { error: "Say what the pathway runs for each time." };
      target = { kind: "pathway", room_id: d.roomId, pathway_id: d.pathwayId, subject: subject.slice(0, 400) };
      break;
    }
  }
  // Workflows and pathways run as the user.
  const botId = targetKind === "workflow" || targetKind === "pathway" ? null : d.botId;
  const destination = botId && d.startKind !== "event" && targetKind !== "pathway" ? d.destination : "new_thread";
  const body: Record<string, unknown> = {
    name,
    bot_id: botId,
    trigger,
    target,
    results: { destination, notify: d.notify },
    autonomy: d.autonomy,
    missed_run_policy: d.missedRunPolicy,
    overlap: d.overlap,
    device_wait_minutes: d.deviceWaitMinutes,
  };
  if (botId && d.placement !== "inherit") body.placement = d.placement;
  return { body };
}

/** Where a run shows on the calendar: its start, else when it was due, else when it was made. */
export function runTime(run: { started_at?: string | null; scheduled_for?: string | null; created_at?: string | null }): string | null {
  return run.started_at || run.scheduled_for || run.created_at || null;
}
