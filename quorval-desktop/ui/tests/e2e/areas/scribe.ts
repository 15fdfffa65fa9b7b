// The consultation recording's part of the service, and a stand-in for the live transcription
// WebSocket that the page reaches with the token the service hands out.
import type { IncomingMessage } from "node:http";
import type { Socket } from "node:net";
import type { AreaRequest, StandInArea } from "../standIn";
import type { ConsultationsArea } from "./consultations";
import { ServerSocket } from "./serverSocket";

export const listenPath = "/deepgram/v1/listen";

/** One live transcription (or voice, or knowledge) connection as the stand-in saw it. */
export class LiveLink {
  readonly texts: string[] = [];
  audioBytes = 0;
  audioMessages = 0;
  /** Audio bytes received when CloseStream came: nothing should follow it. */
  audioBytesAtCloseStream: number | null = null;
  closed = false;
  /**
   * What the service does when told CloseStream: by default it closes, as Deepgram does once it
   * has sent its last results; a test may send results first.
   */
  onCloseStream: () => void = () => this.close();
  private readonly socket: ServerSocket;

  /** The upgrade's Authorization field, as the desktop program sends the credential ("" when none). */
  readonly authorization: string;

  /** Completes the upgrade of `req`, answering with the first protocol the page offered (if any). */
  constructor(
    readonly url: URL,
    readonly protocols: string[],
    req: IncomingMessage,
    socket: Socket,
    head?: Buffer,
  ) {
    this.authorization = String(req.headers.authorization ?? "");
    this.socket = new ServerSocket(
      req,
      socket,
      {
        text: (text) => {
          this.texts.push(text);
          if (text === '{"type":"CloseStream"}' && this.audioBytesAtCloseStream === null) {
            this.audioBytesAtCloseStream = this.audioBytes;
            this.onCloseStream();
          }
        },
        binary: (data) => {
          this.audioBytes += data.length;
          this.audioMessages++;
        },
        closed: () => (this.closed = true),
      },
      liveMaxMessage,
      head,
      { protocol: protocols.length > 0 },
    );
  }

  /** Sends a "Results" message for one piece of speech. */
  results(body: Record<string, unknown>): void {
    this.sendText(JSON.stringify({ type: "Results", ...body }));
  }

  sendText(text: string): void {
    this.socket.sendText(text);
  }

  /** Ends the connection with a closing handshake. */
  close(): void {
    if (this.closed) return;
    this.socket.close();
    this.closed = true;
  }

  /** Ends the connection as a network failure would: no closing handshake. */
  drop(): void {
    this.socket.drop();
  }
}

/** Audio comes in small chunks; a message this large is a fault of the page. */
const liveMaxMessage = 16 << 20;

export class ScribeArea implements StandInArea {
  readonly links: LiveLink[] = [];
  readonly tokens = new Set<string>();
  readonly transcripts: { id: string; transcript: unknown; speaker_id: unknown }[] = [];
  readonly created: { id: string; patient_id: unknown }[] = [];
  readonly paused: string[] = [];
  patients: { id: string; full_name: string; identifier: string | null }[] = [];
  /** When set, every n-th transcript post is refused with 503 and not stored. */
  failEveryTranscript = 0;
  /** Lines with this text are refused for good (422) and not stored. */
  refuseTranscript: string | null = null;
  /** While set, the speech socket refuses new connections, as during an outage. */
  refuseLinks = false;
  private transcriptPosts = 0;
  /** The one API key the stand-in accepts from the microphone check. */
  readonly apiKey = "dg-check-key";
  private seq = 0;

  /**
   * `path`: where the live socket answers; the page's end-to-end build uses `listenPath`.
   * `records`: the service's patients and consultations. Given, a recording is made there and its
   * lines and patient are read from there, so it is listed in Consultations and a saved patient can
   * be chosen; without it the area keeps its own lists, as the recording's own tests want.
   */
  constructor(
    readonly path = listenPath,
    readonly records?: ConsultationsArea,
  ) {}

  reset(): void {
    for (const l of this.links) l.drop();
    this.links.length = 0;
    this.tokens.clear();
    this.transcripts.length = 0;
    this.created.length = 0;
    this.paused.length = 0;
    this.patients = [];
    this.failEveryTranscript = 0;
    this.refuseTranscript = null;
    this.refuseLinks = false;
    this.transcriptPosts = 0;
  }

  get link(): LiveLink | undefined {
    return this.links.at(-1);
  }

  handle(r: AreaRequest): boolean {
    const b = (r.body ?? {}) as Record<string, unknown>;
    if (r.method === "GET" && r.pathname === "/consultations/deepgram-token") {
      const token = `dg${++this.seq}`;
      this.tokens.add(token);
      r.send(200, { token, expires_in: 30 });
      return true;
    }
    if (r.method === "POST" && r.pathname === "/consultations") {
      if (this.records) {
        const patientId = typeof b.patient_id === "string" ? b.patient_id : null;
        const made = this.records.addConsultation({
          patient_id: patientId,
          patient_name: this.records.patients.find((p) => p.id === patientId)?.full_name ?? null,
          created_at: new Date().toISOString(),
        });
        this.created.push({ id: made.id, patient_id: b.patient_id });
        r.send(201, { id: made.id });
        return true;
      }
      const id = `rec${++this.seq}`;
      this.created.push({ id, patient_id: b.patient_id });
      r.send(201, { id });
      return true;
    }
    // With the service's records, their own routes answer the patient list and a consultation.
    if (this.records && r.method === "GET" && (r.pathname === "/patients" || /^\/consultations\/[^/]+$/.test(r.pathname))) return false;
    if (r.method === "GET" && r.pathname === "/patients") {
      r.send(200, { items: this.patients, total: this.patients.length });
      return true;
    }
    const one = /^\/consultations\/([^/]+)$/.exec(r.pathname);
    const made = one && r.method === "GET" ? this.created.find((c) => c.id === decodeURIComponent(one[1])) : undefined;
    if (made) {
      const patient = this.patients.find((p) => p.id === made.patient_id);
      r.send(200, { id: made.id, title: "", patient_id: made.patient_id, patient_name: patient?.full_name ?? null, created_at: "2026-03-04T09:30:00Z", total_audio_seconds: 0,
        transcripts: this.transcripts.filter((t) => t.id === made.id).map((t, i) => ({ id: `${made.id}-t${i}`, transcript: t.transcript, speaker_id: t.speaker_id })),
        reports: [], free_form_text: null });
      return true;
    }
    const m = /^\/consultations\/([^/]+)\/(transcripts|pause)$/.exec(r.pathname);
    if (m && r.method === "POST") {
      const id = decodeURIComponent(m[1]);
      if (m[2] === "transcripts" && this.refuseTranscript !== null && b.transcript === this.refuseTranscript) {
        r.send(422, { detail: "Transcript text is not accepted" });
        return true;
      }
      if (m[2] === "transcripts" && this.failEveryTranscript && ++this.transcriptPosts % this.failEveryTranscript === 0) {
        r.send(503, { detail: "Service Unavailable" });
        return true;
      }
      if (m[2] === "transcripts") {
        this.transcripts.push({ id, transcript: b.transcript, speaker_id: b.speaker_id });
        const kept = this.records?.consultations.find((c) => c.id === id);
        kept?.transcripts.push({ id: `${id}-t${kept.transcripts.length}`, transcript: String(b.transcript), speaker_id: typeof b.speaker_id === "number" ? b.speaker_id : null });
      } else this.paused.push(id);
      r.send(200, { ok: true });
      return true;
    }
    return false;
  }

  upgrade(req: IncomingMessage, socket: Socket): boolean {
    const url = new URL(req.url ?? "/", "http://x");
    if (url.pathname !== this.path) return false;
    if (this.refuseLinks) {
      socket.end("HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\n\r\n");
      return true;
    }
    const protocols = String(req.headers["sec-websocket-protocol"] ?? "")
      .split(",")
      .map((p) => p.trim())
      .filter(Boolean);
    // Deepgram admits a short-lived token it issued or an API key, in the Authorization field
    // ("Bearer <token>", "Token <key>", as the desktop program sends them) or, from a browser that
    // cannot set it, as subprotocols ("bearer", token) or ("token", key).
    const [scheme, credential] = /^(Bearer|Token) (.+)$/.exec(String(req.headers.authorization ?? ""))?.slice(1) ?? [protocols[0], protocols[1]];
    const bearer = scheme?.toLowerCase() === "bearer" && this.tokens.has(credential ?? "");
    const keyed = scheme?.toLowerCase() === "token" && credential === this.apiKey;
    if (!bearer && !keyed) {
      socket.end("HTTP/1.1 401 Unauthorized\r\nConnection: close\r\n\r\n");
      return true;
    }
    this.links.push(new LiveLink(url, protocols, req, socket));
    return true;
  }
}
