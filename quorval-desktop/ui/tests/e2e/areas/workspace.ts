// The agent area's lists the team workspace reads: recent sessions, skills, patients, background goals.
import type { AreaRequest, StandInArea } from "../standIn";

type Json = Record<string, unknown>;

export interface StandInRecent {
  session_id: string;
  title: string | null;
  subtitle?: string | null;
  status: string;
  patient_id: string | null;
  updated_at: string;
}

export class WorkspaceArea implements StandInArea {
  sessions: StandInRecent[] = [];
  removed: StandInRecent[] = [];
  created: Json[] = [];
  messages: { id: string; body: Json }[] = [];
  goals: Json[] = [];
  bots: Json[] = [];
  patients: { id: string; full_name: string }[] = [];
  ehrMatches: Json[] = [];
  linkStatus = 200;
  /** EHR records whose link is answered only when the test lets it go (`releaseLink`). */
  heldLinks = new Set<string>();
  /** Session starts are answered only when the test lets them go (`releaseStarts`). */
  holdStarts = false;
  private waitingStarts: (() => void)[] = [];
  private waitingLinks = new Map<string, () => void>();
  integrations: Json[] = [];
  workflows: Json[] = [];
  /** The skills the composer offers, and the one chosen (the service remembers the choice). */
  skills: Json[] = [];
  selectedSkillId: string | null = null;
  approvals = 0;
  /** Off: a service without patient-bound sessions, which starts every session as a general one. */
  bindsPatients = true;
  private seq = 0;

  /** Answers every held session start; how many there were. */
  releaseStarts(): number {
    const waiting = this.waitingStarts;
    this.waitingStarts = [];
    for (const answer of waiting) answer();
    return waiting.length;
  }

  /** Answers the held link of `externalId`; false when none is waiting. */
  releaseLink(externalId: string): boolean {
    const answer = this.waitingLinks.get(externalId);
    this.waitingLinks.delete(externalId);
    answer?.();
    return !!answer;
  }

  reset(): void {
    this.sessions = [];
    this.removed = [];
    this.created = [];
    this.messages = [];
    this.goals = [];
    this.bots = [{ id: "b1", name: "Riley", title: "Front desk", status: "active" }];
    this.patients = [];
    this.ehrMatches = [];
    this.linkStatus = 200;
    this.heldLinks = new Set();
    this.holdStarts = false;
    this.waitingStarts = [];
    this.waitingLinks = new Map();
    this.integrations = [];
    this.workflows = [];
    this.skills = [];
    this.selectedSkillId = null;
    this.approvals = 0;
    this.bindsPatients = true;
    this.seq = 0;
  }

  handle(r: AreaRequest): boolean {
    const { method, pathname: p, send } = r;
    const b = (r.body ?? {}) as Json;
    const key = `${method} ${p}`;
    switch (key) {
      case "GET /bots":
        return send(200, { bots: this.bots }), true;
      case "GET /harness/sessions":
        return send(200, { sessions: this.sessions.slice(0, Number(r.url.searchParams.get("limit") ?? 20)) }), true;
      case "POST /harness/sessions": {
        const id = `n${++this.seq}`;
        this.created.push(b);
        const patient = this.bindsPatients ? ((b.patient_id as string) ?? null) : null;
        this.sessions.unshift({ session_id: id, title: null, status: "running", patient_id: patient, updated_at: new Date().toISOString() });
        const answer = () => send(200, { session_id: id, patient_id: patient, status: "idle", events: [] });
        if (this.holdStarts) this.waitingStarts.push(answer);
        else answer();
        return true;
      }
      case "POST /harness/sessions/clear-recents": {
        const done = this.sessions.filter((s) => s.status !== "running" && s.status !== "awaiting_user");
        this.sessions = this.sessions.filter((s) => !done.includes(s));
        this.removed.push(...done);
        return send(200, { session_ids: done.map((s) => s.session_id) }), true;
      }
      case "GET /harness/plavex-skills":
        return send(200, { skills: this.skills, selected_skill_id: this.selectedSkillId, selection_unavailable: false }), true;
      case "PUT /harness/plavex-skills/selection": {
        const id = (b.skill_id as string | null) ?? null;
        if (id !== null && !this.skills.some((k) => k.id === id)) return send(404, { detail: "No such skill" }), true;
        this.selectedSkillId = id;
        return send(200, { selected_skill_id: id }), true;
      }
      case "GET /harness/workflows":
        return send(200, { workflows: this.goals.map((g, i) => ({ id: `g${i + 1}`, goal: g.goal, status: "running" })) }), true;
      case "POST /harness/workflows":
        this.goals.push(b);
        return send(201, { id: `g${this.goals.length}` }), true;
      case "GET /harness/approvals": {
        const pending: Json = {};
        for (let i = 0; i < this.approvals; i++) pending[`a${i}`] = { action: "ehr.write", summary: "Write a note", session_id: "s1" };
        return send(200, { pending }), true;
      }
      case "GET /patients":
        return send(200, { items: this.patients, total: this.patients.length }), true;
      case "GET /ehr/patients/search": {
        const q = (r.url.searchParams.get("q") ?? "").toLowerCase();
        return send(200, { matches: this.ehrMatches.filter((m) => String(m.full_name).toLowerCase().includes(q)), sources: [] }), true;
      }
      case "POST /ehr/patients/link":
        if (this.linkStatus !== 200) return send(this.linkStatus, { detail: "The EHR did not answer." }), true;
        if (this.heldLinks.has(String(b.external_id))) {
          this.waitingLinks.set(String(b.external_id), () => send(200, { patient_id: "linked-" + String(b.external_id) }));
          return true;
        }
        return send(200, { patient_id: "linked-" + String(b.external_id) }), true;
      case "GET /integrations":
        return send(200, { integrations: this.integrations }), true;
      case "GET /plavex/workflows":
        return send(200, { workflows: this.workflows }), true;
    }
    const sent = /^\/harness\/sessions\/([^/]+)\/messages$/.exec(p);
    if (sent && method === "POST") {
      this.messages.push({ id: decodeURIComponent(sent[1]), body: b });
      return send(200, { streaming: false, status: "running" }), true;
    }
    const m = /^\/harness\/sessions\/([^/]+)(\/restore)?$/.exec(p);
    if (m && m[1] !== "clear-recents") {
      const id = decodeURIComponent(m[1]);
      if (m[2] && method === "POST") {
        const back = this.removed.find((s) => s.session_id === id);
        if (!back) return send(404, { detail: "Not found" }), true;
        this.removed = this.removed.filter((s) => s !== back);
        this.sessions.unshift(back);
        return send(200, {}), true;
      }
      const s = this.sessions.find((x) => x.session_id === id);
      if (method === "DELETE") {
        if (!s) return send(404, { detail: "Not found" }), true;
        if (s.status === "running") return send(409, { detail: "Running" }), true;
        this.sessions = this.sessions.filter((x) => x !== s);
        this.removed.push(s);
        return send(204), true;
      }
      if (method === "GET" && s) return send(200, { session_id: id, status: s.status, title: s.title, events: [], patient_id: s.patient_id }), true;
    }
    return false;
  }
}
