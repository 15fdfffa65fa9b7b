import { useEffect, useMemo, useRef, useState } from "react";
import { api } from "../api/client";
import { ApiError } from "../api/errors";
import type { TranscriptItem } from "../agentSession";
import { citationLink, letterRuns, unitStatusLabel, validEvidence, type EvidenceUnit, type SentenceEvidence } from "./evidence";
import "./sessionScreen.css";
import { Dialog } from "../ui/Dialog";
import { useClinicalWrite } from "../ui/useClinicalWrite";
import { plural } from "../ui/format";

export interface NativeLetter {
  id: string;
  status: string;
  letter: string;
  hash: string;
  revision: number;
  patient?: { name?: string; id?: string; dob?: string } | null;
  template?: unknown;
  template_snapshot?: { name?: string; content_hash?: string; updated_at?: string } | null;
  sources?: { label?: string; text?: string }[] | null;
  requires_recapture?: boolean;
  evidence?: unknown;
}

const enc = encodeURIComponent;
const changedText = "The draft changed. Reload the current revision before continuing.";

/** Draft ids named by the transcript's native-letter events, in order of first mention. */
export function nativeDraftIds(items: TranscriptItem[]): string[] {
  const ids: string[] = [];
  for (const item of items) {
    if (item.kind !== "event" || !item.event.type.startsWith("native_letter_")) continue;
    const id = item.event.draft_id;
    if (typeof id === "string" && id && !ids.includes(id)) ids.push(id);
  }
  return ids;
}

function parseLetter(raw: unknown): NativeLetter | null {
  if (typeof raw !== "object" || raw === null) return null;
  const r = raw as Record<string, unknown>;
  if (typeof r.id !== "string" || typeof r.letter !== "string" || typeof r.hash !== "string" || typeof r.revision !== "number") return null;
  return { ...(r as unknown as NativeLetter), status: typeof r.status === "string" ? r.status : "" };
}

export type ActionKind = "save" | "evidence" | "approve";

/**
 * Whether a reply to an action may replace what the clinician sees: it must be this letter, not
 * older, and for evidence and approval exactly the revision that was checked.
 */
export function acceptReply(kind: ActionKind, reply: NativeLetter | null, draftId: string, sent: { hash: string; revision: number }): boolean {
  if (!reply || reply.id !== draftId || reply.revision < sent.revision) return false;
  if (kind === "save") return true;
  return reply.hash === sent.hash && reply.revision === sent.revision;
}

function SentenceSources({ unit, onClose }: { unit: EvidenceUnit; onClose(): void }) {
  return (
    <Dialog modal={false} label="Sentence sources" onClose={onClose} className="session-sentence-sources">
      <div className="row spread">
        <strong>Sentence sources</strong>
        <button type="button" className="btn ghost tiny" onClick={onClose}>
          Close
        </button>
      </div>
      <p className="small">{unit.status === "linked" ? "Evidence linked" : "Needs review"}</p>
      <p>{unit.text}</p>
      {unit.reason && <p className="small muted">{unit.reason}</p>}
      <p className="small muted">These quotations are from the captured source. The automated support check can err; clinician review is required.</p>
      {unit.citations.map((c, i) => {
        const link = citationLink(c.url);
        return (
          <div key={i} className="citation">
            <p className="small">
              <strong>{c.label}</strong> · {c.kind === "identity" ? "Captured identity" : "Captured field"}
            </p>
            <blockquote className="small">{c.quote}</blockquote>
            {c.identity && (
              <p className="small muted">
                {c.identity.name}
                {" · Patient " + c.identity.id}
                {c.identity.dob ? " · DOB " + c.identity.dob : ""}
                {c.identity.record_id ? " · Record " + c.identity.record_id : ""}
              </p>
            )}
            <details className="small">
              <summary>Capture details</summary>
              <p>Captured selector: {c.selector}</p>
              <p>
                Source:{" "}
                {link ? (
                  <a href={link} target="_blank" rel="noreferrer noopener">
                    {link}
                  </a>
                ) : c.url ? (
                  <span>{c.url}</span>
                ) : (
                  "Source address unavailable"
                )}
              </p>
            </details>
          </div>
        );
      })}
    </Dialog>
  );
}

/** The review of a letter generated from captured sources, sentence by sentence with its evidence. */
export function NativeLetterReview({
  sessionId,
  draftIds,
  items,
  running,
  onApproved,
}: {
  sessionId: string;
  draftIds: string[];
  items: TranscriptItem[];
  running: boolean;
  /** Approval came back for this exact revision: the session may carry on. */
  onApproved(): void;
}) {
  const [chosen, setChosen] = useState<string | null>(null);
  const draftId = chosen && draftIds.includes(chosen) ? chosen : draftIds[draftIds.length - 1];
  const [letter, setLetter] = useState<NativeLetter | null>(null);
  const [stale, setStale] = useState(true);
  const [edit, setEdit] = useState<string | null>(null);
  // The revision an edit began from: a save is checked against it, so a newer revision that came in
  // meanwhile is never overwritten unseen.
  const [editBase, setEditBase] = useState<{ hash: string; revision: number } | null>(null);
  const [reviewed, setReviewed] = useState(false);
  // Which action is in flight, for its label; the write itself goes one at a time per letter.
  const [busy, setBusy] = useState<ActionKind | null>(null);
  const [failure, setFailure] = useState("");
  const [openUnit, setOpenUnit] = useState<EvidenceUnit | null>(null);
  const [showSources, setShowSources] = useState(false);
  const scope = useRef(0);
  const root = useRef<HTMLElement>(null);
  const wasReady = useRef(false);
  const path = `/harness/sessions/${enc(sessionId)}/native-letters/${enc(draftId)}`;
  const write = useClinicalWrite(draftId ? "native-letter:" + sessionId + ":" + draftId : null);
  // Streamed text grows one message in place; only a new transcript entry is a reason to read again.
  const transcriptSize = items.length;

  useEffect(() => {
    const mine = ++scope.current;
    setStale(true);
    api.get(path).then(
      (raw) => {
        // A reply for another draft or an older read is dropped.
        const next = parseLetter(raw);
        if (mine !== scope.current || !next || next.id !== draftId) return;
        setLetter((old) => (old && old.id === next.id && old.revision > next.revision ? old : next));
        setStale(false);
      },
      () => {
        if (mine === scope.current) setStale(false);
      },
    );
  }, [path, draftId, transcriptSize, running]);

  useEffect(() => {
    setEdit(null);
    setEditBase(null);
    setReviewed(false);
    setFailure("");
    setOpenUnit(null);
  }, [draftId]);

  useEffect(() => {
    const ready = letter?.status === "ready";
    if (ready && !wasReady.current && !running) root.current?.scrollIntoView?.({ block: "start" });
    wasReady.current = ready;
  }, [letter?.status, running]);

  const evidence: SentenceEvidence | null = useMemo(
    () => (letter ? validEvidence(letter.evidence, letter.letter, letter.hash, letter.revision) : null),
    [letter],
  );

  if (!letter || letter.id !== draftId) return null;

  const actionable = (letter.status === "ready" || letter.status === "approved") && !stale && !write.busy && !running;
  const editing = edit !== null && edit !== letter.letter;
  const shownEvidence = evidence && !editing && (evidence.status === "ready" || evidence.status === "blocked") ? evidence : null;
  const clinicalWithCitations = shownEvidence ? shownEvidence.units.filter((u) => u.kind === "clinical" && u.citations.length > 0) : [];
  const flagged = evidence && evidence.status === "blocked" ? evidence.units.filter((u) => u.kind === "clinical" && u.status !== "linked") : [];

  const act = async (kind: ActionKind) => {
    const sent = kind === "save" && editBase ? editBase : { hash: letter.hash, revision: letter.revision };
    const mine = scope.current;
    setFailure("");
    const result = await write.run(async () => {
      setBusy(kind);
      try {
        return kind === "save"
          ? await api.patch(path, { text: edit ?? letter.letter, expected_hash: sent.hash })
          : await api.post(`${path}/${kind}`, { expected_hash: sent.hash });
      } finally {
        setBusy(null);
      }
    });
    if (result.status === "refused") return;
    if (result.status === "failed") {
      const e = result.error;
      setFailure(
        kind === "save" && e instanceof ApiError && e.status === 409
          ? "This letter changed since you began editing. Your edits remain here — compare them with the current revision before saving."
          : kind === "save"
          ? "Could not save your edits. They remain here."
          : kind === "evidence"
            ? "Could not check evidence links. Approval remains unavailable."
            : "Could not confirm this draft. Check its current status before continuing.",
      );
      return;
    }
    const reply = parseLetter(result.value);
    if (mine !== scope.current && reply?.id !== draftId) return;
    if (!acceptReply(kind, reply, draftId, sent)) {
      setFailure(changedText);
      return;
    }
    setLetter(reply);
    if (kind === "save") {
      setEdit(null);
      setEditBase(null);
      setReviewed(false);
    }
    if (kind === "approve" && reply!.status === "approved" && validEvidence(reply!.evidence, reply!.letter, reply!.hash, reply!.revision)?.status === "ready")
      onApproved();
  };

  const statusLine = stale
    ? "Refreshing sources…"
    : editing
      ? "Save edits, then check sources."
      : evidence?.status === "blocked"
        ? "Review flagged statements before approval."
        : evidence?.status === "failed"
          ? "Source check failed. Try again before approval."
          : evidence?.status === "ready"
            ? ""
            : "Check sources for this revision before approval.";
  const snapshot = letter.template_snapshot;
  const inserted = letter.status === "inserted";

  return (
    <section ref={root} className="session-letter-review" aria-label="Referral Letter · Review">
      <h3>Referral Letter · Review</h3>
      <p className="small muted">Generated in Quorval from the captured clinical sources. Review and edit the letter before Plavex fills the referral form.</p>
      {draftIds.length > 1 && (
        <div className="row gap small" aria-label="Saved native drafts">
          <span className="muted">Saved native drafts</span>
          {draftIds.map((id, i) => (
            <button key={id} type="button" className="btn ghost tiny" aria-pressed={id === draftId} onClick={() => setChosen(id)}>
              Draft {i + 1}
            </button>
          ))}
        </div>
      )}
      <p className="small">
        {letter.patient?.name ?? ""} · {letter.patient?.id ?? ""} · {(letter.patient?.dob ?? "").slice(0, 10)} · revision {letter.revision}
      </p>
      {snapshot?.name && (
        <p className="small muted" title={`Template SHA-256: ${snapshot.content_hash ?? ""}\nUpdated: ${snapshot.updated_at ?? ""}`}>
          {snapshot.name}
          {snapshot.content_hash ? " · version " + snapshot.content_hash.slice(0, 12) : ""}
        </p>
      )}
      <button type="button" className="btn ghost small" aria-expanded={showSources} onClick={() => setShowSources(!showSources)}>
        Review captured sources
      </button>
      {showSources &&
        (letter.sources ?? []).map((s, i) => (
          <div key={i} className="small captured-source">
            <strong>{s.label}</strong>
            <p>{s.text}</p>
          </div>
        ))}
      {edit !== null ? (
        <textarea className="input session-letter-edit" aria-label="Letter" rows={10} value={edit} onChange={(e) => (setEdit(e.target.value), setReviewed(false))} />
      ) : (
        <div className="session-letter-text" data-testid="letter-text">
          {shownEvidence
            ? letterRuns(letter.letter, shownEvidence).map((run, i) => {
                if (run.kind === "text") return <span key={i}>{run.text}</span>;
                const u = run.unit;
                if (u.kind !== "clinical") return <span key={i}>{u.text}</span>;
                if (u.citations.length === 0)
                  return (
                    <span key={i} className="session-unit-wave" title={[unitStatusLabel[u.status] ?? u.status, u.reason].filter(Boolean).join(" — ")}>
                      {u.text}
                    </span>
                  );
                return (
                  <button key={i} type="button" className={u.status === "linked" ? "session-unit-link linked" : "session-unit-link flagged"} onClick={() => setOpenUnit(u)}>
                    {u.text}
                  </button>
                );
              })
            : letter.letter}
        </div>
      )}
      {clinicalWithCitations.length > 0 && (
        <button type="button" className="btn ghost small" onClick={() => setOpenUnit(clinicalWithCitations[0])}>
          Sources · {clinicalWithCitations.length} sentences
        </button>
      )}
      {openUnit && <SentenceSources unit={openUnit} onClose={() => setOpenUnit(null)} />}
      {flagged.length > 0 && (
        <div className="flagged small">
          <p>
            Review {plural(flagged.length, "statement")}
          </p>
          <ul>
            {flagged.map((u) => (
              <li key={u.id}>
                <strong>{unitStatusLabel[u.status] ?? u.status}</strong> {u.text}
                {u.reason ? " — " + u.reason : ""}
              </li>
            ))}
          </ul>
        </div>
      )}
      {statusLine && <p className="small muted" role="status">{statusLine}</p>}
      {letter.requires_recapture && !inserted && (
        <p className="small">Saved draft restored. Plavex must reopen and check the source sections before inserting.</p>
      )}
      {inserted && <p className="small">Inserted into Reason for Referral and verified. Nothing was sent. The form itself is not saved by this action.</p>}
      {(letter.status === "inserting" || letter.status === "uncertain") && (
        <p className="small warn-text">Insertion needs checking in the EHR. Plavex will not repeat the write automatically.</p>
      )}
      {letter.status === "approved" && !editing && (
        <p className="small">Approved. Plavex can continue with this exact revision. Editing it requires new evidence checks and approval.</p>
      )}
      {(letter.status === "ready" || letter.status === "approved") && (
        <>
          <p className="small muted">Plavex will ask for the receiving doctor if needed and fill Reason for Referral. This does not send the referral.</p>
          <div className="row gap wrap">
            {edit === null ? (
              <button type="button" className="btn ghost small" disabled={!actionable} onClick={() => (setEdit(letter.letter), setEditBase({ hash: letter.hash, revision: letter.revision }))}>
                Edit letter
              </button>
            ) : (
              <>
                <button type="button" className="btn secondary small" disabled={!actionable || !editing} onClick={() => void act("save")}>
                  Save changes
                </button>
                <button type="button" className="btn ghost small" onClick={() => (setEdit(null), setEditBase(null))}>
                  Cancel edits
                </button>
              </>
            )}
            <button type="button" className="btn secondary small" disabled={!actionable || editing} onClick={() => void act("evidence")}>
              {busy === "evidence" ? "Checking…" : "Check evidence links"}
            </button>
          </div>
          {letter.status === "ready" && (
            <>
              <label className="row gap small">
                <input type="checkbox" checked={reviewed} disabled={editing} onChange={(e) => setReviewed(e.target.checked)} />
                I reviewed the patient, captured clinical sources and final letter.
              </label>
              <button
                type="button"
                className="btn primary small"
                disabled={!actionable || editing || !reviewed || evidence?.status !== "ready"}
                onClick={() => void act("approve")}
              >
                Approve and continue
              </button>
            </>
          )}
        </>
      )}
      {failure && (
        <p className="error-text small" role="alert">
          {failure}
        </p>
      )}
    </section>
  );
}
