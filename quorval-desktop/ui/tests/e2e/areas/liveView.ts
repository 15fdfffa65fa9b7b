// A service-run browser's live view: its frames, taking and handing back control, and the native
// review a browser task hands over to.
import type { AreaRequest, StandInArea } from "../standIn";
import { solidPng } from "./browser";

type Json = Record<string, unknown>;

export class LiveViewArea implements StandInArea {
  /** The session's native hand-off by session id, as GET …/native-handoff answers it; missing answers 404. */
  readonly handoffs = new Map<string, Json>();
  /** Status with which every hand-off read fails, when set. */
  handoffStatus: number | null = null;
  readonly takeovers: { sessionId: string; body: Json }[] = [];
  takeoverReply: Json = { active: false, resumed: true, input_events: 0 };
  /** Sessions whose browser is running: their frame is a plain page picture. */
  readonly liveFrames = new Set<string>();
  /** The page's sign-in choices by session id, as GET …/browser/sign-in-options answers them. */
  readonly signInOptions = new Map<string, Json>();
  /** The secure form GET …/browser/secure-login hands out, by session id. */
  readonly secureForms = new Map<string, Json>();
  private readonly png = solidPng(800, 600);

  reset(): void {
    this.liveFrames.clear();
    this.signInOptions.clear();
    this.secureForms.clear();
    this.handoffs.clear();
    this.handoffStatus = null;
    this.takeovers.length = 0;
    this.takeoverReply = { active: false, resumed: true, input_events: 0 };
  }

  handle(r: AreaRequest): boolean {
    const m = /^\/harness\/sessions\/([^/]+)\/(browser\/frame|browser\/takeover|browser\/sign-in-options|browser\/secure-login|native-handoff)$/.exec(r.pathname);
    if (!m) return false;
    const id = decodeURIComponent(m[1]);
    const route = `${r.method} ${m[2]}`;
    if (route === "GET browser/frame") {
      // A restored browser is not running: no frame until the task reopens it.
      if (!this.liveFrames.has(id)) r.send(404, { detail: "No live browser" });
      else {
        r.res.writeHead(200, { "Content-Type": "image/png", "X-Browser-Url": encodeURIComponent("https://ehr.example/login"), "X-Browser-Title": encodeURIComponent("Sign in – EHR") });
        r.res.end(this.png);
      }
    } else if (route === "GET browser/sign-in-options" || route === "GET browser/secure-login") {
      const reply = (route === "GET browser/sign-in-options" ? this.signInOptions : this.secureForms).get(id);
      if (reply) r.send(200, reply);
      else r.send(404, { detail: "No sign-in on this page" });
    } else if (route === "POST browser/takeover") {
      const body = (r.body ?? {}) as Json;
      if (typeof body.active !== "boolean" || Object.keys(body).length !== 1) r.send(422, { detail: "active is required" });
      else {
        this.takeovers.push({ sessionId: id, body });
        r.send(200, body.active ? { active: true } : this.takeoverReply);
      }
    } else if (route === "GET native-handoff") {
      const h = this.handoffs.get(id);
      if (this.handoffStatus) r.send(this.handoffStatus, { detail: "Unavailable" });
      else if (!h) r.send(404, { detail: "No native hand-off" });
      else r.send(200, h);
    } else return false;
    return true;
  }
}
