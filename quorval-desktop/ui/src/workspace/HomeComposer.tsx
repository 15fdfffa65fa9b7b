import { useLatestAnswer } from "../ui/latestAnswer";
import { useTeamUiStore } from "../state/stores";
import { clinicalWrite } from "../ui/clinicalWrite";
import { pendingTask } from "../state/pendingTask";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useEffect, useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent } from "react";
import { useNavigate } from "react-router";
import { api } from "../api/client";
import { errorMessage } from "../api/errors";
import { useClinicalWrite } from "../ui/useClinicalWrite";
import { ReadError } from "../ui/LoadError";
import { itemsOf, listState } from "../ui/listState";
import { useFeatureStates } from "../state/featureStates";
import { browserFieldsForStart, connectCreatedSession, sessionBrowserChoices, type SessionBrowserChoice, ExtensionReadinessCard } from "../chrome";
import { allPatientsQuery, ehrPatientsApi, type PatientMatch } from "../patients";
import { RunDialog, type Cohort, createWorkflow, useWorkflows, browserTimezone, guessCohortWindow, takesInput, type Graph, type Workflow } from "../workflows";
import { catalogue, homeCandidates, type CatalogueTask } from "./catalogue";
import { skillSelectionKey, skillsLoadText, useConnectedApps, useSkillSelection, type SkillChoice } from "./workspaceApi";
import { addressedTeammate, dailyPick, modeForConsent, replaceTrigger, triggerAt, type Trigger } from "./workspaceRules";
import { plural } from "../ui/format";

export interface AttachedPatient {
  id: string;
  name: string;
}
interface AttachedApp {
  slug: string;
  label: string;
}
type Option =
  | { kind: "patient"; key: string; label: string; patient?: AttachedPatient; match?: PatientMatch }
  | { kind: "app"; key: string; label: string; app: AttachedApp }
  | { kind: "workflow"; key: string; label: string; workflow: Workflow };

export const startFailure = "Could not start the session.";
const ehrSearchDelayMs = 300;

export interface ComposerHandle {
  insert(text: string, needsPatient?: boolean): void;
}

function useEhrSearch(query: string | null) {
  const [matches, setMatches] = useState<PatientMatch[]>([]);
  useEffect(() => {
    const q = query?.trim() ?? "";
    if (q.length < 2) {
      setMatches([]);
      return;
    }
    let live = true;
    const t = setTimeout(() => {
      ehrPatientsApi
        .searchPatients(q, 6)
        .then((r) => live && setMatches(r.matches ?? []))
        .catch(() => live && setMatches([]));
    }, ehrSearchDelayMs);
    return () => {
      live = false;
      clearTimeout(t);
    };
  }, [query]);
  return matches;
}

function stripName(text: string, name: string | undefined): string {
  if (!name) return text.trim();
  const i = text.indexOf(name);
  return (i < 0 ? text : text.slice(0, i) + text.slice(i + name.length)).replace(/\s+/g, " ").trim();
}

export function HomeComposer({ onReady, initialText = "" }: { onReady?: (h: ComposerHandle) => void; initialText?: string }) {
  const navigate = useNavigate();
  const qc = useQueryClient();
  const states = useFeatureStates();
  // A task whose first send did not go through is still here when the clinician comes back.
  const [text, setText] = useState(() => initialText || pendingTask.text());
  const [caret, setCaret] = useState(0);
  const [patient, setPatient] = useState<AttachedPatient | null>(null);
  const [app, setApp] = useState<AttachedApp | null>(null);
  const [workflow, setWorkflow] = useState<Workflow | null>(null);
  const [designing, setDesigning] = useState(false);
  const [draft, setDraft] = useState<{ name: string; description: string; not_covered: string; graph: Graph } | null>(null);
  const [files, setFiles] = useState<File[]>([]);
  const [consent, setConsent] = useState<"" | "check_with_me" | "handle_it">("");
  const [choice, setChoice] = useState<SessionBrowserChoice>("auto");
  const [website, setWebsite] = useState("");
  const [origins, setOrigins] = useState("");
  const [busy, setBusy] = useState<string | null>(null);
  const create = useClinicalWrite("session-create:home");
  const [error, setError] = useState<string | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const [linking, setLinking] = useState(false);
  // A patient's link answers only the latest pick; a start answers only while this screen is open.
  const picks = useLatestAnswer();
  const screen = useLatestAnswer();
  const land = (route: string, title: string, state?: unknown) => {
    if (screen.begin().onScreen()) navigate(route, { state });
    else useTeamUiStore.getState().setPendingNotice({ title, route });
  };
  const [runDialog, setRunDialog] = useState<{ workflow: Workflow; cohort?: Cohort; input?: string } | null>(null);
  const [menuIndex, setMenuIndex] = useState(0);
  const [forcePatientPicker, setForcePatientPicker] = useState(false);
  const box = useRef<HTMLTextAreaElement>(null);

  const patients = useQuery({ ...allPatientsQuery, staleTime: 30_000, retry: false });
  const apps = useConnectedApps();
  const workflows = useWorkflows(false);
  const skills = useSkillSelection();
  const selectedSkill: SkillChoice | null = useMemo(
    () => skills.data?.skills.find((s) => s.id === skills.data?.selected_skill_id) ?? null,
    [skills.data],
  );

  const trigger: Trigger | null = forcePatientPicker ? { char: "@", query: "", start: caret } : triggerAt(text, caret);
  const ehr = useEhrSearch(trigger?.char === "@" ? trigger.query : null);
  const options: Option[] = useMemo(() => {
    if (!trigger) return [];
    const q = trigger.query.toLowerCase();
    if (trigger.char === "@") {
      const local = itemsOf(listState(patients, (d) => d.items))
        .filter((p) => p.full_name.toLowerCase().includes(q))
        .slice(0, 6)
        .map<Option>((p) => ({ kind: "patient", key: "p" + p.id, label: p.full_name, patient: { id: p.id, name: p.full_name } }));
      const localIds = new Set(local.map((o) => o.key.slice(1)));
      const remote = ehr
        .filter((m) => !m.patient_id || !localIds.has(m.patient_id))
        .map<Option>((m) => ({ kind: "patient", key: "e" + m.source + m.external_id, label: m.full_name + (m.identifier ? " · " + m.identifier : ""), match: m }));
      return [...local, ...remote];
    }
    if (trigger.char === "#")
      return itemsOf(listState(apps))
        .filter((a) => a.label.toLowerCase().includes(q) || a.mention_slug.toLowerCase().includes(q))
        .map<Option>((a) => ({ kind: "app", key: "a" + a.id, label: a.label, app: { slug: a.mention_slug, label: a.label } }));
    return itemsOf(listState(workflows))
      .filter((w) => (w.owned || w.status === "published") && (w.graph?.steps?.length ?? 0) > 0 && w.name.toLowerCase().includes(q))
      .map<Option>((w) => ({ kind: "workflow", key: "w" + w.id, label: w.name, workflow: w }));
  }, [trigger?.char, trigger?.query, patients.data, ehr, apps.data, workflows.data]); // eslint-disable-line react-hooks/exhaustive-deps

  useEffect(() => {
    setMenuIndex(0);
  }, [trigger?.char, trigger?.query]);
  // The read behind an open menu that failed is said with Retry: a failure never reads as no matches.
  const menuRead = !trigger ? null : trigger.char === "@" ? patients : trigger.char === "#" ? apps : workflows;
  const menuFailed = !!menuRead && menuRead.isError && menuRead.data === undefined;
  const menuWhat = trigger?.char === "@" ? "Your patients could not be loaded." : trigger?.char === "#" ? "Your connected apps could not be loaded." : "Your workflows could not be loaded.";

  // The caret after a pick is placed in the same commit that shows the new text, before the next key
  // is handled: a later frame would write back a caret from an older text and move what was typed
  // since (a fast "in" after a picked name landed after the next mention).
  const caretAfterPick = useRef<{ text: string; caret: number } | null>(null);
  const applyCaret = () => {
    const pending = caretAfterPick.current;
    const el = box.current;
    if (!pending || !el || el.value !== pending.text) return;
    caretAfterPick.current = null;
    el.focus();
    el.setSelectionRange(pending.caret, pending.caret);
    setCaret(pending.caret);
  };
  useLayoutEffect(applyCaret, [text]); // eslint-disable-line react-hooks/exhaustive-deps
  const setCaretSoon = (value: string, pos: number) => {
    caretAfterPick.current = { text: value, caret: pos };
    // An unchanged text renders nothing new, so the caret is placed now.
    if (box.current?.value === value) applyCaret();
  };

  const insert = (value: string, needsPatient = false) => {
    setText(value);
    setCaretSoon(value, value.length);
    if (needsPatient && !patient) setForcePatientPicker(true);
  };
  const onReadyRef = useRef(onReady);
  onReadyRef.current = onReady;
  useEffect(() => {
    onReadyRef.current?.({ insert: (v, p) => insert(v, p) });
  });

  const choose = async (o: Option) => {
    const active = trigger!;
    const next = forcePatientPicker ? text : replaceTrigger(text, active, caret, o.kind === "patient" ? (o.patient?.name ?? o.match!.full_name) : o.label);
    setText(next);
    setForcePatientPicker(false);
    setCaretSoon(next, forcePatientPicker ? next.length : active.start + (o.kind === "patient" ? (o.patient?.name ?? o.match!.full_name) : o.label).length + 1);
    if (o.kind === "app") setApp(o.app);
    else if (o.kind === "workflow") {
      setWorkflow(o.workflow);
      setDesigning(false);
    } else if (o.patient) {
      picks.begin();
      setPatient(o.patient);
    } else if (o.match) {
      const m = o.match;
      const pick = picks.begin();
      if (m.patient_id) {
        setPatient({ id: m.patient_id, name: m.full_name });
        setLinking(false);
        return;
      }
      // Until this patient's link answers, no earlier patient stays attached to the text naming this one.
      setPatient(null);
      setLinking(true);
      setError(null);
      try {
        const r = await clinicalWrite("ehr-link:" + m.source + ":" + m.external_id, () => ehrPatientsApi.linkPatient(m));
        if (pick.current()) setPatient({ id: r.patient_id, name: m.full_name });
      } catch (e) {
        // The name stays in the text; nothing is attached.
        if (pick.current()) setError(errorMessage(e, "Could not add this patient from the EHR."));
      } finally {
        if (pick.current()) setLinking(false);
      }
    }
  };

  const onKeyDown = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (options.length && trigger) {
      if (e.key === "ArrowDown" || e.key === "ArrowUp") {
        e.preventDefault();
        setMenuIndex((i) => (i + (e.key === "ArrowDown" ? 1 : options.length - 1)) % options.length);
        return;
      }
      if (e.key === "Enter" || e.key === "Tab") {
        e.preventDefault();
        void choose(options[Math.min(menuIndex, options.length - 1)]);
        return;
      }
    }
    if (e.key === "Escape" && forcePatientPicker) setForcePatientPicker(false);
    else if (e.key === "Enter" && !e.shiftKey) {
      e.preventDefault();
      void start();
    }
  };

  const teammate = states.bots === "on" ? addressedTeammate(text, states.bots_list) : null;
  const backgroundBlocked = !!workflow || designing || !!teammate || !!selectedSkill;

  const chromeNote = (skill: SkillChoice | null) => {
    if (skill?.browser_mode === "existing_chrome") return "Connecting to your open EHR tabs. Allow the connection in Chrome if it asks.";
    if (skill?.browser_mode === "extension_chrome" || (skill && (skill.browser_session === "existing" || (skill.browser_mode === "auto" && choice === "existing"))))
      return "Connecting through the Quorval extension.";
    return "Preparing the browser for this task…";
  };

  async function start() {
    if (busy || linking) return;
    const typed = text.trim();
    setError(null);
    setNote(null);
    if (workflow) return startWorkflow(workflow);
    if (designing) return designWorkflow(typed);
    if (!typed) return;
    if (teammate) {
      const lines = [typed, patient ? "Patient: " + patient.name : null, app ? "App: " + app.label : null].filter(Boolean);
      navigate("/plavex/bots/" + encodeURIComponent(teammate.id), { state: { initialPrompt: lines.join("\n") } });
      return;
    }
    setBusy(selectedSkill?.browser_mode ? chromeNote(selectedSkill) : "Starting…");
    try {
      const browser = selectedSkill ? await browserFieldsForStart(selectedSkill, choice, website, origins) : {};
      const body: Record<string, unknown> = {
        mode: modeForConsent(consent) ?? "ask",
        scope: null,
        patient_id: patient?.id ?? null,
        ...(consent ? { consent_position: consent } : {}),
        ...(app ? { integration_slug: app.slug } : {}),
        ...(selectedSkill ? { selected_skill_id: selectedSkill.id } : {}),
        ...browser,
      };
      // The whole start is one write: its key stays until the session is made and its files are in,
      // so a retry after a lost reply or a failed upload comes back to the same session.
      const result = await create.run(
        async (key) => {
          const reply = await api.post<{ session_id: string; patient_id?: string | null; browser_runtime?: { resolved_mode?: string | null } | null }>(
            "/harness/sessions",
            body,
            { idempotencyKey: key },
          );
          const id = reply.session_id;
          const resolved = selectedSkill ? await connectCreatedSession(id, selectedSkill, reply) : null;
          for (const file of files) {
            const form = new FormData();
            form.append("file", file);
            try {
              await api.upload(`/harness/sessions/${encodeURIComponent(id)}/attachments`, form);
            } catch (e) {
              throw new Error(errorMessage(e, "Could not upload " + file.name + "."));
            }
          }
          return { reply, resolved };
        },
        undefined,
        { body, files: files.map((f) => [f.name, f.size, f.lastModified]) },
      );
      if (result.status === "refused") return;
      if (result.status === "failed") {
        setError(errorMessage(result.error, startFailure));
        return;
      }
      const { reply, resolved } = result.value;
      const id = reply.session_id;
      void qc.invalidateQueries({ queryKey: ["plavex-sessions"] });
      pendingTask.hold(typed, id);
      // The session screen shows the patient the service bound, never the one asked for alone: a
      // service that started a general session has bound none.
      const bound = !!patient && reply.patient_id === patient.id;
      land("/plavex/session/" + encodeURIComponent(id), "Your session has started: open it", {
          initialPrompt: typed,
          freshlyCreated: true,
          patientId: bound ? patient.id : null,
          patientName: bound ? patient.name : null,
          mode: modeForConsent(consent),
          bindingUnsupported: !!patient && !bound,
          // The names the session screen reads: its title is the skill's, its badge the app's.
          integrationSlug: app?.slug ?? null,
          integrationLabel: app?.label ?? null,
          selectedSkill: selectedSkill ? { id: selectedSkill.id, name: selectedSkill.name } : null,
          browserRuntime: reply.browser_runtime ?? (resolved ? { resolved_mode: resolved } : null),
      });
    } catch (e) {
      setError(errorMessage(e, startFailure));
    } finally {
      setBusy(null);
    }
  }

  async function startWorkflow(wf: Workflow) {
    const input = stripName(text, wf.name);
    const prompt = takesInput(wf.graph?.steps ?? []);
    if (wf.needs_patient && !patient) {
      const window = guessCohortWindow(text);
      setRunDialog({
        workflow: wf,
        cohort: window ? { kind: "appointments", window, timezone: browserTimezone() } : undefined,
        input: prompt ? input : undefined,
      });
      return;
    }
    if (prompt && !input) {
      setError("Type what this workflow should work on.");
      return;
    }
    setBusy("Starting the workflow…");
    try {
      const r = await clinicalWrite("workflow-start:" + wf.id, () => api.post<{ session_id: string; run_id: string }>(`/plavex/workflows/${encodeURIComponent(wf.id)}/runs`, {
        input: prompt ? input : "",
        patient_id: patient?.id ?? null,
        dry_run: false,
      }));
      land("/plavex/session/" + encodeURIComponent(r.session_id), "Your workflow has started: open it", {
        patientId: patient?.id ?? null,
        patientName: patient?.name ?? null,
        workflowRunId: r.run_id,
        workflowId: wf.id,
        workflowName: wf.name,
      });
    } catch (e) {
      setError(errorMessage(e, "Couldn't start this workflow — try again."));
    } finally {
      setBusy(null);
    }
  }

  async function designWorkflow(brief: string) {
    if (!brief) return;
    setBusy("Drafting the workflow…");
    try {
      const d = await clinicalWrite("workflow-draft:home", () => api.post<{ name?: string; description?: string; not_covered?: string; graph?: Graph }>("/plavex/workflows/draft-from-brief", { brief }));
      setDraft({
        name: d.name || "Untitled workflow",
        description: d.description ?? "",
        not_covered: d.not_covered ?? "",
        graph: d.graph ?? { trigger: { kind: "manual" }, steps: [] },
      });
    } catch (e) {
      setError(errorMessage(e, "Could not draft the workflow."));
    } finally {
      setBusy(null);
    }
  }

  async function saveDraft() {
    if (!draft) return;
    setBusy("Saving…");
    try {
      const wf = await clinicalWrite("workflow-create:home", () => createWorkflow(draft));
      setDraft(null);
      setDesigning(false);
      setText("");
      land("/plavex/workflows/" + encodeURIComponent((wf as { id: string }).id), "Your workflow was saved: open it");
    } catch (e) {
      setError(errorMessage(e, "Could not save the draft."));
    } finally {
      setBusy(null);
    }
  }

  async function runInBackground() {
    const typed = text.trim();
    if (!typed || backgroundBlocked || busy) return;
    setError(null);
    setNote(null);
    setBusy("Starting…");
    const body = { goal: (app ? "[App: " + app.label + "] " : "") + typed, patient_id: patient?.id ?? null, consent_position: consent || null };
    // One start at a time from this box, and a goal whose reply was lost is not started twice.
    const result = await create.run((key) => api.post("/harness/workflows", body, { idempotencyKey: key }), undefined, body);
    setBusy(null);
    if (result.status === "failed") setError(errorMessage(result.error, "Could not start the background task."));
    if (result.status !== "done") return;
    setNote("Started — track it in Running now");
    setText("");
    setPatient(null);
    setApp(null);
    void qc.invalidateQueries({ queryKey: ["harness-workflows"] });
  }

  async function selectSkill(id: string) {
    try {
      await clinicalWrite("skill-selection", () => api.put("/harness/plavex-skills/selection", { skill_id: id || null }));
    } catch (e) {
      setError(errorMessage(e, "Could not choose that skill."));
    }
    void qc.invalidateQueries({ queryKey: skillSelectionKey });
  }

  const suggestions: CatalogueTask[] = useMemo(() => dailyPick(homeCandidates(catalogue), 5, "home"), []);
  const existingChrome = !!selectedSkill && (selectedSkill.browser_session === "existing" || (selectedSkill.browser_mode === "auto" && choice === "existing"));
  const hasPages = Array.isArray(selectedSkill?.pages) && (selectedSkill?.pages?.length ?? 0) > 0;

  return (
    <section className="ws-composer card" aria-label="Composer">
      <h1 className="display">What shall we work on?</h1>
      {error && (
        <p className="error-text" role="alert">
          {error}
        </p>
      )}
      {busy && (
        <p className="muted" role="status">
          {busy}
        </p>
      )}
      {linking && (
        <p className="muted" role="status">
          Adding patient from the EHR…
        </p>
      )}
      {note && <p role="status">{note}</p>}
      {(patient || app || workflow) && (
        <div className="ws-chips">
          {patient && (
            <span className="chip">
              {patient.name}
              <button className="btn ghost small" aria-label="Detach patient" onClick={() => setPatient(null)}>
                ×
              </button>
            </span>
          )}
          {app && (
            <span className="chip">
              {app.label}
              <button className="btn ghost small" aria-label="Detach app" onClick={() => setApp(null)}>
                ×
              </button>
            </span>
          )}
          {workflow && (
            <span className="chip">
              {workflow.name}
              <button className="btn ghost small" aria-label="Detach workflow" onClick={() => setWorkflow(null)}>
                ×
              </button>
            </span>
          )}
        </div>
      )}
      <div className="ws-input">
        <textarea
          ref={box}
          className="input"
          rows={3}
          aria-label="What should Quorval do?"
          placeholder="Describe the task. Type @ for a patient, # for an app, / for a workflow."
          value={text}
          onChange={(e) => {
            setText(e.target.value);
            setCaret(e.target.selectionStart ?? e.target.value.length);
          }}
          onSelect={(e) => setCaret(e.currentTarget.selectionStart ?? 0)}
          onKeyDown={onKeyDown}
        />
        {trigger && options.length > 0 && (
          <ul className="ws-menu card" role="listbox" aria-label={trigger.char === "@" ? "Patients" : trigger.char === "#" ? "Apps" : "Workflows"}>
            {options.map((o, i) => (
              <li key={o.key} role="option" aria-selected={i === menuIndex}>
                <button className="btn ghost small" onMouseDown={(e) => e.preventDefault()} onClick={() => void choose(o)}>
                  {o.label}
                </button>
              </li>
            ))}
          </ul>
        )}
        {menuFailed && (
          <div className="ws-menu card" onMouseDown={(e) => e.preventDefault()}>
            <ReadError read={menuRead} what={menuWhat} />
          </div>
        )}
      </div>
      {workflow && !takesInput(workflow.graph?.steps ?? []) && <p className="small muted">This workflow doesn't take a prompt — Start runs it as written.</p>}
      {designing && <p className="small muted">Designing a workflow — what you type becomes the brief, nothing runs.</p>}
      {draft && (
        <div className="ws-draft card" aria-label="Drafted workflow">
          <p>
            <strong>{draft.name}</strong>
          </p>
          {draft.description && <p className="small">{draft.description}</p>}
          <p className="small muted">{plural(draft.graph.steps.length, "step")}</p>
          <button className="btn primary small" onClick={() => void saveDraft()}>
            Save as draft
          </button>
          <button className="btn ghost small" onClick={() => setDraft(null)}>
            Discard
          </button>
        </div>
      )}
      <div className="ws-controls">
        <label className="field inline">
          <span>Skill</span>
          <select aria-label="Skill" value={skills.data?.selected_skill_id ?? ""} onChange={(e) => void selectSkill(e.target.value)} disabled={!skills.isSuccess}>
            <option value="">No skill</option>
            {itemsOf(listState(skills, (d) => d.skills)).map((s) => (
              <option key={s.id} value={s.id}>
                {s.name}
              </option>
            ))}
          </select>
        </label>
        <label className="field inline">
          <span>Autonomy</span>
          <select aria-label="Autonomy" value={consent} onChange={(e) => setConsent(e.target.value as typeof consent)}>
            <option value="">Default</option>
            <option value="check_with_me">Check with me</option>
            <option value="handle_it">Handle it</option>
          </select>
        </label>
        <label className="btn secondary small ws-outline">
          Attach files
          <input type="file" multiple hidden aria-label="Attach files" onChange={(e) => setFiles([...files, ...Array.from(e.target.files ?? [])])} />
        </label>
        {files.length > 0 && <span className="small muted">{files.map((f) => f.name).join(", ")}</span>}
        <button
          className={designing ? "btn small active" : "btn secondary small ws-outline"}
          aria-pressed={designing}
          onClick={() => {
            setDesigning(!designing);
            setWorkflow(null);
          }}
        >
          Design a workflow
        </button>
      </div>
      {skills.isError && (
        <p className="small error-text" role="alert">
          {skillsLoadText(skills.error)}{" "}
          <button className="btn ghost small" disabled={skills.isFetching} onClick={() => void skills.refetch()}>
            Retry
          </button>
        </p>
      )}
      {skills.data?.selection_unavailable && <p className="small error-text">Your remembered skill is no longer available. Choose another skill or No skill.</p>}
      {selectedSkill?.browser_mode === "auto" && selectedSkill.browser_session !== "existing" && (
        <label className="field inline">
          <span>Browser</span>
          <select aria-label="Browser" value={choice} onChange={(e) => setChoice(e.target.value as SessionBrowserChoice)}>
            {sessionBrowserChoices.map((c) => (
              <option key={c.value} value={c.value}>
                {c.label}
              </option>
            ))}
          </select>
        </label>
      )}
      {existingChrome && !hasPages && (
        <label className="field">
          <span>Website for this task</span>
          <input className="input" value={website} onChange={(e) => setWebsite(e.target.value)} placeholder="https://" />
        </label>
      )}
      {selectedSkill?.browser_mode && !existingChrome && (
        <label className="field">
          <span>App connection options</span>
          <input className="input" value={origins} onChange={(e) => setOrigins(e.target.value)} placeholder="Other addresses the app loads from" />
        </label>
      )}
      {(selectedSkill?.browser_mode === "extension_chrome" || existingChrome) && <ExtensionReadinessCard />}
      <div className="ws-actions">
        <button className="btn primary" disabled={!!busy || linking || (!text.trim() && !workflow)} onClick={() => void start()}>
          Start
        </button>
        <button className="btn secondary ws-outline" disabled={backgroundBlocked || !text.trim() || !!busy} onClick={() => void runInBackground()}>
          Let this task run in the background.
        </button>
      </div>
      <p className="small muted">You stay in control of consequential actions.</p>
      <div className="ws-suggestions" aria-label="Suggestions">
        {suggestions.map((t) => (
          <button key={t.number} className="btn secondary small ws-outline ws-suggestion" onClick={() => insert(t.utterance, t.patient)}>
            {t.utterance}
          </button>
        ))}
      </div>
      {runDialog && <RunDialog workflow={runDialog.workflow} dryRun={false} cohort={runDialog.cohort} input={runDialog.input} onClose={() => setRunDialog(null)} />}
    </section>
  );
}
