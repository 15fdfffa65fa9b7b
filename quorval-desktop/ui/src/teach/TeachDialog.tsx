import { clinicalWrite } from "../ui/clinicalWrite";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { useNavigate, useSearchParams } from "react-router";
import { api } from "../api/client";
import { isApiError, type ApiError } from "../api/errors";
import { useFeatureGate } from "../state/features";
import { platform } from "../platform/platform";
import { useSessionStore } from "../state/sessionStore";
import { ServiceBrowserView } from "../liveView";
import { teachDraftsQueryKey } from "./TeachHandOver";
import {
  hasConsent,
  mmss,
  nameProblem,
  parseRecordingStatus,
  storeConsent,
  teachRecorder,
  teachRecordingEvent,
  teachReviewEvent,
  withoutScheme,
  type RecordStatus,
} from "./teachRecorder";
import { draftPath, useTeachReviewStore } from "./teachReviewStore";
import "./teach.css";
import { Dialog } from "../ui/Dialog";
import { Button } from "../ui/Button";
import { plural } from "../ui/format";

export const finishingGraceMs = 2500;
export const liveStatePollMs = 1000;

export interface Preflight {
  max_duration_ms: number;
  max_origins: number;
}

export function parsePreflight(reply: unknown): Preflight {
  const r = (reply ?? {}) as Record<string, unknown>;
  const pos = (v: unknown, d: number) => (typeof v === "number" && Number.isFinite(v) && v > 0 ? v : d);
  return { max_duration_ms: pos(r.max_duration_ms, 900000), max_origins: pos(r.max_origins, 12) };
}

/** A refusal with 403 that is not about the user's role: recording is off for the team. */
export function recordingOff(error: unknown): boolean {
  return isApiError(error) && error.status === 403 && error.code !== "clinician_only";
}

/** The service's own words unless they are a generic status line. */
export function serviceText(error: unknown, fallback: string): string {
  if (isApiError(error) && error.message && !error.fromStatus && !error.message.startsWith("Request failed")) return error.message;
  return fallback;
}

export function usePreflight() {
  const gate = useFeatureGate("teach", () => api.get("/harness/teach/preflight"));
  return useQuery({
    queryKey: ["teach-preflight"],
    queryFn: gate.queryFn,
    enabled: gate.ready,
    staleTime: 5 * 60_000,
    retry: (count, error) => count === 0 && !(isApiError(error) && [401, 403, 404].includes(error.status)),
    select: parsePreflight,
  });
}

/** Which origins a start uses: the ticked ones, or until anything is ticked the first approved one open in Chrome. */
export function chosenOrigins(status: RecordStatus, ticked: string[] | null): string[] {
  if (ticked !== null) return ticked;
  const open = status.approved_origins.find((o) => status.open_origins.includes(o));
  return open ? [open] : [];
}

type ChromeState =
  | { kind: "setup" }
  | { kind: "recording"; recordingId: string; elapsedMs: number; stopped: boolean }
  | { kind: "finishing"; recordingId: string }
  | { kind: "ended"; reason: "discarded" | "interrupted"; message: string };

function ChromeTeach({
  preflight,
  preflightError,
  botId,
  onClose,
  onUseService,
  state,
  setState,
}: {
  preflight: Preflight;
  preflightError: unknown;
  botId: string | null;
  onClose(): void;
  onUseService(): void;
  state: ChromeState;
  setState(next: ChromeState | ((s: ChromeState) => ChromeState)): void;
}) {
  const userId = useSessionStore((s) => s.user?.id);
  const [consent, setConsent] = useState(() => hasConsent(userId));
  const [status, setStatus] = useState<RecordStatus | null>(null);
  const [statusError, setStatusError] = useState("");
  const [ticked, setTicked] = useState<string[] | null>(null);
  const [name, setName] = useState("");
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const [confirmDiscard, setConfirmDiscard] = useState(false);
  const stateRef = useRef(state);
  stateRef.current = state;

  const readStatus = useCallback(async () => {
    setStatusError("");
    try {
      const s = await teachRecorder.status();
      setStatus(s);
      if (s.recording && stateRef.current.kind === "setup")
        setState({ kind: "recording", recordingId: s.recording.recording_id, elapsedMs: s.recording.elapsed_ms, stopped: s.desktop?.state === "stopped" });
    } catch (e) {
      setStatusError(e instanceof Error ? e.message : "Chrome did not respond.");
    }
  }, [setState]);

  useEffect(() => {
    if (state.kind === "setup") void readStatus();
    // Re-read only when the dialog returns to setup.
  }, [state.kind, readStatus]);

  useEffect(() => {
    let unlisten: (() => void) | undefined;
    let gone = false;
    let grace: ReturnType<typeof setTimeout> | undefined;
    platform()
      .events.listen(teachRecordingEvent, (payload) => {
        const next = parseRecordingStatus(payload);
        const current = stateRef.current;
        if (!next || current.kind !== "recording") return;
        if (next.state === "ended") {
          const id = current.recordingId;
          setState({ kind: "finishing", recordingId: id });
          clearTimeout(grace);
          grace = setTimeout(() => {
            if (useTeachReviewStore.getState().reviewed.includes(id)) return;
            setState((s) => (s.kind === "finishing" && s.recordingId === id ? { kind: "ended", reason: "discarded", message: "" } : s));
          }, finishingGraceMs);
          return;
        }
        if (next.recording_id !== current.recordingId) return;
        if (next.state === "interrupted") setState({ kind: "ended", reason: "interrupted", message: next.message ?? "" });
        else setState({ ...current, elapsedMs: next.elapsed_ms, stopped: next.state === "stopped" });
      })
      .then((u) => (gone ? u() : (unlisten = u)))
      .catch(() => undefined);
    return () => {
      gone = true;
      clearTimeout(grace);
      unlisten?.();
    };
  }, [setState]);

  if (recordingOff(preflightError)) {
    return (
      <div className="stack">
        <p role="alert">
          {serviceText(preflightError, "Recording is turned off for your team.") +
            " Ask your clinic owner to switch on “Screen & recording” in Settings → Team if you need it."}
        </p>
        <div className="row">
          <Button variant="secondary" onClick={onClose}>
            Close
          </Button>
        </div>
      </div>
    );
  }

  const stop = async () => {
    setBusy(true);
    setError("");
    try {
      const trace = await teachRecorder.stop();
      await platform().events.emit(teachReviewEvent, { trace });
    } catch (e) {
      setError(e instanceof Error ? e.message : "Chrome did not respond.");
    } finally {
      setBusy(false);
    }
  };

  const discard = async () => {
    if (!confirmDiscard) {
      setConfirmDiscard(true);
      return;
    }
    setConfirmDiscard(false);
    setBusy(true);
    setError("");
    try {
      await teachRecorder.discard();
      setState({ kind: "ended", reason: "discarded", message: "" });
    } catch (e) {
      setError(e instanceof Error ? e.message : "Chrome did not respond.");
    } finally {
      setBusy(false);
    }
  };

  if (state.kind === "recording") {
    const left = preflight.max_duration_ms - state.elapsedMs;
    return (
      <div className="stack">
        <h3 className="section-title">{state.stopped ? "Recording stopped" : "Recording in Chrome"}</h3>
        <p className="teach-time">{mmss(state.elapsedMs)}</p>
        {state.stopped && <p>The recording reached its limit. Stop and review what was captured.</p>}
        {!state.stopped && left <= 300000 && <p className="notice">{mmss(left) + " left before the recording stops by itself."}</p>}
        <p className="muted small">You can close this window; recording continues until you stop it.</p>
        <div className="row">
          <Button variant="primary" disabled={busy} onClick={() => void stop()}>
            Stop & review
          </Button>
          <button type="button" className="btn ghost danger" disabled={busy} onClick={() => void discard()}>
            {confirmDiscard ? "Discard — are you sure?" : "Discard recording"}
          </button>
        </div>
        {error && (
          <p className="error-text" role="alert">
            {error}
          </p>
        )}
      </div>
    );
  }

  if (state.kind === "finishing") {
    return (
      <p className="row" role="status">
        <span className="spinner" aria-hidden />
        Collecting what was recorded…
      </p>
    );
  }

  if (state.kind === "ended") {
    return (
      <div className="stack">
        {state.reason === "discarded" ? (
          <>
            <h3 className="section-title">Recording discarded</h3>
            <p>Nothing from it was kept. Record again whenever you're ready.</p>
          </>
        ) : (
          <>
            <h3 className="section-title">The recording stopped early</h3>
            {state.message && <p>{state.message}</p>}
            <p>Nothing from it was kept. You can record again straight away.</p>
          </>
        )}
        <div className="row">
          <Button variant="primary" onClick={() => setState({ kind: "setup" })}>
            Record again
          </Button>
          <Button variant="ghost" onClick={onClose}>
            Close
          </Button>
        </div>
      </div>
    );
  }

  if (!consent) {
    return (
      <div className="stack teach-consent">
        <h3 className="section-title">Before you record</h3>
        <ul>
          <li>Quorval keeps the steps you take: the pages you open, the controls you use and the order you use them in.</li>
          <li>What you type stays in your browser; Quorval keeps only that a value was typed.</li>
          <li>Passwords and codes are never recorded.</li>
          <li>Nothing is filmed: no video or screenshots of your screen are kept.</li>
          <li>{`Only the websites you choose are recorded, for at most ${Math.round(preflight.max_duration_ms / 60000)} minutes.`}</li>
          <li>Nothing runs until you have reviewed the skill.</li>
        </ul>
        <p>Don't write patient details in recording notes.</p>
        <div className="row">
          <button
            type="button"
            className="btn primary"
            onClick={() => {
              storeConsent(userId);
              setConsent(true);
            }}
          >
            I understand
          </button>
          <button type="button" className="link-button" onClick={onUseService}>
            Use Quorval's browser
          </button>
        </div>
      </div>
    );
  }

  const origins = status ? chosenOrigins(status, ticked) : [];
  const tooMany = origins.length > preflight.max_origins;
  const problem = nameProblem(name);
  const canStart = !!status && origins.length >= 1 && !tooMany && !problem && !status.lease_active && !busy;

  const start = async () => {
    setBusy(true);
    setError("");
    try {
      const reply = await teachRecorder.start(origins, preflight.max_duration_ms);
      useTeachReviewStore.getState().remember(reply.recording_id, { name: name.trim(), botId });
      setState({ kind: "recording", recordingId: reply.recording_id, elapsedMs: 0, stopped: false });
    } catch (e) {
      setError(e instanceof Error ? e.message : "Chrome did not respond.");
    } finally {
      setBusy(false);
    }
  };

  const toggle = (origin: string, on: boolean) => {
    const base = ticked ?? origins;
    setTicked(on ? [...base.filter((o) => o !== origin), origin] : base.filter((o) => o !== origin));
  };

  return (
    <div className="stack">
      {statusError ? (
        <div className="stack">
          <p className="error-text" role="alert">
            {statusError}
          </p>
          <div className="row">
            <Button variant="secondary" size="small" onClick={() => void readStatus()}>
              Try again
            </Button>
          </div>
        </div>
      ) : !status ? (
        <p className="muted" role="status">
          Checking Chrome…
        </p>
      ) : (
        <fieldset className="teach-origins">
          <legend>Which website?</legend>
          {status.approved_origins.length === 0 ? (
            <p>
              No websites are approved for Quorval in Chrome yet. Approve the website in the Quorval Chrome extension's connection settings, then try
              again.
            </p>
          ) : (
            status.approved_origins.map((o) => (
              <label key={o} className="row">
                <input type="checkbox" checked={origins.includes(o)} onChange={(e) => toggle(o, e.target.checked)} />
                <span>{withoutScheme(o)}</span>
                {status.open_origins.includes(o) && <span className="badge">Open in Chrome</span>}
              </label>
            ))
          )}
          {tooMany && <p className="error-text">{`Choose at most ${preflight.max_origins} websites.`}</p>}
          {status.lease_active && <p className="notice">Chrome is busy with a Quorval task. You can start recording once it finishes.</p>}
        </fieldset>
      )}
      <label className="field">
        <span>What are you teaching? (optional)</span>
        <input value={name} maxLength={120} onChange={(e) => setName(e.target.value)} />
      </label>
      {problem && <p className="error-text">{problem}</p>}
      <div className="row">
        <Button variant="primary" disabled={!canStart} onClick={() => void start()}>
          Start recording
        </Button>
        <button type="button" className="link-button" onClick={onUseService}>
          Use Quorval's browser
        </button>
      </div>
      {error && (
        <p className="error-text" role="alert">
          {error}
        </p>
      )}
    </div>
  );
}

interface LiveRecording {
  state: "idle" | "recording" | "ended";
  elapsed_ms: number;
  events: number;
  reason: string | null;
}

function parseLive(reply: unknown): LiveRecording {
  const r = (reply ?? {}) as Record<string, unknown>;
  const state = r.state === "recording" || r.state === "ended" ? r.state : "idle";
  return {
    state,
    elapsed_ms: typeof r.elapsed_ms === "number" ? r.elapsed_ms : 0,
    events: typeof r.events === "number" ? r.events : 0,
    reason: typeof r.reason === "string" ? r.reason : null,
  };
}

function ServiceTeach({
  botId,
  onUseChrome,
  onClosed,
  onActive,
  chromeOff,
}: {
  botId: string | null;
  onUseChrome(): void;
  onClosed(): void;
  onActive(active: boolean): void;
  chromeOff: boolean;
}) {
  const navigate = useNavigate();
  const queryClient = useQueryClient();
  const [url, setUrl] = useState("");
  const [name, setName] = useState("");
  const [session, setSession] = useState<string | null>(null);
  const [live, setLive] = useState<LiveRecording>({ state: "idle", elapsed_ms: 0, events: 0, reason: null });
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const [confirmClose, setConfirmClose] = useState(false);
  const base = session ? `/harness/teach/live/${encodeURIComponent(session)}` : "";

  useEffect(() => onActive(session !== null), [session, onActive]);

  useEffect(() => {
    if (!session || live.state !== "recording") return;
    let gone = false;
    const timer = setInterval(() => {
      api
        .get(`${base}/recording`)
        .then((r) => !gone && setLive(parseLive(r)))
        .catch(() => undefined);
    }, liveStatePollMs);
    return () => {
      gone = true;
      clearInterval(timer);
    };
  }, [session, base, live.state]);

  const problem = nameProblem(name);
  const fail = (e: unknown, fallback: string) => setError(serviceText(e, fallback));

  const open = async () => {
    setBusy(true);
    setError("");
    const address = /^https?:\/\//i.test(url.trim()) ? url.trim() : "https://" + url.trim();
    try {
      const body: Record<string, unknown> = { url: address };
      if (name.trim()) body.name = name.trim();
      const reply = await clinicalWrite("teach-live", () => api.post<{ session_id?: string }>("/harness/teach/live", body));
      if (!reply?.session_id) throw new Error("no session");
      setSession(reply.session_id);
    } catch (e) {
      fail(e, "Quorval's browser couldn't open that website. Check the address and try again.");
    } finally {
      setBusy(false);
    }
  };

  const act = async (op: () => Promise<void>, fallback: string) => {
    setBusy(true);
    setError("");
    try {
      await op();
    } catch (e) {
      fail(e, fallback);
    } finally {
      setBusy(false);
    }
  };

  const startRecording = () =>
    act(() => clinicalWrite(base, async () => {
      setLive(parseLive(await api.post(`${base}/recording`)));
      setLive((l) => (l.state === "idle" ? { ...l, state: "recording" } : l));
    }), "Recording couldn't start. Try again.");

  const discardRecording = () =>
    act(() => clinicalWrite(base, async () => {
      await api.delete(`${base}/recording`);
      setLive({ state: "idle", elapsed_ms: 0, events: 0, reason: null });
    }), "The recording couldn't be discarded. Try again.");

  const save = () =>
    act(() => clinicalWrite(base, async () => {
      const reply = await api.post<{ draft_id?: string }>(`${base}/recording/save`, name.trim() ? { name: name.trim() } : {});
      if (!reply?.draft_id) throw new Error("no draft");
      void queryClient.invalidateQueries({ queryKey: teachDraftsQueryKey });
      navigate(draftPath(reply.draft_id, botId));
    }), "The recording couldn't be saved. Try again.");

  const closeBrowser = () =>
    act(() => clinicalWrite(base, async () => {
      try {
        await api.delete(base);
      } catch (e) {
        if (!(isApiError(e) && (e as ApiError).status === 404)) throw e;
      }
      setSession(null);
      onClosed();
    }), "The browser couldn't be closed. Try again.");

  if (!session) {
    return (
      <div className="stack">
        <label className="field">
          <span>Which website?</span>
          <input value={url} placeholder="https://" onChange={(e) => setUrl(e.target.value)} />
        </label>
        <label className="field">
          <span>What are you teaching? (optional)</span>
          <input value={name} maxLength={120} onChange={(e) => setName(e.target.value)} />
        </label>
        {problem && <p className="error-text">{problem}</p>}
        <div className="row">
          <Button variant="primary" disabled={!url.trim() || !!problem || busy} onClick={() => void open()}>
            Open browser
          </Button>
          {!chromeOff && (
            <button type="button" className="link-button" onClick={onUseChrome}>
              Use your Chrome instead
            </button>
          )}
        </div>
        {error && (
          <p className="error-text" role="alert">
            {error}
          </p>
        )}
      </div>
    );
  }

  const steps = `${plural(live.events, "step")}`;
  return (
    <div className="teach-live stack">
      <header className="row spread">
        {live.state === "idle" ? (
          <Button variant="primary" disabled={busy} onClick={() => void startRecording()}>
            Start recording
          </Button>
        ) : (
          <span className="row" role="status">
            <span className={live.state === "recording" ? "hud-dot recording" : "hud-dot"} aria-hidden />
            <strong>{live.state === "recording" ? "Recording" : "Stopped"}</strong>
            <span>{mmss(live.elapsed_ms) + " · " + steps}</span>
          </span>
        )}
        <div className="row">
          {live.state !== "idle" && (
            <>
              <Button variant="primary" size="small" disabled={busy} onClick={() => void save()}>
                Stop and save recording
              </Button>
              <Button variant="ghost" size="small" disabled={busy} onClick={() => void discardRecording()}>
                Discard recording
              </Button>
            </>
          )}
          <Button variant="ghost" size="small" disabled={busy} onClick={() => (live.state === "idle" ? void closeBrowser() : setConfirmClose(true))}>
            Close
          </Button>
        </div>
      </header>
      {confirmClose && (
        <Dialog alert modal={false} label="Close without saving this recording?" onClose={() => setConfirmClose(false)} className="confirm row">
          <span>Close without saving this recording?</span>
          <Button variant="danger" size="small" onClick={() => void closeBrowser()}>
            Close
          </Button>
          <Button variant="ghost" size="small" onClick={() => setConfirmClose(false)}>
            Keep recording
          </Button>
        </Dialog>
      )}
      {live.state === "ended" && (
        <p className="notice">
          {(live.reason === "control_released"
            ? "Recording stopped because control of the browser was handed back."
            : "Recording reached its time limit.") + " Save what was recorded or discard it."}
        </p>
      )}
      {error && (
        <p className="error-text" role="alert">
          {error}
        </p>
      )}
      <ServiceBrowserView sessionId={session} standalone label="Quorval's browser" />
    </div>
  );
}

/**
 * The teach dialog at /plavex/skills/teach: record a task once in Quorval's browser or in the
 * user's Chrome. `background` is what shows behind it (the skills page).
 */
export function TeachDialog({ background }: { background?: ReactNode }) {
  const navigate = useNavigate();
  const [params] = useSearchParams();
  const botId = params.get("bot");
  const preflight = usePreflight();
  const [way, setWay] = useState<"service" | "chrome" | null>(null);
  const [chromeState, setChromeState] = useState<ChromeState>({ kind: "setup" });
  const [serviceActive, setServiceActive] = useState(false);
  const [probe, setProbe] = useState<RecordStatus | null | "failed">(null);

  const off = recordingOff(preflight.error);

  // A Chrome recording under way opens the dialog on Chrome.
  useEffect(() => {
    let gone = false;
    teachRecorder
      .status()
      .then((s) => !gone && setProbe(s))
      .catch(() => !gone && setProbe("failed"));
    return () => {
      gone = true;
    };
  }, []);

  const chosen = way ?? (off || (probe && probe !== "failed" && probe.recording) || chromeState.kind !== "setup" ? "chrome" : probe === null ? null : "service");
  const close = () => navigate("/plavex/skills" + (botId ? "?bot=" + encodeURIComponent(botId) : ""));
  const onActive = useCallback((a: boolean) => setServiceActive(a), []);

  return (
    <>
      {background}
        <Dialog
          label="Teach a skill"
          onClose={close}
          locked={serviceActive && chosen === "service"}
          className={serviceActive && chosen === "service" ? "sheet card teach-dialog full" : "sheet card teach-dialog"}
          layerClassName="overlay teach-overlay"
        >
          <header className="row spread">
            <h2 className="display">Teach a skill</h2>
            {!(serviceActive && chosen === "service") && (
              <Button variant="ghost" size="small" aria-label="Close" onClick={close}>
                ×
              </Button>
            )}
          </header>
          {chosen === null || (preflight.isPending && !off) ? (
            <p className="muted" role="status">
              Checking…
            </p>
          ) : chosen === "chrome" ? (
            <ChromeTeach
              preflight={preflight.data ?? parsePreflight({})}
              preflightError={preflight.error}
              botId={botId}
              onClose={close}
              onUseService={() => setWay("service")}
              state={chromeState}
              setState={setChromeState}
            />
          ) : (
            <ServiceTeach botId={botId} onUseChrome={() => setWay("chrome")} onClosed={close} onActive={onActive} chromeOff={off} />
          )}
        </Dialog>
    </>
  );
}
