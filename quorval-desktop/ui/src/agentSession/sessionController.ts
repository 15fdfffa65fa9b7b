import type { StreamMeta, WriteOptions } from "../api/client";
import { ApiError, errorMessage, errorSentence } from "../api/errors";
import type { StreamReconnector } from "../api/reconnect";
import { clinicalWrite, newWriteKey, runClinicalWrite } from "../ui/clinicalWrite";
import { applyReviewRecord, applyStageEvent, stageSignature, type BloodReviewProgress } from "./bloodReview";
import { observationNotice } from "./computerRequests";
import type { ApprovalRequest, Decision, PendingApprovals, ResolveOptions, StandingNote } from "./approvals";
import { batchFailureText } from "./approvals";
import {
  applyEvent,
  dropStreaming,
  emptyModel,
  itemId,
  latestToolAfterUser,
  markRepaired,
  mergeRecord,
  modelFromRecord,
  type SessionEvent,
  type TranscriptModel,
} from "./transcript";
import type {
  ActivitySummary,
  AgentSessionState,
  BrowserRuntime,
  CardInput,
  Connection,
  SelectedSkill,
  SessionDeps,
  SessionOptions,
  SessionRecord,
} from "./sessionTypes";

const enc = encodeURIComponent;
type Json = Record<string, unknown>;
const reconcileMs = 5000;
const hiddenReconcileMs = 30000;
const fileChoiceMs = 4000;
const fileChoiceLimitMs = 900_000;
const bloodReviewDelayMs = 750;
const fileChoiceTool = "google_drive__choose_files";

export const sessionMessages = {
  notFound: "This session could not be found for your account.",
  loadFailed: "This session could not be loaded.",
  noLongerLive: "This session is no longer live on the server, so its run stopped reporting here.",
  lostContact: "Lost contact with this session.",
  sendFailed: "Your message was not sent. It is back in the message box — send it again.",
  stopFailed: "Could not stop this turn.",
  batchFailed: "Could not resolve the batch.",
};

const sessionPath = (id: string) => `/harness/sessions/${enc(id)}`;

function sameJson(a: unknown, b: unknown): boolean {
  try {
    return JSON.stringify(a) === JSON.stringify(b);
  } catch {
    return false;
  }
}

const isClientError = (e: unknown) => e instanceof ApiError && e.status >= 400 && e.status < 500 && e.status !== 408 && e.status !== 429;

/** One agent session as the web interface follows it: its record, its live stream and the user's actions. */
export class AgentSessionController {
  private sid: string | null;
  private model: TranscriptModel = emptyModel;
  private status = "idle";
  private connection: Connection = "closed";
  private ready = false;
  private boundPatientId: string | null = null;
  private pending: PendingApprovals = {};
  private error: string | null = null;
  private busy = false;
  private queued = false;
  private bindingUnsupported = false;
  private browserRuntime: BrowserRuntime | null = null;
  private selectedSkill: SelectedSkill | null = null;
  private integrationSlug: string | null = null;
  private savedMode: string | null = null;
  private bloodReview: BloodReviewProgress | null = null;
  private stoppingRun = false;
  private workflowRunId: string | null = null;
  private runLookedUp = false;
  private streamingDeltas = false;

  private snapshot: AgentSessionState;
  private readonly listeners = new Set<() => void>();
  private frameScheduled = false;
  private disposed = false;
  private life = 0;
  private loadFailed = false;

  private reconnector: StreamReconnector | null = null;
  private streamToken = 0;
  private sendGeneration = 0;

  private checking = false;
  private reconcileStopped = false;
  private reconcileTimer: ReturnType<typeof setTimeout> | undefined;
  private reconcileActive = false;
  private lastActivityVersion: unknown = undefined;
  private forceRefresh = false;
  private fileChoiceTimer: ReturnType<typeof setInterval> | undefined;
  private fileChoiceSince = 0;
  private bloodTimer: ReturnType<typeof setTimeout> | undefined;
  private bloodSignature = "";

  constructor(
    private readonly deps: SessionDeps,
    private readonly options: SessionOptions,
  ) {
    this.sid = options.sessionId;
    this.savedMode = options.mode;
    this.workflowRunId = options.workflowRunId ?? null;
    this.snapshot = this.build();
  }

  // ------------------------------------------------------------------------------------------
  // Subscription (for useSyncExternalStore).

  subscribe = (listener: () => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  getState = (): AgentSessionState => this.snapshot;

  private build(): AgentSessionState {
    return {
      sessionId: this.sid,
      ready: this.ready,
      boundPatientId: this.boundPatientId,
      status: this.status,
      connection: this.connection,
      items: markRepaired(this.model.items),
      pendingApprovals: this.pending,
      error: this.error,
      loadFailed: this.loadFailed,
      busy: this.busy,
      queued: this.queued,
      bindingUnsupported: this.bindingUnsupported,
      browserRuntime: this.browserRuntime,
      selectedSkill: this.selectedSkill,
      integrationSlug: this.integrationSlug,
      savedMode: this.savedMode,
      bloodReview: this.bloodReview,
      workflowRunId: this.workflowRunId,
      stoppingRun: this.stoppingRun,
    };
  }

  private emit(): void {
    if (this.disposed) return;
    this.snapshot = this.build();
    for (const l of this.listeners) l();
    this.afterChange();
  }

  private emitSoon(): void {
    if (this.frameScheduled) return;
    this.frameScheduled = true;
    this.deps.frame(() => {
      this.frameScheduled = false;
      this.emit();
    });
  }

  /** The transcript model as it stands (stream events included before their repaint). */
  currentModel(): TranscriptModel {
    return this.model;
  }

  // ------------------------------------------------------------------------------------------
  // Life cycle.

  /** Reads the session's record again after a load that failed. */
  reload(): void {
    if (!this.sid || !this.loadFailed) return;
    this.loadFailed = false;
    this.error = null;
    this.ready = false;
    this.life += 1;
    this.emit();
    void this.load(this.sid, this.life);
  }

  /** May run again after `dispose` (a development remount); replies of the earlier run are ignored. */
  start(): void {
    this.disposed = false;
    this.life += 1;
    if (this.sid && !this.options.freshlyCreated) void this.load(this.sid, this.life);
    else {
      this.ready = true;
      if (this.sid) this.boundPatientId = this.options.patientId;
      this.emit();
    }
  }

  dispose(): void {
    this.stopStream();
    this.disposed = true;
    clearTimeout(this.reconcileTimer);
    clearInterval(this.fileChoiceTimer);
    clearTimeout(this.bloodTimer);
    this.reconcileActive = false;
    this.fileChoiceTimer = undefined;
    this.bloodSignature = "";
  }

  private async load(sid: string, life: number): Promise<void> {
    try {
      const record = await this.deps.get<SessionRecord>(sessionPath(sid));
      if (this.disposed || life !== this.life || sid !== this.sid) return;
      this.model = modelFromRecord(record?.events, record?.stream_cursor);
      this.scanEvents(record?.events);
      this.applyRecordFields(record, true);
      this.ready = true;
      this.emit();
      if (record?.status === "running") this.openStream(sid);
    } catch (error) {
      if (this.disposed || life !== this.life || sid !== this.sid) return;
      if (error instanceof ApiError && error.status === 404) this.error = sessionMessages.notFound;
      else this.error = errorMessage(error, sessionMessages.loadFailed);
      // The run's own status is unknown: it is not called failed, and Retry reads it again.
      this.loadFailed = true;
      this.ready = true;
      this.emit();
    }
  }

  private applyRecordFields(record: SessionRecord | null | undefined, full: boolean): void {
    if (!record) return;
    if (record.browser_runtime) this.browserRuntime = record.browser_runtime;
    if (record.pending_approvals && typeof record.pending_approvals === "object") {
      if (!sameJson(record.pending_approvals, this.pending)) this.pending = record.pending_approvals;
    } else if (full) this.pending = {};
    if (typeof record.status === "string") this.status = record.status;
    if (!full) return;
    if (typeof record.streaming === "boolean") this.streamingDeltas = record.streaming;
    this.selectedSkill = record.selected_skill ?? null;
    if (typeof record.mode === "string") this.savedMode = record.mode;
    this.integrationSlug = record.integration_slug ?? null;
    if (record.persistence_error) this.error = record.persistence_error;
    this.boundPatientId = record.patient_id ?? null;
  }

  /** Browser runtime and blood review progress follow the events of a load or a merge too. */
  private scanEvents(events: unknown): void {
    for (const raw of Array.isArray(events) ? events : []) {
      if (typeof raw === "object" && raw !== null) this.persistentEffects(raw as SessionEvent);
    }
  }

  private persistentEffects(event: SessionEvent): void {
    if (event.type === "browser_runtime") {
      const value = event.browser_runtime ?? event.runtime ?? event.value;
      if (value && typeof value === "object") this.browserRuntime = value as BrowserRuntime;
    } else if (event.type === "blood_review_stage") {
      this.bloodReview = applyStageEvent(this.bloodReview, event);
    }
  }

  private liveEffects(sid: string, event: SessionEvent): void {
    const requestId = event.request_id;
    if (event.type === "computer_request" && typeof requestId === "string") {
      this.deps.deliverComputerRequest(sid, requestId).catch((error) => {
        if (sid !== this.sid) return;
        this.error = errorMessage(error, "The computer request could not be answered.");
        this.emit();
      });
    } else if (event.type === "computer_cancel") {
      void this.deps.pauseComputerSession(sid).catch(() => undefined);
    } else if (event.type === "screen_capture_requested" && typeof requestId === "string") {
      void this.deps.postScreenObservation(sid, requestId, this.boundPatientId).then((outcome) => {
        const notice = observationNotice(outcome);
        if (notice && sid === this.sid) this.postCard(notice);
      });
    }
  }

  // ------------------------------------------------------------------------------------------
  // The live stream.

  private stopStream(): void {
    this.streamToken += 1;
    this.reconnector?.stop();
    this.reconnector = null;
  }

  private streamIsOpen(): boolean {
    return this.connection !== "closed";
  }

  /** Opens the stream of the session, replacing any earlier one of this hook. */
  openStream(sid: string): void {
    if (this.disposed) return;
    this.stopStream();
    const token = this.streamToken;
    this.reconnector = this.deps.createReconnector();
    this.connect(sid, token);
  }

  private connect(sid: string, token: number): void {
    const reconnector = this.reconnector;
    if (!reconnector || token !== this.streamToken) return;
    this.status = "running";
    this.connection = "live";
    this.model = { ...this.model, connectionIndex: 0 };
    this.emit();
    const conn = reconnector.open();
    const resumeFrom = this.model.seqAware && this.model.cursor > 0 ? String(this.model.cursor - 1) : undefined;
    let frameId: string | undefined;
    let ended = false;
    const path = sessionPath(sid) + "/stream" + (this.streamingDeltas ? "?deltas=1" : "");
    const onJson = (value: unknown) => {
      if (token !== this.streamToken || this.disposed || ended) return;
      if (typeof value !== "object" || value === null) return;
      const message = value as SessionEvent;
      if (message.type === "approvals") {
        const next = (message.pending && typeof message.pending === "object" ? message.pending : {}) as PendingApprovals;
        if (!sameJson(next, this.pending)) this.pending = next;
        this.emitSoon();
        return;
      }
      if (message.type === "status") {
        ended = true;
        const status = typeof message.status === "string" && message.status ? message.status : "completed";
        if (status !== "running") this.queued = false;
        this.model = dropStreaming(this.model);
        this.status = status;
        if (typeof message.persistence_error === "string" && message.persistence_error) this.error = message.persistence_error;
        if (status === "completed" || status === "failed") this.pending = {};
        this.stopStream();
        this.connection = "closed";
        this.emit();
        return;
      }
      const applied = applyEvent(this.model, message, frameId);
      this.model = applied.model;
      if (applied.fresh) {
        conn.progressed();
        this.persistentEffects(message);
        this.liveEffects(sid, message);
      }
      this.emitSoon();
    };
    const onMeta = (meta: StreamMeta) => {
      conn.onMeta(meta);
      if (meta.type === "frame") frameId = meta.id;
    };
    const finished = () => {
      conn.end();
      if (ended || token !== this.streamToken || this.disposed || reconnector.stopped()) return;
      this.connection = "reconnecting";
      this.emit();
      reconnector.retryLater(() => void this.afterDrop(sid, token));
    };
    this.deps.streamGet(path, onJson, conn.signal, { lastEventId: resumeFrom, onMeta }).then(finished, finished);
  }

  private async afterDrop(sid: string, token: number): Promise<void> {
    if (token !== this.streamToken || this.disposed) return;
    let record: SessionRecord;
    try {
      record = await this.deps.get<SessionRecord>(sessionPath(sid));
    } catch (error) {
      if (token !== this.streamToken || this.disposed) return;
      if (isClientError(error)) {
        this.stopStream();
        this.connection = "closed";
        this.status = "failed";
        this.error = (error as ApiError).status === 404 ? sessionMessages.noLongerLive : sessionMessages.lostContact;
        this.emit();
      } else {
        this.reconnector?.retryLater(() => void this.afterDrop(sid, token));
      }
      return;
    }
    if (token !== this.streamToken || this.disposed) return;
    if (record?.status === "running") {
      this.connect(sid, token);
      return;
    }
    this.model = mergeRecord(this.model, record?.events, { dropUserMessages: true });
    this.scanEvents(record?.events);
    this.applyRecordFields(record, false);
    this.stopStream();
    this.connection = "closed";
    this.emit();
  }

  resumeStream(sessionId?: string): void {
    const sid = sessionId ?? this.sid;
    if (!sid) return;
    if (sid !== this.sid) {
      this.sid = sid;
    }
    this.openStream(sid);
  }

  // ------------------------------------------------------------------------------------------
  // Reconciliation while no stream is open.

  private canReconcile(): boolean {
    return !!this.sid && this.ready && !this.busy && this.status !== "running" && !this.streamIsOpen() && !this.reconcileStopped && !this.disposed;
  }

  private afterChange(): void {
    if (this.canReconcile()) {
      if (!this.reconcileActive) {
        this.reconcileActive = true;
        void this.check().finally(() => this.armReconcile());
      }
    } else if (this.reconcileActive) {
      this.reconcileActive = false;
      clearTimeout(this.reconcileTimer);
    }
    this.updateFileChoiceWait();
    this.updateBloodReview();
    this.updateWorkflowRun();
  }

  private updateWorkflowRun(): void {
    if (this.status !== "running") {
      if (this.stoppingRun) {
        this.stoppingRun = false;
        this.emit();
      }
      return;
    }
    const workflowId = this.options.workflowId;
    const sid = this.sid;
    if (this.workflowRunId || this.runLookedUp || !workflowId || !sid) return;
    this.runLookedUp = true;
    void this.deps
      .get<unknown>(`/plavex/workflows/runs?workflow_id=${enc(workflowId)}`)
      .then((reply) => {
        const runs = Array.isArray(reply) ? reply : (reply as { runs?: unknown } | null)?.runs;
        const done = new Set(["completed", "failed", "cancelled", "interrupted"]);
        const run = (Array.isArray(runs) ? runs : []).find(
          (r) => r && typeof r === "object" && (r as Json).session_id === sid && !done.has(String((r as Json).status)) && typeof (r as Json).id === "string",
        ) as Json | undefined;
        if (!run || sid !== this.sid || this.disposed) return;
        this.workflowRunId = run.id as string;
        this.emit();
      })
      .catch(() => undefined);
  }

  private armReconcile(): void {
    if (!this.canReconcile()) {
      this.reconcileActive = false;
      clearTimeout(this.reconcileTimer);
      return;
    }
    clearTimeout(this.reconcileTimer);
    this.reconcileTimer = setTimeout(
      () => void this.check().finally(() => this.armReconcile()),
      this.deps.isHidden() ? hiddenReconcileMs : reconcileMs,
    );
  }

  /** One activity check; a newer send, another session or an open stream makes its answer moot. */
  async check(): Promise<void> {
    const sid = this.sid;
    if (!sid || this.checking || this.reconcileStopped || this.streamIsOpen() || this.disposed) return;
    this.checking = true;
    const generation = this.sendGeneration;
    const overtaken = () => generation !== this.sendGeneration || sid !== this.sid || this.streamIsOpen() || this.disposed;
    try {
      const activity = await this.deps.get<ActivitySummary>(sessionPath(sid) + "/activity");
      if (overtaken() || !activity || activity.session_id !== sid) return;
      const cursor = activity.stream_cursor;
      if (typeof cursor === "number" && cursor < this.model.cursor) return;
      const due =
        activity.activity_version !== this.lastActivityVersion ||
        (typeof cursor === "number" && cursor > this.model.cursor) ||
        activity.status !== this.status ||
        cursor === null ||
        cursor === undefined ||
        this.forceRefresh;
      if (!due) return;
      const record = await this.deps.get<SessionRecord>(sessionPath(sid));
      if (overtaken() || !record) return;
      if (record.session_id !== undefined && record.session_id !== sid) return;
      if (typeof record.stream_cursor === "number" && record.stream_cursor < this.model.cursor) return;
      this.lastActivityVersion = activity.activity_version;
      this.forceRefresh = false;
      this.model = mergeRecord(this.model, record.events);
      this.scanEvents(record.events);
      this.applyRecordFields(record, false);
      if (record.status === "running") {
        this.forceRefresh = true;
        this.openStream(sid);
      } else this.emit();
    } catch (error) {
      if (error instanceof ApiError && [401, 403, 404, 405].includes(error.status)) this.reconcileStopped = true;
    } finally {
      this.checking = false;
    }
  }

  /** Window focus or the page becoming visible. */
  async onFocus(): Promise<void> {
    if (this.streamIsOpen() || !this.sid || !this.ready) return;
    void this.check();
    await this.focusRefresh();
  }

  private async focusRefresh(): Promise<void> {
    const sid = this.sid;
    if (!sid || this.streamIsOpen() || this.disposed) return;
    const generation = this.sendGeneration;
    try {
      const record = await this.deps.get<SessionRecord>(sessionPath(sid));
      if (generation !== this.sendGeneration || sid !== this.sid || this.streamIsOpen() || this.disposed || !record) return;
      if (record.status === "running") {
        this.openStream(sid);
        return;
      }
      const merged = mergeRecord(this.model, record.events);
      if (merged !== this.model) {
        this.model = merged;
        this.scanEvents(record.events);
        this.applyRecordFields(record, false);
        this.emit();
      }
    } catch {
      // the next check or focus tries again
    }
  }

  private updateFileChoiceWait(): void {
    const waiting = this.status !== "running" && latestToolAfterUser(this.model.items) === fileChoiceTool;
    if (waiting && this.fileChoiceTimer === undefined) {
      this.fileChoiceSince = Date.now();
      this.fileChoiceTimer = setInterval(() => {
        if (Date.now() - this.fileChoiceSince > fileChoiceLimitMs) {
          clearInterval(this.fileChoiceTimer);
          return;
        }
        void this.focusRefresh();
      }, fileChoiceMs);
    } else if (!waiting && this.fileChoiceTimer !== undefined) {
      clearInterval(this.fileChoiceTimer);
      this.fileChoiceTimer = undefined;
    }
  }

  // ------------------------------------------------------------------------------------------
  // The user's actions.

  // One key for the session's creation, for every try: a creation whose reply was lost is not
  // made again by the next message.
  private readonly createKey = newWriteKey();
  // A creation asked again while one is in flight (a card and a message at once) waits for it.
  private creating: Promise<string> | null = null;

  /** Every write of the session goes through the write primitive, held under the record it writes. */
  private write<T>(target: string, path: string, body?: unknown, options?: WriteOptions): Promise<T> {
    return clinicalWrite(target, () => this.deps.post<T>(target, path, body, options));
  }

  ensureSession(): Promise<string> {
    if (this.sid) return Promise.resolve(this.sid);
    this.creating ??= this.create().finally(() => (this.creating = null));
    return this.creating;
  }

  private async create(): Promise<string> {
    const patientId = this.options.patientId;
    const record = await this.write<SessionRecord>(
      "session-create:" + this.createKey,
      "/harness/sessions",
      { mode: this.options.mode, scope: null, patient_id: patientId },
      { idempotencyKey: this.createKey },
    );
    if (!record?.session_id) throw new Error("The session could not be started.");
    this.sid = record.session_id;
    if (patientId && record.patient_id !== patientId) this.bindingUnsupported = true;
    this.applyRecordFields(record, true);
    this.ready = true;
    this.emit();
    return record.session_id;
  }

  send = (text: string, key?: string) => this.submit(text, false, key);
  steer = (text: string, key?: string) => this.submit(text, true, key);

  private async submit(text: string, steer: boolean, key?: string): Promise<boolean> {
    const prompt = text.trim();
    if (!prompt) return false;
    const generation = ++this.sendGeneration;
    this.busy = true;
    this.error = null;
    this.emit();
    let localId: string | null = null;
    try {
      const sid = await this.ensureSession();
      if (this.deps.isComputerSessionPaused(sid)) {
        try {
          await this.write("session-stop:" + sid, sessionPath(sid) + "/stop");
        } catch (error) {
          if (!(error instanceof ApiError && error.status === 409)) throw error;
        }
        this.deps.resumeComputerSession(sid);
      }
      const now = Date.now();
      localId = itemId(now);
      this.model = {
        ...this.model,
        items: [...this.model.items, { kind: "user", id: localId, at: new Date(now).toISOString(), text: prompt, local: true }],
      };
      this.emit();
      const timezone = this.deps.timezone();
      const reply = await this.write<{ streaming?: boolean; status?: string } | undefined>(
        "session-message:" + sid,
        sessionPath(sid) + "/messages",
        { prompt, ...(timezone ? { timezone } : {}), ...(steer ? { steer: true } : {}) },
        key ? { idempotencyKey: key } : undefined,
      );
      if (sid !== this.sid || this.disposed) return false;
      this.queued = reply?.status === "queued";
      if (typeof reply?.streaming === "boolean") this.streamingDeltas = reply.streaming;
      this.openStream(sid);
      return true;
    } catch (error) {
      // A message the service did not take must not look sent: its bubble goes, the page puts the
      // text back in the message box, and the line says what to do.
      if (localId) {
        const failed = localId;
        this.model = { ...this.model, items: this.model.items.filter((i) => !(i.kind === "user" && i.local && i.id === failed)) };
      }
      if (generation === this.sendGeneration) {
        const reason = errorSentence("", error, "");
        this.error = reason ? `Your message was not sent. ${reason} It is back in the message box.` : sessionMessages.sendFailed;
      }
      return false;
    } finally {
      if (generation === this.sendGeneration) this.busy = false;
      this.emit();
    }
  }

  async stop(): Promise<void> {
    const sid = this.sid;
    if (!sid) return;
    // A new press is a new try: the line of the last failed one goes until this one answers.
    if (this.error === sessionMessages.stopFailed) this.error = null;
    const runId = this.workflowRunId;
    if (runId) {
      this.stoppingRun = true;
      this.emit();
      // A second press while the cancel is in flight sends nothing; the first one's answer stands.
      const cancelled = await runClinicalWrite("workflow-cancel:" + runId, () =>
        this.deps.post("workflow-cancel:" + runId, `/plavex/workflows/runs/${enc(runId)}/cancel`, {}),
      );
      if (cancelled.status === "failed") {
        // The run goes on: Stop is pressable again and the line says it did not stop.
        this.stoppingRun = false;
        this.error = sessionMessages.stopFailed;
        this.emit();
      }
      return;
    }
    const target = "session-stop:" + sid;
    const [stopped] = await Promise.all([
      runClinicalWrite(target, () => this.deps.post(target, sessionPath(sid) + "/stop")),
      this.deps.pauseComputerSession(sid).catch(() => undefined),
    ]);
    // "refused": a stop of this session is already in flight, and its answer is the one that counts.
    if (stopped.status === "failed" && !(stopped.error instanceof ApiError && stopped.error.status === 409)) {
      if (sid !== this.sid) return;
      this.error = sessionMessages.stopFailed;
      this.emit();
    }
  }

  private appendResolved(request: ApprovalRequest | undefined, decision: string, note: StandingNote | null): void {
    const now = Date.now();
    this.model = {
      ...this.model,
      items: [
        ...this.model.items,
        {
          kind: "approval_resolved",
          id: itemId(now),
          at: new Date(now).toISOString(),
          action: request?.action ?? "",
          summary: request?.summary ?? "",
          decision,
          ...(note ? { note: note.text } : {}),
          granted: !!note?.granted,
        },
      ],
    };
  }

  async resolveApproval(requestId: string, decision: Decision, options: ResolveOptions = {}): Promise<void> {
    const request = this.pending[requestId];
    const note = await this.deps.resolveApproval(requestId, decision, options, request);
    const { [requestId]: _gone, ...rest } = this.pending;
    void _gone;
    this.pending = rest;
    this.appendResolved(request, decision, note);
    this.emit();
  }

  async approveAll(requestIds: string[], options: { stepUpVerified?: boolean } = {}): Promise<void> {
    const actions = Object.fromEntries(requestIds.map((id) => [id, this.pending[id]?.action]));
    this.busy = true;
    this.error = null;
    this.emit();
    try {
      const outcome = await this.deps.approveBatch(requestIds, actions, options);
      const rest = { ...this.pending };
      for (const id of outcome.resolved) {
        this.appendResolved(rest[id], "approved", null);
        delete rest[id];
      }
      this.pending = rest;
      this.error = batchFailureText(outcome);
    } catch {
      this.error = sessionMessages.batchFailed;
    } finally {
      this.busy = false;
      this.emit();
    }
  }

  postCard(card: CardInput): void {
    const now = Date.now();
    this.model = {
      ...this.model,
      items: [
        ...this.model.items,
        {
          kind: "card",
          id: itemId(now),
          at: new Date(now).toISOString(),
          title: card.title,
          body: card.body,
          bullets: card.bullets ?? [],
          ...(card.linkLabel ? { linkLabel: card.linkLabel } : {}),
          ...(card.action ? { action: card.action } : {}),
        },
      ],
    };
    this.emit();
  }

  // ------------------------------------------------------------------------------------------
  // Blood review.

  private updateBloodReview(): void {
    const signature = stageSignature(this.bloodReview);
    if (!signature || signature === this.bloodSignature) return;
    const first = !this.bloodSignature || this.bloodSignature.split("|")[0] !== this.bloodReview!.reviewId;
    this.bloodSignature = signature;
    clearTimeout(this.bloodTimer);
    const reviewId = this.bloodReview!.reviewId;
    const read = () => void this.readBloodReview(reviewId);
    if (first) read();
    else this.bloodTimer = setTimeout(read, bloodReviewDelayMs);
  }

  private async readBloodReview(reviewId: string): Promise<void> {
    try {
      const record = await this.deps.get<Record<string, unknown>>(`/harness/blood-reviews/${enc(reviewId)}`);
      if (this.disposed || !this.bloodReview || this.bloodReview.reviewId !== reviewId || !record) return;
      if (this.bloodReview.status === "dismissed") return;
      this.bloodReview = applyReviewRecord(this.bloodReview, record);
      this.bloodSignature = stageSignature(this.bloodReview);
      this.emit();
    } catch {
      // The stages the session's events reported stay; the review's state is not known.
      if (this.disposed || this.bloodReview?.reviewId !== reviewId || this.bloodReview.read === "answered") return;
      this.bloodReview = { ...this.bloodReview, read: "failed" };
      this.emit();
    }
  }

  /** Reads the review's record again after a failed read. */
  retryBloodReview(): void {
    if (!this.bloodReview || this.bloodReview.read !== "failed") return;
    const reviewId = this.bloodReview.reviewId;
    this.bloodReview = { ...this.bloodReview, read: "pending" };
    this.emit();
    void this.readBloodReview(reviewId);
  }

  async dismissBloodReview(reviewId: string): Promise<void> {
    await this.write("blood-review-dismiss:" + reviewId, `/harness/blood-reviews/${enc(reviewId)}/dismiss`);
    if (this.bloodReview?.reviewId === reviewId) {
      this.bloodReview = { ...this.bloodReview, status: "dismissed" };
      this.bloodSignature = stageSignature(this.bloodReview);
      this.emit();
    }
  }
}
