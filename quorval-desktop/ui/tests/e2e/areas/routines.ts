// Routines, their runs, the schedule preview and the calendar, as the service answers them.
import type { AreaRequest, StandInArea } from "../standIn";

export class RoutinesArea implements StandInArea {
  routines: Record<string, unknown>[] = [];
  runs: Record<string, unknown>[] = [];
  occurrences: { routine_id: string; at: string; name: string }[] = [];
  /** The next run-now answers "duplicate". */
  duplicateRunNow = false;
  eventTypes = [
    {
      type: "results_inbox.new",
      label: "New results arrive",
      filters: [{ key: "kinds", label: "Kinds", type: "kinds", options: [{ value: "blood", label: "Blood tests" }, { value: "imaging", label: "Imaging" }] }],
    },
  ];
  private seq = 0;

  reset(): void {
    this.routines = [];
    this.runs = [];
    this.occurrences = [];
    this.duplicateRunNow = false;
  }

  private withService(body: Record<string, unknown>, id: string): Record<string, unknown> {
    const trigger = { ...(body.trigger as Record<string, unknown>) };
    if (trigger.kind === "cron") trigger.description = `Cron ${trigger.cron}`;
    if (trigger.kind === "webhook") trigger.webhook = { path: `/routines/hooks/${id}`, secret_hint: "9f2c" };
    return {
      id,
      status: "active",
      next_fire_at: new Date(Date.now() + 3 * 3600_000).toISOString(),
      last_error: null,
      usage_30d: { runs: 0, failed: 0 },
      ...body,
      trigger,
    };
  }

  handle(r: AreaRequest): boolean {
    const { method, pathname: p, send } = r;
    const b = (r.body ?? {}) as Record<string, unknown>;
    if (!p.startsWith("/routines")) return false;
    if (method === "GET" && p === "/routines") send(200, { routines: this.routines });
    else if (method === "GET" && p === "/routines/event-types") send(200, { event_types: this.eventTypes });
    else if (method === "GET" && p === "/routines/occurrences") {
      const from = Date.parse(r.url.searchParams.get("from") ?? "");
      const to = Date.parse(r.url.searchParams.get("to") ?? "");
      send(200, { occurrences: this.occurrences.filter((o) => Date.parse(o.at) >= from && Date.parse(o.at) < to), runs: [] });
    } else if (method === "POST" && p === "/routines/schedule-preview") {
      const t = b.trigger as Record<string, unknown>;
      send(200, t.kind === "cron" ? { description: `Cron ${t.cron}`, next: [new Date(Date.now() + 86400_000).toISOString()] } : { description: "Soon", next: [] });
    } else if (method === "POST" && p === "/routines") {
      const id = `rt${++this.seq}`;
      const routine = this.withService(b, id);
      this.routines.push(routine);
      send(201, (b.trigger as { kind: string }).kind === "webhook" ? { ...routine, webhook_secret: "whsec_live_1234567890abcdef9f2c" } : routine);
    } else {
      const m = /^\/routines\/([^/]+)(?:\/(.+))?$/.exec(p);
      const routine = m && this.routines.find((x) => x.id === m[1]);
      if (!m || !routine) {
        send(404, { detail: "Routine not found" });
        return true;
      }
      const sub = m[2] ?? "";
      if (method === "GET" && sub === "runs") send(200, { runs: this.runs.filter((x) => x.routine_id === routine.id) });
      else if (method === "PATCH" && sub === "") {
        Object.assign(routine, this.withService({ ...routine, ...b }, String(routine.id)));
        send(200, routine);
      } else if (method === "DELETE" && sub === "") {
        this.routines = this.routines.filter((x) => x !== routine);
        send(204);
      } else if (method === "POST" && sub === "run-now") {
        if (this.duplicateRunNow) send(200, { status: "duplicate" });
        else {
          this.runs.push({ id: `run${++this.seq}`, routine_id: routine.id, status: "running", source: "manual", started_at: new Date().toISOString() });
          send(200, { status: "started" });
        }
      } else if (method === "POST" && sub === "pause") {
        // No body pauses until resumed; otherwise exactly {until} with a time in the future.
        const until = (b as { until?: unknown }).until;
        if (r.text !== "" && (Object.keys(b).join() !== "until" || typeof until !== "string" || !(Date.parse(until) > Date.now())))
          return send(422, { detail: "until must be a future time" }), true;
        routine.status = "paused";
        routine.paused_until = until ?? null;
        send(200, { paused_until: routine.paused_until });
      } else if (method === "POST" && sub === "resume") {
        if (r.text !== "") return send(422, { detail: "No body expected" }), true;
        routine.status = "active";
        routine.paused_until = null;
        send(200, {});
      } else if (method === "POST" && sub === "skip-next") {
        if (r.text !== "" || routine.status !== "active" || !routine.next_fire_at) return send(409, { detail: "Nothing to skip" }), true;
        const skipped = String(routine.next_fire_at);
        routine.next_fire_at = new Date(Date.parse(skipped) + 86400_000).toISOString();
        send(200, { skipped, next_fire_at: routine.next_fire_at });
      } else if (method === "POST" && sub === "webhook-secret") {
        if (r.text !== "") return send(422, { detail: "No body expected" }), true;
        const secret = `whsec_rotated_${++this.seq}abcdef7e1d`;
        const trigger = routine.trigger as { webhook?: { secret_hint: string } };
        if (trigger.webhook) trigger.webhook = { ...trigger.webhook, secret_hint: secret.slice(-4) };
        send(200, { webhook_secret: secret });
      }
      else return false;
    }
    return true;
  }
}
