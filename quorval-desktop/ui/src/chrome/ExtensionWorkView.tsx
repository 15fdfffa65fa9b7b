import { useCallback, useEffect, useRef, useState } from "react";
import { invokeCommand, isDesktopRuntime, listenEvent } from "../platform/desktop";
import { desktopErrorText } from "./chromeConnection";
import {
  addressLine,
  dataUrlToBlob,
  frameNote,
  judgePreview,
  pageLayout,
  parseActivity,
  previewCaption,
  previewGate,
  targetChanged,
  workHeadline,
  type ExtensionActivity,
  type PagePreview,
} from "./preview";
import "./chrome.css";
import { formatWhen } from "../ui/format";
import { Button } from "../ui/Button";

export const previewRefreshMs = 2000;

function LayoutPicture({ preview, natural }: { preview: PagePreview; natural: boolean }) {
  const layout = pageLayout(preview);
  const label = "Page layout of " + (preview.title || "the task tab") + "; not a screenshot";
  return (
    <div className={natural ? "page-layout-frame natural" : "page-layout-frame"}>
      <div
        className="page-layout"
        role="img"
        aria-label={label}
        style={{ width: layout.width, height: layout.height, aspectRatio: `${layout.width} / ${layout.height}` }}
      >
        {layout.elements.map((e, i) => (
          <div
            key={i}
            className={e.kind === "text" ? "chrome-layout-el text" : "chrome-layout-el box"}
            data-kind={e.kind}
            style={{ left: e.rect.x, top: e.rect.y, width: e.rect.width, height: e.rect.height }}
          >
            {e.text}
          </div>
        ))}
      </div>
    </div>
  );
}

/** A live view of the tab the extension works in for one session. */
export function ExtensionWorkView({ sessionId, running }: { sessionId: string; running: boolean }) {
  const desktop = isDesktopRuntime();
  const [activity, setActivity] = useState<ExtensionActivity | null>(null);
  const [preview, setPreview] = useState<PagePreview | null>(null);
  const [imageUrl, setImageUrl] = useState<string | null>(null);
  const [notice, setNotice] = useState("");
  const [natural, setNatural] = useState(false);

  const sessionRef = useRef(sessionId);
  const activityRef = useRef<ExtensionActivity | null>(null);
  const inFlight = useRef(false);
  const pending = useRef(false);
  const generation = useRef(0);
  const imageRef = useRef<string | null>(null);

  const replaceImage = useCallback((next: string | null) => {
    if (imageRef.current) URL.revokeObjectURL(imageRef.current);
    imageRef.current = next;
    setImageUrl(next);
  }, []);

  const dropPreview = useCallback(() => {
    generation.current += 1;
    setPreview(null);
    replaceImage(null);
  }, [replaceImage]);

  const fetchOnce = useCallback(async () => {
    const phase = activityRef.current?.phase;
    if (!isDesktopRuntime() || document.visibilityState !== "visible" || phase === "error" || phase === "disconnected") return;
    const wait = previewGate.reserve(Date.now());
    if (wait > 0) await new Promise((r) => setTimeout(r, wait));
    const mine = ++generation.current;
    const session = sessionRef.current;
    try {
      const reply = await invokeCommand("chrome_extension_preview", { sessionId: session });
      if (mine !== generation.current || session !== sessionRef.current) return;
      const verdict = judgePreview(reply, session, activityRef.current);
      if (verdict.kind === "ignore") return;
      if (verdict.kind === "refuse") {
        setNotice(verdict.message);
        setPreview(null);
        replaceImage(null);
        return;
      }
      setNotice("");
      setPreview(verdict.preview);
      replaceImage(verdict.preview.kind === "screenshot" ? URL.createObjectURL(dataUrlToBlob(verdict.preview.image_data_url!)) : null);
    } catch (e) {
      if (mine !== generation.current || session !== sessionRef.current) return;
      setNotice(desktopErrorText(e, "The page preview is unavailable."));
      setPreview(null);
      replaceImage(null);
    }
  }, [replaceImage]);

  const requestPreview = useCallback(() => {
    if (inFlight.current) {
      pending.current = true;
      return;
    }
    inFlight.current = true;
    void (async () => {
      try {
        do {
          pending.current = false;
          await fetchOnce();
        } while (pending.current);
      } finally {
        inFlight.current = false;
      }
    })();
  }, [fetchOnce]);

  // A new session starts the view afresh.
  useEffect(() => {
    sessionRef.current = sessionId;
    activityRef.current = null;
    setActivity(null);
    setNotice("");
    dropPreview();
  }, [sessionId, dropPreview]);

  useEffect(() => () => replaceImage(null), [replaceImage]);

  useEffect(() => {
    if (!desktop) return;
    let unlisten: (() => void) | undefined;
    let gone = false;
    listenEvent("chrome-extension-activity", (e) => {
      const next = parseActivity(e.payload);
      if (!next || next.session_id !== sessionRef.current) return;
      const previous = activityRef.current;
      activityRef.current = next;
      setActivity(next);
      if (targetChanged(previous, next)) dropPreview();
      if (next.phase === "disconnected") {
        dropPreview();
        setNotice("Chrome disconnected. Reconnect to continue viewing this task.");
      } else if (next.phase === "error") {
        dropPreview();
        setNotice("The page changed or could not be read. Waiting for a fresh observation.");
      } else if (next.phase === "ready") {
        setNotice("");
        requestPreview();
      } else if (next.phase === "working") setNotice("");
    })
      .then((u) => (gone ? u() : (unlisten = u)))
      .catch(() => undefined);
    return () => {
      gone = true;
      unlisten?.();
    };
  }, [desktop, dropPreview, requestPreview]);

  useEffect(() => {
    if (!desktop) return;
    requestPreview();
    const onVisible = () => {
      if (document.visibilityState === "visible") requestPreview();
    };
    document.addEventListener("visibilitychange", onVisible);
    const timer = running ? setInterval(requestPreview, previewRefreshMs) : undefined;
    return () => {
      clearInterval(timer);
      document.removeEventListener("visibilitychange", onVisible);
    };
  }, [desktop, running, sessionId, requestPreview]);

  const headline =
    running && activity?.phase === "working" ? workHeadline(activity.method) : preview ? "Latest page view" : "Waiting for browser activity";
  const address = addressLine(preview?.url ?? activity?.url);
  const captured = preview?.captured_at ? new Date(preview.captured_at) : null;

  return (
    <section className="card extension-work-view" aria-label="Chrome tab">
      <header className="row spread">
        <div className="stack tight">
          <strong>{headline}</strong>
          <span className="muted small address-line">{address}</span>
        </div>
        <div className="row">
          {preview && (
            <Button variant="ghost" size="small" onClick={() => setNatural((n) => !n)}>
              {natural ? "Fit to panel" : "Actual size"}
            </Button>
          )}
          <Button variant="ghost" size="small" disabled={!desktop} onClick={requestPreview}>
            Refresh
          </Button>
        </div>
      </header>
      {notice && (
        <p className="notice small" role="status">
          {notice}
        </p>
      )}
      {!preview && (
        <p className="muted preview-placeholder">
          {desktop ? "The view will follow the tab Quorval reads or updates." : "Open this task in Quorval desktop to see your Chrome tab."}
        </p>
      )}
      {preview?.kind === "screenshot" && imageUrl && (
        <div className={natural ? "preview-shot natural" : "preview-shot"}>
          <img src={imageUrl} alt={preview.title ? "Screenshot of " + preview.title : "Screenshot of the task tab"} />
        </div>
      )}
      {preview?.kind === "dom_preview" && (
        <>
          <LayoutPicture preview={preview} natural={natural} />
          <p className="muted small">
            {"An illustration of the visible page text and controls, not a screenshot. " + frameNote(preview)}
          </p>
          {(preview.limitations ?? []).map((l, i) => (
            <p key={i} className="muted small">
              {l}
            </p>
          ))}
        </>
      )}
      {preview && <p className="small preview-caption">{previewCaption(preview)}</p>}
      <footer className="muted small">
        {captured && !Number.isNaN(captured.getTime()) ? `Captured ${formatWhen(captured, "time")}. ` : ""}
        Shown only here; not saved to the conversation.
      </footer>
    </section>
  );
}
