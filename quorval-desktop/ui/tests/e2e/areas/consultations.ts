// Patients, consultations, letters, templates and the Thinking Board, as the service keeps them.
import type { AreaRequest, StandInArea } from "../standIn";

export interface StandInPatient {
  id: string;
  full_name: string;
  identifier: string | null;
  date_of_birth: string | null;
  gender: string | null;
  email: string | null;
  updated_at: string;
}

export interface StandInConsultation {
  id: string;
  title: string;
  patient_id: string | null;
  patient_name: string | null;
  created_at: string;
  total_audio_seconds: number;
  transcripts: { id: string; transcript: string; speaker_id: number | null }[];
  reports: { id: string; title: string; template_name: string; content: string }[];
  clinical_summary_text: string;
  free_form_text: string | null;
}

type Json = Record<string, unknown>;

export class ConsultationsArea implements StandInArea {
  patients: StandInPatient[] = [];
  documents = new Map<string, { id: string; file_name: string; content_type: string; created_at: string; url: string }[]>();
  consultations: StandInConsultation[] = [];
  templates: { id: string; name: string; description: string | null; is_system: boolean }[] = [];
  boards = new Map<string, Json>();
  /** The next summary arrives after this many reads of the consultation (null: never by itself). */
  summaryAfterReads = new Map<string, { reads: number; text: string }>();
  /** Requests by "METHOD /path" answered with a failure. */
  readonly failing = new Set<string>();
  private seq = 0;

  reset(): void {
    this.patients = [];
    this.documents.clear();
    this.consultations = [];
    this.templates = [];
    this.boards.clear();
    this.summaryAfterReads.clear();
    this.failing.clear();
  }

  /** Takes back the patients and consultations of an earlier run; new ids follow the largest kept one. */
  restore(patients: StandInPatient[], consultations: StandInConsultation[]): void {
    this.patients = [...patients];
    this.consultations = [...consultations];
    for (const { id } of [...patients, ...consultations]) {
      const n = Number(/(\d+)$/.exec(id)?.[1] ?? 0);
      if (n > this.seq) this.seq = n;
    }
  }

  addPatient(p: Partial<StandInPatient> & { full_name: string }): StandInPatient {
    const full: StandInPatient = {
      id: `pt${++this.seq}`,
      identifier: null,
      date_of_birth: null,
      gender: null,
      email: null,
      updated_at: "2026-12-01T09:00:00Z",
      ...p,
    };
    this.patients.push(full);
    return full;
  }

  addConsultation(c: Partial<StandInConsultation>): StandInConsultation {
    const full: StandInConsultation = {
      id: `c${++this.seq}`,
      title: "",
      patient_id: null,
      patient_name: null,
      created_at: "2026-12-01T09:30:00Z",
      total_audio_seconds: 0,
      transcripts: [],
      reports: [],
      clinical_summary_text: "",
      free_form_text: null,
      ...c,
    };
    this.consultations.push(full);
    return full;
  }

  handle(r: AreaRequest): boolean {
    const { method, pathname, url } = r;
    const b = (r.body ?? {}) as Json;
    const route = `${method} ${pathname}`;
    if (this.failing.has(route)) {
      r.send(500, { detail: "The service could not do that." });
      return true;
    }
    const parts = pathname.split("/").filter(Boolean).map(decodeURIComponent);

    if (parts[0] === "patients") {
      if (parts.length === 1 && method === "GET") {
        const q = (url.searchParams.get("search") ?? "").toLowerCase();
        const found = this.patients.filter((p) => !q || p.full_name.toLowerCase().includes(q) || (p.identifier ?? "").includes(q));
        r.send(200, { items: found.slice(0, 30), total: found.length });
        return true;
      }
      if (parts.length === 1 && method === "POST") {
        if (!String(b.full_name ?? "").trim()) r.send(422, { detail: "Full name is required" });
        else {
          this.addPatient(b as unknown as StandInPatient);
          r.send(201, { ok: true });
        }
        return true;
      }
      const p = this.patients.find((x) => x.id === parts[1]);
      if (!p) {
        r.send(404, { detail: "Not Found" });
        return true;
      }
      if (parts.length === 2 && method === "PATCH") {
        Object.assign(p, b);
        r.send(200, p);
        return true;
      }
      if (parts.length === 2 && method === "DELETE") {
        this.patients = this.patients.filter((x) => x !== p);
        r.send(204);
        return true;
      }
      if (parts[2] === "documents" && method === "GET") {
        const docs = this.documents.get(p.id) ?? [];
        r.send(200, { items: docs, total: docs.length });
        return true;
      }
      if (parts[2] === "documents" && method === "POST") {
        const name = /filename="([^"]+)"/.exec(r.text)?.[1] ?? "upload";
        const type = /Content-Type: ([^\r\n]+)/.exec(r.text)?.[1] ?? "";
        const docs = this.documents.get(p.id) ?? [];
        docs.push({ id: `d${++this.seq}`, file_name: name, content_type: type, created_at: "2026-12-02T10:00:00Z", url: "https://files.test/" + name });
        this.documents.set(p.id, docs);
        r.send(201, { ok: true });
        return true;
      }
    }

    if (route === "GET /templates") {
      r.send(200, this.templates);
      return true;
    }

    if (parts[0] === "reports") {
      if (parts.length === 1 && method === "POST") {
        const c = this.consultations.find((x) => x.id === b.consultation_id);
        const t = this.templates.find((x) => x.id === b.template_id);
        if (!c || !t) {
          r.send(404, { detail: "Not Found" });
          return true;
        }
        const report = { id: `r${++this.seq}`, title: t.name, template_name: t.name, content: `## ${t.name}\n\nDear colleague,` };
        c.reports.push(report);
        r.send(201, { id: report.id, title: report.title, content: report.content });
        return true;
      }
      const owner = this.consultations.find((c) => c.reports.some((x) => x.id === parts[1]));
      const report = owner?.reports.find((x) => x.id === parts[1]);
      if (!owner || !report) {
        r.send(404, { detail: "Not Found" });
        return true;
      }
      if (method === "GET") r.send(200, { id: report.id, title: report.title, content: report.content });
      else if (method === "PATCH") {
        report.content = String(b.content);
        r.send(200, { ok: true });
      } else if (method === "DELETE") {
        owner.reports = owner.reports.filter((x) => x !== report);
        r.send(204);
      } else return false;
      return true;
    }

    if (parts[0] !== "consultations") return false;
    if (parts.length === 1 && method === "GET") {
      const q = (url.searchParams.get("search") ?? "").toLowerCase();
      const found = [...this.consultations]
        .reverse()
        .filter((c) => !q || `${c.title} ${c.patient_name ?? ""} ${c.clinical_summary_text}`.toLowerCase().includes(q));
      r.send(200, {
        items: found.slice(0, 30).map(({ transcripts: _t, reports: _r, free_form_text: _f, ...rest }) => rest),
      });
      return true;
    }
    const c = this.consultations.find((x) => x.id === parts[1]);
    if (!c) {
      r.send(404, { detail: "Not Found" });
      return true;
    }
    if (parts.length === 2) {
      if (method === "GET") {
        const later = this.summaryAfterReads.get(c.id);
        if (later && --later.reads <= 0) {
          c.clinical_summary_text = later.text;
          this.summaryAfterReads.delete(c.id);
        }
        r.send(200, c);
      } else if (method === "PATCH") {
        if ("title" in b) c.title = String(b.title);
        if ("free_form_text" in b) c.free_form_text = b.free_form_text as string | null;
        if ("patient_id" in b) {
          c.patient_id = b.patient_id as string | null;
          c.patient_name = this.patients.find((p) => p.id === c.patient_id)?.full_name ?? null;
        }
        r.send(200, { ok: true });
      } else if (method === "DELETE") {
        this.consultations = this.consultations.filter((x) => x !== c);
        r.send(204);
      } else return false;
      return true;
    }
    if (parts[2] === "transcripts" && method === "POST") {
      c.transcripts.push({ id: `t${++this.seq}`, transcript: String(b.transcript), speaker_id: (b.speaker_id as number | null) ?? null });
      r.send(201, { ok: true });
      return true;
    }
    if (parts[2] === "generate-note" && method === "POST") {
      const type = url.searchParams.get("note_type");
      const text = type === "summary" ? "## Assessment\n\n**Viral** sore throat" : "Plan: rest and *fluids*.";
      if (type === "summary") c.clinical_summary_text = text;
      else c.free_form_text = text;
      r.send(200, { text });
      return true;
    }
    if (parts[2] === "thinking-board") {
      const board = this.boards.get(c.id) ?? {};
      if (parts.length === 3 && method === "GET") r.send(200, board);
      else if (parts[3] === "sync" && method === "POST") {
        const next = {
          ...board,
          safety: { items: [{ id: "s1", content: "Check for stridor <cite>1,4</cite>" }], sources: [{ id: 1, url: "https://nice.test/sore-throat", domain: "nice.test", name: "NICE", title: "Sore throat guidance", snippet: "Red flags", description: "" }] },
          questions: { items: [{ id: "q1", content: "Any fever? <cite>9</cite>" }], sources: [] },
        };
        this.boards.set(c.id, next);
        r.send(200, next);
      } else if (parts[3] === "treatment" && method === "POST") {
        const next = { ...board, treatment: { items: [{ id: "tr1", content: "Paracetamol <cite>2</cite>" }], sources: [{ id: 2, url: "https://bnf.test/p", domain: "bnf.test", name: "BNF", title: "Paracetamol", snippet: "Dosing", description: "" }] } };
        this.boards.set(c.id, next);
        r.send(200, next);
      } else if (parts[3] === "items" && method === "DELETE") {
        for (const section of Object.values(board) as { items: { id: string }[] }[]) section.items = section.items.filter((i) => i.id !== parts[4]);
        r.send(204);
      } else return false;
      return true;
    }
    return false;
  }
}
