import { runClinicalWrite, clinicalWrite } from "../ui/clinicalWrite";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { statusLabel } from "../ui/labels";
import { LoadError } from "../ui/LoadError";
import { ListStateView } from "../ui/ListStateView";
import { countOf, itemsOf, listState } from "../ui/listState";
import { useMemo, useRef, useState } from "react";
import { Link, useNavigate, useSearchParams } from "react-router";
import { useApprovalsList, ApprovalsSection, PermissionOffer, mergeApprovals } from "../agentSession";
import { api } from "../api/client";
import { errorMessage, isApiError } from "../api/errors";
import { useFeatureStates } from "../state/featureStates";
import { teamFeatures, useTeamUiStore } from "../state/stores";
import { useLatestAnswer } from "../ui/latestAnswer";
import { useBotTemplates } from "../bots";
import { allPatientsQuery } from "../patients";
import { useSessionStore } from "../state/sessionStore";
import { catalogue, clinicalSections, searchCatalogue } from "./catalogue";
import { HomeComposer, startFailure, type ComposerHandle } from "./HomeComposer";
import { clearRecents, removeRecent, renameSession, useRecentSessions, useRunningGoals } from "./workspaceApi";
import {
  ageText,
  briefingGroup,
  briefingSummary,
  handPrompt,
  isFinished,
  lookPrompt,
  sessionTitle,
  teamLine,
  type BriefingCategory,
  type RecentSession,
} from "./workspaceRules";
import { formatWhen } from "../ui/format";
import { useClinicalWrite } from "../ui/useClinicalWrite";

type Panel = "patients" | "running" | "skills" | "approvals" | "catalogue" | null;

/** Starts a plain session with a prompt, for the practice overview's buttons. */
function usePlainStart() {
  const navigate = useNavigate();
  const write = useClinicalWrite("session-create:overview");
  const screen = useLatestAnswer();
  const start = async (prompt: string) => {
    const body = { mode: "ask", scope: null, patient_id: null };
    // A session whose reply was lost is not made again by the next press: the key stays until one is made.
    const result = await write.run((key) => api.post<{ session_id: string }>("/harness/sessions", body, { idempotencyKey: key }), undefined, body);
    if (result.status !== "done") return;
    const route = "/plavex/session/" + encodeURIComponent(result.value.session_id);
    // A start answered after the clinician moved on is a notice there, not a pull back.
    if (screen.begin().onScreen()) navigate(route, { state: { initialPrompt: prompt, freshlyCreated: true } });
    else useTeamUiStore.getState().setPendingNotice({ title: "Your session has started: open it", route });
  };
  return { start, busy: write.busy, error: write.error == null ? null : errorMessage(write.error, startFailure) };
}

/** A tile's figure: a dash until the read answers, and a warning mark with a sentence when it failed. */
function TileCount({ count, failed }: { count: number | null; failed: boolean }) {
  if (failed)
    return (
      <span className="ws-tile-count" title="Could not be loaded" aria-label="Could not be loaded">
        !
      </span>
    );
  return <span className="ws-tile-count">{count ?? "–"}</span>;
}

export function HomePage() {
  const states = useFeatureStates();
  const [params, setParams] = useSearchParams();
  const [panel, setPanelState] = useState<Panel>(params.get("view") === "patients" ? "patients" : null);
  const composer = useRef<ComposerHandle | null>(null);
  const patients = useQuery({ ...allPatientsQuery, staleTime: 30_000, retry: false });
  const running = useRunningGoals(true);
  const approvals = useApprovalsList();
  const approvalState = useMemo(() => listState(approvals, mergeApprovals), [approvals.data, approvals.error, approvals.isError, approvals.isPending]) // eslint-disable-line react-hooks/exhaustive-deps;
  const runningState = listState(running);
  const patientState = listState(patients, (d) => d.items);

  const setPanel = (p: Panel) => {
    setPanelState(p);
    if (params.has("view")) {
      const next = new URLSearchParams(params);
      next.delete("view");
      setParams(next, { replace: true });
    }
  };
  const toggle = (p: Panel) => setPanel(panel === p ? null : p);

  return (
    <div className="ws-home">
      <HomeComposer onReady={(h) => {
          composer.current = h;
        }} />
      <div className="ws-tiles">
        <button className="ws-tile" aria-expanded={panel === "patients"} onClick={() => toggle("patients")}>
          <TileCount count={patientState.kind === "failed" ? null : (patients.data?.total ?? countOf(patientState))} failed={patientState.kind === "failed"} /> Patients
        </button>
        <button className="ws-tile" aria-expanded={panel === "running"} onClick={() => toggle("running")}>
          <TileCount count={countOf(runningState)} failed={runningState.kind === "failed"} /> Running now
        </button>
        <Link className="ws-tile" to="/plavex/workflows">
          Workflows
        </Link>
        {states.teach === "on" ? (
          <Link className="ws-tile" to="/plavex/skills">
            Skills
          </Link>
        ) : (
          <button className="ws-tile" aria-expanded={panel === "skills"} onClick={() => toggle("skills")}>
            Skills library
          </button>
        )}
        {states.bots === "on" ? (
          <Link className="ws-tile" to="/plavex/approvals">
            <TileCount count={countOf(approvalState)} failed={approvalState.kind === "failed"} /> Approvals
          </Link>
        ) : (
          <button className="ws-tile" aria-expanded={panel === "approvals"} onClick={() => toggle("approvals")}>
            <TileCount count={countOf(approvalState)} failed={approvalState.kind === "failed"} /> Approvals
          </button>
        )}
        <button className="ws-tile" aria-expanded={panel === "catalogue"} onClick={() => toggle("catalogue")}>
          What can Quorval do? <span className="small muted">all 100 tasks — search & insert into the composer</span>
        </button>
      </div>
      {panel === "patients" && (
        <section className="card ws-panel" aria-label="Patients">
          <h2>Patients</h2>
          <ListStateView read={patients} state={patientState} what="Patients could not be loaded." loadingWhat="patients" empty={<p className="muted">No patients on file yet.</p>}>
            {(items) => (
              <ul>
                {items.map((p) => (
                  <li key={p.id}>
                    <Link to={"/plavex/" + encodeURIComponent(p.id)}>{p.full_name}</Link>
                  </li>
                ))}
              </ul>
            )}
          </ListStateView>
        </section>
      )}
      {panel === "running" && (
        <section className="card ws-panel" aria-label="Running now">
          <h2>Running now</h2>
          <ListStateView
            read={running}
            state={runningState}
            what="What is running in the background could not be loaded."
            loadingWhat="what is running"
            empty={<p className="muted">Nothing is running in the background.</p>}
          >
            {(items) => (
              <ul>
                {items.map((w) => (
                  <li key={w.id}>{w.goal ?? w.id}</li>
                ))}
              </ul>
            )}
          </ListStateView>
        </section>
      )}
      {panel === "skills" && <SkillsLibraryPanel />}
      {panel === "approvals" && (
        <section className="card ws-panel" aria-label="Approvals">
          <h2>Approvals</h2>
          <ListStateView
            read={approvals}
            state={approvalState}
            what="Your approvals could not be loaded, so some may be waiting."
            loadingWhat="your approvals"
            empty={<p className="muted">Nothing is awaiting your approval right now.</p>}
          >
            {() => <ApprovalsSection labelled />}
          </ListStateView>
        </section>
      )}
      {panel === "catalogue" && (
        <CataloguePanel
          onPick={(text, needsPatient) => {
            composer.current?.insert(text, needsPatient);
            setPanel(null);
          }}
        />
      )}
      <RecentSessions />
      <PracticeOverview />
    </div>
  );
}

function SkillsLibraryPanel() {
  const skills = useQuery({
    queryKey: ["plavex-skill-selection"],
    queryFn: () => api.get<{ skills?: { id: string; name: string }[] }>("/harness/plavex-skills"),
    retry: false,
  });
  return (
    <section className="card ws-panel" aria-label="Skills library">
      <h2>Skills library</h2>
      <ListStateView
        read={skills}
        state={listState(skills, (d) => d.skills)}
        what="The skills library could not be loaded."
        loadingWhat="the skills library"
        empty={<p className="muted">The skills library is empty.</p>}
      >
        {(items) => (
          <ul>
            {items.map((s) => (
              <li key={s.id}>{s.name}</li>
            ))}
          </ul>
        )}
      </ListStateView>
    </section>
  );
}

function CataloguePanel({ onPick }: { onPick: (text: string, needsPatient: boolean) => void }) {
  const [query, setQuery] = useState("");
  const found = searchCatalogue(catalogue, query);
  const ready = catalogue.filter((t) => t.ready).length;
  const groups = [
    { title: "Clinical (1–55)", tasks: found.filter((t) => clinicalSections.includes(t.section)) },
    { title: "Admin (56–100)", tasks: found.filter((t) => !clinicalSections.includes(t.section)) },
  ];
  return (
    <section className="card ws-panel" aria-label="What can Quorval do?">
      <h2>What can Quorval do?</h2>
      <p className="small muted">{"100 tasks · " + ready + " run in chat today · click a task to load it into the composer"}</p>
      <input className="input" aria-label="Search tasks" value={query} onChange={(e) => setQuery(e.target.value)} />
      {found.length === 0 ? (
        <p className="muted">{"Nothing matches “" + query.trim() + "”"}</p>
      ) : (
        groups
          .filter((g) => g.tasks.length)
          .map((g) => (
            <div key={g.title}>
              <h3>{g.title}</h3>
              <ul className="ws-catalogue">
                {g.tasks.map((t) => (
                  <li key={t.number}>
                    <button className="btn ghost small" onClick={() => onPick(t.utterance, t.patient)}>
                      <span className="muted">{t.number}.</span> {t.name}
                      {!t.ready && <span className="small muted"> · coming soon</span>}
                    </button>
                  </li>
                ))}
              </ul>
            </div>
          ))
      )}
    </section>
  );
}

function RecentSessions() {
  const qc = useQueryClient();
  const navigate = useNavigate();
  const recents = useRecentSessions();
  const [all, setAll] = useState(false);
  const [renaming, setRenaming] = useState<{ id: string; value: string; error: string | null } | null>(null);
  const [confirmClear, setConfirmClear] = useState(false);
  const now = Date.now();
  if (recents.isError)
    return (
      <section className="card ws-recents" aria-label="Recent sessions">
        <LoadError what="Recent sessions could not be loaded." error={recents.error} retrying={recents.isFetching} onRetry={() => void recents.refetch()} />
      </section>
    );
  const recentState = listState(recents);
  const list = itemsOf(recentState);
  const shown = all ? list : list.slice(0, 3);

  const open = (s: RecentSession) =>
    navigate("/plavex/session/" + encodeURIComponent(s.session_id), { state: s.patient_id ? { patientId: s.patient_id, patientName: s.patient_name ?? null } : undefined });

  return (
    <section className="ws-recent" aria-label="Recent sessions">
      <div className="ws-row">
        <h2>Recent sessions</h2>
        {list.some(isFinished) &&
          (confirmClear ? (
            <span className="ws-confirm">
              Clear finished sessions? Running ones stay.
              <button
                className="btn small danger"
                onClick={() => {
                  setConfirmClear(false);
                  void runClinicalWrite("recents", () => clearRecents(qc));
                }}
              >
                Clear
              </button>
              <button className="btn ghost small" onClick={() => setConfirmClear(false)}>
                Cancel
              </button>
            </span>
          ) : (
            <button className="btn ghost small" onClick={() => setConfirmClear(true)}>
              Clear
            </button>
          ))}
      </div>
      {recentState.kind === "empty" && <p className="muted">Nothing yet — your delegated tasks will appear here.</p>}
      <ul>
        {shown.map((s) => (
          <li key={s.session_id} className="ws-session" aria-label={sessionTitle(s)}>
            {renaming?.id === s.session_id ? (
              <form
                className="ws-rename"
                onSubmit={async (e) => {
                  e.preventDefault();
                  const result = await runClinicalWrite("session-title:" + s.session_id, () => renameSession(qc, s.session_id, renaming.value));
                  const failure = result.status === "done" ? result.value : result.status === "refused" ? "This session is still being renamed." : "Could not rename the session";
                  if (failure) setRenaming({ ...renaming, error: failure });
                  else setRenaming(null);
                }}
              >
                <input
                  className="input"
                  aria-label="Session name"
                  autoFocus
                  placeholder="Leave empty to name it from the chat"
                  value={renaming.value}
                  onChange={(e) => setRenaming({ ...renaming, value: e.target.value })}
                />
                <button className="btn small primary" type="submit">
                  Save
                </button>
                <button className="btn ghost small" type="button" onClick={() => setRenaming(null)}>
                  Cancel
                </button>
                {renaming.error && <span className="error-text small">{renaming.error}</span>}
              </form>
            ) : (
              <>
                <button className="ws-session-open" onClick={() => open(s)}>
                  <span className="ws-session-title">{sessionTitle(s)}</span>
                  {s.subtitle && <span className="small muted">{s.subtitle}</span>}
                  {s.patient_id && <span className="small">{s.patient_name || "Patient-bound"}</span>}
                  <span className="small muted">{ageText(s.updated_at, now)}</span>
                  <span className={"chip status " + (s.status ?? "")}>{statusLabel(s.status, "Idle")}</span>
                </button>
                <button className="btn ghost small" onClick={() => setRenaming({ id: s.session_id, value: s.title ?? "", error: null })}>
                  Rename
                </button>
                {isFinished(s) && (
                  <button className="btn ghost small" onClick={() => void runClinicalWrite("recent:" + s.session_id, () => removeRecent(qc, s))}>
                    Remove
                  </button>
                )}
              </>
            )}
          </li>
        ))}
      </ul>
      {list.length > 3 && (
        <button className="btn ghost small" onClick={() => setAll(!all)}>
          {all ? "Show fewer" : "Show all " + list.length}
        </button>
      )}
    </section>
  );
}

interface Briefing {
  generated_at?: string | null;
  categories?: BriefingCategory[];
}

function PracticeOverview() {
  const user = useSessionStore((s) => s.user);
  const signedIn = useSessionStore((s) => s.status === "signed-in");
  const autoTeam = signedIn && teamFeatures(user).features?.auto_team === true;
  return (
    <details className="ws-overview">
      <summary>
        Practice overview <span className="small muted">Team, briefing & routines</span>
      </summary>
      {autoTeam && <TeamStrip />}
      {autoTeam && <PracticeBriefing />}
      <PermissionOffer />
    </details>
  );
}

interface Playbook {
  id: string;
  name: string;
  description?: string | null;
  prompt?: string | null;
  library_team?: boolean | null;
  steps?: { title?: string }[];
}

function TeamStrip() {
  const states = useFeatureStates();
  const templates = useBotTemplates(states.bots === "on");
  const plain = usePlainStart();
  const [playbooksOpen, setPlaybooksOpen] = useState(false);
  const bots = states.bots_list as (typeof states.bots_list[number] & { role?: { tier?: string } | null })[];
  const leads = bots.filter((b) => b.role?.tier === "primary").length;
  const specialists = bots.filter((b) => b.role?.tier === "specialist").length;
  const line = teamLine(leads, specialists);
  const playbookState = listState(templates);
  const playbooks = (itemsOf(playbookState) as unknown as Playbook[]).filter((t) => typeof t.prompt === "string" && t.prompt && !t.library_team);
  return (
    <section className="ws-team-strip" aria-label="Your AI Practice Team">
      <h2>Quorval Plavex — Your AI Practice Team</h2>
      <p>
        {"Led by the Quorval Practice Manager, who hands each piece of work to the right teammate. "}
        {line ?? "Choose the teams and workflows your practice needs."}
      </p>
      {!line && <Link to="/plavex/practice-library">Choose a practice team →</Link>}
      {plain.error && <p className="error-text">{plain.error}</p>}
      <div className="ws-row">
        <button className="btn small" disabled={plain.busy} onClick={() => void plain.start("What needs attention today?")}>
          What needs attention today?
        </button>
        {playbooks.length > 0 && (
          <button className="btn ghost small" disabled={plain.busy} aria-expanded={playbooksOpen} onClick={() => setPlaybooksOpen(!playbooksOpen)}>
            Run a practice pathway
          </button>
        )}
      </div>
      {playbookState.kind === "failed" && (
        <LoadError what="Practice pathways could not be loaded." error={playbookState.error} retrying={templates.isFetching} onRetry={() => void templates.refetch()} />
      )}
      {playbooksOpen && (
        <ul>
          {playbooks.map((p) => (
            <li key={p.id}>
              <button className="btn ghost small" disabled={plain.busy} onClick={() => void plain.start(p.prompt!)}>
                <strong>{p.name}</strong> {p.description}
                {p.steps?.length ? <span className="small muted"> {p.steps.map((s) => s.title).join(" → ")}</span> : null}
              </button>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

function briefingTime(iso: string | null | undefined): string {
  return formatWhen(iso, "moment");
}

function PracticeBriefing() {
  const qc = useQueryClient();
  const plain = usePlainStart();
  const [install, setInstall] = useState<Record<string, "busy" | "done" | "failed">>({});
  const briefing = useQuery({
    queryKey: ["team-briefing"],
    queryFn: () => api.get<Briefing>("/team/briefing"),
    staleTime: 30_000,
    refetchOnMount: false,
    refetchInterval: (q) => {
      const e = q.state.error;
      return e && isApiError(e) && (e.status === 403 || e.status === 404 || e.code === "forbidden") ? false : 60_000;
    },
    retry: false,
  });
  if (!briefing.isSuccess) return null;
  const cats = briefing.data.categories ?? [];
  const attention = cats.filter((c) => briefingGroup(c) === "attention");
  const clear = cats.filter((c) => briefingGroup(c) === "clear");
  const notConnected = cats.filter((c) => briefingGroup(c) === "not_connected");
  const when = briefingTime(briefing.data.generated_at);

  const addRole = async (c: BriefingCategory) => {
    const roleId = c.owner!.role_id!;
    setInstall((s) => ({ ...s, [c.id]: "busy" }));
    try {
      await clinicalWrite("role-install:" + roleId, () => api.post(`/bots/templates/${encodeURIComponent(roleId)}/install`));
      setInstall((s) => ({ ...s, [c.id]: "done" }));
      void qc.invalidateQueries({ queryKey: ["plavex-bots"] });
      void qc.invalidateQueries({ queryKey: ["team-briefing"] });
      void qc.invalidateQueries({ queryKey: ["plavex-team-map"] });
    } catch {
      setInstall((s) => ({ ...s, [c.id]: "failed" }));
    }
  };

  const action = (c: BriefingCategory) => {
    const bot = c.owner?.bot;
    if (bot?.name)
      return (
        <button className="btn small" disabled={plain.busy} onClick={() => void plain.start(handPrompt(c, bot.name))}>
          {"Hand to " + bot.name}
        </button>
      );
    if (c.owner?.role_id && c.owner.title) {
      const state = install[c.id];
      if (state === "done") return <span className="small">Added</span>;
      return (
        <>
          <button className="btn small" disabled={state === "busy"} onClick={() => void addRole(c)}>
            {state === "busy" ? "Adding…" : "Add " + c.owner.title}
          </button>
          {state === "failed" && <span className="small error-text">Couldn't add it. Try again.</span>}
        </>
      );
    }
    if (c.id === "approvals") return <Link to="/plavex/approvals">Review approvals</Link>;
    if (c.id === "escalations") return <Link to="/plavex/approvals">Open Needs you</Link>;
    return (
      <button className="btn small ghost" disabled={plain.busy} onClick={() => void plain.start(lookPrompt(c))}>
        Look into it
      </button>
    );
  };

  return (
    <section className="card ws-briefing" aria-label="Practice briefing">
      <h2>Practice briefing</h2>
      <p className="small muted">
        {briefingSummary({ attention: attention.length, clear: clear.length, not_connected: notConnected.length }) + (when ? " · as of " + when : "")}
      </p>
      {plain.error && <p className="error-text">{plain.error}</p>}
      <ul>
        {attention.map((c) => (
          <li key={c.id} className="ws-row">
            <strong>{c.count}</strong> <span>{c.label}</span> {c.note && <span className="small muted">{c.note}</span>}
            {action(c)}
          </li>
        ))}
        {clear.map((c) => (
          <li key={c.id} className="small muted" title={c.note ?? undefined}>
            {c.label + " — clear"}
          </li>
        ))}
      </ul>
      {notConnected.length > 0 && (
        <div className="small">
          <p>
            Not connected <span className="muted">— Quorval can't see these yet, so no count is shown.</span>
          </p>
          <ul>
            {notConnected.map((c) => (
              <li key={c.id}>
                {c.label} {c.note && <span className="muted">{c.note}</span>}
              </li>
            ))}
          </ul>
        </div>
      )}
    </section>
  );
}
