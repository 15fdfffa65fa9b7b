import { useCallback, useEffect, useRef, useState } from "react";
import { sanitizeHtml, onContentClick } from "../ui/safeContent";
import { normaliseSummary } from "./consultationsApi";
import { htmlToMarkdown, markdownToHtml } from "./markdown";
import { shortcutLabel } from "../ui/format";

interface Props {
  /** Read only when the editor is created; give the editor a new key to load other text. */
  markdown: string;
  editable?: boolean;
  onChange?(markdown: string): void;
  label?: string;
}

type Command = "bold" | "italic" | "strikeThrough" | "insertUnorderedList" | "insertOrderedList";

const tools: { label: string; command: Command | "h2" | "h3"; text: string }[] = [
  { label: `Bold (${shortcutLabel("B")})`, command: "bold", text: "B" },
  { label: `Italic (${shortcutLabel("I")})`, command: "italic", text: "I" },
  { label: "Strikethrough", command: "strikeThrough", text: "S" },
  { label: "Heading", command: "h2", text: "H2" },
  { label: "Subheading", command: "h3", text: "H3" },
  { label: "Bullet list", command: "insertUnorderedList", text: "•" },
  { label: "Numbered list", command: "insertOrderedList", text: "1." },
];

function blockTag(): string | null {
  let node = document.getSelection()?.anchorNode ?? null;
  while (node && node.nodeType !== Node.ELEMENT_NODE) node = node.parentNode;
  const block = (node as HTMLElement | null)?.closest?.("h1,h2,h3,h4,h5,h6,p,div,li");
  return block ? block.tagName.toLowerCase() : null;
}

const queryState = (c: string) => {
  try {
    return document.queryCommandState?.(c) ?? false;
  } catch {
    return false;
  }
};
const queryEnabled = (c: string) => {
  try {
    return document.queryCommandEnabled?.(c) ?? false;
  } catch {
    return false;
  }
};

// Turning the editor's HTML back into markdown walks the whole note, so it is not done on every key:
// the first key of a burst is handed over at once (the owner marks the note unsaved), later keys
// once typing pauses, and at least every `flushAtMostMs` while it goes on. Leaving the editor, the
// page going away and the editor closing hand over what is pending, so no typed text is lost.
const pauseMs = 400;
const flushAtMostMs = 2000;

// Every editor with keys not yet handed over, so a save reads what was typed (a Save activated
// without the editor losing the focus first, by a script or assistive technology, included).
const pendingEditors = new Set<() => void>();

/** Hands every editor's pending keys to its owner now. */
export function flushNoteEditors(): void {
  for (const flush of [...pendingEditors]) flush();
}

const sameFlags = (a: Record<string, boolean>, b: Record<string, boolean>) => {
  const keys = new Set([...Object.keys(a), ...Object.keys(b)]);
  for (const k of keys) if (!!a[k] !== !!b[k]) return false;
  return true;
};

export function NoteEditor({ markdown, editable = false, onChange, label }: Props) {
  const area = useRef<HTMLDivElement>(null);
  const [active, setActive] = useState<Record<string, boolean>>({});
  const [history, setHistory] = useState({ undo: false, redo: false });
  const changed = useRef(onChange);
  changed.current = onChange;
  const pending = useRef<{ timer: ReturnType<typeof setTimeout> | null; since: number; lastFlush: number; el: HTMLDivElement | null }>({
    timer: null,
    since: 0,
    lastFlush: -Infinity,
    el: null,
  });

  useEffect(() => {
    if (area.current) area.current.innerHTML = sanitizeHtml(markdownToHtml(normaliseSummary(markdown)));
    // The text is read once, at creation; the owner re-creates the editor to replace it.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const refresh = useCallback(() => {
    if (!editable) return;
    const sel = document.getSelection();
    if (!sel || !area.current?.contains(sel.anchorNode)) return;
    const tag = blockTag();
    const next = {
      bold: queryState("bold"),
      italic: queryState("italic"),
      strikeThrough: queryState("strikeThrough"),
      insertUnorderedList: queryState("insertUnorderedList"),
      insertOrderedList: queryState("insertOrderedList"),
      h2: tag === "h2",
      h3: tag === "h3",
    };
    // Only a change re-renders the toolbar: the caret moves on every key.
    setActive((current) => (sameFlags(current, next) ? current : next));
    const undo = queryEnabled("undo");
    const redo = queryEnabled("redo");
    setHistory((current) => (current.undo === undo && current.redo === redo ? current : { undo, redo }));
  }, [editable]);

  useEffect(() => {
    if (!editable) return;
    document.addEventListener("selectionchange", refresh);
    return () => document.removeEventListener("selectionchange", refresh);
  }, [editable, refresh]);

  const flush = useCallback(() => {
    const p = pending.current;
    if (p.timer === null) return;
    clearTimeout(p.timer);
    p.timer = null;
    pendingEditors.delete(flush);
    p.lastFlush = performance.now();
    // When the editor closes its element is already detached, but still holds the text.
    const el = area.current ?? p.el;
    if (el) changed.current?.(htmlToMarkdown(el.innerHTML));
  }, []);

  // A pending edit is handed over when the page is hidden or closed and when the editor goes.
  useEffect(() => {
    if (!editable) return;
    const onHide = () => {
      if (document.visibilityState === "hidden") flush();
    };
    window.addEventListener("pagehide", flush);
    document.addEventListener("visibilitychange", onHide);
    return () => {
      window.removeEventListener("pagehide", flush);
      document.removeEventListener("visibilitychange", onHide);
      flush();
    };
  }, [editable, flush]);

  const emit = (now = false) => {
    const p = pending.current;
    const at = performance.now();
    p.el = area.current;
    if (p.timer === null) p.since = at;
    else clearTimeout(p.timer);
    p.timer = setTimeout(flush, Math.min(pauseMs, Math.max(0, p.since + flushAtMostMs - at)));
    pendingEditors.add(flush);
    // After a quiet spell the key goes at once, so the owner shows the note as unsaved at once.
    if (now || at - p.lastFlush >= flushAtMostMs) flush();
    refresh();
  };

  const run = (command: string) => {
    area.current?.focus();
    if (command === "h2" || command === "h3") {
      document.execCommand("formatBlock", false, blockTag() === command ? "p" : command);
    } else {
      document.execCommand(command);
    }
    emit(true);
  };

  return (
    <div className={`note-editor${editable ? " editable" : ""}`}>
      {editable && (
        <div className="note-toolbar" role="toolbar" aria-label="Formatting">
          {tools.map((t) => (
            <button
              key={t.label}
              type="button"
              title={t.label}
              // A glyph that reads as a word is part of the name, so a person who says what they
              // see ("H2") reaches the button by voice.
              aria-label={t.text.length > 1 ? `${t.label}, ${t.text}` : t.label}
              aria-pressed={!!active[t.command]}
              className={active[t.command] ? "active" : ""}
              onMouseDown={(e) => e.preventDefault()}
              onClick={() => run(t.command)}
            >
              {t.text}
            </button>
          ))}
          <button type="button" title={`Undo (${shortcutLabel("Z")})`} aria-label={`Undo (${shortcutLabel("Z")})`} disabled={!history.undo} onMouseDown={(e) => e.preventDefault()} onClick={() => run("undo")}>
            ↶
          </button>
          <button type="button" title={`Redo (${shortcutLabel("Z", { shift: true })})`} aria-label={`Redo (${shortcutLabel("Z", { shift: true })})`} disabled={!history.redo} onMouseDown={(e) => e.preventDefault()} onClick={() => run("redo")}>
            ↷
          </button>
        </div>
      )}
      <div
        className="note-surface"
        onClick={(e) => {
          if (editable && e.target === e.currentTarget) area.current?.focus();
        }}
      >
        <div
          ref={area}
          className="note-content"
          role="textbox"
          aria-multiline="true"
          aria-label={label}
          aria-readonly={!editable}
          contentEditable={editable}
          suppressContentEditableWarning
          onInput={() => emit()}
          onBlur={flush}
          onClick={editable ? undefined : onContentClick}
        />
      </div>
    </div>
  );
}
