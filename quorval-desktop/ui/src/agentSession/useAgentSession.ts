import { useEffect, useMemo, useSyncExternalStore } from "react";
import { api } from "../api/client";
import { createStreamReconnector } from "../api/reconnect";
import { underWrite } from "../ui/clinicalWrite";
import { approveBatch, resolveApprovalRequest, type Decision, type ResolveOptions } from "./approvals";
import {
  deliverComputerRequest,
  isComputerSessionPaused,
  pauseComputerSession,
  postScreenObservation,
  resumeComputerSession,
} from "./computerRequests";
import { AgentSessionController } from "./sessionController";
import type { AgentSessionState, CardInput, SessionDeps } from "./sessionTypes";

function browserTimezone(): string | undefined {
  try {
    return Intl.DateTimeFormat().resolvedOptions().timeZone || undefined;
  } catch {
    return undefined;
  }
}

export const defaultSessionDeps: SessionDeps = {
  get: (path) => api.get(path),
  post: (target, path, body, options) => underWrite(target, () => api.post(path, body, options)),
  streamGet: (path, onJson, signal, options) => api.streamGet(path, onJson, signal, options),
  createReconnector: () => createStreamReconnector({ seen: false }),
  deliverComputerRequest,
  pauseComputerSession,
  resumeComputerSession,
  isComputerSessionPaused,
  postScreenObservation,
  resolveApproval: resolveApprovalRequest,
  approveBatch,
  timezone: browserTimezone,
  isHidden: () => typeof document !== "undefined" && document.visibilityState === "hidden",
  frame: (cb) => (typeof requestAnimationFrame === "function" ? requestAnimationFrame(() => cb()) : setTimeout(cb, 16)),
};

export interface AgentSession extends AgentSessionState {
  ensureSession(): Promise<string>;
  /** Reads the session again after its load failed. */
  reload(): void;
  /**
   * True once the service took the message. `key`, the write's idempotency key, is kept by the
   * caller across retries of the same message, so a message whose reply was lost is not posted twice.
   */
  send(text: string, key?: string): Promise<boolean>;
  steer(text: string): Promise<boolean>;
  stop(): Promise<void>;
  resolveApproval(requestId: string, decision: Decision, options?: ResolveOptions): Promise<void>;
  approveAll(requestIds: string[], options?: { stepUpVerified?: boolean }): Promise<void>;
  postCard(card: CardInput): void;
  resumeStream(sessionId?: string): void;
  dismissBloodReview(reviewId: string): Promise<void>;
  retryBloodReview(): void;
}

/**
 * One agent session: its transcript, live stream and actions. Mount it keyed by the session id;
 * the stream stops when the component unmounts.
 */
export function useAgentSession(
  sessionId: string | null,
  freshlyCreated: boolean,
  patientId: string | null,
  mode: string | null,
  options: { workflowRunId?: string | null; workflowId?: string | null; deps?: SessionDeps } = {},
): AgentSession {
  const deps = options.deps ?? defaultSessionDeps;
  const controller = useMemo(
    () =>
      new AgentSessionController(deps, {
        sessionId,
        freshlyCreated,
        patientId,
        mode,
        workflowRunId: options.workflowRunId,
        workflowId: options.workflowId,
      }),
    // A new session id or workflow run makes a new controller; the rest is read at creation.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [sessionId, options.workflowRunId, deps],
  );
  useEffect(() => {
    controller.start();
    const onFocus = () => void controller.onFocus();
    const onVisible = () => {
      if (document.visibilityState === "visible") void controller.onFocus();
    };
    window.addEventListener("focus", onFocus);
    document.addEventListener("visibilitychange", onVisible);
    return () => {
      window.removeEventListener("focus", onFocus);
      document.removeEventListener("visibilitychange", onVisible);
      controller.dispose();
    };
  }, [controller]);
  const state = useSyncExternalStore(controller.subscribe, controller.getState);
  return useMemo(
    () => ({
      ...state,
      ensureSession: () => controller.ensureSession(),
      reload: () => controller.reload(),
      send: controller.send,
      steer: controller.steer,
      stop: () => controller.stop(),
      resolveApproval: (id, decision, o) => controller.resolveApproval(id, decision, o),
      approveAll: (ids, o) => controller.approveAll(ids, o),
      postCard: (card) => controller.postCard(card),
      resumeStream: (id) => controller.resumeStream(id),
      dismissBloodReview: (id) => controller.dismissBloodReview(id),
      retryBloodReview: () => controller.retryBloodReview(),
    }),
    [state, controller],
  );
}
