import { useQuery, useQueryClient } from "@tanstack/react-query";
import { LoadError, ReadError } from "../ui/LoadError";
import { itemsOf, listState } from "../ui/listState";
import { CopyButton } from "../ui/CopyButton";
import { errorMessage, errorSentence } from "../api/errors";
import { useEffect, useRef, useState, type ReactNode } from "react";
import { useNavigate, useParams } from "react-router";
import { useRecordingFlag } from "../state/recording";
import { teamFeatures } from "../state/stores";
import { ThinkingBoard } from "../board";
import { allPatientsQuery } from "../patients";
import { useSessionStore } from "../state/sessionStore";
import {
  consultationKey,
  consultationsApi,
  durationText,
  invalidateConsultations,
  letterTabs,
  normaliseSummary,
  reportKey,
  reportsApi,
  type Consultation,
} from "./consultationsApi";
// The editor is a script of its own: the setup screen on "/scribe" draws none and does not load it.
import { LazyNoteEditor as NoteEditor } from "./LazyNoteEditor";
import { flushNoteEditors } from "./noteFlush";
import { TranscriptLines } from "./TranscriptLines";
import { hasDraftIn, noteDraftKey, noteTarget, useDraftedDocument, useNoteDrafts, type DraftDocument, type DraftedDocument } from "./noteDrafts";
import { LeaveGuard } from "../ui/LeaveGuard";
import { TemplatePicker, type TemplateChoice } from "./TemplatePicker";
import "./consultations.css";
import { formatWhen } from "../ui/format";
import { Tabs } from "../ui/Tabs";
import { useAddressTab } from "../ui/useAddressTab";
import { Button } from "../ui/Button";
import { newWriteKey, underWrite } from "../ui/clinicalWrite";
import { useClinicalWrite } from "../ui/useClinicalWrite";

/** What the screen needs to know of a recording; the recording's own store feeds it. */
export interface RecordingView {
  /** Status "live", "connecting" or "reconnecting". */
  recording: boolean;
  /** The consultation the current or last recording writes to. */
  createdId: string | null;
  /** Final lines transcribed live so far. */
  finalLines: number;
}

export interface ConsultationWorkspaceProps {
  recordingView?: RecordingView;
  /** Replaces the header's controls while recording (timer, meters, "End"). */
  recordingHeader?: ReactNode;
  /** Shown above the tabs while recording, such as a reconnect banner. */
  recordingBanner?: ReactNode;
  /** The live transcript, shown in the Transcript tab while recording. */
  liveTranscript?: ReactNode;
  /** The "Resume" control for a consultation that is open and not recording. */
  resumeControl?: (consultationId: string) => ReactNode;
  /** Called once when the screen opens without a route id while nothing records. */
  onOpenIdle?: () => void;
  /** A failed summary generation, as one line of detail. */
  onSummaryFailed?: (detail: string) => void;
}

// The title and the patient are one record's header: one save of either at a time.
const headerTarget = (id: string) => "consultation-header:" + id;

/** The layout's recording flag, for screens mounted without a recording store. */
function useFlagRecordingView(): RecordingView {
  const recording = useRecordingFlag((s) => s.recording);
  return { recording, createdId: null, finalLines: 0 };
}

function useFlash(ms = 2000): [boolean, () => void] {
  const [on, setOn] = useState(false);
  useEffect(() => {
    if (!on) return;
    const t = setTimeout(() => setOn(false), ms);
    return () => clearTimeout(t);
  }, [on, ms]);
  return [on, () => setOn(true)];
}


const createdText = (iso: string) => formatWhen(iso, "moment");

function TitleField({ consultation }: { consultation: Consultation }) {
  const client = useQueryClient();
  const [editing, setEditing] = useState(false);
  const [draft, setDraft] = useState("");
  // The title being saved, shown until the record answers; a title that failed stays in the field.
  const [sending, setSending] = useState<string | null>(null);
  const write = useClinicalWrite(headerTarget(consultation.id));
  const done = useRef(false);
  const save = async (title: string) => {
    setSending(title);
    const result = await write.run(() => consultationsApi.update(consultation.id, { title }));
    setSending(null);
    if (result.status === "failed") {
      done.current = false;
      setDraft(title);
      setEditing(true);
    }
    if (result.status !== "refused") void invalidateConsultations(client, consultation.id);
  };
  const finish = (keep: boolean) => {
    // Enter and the blur that follows it must save once.
    if (done.current) return;
    done.current = true;
    setEditing(false);
    write.clearError();
    const title = draft.trim();
    if (keep && title && title !== (consultation.title ?? "")) void save(title);
  };
  const failure = write.error ? (
    <p className="error-text small" role="alert">
      {errorSentence("The title was not saved.", write.error)}
    </p>
  ) : null;
  if (editing)
    return (
      <>
        <input
          className="consult-title-input"
          aria-label="Consultation title"
          autoFocus
          value={draft}
          onChange={(e) => setDraft(e.target.value)}
          onBlur={() => finish(true)}
          onKeyDown={(e) => {
            if (e.key === "Enter") finish(true);
            else if (e.key === "Escape") finish(false);
          }}
        />
        {failure}
      </>
    );
  return (
    <h1
      className="display consult-title"
      title="Click to rename"
      aria-busy={write.busy}
      onClick={() => {
        if (write.busy) return;
        done.current = false;
        setDraft(consultation.title ?? "");
        setEditing(true);
      }}
    >
      {sending ?? (consultation.title || "New consultation")}
    </h1>
  );
}

/**
 * The record's patient. Moving through the list (arrow keys on the select change its value) only
 * picks; nothing is re-linked until the change is confirmed.
 */
function PatientChoice({ consultation }: { consultation: Consultation }) {
  const client = useQueryClient();
  const patients = useQuery(allPatientsQuery);
  const write = useClinicalWrite(headerTarget(consultation.id));
  const [picked, setPicked] = useState<string | null>(null);
  const options = itemsOf(listState(patients, (d) => d.items));
  const linked = consultation.patient_id;
  const value = picked ?? linked ?? "";
  const changed = picked !== null && picked !== (linked ?? "");
  const confirm = async () => {
    if (!changed || write.busy) return;
    const result = await write.run(() => consultationsApi.update(consultation.id, { patient_id: picked || null }));
    if (result.status === "refused") return;
    // A failed link keeps the pick on screen with its sentence, so Link patient can go again.
    if (result.status === "done") setPicked(null);
    void invalidateConsultations(client, consultation.id);
  };
  return (
    <>
      <select
        className="consult-patient"
        aria-label="Link, change or clear the patient"
        title="Link, change or clear the patient"
        disabled={write.busy}
        value={value}
        onChange={(e) => {
          write.clearError();
          setPicked(e.target.value);
        }}
        onKeyDown={(e) => {
          if (e.key === "Enter") void confirm();
          else if (e.key === "Escape") setPicked(null);
        }}
      >
        <option value="">No patient linked</option>
        {linked && !options.some((p) => p.id === linked) && <option value={linked}>{consultation.patient_name ?? linked}</option>}
        {options.map((p) => (
          <option key={p.id} value={p.id}>
            {p.full_name}
          </option>
        ))}
      </select>
      {patients.isError && !patients.data && <ReadError read={patients} what="Your patients could not be loaded." inline />}
      {changed && (
        <>
          <button className="btn primary small" disabled={write.busy} aria-busy={write.busy} onClick={() => void confirm()}>
            {write.busy ? "Saving…" : picked ? "Link patient" : "Unlink patient"}
          </button>
          <button className="btn ghost small" disabled={write.busy} onClick={() => { write.clearError(); setPicked(null); }}>
            Keep current
          </button>
        </>
      )}
      {write.error != null && (
        <span className="error-text small" role="alert">
          {errorSentence(picked ? "The patient was not linked." : "The patient was not unlinked.", write.error)}
        </span>
      )}
    </>
  );
}

function TranscriptTab({ id, consultation, live }: { id: string | null; consultation: Consultation | undefined; live?: ReactNode }) {
  const client = useQueryClient();
  const [adding, setAdding] = useState(false);
  const [text, setText] = useState("");
  const write = useClinicalWrite(id ? "transcript:" + id : null);
  const [state, setState] = useState<"idle" | "failed">("idle");
  // The line whose post failed, with its key: it may have been stored before its reply was lost,
  // so Add again sends it with the same key and a keyed service does not store it twice.
  const unsure = useRef<{ line: string; key: string } | null>(null);
  const [saved, flashSaved] = useFlash();
  if (live) return <div className="consult-live">{live}</div>;
  const lines = consultation?.transcripts ?? [];

  const add = async () => {
    if (!id) return;
    const parts = text.split("\n").map((l) => l.trim()).filter(Boolean);
    setState("idle");
    let saved = 0;
    const result = await write.run(async () => {
      for (const line of parts) {
        const key = unsure.current?.line === line ? unsure.current.key : newWriteKey();
        unsure.current = { line, key };
        await consultationsApi.saveTranscript(id, line, null, key);
        unsure.current = null;
        saved++;
      }
    });
    if (result.status === "refused") return;
    if (result.status === "failed") {
      // What went through is on the record: only the rest stays in the form, so Add again posts it once.
      setText(parts.slice(saved).join("\n"));
      setState("failed");
      void invalidateConsultations(client, id);
      return;
    }
    setState("idle");
    void invalidateConsultations(client, id);
    setText("");
    setAdding(false);
    flashSaved();
  };

  return (
    <div className="consult-transcript">
      <div className="row consult-tab-head">
        <div>
          <h2>Consultation transcript</h2>
          <p className="muted small">{lines.length} captured lines</p>
        </div>
        {saved && <span className="ok-text">Saved</span>}
        {id && !adding && (
          <button className="btn small" onClick={() => setAdding(true)}>
            Add manually
          </button>
        )}
      </div>
      {adding && (
        <div className="consult-manual card">
          <textarea
            rows={6}
            aria-label="Transcript text"
            placeholder="Type or paste the consultation transcript here — one statement per line…"
            value={text}
            onChange={(e) => setText(e.target.value)}
          />
          <div className="row consult-manual-actions">
            {write.busy && <span className="muted small">Saving…</span>}
            {state === "failed" && <span className="error-text">Save failed</span>}
            <button className="btn secondary small" onClick={() => { setAdding(false); setState("idle"); }}>
              Cancel
            </button>
            <button className="btn primary small" disabled={!text.trim() || write.busy} aria-busy={write.busy} onClick={() => void add()}>
              Add to transcript
            </button>
          </div>
        </div>
      )}
      {lines.length === 0 ? (
        !adding && (
          <div className="consult-empty">
            <h3>No transcript yet</h3>
            <p className="muted">
              {id ? "Record the consultation, or add the transcript manually." : "Start the consultation to capture the conversation live."}
            </p>
            {id && (
              <button className="link-button" onClick={() => setAdding(true)}>
                Or type / paste transcript manually
              </button>
            )}
          </div>
        )
      ) : (
        <TranscriptLines lines={lines} />
      )}
    </div>
  );
}

function SoapTab(props: {
  text: string;
  recording: boolean;
  canGenerate: boolean;
  generating: boolean;
  /** The last generation failed: said so, with Retry, above whatever text is shown. */
  failure: unknown;
  generate(): void;
}) {
  const { text, recording, canGenerate, generating, generate } = props;
  const failed =
    props.failure != null && !generating ? (
      <div className="load-error card" role="alert">
        <p>{errorSentence(text ? "The SOAP note was not regenerated." : "The SOAP note was not generated.", props.failure)}</p>
        <button className="btn secondary small" disabled={!canGenerate} onClick={generate}>
          Retry
        </button>
      </div>
    ) : null;
  if (text)
    return (
      <div className="consult-doc">
        {failed}
        <div className="row consult-tab-head">
          <div>
            <h2>SOAP note</h2>
            <p className="muted small">Read-only clinical summary</p>
          </div>
          <button className="btn small" title="Regenerate from transcript" disabled={!canGenerate || generating} onClick={generate}>
            {generating ? "Regenerating…" : "Regenerate"}
          </button>
          <CopyButton markdown={() => text} />
        </div>
        <NoteEditor key={text} markdown={text} label="SOAP note" />
      </div>
    );
  return (
    <div className="consult-empty consult-soap-empty">
      {failed}
      <p className="eyebrow">Clinical synthesis</p>
      {recording ? (
        <>
          <h2>SOAP takes shape when the session ends.</h2>
          <p className="muted">Keep the conversation natural. Quorval will structure the clinical record from the completed transcript.</p>
        </>
      ) : (
        <>
          <h2>No clinical summary</h2>
          <p className="muted">Generate the SOAP note from this consultation's transcript.</p>
          <button className="btn primary" disabled={!canGenerate || generating} onClick={generate}>
            {generating ? "Generating…" : "Generate SOAP Note"}
          </button>
        </>
      )}
      <div className="consult-soap-tiles">
        {["Subjective", "Objective", "Assessment", "Plan"].map((name, i) => (
          <div key={name} className="consult-soap-tile">
            <span className="muted small">0{i + 1}</span>
            <strong>{name}</strong>
          </div>
        ))}
      </div>
    </div>
  );
}

function SaveBar({ failed, saving, onCancel, onSave }: { failed: boolean; saving: boolean; onCancel(): void; onSave(): void }) {
  // Cancel throws edits away, so it asks first.
  const [asking, setAsking] = useState(false);
  return (
    <div className="save-bar card consult-save-bar" role="status">
      <span>{asking ? "Discard your changes?" : failed ? "Save failed — try again." : "Unsaved changes"}</span>
      {asking ? (
        <div className="row">
          <button className="btn secondary small" onClick={() => setAsking(false)}>Keep editing</button>
          <button
            className="btn danger small"
            onClick={() => {
              setAsking(false);
              onCancel();
            }}
          >
            Discard
          </button>
        </div>
      ) : (
        <div className="row">
          <button className="btn secondary small" onClick={() => setAsking(true)}>Cancel</button>
          {/* Pressed while a save runs, it sends the text as it then is once that save is done. */}
          <button className="btn primary small" aria-busy={saving} onClick={onSave}>{saving ? "Saving…" : "Save"}</button>
        </div>
      )}
    </div>
  );
}

/** Discarded edits stay at hand for the visit: "Restore changes" puts them back. */
function useDiscarded(doc: DraftedDocument, draftKey: string) {
  const [discarded, setDiscarded] = useState<string | null>(null);
  return {
    discard(after?: () => void) {
      flushNoteEditors();
      setDiscarded(useNoteDrafts.getState().drafts[draftKey] ?? doc.text);
      doc.cancel();
      after?.();
    },
    bar:
      discarded !== null && !doc.dirty ? (
        <div className="save-bar card consult-save-bar" role="status">
          <span>Changes discarded.</span>
          <div className="row">
            <button
              className="btn secondary small"
              onClick={() => {
                doc.restore(discarded);
                setDiscarded(null);
              }}
            >
              Restore changes
            </button>
          </div>
        </div>
      ) : null,
  };
}

function NotesTab({ id, consultation, canGenerate }: { id: string | null; consultation: Consultation | undefined; canGenerate: boolean }) {
  const client = useQueryClient();
  const userId = useSessionStore((s) => s.user?.id);
  // As stored: the editor shows stray markup as its markdown, and a note left as it was saves back
  // byte for byte.
  const stored = consultation?.free_form_text ?? "";
  const [saved, flashSaved] = useFlash();
  const doc = useDraftedDocument({
    draftKey: noteDraftKey(userId, id ?? "", "notes"),
    stored,
    send: (value) => underWrite(noteTarget(noteDraftKey(userId, id ?? "", "notes")), () => consultationsApi.update(id!, { free_form_text: value.trim() ? value.trim() : null })),
    onSaved: () => {
      flashSaved();
      void invalidateConsultations(client, id);
    },
  });
  const discarded = useDiscarded(doc, noteDraftKey(userId, id ?? "", "notes"));

  const regenerate = useClinicalWrite(id ? "note-generate:" + id : null);
  const regenerateNotes = async () => {
    if (!id) return;
    const result = await regenerate.run(() => consultationsApi.generateNote(id, "free_form"));
    if (result.status !== "done") return;
    doc.replace(normaliseSummary(result.value?.text ?? ""));
    void invalidateConsultations(client, id);
  };

  if (!id)
    return (
      <div className="consult-empty">
        <h2>No clinical notes</h2>
        <p className="muted">Start a session to begin taking notes.</p>
      </div>
    );
  return (
    <div className="consult-doc">
      <div className="row consult-tab-head">
        <div>
          <h2>Clinical notes</h2>
          <p className="muted small">{doc.dirty ? "Unsaved changes" : "Free-form notes"}</p>
        </div>
        {saved && <span className="ok-text">Saved</span>}
        <button
          className="btn small"
          title="Generate from transcript (replaces your edits)"
          disabled={!canGenerate || doc.saving || regenerate.busy}
          aria-busy={regenerate.busy}
          onClick={() => void regenerateNotes()}
        >
          {regenerate.busy ? "Generating…" : "Regenerate"}
        </button>
        <CopyButton markdown={() => doc.text} />
      </div>
      {regenerate.error != null && (
        <p className="error-text small" role="alert">
          {errorSentence("The notes were not regenerated; your text is as it was.", regenerate.error)}
        </p>
      )}
      {/* Read-only while the notes are generated: the reply replaces the text, so nothing typed meanwhile would survive it. */}
      <NoteEditor
        key={`${id}:${doc.version}:${regenerate.busy ? "generating" : "editing"}`}
        markdown={doc.text}
        editable={!regenerate.busy}
        label="Clinical notes"
        onChange={(md) => doc.edit(md, doc.version)}
      />
      {doc.dirty && <SaveBar failed={doc.failed} saving={doc.saving} onCancel={() => discarded.discard()} onSave={doc.save} />}
      {discarded.bar}
    </div>
  );
}

function LetterTab({ reportId, consultationId, onDeleted }: { reportId: string; consultationId: string; onDeleted(): void }) {
  const client = useQueryClient();
  const userId = useSessionStore((s) => s.user?.id);
  const letter = useQuery({ queryKey: reportKey(reportId), queryFn: () => reportsApi.get(reportId) });
  const stored = letter.data?.content ?? "";
  const [confirming, setConfirming] = useState(false);
  const [saved, flashSaved] = useFlash();
  const doc = useDraftedDocument({
    draftKey: noteDraftKey(userId, consultationId, `letter:${reportId}`),
    stored,
    send: (content) => underWrite(noteTarget(noteDraftKey(userId, consultationId, `letter:${reportId}`)), () => reportsApi.update(reportId, content)),
    onSaved: () => {
      flashSaved();
      void client.invalidateQueries({ queryKey: reportKey(reportId) });
    },
  });
  const discarded = useDiscarded(doc, noteDraftKey(userId, consultationId, `letter:${reportId}`));
  const remove = useClinicalWrite("letter:" + reportId);
  const removeLetter = async () => {
    const result = await remove.run(() => reportsApi.remove(reportId));
    if (result.status !== "done") return;
    useNoteDrafts.getState().drop(noteDraftKey(userId, consultationId, `letter:${reportId}`));
    void invalidateConsultations(client, consultationId);
    onDeleted();
  };

  if (!letter.data) return <div className="loading"><span className="spinner" /></div>;
  return (
    <div className="consult-doc">
      <div className="row consult-tab-head">
        <div>
          <h2>{letter.data.title}</h2>
          <p className="muted small">{doc.dirty ? "Unsaved changes" : "Editable document"}</p>
        </div>
        {saved && <span className="ok-text">Saved</span>}
        <CopyButton markdown={() => (doc.dirty ? doc.text : letter.data.content)} />
        {confirming ? (
          <>
            <button className="btn danger small" disabled={remove.busy} aria-busy={remove.busy} onClick={() => void removeLetter()}>
              {remove.busy ? "Deleting…" : "Confirm delete"}
            </button>
            <button className="btn secondary small" disabled={remove.busy} onClick={() => { remove.clearError(); setConfirming(false); }}>Cancel</button>
          </>
        ) : (
          <button className="btn ghost small" title="Delete document" aria-label="Delete document" onClick={() => setConfirming(true)}>
            🗑
          </button>
        )}
      </div>
      {remove.error != null && (
        <p className="error-text small" role="alert">
          {errorSentence("The document was not deleted.", remove.error)}
        </p>
      )}
      <NoteEditor key={`${reportId}:${doc.version}`} markdown={doc.text} editable label={letter.data.title} onChange={(md) => doc.edit(md, doc.version)} />
      {doc.dirty && (
        <SaveBar
          failed={doc.failed}
          saving={doc.saving}
          onCancel={() => discarded.discard(() => void letter.refetch())}
          onSave={doc.save}
        />
      )}
      {discarded.bar}
    </div>
  );
}

type TabId = "transcript" | "board" | "soap" | "notes" | `letter:${string}` | "pending";

export function ConsultationWorkspace(props: ConsultationWorkspaceProps) {
  const { id: routeId } = useParams();
  const navigate = useNavigate();
  const client = useQueryClient();
  const fallbackView = useFlagRecordingView();
  const view = props.recordingView ?? fallbackView;
  const recording = view.recording;
  const id = routeId ?? view.createdId ?? null;
  const user = useSessionStore((s) => s.user);
  const boards = teamFeatures(user).isEnabled("boards");

  const query = useQuery({
    queryKey: consultationKey(id ?? ""),
    queryFn: () => consultationsApi.get(id!),
    enabled: !!id && !recording,
    // The service writes the summary after a recording ends; watch for it.
    refetchInterval: (q) => (q.state.data && !q.state.data.clinical_summary_text ? 4000 : false),
  });
  const consultation = id ? query.data : undefined;
  const draftDocs: DraftDocument[] | undefined = consultation && ["notes", ...(consultation.reports ?? []).map((r) => `letter:${r.id}` as const)];
  const unsaved = useNoteDrafts((s) => !!id && hasDraftIn(s.drafts, user?.id, id, draftDocs));

  const [tab, setTab] = useAddressTab<TabId>(routeId ? "soap" : "transcript", !!routeId);
  // A result lands on the record it was asked for only: each carries its consultation's id.
  const [generatedFor, setGenerated] = useState<{ id: string; text: string } | null>(null);
  const [picking, setPicking] = useState(false);
  const [pendingFor, setPending] = useState<{ id: string; name: string } | null>(null);
  const [letterFailure, setLetterFailure] = useState<{ template: TemplateChoice; error: unknown } | null>(null);
  const [notesMountedFor, setNotesMountedFor] = useState<string | null>(null);

  const generated = generatedFor && generatedFor.id === id ? generatedFor.text : null;
  const pending = pendingFor && pendingFor.id === id ? pendingFor.name : null;
  const openedIdle = useRef(!routeId && !recording);
  useEffect(() => {
    if (openedIdle.current) props.onOpenIdle?.();
    // Only the opening counts, not later renders.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const savedLines = consultation?.transcripts?.length ?? 0;
  const canGenerate = !!id && (savedLines > 0 || view.finalLines > 0);
  const summary = useClinicalWrite(id ? "summary:" + id : null);
  // The failure belongs to the record it was asked for, like the summary itself.
  const [summaryFailure, setSummaryFailure] = useState<{ id: string; error: unknown } | null>(null);
  const generateSummary = async () => {
    if (!id) return;
    const target = id;
    setSummaryFailure(null);
    const result = await summary.run(() => consultationsApi.generateNote(target, "summary"));
    if (result.status === "done") {
      setGenerated({ id: target, text: result.value?.text ?? "" });
      void invalidateConsultations(client, target);
    } else if (result.status === "failed") {
      setSummaryFailure({ id: target, error: result.error });
      props.onSummaryFailed?.(errorMessage(result.error, "Could not generate the note."));
    }
  };

  // The record on screen now, for a letter whose reply comes after another record was opened.
  const shownId = useRef(id);
  shownId.current = id;
  const letterWrite = useClinicalWrite(id ? "letter-create:" + id : null);
  const createLetter = async (t: TemplateChoice) => {
    if (!id) return;
    const target = id;
    const body = { template_id: t.id, consultation_id: target };
    setPicking(false);
    setPending({ id: target, name: t.name });
    setLetterFailure(null);
    setTab("pending");
    const stillHere = () => shownId.current === target;
    // The key stays for a Retry of the same template: a letter whose reply was lost is not made twice.
    const result = await letterWrite.run((key) => reportsApi.create(t.id, target, key), undefined, body);
    setPending((p) => (p && p.id === target ? null : p));
    if (result.status === "done") {
      client.setQueryData(reportKey(result.value.id), result.value);
      void invalidateConsultations(client, target);
      if (stillHere()) setTab(`letter:${result.value.id}`);
      return;
    }
    if (result.status === "failed" && stillHere()) setLetterFailure({ template: t, error: result.error });
    if (stillHere()) setTab((current) => (current === "pending" ? "soap" : current));
  };

  if (routeId && !consultation && query.isError)
    return (
      <section className="consult-page">
        <LoadError what="This consultation could not be loaded." error={query.error} retrying={query.isFetching} onRetry={() => void query.refetch()} />
      </section>
    );
  if (routeId && !consultation) return <div className="loading consult-loading"><span className="spinner" aria-label="Loading consultation" /></div>;

  const letters = letterTabs(consultation?.reports ?? []);
  const transcriptCount = consultation ? savedLines : view.finalLines;
  const summaryText = generated ?? consultation?.clinical_summary_text ?? "";
  const tabs: { id: TabId; label: string; count?: number }[] = [
    { id: "transcript", label: "Transcript", count: transcriptCount > 0 ? transcriptCount : undefined },
    ...(boards ? [{ id: "board" as TabId, label: "Thinking Board" }] : []),
    { id: "soap", label: "SOAP" },
    { id: "notes", label: "Notes" },
    ...letters.map((r) => ({ id: `letter:${r.id}` as TabId, label: r.title })),
    ...(pending ? [{ id: "pending" as TabId, label: `Generating ${pending}…` }] : []),
  ];
  const shown = tabs.some((t) => t.id === tab) ? tab : "soap";
  // The notes are mounted when their tab is first shown and then kept while hidden, so a long note is
  // not parsed for a visit that never looks at it and its unsaved edits survive switching tabs.
  if (shown === "notes" && notesMountedFor !== (id ?? "")) setNotesMountedFor(id ?? "");

  return (
    <section className="consult-workspace">
      <LeaveGuard
        when={unsaved}
        stays={(next) => !!id && next.pathname === `/consultations/${encodeURIComponent(id)}`}
        detail="Your edits are not saved to the record yet. A draft stays on this computer until you save it or close Quorval."
      />
      {recording && props.recordingHeader ? (
        <div className="consult-header">{props.recordingHeader}</div>
      ) : (
        <header className="consult-header">
          <button className="btn ghost small" title="Back to consultations" aria-label="Back to consultations" onClick={() => navigate("/consultations")}>
            ←
          </button>
          <div className="consult-header-main">
            <p className="eyebrow">Clinical record</p>
            {consultation ? <TitleField consultation={consultation} /> : <h1 className="display consult-title">New consultation</h1>}
            {consultation && (
              <div className="row consult-header-sub">
                <PatientChoice consultation={consultation} />
                <span className="muted">·</span>
                <span className="muted small">{createdText(consultation.created_at)}</span>
              </div>
            )}
          </div>
          {consultation && (
            <div className="consult-figures">
              <div className="stat"><span className="muted small">Duration</span><strong>{durationText(consultation.total_audio_seconds)}</strong></div>
              <div className="stat"><span className="muted small">Transcript</span><strong>{savedLines} lines</strong></div>
              <div className="stat"><span className="muted small">Documents</span><strong>{consultation.reports?.length ?? 0}</strong></div>
            </div>
          )}
          {consultation && props.resumeControl?.(consultation.id)}
        </header>
      )}
      {recording && props.recordingBanner}
      {letterFailure && (
        <div className="load-error card" role="alert">
          <p>{errorSentence(`The letter “${letterFailure.template.name}” was not created.`, letterFailure.error)}</p>
          <div className="row">
            <button className="btn secondary small" disabled={!!pending} onClick={() => void createLetter(letterFailure.template)}>
              Retry
            </button>
            <button className="btn ghost small" onClick={() => setLetterFailure(null)}>
              Dismiss
            </button>
          </div>
        </div>
      )}
      <div className="consult-tabs">
        <Tabs
          label="Consultation"
          className="consult-tab-list"
          value={shown}
          onChange={(t) => setTab(t, "push")}
          items={tabs.map((t) => ({
            id: t.id,
            disabled: t.id === "pending",
            label: (
              <>
                {t.label}
                {t.count !== undefined && <span className="consult-tab-count">{t.count}</span>}
              </>
            ),
          }))}
        />
        <Button
          size="small"
          className="consult-create"
          disabled={!!pending || !id}
          title={id ? undefined : "Start the consultation to create documents"}
          onClick={() => setPicking(true)}
        >
          Create
        </Button>
      </div>
      <div className="consult-panel" role="tabpanel" hidden={shown !== "transcript"}>
        <TranscriptTab id={id} consultation={consultation} live={recording || !routeId ? props.liveTranscript : undefined} />
      </div>
      {shown === "board" && (
        <div className="consult-panel" role="tabpanel">
          <ThinkingBoard consultationId={id} />
        </div>
      )}
      {shown === "soap" && (
        <div className="consult-panel" role="tabpanel">
          <SoapTab
            text={summaryText}
            recording={recording}
            canGenerate={canGenerate}
            generating={summary.busy}
            failure={summaryFailure && summaryFailure.id === id ? summaryFailure.error : null}
            generate={() => void generateSummary()}
          />
        </div>
      )}
      <div className="consult-panel" role="tabpanel" hidden={shown !== "notes"}>
        {notesMountedFor === (id ?? "") && <NotesTab key={id ?? ""} id={id} consultation={consultation} canGenerate={canGenerate} />}
      </div>
      {shown.startsWith("letter:") && id && (
        <div className="consult-panel" role="tabpanel">
          <LetterTab key={shown} reportId={shown.slice("letter:".length)} consultationId={id} onDeleted={() => setTab("soap")} />
        </div>
      )}
      {shown === "pending" && (
        <div className="consult-panel" role="tabpanel">
          <div className="loading"><span className="spinner" /></div>
        </div>
      )}
      {picking && <TemplatePicker onPick={(t) => void createLetter(t)} onClose={() => setPicking(false)} />}
    </section>
  );
}
