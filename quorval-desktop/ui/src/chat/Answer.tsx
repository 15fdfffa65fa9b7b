import { useEffect, useRef, useState } from "react";
import { openLinkExternally } from "../ui/safeContent";
import { sourceLabel, unmatchedCiteText, type Citation, type ShownMessage } from "./chatStream";
import { Markdown } from "./markdown";
import { Dialog } from "../ui/Dialog";

const openDelayMs = 200;
const closeDelayMs = 100;

function CiteChip({ sources }: { sources: Citation[] }) {
  const [open, setOpen] = useState(false);
  const [index, setIndex] = useState(0);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  const later = (next: boolean, ms: number) => {
    clearTimeout(timer.current);
    timer.current = setTimeout(() => setOpen(next), ms);
  };
  const first = sources[0];
  const shown = sources[Math.min(index, sources.length - 1)];
  const more = sources.length - 1;
  return (
    <span className="chat-cite" onMouseEnter={() => later(true, openDelayMs)} onMouseLeave={() => later(false, closeDelayMs)}>
      <button type="button" className="chat-chip" onClick={() => openLinkExternally(first.url)}>
        {sourceLabel(first)}
        {more > 0 && <span className="chat-chip-more">{`+${more}`}</span>}
      </button>
      {open && (
        <span className="card chat-cite-card" role="tooltip">
          <span className="muted small">{shown.domain || shown.name}</span>
          {shown.title && <strong className="chat-cite-title">{shown.title}</strong>}
          {shown.description && <span className="small">{shown.description}</span>}
          {sources.length > 1 && (
            <span className="row chat-cite-nav">
              <button type="button" className="btn ghost small" aria-label="Previous source" onClick={() => setIndex((i) => (i + sources.length - 1) % sources.length)}>
                ‹
              </button>
              <span className="muted small">{`${index + 1}/${sources.length}`}</span>
              <button type="button" className="btn ghost small" aria-label="Next source" onClick={() => setIndex((i) => (i + 1) % sources.length)}>
                ›
              </button>
            </span>
          )}
        </span>
      )}
    </span>
  );
}

export function AnswerBody({ message }: { message: ShownMessage }) {
  const items = message.citations?.items ?? [];
  return (
    <div className="chat-markdown">
      <Markdown
        source={message.content}
        options={{
          renderCite(numbers, key) {
            const sources = numbers.map((n) => items.find((c) => c.id === n)).filter((c): c is Citation => !!c);
            if (!sources.length) return numbers.length ? <span key={key}>{unmatchedCiteText(numbers)}</span> : null;
            return <CiteChip key={key} sources={sources} />;
          },
        }}
      />
    </div>
  );
}

export function SourcesList({ message, onClose }: { message: ShownMessage; onClose(): void }) {
  const items = message.citations?.items ?? [];
  return (
    <Dialog modal={false} label="Sources" onClose={onClose} className="card chat-sources">
      <div className="row spread">
        <div className="stack tight">
          <strong>Sources</strong>
          <span className="muted small">References used to generate this response</span>
        </div>
        <button type="button" className="btn ghost small" aria-label="Close sources" onClick={onClose}>
          ×
        </button>
      </div>
      <ol className="plain-list stack tight">
        {items.map((c) => (
          <li key={c.id}>
            <button type="button" className="chat-source" onClick={() => openLinkExternally(c.url)}>
              <span className="chat-source-number">{c.id}</span>
              <span className="stack tight">
                <strong>{c.title || sourceLabel(c)}</strong>
                {c.domain && <span className="muted small">{c.domain}</span>}
                {c.description && <span className="small">{c.description}</span>}
              </span>
            </button>
          </li>
        ))}
      </ol>
    </Dialog>
  );
}

export function VerificationMark({ message }: { message: ShownMessage }) {
  const status = message.verification?.status;
  if (status === "verified")
    return (
      <span className="badge tone-ok" title="Every checked claim is supported by the cited source text">
        Evidence-checked
      </span>
    );
  if (status === "partial")
    return (
      <span className="badge tone-warn" title="Some claims could not be matched to the cited sources">
        Partially supported
      </span>
    );
  return null;
}
