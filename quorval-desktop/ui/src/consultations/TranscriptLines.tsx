import { memo, useEffect, useMemo, useRef } from "react";
import { VirtualList, type VirtualListHandle } from "../ui/VirtualList";
import { CopyButton } from "../ui/CopyButton";
import { useFindQuery } from "../ui/useFindQuery";
import { speakerLabel, speakerStyle } from "./consultationsApi";

export interface SavedLine {
  id: string;
  transcript: string;
  speaker_id: number | null;
}

/** The lines holding `query` (ignoring case), in order; none for an empty query. */
export function linesMatching(lines: { transcript: string }[], query: string): number[] {
  const q = query.trim().toLowerCase();
  if (!q) return [];
  const out: number[] = [];
  lines.forEach((l, i) => {
    if (l.transcript.toLowerCase().includes(q)) out.push(i);
  });
  return out;
}

const Line = memo(function Line({ line }: { line: SavedLine }) {
  return (
    <>
      <span className="consult-speaker">{speakerLabel(line.speaker_id)}</span>
      <span>{line.transcript}</span>
    </>
  );
});

/** The whole transcript as text, one "Speaker: words" line each. */
export function transcriptText(lines: SavedLine[]): string {
  return lines.map((l) => `${speakerLabel(l.speaker_id)}: ${l.transcript}`).join("\n");
}


/**
 * A saved transcript of any length: only the lines near the view are rendered, so the page's own
 * find cannot see the rest; the transcript's find searches every line and brings each match into
 * view (Ctrl or Cmd+F while the transcript shows, Enter and Shift+Enter between matches).
 */
export function TranscriptLines({ lines }: { lines: SavedLine[] }) {
  const list = useRef<VirtualListHandle>(null);
  const field = useRef<HTMLInputElement>(null);
  const { query, setQuery, searched, current, setCurrent } = useFindQuery();
  const matches = useMemo(() => linesMatching(lines, searched), [lines, searched]);
  const at = matches.length ? Math.min(current, matches.length - 1) : -1;
  const hit = at >= 0 ? matches[at] : -1;
  useEffect(() => {
    if (hit >= 0) list.current?.reveal(hit);
  }, [hit]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      // Only while the transcript is on screen (its tab stays mounted when another one shows).
      if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === "f" && field.current?.offsetParent) {
        e.preventDefault();
        field.current.focus();
        field.current.select();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  return (
    <>
      <div className="row consult-find" role="search">
        <input
          ref={field}
          type="search"
          aria-label="Find in transcript"
          placeholder="Find in transcript…"
          value={query}
          onChange={(e) => setQuery(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter" && matches.length) {
              e.preventDefault();
              setCurrent((c) => (e.shiftKey ? (c - 1 + matches.length) % matches.length : (c + 1) % matches.length));
            } else if (e.key === "Escape") setQuery("");
          }}
        />
        {searched.trim() && (
          <span className="muted small" role="status">
            {matches.length ? `${at + 1} of ${matches.length}` : "No matches"}
          </span>
        )}
        {/* Only the lines near the view are on the page: the copy takes every line. */}
        <CopyButton text={() => transcriptText(lines)} label="Copy transcript" />
      </div>
      <VirtualList
        handle={list}
        label="Transcript lines"
        className="consult-lines"
        count={lines.length}
        estimateSize={28}
        gap={8}
        rowKey={(i) => lines[i].id}
        rowClassName={(i) => `consult-line speaker-${speakerStyle(lines[i].speaker_id)}${i === hit ? " consult-line-match" : ""}`}
        renderRow={(i) => <Line line={lines[i]} />}
        allText={() => transcriptText(lines)}
      />
    </>
  );
}
