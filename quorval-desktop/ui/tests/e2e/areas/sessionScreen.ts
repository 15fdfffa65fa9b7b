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

  reset(): void {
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
    const exp = /^\/harness\/sessions\/([^/]+)\/export$/.exec(pathname);
    if (method === "POST" && exp) {
      this.exports.push({ sessionId: decodeURIComponent(exp[1]), body });
      r.res.writeHead(200, { "Content-Type": "text/markdown", "Content-Disposition": this.exportDisposition });
      r.res.end(this.exportText);
      return true;
    }
    const letter = /^\/harness\/sessions\/([^/]+)\/native-letters\/([^/]+)(?:\/(evidence|approve))?$/.exec(pathname);
    if (letter) {
      const draftId = decodeURIComponent(letter[2]);
      const found = this.letters.get(draftId);
      if (!found) return (r.send(404, { detail: "No such draft" }), true);
      const action = letter[3] ?? (method === "PATCH" ? "save" : "read");
      if (action !== "read") this.letterCalls.push({ draftId, action, body });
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
}
