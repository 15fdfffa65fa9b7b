import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useEffect, useRef, useState, type CSSProperties } from "react";
import { createPortal } from "react-dom";
import { platform } from "../platform/platform";
import { errorSentence } from "../api/errors";
import { LoadError } from "../ui/LoadError";
import { runClinicalWrite } from "../ui/clinicalWrite";
import { useClinicalWrite } from "../ui/useClinicalWrite";
import { boardAutoSyncStore } from "./boardAutoSyncStore";
import {
  boardKey,
  boardSections,
  itemCount,
  parseCitations,
  popoverPlacement,
  sectionOf,
  thinkingBoardApi,
  withoutItem,
  type Board,
  type BoardSource,
} from "./thinkingBoardApi";
import "./board.css";

const open = (url: string) => void platform().openExternal(url).catch(() => undefined);

function SourceChip({ sources, extra }: { sources: BoardSource[]; extra: number }) {
  const chip = useRef<HTMLButtonElement>(null);
  const [place, setPlace] = useState<CSSProperties | null>(null);
  const closing = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const enter = () => {
    clearTimeout(closing.current);
    if (place || !chip.current) return;
    const r = chip.current.getBoundingClientRect();
    setPlace(popoverPlacement(r, { width: window.innerWidth, height: window.innerHeight }));
  };
  const leave = () => {
    clearTimeout(closing.current);
    closing.current = setTimeout(() => setPlace(null), 160);
  };
  useEffect(() => () => clearTimeout(closing.current), []);
  return (
    <>
      <button
        ref={chip}
        className="board-chip"
        title={sources.map((s) => s.title).join(" · ")}
        onClick={() => open(sources[0].url)}
        onMouseEnter={enter}
        onMouseLeave={leave}
      >
        {sources[0].domain}
        {extra > 0 && <span>+{extra}</span>}
      </button>
      {place &&
        createPortal(
        <div className="board-sources-pop card" style={{ ...place, position: "fixed" }} onMouseEnter={enter} onMouseLeave={leave} role="list" aria-label="Sources">
          {sources.map((s) => (
            <button key={s.id} role="listitem" className="board-source" onClick={() => open(s.url)}>
              <span className="muted small">[{s.id}] {s.domain || s.name}</span>
              <strong>{s.title}</strong>
              <span className="muted small">{s.snippet || s.description}</span>
            </button>
          ))}
        </div>,
          document.body,
        )}
    </>
  );
}

function ItemText({ content, sources }: { content: string; sources: BoardSource[] }) {
  return (
    <span className="board-item-text">
      {parseCitations(content, sources).map((p, i) =>
        p.kind === "text" ? (
          <span key={i}>{p.text}</span>
        ) : p.kind === "missing" ? (
          <span key={i} className="board-missing" title="Source not available">
            {p.ids.length === 1 ? `Source ${p.ids[0]}` : `Sources ${p.ids.join(",")}`}
          </span>
        ) : (
          <SourceChip key={i} sources={p.sources} extra={p.extra} />
        ),
      )}
    </span>
  );
}

export function ThinkingBoard({ consultationId }: { consultationId: string | null }) {
  if (!consultationId)
    return (
      <div className="board-empty">
        <h2>No insights yet</h2>
        <p className="muted">
          The Thinking Board fills with live clinical insights — safety flags, differentials, suggested questions — once the
          consultation starts.
        </p>
      </div>
    );
  return <BoardView id={consultationId} />;
}

function BoardView({ id }: { id: string }) {
  const client = useQueryClient();
  const key = boardKey(id);
  const board = useQuery({ queryKey: key, queryFn: () => thinkingBoardApi.get(id) });
  const autoSync = boardAutoSyncStore((s) => s.enabled);
  const setAutoSync = boardAutoSyncStore((s) => s.setEnabled);
  const [sourcesOpen, setSourcesOpen] = useState(true);
  // One generation of each kind at a time; a dismiss holds its item, so a second press sends nothing.
  const sync = useClinicalWrite("board-sync:" + id);
  const treatment = useClinicalWrite("board-treatment:" + id);
  const [dismissFailure, setDismissFailure] = useState<unknown>(null);
  const [syncFailure, setSyncFailure] = useState<unknown>(null);
  const [treatmentFailure, setTreatmentFailure] = useState<unknown>(null);
  const runSync = async () => {
    setSyncFailure(null);
    const result = await sync.run(() => thinkingBoardApi.sync(id));
    if (result.status === "done") client.setQueryData(key, result.value);
    else if (result.status === "failed") setSyncFailure(result.error);
  };
  const runTreatment = async () => {
    setTreatmentFailure(null);
    const result = await treatment.run(() => thinkingBoardApi.generateTreatment(id));
    if (result.status === "done") client.setQueryData(key, result.value);
    else if (result.status === "failed") setTreatmentFailure(result.error);
  };
  const dismiss = async (itemId: string) => {
    setDismissFailure(null);
    const previous = client.getQueryData<Board>(key);
    let shown: Board | undefined;
    const result = await runClinicalWrite("board-item:" + id + ":" + itemId, () => {
      // Read back what the cache holds: it shares structure, so it is not the object handed in.
      if (previous) shown = client.setQueryData<Board>(key, withoutItem(previous, itemId));
      return thinkingBoardApi.dismiss(id, itemId);
    });
    if (result.status === "failed") {
      // The item goes back where it was, unless the board was read again meanwhile.
      if (previous) client.setQueryData<Board>(key, (now) => (now === shown ? previous : now));
      setDismissFailure(result.error);
    }
  };
  if (board.isPending) return <div className="loading"><span className="spinner" aria-label="Loading board" /></div>;
  // A failed load is never an empty board: generating on top of it would hide that nothing was read.
  if (board.isError && !board.data)
    return <LoadError what="The Thinking Board could not be loaded." error={board.error} retrying={board.isFetching} onRetry={() => void board.refetch()} />;
  const data = board.data;
  const total = itemCount(data);
  const treatmentSection = sectionOf(data, "treatment");
  const failedWrites = [
    syncFailure != null && errorSentence("The insights could not be generated.", syncFailure),
    treatmentFailure != null && errorSentence("Treatment options could not be found.", treatmentFailure),
    dismissFailure != null && errorSentence("The insight could not be dismissed, so it stays on the board.", dismissFailure),
  ].filter((line): line is string => !!line);
  return (
    <div className="board">
      <div className="row board-head">
        <h2>
          Thinking Board{total > 0 && <span className="muted"> · {total} insights</span>}
        </h2>
        <label className="board-auto" title={autoSync ? "Auto-sync on: the board refreshes while recording" : "Auto-sync off"}>
          <input type="checkbox" checked={autoSync} onChange={(e) => setAutoSync(e.target.checked)} />
          Auto-sync
        </label>
        <button className="btn small" disabled={sync.busy} aria-busy={sync.busy} onClick={() => void runSync()}>
          {sync.busy ? "Syncing…" : total === 0 ? "Generate" : "Refresh"}
        </button>
      </div>
      {/* A write that failed says so: the board as drawn is the last one the service answered. */}
      {failedWrites.map((line) => (
        <p key={line} className="error-box" role="alert">
          {line}
        </p>
      ))}
      {total === 0 && !sync.busy && (
        <div className="board-empty">
          <h3>No insights yet</h3>
          <p className="muted">Generate AI clinical insights from the consultation transcript and summary.</p>
          <button className="btn primary" onClick={() => void runSync()}>Generate insights</button>
        </div>
      )}
      <div className="board-sections">
        {boardSections.map(({ key: k, label }) => {
          const section = sectionOf(data, k);
          const pulsing = sync.busy || (k === "treatment" && treatment.busy);
          return (
            <section key={k} className={`board-section card${pulsing ? " pulsing" : ""}`} aria-label={label}>
              <div className="row board-section-head">
                <h3>
                  {label} <span className="muted">({section.items.length})</span>
                </h3>
                {k === "treatment" && (
                  <button className="btn small" disabled={treatment.busy} aria-busy={treatment.busy} onClick={() => void runTreatment()}>
                    {treatment.busy ? "Searching…" : section.items.length ? "Regenerate" : "Generate"}
                  </button>
                )}
              </div>
              {section.items.length === 0 ? (
                k === "treatment" ? (
                  <div className="muted small">
                    <p className="eyebrow">Manual · on-demand</p>
                    <p>Nothing here until you ask</p>
                    <p>Searches trusted guideline sources and cites the evidence.</p>
                  </div>
                ) : (
                  <p className="muted small">No items yet</p>
                )
              ) : (
                <ul className="plain-list">
                  {section.items.map((item) => (
                    <li key={item.id} className="board-item">
                      <ItemText content={item.content} sources={section.sources} />
                      <button className="btn ghost small" onClick={() => void dismiss(item.id)}>
                        Dismiss
                      </button>
                    </li>
                  ))}
                </ul>
              )}
            </section>
          );
        })}
      </div>
      {treatmentSection.sources.length > 0 && (
        <details className="board-guidelines" open={sourcesOpen} onToggle={(e) => setSourcesOpen(e.currentTarget.open)}>
          <summary>
            Guidelines sources <span className="muted">(Trusted sources · {treatmentSection.sources.length})</span>
          </summary>
          {treatmentSection.sources.map((s) => (
            <button key={s.id} className="board-source" onClick={() => open(s.url)}>
              <span className="muted small">[{s.id}] {s.domain}</span>
              <strong>{s.title}</strong>
              <span className="muted small">{s.snippet}</span>
            </button>
          ))}
        </details>
      )}
    </div>
  );
}
