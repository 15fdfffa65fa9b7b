import { useEffect, useRef, useState } from "react";
import { pageStore } from "../ui/stores";
import { runClinicalWrite } from "../ui/clinicalWrite";
import { flushNoteEditors } from "./noteFlush";

// Unsaved text of the notes and letters being edited, per user, consultation and document. Kept in
// the window's session storage: it outlives leaving the screen and a reload of the page, and goes
// with the window, so a clinical draft never lingers on the disk after Quorval closes.
const storageKey = "quorval:note-drafts";

export type DraftDocument = "notes" | `letter:${string}`;

/** One draft's key: who wrote it, in which consultation, in which document. */
/** The write target of a drafted document: the autosave and the screen's own saves share it. */
export const noteTarget = (draftKey: string) => "note:" + draftKey;

export function noteDraftKey(userId: string | null | undefined, consultationId: string, doc: DraftDocument): string {
  return JSON.stringify([userId ?? "", consultationId, doc]);
}

/**
 * Whether this user has an unsaved draft in this consultation; with `docs`, only in those documents
 * (a draft of a letter deleted meanwhile holds nothing anyone can save).
 */
export function hasDraftIn(
  drafts: Record<string, string>,
  userId: string | null | undefined,
  consultationId: string,
  docs?: DraftDocument[],
): boolean {
  if (docs) return docs.some((doc) => drafts[noteDraftKey(userId, consultationId, doc)] !== undefined);
  const prefix = JSON.stringify([userId ?? "", consultationId]).slice(0, -1) + ",";
  return Object.keys(drafts).some((k) => k.startsWith(prefix));
}

/** Whether this user has an unsaved draft in any consultation. */
export function hasAnyDraft(drafts: Record<string, string>, userId: string | null | undefined): boolean {
  const prefix = JSON.stringify([userId ?? ""]).slice(0, -1) + ",";
  return Object.keys(drafts).some((k) => k.startsWith(prefix));
}

function readStored(): Record<string, string> {
  try {
    const parsed: unknown = JSON.parse(sessionStorage.getItem(storageKey) ?? "{}");
    if (!parsed || typeof parsed !== "object" || Array.isArray(parsed)) return {};
    return Object.fromEntries(Object.entries(parsed).filter((e): e is [string, string] => typeof e[1] === "string"));
  } catch {
    return {};
  }
}

function writeStored(drafts: Record<string, string>): void {
  try {
    sessionStorage.setItem(storageKey, JSON.stringify(drafts));
  } catch {
    // A full or refused storage keeps the draft for this page only.
  }
}

interface NoteDraftsState {
  drafts: Record<string, string>;
  put(key: string, text: string): void;
  drop(key: string): void;
}

// Each draft is keyed by its clinician (and kept in the tab's storage): the next clinician reads
// none of another's, and the same one signing in again finds theirs.
export const useNoteDrafts = pageStore<NoteDraftsState>((set, get) => ({
  drafts: readStored(),
  put(key, text) {
    const drafts = { ...get().drafts, [key]: text };
    writeStored(drafts);
    set({ drafts });
  },
  drop(key) {
    if (!(key in get().drafts)) return;
    const drafts = { ...get().drafts };
    delete drafts[key];
    writeStored(drafts);
    set({ drafts });
  },
}));

export interface DraftedDocument {
  /** What the editor holds: the draft, else the stored text. */
  text: string;
  /** Changes whenever the editor must be re-created with `text`. */
  version: number;
  dirty: boolean;
  saving: boolean;
  failed: boolean;
  /**
   * The editor's text. With `forVersion`, only while the editor that wrote it is still the current
   * one: an editor closing after Cancel or a regenerated note hands over its last keys too late.
   */
  edit(markdown: string, forVersion?: number): void;
  /** Back to the stored text; the draft goes. */
  cancel(): void;
  /** Puts discarded edits back as the draft (an undone Cancel). */
  restore(markdown: string): void;
  /** Replaces the editor's text from outside (a regenerated note), dropping any draft. */
  replace(markdown: string): void;
  save(): void;
}

/**
 * The editing state of one note or letter: edits are kept as a draft until they are saved, and one
 * save runs at a time. A Save pressed while one is running sends the text as it then is once the
 * running one has finished, so two quick presses never send the same edit twice.
 */
export function useDraftedDocument(options: {
  draftKey: string;
  stored: string;
  send(text: string): Promise<unknown>;
  onSaved(): void;
}): DraftedDocument {
  const { draftKey, stored } = options;
  const draft = useNoteDrafts((s) => s.drafts[draftKey]);
  const { put, drop } = useNoteDrafts.getState();
  const [base, setBase] = useState(stored);
  const [version, setVersion] = useState(0);
  const currentVersion = useRef(version);
  currentVersion.current = version;
  const [saving, setSaving] = useState(false);
  const [failed, setFailed] = useState(false);
  const latest = useRef(options);
  latest.current = options;
  const flight = useRef<{ running: boolean; next: string | null }>({ running: false, next: null });
  const text = draft ?? base;

  useEffect(() => {
    // A newer stored text replaces the editor's, never unsaved edits.
    if (useNoteDrafts.getState().drafts[draftKey] !== undefined) return;
    setBase(stored);
    setVersion((v) => v + 1);
  }, [stored, draftKey]);

  const run = (value: string) => {
    flight.current.running = true;
    setSaving(true);
    const saved = () => {
      const next = flight.current.next;
      flight.current.next = null;
      if (next !== null && next !== value) return run(next);
      flight.current.running = false;
      setSaving(false);
      setFailed(false);
      setBase(value);
      // Only what was sent is saved: an edit made while it ran stays a draft.
      if (useNoteDrafts.getState().drafts[draftKey] === value) drop(draftKey);
      latest.current.onSaved();
    };
    const failed = () => {
      flight.current = { running: false, next: null };
      setSaving(false);
      setFailed(true);
    };
    // Another editor of this record was saving: nothing was sent, the edit stays a draft to save.
    const refused = () => {
      flight.current = { running: false, next: null };
      setSaving(false);
    };
    // Through the write primitive, so no other editor of the same record on the page saves at once.
    void runClinicalWrite(noteTarget(draftKey), () => latest.current.send(value)).then((result) =>
      result.status === "done" ? saved() : result.status === "failed" ? failed() : refused(),
    );
  };

  return {
    text,
    version,
    dirty: draft !== undefined,
    saving,
    failed,
    edit(markdown, forVersion) {
      if (forVersion !== undefined && forVersion !== currentVersion.current) return;
      put(draftKey, markdown);
    },
    cancel() {
      drop(draftKey);
      setFailed(false);
      setBase(stored);
      setVersion((v) => v + 1);
    },
    restore(markdown) {
      put(draftKey, markdown);
      setFailed(false);
      setVersion((v) => v + 1);
    },
    replace(markdown) {
      drop(draftKey);
      setFailed(false);
      setBase(markdown);
      setVersion((v) => v + 1);
    },
    save() {
      flushNoteEditors();
      const value = useNoteDrafts.getState().drafts[draftKey] ?? text;
      if (flight.current.running) flight.current.next = value;
      else run(value);
    },
  };
}
