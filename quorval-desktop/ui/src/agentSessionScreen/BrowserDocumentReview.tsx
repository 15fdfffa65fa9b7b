import { useEffect, useRef, useState } from "react";
import { api } from "../api/client";
import { ApiError } from "../api/errors";
import { StepUpConfirm, type TranscriptItem } from "../agentSession";
import { useClinicalWrite } from "../ui/useClinicalWrite";
import "./sessionScreen.css";

export interface DocumentTemplate {
  id: string;
  name: string;
  version: number | string;
}

export interface DocumentIndex {
  run_ids: string[];
  templates: DocumentTemplate[];
  can_publish: boolean;
  synthetic?: boolean;
}

export interface DocumentDraft {
  id?: string;
  status?: string;
  letter?: string;
  template?: DocumentTemplate | null;
  referral?: { identity?: { name?: string; patient_id?: string; dob?: string; encounter_id?: string }; text?: string } | null;
  plan?: { text?: string } | null;
  metrics?: { draft_hash?: string; draft_revision?: number; clinician_edited?: boolean } | null;
  warnings?: string[] | null;
  requires_revalidation?: boolean;
  message?: string;
}

export const letterLimit = 14000;
export const templateNameLimit = 120;
export const templateInstructionsLimit = 4000;
const enc = encodeURIComponent;

/** Why the edited letter cannot be confirmed, or null when it can. */
export function letterProblem(text: string): string | null {
  if (!text.trim()) return "Enter text before confirming.";
  if (Array.from(text).length > letterLimit) return `Keep the draft within ${letterLimit} characters.`;
  return null;
}

/** The run the latest "browser_document_ready" event names, if any. */
export function announcedRun(items: TranscriptItem[]): string | null {
  for (let i = items.length - 1; i >= 0; i--) {
    const item = items[i];
    if (item.kind === "event" && item.event.type === "browser_document_ready" && typeof item.event.run_id === "string" && item.event.run_id)
      return item.event.run_id;
  }
  return null;
}

function parseIndex(raw: unknown): DocumentIndex {
  const r = (raw ?? {}) as Record<string, unknown>;
  return {
    run_ids: Array.isArray(r.run_ids) ? r.run_ids.filter((x): x is string => typeof x === "string") : [],
    templates: Array.isArray(r.templates) ? (r.templates as DocumentTemplate[]).filter((t) => t && typeof t.id === "string") : [],
    can_publish: r.can_publish === true,
    synthetic: r.synthetic === true,
  };
}

/** "Draft from browser tabs": a letter prepared from captured pages, edited, reviewed and inserted as an EHR draft. */
export function BrowserDocumentReview({
  sessionId,
  items,
  running,
  onResumed,
}: {
  sessionId: string;
  items: TranscriptItem[];
  running: boolean;
  /** The sources were checked again: the session's stream picks the task up. */
  onResumed(): void;
}) {
  const base = `/harness/sessions/${enc(sessionId)}/browser-documents`;
  const named = announcedRun(items);
  const [open, setOpen] = useState(named !== null);
  const [index, setIndex] = useState<DocumentIndex | null>(null);
  const [runId, setRunId] = useState<string | null>(null);
  const [draft, setDraft] = useState<DocumentDraft | null>(null);
  const [templateId, setTemplateId] = useState<string>("");
  const [edit, setEdit] = useState<string | null>(null);
  // The hash of the draft an edit began from: the save is checked against it, so a newer draft
  // that came in meanwhile is never overwritten unseen.
  const [editBase, setEditBase] = useState<string | null>(null);
  const [reviewed, setReviewed] = useState(false);
  const [stepUp, setStepUp] = useState(false);
  // One write at a time for this task's drafts, wherever it is drawn.
  const write = useClinicalWrite(`browser-document:${sessionId}`);
  const busy = write.busy;
  const [line, setLine] = useState("");
  const [publishing, setPublishing] = useState(false);
  const [tplName, setTplName] = useState("");
  const [tplText, setTplText] = useState("");
  const readSeq = useRef(0);
  const shownRun = useRef<string | null>(null);

  useEffect(() => {
    if (named) setOpen(true);
  }, [named]);

  const readDraft = async (id: string, failText = "Could not load the saved draft.") => {
    const mine = ++readSeq.current;
    try {
      const next = await api.get<DocumentDraft>(`${base}/${enc(id)}`);
      if (mine !== readSeq.current) return null;
      // A read of the draft being edited keeps the edit (its save is checked against the draft it
      // began from); another draft drops it, as it belongs to the one left.
      if (shownRun.current !== id) {
        setEdit(null);
        setEditBase(null);
      }
      shownRun.current = id;
      setRunId(id);
      setDraft(next);
      setReviewed(false);
      if (next.template?.id) setTemplateId(next.template.id);
      return next;
    } catch {
      if (mine === readSeq.current) setLine(failText);
      return null;
    }
  };

  useEffect(() => {
    if (!open) return;
    let gone = false;
    api.get(base).then(
      (raw) => {
        if (gone) return;
        const next = parseIndex(raw);
        setIndex(next);
        setTemplateId((t) => t || next.templates[0]?.id || "");
        const target = named && next.run_ids.includes(named) ? named : next.run_ids[next.run_ids.length - 1];
        if (target) void readDraft(target);
      },
      () => undefined,
    );
    return () => {
      gone = true;
    };
    // The index is read again when the task announces another draft.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open, base, named]);

  if (!open)
    return (
      <button type="button" className="btn ghost small" onClick={() => setOpen(true)}>
        Draft from browser tabs
      </button>
    );

  const status = draft?.status ?? "";
  const ready = status === "ready";
  const hash = draft?.metrics?.draft_hash ?? "";
  const otherTemplate = !!draft?.template?.id && templateId !== "" && templateId !== draft.template.id;
  const blocked = running || busy;
  const editing = edit !== null;
  const editProblem = editing ? letterProblem(edit) : null;

  const prepare = async () => {
    setLine("");
    const body = { template_id: templateId };
    // Preparing makes a draft: a retry after a lost reply carries the same key and makes it once.
    const result = await write.run(
      async (key) => {
        const reply = await api.post<{ run_id?: string }>(`${base}/draft`, body, { idempotencyKey: key });
        if (!reply?.run_id) throw new Error("no run");
        return reply.run_id;
      },
      undefined,
      body,
    );
    if (result.status === "failed") setLine("Could not prepare the draft.");
    if (result.status !== "done") return;
    const id = result.value;
    setIndex((i) => (i && !i.run_ids.includes(id) ? { ...i, run_ids: [...i.run_ids, id] } : i));
    setEdit(null);
    setEditBase(null);
    await readDraft(id, "Could not prepare the draft.");
  };

  const save = async () => {
    if (!runId || edit === null || editProblem) return;
    setLine("");
    const text = edit;
    const result = await write.run(() => api.patch<DocumentDraft>(`${base}/${enc(runId)}`, { text, expected_hash: editBase ?? hash }));
    if (result.status === "done") {
      setDraft(result.value);
      // What was typed while the save ran stays an edit, now of the saved draft.
      setEdit((current) => (current === text ? null : current));
      setEditBase(result.value?.metrics?.draft_hash ?? null);
      setReviewed(false);
    } else if (result.status === "failed") {
      setLine(
        result.error instanceof ApiError && result.error.status === 409
          ? "This draft changed since you began editing. Your edits are still here — compare them with the current draft before saving."
          : "Could not save your changes. Your edits are still here.",
      );
    }
  };

  const reconnect = async () => {
    if (!runId) return;
    setLine("");
    const result = await write.run(() => api.post<DocumentDraft>(`${base}/${enc(runId)}/reconnect`));
    if (result.status === "failed") setLine("Could not check the sources. Your saved draft is unchanged.");
    if (result.status !== "done") return;
    const next = result.value;
    if (!next?.id) {
      setLine(next?.message || "Complete the requested sign-in step to check the sources.");
    } else {
      setDraft(next);
      setReviewed(false);
    }
    onResumed();
  };

  const insert = async () => {
    setStepUp(false);
    if (!runId) return;
    setLine("");
    const id = runId;
    const result = await write.run(async () => {
      try {
        setDraft(await api.post<DocumentDraft>(`${base}/${enc(id)}/insert`, { approved_hash: hash, mfa_verified: true }));
      } catch {
        // An insertion that cannot be confirmed is never repeated here; the draft is read to see what happened.
        const after = await readDraft(id).catch(() => null);
        if (after?.status !== "inserted") setLine("Save could not be confirmed. Inspect the EHR before continuing.");
      }
    });
    if (result.status !== "refused") setReviewed(false);
  };

  const publish = async () => {
    setLine("");
    const body = { name: tplName.trim(), instructions: tplText };
    const result = await write.run(
      async (key) => {
        const reply = await api.post<{ id?: string }>(`${base}/templates`, body, { idempotencyKey: key });
        setIndex(parseIndex(await api.get(base)));
        return reply;
      },
      undefined,
      body,
    );
    if (result.status === "failed") setLine("Could not publish the template.");
    if (result.status !== "done") return;
    if (result.value?.id) setTemplateId(result.value.id);
    setPublishing(false);
    setTplName("");
    setTplText("");
  };

  const identity = draft?.referral?.identity;
  return (
    <section className="session-letter-review" aria-label="Draft from browser tabs">
      <h3>Draft from browser tabs</h3>
      {running && <p className="small muted">Wait for Plavex to finish its turn before preparing or inserting a draft here.</p>}
      {index && (
        <div className="row gap wrap small">
          <label className="row gap">
            Shared template
            <select className="input" value={templateId} onChange={(e) => setTemplateId(e.target.value)}>
              {index.templates.map((t) => (
                <option key={t.id} value={t.id}>
                  {t.name} · v{String(t.version)}
                </option>
              ))}
            </select>
          </label>
          <button type="button" className="btn secondary small" disabled={blocked || !templateId} onClick={() => void prepare()}>
            Prepare draft
          </button>
          {index.can_publish && (
            <button type="button" className="btn ghost small" aria-expanded={publishing} onClick={() => setPublishing(!publishing)}>
              Publish a shared template
            </button>
          )}
        </div>
      )}
      {publishing && index?.can_publish && (
        <form
          className="publish-template small"
          onSubmit={(e) => {
            e.preventDefault();
            void publish();
          }}
        >
          <p className="muted">Available to this clinic’s doctors. Reusing a name creates a new revision; existing drafts retain their original template.</p>
          <input className="input" aria-label="Template name" maxLength={templateNameLimit} value={tplName} onChange={(e) => setTplName(e.target.value)} />
          <textarea
            className="input"
            aria-label="Template instructions"
            maxLength={templateInstructionsLimit}
            rows={4}
            value={tplText}
            onChange={(e) => setTplText(e.target.value)}
          />
          <button type="submit" className="btn secondary small" disabled={busy || !tplName.trim() || !tplText.trim()}>
            Publish
          </button>
        </form>
      )}
      {index && index.run_ids.length > 1 && (
        <div className="row gap small" aria-label="Saved drafts in this task">
          <span className="muted">Saved drafts in this task</span>
          {index.run_ids.map((id, i) => (
            <button key={id} type="button" className="btn ghost tiny" aria-pressed={id === runId} disabled={busy} onClick={() => void readDraft(id)}>
              Draft {i + 1}
            </button>
          ))}
        </div>
      )}
      {draft && (
        <>
          <p className="small">
            {[identity?.name, identity?.patient_id, identity?.dob ? "DOB " + identity.dob.slice(0, 10) : null, identity?.encounter_id]
              .filter(Boolean)
              .join(" · ")}
          </p>
          <details className="small">
            <summary>Review the captured sources</summary>
            <p>
              <strong>Examination</strong>
            </p>
            <p className="pre-wrap">{draft.referral?.text ?? ""}</p>
            <p>
              <strong>Treatment plan</strong>
            </p>
            <p className="pre-wrap">{draft.plan?.text ?? ""}</p>
          </details>
          {draft.template && (
            <p className="small muted">
              {draft.template.name} · v{String(draft.template.version)}
            </p>
          )}
          <p className="small">
            <strong>Letter to insert</strong>
          </p>
          {editing ? (
            <>
              <textarea className="input session-letter-edit" aria-label="Letter to insert" rows={10} value={edit} onChange={(e) => (setEdit(e.target.value), setReviewed(false))} />
              {editProblem && <p className="small error-text">{editProblem}</p>}
              <div className="row gap">
                <button type="button" className="btn secondary small" disabled={blocked || !!editProblem} aria-busy={busy} onClick={() => void save()}>
                  Save changes
                </button>
                <button type="button" className="btn ghost small" onClick={() => (setEdit(null), setEditBase(null))}>
                  Cancel edits
                </button>
              </div>
            </>
          ) : (
            <>
              <div className="session-letter-text" data-testid="browser-letter">
                {draft.letter ?? ""}
              </div>
              {ready && (
                <button type="button" className="btn ghost small" disabled={blocked} onClick={() => (setEdit(draft.letter ?? ""), setEditBase(hash))}>
                  Edit what will be written
                </button>
              )}
            </>
          )}
          {draft.metrics?.clinician_edited && ready && (
            <p className="small">
              Your changes are saved in this draft. Review and confirm revision {String(draft.metrics.draft_revision ?? "")} before inserting.
            </p>
          )}
          {(draft.warnings ?? []).length > 0 && (
            <ul className="small warn-text">
              {(draft.warnings ?? []).map((w, i) => (
                <li key={i}>{w}</li>
              ))}
            </ul>
          )}
          {ready && draft.requires_revalidation && (
            <div className="small">
              <p>This draft and your saved edits were restored. Check that the source pages still match before inserting.</p>
              <button type="button" className="btn secondary small" disabled={blocked} onClick={() => void reconnect()}>
                Reconnect and check sources
              </button>
            </div>
          )}
          {ready && !draft.requires_revalidation && (
            <>
              <label className="row gap small">
                <input type="checkbox" checked={reviewed} disabled={editing || blocked} onChange={(e) => setReviewed(e.target.checked)} />
                I reviewed the patient, both sources, and the finished letter.
              </label>
              {otherTemplate && <p className="small warn-text">Prepare a new draft to use the selected template.</p>}
              {stepUp ? (
                <StepUpConfirm object="saving this letter as an EHR draft" onConfirm={() => void insert()} onCancel={() => setStepUp(false)} />
              ) : (
                <button
                  type="button"
                  className="btn primary small"
                  disabled={blocked || editing || !reviewed || otherTemplate || !hash}
                  onClick={() => setStepUp(true)}
                >
                  Insert reviewed draft
                </button>
              )}
            </>
          )}
          {status === "inserted" && <p className="small">Saved as a draft and verified from a fresh EHR page. Ready for the doctor’s review; nothing was sent.</p>}
          {status && !ready && status !== "inserted" && <p className="small warn-text">Save status: {status}. Inspect the EHR before preparing another draft.</p>}
        </>
      )}
      {line && (
        <p className="error-text small" role="alert">
          {line}
        </p>
      )}
    </section>
  );
}
