import type { AreaRequest, StandInArea } from "../standIn";

/** The practice library of ready-made teams and its installs. */
export class PracticeLibraryArea implements StandInArea {
  library: { teams_enabled: boolean; workflow_count: number; teams: Record<string, unknown>[] } = { teams_enabled: true, workflow_count: 0, teams: [] };
  /** Replies by install path ("/bots/templates/<id>/install" …); a missing one answers 404. */
  readonly installs = new Map<string, { status: number; body: unknown }>();
  readonly installed: string[] = [];

  reset(): void {
    this.library = { teams_enabled: true, workflow_count: 0, teams: [] };
    this.installs.clear();
    this.installed.length = 0;
  }

  handle(r: AreaRequest): boolean {
    if (r.method === "GET" && r.pathname === "/bots/practice-library") {
      r.send(200, this.library);
      return true;
    }
    const install = /^\/bots\/(templates|practice-library\/workflows)\/[^/]+\/install$/.test(r.pathname);
    if (r.method !== "POST" || !install) return false;
    const reply = this.installs.get(r.pathname);
    if (!reply) r.send(404, { detail: "Nothing to install" });
    else {
      if (reply.status < 300) this.installed.push(r.pathname);
      r.send(reply.status, reply.body);
    }
    return true;
  }
}
