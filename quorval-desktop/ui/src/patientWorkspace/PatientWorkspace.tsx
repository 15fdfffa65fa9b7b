import { useQuery } from "@tanstack/react-query";
import { statusLabel } from "../ui/labels";
import { useCallback, useEffect, useRef, type ReactNode } from "react";
import { Link, useParams, useSearchParams } from "react-router";
import type { AgentSession } from "../agentSession";
import { api } from "../api/client";
import { ApiError } from "../api/errors";
import { ContractPanel, OperatorSection } from "./OperatorControls";
import { UncertainAttempts } from "./UncertainAttempts";
import { isDesktopHost } from "../platform/desktop";
import { PatientConversation, type ComposerSlot, type TranscriptLinks } from "./PatientConversation";
import { WorkspaceStoreProvider, usePlavexWorkspace, useWorkspaceStore, workspaceStoreFor } from "./plavexWorkspaceStore";
import { citedFactIds, citedFactsLabel, confidenceTone, initials, phaseLabel, phaseLabels } from "./rules";
import type { Evidence, Issue, PlanItem, Review } from "./types";
import "./patientWorkspace.css";
import { formatCalendarDay, formatWhen } from "../ui/format";
import { Dialog } from "../ui/Dialog";
import { ListStateView } from "../ui/ListStateView";
import { listState } from "../ui/listState";

const when = (iso?: string | null) => formatWhen(iso, "moment");
const day = (iso?: string | null) => formatWhen(iso, "day");

function CitedFacts({ title, claim }: { title: string; claim: { supporting_fact_ids?: string[]; evidence?: Evidence[] } }) {
  const store = useWorkspaceStore().getState;
  const ids = citedFactIds(claim);
  return (
    <button type="button" className="btn ghost small" onClick={() => void store().openEvidencePanel(title, ids)}>
      {citedFactsLabel(ids.length)}
    </button>
  );
}

function IssueCard({ issue }: { issue: Issue }) {
  return (
    <article className="pw-issue" aria-label={issue.title}>
      <div className="row gap wrap">
        <strong>{issue.title}</strong>
        {issue.severity && <span className={`badge sev-${issue.severity}`}>{issue.severity}</span>}
        {issue.classification && <span className="badge">{issue.classification}</span>}
        {issue.detector && (
          <span className="badge">
            {issue.detector.key} v{issue.detector.version}
          </span>
        )}
      </div>
      {issue.summary && <p className="small">{issue.summary}</p>}
      <div className="row gap">
        {issue.owner && <span className="small muted">{issue.owner}</span>}
        <CitedFacts title={issue.title} claim={issue} />
      </div>
    </article>
  );
}

function PlanColumn({ title, items }: { title: string; items: PlanItem[] }) {
  return (
    <div className="pw-plan-col">
      <h3>{title}</h3>
      {items.map((item) => (
        <div key={item.id} className="pw-issue">
          <strong>{item.title}</strong>
          {item.detail && <p className="small">{item.detail}</p>}
          <div className="row gap">
            {item.owner && <span className="small muted">{item.owner}</span>}
            <CitedFacts title={item.title} claim={item} />
          </div>
        </div>
      ))}
    </div>
  );
}

function EvidencePanelView() {
  const store = useWorkspaceStore().getState;
  const panel = usePlavexWorkspace((s) => s.evidencePanel);
  if (!panel) return null;
  const missing = panel.missingFactIds.length;
  return (
    <Dialog as="aside" label="Cited evidence" onClose={() => store().closeEvidencePanel()} dismissOnOutside className="pw-evidence" layerClassName="pw-evidence-layer">
      <div className="row spread">
        <div>
          <p className="small muted">Cited evidence</p>
          <h2>{panel.title}</h2>
        </div>
        <button type="button" className="btn ghost small" onClick={() => store().closeEvidencePanel()}>
          Close
        </button>
      </div>
      {panel.loading && <p className="muted">Loading…</p>}
      {!panel.loading && !panel.requestedFactIds.length && <p className="muted">This claim carries no fact citations.</p>}
      {panel.facts.map((f) => {
        const confidence = typeof f.confidence === "number" ? f.confidence : 0;
        return (
          <article key={f.id} className="pw-fact" aria-label={f.content?.title || f.fact_type.replace(/_/g, " ")}>
            <strong>{f.content?.title || f.fact_type.replace(/_/g, " ")}</strong>
            <div className="row gap">
              <span className="badge">{f.fact_type}</span>
              <span className={`badge pw-tone-${confidenceTone(confidence)}`}>{Math.round(confidence * 100)}%</span>
            </div>
            {f.content?.text && <p className="small">{f.content.text}</p>}
            <dl className="small">
              <dt>Source</dt>
              <dd>{f.source}</dd>
              <dt>By</dt>
              <dd>{f.author}</dd>
              <dt>Dates</dt>
              <dd>
                {f.occurred_at ? `Occurred ${day(f.occurred_at)}` : "Clinical date not recorded"} · Acquired {when(f.recorded_at)}
              </dd>
              {Object.entries(f.provenance ?? {}).map(([k, v]) => (
                <div key={k}>
                  <dt>{k}</dt>
                  <dd>{v}</dd>
                </div>
              ))}
            </dl>
            {f.supersedes_fact_id && (
              <p className="small muted">
                Supersedes an earlier fact ({f.supersedes_fact_id.slice(0, 8)}…) — the earlier claim is retained, not overwritten.
              </p>
            )}
          </article>
        );
      })}
      {!panel.loading && missing > 0 && (
        <p className="notice small" role="alert">
          {citedFactsLabel(missing)} could not be retrieved from the record. The citation exists but its content is unavailable here — verify against the EHR.
        </p>
      )}
    </Dialog>
  );
}

function valueText(value: unknown): ReactNode {
  if (value == null || value === "") return null;
  if (typeof value === "string" || typeof value === "number" || typeof value === "boolean") return String(value);
  if (Array.isArray(value))
    return (
      <ul>
        {value.map((v, i) => (
          <li key={i}>{valueText(v)}</li>
        ))}
      </ul>
    );
  if (typeof value === "object") {
    const o = value as Record<string, unknown>;
    const head = o.title ?? o.text ?? o.label ?? o.statement ?? o.action ?? o.hypothesis;
    const rest = Object.entries(o).filter(([k]) => !["title", "text", "label", "statement", "action", "hypothesis", "id"].includes(k));
    return (
      <>
        {head != null && <span>{String(head)} </span>}
        {rest.map(([k, v]) => (
          <span key={k} className="muted">
            {k.replace(/_/g, " ")}: {valueText(v)}{" "}
          </span>
        ))}
      </>
    );
  }
  return null;
}

const tenQuestions: [string, string][] = [
  ["current_state", "Current state"],
  ["what_changed", "What changed"],
  ["fact_confidence", "Fact confidence"],
  ["potential_harm", "Potential harm"],
  ["contradictions_and_gaps", "Contradictions and gaps"],
  ["likely_explanations", "Likely explanations"],
  ["patient_modifiers", "Patient modifiers"],
  ["next_action", "Next action"],
  ["evidence_basis", "Evidence basis"],
  ["authority_boundaries", "Authority boundaries"],
];

function ReasoningSection({ reviewId, phase }: { reviewId: string; phase: string }) {
  const record = useQuery({
    queryKey: ["plavex-reasoning", reviewId, phase],
    queryFn: () => api.get<Record<string, unknown>>(`/plavex/reviews/${encodeURIComponent(reviewId)}/reasoning-record`),
    retry: false,
  });
  const r = record.data;
  const judgement = r?.requires_clinician_judgement ?? r?.requires_clinical_judgement;
  return (
    <section className="pw-section" aria-label="Clinical reasoning">
      <p className="small muted">Reasoning</p>
      <h2>Clinical reasoning</h2>
      {record.isPending && <p className="muted">Loading the reasoning record…</p>}
      {record.isError &&
        (record.error instanceof ApiError && record.error.status === 404 ? (
          <p className="muted">
            No reasoning record was kept for this review. Reviews that finished their reasoning before Quorval began keeping these records have none.
          </p>
        ) : (
          <p className="error-text">The reasoning record could not be loaded.</p>
        ))}
      {r && (
        <div className="stack">
          {r.model_version != null && <span className="badge">{String(r.model_version)}</span>}
          {Array.isArray(judgement) && judgement.length > 0 && (
            <div>
              <h3>Requires your clinical judgement</h3>
              {valueText(judgement)}
            </div>
          )}
          {r.problem_representation != null && <div className="small">{valueText(r.problem_representation)}</div>}
          <details>
            <summary>
              Full reasoning record <span className="small muted">the ten questions every run must answer</span>
            </summary>
            <dl className="small">
              {tenQuestions.map(([key, label]) => (
                <div key={key}>
                  <dt>{label}</dt>
                  <dd>{valueText(r[key])}</dd>
                </div>
              ))}
            </dl>
          </details>
        </div>
      )}
    </section>
  );
}

interface PathwayDocument {
  id?: string;
  title?: string;
  jurisdiction?: string;
  version?: string;
  effective_date?: string;
  verified?: boolean;
  verification_status?: string;
  sections?: { id?: string; title?: string; citation?: string }[];
}

function GuidanceSection() {
  const docs = useQuery({
    queryKey: ["plavex-pathways", "GB"],
    queryFn: () => api.get<{ documents?: PathwayDocument[] }>("/plavex/pathways?jurisdiction=GB&include_pending=true"),
    retry: false,
  });
  return (
    <section className="pw-section" aria-label="Governed guidance">
      <h2>
        Governed guidance <span className="small muted">versioned pathways & citations</span>
      </h2>
      <ListStateView
        read={docs}
        state={listState(docs, (r) => r.documents)}
        what="The governed pathway documents could not be loaded."
        loadingWhat="governed pathway documents"
        empty={
          <p className="muted">
            No governed pathway document covers this jurisdiction yet. Reviews cite chart facts only until governed guidance is ingested — generic web search is never used as a pathway source.
          </p>
        }
      >
        {(list) => list.map((d, i) => {
        const verified = d.verified ?? d.verification_status === "verified";
        return (
          <article key={d.id ?? i} className="pw-issue">
            <strong>{d.title}</strong>
            <div className="row gap wrap small muted">
              <span>{d.jurisdiction}</span>
              <span>{d.version}</span>
              <span>{d.effective_date}</span>
              <span className="badge">{verified ? "verified guidance" : "pending verification"}</span>
            </div>
            {verified ? (
              <ul className="small">
                {(d.sections ?? []).map((s, j) => (
                  <li key={s.id ?? j}>{[s.citation, s.title].filter(Boolean).join(" — ")}</li>
                ))}
              </ul>
            ) : (
              <p className="small">
                This document's source could not be verified, so it is NOT citable as guidance. No section of it will be offered as a citation until verification succeeds.
              </p>
            )}
          </article>
        );
      })}
      </ListStateView>
    </section>
  );
}

function ProposedActions({ review }: { review: Review }) {
  const store = useWorkspaceStore().getState;
  const bundle = review.action_bundle!;
  const edits = usePlavexWorkspace((s) => s.editedBundle);
  const notes = usePlavexWorkspace((s) => s.approvalNotes);
  const busy = usePlavexWorkspace((s) => s.busy);
  const running = usePlavexWorkspace((s) => s.running);
  const contractRun = usePlavexWorkspace((s) => s.contractRun);
  const operatorStatus = usePlavexWorkspace((s) => s.operatorStatus);
  const completed = operatorStatus?.completed_intent_ids ?? [];
  const job = review.operator_job ?? null;
  const writeLive = job?.job_type === "write" && (job.status === "leased" || job.status === "running");
  const approved = bundle.status === "approved";
  const showRun = (approved && job?.job_type === "write" && job.status === "queued") || running;
  return (
    <section className="pw-section" id="pw-proposed-actions" aria-label="Proposed actions">
      <p className="small muted">Your decision</p>
      <h2>Proposed actions</h2>
      <p className="small muted">Nothing is written to the record until you approve. Edit any action below before signing off.</p>
      {bundle.items.map((item) => {
        const done = completed.includes(item.id);
        return (
          <div key={item.id} className="pw-issue" aria-label={item.label}>
            <div className="row gap">
              <strong>{item.label}</strong>
              {item.kind && <span className="badge">{item.kind}</span>}
            </div>
            {item.summary && <p className="small">{item.summary}</p>}
            {typeof item.editable_text === "string" && (
              <textarea
                className="input"
                aria-label={`Text of ${item.label}`}
                rows={3}
                value={edits[item.id] ?? ""}
                disabled={approved}
                onChange={(e) => store().setEditedBundleItem(item.id, e.target.value)}
              />
            )}
            {done ? (
              <button type="button" className="btn secondary small" disabled>
                Evidence captured
              </button>
            ) : (
              writeLive && (
                <button type="button" className="btn secondary small" disabled={busy} onClick={() => void store().executeIntent(item.id)}>
                  Execute in focused EHR field
                </button>
              )
            )}
          </div>
        );
      })}
      <textarea
        className="input"
        aria-label="Sign-off note"
        placeholder="Add a correction, rationale, or sign-off note…"
        rows={2}
        value={notes}
        onChange={(e) => store().setApprovalNotes(e.target.value)}
      />
      {contractRun ? (
        <ContractPanel run={contractRun} />
      ) : showRun ? (
        <button type="button" className="btn primary small" disabled={running} onClick={() => void store().runApprovedBundle()}>
          Run now
        </button>
      ) : (
        <div className="row gap">
          <button type="button" className="btn primary small" disabled={busy || approved} onClick={() => void store().approveBundle("approved")}>
            Approve
          </button>
          <button type="button" className="btn secondary small" disabled={busy} onClick={() => void store().approveBundle("rejected")}>
            Reject
          </button>
        </div>
      )}
      <div className="row gap">
        {approved && <span className="badge">Approved — ready to run on this computer</span>}
        <span className="badge">{statusLabel(bundle.status)}</span>
      </div>
    </section>
  );
}

function ReviewBody({ review, patientId, suggestions, renderTranscript, renderComposer }: { review: Review; patientId: string } & PatientWorkspaceProps) {
  const store = useWorkspaceStore().getState;
  const error = usePlavexWorkspace((s) => s.error);
  const busy = usePlavexWorkspace((s) => s.busy);
  const autonomy = usePlavexWorkspace((s) => s.autonomy);
  const [params] = useSearchParams();
  const browserSessionId = params.get("browserSessionId");
  const p = review.patient;
  const phase = phaseLabels[review.phase];
  const job = review.operator_job;
  const readDone = job?.job_type === "read" && job.status === "succeeded";
  const issues = [...(review.urgent_issues ?? []), ...(review.unresolved_loops ?? []), ...(review.care_gaps ?? [])];
  const fromChat = (review.headline ?? "").startsWith("Proposed from chat: ");
  const reviewRef = useRef<HTMLDivElement>(null);
  const startNew = useCallback(() => void store().loadWorkspace(patientId, { startNew: true }), [patientId]);
  const scrollTo = (id: string) => document.getElementById(id)?.scrollIntoView({ behavior: "smooth" });

  return (
    <div className="pw-body" ref={reviewRef}>
      {params.get("reviewId") && browserSessionId && (
        <div className="notice row spread">
          <span>Native continuation of your browser task. Existing review and execution controls apply.</span>
          <Link className="btn secondary small" to={"/plavex/session/" + encodeURIComponent(browserSessionId)}>
            Return to browser task
          </Link>
        </div>
      )}
      <header className="pw-header row gap wrap">
        <span className="pw-initials" aria-hidden>
          {initials(p.full_name)}
        </span>
        <div className="grow">
          <h1 className="display">{p.full_name}</h1>
          <p className="small muted">
            {p.identifier || "No identifier"} · {formatCalendarDay(p.date_of_birth) || "DOB not recorded"} · {p.gender || "Gender not recorded"}
          </p>
          <p className="small muted">
            {readDone ? (
              <>Chart last read from EHR: {when(job!.updated_at)}</>
            ) : (
              <>
                Chart not yet read from EHR this session · review last updated {when(review.updated_at)} (not an EHR read)
              </>
            )}{" "}
            <button
              type="button"
              className="btn ghost small"
              onClick={() => {
                store().requestOperatorOpen();
                startNew();
              }}
            >
              Refresh from EHR
            </button>
          </p>
        </div>
        <span className="badge pw-phase" title={phase?.[1]} data-testid="review-phase">
          {phaseLabel(review.phase)}
        </span>
      </header>
      <div className="row gap">
        <button type="button" className="btn secondary small" disabled={busy} onClick={startNew}>
          Review patient
        </button>
        <button type="button" className="btn ghost small" disabled={busy} onClick={() => void store().refreshWorkspace()}>
          Refresh
        </button>
        {error && (
          <span className="badge error-text" role="alert">
            {error}
          </span>
        )}
      </div>
      <PatientConversation
        key={patientId}
        review={review}
        mode={autonomy}
        suggestions={suggestions}
        renderTranscript={renderTranscript}
        renderComposer={renderComposer}
        onReviewPatient={startNew}
        onShowReview={() => scrollTo("pw-attention")}
        onShowActions={() => scrollTo("pw-proposed-actions")}
      />
      {/* Only the desktop has an operator, and its journal of writes. */}
      {isDesktopHost() && <UncertainAttempts reviewId={review.review_id} />}
      <section className="pw-section" id="pw-attention" aria-label="What needs you">
        <p className="small muted">Attention</p>
        <h2>What needs you</h2>
        {issues.length ? (
          issues.map((i) => <IssueCard key={i.id} issue={i} />)
        ) : (
          <p className="muted">Nothing was flagged among the cited facts on this run — an absence of detection, not an assurance of safety.</p>
        )}
      </section>
      <section className="pw-section" aria-label="Patient now">
        <h2>Patient now</h2>
        <p>
          {review.headline}{" "}
          {fromChat && (
            <span className="badge" title="This review was proposed from a chat conversation and carries a chat.proposed ledger event.">
              from chat
            </span>
          )}
        </p>
        {review.summary && <p className="small">{review.summary}</p>}
        {(review.threads ?? []).map((t) => (
          <div key={t.id} className="pw-issue">
            <div className="row gap">
              <strong>{t.title}</strong>
              {t.status && <span className="badge">{statusLabel(t.status)}</span>}
            </div>
            {t.summary && <p className="small">{t.summary}</p>}
            <CitedFacts title={t.title} claim={t} />
          </div>
        ))}
      </section>
      <section className="pw-section" aria-label="Recommended next steps">
        <p className="small muted">Plan</p>
        <h2>Recommended next steps</h2>
        <div className="pw-plan">
          <PlanColumn title="Now" items={review.plan?.now ?? []} />
          <PlanColumn title="Next" items={review.plan?.next ?? []} />
          <PlanColumn title="Later" items={review.plan?.later ?? []} />
        </div>
      </section>
      <ReasoningSection reviewId={review.review_id} phase={review.phase} />
      {review.action_bundle && <ProposedActions review={review} />}
      <GuidanceSection />
      <OperatorSection review={review} />
      <EvidencePanelView />
    </div>
  );
}

export interface PatientWorkspaceProps {
  /** Three suggested requests for the conversation; the team workspace's daily pick provides them. */
  suggestions?: string[];
  /** The session screen's transcript, when it is mounted here in place of the plain lines. */
  renderTranscript?: (session: AgentSession, links: TranscriptLinks) => ReactNode;
  /** The shared message box with its mention picker, in place of the plain one. */
  renderComposer?: (slot: ComposerSlot) => ReactNode;
}

/** The team workspace for one patient at /plavex/:patientId. */
export function PatientWorkspace(props: PatientWorkspaceProps) {
  const { patientId = "" } = useParams();
  // Each patient's workspace is its own store, so nothing started here follows the screen elsewhere.
  const store = workspaceStoreFor(patientId);
  return (
    <WorkspaceStoreProvider value={store}>
      <PatientWorkspaceView key={patientId} patientId={patientId} {...props} />
    </WorkspaceStoreProvider>
  );
}

function PatientWorkspaceView({ patientId, ...props }: PatientWorkspaceProps & { patientId: string }) {
  const store = useWorkspaceStore().getState;
  const [params] = useSearchParams();
  const reviewId = params.get("reviewId");
  const workspace = usePlavexWorkspace((s) => s.workspace);
  const loading = usePlavexWorkspace((s) => s.workspaceLoading);
  const error = usePlavexWorkspace((s) => s.error);

  useEffect(() => {
    const s = store();
    void s.loadWorkspace(patientId, { reviewId });
    if (!reviewId) s.startJobWatcher();
    return () => s.stopJobWatcher();
  }, [patientId, reviewId, store]);

  const shown = workspace && workspace.patient?.id === patientId ? workspace : null;
  return (
    <section className="pw-workspace" aria-label="Patient workspace">
      {shown ? (
        <ReviewBody review={shown} patientId={patientId} {...props} />
      ) : loading ? (
        <p className="muted" role="status">
          Loading…
        </p>
      ) : (
        <div className="notice" role="alert">
          <strong>Plavex workspace unavailable</strong>
          <p>{error || "The patient workspace could not be loaded."}</p>
          <button type="button" className="btn secondary small" onClick={() => void store().loadWorkspace(patientId, { reviewId })}>
            Retry
          </button>
        </div>
      )}
    </section>
  );
}
