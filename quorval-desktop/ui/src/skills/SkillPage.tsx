import { useState } from "react";
import { Link, useNavigate, useParams, useSearchParams } from "react-router";
import { api } from "../api/client";
import { LoadingIndicator } from "../ui/LoadingIndicator";
import { useBotsList, type Bot } from "../state/featureStates";
import { skillErrorText } from "./errors";
import { isBuiltIn, skillPlan, useSkills, type Skill } from "./skillsApi";
import { missingFeature, skillRunsApi, useReadiness } from "./skillPageApi";
import { SharePanel } from "./SharePanel";
import "./skills.css";
import { OverviewTab, StepsTab } from "./SkillOverview";
import { RunsTab } from "./SkillRuns";
import { RunDialog } from "./SkillRunDialog";
import { VersionsTab } from "./SkillVersions";
import { Tabs, tabPanelProps } from "../ui/Tabs";
import { LoadError } from "../ui/LoadError";

type TabId = "overview" | "steps" | "runs" | "versions" | "share";

export function SkillPage() {
  const { skillId = "" } = useParams();
  const skills = useSkills();
  if (skills.isPending) return <LoadingIndicator />;
  const skill = skills.data?.find((s) => s.id === skillId);
  if (!skill)
    return (
      <section className="skills-page" data-screen="Skill">
        {skills.isError ? (
          <LoadError what="Your skills could not be loaded." error={skills.error} retrying={skills.isFetching} onRetry={() => void skills.refetch()} />
        ) : (
          <p className="muted">This skill isn't in your library any more.</p>
        )}
        <Link to="/plavex/skills">Back to skills</Link>
      </section>
    );
  return <SkillView skill={skill} />;
}

function SkillView({ skill }: { skill: Skill }) {
  const [params, setParams] = useSearchParams();
  const plan = skillPlan(skill);
  const taught = !!plan;
  const hasPackage = !!skill.package?.manifest && !isBuiltIn(skill);
  const tabs: { id: TabId; label: string }[] = [
    { id: "overview", label: "Overview" },
    { id: "steps", label: "Steps" },
    { id: "runs", label: "Runs" },
    ...(hasPackage ? [{ id: "versions" as TabId, label: "Versions" }] : []),
    { id: "share", label: "Share" },
  ];
  const requested = params.get("tab") as TabId | null;
  const tab = tabs.find((t) => t.id === requested)?.id ?? "overview";
  const readiness = useReadiness(skill.id, taught);
  const [running, setRunning] = useState(false);
  const off = skill.ready === false || skill.package?.enabled === false;

  const select = (id: TabId) => {
    const next = new URLSearchParams(params);
    if (id === "overview") next.delete("tab");
    else next.set("tab", id);
    next.delete("run");
    setParams(next);
  };

  return (
    <section className="skills-page" data-screen="Skill">
      <header className="skills-head">
        <div className="stack tight">
          <Link className="muted small" to="/plavex/skills">
            Skills
          </Link>
          <h1 className="display">{skill.name}</h1>
          {skill.description && <p className="muted">{skill.description}</p>}
        </div>
        {taught ? (
          <button className="btn primary" disabled={off} onClick={() => setRunning(true)}>
            Run
          </button>
        ) : (
          <UseSkillButton skill={skill} />
        )}
      </header>
      <PublishedNotice skill={skill} />
      {off && (
        <p className="notice warn">{skill.setup_note || skill.package?.setup_note || "This skill is switched off. Turn it on under Versions to use it."}</p>
      )}
      <Tabs label="Skill" idBase="skill" value={tab} onChange={select} items={tabs} />
      <div {...tabPanelProps("skill", tab)} className="stack">
        {tab === "overview" && <OverviewTab skill={skill} plan={plan} readiness={readiness.data} readinessMissing={missingFeature(readiness)} />}
        {tab === "steps" && <StepsTab skill={skill} plan={plan} />}
        {tab === "runs" && <RunsTab skill={skill} plan={plan} />}
        {tab === "versions" && <VersionsTab skill={skill} plan={plan} />}
        {tab === "share" && <SharePanel skill={skill} taught={taught} readiness={readiness.data} />}
      </div>
      {running && plan && <RunDialog skill={skill} plan={plan} readiness={readiness.data} onClose={() => setRunning(false)} />}
    </section>
  );
}

function UseSkillButton({ skill }: { skill: Skill }) {
  const navigate = useNavigate();
  const [error, setError] = useState<string | null>(null);
  return (
    <span className="stack tight">
      <button
        className="btn primary"
        onClick={async () => {
          try {
            await skillRunsApi.select(skill.id);
            navigate("/plavex");
          } catch (e) {
            setError(skillErrorText(e, "That skill couldn't be chosen. Try again."));
          }
        }}
      >
        Use this skill
      </button>
      {error && <span className="error-text">{error}</span>}
    </span>
  );
}

function PublishedNotice({ skill }: { skill: Skill }) {
  const [params] = useSearchParams();
  const botId = params.get("bot");
  const bots = useBotsList();
  const bot = bots.data?.find((b) => b.id === botId);
  const [added, setAdded] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  if (params.get("published") !== "1") return null;
  const version = params.get("version");
  return (
    <div className="notice success" role="status">
      <strong>
        {version
          ? `Version ${version} published. It proves itself again from here — rehearse it once before relying on it.`
          : "Published. It's in your skills — rehearse it once before relying on it."}
      </strong>
      {bot &&
        (added ? (
          <p>{added}</p>
        ) : (
          <button
            className="btn small"
            onClick={async () => {
              try {
                await addSkillToBot(bot, skill.id);
                setAdded(`${bot.name} can use it now.`);
              } catch (e) {
                setError(skillErrorText(e, "That couldn't be added. Try again."));
              }
            }}
          >
            {`Add to ${bot.name}'s skills`}
          </button>
        ))}
      {error && <p className="error-text">{error}</p>}
    </div>
  );
}

async function addSkillToBot(bot: Bot, skillId: string) {
  const full = await api.get<{ bot?: Record<string, unknown> } & Record<string, unknown>>(`/bots/${encodeURIComponent(bot.id)}`);
  const record = (full.bot ?? full) as { skill_ids?: string[]; version?: number };
  const ids = Array.isArray(record.skill_ids) ? record.skill_ids : [];
  if (ids.includes(skillId)) return;
  await api.patch(`/bots/${encodeURIComponent(bot.id)}`, { skill_ids: [...ids, skillId], expected_version: record.version });
}
