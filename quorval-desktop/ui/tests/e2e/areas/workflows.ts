// Workflows, their runs and cohort batches, as the service answers them.
import type { AreaRequest, StandInArea } from "../standIn";

export interface StandInBatch {
  batch_id: string;
  workflow_id: string;
  label: string;
  status: string;
  dry_run: boolean;
  concurrency: number;
  children: { index: number; name: string; status: string; session_id: string | null; error: string | null }[];
  skipped: { name: string; reason: string }[];
  warnings: string[];
}

export class WorkflowsArea implements StandInArea {
  workflows: Record<string, unknown>[] = [];
  batches: StandInBatch[] = [];
  runs: Record<string, unknown>[] = [];
  preview: { label: string; count: number; entries: { key: string; name: string }[]; skipped: { name: string; reason: string }[]; warnings: string[] } = {
    label: "Booked tomorrow",
    count: 0,
    entries: [],
    skipped: [],
    warnings: [],
  };
  draftReply: { status: number; body: unknown } | null = null;
  nodes: Record<string, unknown>[] = [
    { key: "select.patients", label: "Pick patients", kind: "source", category: "Who it's for", tools: [], params: { properties: { mode: {}, test_codes: {}, window: {} } }, available: true },
    { key: "read.chart", label: "Read the chart", category: "Read", tools: ["ehr.read", "ehr.search"], params: { properties: {} }, available: true },
    { key: "call.place", label: "Place a call", category: "Act", writes: true, waits_external: true, tools: ["phone.call"], params: { properties: { script: {} } }, available: false, unavailable_reason: "Calling is not set up" },
  ];
  private seq = 0;

  reset(): void {
    this.workflows = [];
    this.batches = [];
    this.runs = [];
    this.draftReply = null;
    this.preview = { label: "Booked tomorrow", count: 0, entries: [], skipped: [], warnings: [] };
  }

  handle(r: AreaRequest): boolean {
    const { method, pathname: p, send } = r;
    const b = (r.body ?? {}) as Record<string, unknown>;
    if (!p.startsWith("/plavex/workflows")) return false;
    if (method === "GET" && p === "/plavex/workflows") {
      send(200, { workflows: this.workflows.filter((w) => r.url.searchParams.get("include_archived") === "true" || w.status !== "archived") });
    } else if (method === "GET" && p === "/plavex/workflows/capabilities") send(200, { nodes: this.nodes });
    else if (method === "POST" && p === "/plavex/workflows/draft-from-brief") {
      if (this.draftReply) send(this.draftReply.status, this.draftReply.body);
      else send(200, { name: "Drafted", description: String(b.brief), not_covered: "", graph: { trigger: { kind: "manual" }, steps: [] } });
    } else if (method === "POST" && p === "/plavex/workflows") {
      const wf = {
        id: `wf${++this.seq}`,
        name: b.name,
        description: b.description ?? "",
        not_covered: b.not_covered ?? "",
        status: "draft",
        version: 0,
        shared: false,
        owned: true,
        consent_position: "check_with_me",
        needs_patient: true,
        graph: b.graph ?? { trigger: { kind: "manual" }, steps: [] },
      };
      this.workflows.push(wf);
      send(201, wf);
    } else if (method === "GET" && p === "/plavex/workflows/batches") {
      send(200, { batches: this.batches.filter((x) => x.workflow_id === r.url.searchParams.get("workflow_id")) });
    } else if (method === "GET" && p === "/plavex/workflows/runs") {
      send(200, { runs: this.runs.filter((x) => x.workflow_id === r.url.searchParams.get("workflow_id")) });
    } else {
      const run = /^\/plavex\/workflows\/runs\/([^/]+)(\/cancel)?$/.exec(p);
      if (run) {
        const found = this.runs.find((x) => (x.run_id ?? x.id) === decodeURIComponent(run[1]));
        if (!found) send(404, { detail: "No such run" });
        else if (run[2] && method === "POST") {
          if (Object.keys(b).length) return send(422, { detail: "Expected an empty body" }), true;
          found.status = "cancelled";
          send(200, {});
        } else if (!run[2] && method === "DELETE") {
          if (found.status === "running") return send(409, { detail: "Stop the run first" }), true;
          this.runs = this.runs.filter((x) => x !== found);
          send(204);
        } else return false;
        return true;
      }
      let m = /^\/plavex\/workflows\/batches\/([^/]+)(\/cancel)?$/.exec(p);
      if (m) {
        const batch = this.batches.find((x) => x.batch_id === m![1]);
        if (!batch) send(404, { detail: "No such batch" });
        else if (m[2] && method === "POST") {
          batch.status = "cancelled";
          send(200, {});
        } else send(200, batch);
        return true;
      }
      m = /^\/plavex\/workflows\/([^/]+)(?:\/(.+))?$/.exec(p);
      const wf = m && this.workflows.find((w) => w.id === m![1]);
      if (!m || !wf) {
        send(404, { detail: "Workflow not found" });
        return true;
      }
      const sub = m[2] ?? "";
      if (method === "GET" && sub === "") send(200, wf);
      else if (method === "DELETE" && sub === "") {
        this.workflows = this.workflows.filter((w) => w !== wf);
        this.runs = this.runs.filter((x) => x.workflow_id !== wf.id);
        send(204);
      } else if (method === "PUT" && sub === "") {
        // A save carries the editable fields, or only the sharing switch, or only what is not covered.
        const keys = Object.keys(b).sort().join();
        if (!["consent_position,description,graph,name", "shared", "not_covered"].includes(keys)) return send(422, { detail: `Unexpected fields: ${keys}` }), true;
        if (wf.owned === false || wf.status === "archived") return send(403, { detail: "Read only" }), true;
        if ("shared" in b && wf.status !== "published") return send(409, { detail: "Only published workflows are shared" }), true;
        Object.assign(wf, b);
        send(200, { dry_run_passed_at: null, status: wf.status, shared: wf.shared });
      } else if (method === "POST" && sub === "publish") {
        wf.status = "published";
        wf.version = Number(wf.version) + 1;
        send(200, { status: "published", version: wf.version });
      } else if (method === "POST" && (sub === "archive" || sub === "restore")) {
        if (Object.keys(b).length) return send(422, { detail: "Expected an empty body" }), true;
        if (wf.owned === false) return send(403, { detail: "Only its author can change it" }), true;
        wf.status = sub === "archive" ? "archived" : "draft";
        if (sub === "archive") wf.shared = false;
        // As the service does, the reply names nothing: the change is the answer.
        send(200, {});
      } else if (method === "POST" && sub === "batches/preview") send(200, this.preview);
      else if (method === "POST" && sub === "batches") {
        const selected = (b.selected ?? []) as string[];
        const batch: StandInBatch = {
          batch_id: `batch${++this.seq}`,
          workflow_id: String(wf.id),
          label: this.preview.label,
          status: "running",
          dry_run: b.dry_run === true,
          concurrency: 2,
          children: selected.map((key, index) => ({
            index,
            name: this.preview.entries.find((e) => e.key === key)?.name ?? key,
            status: index === 0 ? "completed" : "awaiting_external",
            session_id: `sess-${key}`,
            error: null,
          })),
          skipped: this.preview.skipped,
          warnings: [],
        };
        this.batches.push(batch);
        send(200, { batch_id: batch.batch_id });
      } else if (method === "POST" && sub === "runs") {
        send(200, { session_id: "sess-single", run_id: "run1" });
      } else return false;
    }
    return true;
  }
}
