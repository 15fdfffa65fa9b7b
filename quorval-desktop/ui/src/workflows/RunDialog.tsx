import { clinicalWrite } from "../ui/clinicalWrite";
import { useEffect, useMemo, useState } from "react";
import { useNavigate } from "react-router";
import { api } from "../api/client";
import { errorMessage } from "../api/errors";
import { useCapabilities } from "./workflowApi";
import {
  bloodWindows,
  browserTimezone,
  cohortSentence,
  isSourceStep,
  paramValue,
  takesInput,
  windowLabels,
  type CapabilityNode,
  type CohortWindow,
  type Workflow,
} from "./workflowRules";
import "./workflows.css";
import { Dialog } from "../ui/Dialog";
import { ReadError } from "../ui/LoadError";

export type Cohort =
  | { kind: "appointments"; window: CohortWindow | "custom"; date_from?: string; date_to?: string; timezone: string }
  | { kind: "patients"; patient_ids: string[] }
  | { kind: "blood_queue"; test_codes: string[] };

interface PatientMatch {
  source: string;
  external_id?: string;
  patient_id?: string | null;
  full_name: string;
  identifier?: string | null;
  date_of_birth?: string | null;
  gender?: string | null;
}

interface PreviewEntry {
  key: string;
  name: string;
  pending_link?: boolean;
  scheduled_at?: string | null;
  result_id?: string | null;
  reason?: string | null;
}

interface Preview {
  label: string;
  count: number;
  entries: PreviewEntry[];
  skipped?: { name: string; reason: string }[];
  warnings?: string[];
}

export interface RunDialogProps {
  workflow: Workflow;
  dryRun: boolean;
  onClose: () => void;
  /** A cohort guessed by the caller, such as the workspace composer. */
  cohort?: Cohort;
  input?: string;
}

function modeText(workflow: Workflow, dryRun: boolean): string {
  if (dryRun)
    return "Quorval works through every step, but anything that would change the record, send a message or place a call is recorded instead of done.";
  if ((workflow.consent_position ?? "check_with_me") === "check_with_me")
    return "Quorval pauses for your sign-off on every consequential action.";
  return "Drafts apply on their own; real record changes and anything unusual still ask.";
}

function usePatientSearch(query: string) {
  const [state, setState] = useState<{ matches: PatientMatch[]; degraded: boolean; loading: boolean }>({
    matches: [],
    degraded: false,
    loading: false,
  });
  useEffect(() => {
    const q = query.trim();
    if (q.length < 2) {
      setState({ matches: [], degraded: false, loading: false });
      return;
    }
    let live = true;
    setState((s) => ({ ...s, loading: true }));
    const t = setTimeout(() => {
      api
        .get<{ matches?: PatientMatch[]; sources?: { state?: string }[] }>(`/ehr/patients/search?q=${encodeURIComponent(q)}&limit=6`)
        .then((r) => {
          if (!live) return;
          setState({
            matches: (r.matches ?? []).slice(0, 6),
            degraded: (r.sources ?? []).some((s) => s.state === "error"),
            loading: false,
          });
        })
        .catch(() => live && setState({ matches: [], degraded: true, loading: false }));
    }, 250);
    return () => {
      live = false;
      clearTimeout(t);
    };
  }, [query]);
  return state;
}

/**
 * Which steps read a cohort is known only from the capabilities' answer: until then the dialog
 * cannot tell one patient from many, so it offers nothing to run.
 */
export function RunDialog(props: RunDialogProps) {
  const capabilities = useCapabilities();
  if (capabilities.data) return <RunChoice {...props} nodes={capabilities.data} />;
  return (
    <Dialog label={props.dryRun ? "Rehearse" : "Run"} onClose={props.onClose} dismissOnOutside className="wf-dialog card" layerClassName="wf-overlay">
      {capabilities.isError ? (
        <ReadError read={capabilities} what="The workflow's steps could not be checked, so it cannot be started yet." />
      ) : (
        <p className="muted">Loading the workflow's steps…</p>
      )}
      <button className="btn" onClick={props.onClose}>
        Cancel
      </button>
    </Dialog>
  );
}

function RunChoice({ workflow, dryRun, onClose, cohort: givenCohort, input: givenInput, nodes }: RunDialogProps & { nodes: CapabilityNode[] }) {
  const navigate = useNavigate();
  const steps = workflow.graph?.steps ?? [];
  const source = steps.find((s) => isSourceStep(s, nodes));
  const needsPatient = !!workflow.needs_patient || !!source;
  const [target, setTarget] = useState<"one" | "many">(source || givenCohort ? "many" : "one");
  const [input, setInput] = useState(givenInput ?? "");
  const [query, setQuery] = useState("");
  const [patient, setPatient] = useState<{ id: string; name: string } | null>(null);
  const [windowChoice, setWindowChoice] = useState<CohortWindow | "custom" | "pick">(
    givenCohort?.kind === "appointments" ? givenCohort.window : "today_upcoming",
  );
  const [dateFrom, setDateFrom] = useState("");
  const [dateTo, setDateTo] = useState("");
  const [picked, setPicked] = useState<{ id: string; name: string }[]>([]);
  const [preview, setPreview] = useState<Preview | null>(null);
  const [ticked, setTicked] = useState<Set<string>>(new Set());
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const search = usePatientSearch(query);

  const cohort: Cohort | null = useMemo(() => {
    if (source) {
      const mode = paramValue(source, "mode");
      if (mode === "blood_queue")
        return {
          kind: "blood_queue",
          test_codes: paramValue(source, "test_codes")
            .split(",")
            .map((c) => c.trim())
            .filter(Boolean),
        };
      if (mode === "patients") return { kind: "patients", patient_ids: picked.map((p) => p.id) };
      return { kind: "appointments", window: (paramValue(source, "window") || "today_upcoming") as CohortWindow, timezone: browserTimezone() };
    }
    if (windowChoice === "pick") return { kind: "patients", patient_ids: picked.map((p) => p.id) };
    if (windowChoice === "custom")
      return dateFrom && dateTo ? { kind: "appointments", window: "custom", date_from: dateFrom, date_to: dateTo, timezone: browserTimezone() } : null;
    return { kind: "appointments", window: windowChoice, timezone: browserTimezone() };
  }, [source, windowChoice, dateFrom, dateTo, picked]);

  const cohortKey = JSON.stringify(cohort);
  // Any change of who it runs for makes the reviewed list stale.
  useEffect(() => {
    setPreview(null);
  }, [cohortKey]);

  const choosePatient = async (m: PatientMatch, many: boolean) => {
    setError(null);
    let id = m.patient_id ?? (m.source === "quorval_native" ? m.external_id : undefined) ?? null;
    if (!id) {
      try {
        const linked = await clinicalWrite("ehr-link:" + m.source + ":" + m.external_id, () => api.post<{ patient_id: string }>("/ehr/patients/link", {
          source: m.source,
          external_id: m.external_id,
          full_name: m.full_name,
          identifier: m.identifier ?? null,
          date_of_birth: m.date_of_birth ?? null,
          gender: m.gender ?? null,
        }));
        id = linked.patient_id;
      } catch {
        setError(`Could not add ${m.full_name} from the EHR — try again.`);
        return;
      }
    }
    const chosen = { id: id!, name: m.full_name };
    if (many) setPicked((list) => (list.some((p) => p.id === chosen.id) ? list : [...list, chosen]));
    else setPatient(chosen);
    setQuery("");
  };

  const reviewPatients = async () => {
    if (!cohort) return;
    setBusy(true);
    setError(null);
    try {
      const p = await clinicalWrite("workflow-preview:" + workflow.id, () => api.post<Preview>(`/plavex/workflows/${encodeURIComponent(workflow.id)}/batches/preview`, cohort));
      setPreview(p);
      setTicked(new Set((p.entries ?? []).map((e) => e.key)));
    } catch (e) {
      setError(errorMessage(e, "Couldn't work out who that is — try again."));
    } finally {
      setBusy(false);
    }
  };

  const start = async () => {
    setBusy(true);
    setError(null);
    try {
      if (target === "many" && needsPatient) {
        if (!preview || ticked.size === 0 || !cohort) return;
        const r = await clinicalWrite("workflow-start:" + workflow.id, () => api.post<{ batch_id: string }>(`/plavex/workflows/${encodeURIComponent(workflow.id)}/batches`, {
          cohort,
          selected: preview.entries.filter((e) => ticked.has(e.key)).map((e) => e.key),
          input,
          dry_run: dryRun,
        }));
        onClose();
        navigate(`/plavex/batch/${encodeURIComponent(r.batch_id)}`);
      } else {
        const r = await clinicalWrite("workflow-start:" + workflow.id, () => api.post<{ session_id: string; run_id: string }>(`/plavex/workflows/${encodeURIComponent(workflow.id)}/runs`, {
          input,
          patient_id: patient?.id ?? null,
          dry_run: dryRun,
        }));
        onClose();
        navigate(`/plavex/session/${encodeURIComponent(r.session_id)}`, {
          state: {
            patientId: patient?.id ?? null,
            patientName: patient?.name ?? null,
            workflowRunId: r.run_id,
            workflowId: workflow.id,
            workflowName: workflow.name,
          },
        });
      }
    } catch (e) {
      setError(errorMessage(e, "Couldn't start this workflow — try again."));
    } finally {
      setBusy(false);
    }
  };

  const many = target === "many" && needsPatient;
  const pickingMany = many && ((source && paramValue(source, "mode") === "patients") || (!source && windowChoice === "pick"));
  const canStart = many ? !!preview && ticked.size > 0 : !needsPatient || !!patient;
  const title = dryRun ? "Rehearsal" : "Run now";

  const patientResults = (forMany: boolean) => (
    <div className="wf-search">
      <input
        className="input"
        aria-label="Find a patient"
        placeholder="Search by name or identifier"
        value={query}
        onChange={(e) => setQuery(e.target.value)}
      />
      {search.degraded && <p className="muted">One connected system did not answer — this list may be incomplete.</p>}
      {search.matches.length > 0 && (
        <ul className="wf-matches">
          {search.matches.map((m, i) => (
            <li key={`${m.source}-${m.external_id ?? m.patient_id ?? i}`}>
              <button className="btn ghost small" onClick={() => void choosePatient(m, forMany)}>
                {m.full_name}
                {m.identifier ? ` · ${m.identifier}` : ""}
              </button>
            </li>
          ))}
        </ul>
      )}
    </div>
  );

  return (
      <Dialog label={title} onClose={onClose} locked={busy} dismissOnOutside className="wf-dialog card" layerClassName="wf-overlay">
        <h2 className="display">{title}</h2>
        <p className="muted">{modeText(workflow, dryRun)}</p>
        {takesInput(steps) && (
          <label className="field">
            <span>What should it work on?</span>
            <textarea className="input" rows={2} value={input} onChange={(e) => setInput(e.target.value)} />
          </label>
        )}
        {needsPatient && (
          <div className="wf-target" role="radiogroup" aria-label="Who it runs for">
            {(["one", "many"] as const).map((t) => (
              <label key={t}>
                <input type="radio" name="target" checked={target === t} onChange={() => setTarget(t)} />
                {t === "one" ? "One patient" : "Many patients"}
              </label>
            ))}
          </div>
        )}
        {needsPatient && target === "one" && (
          <div>
            {patient ? (
              <p>
                <strong>{patient.name}</strong>{" "}
                <button className="btn ghost small" onClick={() => setPatient(null)}>
                  Change
                </button>
              </p>
            ) : (
              <>
                {patientResults(false)}
                <p className="muted">This workflow reads the chart, so it needs one before it can start.</p>
              </>
            )}
          </div>
        )}
        {many && (
          <div className="wf-cohort">
            {source ? (
              <p>{cohortSentence(source)}</p>
            ) : (
              <label className="field">
                <span>Who</span>
                <select aria-label="Who" value={windowChoice} onChange={(e) => setWindowChoice(e.target.value as typeof windowChoice)}>
                  {bloodWindows.map((w) => (
                    <option key={w} value={w}>
                      {windowLabels[w]}
                    </option>
                  ))}
                  <option value="custom">Date range</option>
                  <option value="pick">Pick patients</option>
                </select>
              </label>
            )}
            {!source && windowChoice === "custom" && (
              <div className="wf-row">
                <input type="date" aria-label="From" value={dateFrom} onChange={(e) => setDateFrom(e.target.value)} />
                <input type="date" aria-label="To" value={dateTo} onChange={(e) => setDateTo(e.target.value)} />
              </div>
            )}
            {pickingMany && (
              <>
                {patientResults(true)}
                <ul>
                  {picked.map((p) => (
                    <li key={p.id}>
                      {p.name}{" "}
                      <button className="btn ghost small" aria-label={`Remove ${p.name}`} onClick={() => setPicked((l) => l.filter((x) => x.id !== p.id))}>
                        ×
                      </button>
                    </li>
                  ))}
                </ul>
              </>
            )}
            <button className="btn small" disabled={busy || !cohort} onClick={() => void reviewPatients()}>
              Review patients
            </button>
            {preview && (
              <div className="wf-preview">
                <p>
                  <strong>{preview.label}</strong> {`${ticked.size} of ${preview.entries.length}`}
                </p>
                <ul>
                  {preview.entries.map((e) => (
                    <li key={e.key}>
                      <label>
                        <input
                          type="checkbox"
                          checked={ticked.has(e.key)}
                          onChange={(ev) =>
                            setTicked((s) => {
                              const n = new Set(s);
                              if (ev.target.checked) n.add(e.key);
                              else n.delete(e.key);
                              return n;
                            })
                          }
                        />
                        {e.name}
                      </label>
                    </li>
                  ))}
                </ul>
                {(preview.skipped?.length ?? 0) > 0 && (
                  <div>
                    <p className="muted">{`Not included · ${preview.skipped!.length}`}</p>
                    <ul>
                      {preview.skipped!.slice(0, 5).map((s, i) => (
                        <li key={i}>{`${s.name} — ${s.reason}`}</li>
                      ))}
                    </ul>
                    {preview.skipped!.length > 5 && <p className="muted">{`and ${preview.skipped!.length - 5} more`}</p>}
                  </div>
                )}
                {(preview.warnings ?? []).map((w, i) => (
                  <p key={i} className="muted">
                    {w}
                  </p>
                ))}
              </div>
            )}
          </div>
        )}
        {error && (
          <p className="wf-error" role="alert">
            {error}
          </p>
        )}
        <div className="wf-actions">
          <button className="btn secondary" onClick={onClose}>
            Cancel
          </button>
          <button className="btn primary" disabled={busy || !canStart} onClick={() => void start()}>
            {dryRun ? "Start rehearsal" : "Run"}
          </button>
        </div>
      </Dialog>
  );
}
