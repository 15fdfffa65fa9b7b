import type { AreaRequest, StandInArea } from "../standIn";
import { hasExactly } from "./team";

/** The practice library of ready-made teams and its installs. */
export class PracticeLibraryArea implements StandInArea {
  library: { teams_enabled: boolean; workflow_count: number; teams: Record<string, unknown>[] } = { teams_enabled: true, workflow_count: 0, teams: [] };
  /** Replies by install path ("/bots/templates/<id>/install" …); a missing one answers 404. */
  readonly installs = new Map<string, { status: number; body: unknown }>();
  readonly installed: string[] = [];
  /** Called after a successful install, so the installed room and bots can exist as the service makes them. */
  onInstalled: ((path: string, reply: unknown) => void) | null = null;

  reset(): void {
    this.library = { teams_enabled: true, workflow_count: 0, teams: [] };
    this.installs.clear();
    this.installed.length = 0;
    this.onInstalled = null;
  }

  handle(r: AreaRequest): boolean {
    if (r.method === "GET" && r.pathname === "/bots/practice-library") {
      r.send(200, this.library);
      return true;
    }
    const install = /^\/bots\/(templates|practice-library\/workflows)\/[^/]+\/install$/.test(r.pathname);
    if (r.method !== "POST" || !install) return false;
    if (!hasExactly(r.body, [])) {
      r.send(422, { detail: "An install takes no options" });
      return true;
    }
    const reply = this.installs.get(r.pathname);
    if (!reply) r.send(404, { detail: "Nothing to install" });
    else {
      if (reply.status < 300) {
        this.installed.push(r.pathname);
        this.onInstalled?.(r.pathname, reply.body);
      }
      r.send(reply.status, reply.body);
    }
    return true;
  }
}
