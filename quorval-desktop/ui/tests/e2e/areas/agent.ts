// The service's agent area: approvals, computer requests and their watcher stream, sessions.
import type { ServerResponse } from "node:http";
import { type AreaRequest, openEventStream, type StandInArea } from "../standIn";

type Json = Record<string, unknown>;

export interface StandInSession {
  session_id: string;
  status: string;
  streaming: boolean;
  events: Json[];
  stream_cursor: number | null;
  patient_id: string | null;
  mode: string;
  pending_approvals: Record<string, Json>;
  activity_version: number;
}

export class AgentArea implements StandInArea {
  /** Pending approval requests by id; resolving one removes it. */
  pending: Record<string, Json> = {};
  readonly resolutions: { id: string; body: Json }[] = [];
  readonly batches: Json[] = [];
  /** Requests that fail to resolve with this status. */
  readonly failResolve = new Map<string, number>();
  /** Claims by "session:request"; a request answered twice is refused with 409. */
  readonly claims: { key: string; body: Json }[] = [];
  readonly results: { key: string; body: Json }[] = [];
  /** Open watcher streams, newest last. */
  readonly watchers: ServerResponse[] = [];
  watcherConnects = 0;
  readonly sessions = new Map<string, StandInSession>();
  readonly sessionStreams = new Map<string, ServerResponse[]>();
  readonly messages: { sessionId: string; body: Json }[] = [];
  readonly stops: string[] = [];
  readonly observations: { sessionId: string; body: Json }[] = [];
  readonly patients = new Map<string, Json>();
  /** Blood reviews by id, and the follow-through a session has recorded. */
  readonly bloodReviews = new Map<string, Json>();
  readonly dismissed: string[] = [];
  readonly actions = new Map<string, Json[]>();
  readonly prescriptions: Json[] = [];
  /** Prescription ids cancelled, in order (a second cancel of one is refused with 409). */
  readonly cancelledPrescriptions: string[] = [];
  /** The EHR's appointments, free slots and services for a session's follow-up booking. */
  appointments: Json[] = [];
  slots: Json[] = [];
  services: Json[] = [];
  readonly slotQueries: string[] = [];
  readonly bookings: Json[] = [];
  /** Task options, the tasks created (by id) and the bodies sent. */
  taskOptions: Json = { assignees: [], clinic: null, patient: null };
  readonly tasks = new Map<string, Json>();
  readonly taskBodies: Json[] = [];
  /** Scribe notes by id, and every change asked of them. */
  readonly scribeNotes = new Map<string, Json>();
  readonly noteCalls: { noteId: string | null; action: string; body: Json }[] = [];

  reset(): void {
    this.pending = {};
    this.resolutions.length = 0;
    this.batches.length = 0;
    this.failResolve.clear();
    this.claims.length = 0;
    this.results.length = 0;
    for (const w of this.watchers.splice(0)) w.end();
    this.watcherConnects = 0;
    this.sessions.clear();
    for (const list of this.sessionStreams.values()) for (const s of list) s.end();
    this.sessionStreams.clear();
    this.messages.length = 0;
    this.stops.length = 0;
    this.observations.length = 0;
    this.patients.clear();
    this.bloodReviews.clear();
    this.dismissed.length = 0;
    this.actions.clear();
    this.prescriptions.length = 0;
    this.cancelledPrescriptions.length = 0;
    this.appointments = [];
    this.slots = [];
    this.services = [];
    this.slotQueries.length = 0;
    this.bookings.length = 0;
    this.taskOptions = { assignees: [], clinic: null, patient: null };
    this.tasks.clear();
    this.taskBodies.length = 0;
    this.scribeNotes.clear();
    this.noteCalls.length = 0;
  }

  private addAction(sid: string, kind: string, payload: Json): void {
    const list = this.actions.get(sid) ?? [];
    list.push({ id: `act${list.length + 1}`, kind, created_at: "2026-12-15T10:00:00Z", payload });
    this.actions.set(sid, list);
  }

  /** Books a follow-up as the EHR would and records it on the session: the booking route and a seeded screen share it. */
  book(sid: string, body: Json): string {
    this.bookings.push(body);
    const id = `apt${this.bookings.length}`;
    this.appointments.push({ id, start: body.start, timezone: body.timezone, description: body.description, status: "booked", minutesDuration: 30, episode: { id: 41 }, createdAt: "2026-12-15T10:05:00Z", patient: { name: "Jane Doe", email: "jane@example.test", phone: "07700 900123", patientId: "E-77" }, provider: { name: "Dr Rao", specialization: "GP", clinic: { name: "High Street Surgery" } }, amount: 45, paymentStatus: "unpaid", paymentMethod: body.payment_method || "online" });
    this.addAction(sid, "appointment_booked", { appointment_id: id, start: body.start, timezone: body.timezone });
    return id;
  }

  /** Creates a clinical task and records it on the session. */
  createTask(sid: string, body: Json): string {
    this.taskBodies.push(body);
    const id = `task${this.taskBodies.length}`;
    const people = (this.taskOptions.assignees as Json[]) ?? [];
    const task: Json = {
      id,
      ...body,
      consultation_id: body.link_consultation ? "C-12" : null,
      created_at: "2026-12-15T10:06:00Z",
      created_by: { name: "Ada Lovelace" },
      patient: { name: "Jane Doe" },
      clinic: { name: "High Street Surgery" },
      assignees: people.filter((p) => ((body.assigned_providers as string[]) ?? []).includes(String(p.id))).map((p) => ({ name: p.name })),
      checklist: ((body.checklist_items as string[]) ?? []).map((title) => ({ title, is_completed: false })),
    };
    this.tasks.set(id, task);
    this.addAction(sid, "task_created", { task_id: id, title: body.title, priority: body.priority, status: body.status, category: body.category, due_date: body.due_date });
    return id;
  }

  /** Drafts a scribe note of `noteType` and records it on the session. */
  generateNote(sid: string, noteType: string): string {
    const id = `note${this.scribeNotes.size + 1}`;
    this.scribeNotes.set(id, { id, title: "Blood result note", content: "## Result\nFERRITIN:\nLow at 12.", status: "draft", edited_by_user: false, validation_status: null, shared_with_patient_at: null });
    this.addAction(sid, "note_generated", { output_id: id, title: "Blood result note", note_type: noteType });
    return id;
  }

  /** Follow-up booking, clinical tasks and scribe notes of one session. */
  private followThroughRoutes(r: AreaRequest, body: Json): boolean {
    const { method, pathname } = r;
    const m = /^\/harness\/sessions\/([^/]+)\/(followup\/slots|followup\/services|followup\/appointments|task-options|tasks|scribe-notes)(?:\/([^/]+))?(?:\/(approve))?$/.exec(pathname);
    if (!m) return false;
    const sid = decodeURIComponent(m[1]);
    const sub = m[3] ? decodeURIComponent(m[3]) : null;
    const route = `${method} ${m[2]}${sub ? "/:id" : ""}${m[4] ? "/" + m[4] : ""}`;
    switch (route) {
      case "GET followup/slots": {
        const q = r.url.searchParams;
        this.slotQueries.push(r.url.search);
        if (!/^\d{4}-\d{2}-\d{2}$/.test(q.get("date") ?? "") || q.get("duration") !== "30") return (r.send(422, { detail: "date and duration are required" }), true);
        r.send(200, { entry: this.slots.map((resource) => ({ resource })) });
        return true;
      }
      case "GET followup/services":
        r.send(200, { entry: this.services.map((resource) => ({ resource })) });
        return true;
      case "POST followup/appointments": {
        const required = ["description", "timezone", "start", "end", "provider", "service_id", "notes", "payment_method"];
        if (required.some((k) => !(k in body)) || Object.keys(body).length !== required.length) return (r.send(422, { detail: "Unexpected booking fields" }), true);
        r.send(200, { id: this.book(sid, body) });
        return true;
      }
      case "GET task-options":
        r.send(200, this.taskOptions);
        return true;
      case "POST tasks": {
        if (typeof body.title !== "string" || !body.title) return (r.send(422, { detail: "title is required" }), true);
        this.createTask(sid, body);
        r.send(200, { task: { title: body.title } });
        return true;
      }
      case "GET tasks/:id": {
        const task = this.tasks.get(sub!);
        if (!task) return (r.send(404, { detail: "No such task" }), true);
        r.send(200, { task });
        return true;
      }
      case "POST scribe-notes": {
        if (typeof body.note_type !== "string" || Object.keys(body).length !== 1) return (r.send(422, { detail: "note_type is required" }), true);
        this.noteCalls.push({ noteId: null, action: "generate", body });
        this.generateNote(sid, body.note_type as string);
        r.send(200, {});
        return true;
      }
    }
    if (m[2] === "scribe-notes" && sub) {
      const note = this.scribeNotes.get(sub);
      if (!note) return (r.send(404, { detail: "No such note" }), true);
      if (route === "GET scribe-notes/:id") r.send(200, note);
      else if (route === "PATCH scribe-notes/:id") {
        if (typeof body.content !== "string" || Object.keys(body).length !== 1) return (r.send(422, { detail: "content is required" }), true);
        this.noteCalls.push({ noteId: sub, action: "edit", body });
        Object.assign(note, { content: body.content, status: "edited", edited_by_user: true, validation_status: null });
        r.send(200, note);
      } else if (route === "POST scribe-notes/:id/approve") {
        this.noteCalls.push({ noteId: sub, action: "approve", body });
        note.validation_status = "validated";
        r.send(200, note);
      } else if (route === "DELETE scribe-notes/:id") {
        if (note.shared_with_patient_at) return (r.send(409, { detail: "Shared notes are locked" }), true);
        this.noteCalls.push({ noteId: sub, action: "delete", body });
        this.scribeNotes.delete(sub);
        r.send(204);
      } else return false;
      return true;
    }
    return false;
  }

  /** Sends one event to every open watcher stream. */
  pushWatcher(event: Json): void {
    for (const w of this.watchers) w.write(`data: ${JSON.stringify(event)}\n\n`);
  }

  openWatchers(): number {
    return this.watchers.filter((w) => !w.writableEnded && !w.destroyed).length;
  }

  addSession(session: Partial<StandInSession> & { session_id: string }): StandInSession {
    const full: StandInSession = {
      status: "idle",
      streaming: false,
      events: [],
      stream_cursor: null,
      patient_id: null,
      mode: "ask",
      pending_approvals: {},
      activity_version: 1,
      ...session,
    };
    this.sessions.set(full.session_id, full);
    return full;
  }

  /** Appends an event to the session and sends it, with its sequence number as the frame id, on open streams. */
  pushSession(sessionId: string, event: Json, options: { frameId?: string; record?: boolean } = {}): void {
    const session = this.sessions.get(sessionId);
    if (session && options.record !== false) {
      session.events.push(event);
      if (typeof event.seq === "number") session.stream_cursor = event.seq + 1;
      session.activity_version += 1;
    }
    const id = options.frameId ?? (typeof event.seq === "number" ? String(event.seq) : undefined);
    for (const s of this.sessionStreams.get(sessionId) ?? [])
      s.write((id !== undefined ? `id: ${id}\n` : "") + `data: ${JSON.stringify(event)}\n\n`);
  }

  /** Ends the session's open streams, with a final status message when given. */
  endSessionStreams(sessionId: string, status?: string): void {
    const session = this.sessions.get(sessionId);
    if (status && session) session.status = status;
    for (const s of this.sessionStreams.get(sessionId) ?? []) {
      if (status) s.write(`data: ${JSON.stringify({ type: "status", status })}\n\n`);
      s.end();
    }
    this.sessionStreams.set(sessionId, []);
  }

  openSessionStreams(sessionId: string): number {
    return (this.sessionStreams.get(sessionId) ?? []).filter((s) => !s.writableEnded && !s.destroyed).length;
  }

  private openStream(r: AreaRequest): ServerResponse {
    openEventStream(r.res);
    return r.res;
  }

  handle(r: AreaRequest): boolean {
    const { method, pathname } = r;
    const body = (r.body ?? {}) as Json;
    if (method === "GET" && pathname === "/harness/approvals") {
      r.send(200, { pending: this.pending });
      return true;
    }
    if (method === "POST" && pathname === "/harness/approvals/batch") {
      this.batches.push(body);
      const items = (body.items as { request_id: string }[]) ?? [];
      const results = items.map((i) => {
        const resolved = i.request_id in this.pending;
        delete this.pending[i.request_id];
        return { request_id: i.request_id, resolved };
      });
      r.send(200, { results });
      return true;
    }
    const approval = /^\/harness\/approvals\/([^/]+)$/.exec(pathname);
    if (method === "POST" && approval) {
      const id = decodeURIComponent(approval[1]);
      this.resolutions.push({ id, body });
      const fail = this.failResolve.get(id);
      if (fail) {
        r.send(fail, { detail: "The service could not record that decision" });
        return true;
      }
      if (!(id in this.pending)) {
        r.send(404, { detail: "No such approval" });
        return true;
      }
      delete this.pending[id];
      r.send(200, body.always_allow ? { standing_permission: { id: "perm1" } } : {});
      return true;
    }
    if (method === "GET" && pathname === "/harness/computer/stream") {
      this.watcherConnects += 1;
      this.watchers.push(this.openStream(r));
      return true;
    }
    const computer = /^\/harness\/sessions\/([^/]+)\/computer\/([^/]+)\/(claim|result)$/.exec(pathname);
    if (method === "POST" && computer) {
      const key = `${decodeURIComponent(computer[1])}:${decodeURIComponent(computer[2])}`;
      if (computer[3] === "claim") {
        if (this.claims.some((c) => c.key === key)) {
          r.send(409, { detail: "Already claimed" });
          return true;
        }
        this.claims.push({ key, body });
        r.send(200, { token: `claim-${key}`, operation: "click", arguments: { x: 10, y: 20 } });
      } else {
        this.results.push({ key, body });
        r.send(200, {});
      }
      return true;
    }
    const patient = /^\/patients\/([^/]+)$/.exec(pathname);
    if (method === "GET" && patient && this.patients.has(decodeURIComponent(patient[1]))) {
      r.send(200, this.patients.get(decodeURIComponent(patient[1])));
      return true;
    }
    if (this.bloodReviewRoutes(r, body)) return true;
    return this.sessionRoutes(r, body);
  }

  private bloodReviewRoutes(r: AreaRequest, body: Json): boolean {
    const { method, pathname } = r;
    const review = /^\/harness\/blood-reviews\/([^/]+)(\/dismiss)?$/.exec(pathname);
    if (review) {
      const id = decodeURIComponent(review[1]);
      const found = this.bloodReviews.get(id);
      if (!found) return (r.send(404, { detail: "No such review" }), true);
      if (method === "POST" && review[2]) {
        this.dismissed.push(id);
        found.status = "dismissed";
        r.send(200, {});
      } else r.send(200, found);
      return true;
    }
    if (this.followThroughRoutes(r, body)) return true;
    const cancel = /^\/harness\/sessions\/([^/]+)\/prescriptions\/([^/]+)\/cancel$/.exec(pathname);
    if (cancel && method === "POST") {
      const sid = decodeURIComponent(cancel[1]);
      const id = decodeURIComponent(cancel[2]);
      const list = this.actions.get(sid) ?? [];
      const at = list.findIndex((a) => a.kind === "prescription_created" && (a.payload as Json).prescription_id === id);
      if (at < 0) {
        r.send(this.cancelledPrescriptions.includes(id) ? 409 : 404, { detail: "That prescription is not open" });
        return true;
      }
      this.cancelledPrescriptions.push(id);
      list.splice(at, 1);
      r.send(200, {});
      return true;
    }
    const m = /^\/harness\/sessions\/([^/]+)\/(actions|appointments|prescription\/reference|prescription\/medications|prescriptions|scribe-note-types)$/.exec(pathname);
    if (!m) return false;
    const sid = decodeURIComponent(m[1]);
    switch (`${method} ${m[2]}`) {
      case "GET actions":
        r.send(200, { actions: this.actions.get(sid) ?? [] });
        return true;
      case "GET appointments":
        r.send(200, { appointments: this.appointments });
        return true;
      case "GET prescription/reference":
        r.send(200, { routes: ["oral", "nasal"] });
        return true;
      case "GET prescription/medications":
        r.send(200, { medications: [{ id: "med1", name: "Ferrous sulfate", display_name: "Ferrous sulfate 200mg tablets", strength: "200mg", form: "tablet", route: "oral" }] });
        return true;
      case "POST prescriptions": {
        this.prescriptions.push(body);
        const item = ((body.items as Json[]) ?? [])[0] ?? {};
        const list = this.actions.get(sid) ?? [];
        list.push({ id: `act${list.length + 1}`, kind: "prescription_created", created_at: "2026-12-15T10:00:00Z", payload: { prescription_id: `rx${this.prescriptions.length}`, medication_name: item.medication_name, prescription_number: `RX-000${this.prescriptions.length}`, dosage: item.dosage, frequency: item.frequency } });
        this.actions.set(sid, list);
        r.send(200, { prescription: { items: [item] } });
        return true;
      }
      case "GET scribe-note-types":
        r.send(200, { note_types: [{ key: "blood_result", title: "Blood result note" }] });
        return true;
    }
    return false;
  }

  private sessionRoutes(r: AreaRequest, body: Json): boolean {
    const { method, pathname } = r;
    if (method === "POST" && pathname === "/harness/sessions") {
      const session = this.addSession({ session_id: `s${this.sessions.size + 1}`, mode: String(body.mode ?? "ask"), patient_id: (body.patient_id as string) ?? null });
      r.send(200, session);
      return true;
    }
    const m = /^\/harness\/sessions\/([^/]+)(?:\/(activity|stream|messages|stop|screen-observation))?$/.exec(pathname);
    if (!m) return false;
    const id = decodeURIComponent(m[1]);
    const session = this.sessions.get(id);
    if (!session) {
      r.send(404, { detail: "Session not found" });
      return true;
    }
    switch (`${method} ${m[2] ?? ""}`) {
      case "GET ":
        r.send(200, session);
        return true;
      case "GET activity":
        r.send(200, { session_id: id, stream_cursor: session.stream_cursor, activity_version: session.activity_version, status: session.status });
        return true;
      case "GET stream": {
        const list = this.sessionStreams.get(id) ?? [];
        list.push(this.openStream(r));
        this.sessionStreams.set(id, list);
        return true;
      }
      case "POST messages":
        this.messages.push({ sessionId: id, body });
        session.status = "running";
        r.send(200, { streaming: session.streaming, status: "running" });
        return true;
      case "POST stop":
        this.stops.push(id);
        if (session.status !== "running") {
          r.send(409, { detail: "Nothing is running" });
          return true;
        }
        session.status = "idle";
        r.send(200, {});
        return true;
      case "POST screen-observation":
        this.observations.push({ sessionId: id, body });
        r.send(200, {});
        return true;
    }
    return false;
  }
}
