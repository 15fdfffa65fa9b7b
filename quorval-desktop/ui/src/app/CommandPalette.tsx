import { useQuery } from "@tanstack/react-query";
import { Fragment, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { useNavigate } from "react-router";
import { api } from "../api/client";
import { featureStateOf, useFeatureCapabilities } from "../state/features";
import { useDebounced } from "../ui/useDebounced";
import {
  filterCommands,
  paletteCommands,
  resultGroups,
  resultPath,
  searchTerms,
  type PaletteCommand,
  type PaletteContext,
  type SearchResult,
} from "./palette";
import { Dialog } from "../ui/Dialog";
import { itemsOf, listState } from "../ui/listState";
import { takePaletteRequest } from "../ui/typeahead";

function Highlight({ text, terms }: { text: string; terms: string[] }): ReactNode {
  if (!terms.length) return text;
  const escaped = terms.map((t) => t.replace(/[.*+?^${}()|[\]\\]/g, "\\$&"));
  const parts = text.split(new RegExp(`(${escaped.join("|")})`, "giu"));
  return parts.map((p, i) => (i % 2 === 1 ? <mark key={i}>{p}</mark> : <Fragment key={i}>{p}</Fragment>));
}

export function CommandPalette({
  open,
  onClose,
  context,
  onShortcuts,
  onTour,
}: {
  open: boolean;
  onClose(): void;
  context: PaletteContext;
  onShortcuts(): void;
  onTour(): void;
}) {
  const navigate = useNavigate();
  const [text, setText] = useState("");
  const [selected, setSelected] = useState(0);
  const input = useRef<HTMLInputElement>(null);
  const caps = useFeatureCapabilities();
  const searchFeature = featureStateOf(caps, "search");

  const searchCaps = useQuery({
    queryKey: ["plavex-search-capabilities"],
    queryFn: () => api.get<{ kinds?: string[] }>("/plavex/search/capabilities"),
    enabled: open && context.plavexEnabled && searchFeature !== "off" && searchFeature !== "wait",
    staleTime: Infinity,
    retry: false,
  });
  const searchAvailable = context.plavexEnabled && searchFeature !== "off" && Array.isArray(searchCaps.data?.kinds);

  const debounced = useDebounced(text.trim(), 220);
  const terms = searchTerms(debounced);
  const search = useQuery({
    queryKey: ["plavex-search", debounced],
    queryFn: () => api.post<{ results?: SearchResult[] }>("/plavex/search", { q: debounced }),
    enabled: open && searchAvailable && terms.length > 0,
    staleTime: 15_000,
    gcTime: 15_000,
    retry: false,
  });

  // Focus in the same update that shows the input: a focus that came later lost the first keys
  // typed after Ctrl+K ("hopper" arrived as "pper").
  useLayoutEffect(() => {
    if (!open) return;
    // What was typed after Ctrl+K before this field was there (the frame or this script still
    // loading) is the palette's.
    setText(takePaletteRequest() ?? "");
    setSelected(0);
    input.current?.focus();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open]);

  const commands = useMemo(() => filterCommands(paletteCommands(context), text), [context, text]);
  const searched = searchAvailable && terms.length > 0;
  const results = searched ? itemsOf(listState(search, (d) => d.results)) : [];
  const grouped = resultGroups
    .map(([kind, heading]) => ({ heading, items: results.filter((r) => r.kind === kind) }))
    .filter((g) => g.items.length);
  const flatResults = grouped.flatMap((g) => g.items);
  const total = commands.length + flatResults.length;

  if (!open) return null;

  const runCommand = (c: PaletteCommand) => {
    onClose();
    if (c.action === "shortcuts") return onShortcuts();
    if (c.action === "tour") onTour();
    if (c.path) navigate(c.path);
  };
  const runResult = (r: SearchResult) => {
    onClose();
    const firstActive = context.bots.find((b) => (b.status ?? "active") === "active")?.id;
    navigate(resultPath(r, debounced, { teachOn: context.teachOn, firstActiveBotId: firstActive }));
  };
  const runIndex = (i: number) => {
    if (i < commands.length) runCommand(commands[i]);
    else if (flatResults[i - commands.length]) runResult(flatResults[i - commands.length]);
  };

  const onKey = (e: React.KeyboardEvent) => {
    if (e.key === "ArrowDown") {
      e.preventDefault();
      setSelected((s) => (total ? (s + 1) % total : 0));
    } else if (e.key === "ArrowUp") {
      e.preventDefault();
      setSelected((s) => (total ? (s - 1 + total) % total : 0));
    } else if (e.key === "Enter") {
      e.preventDefault();
      runIndex(selected);
    } else if (e.key === "Escape") {
      e.preventDefault();
      onClose();
    }
  };

  let status: string | null = null;
  if (searchAvailable && terms.length > 0) {
    if (search.isPending || debounced !== text.trim()) status = "Searching your conversations…";
    else if (search.isError && !search.data) status = "Search is not answering right now. Commands still work.";
    else if (!flatResults.length) status = "No conversations, teammates or skills match.";
  }

  return (
      <Dialog label="Command palette" onClose={onClose} dismissOnOutside className="palette card">
        <input
          ref={input}
          className="palette-input"
          value={text}
          placeholder={searchAvailable ? "Type a command or search conversations…" : "Type a command…"}
          onChange={(e) => {
            setText(e.target.value);
            setSelected(0);
          }}
          onKeyDown={onKey}
        />
        <div className="palette-list" role="listbox" aria-label="Commands and results">
          {commands.length > 0 && flatResults.length > 0 && <p className="palette-heading">Commands</p>}
          {commands.map((c, i) => (
            <button
              key={c.id}
              role="option"
              aria-selected={selected === i}
              className={selected === i ? "palette-item selected" : "palette-item"}
              onMouseEnter={() => setSelected(i)}
              onClick={() => runCommand(c)}
            >
              <span>{c.label}</span>
              {c.hint && <span className="hint">{c.hint}</span>}
            </button>
          ))}
          {grouped.map((g) => (
            <div key={g.heading}>
              <p className="palette-heading">{g.heading}</p>
              {g.items.map((r) => {
                const i = commands.length + flatResults.indexOf(r);
                return (
                  <button
                    key={`${r.kind}:${r.id}`}
                    role="option"
                    aria-selected={selected === i}
                    className={selected === i ? "palette-item selected" : "palette-item"}
                    onMouseEnter={() => setSelected(i)}
                    onClick={() => runResult(r)}
                  >
                    <span>
                      <Highlight text={r.title} terms={terms} />
                    </span>
                    {r.snippet && (
                      <span className="hint">
                        <Highlight text={r.snippet} terms={terms} />
                      </span>
                    )}
                  </button>
                );
              })}
            </div>
          ))}
          {status && (
            <p className="palette-status" role={search.isError ? "alert" : undefined}>
              {status}
              {search.isError && !search.data && (
                <>
                  {" "}
                  <button className="btn ghost small" disabled={search.isFetching} onClick={() => void search.refetch()}>
                    Retry
                  </button>
                </>
              )}
            </p>
          )}
          {total === 0 && !status && <p className="palette-status">No results</p>}
        </div>
      </Dialog>
  );
}
