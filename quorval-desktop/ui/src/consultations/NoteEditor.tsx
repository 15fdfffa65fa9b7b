import { useCallback, useEffect, useRef, useState } from "react";
import { Editor, getSchema } from "@tiptap/core";
import { redoDepth, undoDepth } from "@tiptap/pm/history";
import { onContentClick } from "../ui/safeContent";
import type { Node as DocNode } from "@tiptap/pm/model";
import { noteDocument, noteExtensions, noteText, type NoteFormat } from "./markdown";
import { pastedHtml } from "./pastedHtml";
import { shortcutLabel } from "../ui/format";
import { flushNoteEditors, notePending } from "./noteFlush";
import "./noteEditor.css";

interface Props {
  /** Read only when the editor is created; give the editor a new key to load other text. */
  markdown: string;
  /** Shown in place of the markdown when the text is already markup (cut down to the note's schema). */
  html?: string;
  /** How the note is written back: the format it came in (markdown unless told). */
  format?: NoteFormat;
  editable?: boolean;
  /** Hands every change over at once, for an owner that paces its own saves (a short note). */
  everyChange?: boolean;
  onChange?(markdown: string): void;
  label?: string;
}

type Tool = "bold" | "italic" | "strike" | "h2" | "h3" | "bulletList" | "orderedList";

const tools: { label: string; tool: Tool; text: string }[] = [
  { label: `Bold (${shortcutLabel("B")})`, tool: "bold", text: "B" },
  { label: `Italic (${shortcutLabel("I")})`, tool: "italic", text: "I" },
  { label: "Strikethrough", tool: "strike", text: "S" },
  { label: "Heading", tool: "h2", text: "H2" },
  { label: "Subheading", tool: "h3", text: "H3" },
  { label: "Bullet list", tool: "bulletList", text: "•" },
  { label: "Numbered list", tool: "orderedList", text: "1." },
];

const isActive = (editor: Editor, tool: Tool) =>
  tool === "h2" ? editor.isActive("heading", { level: 2 }) : tool === "h3" ? editor.isActive("heading", { level: 3 }) : editor.isActive(tool);

const apply = (editor: Editor, tool: Tool | "undo" | "redo") => {
  const chain = editor.chain().focus();
  switch (tool) {
    case "bold":
      return chain.toggleBold().run();
    case "italic":
      return chain.toggleItalic().run();
    case "strike":
      return chain.toggleStrike().run();
    case "h2":
      return chain.toggleHeading({ level: 2 }).run();
    case "h3":
      return chain.toggleHeading({ level: 3 }).run();
    case "bulletList":
      return chain.toggleBulletList().run();
    case "orderedList":
      return chain.toggleOrderedList().run();
    case "undo":
      return chain.undo().run();
    case "redo":
      return chain.redo().run();
  }
};

// Writing the note's markdown walks the whole document, so it is not done on every key: the first
// key of a burst is handed over at once (the owner marks the note unsaved), later keys once typing
// pauses, and at least every `flushAtMostMs` while it goes on. Leaving the editor, the page going
// away and the editor closing hand over what is pending, so no typed text is lost.
const pauseMs = 400;
const flushAtMostMs = 2000;

export { flushNoteEditors };

type ToolState = Record<Tool | "undo" | "redo", boolean>;
const sameState = (a: ToolState, b: ToolState) => (Object.keys(a) as (keyof ToolState)[]).every((k) => a[k] === b[k]);
const noState: ToolState = { bold: false, italic: false, strike: false, h2: false, h3: false, bulletList: false, orderedList: false, undo: false, redo: false };

export function NoteEditor({ markdown, html, format = "markdown", editable = false, everyChange = false, onChange, label }: Props) {
  const host = useRef<HTMLDivElement>(null);
  const editor = useRef<Editor | null>(null);
  // The note as it was loaded: while the document is still that one, its text goes back unchanged.
  const loaded = useRef<{ doc: DocNode; text: string } | null>(null);
  const [state, setState] = useState<ToolState>(noState);
  const changed = useRef(onChange);
  changed.current = onChange;
  const pending = useRef<{ timer: ReturnType<typeof setTimeout> | null; since: number; lastFlush: number }>({
    timer: null,
    since: 0,
    lastFlush: -Infinity,
  });

  const flush = useCallback(() => {
    const p = pending.current;
    if (p.timer === null) return;
    clearTimeout(p.timer);
    p.timer = null;
    notePending(flush, false);
    p.lastFlush = performance.now();
    if (editor.current) changed.current?.(noteText(editor.current, loaded.current, format));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // The text is read once, at creation; the owner re-creates the editor to replace it.
  useEffect(() => {
    const refresh = (ed: Editor) => {
      // Read from the history itself: asking the commands whether they could run builds every
      // command of the editor, on every key.
      const next = { ...noState, undo: undoDepth(ed.state) > 0, redo: redoDepth(ed.state) > 0 };
      for (const t of tools) next[t.tool] = isActive(ed, t.tool);
      // Only a change re-renders the toolbar: the caret moves on every key.
      setState((current) => (sameState(current, next) ? current : next));
    };
    const emit = () => {
      const p = pending.current;
      const at = performance.now();
      if (p.timer === null) p.since = at;
      else clearTimeout(p.timer);
      p.timer = setTimeout(flush, Math.min(pauseMs, Math.max(0, p.since + flushAtMostMs - at)));
      notePending(flush, true);
      // After a quiet spell the key goes at once, so the owner shows the note as unsaved at once.
      if (everyChange || at - p.lastFlush >= flushAtMostMs) flush();
    };
    const extensions = noteExtensions();
    const ed = new Editor({
      element: host.current,
      extensions,
      // Read as the browser reads the markup, so the space between two links stays a space.
      content: noteDocument(html !== undefined ? { html } : { markdown }, getSchema(extensions)).toJSON(),
      editable,
      // The page's style rules allow no style element without the page's nonce: the few rules the
      // editor needs are in the note editor's sheet.
      injectCSS: false,
      editorProps: {
        // A word processor's drawn bullets and numbers become lists; a table without a header row
        // takes its first row as header (the note's tables have one).
        transformPastedHTML: pastedHtml,
        attributes: {
          class: "note-content",
          role: "textbox",
          "aria-multiline": "true",
          ...(label ? { "aria-label": label } : {}),
          "aria-readonly": String(!editable),
        },
      },
      onUpdate: () => emit(),
      onTransaction: ({ editor }) => {
        if (editable) refresh(editor);
      },
    });
    editor.current = ed;
    loaded.current = { doc: ed.state.doc, text: markdown };
    return () => {
      flush();
      editor.current = null;
      ed.destroy();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // A pending edit is handed over when the page is hidden or closed.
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
    };
  }, [editable, flush]);

  const run = (tool: Tool | "undo" | "redo") => {
    if (!editor.current) return;
    apply(editor.current, tool);
    // A command is handed over at once, as a key after a quiet spell is.
    flush();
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
              aria-pressed={state[t.tool]}
              className={state[t.tool] ? "active" : ""}
              onMouseDown={(e) => e.preventDefault()}
              onClick={() => run(t.tool)}
            >
              {t.text}
            </button>
          ))}
          <button type="button" title={`Undo (${shortcutLabel("Z")})`} aria-label={`Undo (${shortcutLabel("Z")})`} disabled={!state.undo} onMouseDown={(e) => e.preventDefault()} onClick={() => run("undo")}>
            ↶
          </button>
          <button type="button" title={`Redo (${shortcutLabel("Z", { shift: true })})`} aria-label={`Redo (${shortcutLabel("Z", { shift: true })})`} disabled={!state.redo} onMouseDown={(e) => e.preventDefault()} onClick={() => run("redo")}>
            ↷
          </button>
        </div>
      )}
      <div
        ref={host}
        className="note-surface"
        onBlur={flush}
        onClick={(e) => {
          if (!editable) onContentClick(e);
          else if (e.target === e.currentTarget) editor.current?.commands.focus("end");
        }}
      />
    </div>
  );
}
