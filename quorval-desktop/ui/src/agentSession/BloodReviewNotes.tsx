import { formatRecordTime } from "../ui/format";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useEffect, useState } from "react";
import { api } from "../api/client";
import { ApiError } from "../api/errors";
import { LazyNoteEditor, flushNoteEditors } from "../consultations";
import { useClinicalWrite, usePendingEdit } from "../ui/useClinicalWrite";
import { noteBadge, noteSource } from "./bloodReviewRules";
import { type Json, enc, str, list, type SessionAction, Dialog } from "./bloodReviewParts";
import { unsavedNotes } from "./unsavedNotes";
import { ReadError } from "../ui/LoadError";
import { itemsOf, listState } from "../ui/listState";

export function NoteGeneration({
  base,
  locked,
  lockTitle,
  notes,
  onGenerated,
  onOpen,
}: {
  base: string;
  locked: boolean;
  lockTitle?: string;
  notes: SessionAction[];
  onGenerated(): void;
  onOpen(noteId: string): void;
}) {
  const types = useQuery({
    queryKey: ["plavex-note-types", base],
    queryFn: async () => list((await api.get<Json>(`${base}/scribe-note-types`)).note_types),
    retry: false,
  });
  const [chosen, setChosen] = useState<string | null>(null);
  const write = useClinicalWrite(`note-generate:${base}`);
  const busy = write.busy;
  const [message, setMessage] = useState<{ text: string; failed: boolean } | null>(null);
  const noteType = chosen ?? str(types.data?.[0]?.key);
  const generate = async () => {
    setMessage(null);
    const body = { note_type: noteType };
    // A retry after a lost reply carries the same key: the note is written once.
    const result = await write.run((key) => api.post(`${base}/scribe-notes`, body, { idempotencyKey: key }), undefined, body);
    if (result.status === "failed") setMessage({ text: "Note generation failed.", failed: true });
    if (result.status !== "done") return;
    setMessage({ text: "Note generated — open it to review and approve.", failed: false });
    onGenerated();
  };
  return (
    <div className="stack tight">
      {types.isError && !types.data ? (
        <ReadError read={types} what="The note types could not be loaded." />
      ) : types.isSuccess && types.data.length === 0 ? (
        <p className="small muted">No note types</p>
      ) : (
        <div className="row gap">
          <select aria-label="Note type" value={noteType} onChange={(e) => setChosen(e.target.value)}>
            {itemsOf(listState(types)).map((t) => (
              <option key={str(t.key)} value={str(t.key)}>
                {str(t.title, str(t.key))}
              </option>
            ))}
          </select>
          <button type="button" className="btn secondary small" disabled={locked || busy || !noteType} title={lockTitle} onClick={() => void generate()}>
            {busy ? "Generating…" : "Generate"}
          </button>
        </div>
      )}
      {busy && <p className="small muted">The EHR is writing the note… this takes a few seconds.</p>}
      {message && <p className={message.failed ? "error-text small" : "small"}>{message.text}</p>}
      {notes.map((n) => (
        <NoteRow key={n.id} base={base} action={n} onOpen={onOpen} />
      ))}
    </div>
  );
}

function NoteRow({ base, action, onOpen }: { base: string; action: SessionAction; onOpen(noteId: string): void }) {
  const id = str(action.payload.output_id);
  const note = useQuery({
    queryKey: ["plavex-scribe-note", base, id],
    queryFn: () => api.get<Json>(`${base}/scribe-notes/${enc(id)}`),
    retry: false,
    enabled: !!id,
  });
  if (note.isError && note.error instanceof ApiError && note.error.status === 404) return null;
  return (
    <div className="row gap small br-row">
      <span className="grow">
        {/* The note's title, and its type's key only when it has no title: never the key beside it. */}
        {[str(action.payload.title, str(action.payload.note_type)), formatRecordTime(action.created_at)].filter(Boolean).join(" · ")}
      </span>
      {note.data && <span className="badge">{noteBadge(note.data)}</span>}
      <button type="button" className="btn ghost small" aria-label={`View note ${str(action.payload.title, str(action.payload.note_type))}`} onClick={() => onOpen(id)}>
        View
      </button>
    </div>
  );
}

export function NoteEditor({ base, noteId, onChanged, onClose }: { base: string; noteId: string; onChanged(): void; onClose(): void }) {
  const queryClient = useQueryClient();
  const key = ["plavex-scribe-note", base, noteId];
  const record = base + "|" + noteId;
  const note = useQuery({ queryKey: key, queryFn: () => api.get<Json>(`${base}/scribe-notes/${enc(noteId)}`), retry: false });
  const [draft, setDraft] = useState<string | null>(() => unsavedNotes.get(record) ?? null);
  const [error, setError] = useState<string | null>(null);
  // Approving and deleting the note are writes to the same record: one at a time, so a delete cannot
  // cross an approval in flight, nor go twice.
  const approval = useClinicalWrite(`scribe-note:${record}`);
  const removal = useClinicalWrite(`scribe-note:${record}`);
  const [deleting, setDeleting] = useState<"idle" | "confirm" | "busy">("idle");
  const approving = approval.busy && deleting !== "busy";
  // Saves go one at a time, the latest text last; the text stays pending until the service took it.
  const { edit: pending, state: save } = usePendingEdit(async (content) => {
    try {
      const saved = await api.patch<Json>(`${base}/scribe-notes/${enc(noteId)}`, { content });
      queryClient.setQueryData(key, saved);
      if (unsavedNotes.get(record) === content) unsavedNotes.delete(record);
      setError(null);
    } catch (e) {
      setError("The edit was not saved.");
      throw e;
    }
  });

  useEffect(() => {
    const kept = unsavedNotes.get(record);
    if (kept !== undefined) pending.edit(kept);
    // Unsaved text is saved when the editor closes; a failed save leaves it kept for the note.
    return () => {
      // Keys the text editor has not handed over yet come first.
      flushNoteEditors();
      pending.dispose();
      if (pending.unsaved !== null) void pending.flush();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  if (note.isPending) return <Dialog title="Note" onClose={onClose}><p className="small muted">Loading…</p></Dialog>;
  if (note.isError) return <Dialog title="Note" onClose={onClose}><p className="error-text small">Failed to load note.</p></Dialog>;
  const n = note.data;
  const shared = !!n.shared_with_patient_at;
  const validated = n.validation_status === "validated";
  const content = draft ?? str(n.content);

  const edit = (text: string) => {
    setDraft(text);
    unsavedNotes.set(record, text);
    pending.edit(text);
  };

  // The approval goes out only once the service holds the text on screen.
  const approve = async () => {
    setError(null);
    const result = await approval.run(async () => {
      flushNoteEditors();
      if (!(await pending.flush())) throw new Error("unsaved");
      return api.post<Json>(`${base}/scribe-notes/${enc(noteId)}/approve`);
    });
    if (result.status === "done") {
      queryClient.setQueryData(key, result.value);
      onChanged();
    } else if (result.status === "failed") {
      setError(pending.unsaved !== null ? "The edit was not saved, so the note was not approved." : "The note could not be approved.");
    }
  };

  const remove = async () => {
    if (deleting === "idle") return setDeleting("confirm");
    if (removal.busy) return;
    setDeleting("busy");
    const result = await removal.run(() => api.delete(`${base}/scribe-notes/${enc(noteId)}`));
    if (result.status === "done") {
      pending.discard();
      unsavedNotes.delete(record);
      // Its row stays listed from the cached note until a read says it is gone.
      void queryClient.invalidateQueries({ queryKey: key });
      onChanged();
      onClose();
      return;
    }
    if (result.status === "failed") setError("The note could not be deleted.");
    setDeleting("idle");
  };

  return (
    <Dialog title={str(n.title, "Note")} onClose={onClose}>
      <div className="row gap small">
        <span className="badge">{noteBadge(n)}</span>
        {save && <span className="muted">{save}</span>}
      </div>
      {/* The text is read when the note is opened; later replies of the service do not replace it.
          Each change goes to the pending save at once, so it is sent 1200 ms after the last key. */}
      <LazyNoteEditor key={record} {...noteSource(content)} editable={!shared} everyChange label="Note text" onChange={edit} />
      {error && <p className="error-text small">{error}</p>}
      <div className="row gap">
        <button type="button" className="btn primary small" disabled={shared || validated || approval.busy} onClick={() => void approve()}>
          {shared ? "Shared" : validated ? "Approved" : approving ? "Approving…" : "Approve for sharing"}
        </button>
        <button type="button" className="btn secondary small" disabled={shared || removal.busy} aria-busy={deleting === "busy"} onClick={() => void remove()}>
          {shared ? "Shared — locked" : deleting === "busy" ? "Deleting…" : deleting === "confirm" ? "Confirm delete?" : "Delete"}
        </button>
      </div>
    </Dialog>
  );
}
