import { useQuery } from "@tanstack/react-query";
import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore, type PointerEvent as ReactPointerEvent, type ReactNode } from "react";
import { Link, useLocation, useNavigate, useParams } from "react-router";
import { api } from "../api/client";
import { errorMessage } from "../api/errors";
import { teamFeatures, teamRole } from "../state/stores";
import { ApprovalsSection, BloodReviewPanel, knownPatient, actionTitle, currentWorkflowStep, statusLabel, useAgentSession, type AgentSession } from "../agentSession";
import { ExtensionWorkView, SessionChromeControl, isChromeMode, reconnectBeforeSend, reconnectingNotice, type ChromeMode } from "../chrome";
import { ServiceBrowserView } from "../liveView";
import { patientsApi } from "../patients";
import { platform } from "../platform/platform";
import { useSessionStore } from "../state/sessionStore";
import { NativeLetterReview, nativeDraftIds } from "./NativeLetterReview";
import { autonomyLabel, buildRows, exportFileName, exportToast, findMatches, hasBrowserEvents, readPins, replyQuote, writePins } from "./rules";
import { shownTexts, SessionTranscript, type SessionTranscriptHandle } from "./SessionTranscript";
import { SessionComposer } from "./SessionComposer";
import { restoredText, runClinicalWrite } from "../ui/clinicalWrite";
import { pendingTask } from "../state/pendingTask";
import { FilesTab } from "./FilesTab";
import { TeamStrip } from "./TeamStrip";
import { BrowserDocumentReview } from "./BrowserDocumentReview";
import "./sessionScreen.css";
import { formatCalendarDay } from "../ui/format";
import { Tabs } from "../ui/Tabs";
import { Dialog } from "../ui/Dialog";
import { Menu } from "../ui/Menu";
import { useFindQuery } from "../ui/useFindQuery";
import { LoadError, ReadError } from "../ui/LoadError";
import { itemsOf, listState } from "../ui/listState";
import { sessionActionLabel } from "../ui/labels";
import { writeClipboard } from "../ui/clipboard";

interface RouteState {
  initialPrompt?: string;
  freshlyCreated?: boolean;
  patientId?: string;
  patientName?: string;
  mode?: string;
  workflowRunId?: string;
  workflowId?: string;
  workflowName?: string;
  integrationSlug?: string;
  integrationLabel?: string;
  selectedSkill?: { name?: string } | null;
  browserRuntime?: { requested_mode?: string | null; resolved_mode?: string | null } | null;
  bindingUnsupported?: boolean;
  [key: string]: unknown;
}

const enc = encodeURIComponent;
const followPx = 48;
const panelKey = "quorval.browserWorkspace.width";
const filesPanelKey = "plavex-task-files-width";

function readWidth(key: string): number {
  try {
    const n = Number(localStorage.getItem(key));
    return Number.isFinite(n) && n >= 320 && n <= 960 ? n : 360;
  } catch {
    return 360;
  }
}

function formatDob(dob: string | null | undefined): string {
  if (!dob) return "DOB not recorded";
  return formatCalendarDay(dob) || "DOB not recorded";
}

function FindBar({ count, current, query, onQuery, onMove, onClose }: {
  count: number;
  current: number;
  query: string;
  onQuery(q: string): void;
  onMove(delta: number): void;
  onClose(): void;
}) {
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => input.current?.focus(), []);
  return (
    <div className="session-find-bar row gap" role="search">
      <input
        ref={input}
        className="input grow"
        aria-label="Find in conversation"
        value={query}
        onChange={(e) => onQuery(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Enter") {
            e.preventDefault();
            onMove(e.shiftKey ? -1 : 1);
          } else if (e.key === "Escape") {
            e.preventDefault();
            onClose();
          }
        }}
      />
      <span className="small muted" role="status">
        {query.trim() ? (count ? `${current + 1} of ${count}` : "No matches") : ""}
      </span>
      <button type="button" className="btn ghost small" onClick={onClose}>
        Close
      </button>
    </div>
  );
}

function ExportDialog({ onConfirm, onCancel, format }: { format: "pdf" | "markdown" | "copy"; onConfirm(redact: boolean): void; onCancel(): void }) {
  const [redact, setRedact] = useState(true);
  return (
    <Dialog modal={false} label="Export transcript" onClose={onCancel} className="session-export-dialog">
      <p>
        The transcript leaves the application. Tool results, documents and page contents are never included, and every export is recorded.
      </p>
      <label className="row gap small">
        <input type="checkbox" checked={redact} onChange={(e) => setRedact(e.target.checked)} /> Redact patient details
      </label>
      <div className="row gap">
        <button type="button" className="btn primary small" onClick={() => onConfirm(redact)}>
          {format === "copy" ? "Copy" : "Download"}
        </button>
        <button type="button" className="btn ghost small" onClick={onCancel}>
          Cancel
        </button>
      </div>
    </Dialog>
  );
}

/** The text being written in the composer, with the one component that shows it subscribed. */
function composerText() {
  let value = "";
  const listeners = new Set<() => void>();
  return {
    get: () => value,
    set(next: string) {
      if (next === value) return;
      value = next;
      for (const l of listeners) l();
    },
    subscribe(l: () => void) {
      listeners.add(l);
      return () => void listeners.delete(l);
    },
  };
}

type ComposerText = ReturnType<typeof composerText>;

function DraftComposer({ draft, ...props }: { draft: ComposerText } & Omit<Parameters<typeof SessionComposer>[0], "text" | "onText">) {
  const text = useSyncExternalStore(draft.subscribe, draft.get);
  return <SessionComposer {...props} text={text} onText={draft.set} />;
}

function ScreenBody({ sessionId, state }: { sessionId: string; state: RouteState | null }) {
  const session = useAgentSession(sessionId, !!state?.freshlyCreated, state?.patientId ?? null, state?.mode ?? null, {
    workflowRunId: state?.workflowRunId ?? null,
    workflowId: state?.workflowId ?? null,
  });
  const navigate = useNavigate();
  const location = useLocation();
  const user = useSessionStore((s) => s.user);
  const isStaff = teamRole(user).isStaff;
  const sentInitial = useRef(false);
  // The composer's text lives outside this screen's state: a key re-renders the box, not the
  // transcript of hundreds of steps above it.
  const [draft] = useState(composerText);

  useEffect(() => {
    if (sentInitial.current || !session.ready || !state?.freshlyCreated || typeof state.initialPrompt !== "string") return;
    sentInitial.current = true;
    // The first message goes through the composer's own write, so the box is busy meanwhile and a
    // send that fails puts the task back in it (and the home composer keeps it for Back).
    const prompt = state.initialPrompt;
    void runClinicalWrite("message:" + sessionId, async () => {
      if (!(await session.send(prompt))) throw new Error("not sent");
    }).then((result) => {
      if (result.status === "done") pendingTask.delivered(sessionId, prompt);
      else if (result.status === "failed") draft.set(restoredText(draft.get(), prompt));
    });
    // The prompt is dropped from the history entry so a reload does not send it twice.
    const { initialPrompt: _p, freshlyCreated: _f, ...rest } = state;
    void _p;
    void _f;
    navigate(location.pathname + location.search, { replace: true, state: rest });
  }, [session, state, navigate, location.pathname, location.search, sessionId, draft]);

  // The blood review panel opens by itself the first time a review becomes known.
  const [reviewOpen, setReviewOpen] = useState(false);
  const knownReview = useRef<string | null>(null);
  const reviewId = session.bloodReview?.reviewId ?? null;
  useEffect(() => {
    if (reviewId && knownReview.current !== reviewId) {
      knownReview.current = reviewId;
      setReviewOpen(true);
    }
  }, [reviewId]);

  // The patient is the one the service bound; the route's is only a hint until the session is read.
  const patientId = session.boundPatientId ?? (session.ready ? null : (state?.patientId ?? null));
  const patient = useQuery({ queryKey: ["patients", patientId], queryFn: () => patientsApi.get(patientId!), enabled: !!patientId });
  const patientName = patientId ? (patient.data?.full_name ?? (patientId === state?.patientId ? state?.patientName : null) ?? null) : null;
  // What the session's approval cards say of its patient: the bound one's name, none, or that it could not be read.
  const cardPatient = knownPatient(session.boundPatientId, patientName, patient.isError);

  const capabilities = useQuery({
    queryKey: ["plavex-search-capabilities"],
    queryFn: () => api.get("/plavex/search/capabilities"),
    retry: false,
  });

  const running = session.status === "running";
  const step = currentWorkflowStep(session.items);
  const handOff = session.items.find((i) => i.kind === "event" && i.event.type === "delegation_started");
  const leadName =
    handOff && handOff.kind === "event"
      ? (typeof handOff.event.lead_name === "string" && handOff.event.lead_name) || handOff.speaker?.name || null
      : null;
  const teamOn = teamFeatures(user).isEnabled("auto_team") && !!handOff;
  const title = session.selectedSkill?.name || state?.selectedSkill?.name || state?.workflowName || leadName || "Quorval session";
  const resume = useCallback(() => session.resumeStream(), [session]);
  const runtimeMode = session.browserRuntime?.resolved_mode ?? session.browserRuntime?.requested_mode ?? state?.browserRuntime?.resolved_mode ?? null;
  const skillMode = session.selectedSkill?.browser_mode ?? null;
  const chromeMode: ChromeMode | null = isChromeMode(runtimeMode) ? runtimeMode : isChromeMode(skillMode) ? skillMode : null;
  const browserEvents = hasBrowserEvents(session.items);
  const browserTask = !!session.selectedSkill || chromeMode !== null || browserEvents;
  const integrationSlug = session.integrationSlug ?? state?.integrationSlug ?? null;
  const mode = autonomyLabel(session.savedMode ?? state?.mode ?? null);

  // Pins
  const [pins, setPins] = useState<string[]>(() => readPins(sessionId));
  const togglePin = (t: string) => {
    const next = pins.includes(t) ? pins.filter((p) => p !== t) : [...pins, t];
    setPins(next);
    writePins(sessionId, next);
  };

  // Find
  const rows = useMemo(() => buildRows(session.items), [session.items]);
  const texts = useMemo(() => shownTexts(rows), [rows]);
  const [findOpen, setFindOpen] = useState(false);
  const { query, setQuery, searched, current, setCurrent } = useFindQuery();
  const matches = useMemo(() => (findOpen ? findMatches(texts, searched) : []), [findOpen, texts, searched]);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === "f") {
        e.preventDefault();
        setFindOpen(true);
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);
  const highlight = matches.length ? { rowIndex: matches[Math.min(current, matches.length - 1)].index } : null;

  // Scroll follow. The transcript renders only the rows near the view and measures each as it is
  // drawn, so the conversation's height changes under a still reader: following holds through
  // that, ends when the reader scrolls up or jumps to a row (told by the transcript, as a jump's
  // scroll may land in the frame that measures rows and so read as the content moving) and resumes
  // at the bottom.
  const scroller = useRef<HTMLDivElement>(null);
  const content = useRef<HTMLDivElement>(null);
  const transcript = useRef<SessionTranscriptHandle>(null);
  const [following, setFollowingState] = useState(true);
  const follow = useRef(true);
  const setFollowing = useCallback((on: boolean) => {
    follow.current = on;
    setFollowingState(on);
  }, []);
  const lastScroll = useRef({ top: 0, height: 0 });
  const onScroll = () => {
    const el = scroller.current;
    if (!el) return;
    const { scrollTop: top, scrollHeight: height } = el;
    const last = lastScroll.current;
    lastScroll.current = { top, height };
    if (height - top - el.clientHeight <= followPx) setFollowing(true);
    // Moved up with the content unchanged: the reader's scroll, not rows being measured.
    else if (top < last.top && height === last.height) setFollowing(false);
  };
  const stick = useCallback(() => {
    const el = scroller.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, []);
  const jump = useCallback(() => {
    setFollowing(true);
    stick();
  }, [setFollowing, stick]);
  useEffect(() => {
    if (following) stick();
  }, [session.items, session.pendingApprovals, following, stick]);
  useEffect(() => {
    const el = content.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => {
      if (follow.current) stick();
    });
    observer.observe(el);
    return () => observer.disconnect();
  }, [session.ready, stick]);

  // Export
  const [exportMenu, setExportMenu] = useState(false);
  const exportTrigger = useRef<HTMLButtonElement>(null);
  const [exportFormat, setExportFormat] = useState<"pdf" | "markdown" | "copy" | null>(null);
  const [toast, setToast] = useState("");
  const runExport = async (format: "pdf" | "markdown" | "copy", redact: boolean) => {
    setExportFormat(null);
    const wire = format === "pdf" ? "pdf" : "markdown";
    try {
      const { blob, headers } = await api.postBinary(`/harness/sessions/${enc(sessionId)}/export`, { format: wire, redact, confirmed: true });
      if (format === "copy") {
        await writeClipboard({ text: await blob.text() });
        setToast(exportToast("copy", redact));
        return;
      }
      const name = exportFileName(headers.get("content-disposition"), wire);
      const saved = await platform().saveFile(name, blob);
      setToast(saved ? exportToast("saved", redact, name) : exportToast("exported", redact));
    } catch (e) {
      const message = errorMessage(e, "");
      setToast(message ? "The export didn't work: " + message : "The export didn't work. Try again in a moment.");
    }
  };

  // Workspace panel
  const [panelShown, setPanelShown] = useState(true);
  const [tab, setTab] = useState<"work" | "chart" | "files">("work");
  const widthKey = browserTask ? panelKey : filesPanelKey;
  const [width, setWidth] = useState(() => readWidth(widthKey));
  useEffect(() => setWidth(readWidth(widthKey)), [widthKey]);
  const startResize = (e: ReactPointerEvent<HTMLDivElement>) => {
    e.preventDefault();
    const startX = e.clientX;
    const startWidth = width;
    let latest = startWidth;
    const move = (ev: PointerEvent) => {
      // The panel sits on the right: dragging left widens it.
      latest = Math.min(960, Math.max(320, startWidth + (startX - ev.clientX)));
      setWidth(latest);
    };
    const up = () => {
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", up);
      try {
        localStorage.setItem(widthKey, String(latest));
      } catch {
        // Storage unavailable: the width lasts for this view.
      }
    };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
  };
  const taskWorkspace = !browserTask && session.items.some((i) => i.kind === "event" && i.event.type === "tool_call" && /file|workspace/.test(String(i.event.name ?? "")));
  const panelApplies = browserTask || taskWorkspace;

  const reply = (t: string) => draft.set(replyQuote(t) + draft.get().replace(/^>[^\n]*\n\n/, ""));

  const draftIds = nativeDraftIds(session.items);
  const documentTools =
    (session.selectedSkill as { task_profile?: unknown } | null)?.task_profile === "reviewed_documents" ||
    session.items.some((i) => i.kind === "event" && i.event.type === "browser_document_ready");
  const letterReview: ReactNode = !browserTask ? null : draftIds.length > 0 ? (
    <NativeLetterReview sessionId={sessionId} draftIds={draftIds} items={session.items} running={running} onApproved={() => session.resumeStream()} />
  ) : browserEvents && documentTools ? (
    <BrowserDocumentReview sessionId={sessionId} items={session.items} running={running} onResumed={() => session.resumeStream()} />
  ) : null;
  const liveView: ReactNode =
    browserEvents && chromeMode === null && !panelShown ? (
      <ServiceBrowserView sessionId={sessionId} items={session.items} onResumed={() => session.resumeStream()} />
    ) : null;

  const prepare =
    chromeMode && !running
      ? async () => {
          await reconnectBeforeSend(sessionId, chromeMode);
        }
      : null;

  return (
    <section className="session-screen" aria-label={title}>
      <header className="row gap wrap session-head">
        <nav className="small muted breadcrumb" aria-label="Breadcrumb">
          <Link to="/plavex">Plavex</Link>
          {patientName && <> / {patientName}</>} / <span>{title}</span>
        </nav>
        <h1 className="display grow">{title}</h1>
        <span className={running ? "badge session-status running session-pulse" : "badge session-status"} data-testid="session-status">
          {/* A state word only from an answered read of the session. */}
          {session.loadFailed ? "Not loaded" : !session.ready ? "Loading…" : session.busy && !running ? "Sending…" : statusLabel(session.status, step)}
        </span>
        {state?.workflowId && (
          <Link className="btn ghost small" to={`/plavex/workflows/${enc(state.workflowId)}`}>
            Back to the workflow this run came from
          </Link>
        )}
        {integrationSlug && <span className="badge">#{integrationSlug}</span>}
        {session.bloodReview && (
          <button type="button" className="btn ghost small" aria-pressed={reviewOpen} onClick={() => setReviewOpen(!reviewOpen)}>
            Blood review
          </button>
        )}
        {panelApplies && (
          <button type="button" className="btn ghost small" onClick={() => setPanelShown(!panelShown)}>
            {panelShown ? "Hide task workspace" : "Show task workspace"}
          </button>
        )}
        {mode && <span className="badge">{mode}</span>}
        <button type="button" className="btn ghost small" onClick={() => setFindOpen(true)}>
          Find in conversation
        </button>
        {capabilities.isSuccess && (
          <div className="session-export-menu">
            <button ref={exportTrigger} type="button" className="btn ghost small" aria-haspopup="menu" aria-expanded={exportMenu} onClick={() => setExportMenu(!exportMenu)}>
              Export
            </button>
            {exportMenu && (
              <Menu className="menu" trigger={exportTrigger} onClose={() => setExportMenu(false)}>
                {(
                  [
                    ["pdf", "Download as PDF"],
                    ["markdown", "Download as Markdown"],
                    ["copy", "Copy as Markdown"],
                  ] as const
                ).map(([f, label]) => (
                  <button key={f} type="button" role="menuitem" className="btn ghost small" onClick={() => (setExportMenu(false), setExportFormat(f))}>
                    {label}
                  </button>
                ))}
              </Menu>
            )}
          </div>
        )}
        {running && (
          <button
            type="button"
            className="btn secondary small"
            disabled={session.stoppingRun}
            title={session.workflowRunId ? "Stop after the step running now — anything already started still reports what it did" : undefined}
            onClick={() => void session.stop()}
          >
            {session.stoppingRun ? "Stopping after this step…" : "Stop"}
          </button>
        )}
      </header>
      {exportFormat && <ExportDialog format={exportFormat} onCancel={() => setExportFormat(null)} onConfirm={(r) => void runExport(exportFormat, r)} />}
      {toast && (
        <p className="small toast-line" role="status">
          {toast}
        </p>
      )}
      {/* Only what the service bound: a session that started as a general one is not "bound". */}
      {session.boundPatientId && !session.bindingUnsupported && !state?.bindingUnsupported && (patientName || patient.isError) && (
        <p className="session-patient-strip small" data-testid="patient-strip">
          <strong>{patientName ?? "Chart"}</strong> ·{" "}
          {/* Identifier and date of birth only from an answered read of the chart: a pending or failed
              read says nothing about them, and never that they are missing. */}
          {patient.isSuccess ? (
            <>
              {patient.data.identifier || "No identifier"} · {formatDob(patient.data.date_of_birth)}
            </>
          ) : patient.isError ? (
            <ReadError read={patient} what="The chart's identifier and date of birth could not be loaded." inline />
          ) : (
            <span className="muted">Loading the chart's details…</span>
          )}{" "}
          · bound to this chart
        </p>
      )}
      {(session.bindingUnsupported || state?.bindingUnsupported) && (
        <p className="warn-text small" role="alert">
          Quorval could not link this session to the chart you chose — it started as a general session and does NOT use that patient's record.
        </p>
      )}
      {findOpen && (
        <FindBar
          count={matches.length}
          current={Math.min(current, Math.max(matches.length - 1, 0))}
          query={query}
          onQuery={setQuery}
          onMove={(d) => {
            if (!matches.length) return;
            const next = (Math.min(current, matches.length - 1) + d + matches.length) % matches.length;
            setCurrent(next);
            // A match in the row already marked (the only one, or another in the same message) is
            // brought back into view all the same: the reader may have scrolled away from it.
            if (matches[next].index === highlight?.rowIndex) transcript.current?.reveal(highlight.rowIndex);
          }}
          onClose={() => (setFindOpen(false), setQuery(""))}
        />
      )}
      {pins.length > 0 && (
        <PinnedStrip pins={pins.filter((p) => texts.includes(p))} onUnpin={togglePin} onJump={(p) => transcript.current?.reveal(texts.indexOf(p), { focus: true })} />
      )}
      {teamOn && <TeamStrip sessionId={sessionId} leadName={leadName} running={running} onFinished={resume} />}
      {reviewOpen && session.bloodReview && session.sessionId && (
        <BloodReviewPanel sessionId={session.sessionId} review={session.bloodReview} onDismiss={session.dismissBloodReview} onRetry={session.retryBloodReview} onClose={() => setReviewOpen(false)} />
      )}
      <div className="session-columns">
        <div className="session-main">
          <div
            className="session-scroll"
            ref={scroller}
            onScroll={onScroll}
            onWheel={(e) => {
              if (e.deltaY < 0) setFollowing(false);
            }}
          >
            <div ref={content}>
              {!session.ready ? (
                <p className="muted">Loading…</p>
              ) : session.loadFailed ? (
                // The controller's own fallback is this sentence: said once, with the reason when there is one.
                <LoadError what="This session could not be loaded." error={session.error === "This session could not be loaded." ? null : session.error} onRetry={() => session.reload()} />
              ) : (
                <SessionTranscript
                  sessionId={session.sessionId}
                  items={session.items}
                  pendingApprovals={session.pendingApprovals}
                  status={session.status}
                  busy={session.busy}
                  error={session.error}
                  reconnecting={session.connection === "reconnecting"}
                  isStaff={isStaff}
                  onResolve={(id, d, o) => session.resolveApproval(id, d, o)}
                  onApproveAll={(ids, o) => session.approveAll(ids, o)}
                  onAnswer={(t) => session.send(t)}
                  patient={cardPatient}
                  onReply={reply}
                  onResumed={() => session.resumeStream()}
                  pins={pins}
                  onTogglePin={togglePin}
                  highlight={highlight}
                  handle={transcript}
                  onJump={() => setFollowing(false)}
                  extra={
                    <>
                      {letterReview}
                      {liveView}
                    </>
                  }
                />
              )}
              <ApprovalsSection include={(r) => r.sessionId === sessionId && !(r.id in session.pendingApprovals)} patient={cardPatient} />
            </div>
          </div>
          {!following && (
            <button type="button" className="btn secondary small session-jump-latest" onClick={jump}>
              {running ? "New activity" : "Jump to latest"}
            </button>
          )}
          <DraftComposer
            draft={draft}
            writeTarget={sessionId}
            busy={session.busy}
            queued={session.queued}
            running={running}
            boundPatientName={patientName}
            boundPatient={patientId ? { id: patientId, name: patientName } : null}
            prepare={prepare}
            prepareLabel={reconnectingNotice}
            onSend={(t, _addressed, key) => session.send(t, key)}
            onGuide={(t) => session.steer(t)}
          />
        </div>
        {panelApplies && panelShown && (
          <div className="session-panel-resizer" role="separator" aria-orientation="vertical" aria-label="Resize task workspace" onPointerDown={startResize} />
        )}
        {panelApplies && panelShown && (
          <aside className="session-task-workspace" style={{ width }} aria-label={browserTask ? "Browser workspace" : "Task workspace"}>
            {browserTask && (
              <Tabs
                label="Task views"
                value={tab}
                onChange={setTab}
                items={[
                  { id: "work", label: "Work" },
                  { id: "chart", label: "Chart" },
                  { id: "files", label: "Files" },
                ]}
              />
            )}
            {browserTask && tab === "work" && (
              <div className="workspace-work">
                {chromeMode && <SessionChromeControl sessionId={sessionId} running={running} mode={chromeMode} approvalsPending={Object.keys(session.pendingApprovals).length > 0} />}
                {chromeMode === "extension_chrome" ? (
                  <ExtensionWorkView sessionId={sessionId} running={running} />
                ) : browserEvents ? (
                  <ServiceBrowserView sessionId={sessionId} items={session.items} onResumed={() => session.resumeStream()} />
                ) : (
                  <p className="muted small">The page will appear here when Quorval opens the browser.</p>
                )}
                <Outputs session={session} />
              </div>
            )}
            {browserTask && tab === "chart" && (
              <div className="workspace-chart small">
                {patient.data ? (
                  <>
                    <p>
                      <strong>{patient.data.full_name}</strong>
                    </p>
                    <p>{patient.data.identifier || "No identifier"}</p>
                    <p>{formatDob(patient.data.date_of_birth)}</p>
                    <ChartDocuments patientId={patient.data.id} />
                  </>
                ) : (
                  <p className="muted">No chart is bound to this task.</p>
                )}
              </div>
            )}
            {(!browserTask || tab === "files") && <FilesTab sessionId={sessionId} items={session.items} />}
          </aside>
        )}
      </div>
    </section>
  );
}

function PinnedStrip({ pins, onUnpin, onJump }: { pins: string[]; onUnpin(p: string): void; onJump(p: string): void }) {
  if (!pins.length) return null;
  return (
    <div className="session-pinned-strip" aria-label="Pinned">
      <span className="small muted">Pinned</span>
      {pins.map((p) => (
        <span key={p} className="pin row gap">
          <button type="button" className="btn ghost tiny session-pin-text" title="Jump to message" onClick={() => onJump(p)}>
            {p.length > 80 ? p.slice(0, 79) + "…" : p}
          </button>
          <button type="button" className="btn ghost tiny" onClick={() => onUnpin(p)}>
            Unpin message
          </button>
        </span>
      ))}
    </div>
  );
}

function ChartDocuments({ patientId }: { patientId: string }) {
  const docs = useQuery({ queryKey: ["patient-documents", patientId], queryFn: () => patientsApi.documents(patientId), retry: false });
  const state = listState(docs, (d) => d.items);
  if (state.kind === "failed") return <LoadError what="The chart's documents could not be loaded." error={state.error} retrying={docs.isFetching} onRetry={() => void docs.refetch()} />;
  const items = itemsOf(state);
  if (!items.length) return null;
  return (
    <ul className="small">
      {items.map((d) => (
        <li key={d.id}>{d.file_name ?? "Document"}</li>
      ))}
    </ul>
  );
}

interface SessionAction {
  id: string;
  kind: string;
  payload?: Record<string, unknown>;
}

function Outputs({ session }: { session: AgentSession }) {
  const id = session.sessionId;
  const actions = useQuery({
    queryKey: ["session-actions", id],
    queryFn: () => api.get<{ actions?: SessionAction[] }>(`/harness/sessions/${enc(id!)}/actions`),
    enabled: !!id,
    retry: false,
    refetchInterval: 20_000,
  });
  const pending = Object.entries(session.pendingApprovals);
  // A session not yet created has no outputs to read.
  const state = id ? listState(actions, (d) => d.actions) : ({ kind: "empty" } as const);
  const done = itemsOf(state);
  return (
    <div className="outputs">
      <h3 className="small">Outputs</h3>
      {state.kind === "failed" && (
        <LoadError what="This session's outputs could not be loaded." error={state.error} retrying={actions.isFetching} onRetry={() => void actions.refetch()} />
      )}
      {pending.length === 0 && done.length === 0 ? (
        state.kind === "empty" ? <p className="muted small">No outputs yet.</p> : null
      ) : (
        <ul className="small">
          {pending.map(([rid, r]) => (
            <li key={rid}>
              {actionTitle(r)} · awaiting approval
            </li>
          ))}
          {done.map((a) => {
            const { title, outcome } = sessionActionLabel(a.kind, a.payload);
            return (
              <li key={a.id}>
                {title} · {outcome}
              </li>
            );
          })}
        </ul>
      )}
    </div>
  );
}

/** The route of one agent session; a new id mounts a fresh screen. */
export function SessionScreen() {
  const { sessionId = "" } = useParams();
  const location = useLocation();
  return <ScreenBody key={sessionId} sessionId={sessionId} state={(location.state as RouteState | null) ?? null} />;
}
