import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { useNavigate } from "react-router";
import { errorMessage } from "../api/errors";
import { retryUnlessDenied } from "../api/queryClient";
import { LoadingIndicator } from "../ui/LoadingIndicator";
import { useSessionStore } from "../state/sessionStore";
import {
  addPin,
  plural,
  practiceLibraryApi,
  practiceLibraryKey,
  regionLabels,
  visibleTeams,
  workflowsInRegion,
  type InstallReply,
  type LibraryTeam,
  type LibraryWorkflow,
  type Region,
} from "./library";
import "./practiceLibrary.css";
import { Tabs } from "../ui/Tabs";
import { itemsOf, listState } from "../ui/listState";

const unavailableText = "Team installation is unavailable for this account. Your practice administrator can help.";
const roomBoard = (id: string) => `/plavex/rooms/${encodeURIComponent(id)}?view=board`;

function WorkflowItem({
  workflow,
  disabled,
  onInstall,
  onOpen,
}: {
  workflow: LibraryWorkflow;
  disabled: boolean;
  onInstall(): void;
  onOpen(teamId: string): void;
}) {
  const inputs = workflow.required_inputs ?? [];
  const regions = (workflow.regions ?? []).map((r) => regionLabels[r as Region] ?? r);
  return (
    <li className="card pl-workflow stack tight" aria-label={workflow.name}>
      <strong>{workflow.name}</strong>
      {workflow.pain_point && <p className="muted small">{workflow.pain_point}</p>}
      {inputs.length > 0 && (
        <div className="small">
          <span className="eyebrow">What you need</span>
          <ul>
            {inputs.map((i) => (
              <li key={i}>{i}</li>
            ))}
          </ul>
        </div>
      )}
      {workflow.deliverable && (
        <p className="small">
          <span className="eyebrow">Finished output</span> {workflow.deliverable}
        </p>
      )}
      {regions.length > 0 && <p className="muted small">{regions.join(" · ")}</p>}
      {workflow.review_required && (
        <p className="muted small">Includes a person review point. Clinical and protected actions retain their existing controls.</p>
      )}
      {workflow.installed_team_id ? (
        <button className="btn small" onClick={() => onOpen(workflow.installed_team_id!)}>
          Open workflow team
        </button>
      ) : (
        <div className="stack tight">
          <button className="btn small" disabled={disabled} onClick={onInstall}>
            Add just this workflow
          </button>
          <span className="muted small">Creates only the team lead and specialists needed for this workflow.</span>
        </div>
      )}
    </li>
  );
}

function TeamDetail({
  team,
  region,
  enabled,
  installing,
  error,
  pin,
  onPin,
  onInstall,
  onOpen,
  onClose,
}: {
  team: LibraryTeam;
  region: Region | "all";
  enabled: boolean;
  installing: boolean;
  error: string | null;
  pin: boolean;
  onPin(on: boolean): void;
  onInstall(kind: "template" | "workflow", id: string): void;
  onOpen(roomId: string): void;
  onClose(): void;
}) {
  const [view, setView] = useState<"workflows" | "teammates" | "setup">("workflows");
  const disabled = installing || !enabled;
  const flows = workflowsInRegion(team, region);
  return (
    <section className="card pl-detail stack" aria-label={team.name}>
      <div className="row spread">
        <div className="stack tight">
          <h2 className="section-title">{team.name}</h2>
          {team.description && <p className="muted">{team.description}</p>}
          {team.version != null && (
            <p className="muted small">{`Catalogue version ${team.version}. Updates do not overwrite edited teammates or workflows.`}</p>
          )}
        </div>
        <button className="btn ghost small" aria-label="Close team" onClick={onClose}>
          ×
        </button>
      </div>
      <Tabs
        label="Team views"
        value={view}
        onChange={setView}
        items={[
          { id: "workflows", label: "Workflows" },
          { id: "teammates", label: "Teammates" },
          { id: "setup", label: "Setup" },
        ]}
      />
      {view === "workflows" && (
        <ul className="plain-list stack" aria-label="Workflows">
          {flows.map((w) => (
            <WorkflowItem key={w.id} workflow={w} disabled={disabled} onInstall={() => onInstall("workflow", w.id)} onOpen={onOpen} />
          ))}
        </ul>
      )}
      {view === "teammates" && (
        <ul className="plain-list stack tight" aria-label="Teammates">
          {(team.members ?? []).map((m) => (
            <li key={m.id} className="row spread pl-member" aria-label={m.name}>
              <span className="row">
                <span className={`avatar pl-color-${(m.color_index ?? 0) % 8}`}>{m.name.charAt(0).toUpperCase()}</span>
                <span className="stack tight">
                  <strong>{m.name}</strong>
                  <span className="muted small">
                    {m.tier === "primary" ? "Team lead" : plural((m.suggested_skill_ids ?? []).length, "procedure", "procedures")}
                  </span>
                </span>
              </span>
              <button className="btn small" disabled={disabled} onClick={() => onInstall("template", m.id)}>
                Add
              </button>
            </li>
          ))}
        </ul>
      )}
      {view === "setup" && (
        <div className="stack tight">
          <ul>
            {(team.setup_requirements ?? []).map((s) => (
              <li key={s}>{s}</li>
            ))}
          </ul>
          <p className="muted small">Each person who adds this team gets their own private copy.</p>
          <p className="muted small">Sharing it with your clinic is a separate, explicit choice.</p>
        </div>
      )}
      {error && (
        <p className="error-text" role="alert">
          {error}
        </p>
      )}
      <footer className="row spread pl-footer">
        <span className="muted small">Starts on Check with me. No task runs automatically.</span>
        <span className="row">
          {!team.installed_team_id && (
            <label className="row small">
              <input type="checkbox" checked={pin} onChange={(e) => onPin(e.target.checked)} />
              Pin to sidebar on this device
            </label>
          )}
          {team.installed_team_id ? (
            <button className="btn primary" onClick={() => onOpen(team.installed_team_id!)}>
              Open team
            </button>
          ) : (
            <button className="btn primary" disabled={disabled} onClick={() => onInstall("template", team.id)}>
              Add team
            </button>
          )}
        </span>
      </footer>
    </section>
  );
}

export function PracticeLibraryPage() {
  const user = useSessionStore((s) => s.user);
  const navigate = useNavigate();
  const queryClient = useQueryClient();
  const [search, setSearch] = useState("");
  const [region, setRegion] = useState<Region | "all">("all");
  const [openId, setOpenId] = useState<string | null>(null);
  const [installing, setInstalling] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [pin, setPin] = useState(true);

  const library = useQuery({
    queryKey: practiceLibraryKey(user),
    queryFn: practiceLibraryApi.get,
    staleTime: 30_000,
    retry: retryUnlessDenied,
  });
  const data = library.data;
  const teams = itemsOf(listState(library, (d) => d.teams));
  const shown = visibleTeams(teams, search, region);
  const open = teams.find((t) => t.id === openId) ?? null;
  const enabled = data?.teams_enabled !== false;

  async function install(kind: "template" | "workflow", id: string) {
    if (installing || !enabled) return;
    setInstalling(true);
    setError(null);
    let reply: InstallReply;
    try {
      reply = kind === "template" ? await practiceLibraryApi.installTemplate(id) : await practiceLibraryApi.installWorkflow(id);
    } catch (e) {
      setError(errorMessage(e, "The team could not be added. Please try again."));
      setInstalling(false);
      return;
    }
    setInstalling(false);
    for (const key of [["plavex-bots"], ["plavex-rooms"], ["plavex-team-map"], ["plavex", "practice-library"]])
      void queryClient.invalidateQueries({ queryKey: key });
    const firstBot = reply?.bots?.[0]?.id;
    if (reply?.room_id) {
      if (pin) addPin(user, { kind: "team", id: reply.room_id });
      navigate(roomBoard(reply.room_id));
    } else if (firstBot) {
      if (pin) addPin(user, { kind: "teammate", id: firstBot });
      navigate(`/plavex/bots/${encodeURIComponent(firstBot)}`);
    }
  }

  return (
    <section className="pl-page stack" aria-labelledby="pl-title">
      <header className="stack tight">
        <h1 className="display" id="pl-title">
          Ready-made practice teams
        </h1>
        {data && (
          <p className="muted">{`${plural(teams.length, "team", "teams")} · ${plural(data.workflow_count ?? 0, "workflow", "workflows")} · Included by default`}</p>
        )}
      </header>
      {data && !enabled && <p className="notice">{unavailableText}</p>}
      <div className="row pl-filters">
        <input
          type="search"
          className="pl-search"
          aria-label="Search teams, workflows or roles"
          placeholder="Search teams, workflows or roles"
          value={search}
          onChange={(e) => setSearch(e.target.value)}
        />
        <select className="pl-region" aria-label="Practice setting" value={region} onChange={(e) => setRegion(e.target.value as Region | "all")}>
          <option value="all">All practice settings</option>
          {(Object.keys(regionLabels) as Region[]).map((r) => (
            <option key={r} value={r}>
              {regionLabels[r]}
            </option>
          ))}
        </select>
      </div>
      {library.isPending ? (
        <LoadingIndicator />
      ) : library.isError ? (
        <div className="error-box" role="alert">
          <p>{errorMessage(library.error, "The practice library could not be loaded.")}</p>
          <button className="btn" onClick={() => void library.refetch()}>
            Try again
          </button>
        </div>
      ) : shown.length === 0 ? (
        <p className="muted">No teams match. Try another search or practice setting.</p>
      ) : (
        <ul className="plain-list pl-grid" aria-label="Teams">
          {shown.map((t) => {
            const flows = (t.workflows ?? []).length;
            return (
              <li key={t.id}>
                <button
                  className={t.id === openId ? "card pl-card active" : "card pl-card"}
                  aria-expanded={t.id === openId}
                  onClick={() => {
                    setError(null);
                    setOpenId(t.id === openId ? null : t.id);
                  }}
                >
                  <strong>{t.name}</strong>
                  {t.description && <span className="muted small">{t.description}</span>}
                  <span className="small">
                    {`${plural((t.members ?? []).length, "teammate", "teammates")} · ${plural(flows, "workflow", "workflows")}`}
                    {t.installed_team_id ? " · Added" : ""}
                  </span>
                </button>
              </li>
            );
          })}
        </ul>
      )}
      {open && (
        <TeamDetail
          key={open.id}
          team={open}
          region={region}
          enabled={enabled}
          installing={installing}
          error={error}
          pin={pin}
          onPin={setPin}
          onInstall={(kind, id) => void install(kind, id)}
          onOpen={(roomId) => navigate(roomBoard(roomId))}
          onClose={() => setOpenId(null)}
        />
      )}
      <p className="muted small">
        Templates start with setup and review. Adding a team does not connect accounts, start tasks or change existing permissions. Practice setting
        filters do not change data location.
      </p>
    </section>
  );
}
