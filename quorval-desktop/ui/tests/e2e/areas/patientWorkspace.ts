// Native reviews of a patient, their facts and guidance, and the operator jobs that carry them out.
import type { AreaRequest, StandInArea } from "../standIn";

type Json = Record<string, unknown>;

export class PatientWorkspaceArea implements StandInArea {
  reviews = new Map<string, Json>();
  facts: Json[] = [];
  pathways: Json[] = [];
  /** Proposals the model hands out, in order. */
  proposals: Json[] = [];
  readonly approvals: Json[] = [];
  readonly claims: Json[] = [];
  readonly completions: Json[] = [];
  readonly observations: Json[] = [];
  readonly nextActions: Json[] = [];
  /** Cancels asked, by job. */
  readonly cancels: { jobId: string; body: Json }[] = [];
  /** The first page of the patient directory; null leaves it to another area. */
  patients: Json[] | null = null;
  private seq = 0;

  reset(): void {
    this.reviews.clear();
    this.facts = [];
    this.pathways = [];
    this.proposals = [];
    this.approvals.length = 0;
    this.claims.length = 0;
    this.completions.length = 0;
    this.observations.length = 0;
    this.nextActions.length = 0;
    this.cancels.length = 0;
    this.patients = null;
  }

  private reviewOfJob(jobId: string): Json | undefined {
    return [...this.reviews.values()].find((r) => (r.operator_job as Json | null)?.id === jobId);
  }

  handle(r: AreaRequest): boolean {
    const { method, pathname: p, send } = r;
    const b = (r.body ?? {}) as Json;
    if (this.patients && method === "GET" && p === "/patients") {
      send(200, { items: this.patients, total: this.patients.length });
      return true;
    }
    if (method === "POST" && p === "/plavex/reviews") {
      const id = `new${++this.seq}`;
      const review = { review_id: id, version: 1, phase: "acquiring", patient: { id: b.patient_id, full_name: "Unknown" }, updated_at: new Date().toISOString() };
      this.reviews.set(id, review);
      send(200, review);
      return true;
    }
    let m = /^\/plavex\/patients\/([^/]+)\/(reviews|facts)$/.exec(p);
    if (m && method === "GET") {
      const patientId = decodeURIComponent(m[1]);
      if (m[2] === "reviews") {
        send(200, { reviews: [...this.reviews.values()].filter((x) => (x.patient as Json).id === patientId).map((x) => ({ id: x.review_id })) });
      } else {
        const ids = (r.url.searchParams.get("ids") ?? "").split(",");
        send(200, { facts: this.facts.filter((f) => ids.includes(String(f.id))) });
      }
      return true;
    }
    m = /^\/plavex\/reviews\/([^/]+)(?:\/(approve|reasoning-record))?$/.exec(p);
    if (m) {
      const review = this.reviews.get(decodeURIComponent(m[1]));
      if (!review) send(404, { detail: "Review not found" });
      else if (!m[2] && method === "GET") send(200, review);
      else if (m[2] === "reasoning-record") send(404, { detail: "No record" });
      else if (m[2] === "approve" && method === "POST") {
        this.approvals.push(b);
        const bundle = review.action_bundle as Json;
        if (b.decision === "approved") {
          bundle.status = "approved";
          review.operator_job = { id: "j1", review_id: review.review_id, bundle_id: bundle.bundle_id, job_type: "write", status: "queued", observations: [] };
          review.phase = "executing";
        } else {
          bundle.status = "rejected";
          review.phase = "failed";
        }
        review.version = Number(review.version) + 1;
        send(200, review);
      } else return false;
      return true;
    }
    if (method === "GET" && p === "/plavex/pathways") {
      send(200, { documents: this.pathways });
      return true;
    }
    if (method === "POST" && p === "/operator/jobs/claim") {
      this.claims.push(b);
      const review = this.reviews.get(String(b.review_id));
      const job = review?.operator_job as Json | undefined;
      if (!job || job.status !== "queued") {
        send(200, null);
        return true;
      }
      Object.assign(job, { status: "leased", lease_token: "lease-1", lease_expires_at: new Date(Date.now() + 300_000).toISOString() });
      send(200, job);
      return true;
    }
    m = /^\/operator\/jobs\/([^/]+)\/(heartbeat|next-action|observations|complete|cancel)$/.exec(p);
    if (m && method === "POST") {
      const review = this.reviewOfJob(decodeURIComponent(m[1]));
      const job = review?.operator_job as Json | undefined;
      if (!review || !job) {
        send(404, { detail: "Job not found" });
        return true;
      }
      if (m[2] !== "cancel" && b.lease_token !== job.lease_token) {
        send(409, { detail: "Lease does not match" });
        return true;
      }
      switch (m[2]) {
        case "next-action":
          this.nextActions.push(b);
          send(200, this.proposals.shift() ?? { action_id: "esc", kind: "escalate", rationale: "Nothing more to do." });
          break;
        case "observations":
          this.observations.push(b);
          job.status = "running";
          send(200, job);
          break;
        case "complete":
          this.completions.push(b);
          job.status = b.outcome;
          review.phase = b.outcome === "succeeded" ? "complete" : b.outcome === "partial" ? "partial" : "failed";
          send(200, review);
          break;
        case "cancel":
          this.cancels.push({ jobId: String(job.id), body: b });
          job.status = "cancelled";
          send(200, job);
          break;
        default:
          send(200, job);
      }
      return true;
    }
    return false;
  }
}
