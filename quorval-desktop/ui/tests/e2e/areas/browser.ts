// The service's teaching and service-browser endpoints, as the browser screens use them.
import { deflateSync } from "node:zlib";
import type { AreaRequest, StandInArea } from "../standIn";

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(buf: Buffer): number {
  let c = 0xffffffff;
  for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type: string, data: Buffer): Buffer {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, "ascii"), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
}

/** A plain grey PNG of the given size: a page picture with a known natural size. */
export function solidPng(width: number, height: number): Buffer {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8; // bit depth
  header[9] = 2; // RGB
  const row = Buffer.concat([Buffer.from([0]), Buffer.alloc(width * 3, 0xcc)]);
  const raw = Buffer.concat(Array.from({ length: height }, () => row));
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", header),
    chunk("IDAT", deflateSync(raw)),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

export class BrowserArea implements StandInArea {
  /** Status of the next draft creation; 201 makes a draft. */
  draftStatus = 201;
  drafts: { trace: unknown; name?: unknown }[] = [];
  live: { state: "idle" | "recording" | "ended"; elapsed_ms: number; events: number; reason: string | null } = {
    state: "idle",
    elapsed_ms: 0,
    events: 0,
    reason: null,
  };
  liveOpen = false;
  takeover = false;
  inputs: unknown[] = [];
  /** What the next frames say about the page. */
  frameHeaders: Record<string, string> = {};
  private readonly png = solidPng(800, 600);

  reset(): void {
    this.draftStatus = 201;
    this.drafts = [];
    this.live = { state: "idle", elapsed_ms: 0, events: 0, reason: null };
    this.liveOpen = false;
    this.takeover = false;
    this.inputs = [];
    this.frameHeaders = {};
  }

  handle(r: AreaRequest): boolean {
    const b = (r.body ?? {}) as Record<string, unknown>;
    const route = `${r.method} ${r.pathname}`;
    switch (route) {
      case "POST /harness/teach/drafts":
        if (this.draftStatus !== 201) {
          r.send(this.draftStatus, { detail: "Refused" });
          return true;
        }
        this.drafts.push(b as { trace: unknown; name?: unknown });
        r.send(201, { draft_id: `d${this.drafts.length}` });
        return true;
      case "POST /harness/teach/live":
        this.liveOpen = true;
        r.send(201, { session_id: "live1", origin: new URL(String(b.url)).origin });
        return true;
      case "GET /harness/teach/live/live1/recording":
        if (this.live.state === "recording") {
          this.live.elapsed_ms += 1000;
          this.live.events += 1;
        }
        r.send(200, this.live);
        return true;
      case "POST /harness/teach/live/live1/recording":
        this.live = { state: "recording", elapsed_ms: 0, events: 0, reason: null };
        r.send(200, this.live);
        return true;
      case "DELETE /harness/teach/live/live1/recording":
        this.live = { state: "idle", elapsed_ms: 0, events: 0, reason: null };
        r.send(204);
        return true;
      case "POST /harness/teach/live/live1/recording/save":
        this.drafts.push({ trace: "live", name: b.name });
        r.send(201, { draft_id: `d${this.drafts.length}` });
        return true;
      case "DELETE /harness/teach/live/live1":
        this.liveOpen = false;
        r.send(204);
        return true;
      case "GET /harness/sessions/live1/browser/frame":
        if (!this.liveOpen) {
          r.send(404, { detail: "No page" });
          return true;
        }
        r.res.writeHead(200, {
          "Content-Type": "image/png",
          "X-Browser-Url": encodeURIComponent("https://ehr.example/recalls"),
          "X-Browser-Title": encodeURIComponent("Recalls – EHR"),
          "X-Browser-Tab": "1/1",
          ...this.frameHeaders,
        });
        r.res.end(this.png);
        return true;
      case "POST /harness/sessions/live1/browser/takeover":
        this.takeover = b.active === true;
        r.send(200, this.takeover ? { active: true } : { active: false, resumed: false, input_events: this.inputs.length });
        return true;
      case "POST /harness/sessions/live1/browser/input":
        if (!this.takeover) {
          r.send(409, { detail: "You are not in control of this browser." });
          return true;
        }
        this.inputs.push(b);
        r.send(200, { ok: true });
        return true;
    }
    return false;
  }
}
