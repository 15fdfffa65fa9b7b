import { useCallback, useEffect, useMemo, useRef, useState, type ClipboardEvent, type KeyboardEvent, type MouseEvent } from "react";
import { api } from "../api/client";
import { errorMessage, isApiError } from "../api/errors";
import { BrowserInputQueue, clickCount, isDrag, keyAction, pagePoint, type BrowserInput } from "./browserInput";
import {
  classifyHelp,
  continuationMessage,
  eventsOfItems,
  frameInfo,
  summarizeBrowser,
  type FrameInfo,
  type HelpRequest,
  type SessionEventLike,
} from "./browserSummary";
import { SecureSignIn } from "./SecureSignIn";
import "./liveView.css";
import { Button } from "../ui/Button";
import { useClinicalWrite } from "../ui/useClinicalWrite";
import { plural } from "../ui/format";

export const framePollMs = 1000;
export const afterInputRefreshMs = 350;
export const autoHandBackMs = 1100;

type Control = "watching" | "in_control" | "handing_back";

/** The service's own sentence, unless it is only a status line. */
function serviceMessage(e: unknown, fallback: string): string {
  return isApiError(e) ? errorMessage(e, fallback) : fallback;
}

const sessionPath = (id: string) => `/harness/sessions/${encodeURIComponent(id)}`;

function browserTimezone(): string | undefined {
  try {
    return Intl.DateTimeFormat().resolvedOptions().timeZone || undefined;
  } catch {
    return undefined;
  }
}

/**
 * The live picture of the browser the service runs for a session, with take-over, typing and
 * the secure sign-in assistant. `items` are the session's transcript items (or its events).
 */
export function ServiceBrowserView({
  sessionId,
  items = [],
  label = "Quorval’s browser",
  standalone = false,
  onResumed,
}: {
  sessionId: string;
  items?: readonly unknown[];
  label?: string;
  standalone?: boolean;
  /** The session resumed its run: re-open its live stream. */
  onResumed?: () => void;
}) {
  const events = useMemo<SessionEventLike[]>(
    () => (items.length && typeof (items[0] as { type?: unknown })?.type === "string" && !(items[0] as { event?: unknown }).event
      ? (items as SessionEventLike[])
      : eventsOfItems(items)),
    [items],
  );
  const summary = useMemo(() => summarizeBrowser(events), [events]);

  const [image, setImage] = useState<{ url: string; width: number; height: number } | null>(null);
  const [frame, setFrame] = useState<FrameInfo | null>(null);
  const [gone, setGone] = useState(false);
  const [control, setControl] = useState<Control>("watching");
  const [fullscreen, setFullscreen] = useState(false);
  const [collapsed, setCollapsed] = useState(false);
  const [error, setError] = useState("");
  const [info, setInfo] = useState("");
  const [shownText, setShownText] = useState("");
  const [reveal, setReveal] = useState(false);
  const resume = useClinicalWrite("message:" + sessionId);
  const resuming = resume.busy;
  const [visible, setVisible] = useState(() => document.visibilityState === "visible");

  const imageRef = useRef<string | null>(null);
  const fetching = useRef(false);
  const misses = useRef(0);
  const sessionRef = useRef(sessionId);
  const controlRef = useRef<Control>("watching");
  controlRef.current = control;
  const typingField = useRef<HTMLInputElement>(null);
  const picture = useRef<HTMLImageElement>(null);
  const pressAt = useRef<{ x: number; y: number; page: { x: number; y: number } } | null>(null);
  const suppressClick = useRef(false);
  const handingBack = useRef(false);
  // A frame may arrive after the view is gone; it then changes nothing.
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const releaseImage = useCallback(() => {
    if (imageRef.current) URL.revokeObjectURL(imageRef.current);
    imageRef.current = null;
    setImage(null);
  }, []);

  const fetchFrame = useCallback(async () => {
    if (fetching.current || !alive.current) return;
    fetching.current = true;
    const session = sessionRef.current;
    try {
      const { blob, headers } = await api.getBinary(`${sessionPath(session)}/browser/frame`);
      if (!alive.current || session !== sessionRef.current) return;
      misses.current = 0;
      const url = URL.createObjectURL(blob);
      const info = frameInfo(headers);
      if (imageRef.current) URL.revokeObjectURL(imageRef.current);
      imageRef.current = url;
      // Frames keep one size; the new picture reports its own once it has loaded.
      setImage((old) => ({ url, width: old?.width ?? 0, height: old?.height ?? 0 }));
      setFrame(info);
      setGone(false);
    } catch (e) {
      if (!alive.current || session !== sessionRef.current) return;
      releaseImage();
      if (isApiError(e) && e.status === 404) {
        misses.current += 1;
        if (misses.current >= 3) setGone(true);
      }
    } finally {
      fetching.current = false;
    }
  }, [releaseImage]);

  const queue = useMemo(
    () =>
      new BrowserInputQueue({
        send: (input: BrowserInput) => api.post(`${sessionPath(sessionRef.current)}/browser/input`, input).then(() => undefined),
        afterEach: () => {
          void fetchFrame();
          setTimeout(() => void fetchFrame(), afterInputRefreshMs);
        },
        onFailure: (e) => setError(serviceMessage(e, "That input did not reach the page.")),
      }),
    [fetchFrame],
  );
  useEffect(() => () => queue.dispose(), [queue]);

  // A new session, address, tab or open state starts from an empty picture.
  useEffect(() => {
    sessionRef.current = sessionId;
    releaseImage();
    setFrame(null);
  }, [sessionId, summary.url, summary.tabIndex, summary.open, releaseImage]);

  useEffect(() => {
    misses.current = 0;
    setGone(false);
  }, [sessionId, summary.generation]);

  useEffect(() => {
    setControl("watching");
    setError("");
    setInfo("");
    setShownText("");
  }, [sessionId]);

  useEffect(() => () => releaseImage(), [releaseImage]);

  useEffect(() => {
    const on = () => setVisible(document.visibilityState === "visible");
    document.addEventListener("visibilitychange", on);
    return () => document.removeEventListener("visibilitychange", on);
  }, []);

  const inControl = control !== "watching";
  const shown = standalone || summary.seen;
  const open = standalone || summary.open || summary.takeover || inControl;
  const polling = shown && visible && open && (!collapsed || inControl) && !gone;

  useEffect(() => {
    if (!polling) return;
    void fetchFrame();
    const timer = setInterval(() => void fetchFrame(), framePollMs);
    return () => clearInterval(timer);
  }, [polling, fetchFrame]);

  const takeOver = useCallback(async (): Promise<boolean> => {
    setError("");
    try {
      const reply = await api.post<{ active?: boolean }>(`${sessionPath(sessionId)}/browser/takeover`, { active: true });
      if (reply?.active !== true) return false;
      queue.failed = false;
      setControl("in_control");
      setFullscreen(true);
      setTimeout(() => typingField.current?.focus(), 0);
      return true;
    } catch (e) {
      if (isApiError(e) && e.status === 404) {
        setError("There is no live browser page for this session any more.");
        setGone(true);
        setControl("watching");
      } else setError(serviceMessage(e, "Could not change who controls the browser."));
      return false;
    }
  }, [queue, sessionId]);

  const handBack = useCallback(async () => {
    if (handingBack.current) return;
    handingBack.current = true;
    setControl("handing_back");
    setError("");
    try {
      await queue.drain();
      if (queue.failed) {
        queue.failed = false;
        setControl("in_control");
        setError("Check the page: an input did not reach it. Continue again after verifying the page.");
        return;
      }
      const reply = await api.post<{ active?: boolean; resumed?: boolean; input_events?: number }>(
        `${sessionPath(sessionId)}/browser/takeover`,
        { active: false },
      );
      setControl("watching");
      setFullscreen(false);
      setShownText("");
      if (reply && reply.input_events !== undefined) setInfo(reply.resumed ? "Quorval is continuing your task." : "Browser control returned to Quorval.");
      if (reply?.resumed) onResumed?.();
    } catch (e) {
      setControl("in_control");
      if (isApiError(e) && e.status === 404) {
        setError("There is no live browser page for this session any more.");
        setGone(true);
        setControl("watching");
      } else setError(serviceMessage(e, "Could not change who controls the browser."));
    } finally {
      handingBack.current = false;
    }
  }, [onResumed, queue, sessionId]);

  // A sign-in the page reports as completed hands control back by itself, once, even though
  // frames keep arriving meanwhile.
  const autoHandBack = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => {
    if (!frame?.authCompleted || controlRef.current !== "in_control" || standalone || autoHandBack.current) return;
    setInfo("Signed in. Quorval is continuing your task…");
    autoHandBack.current = setTimeout(() => {
      autoHandBack.current = null;
      setFullscreen(false);
      if (controlRef.current === "in_control") void handBack();
    }, autoHandBackMs);
  }, [frame, standalone, handBack]);
  useEffect(
    () => () => {
      if (autoHandBack.current) clearTimeout(autoHandBack.current);
    },
    [],
  );

  useEffect(() => {
    if (!fullscreen) return;
    const onKey = (e: globalThis.KeyboardEvent) => {
      if (e.key === "Escape" && controlRef.current === "watching") setFullscreen(false);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [fullscreen]);

  const resumeRestored = async () => {
    setError("");
    const tz = browserTimezone();
    const body = { prompt: continuationMessage(summary.resumeUrl), ...(tz ? { timezone: tz } : {}) };
    // A message to the session like any other: one at a time, and its retry keeps the key.
    const result = await resume.run((key) => api.post(`${sessionPath(sessionId)}/messages`, body, { idempotencyKey: key }), undefined, body);
    if (result.status === "done") onResumed?.();
    else if (result.status === "failed") setError("Could not resume this task. Try again.");
  };

  // The transcript's request carries the reason; a frame only names the kind.
  const activeHelp: HelpRequest | null = summary.help ?? (frame?.userAction ? classifyHelp(frame.userAction, "") : null);
  const helpKind = activeHelp?.kind;

  if (!shown) return null;

  const onKeyDown = (e: KeyboardEvent<HTMLInputElement>) => {
    const action = keyAction(e);
    if (!action) return;
    e.preventDefault();
    if (action.kind === "char") {
      queue.typeChar(action.text);
      setShownText((t) => t + action.text);
      return;
    }
    void queue.send({ kind: "key", key: action.key });
    if (action.key === "Backspace") setShownText((t) => [...t].slice(0, -1).join(""));
    else if (action.key === "Enter" || action.key === "Tab") setShownText("");
  };
  const onPaste = (e: ClipboardEvent<HTMLInputElement>) => {
    e.preventDefault();
    const text = e.clipboardData.getData("text");
    void queue.paste(text);
    setShownText((t) => t + text);
  };
  const pointOf = (e: MouseEvent<HTMLImageElement>) => {
    const el = picture.current!;
    const rect = el.getBoundingClientRect();
    return pagePoint(e.clientX - rect.left, e.clientY - rect.top, { width: rect.width, height: rect.height }, {
      width: image?.width || rect.width,
      height: image?.height || rect.height,
    });
  };

  const title = frame?.title || summary.title;
  const url = frame?.url || summary.url;
  const tabIndex = frame?.tabIndex ?? summary.tabIndex;
  const tabCount = frame?.tabCount ?? summary.tabCount;
  const restoredWaiting = summary.restored && !inControl && !image;

  let placeholder: string | null = null;
  if (!image) {
    if (gone) placeholder = "No live browser page right now.";
    else if (restoredWaiting) placeholder = "Saved browser activity. Continue the task to reopen the application.";
    else if (!standalone && !summary.open && !summary.takeover) placeholder = "The browser page was closed.";
    else placeholder = "Waiting for the first frame…";
  }

  const live = !!image && !gone;
  const showSignIn = live && helpKind === "sign_in";

  return (
    <section className={fullscreen ? "card service-browser fullscreen" : "card service-browser"} aria-label={label}>
      <header className="row spread service-browser-head">
        <div className="row browser-head-info">
          <strong>{label}</strong>
          {live && !inControl && <span className="badge live">live</span>}
          {inControl && <span className="badge">you're in control</span>}
          {tabCount > 1 && (
            <span className="muted small" title={`The view follows the active tab — ${tabCount} tabs are open.`}>
              {`Tab ${tabIndex} of ${tabCount}`}
            </span>
          )}
          {title && <span className="muted small browser-title">{title}</span>}
        </div>
        <div className="row browser-head-actions">
          {!inControl && !restoredWaiting && live && (
            <Button variant="secondary" size="small" onClick={() => void takeOver()}>
              {activeHelp && activeHelp.kind !== "clarification" ? activeHelp.button : "Take over"}
            </Button>
          )}
          {!inControl && (
            <Button variant="ghost" size="small" onClick={() => setCollapsed((c) => !c)}>
              {collapsed ? "Show" : "Hide"}
            </Button>
          )}
          <Button variant="ghost" size="small" onClick={() => setFullscreen((f) => !f)}>
            {fullscreen ? "Exit full screen" : "Show the page full screen"}
          </Button>
        </div>
      </header>
      <p className="muted small browser-address">{url || (open && !gone ? "…" : "No page open")}</p>
      {summary.popupNote && <p className="notice small">{summary.popupNote}</p>}
      {activeHelp && !inControl && (
        <p className="notice small" role="status">
          {activeHelp.kind === "clarification" ? activeHelp.question : activeHelp.instruction}
        </p>
      )}
      {(!collapsed || inControl) && (
        <div className="browser-stage">
          {image ? (
            <img
              ref={picture}
              src={image.url}
              alt={title ? "Live page: " + title : "Live page"}
              className={inControl ? "browser-frame controllable" : "browser-frame"}
              draggable={false}
              onLoad={(e) => {
                const el = e.currentTarget;
                setImage((i) => (i && i.url === el.getAttribute("src") ? { ...i, width: el.naturalWidth, height: el.naturalHeight } : i));
              }}
              onMouseDown={(e) => {
                if (!inControl) return;
                pressAt.current = { x: e.clientX, y: e.clientY, page: pointOf(e) };
              }}
              onMouseUp={(e) => {
                const start = pressAt.current;
                pressAt.current = null;
                if (!inControl || !start) return;
                if (isDrag(start, { x: e.clientX, y: e.clientY })) {
                  suppressClick.current = true;
                  const end = pointOf(e);
                  void queue.send({ kind: "drag", x: start.page.x, y: start.page.y, x2: end.x, y2: end.y });
                }
              }}
              onClick={(e) => {
                if (!inControl) return;
                if (suppressClick.current) {
                  suppressClick.current = false;
                  return;
                }
                const p = pointOf(e);
                const count = clickCount(e.detail);
                void queue.send(count ? { kind: "click", x: p.x, y: p.y, count } : { kind: "click", x: p.x, y: p.y });
                typingField.current?.focus();
              }}
              onWheel={(e) => {
                if (inControl) queue.scroll(e.deltaY);
              }}
            />
          ) : (
            <p className="muted browser-placeholder">{placeholder}</p>
          )}
        </div>
      )}
      {restoredWaiting && !gone && (
        <Button variant="primary" disabled={resuming} onClick={() => void resumeRestored()}>
          Continue task
        </Button>
      )}
      {inControl && (
        <div className="browser-control stack">
          <p>{activeHelp && activeHelp.kind !== "clarification" ? activeHelp.instruction : "You're in control. When you're ready, continue the task and Quorval will resume."}</p>
          <label className="field">
            <span className="sr-only">Typing for the page</span>
            <input
              ref={typingField}
              className="lv-typing-field"
              autoComplete="off"
              spellCheck={false}
              placeholder="Click the page above, then type here — every keystroke goes to the page"
              value={reveal ? shownText : "•".repeat([...shownText].length)}
              onChange={() => undefined}
              onKeyDown={onKeyDown}
              onPaste={onPaste}
            />
          </label>
          <label className="row small">
            <input type="checkbox" checked={reveal} onChange={(e) => setReveal(e.target.checked)} />
            Show what you typed
          </label>
          <p className="muted small">
            Type passwords and codes here, never in chat. This input goes directly to the application and is excluded from the task transcript.
            {reveal && shownText ? " What you type is shown here so you can check it — it clears as soon as you press Enter or Tab." : ""}
          </p>
          <div className="row">
            <Button variant="primary" disabled={control === "handing_back"} onClick={() => void handBack()}>
              Continue task
            </Button>
          </div>
        </div>
      )}
      {showSignIn && (
        <SecureSignIn
          sessionId={sessionId}
          inControl={inControl}
          takeControl={takeOver}
          refreshFrame={() => void fetchFrame()}
        />
      )}
      {summary.downloads.length > 0 && (
        <div className="browser-downloads small">
          <p>{`${plural(summary.downloads.length, "file")} downloaded this session`}</p>
          <ul className="plain-list">
            {summary.downloads.map((d, i) => (
              <li key={i}>
                {d.filename}
                {d.error ? ` — ${d.error}` : ""}
              </li>
            ))}
          </ul>
          <p className="muted">Saved to Quorval's workspace — files aren't opened or shown here.</p>
        </div>
      )}
      {info && (
        <p className="ok-text small" role="status">
          {info}
        </p>
      )}
      {error && (
        <p className="error-text small" role="alert">
          {error}
        </p>
      )}
      <footer className="muted small">Follow the task here as it happens. These live images are not saved.</footer>
    </section>
  );
}

