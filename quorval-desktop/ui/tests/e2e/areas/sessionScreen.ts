// The service's pieces of one session screen: export, search capabilities, task files and the
// referral letters generated from captured sources.
import type { AreaRequest, StandInArea } from "../standIn";

type Json = Record<string, unknown>;

export class SessionScreenArea implements StandInArea {
  readonly exports: { sessionId: string; body: Json }[] = [];
  exportDisposition = 'attachment; filename="visit notes.md"';
  exportText = "# Transcript\n";
  /** Native letters by draft id. */
  readonly letters = new Map<string, Json>();
  readonly letterCalls: { draftId: string; action: string; body: Json }[] = [];
  /** What the next approve answers instead of the stored letter. */
  approveReply: ((letter: Json) => Json) | null = null;

  /** Browser document drafts by run id, and the index's templates. */
  readonly documents = new Map<string, Json>();
  templates: Json[] = [];
  readonly documentCalls: { runId: string; action: string; body: Json }[] = [];
  /** Status with which the next insert fails, and what the draft's status becomes. */
  failInsert: { status: number; after: string } | null = null;

  /** The first page of the patient directory. */
  patients: Json[] = [];

  /** Hand-overs by delegation id, as GET /delegations/{id} answers them. */
  readonly delegations = new Map<string, Json>();
  /** Every read of a hand-over, by delegation id. */
  readonly delegationReads: string[] = [];

  reset(): void {
    this.patients = [];
    this.delegations.clear();
    this.delegationReads.length = 0;
    this.documents.clear();
    this.templates = [];
    this.documentCalls.length = 0;
    this.failInsert = null;
    this.exports.length = 0;
    this.exportDisposition = 'attachment; filename="visit notes.md"';
    this.exportText = "# Transcript\n";
    this.letters.clear();
    this.letterCalls.length = 0;
    this.approveReply = null;
  }

  handle(r: AreaRequest): boolean {
    const { method, pathname } = r;
    const body = (r.body ?? {}) as Json;
    if (method === "GET" && pathname === "/plavex/search/capabilities") {
      r.send(200, { transcripts: true });
      return true;
    }
    const del = /^\/delegations\/([^/]+)$/.exec(pathname);
    if (method === "GET" && del) {
      const id = decodeURIComponent(del[1]);
      this.delegationReads.push(id);
      const d = this.delegations.get(id);
      if (d) r.send(200, d);
      else r.send(404, { detail: "No such work" });
      return true;
    }
    if (method === "GET" && pathname === "/patients") {
      r.send(200, { items: this.patients, total: this.patients.length });
      return true;
    }
    const exp = /^\/harness\/sessions\/([^/]+)\/export$/.exec(pathname);
    if (method === "POST" && exp) {
      this.exports.push({ sessionId: decodeURIComponent(exp[1]), body });
      r.res.writeHead(200, { "Content-Type": "text/markdown", "Content-Disposition": this.exportDisposition });
      r.res.end(this.exportText);
      return true;
    }
    const docs = /^\/harness\/sessions\/([^/]+)\/browser-documents(?:\/([^/]+))?(?:\/(reconnect|insert))?$/.exec(pathname);
    if (docs) return this.documentRoutes(r, method, docs[2] ? decodeURIComponent(docs[2]) : null, docs[3] ?? null, body);
    const letter = /^\/harness\/sessions\/([^/]+)\/native-letters\/([^/]+)(?:\/(evidence|approve))?$/.exec(pathname);
    if (letter) {
      const draftId = decodeURIComponent(letter[2]);
      const found = this.letters.get(draftId);
      if (!found) return (r.send(404, { detail: "No such draft" }), true);
      const action = letter[3] ?? (method === "PATCH" ? "save" : "read");
      if (action !== "read") this.letterCalls.push({ draftId, action, body });
      // As the service: a save, a check or an approval is for the revision it names, never a newer one.
      if (action !== "read" && body.expected_hash !== found.hash) return (r.send(409, { detail: "This letter changed." }), true);
      if (action === "save") {
        const revision = Number(found.revision) + 1;
        Object.assign(found, { letter: String(body.text), revision, hash: "H" + revision, evidence: null });
      }
      if (action === "approve") {
        if (this.approveReply) {
          const reply = this.approveReply(found);
          this.approveReply = null;
          r.send(200, reply);
          return true;
        }
        found.status = "approved";
      }
      r.send(200, found);
      return true;
    }
    return false;
  }

  private documentRoutes(r: AreaRequest, method: string, runId: string | null, action: string | null, body: Json): boolean {
    if (!runId) {
      r.send(200, { run_ids: [...this.documents.keys()], templates: this.templates, can_publish: false, synthetic: true });
      return true;
    }
    const draft = this.documents.get(runId);
    if (!draft) return (r.send(404, { detail: "No such draft" }), true);
    const kind = action ?? (method === "PATCH" ? "save" : "read");
    if (kind !== "read") this.documentCalls.push({ runId, action: kind, body });
    const metrics = draft.metrics as Json;
    if (kind === "save") {
      if (body.expected_hash !== metrics.draft_hash) return (r.send(409, { detail: "Draft changed" }), true);
      draft.letter = body.text;
      const revision = Number(metrics.draft_revision) + 1;
      draft.metrics = { draft_hash: "h" + revision, draft_revision: revision, clinician_edited: true };
    }
    if (kind === "insert") {
      if (this.failInsert) {
        draft.status = this.failInsert.after;
        r.send(this.failInsert.status, { detail: "The EHR did not answer" });
        this.failInsert = null;
        return true;
      }
      draft.status = "inserted";
    }
    r.send(200, draft);
    return true;
  }
}
