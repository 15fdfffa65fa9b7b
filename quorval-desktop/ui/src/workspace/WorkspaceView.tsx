import { useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { Link, useSearchParams } from "react-router";
import { botsQueryKey, notLoaded, reachable, useFeatureStates, type Bot, type Room } from "../state/featureStates";
import { LoadError } from "../ui/LoadError";
import { teamRole, useTeamUiStore } from "../state/stores";
import { useSessionStore } from "../state/sessionStore";
import { usePins } from "./usePins";
import { isPinned, matchesWords, underLeads } from "./workspaceRules";
import "./workspace.css";
import { Tabs } from "../ui/Tabs";
import { plural } from "../ui/format";

type TeamRow = Room & { description?: string | null; members?: unknown[] | null; member_count?: number | null; visibility?: string | null; working?: boolean | null; pending_approvals?: number | null; board_path?: string | null };
type TeammateRow = Bot & { description?: string | null; lead_id?: string | null; lead_bot_id?: string | null };

export function WorkspaceView() {
  const states = useFeatureStates();
  const queryClient = useQueryClient();
  const user = useSessionStore((s) => s.user);
  const isStaff = teamRole(user).isStaff;
  // The teams tab stays while the teams' read fails or has not answered, and says so; only a
  // refusal takes it away.
  const showTeams = reachable(states.rooms) && !isStaff;
  const [params, setParams] = useSearchParams();
  const [tab, setTab] = useState<"teams" | "teammates">(showTeams ? "teams" : "teammates");
  const [query, setQuery] = useState("");
  const [pinnedOnly, setPinnedOnly] = useState(params.get("pinned") === "1");
  const { pins, toggle } = usePins();
  const activeTab = showTeams ? tab : "teammates";
  const collapsedLeads = useTeamUiStore((s) => s.collapsedLeads);
  const toggleLead = useTeamUiStore((s) => s.toggleLead);

  const openNew = (which: "bot" | "team") => {
    const next = new URLSearchParams(params);
    next.set("new", which);
    setParams(next);
  };

  const loading = states.bots === "unknown" || (activeTab === "teams" && states.rooms === "unknown");
  const failed = states.bots === "failed" || states.bots === "off";
  const teamsFailed = activeTab === "teams" && states.rooms === "failed";
  const teams = (states.rooms_list as TeamRow[]).filter(
    (t) => matchesWords(query, [t.title, t.description]) && (!pinnedOnly || isPinned(pins, "team", t.id)),
  );
  const teammates = (states.bots_list as TeammateRow[]).filter(
    (b) => matchesWords(query, [b.name, b.title, b.description]) && (!pinnedOnly || isPinned(pins, "teammate", b.id)),
  );
  const total = activeTab === "teams" ? states.rooms_list.length : states.bots_list.length;
  const rows = activeTab === "teams" ? teams.length : teammates.length;

  const pinButton = (kind: "team" | "teammate", id: string, name: string) => {
    const on = isPinned(pins, kind, id);
    return (
      <button
        className={on ? "btn small active" : "btn ghost small"}
        aria-pressed={on}
        aria-label={(on ? "Unpin " : "Pin ") + name}
        title={on ? "Unpin from sidebar" : "Pin to sidebar on this device"}
        onClick={() => toggle({ kind, id })}
      >
        {on ? "Pinned" : "Pin"}
      </button>
    );
  };

  return (
    <section className="ws-view">
      <p className="small muted">Your workspace</p>
      <h1 className="display">Teams & teammates</h1>
      <p className="muted">Keep the people and workflows you need. Pin your favourites for quick access.</p>
      <Link to="/plavex/practice-library">Explore practice library →</Link>
      <div className="ws-row">
        <Tabs
          label="Workspace"
          value={activeTab}
          onChange={setTab}
          items={[
            ...(showTeams
              ? [
                  notLoaded(states.rooms)
                    ? {
                        id: "teams" as const,
                        name: "My teams, not loaded",
                        label: (
                          <>
                            My teams <span className="ws-not-loaded">not loaded</span>
                          </>
                        ),
                      }
                    : { id: "teams" as const, label: "My teams" },
                ]
              : []),
            { id: "teammates" as const, label: "Teammates" },
          ]}
        />
        <button className="btn primary small" onClick={() => openNew(activeTab === "teams" ? "team" : "bot")}>
          {activeTab === "teams" ? "+ Create team" : "+ Create teammate"}
        </button>
      </div>
      <div className="ws-row">
        <input
          className="input"
          aria-label={activeTab === "teams" ? "Find a team" : "Find a teammate"}
          placeholder={activeTab === "teams" ? "Find a team" : "Find a teammate"}
          value={query}
          onChange={(e) => setQuery(e.target.value)}
        />
        <label className="small">
          <input type="checkbox" checked={pinnedOnly} onChange={(e) => setPinnedOnly(e.target.checked)} /> Pinned only
        </label>
      </div>
      {loading ? (
        <p className="muted" role="status">
          Loading your workspace…
        </p>
      ) : failed ? (
        <p className="error-text">
          Your workspace could not be loaded.{" "}
          <button className="btn ghost small" onClick={() => void queryClient.refetchQueries({ queryKey: botsQueryKey })}>
            Try again
          </button>
        </p>
      ) : teamsFailed ? (
        <LoadError what="Your teams could not be loaded." error={states.failures.rooms} retrying={states.retrying} onRetry={states.retry} />
      ) : total === 0 ? (
        <p className="muted">
          Your workspace is ready for the teams you choose. <Link to="/plavex/practice-library">Find a ready-made team →</Link>
        </p>
      ) : rows === 0 ? (
        <p className="muted">No matches. Clear the search or turn off Pinned only.</p>
      ) : (
        <ul className="ws-list" role="tabpanel" aria-label={activeTab === "teams" ? "My teams" : "Teammates"}>
          {activeTab === "teams"
            ? teams.map((t) => {
                const size = (Array.isArray(t.members) ? t.members.length : (t.member_count ?? 0)) + 1;
                return (
                  <li key={t.id} className="ws-row" aria-label={t.title}>
                    <Link to={t.board_path ?? "/plavex/rooms/" + encodeURIComponent(t.id)}>{t.title}</Link>
                    <span className="small muted">
                      {plural(size, "teammate") + " · " + (t.visibility === "clinic" ? "Shared with clinic" : "Private") + (t.working ? " · Working" : "")}
                    </span>
                    {(t.pending_approvals ?? 0) > 0 && <span className="rail-count urgent">{t.pending_approvals}</span>}
                    {pinButton("team", t.id, t.title)}
                  </li>
                );
              })
            : // While searching every match shows; otherwise a lead's specialists fold under it.
              underLeads(teammates, query.trim() ? [] : collapsedLeads).map(({ row: b, specialists, under }) => (
                <li key={b.id} className={under ? "ws-row ws-specialist" : "ws-row"} aria-label={b.name}>
                  <Link to={"/plavex/bots/" + encodeURIComponent(b.id)}>{b.name}</Link>
                  {b.title && <span className="small muted">{b.title}</span>}
                  {specialists > 0 && !query.trim() && (
                    <button
                      className="btn ghost small"
                      aria-expanded={!collapsedLeads.includes(b.id)}
                      onClick={() => toggleLead(b.id)}
                    >
                      {(collapsedLeads.includes(b.id) ? "Show " : "Hide ") + plural(specialists, "specialist")}
                    </button>
                  )}
                  {pinButton("teammate", b.id, b.name)}
                </li>
              ))}
        </ul>
      )}
      <p className="small muted">Pins are personal to this account and practice on this device. Unpinning keeps your team, teammates and work.</p>
    </section>
  );
}
