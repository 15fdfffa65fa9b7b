import { useState } from "react";
import { Link, useNavigate, useSearchParams } from "react-router";
import { useQueryClient } from "@tanstack/react-query";
import { skillErrorText } from "./errors";
import {
  draftStatusLabel,
  learnedApi,
  learnedKey,
  useDrafts,
  useLearned,
  useSkills,
  type LearnedSkill,
} from "./skillsApi";
import { skillLine } from "./skillLine";
import { PackageInstall } from "./PackageInstall";
import { ClinicTab, useCatalogCount } from "./ClinicTab";
import { LibraryTab } from "./LibraryTab";
import "./skills.css";
import { formatWhen } from "../ui/format";
import { LoadError } from "../ui/LoadError";
import { ListStateView } from "../ui/ListStateView";
import { countOf, itemsOf, listState } from "../ui/listState";
import { Pill } from "../ui/Pill";
import { Tabs, tabPanelProps } from "../ui/Tabs";
import { Dialog } from "../ui/Dialog";

type TabId = "mine" | "clinic" | "library";

const formatDate = (iso: string) => formatWhen(iso, "day");

export function SkillsPage() {
  const [params, setParams] = useSearchParams();
  const tab: TabId = params.get("tab") === "clinic" ? "clinic" : params.get("tab") === "library" ? "library" : "mine";
  const navigate = useNavigate();
  const skills = useSkills();
  const drafts = useDrafts();
  const learned = useLearned();
  const catalogCount = useCatalogCount();
  const skillsState = listState(skills);
  const own = itemsOf(skillsState).filter((s) => s.editable !== false);
  const shared = itemsOf(skillsState).filter((s) => s.editable === false);
  // A tab's figure is drawn only once every read it adds up has answered.
  const sum = (...counts: (number | null)[]) => (counts.every((c) => c !== null) ? (counts as number[]).reduce((a, b) => a + b, 0) : undefined);
  const skillsAnswered = countOf(skillsState) === null ? null : 0;
  const mineCount = sum(skillsAnswered, own.length, countOf(listState(drafts)), countOf(listState(learned)));
  const clinicCount = sum(skillsAnswered, shared.length, catalogCount);

  const select = (id: TabId) => {
    const next = new URLSearchParams(params);
    if (id === "mine") next.delete("tab");
    else next.set("tab", id);
    next.delete("entry");
    next.delete("item");
    setParams(next);
  };

  const tabs: { id: TabId; label: string; count?: number }[] = [
    { id: "mine", label: "Mine", count: mineCount },
    { id: "clinic", label: "Clinic", count: clinicCount },
    { id: "library", label: "Library" },
  ];

  return (
    <section className="skills-page" data-screen="Skills">
      <header className="skills-head">
        <h1 className="display">Skills</h1>
        <button className="btn primary" onClick={() => navigate("/plavex/skills/teach")}>
          Teach a new skill
        </button>
      </header>
      <Tabs
        label="Skills"
        idBase="skills"
        value={tab}
        onChange={select}
        items={tabs.map((t) => ({
          id: t.id,
          label: (
            <>
              {t.label}
              {t.count !== undefined && <span className="muted small"> {t.count}</span>}
            </>
          ),
        }))}
      />
      <div {...tabPanelProps("skills", tab)} className="stack">
        {tab === "mine" && <MineTab />}
        {tab === "clinic" && <ClinicTab skills={skills} />}
        {tab === "library" && <LibraryTab />}
      </div>
    </section>
  );
}

function MineTab() {
  const skills = useSkills();
  const drafts = useDrafts();
  const learned = useLearned();
  const [installing, setInstalling] = useState(false);
  const [editing, setEditing] = useState<LearnedSkill | null>(null);
  const skillsState = listState(skills);
  const draftsState = listState(drafts);
  const own = itemsOf(skillsState).filter((s) => s.editable !== false);

  return (
    <>
      {draftsState.kind === "failed" && (
        <LoadError what="Your drafts could not be loaded." error={drafts.error} retrying={drafts.isFetching} onRetry={() => void drafts.refetch()} />
      )}
      {draftsState.kind === "ready" && (
        <section className="skills-section" aria-label="Drafts to review">
          <h2 className="section-title">Drafts to review</h2>
          <ul className="skills-list">
            {draftsState.items.map((d) => (
              <li key={d.id} className="card">
                <Link to={`/plavex/skills/drafts/${encodeURIComponent(d.id)}`}>
                  {d.name || "Untitled skill"}
                  {d.kind === "correction" ? " · correction" : ""}
                </Link>
                <span className="row">
                  <Pill tone={d.status === "ready" ? "ok" : d.status === "failed" ? "attention" : "neutral"}>
                    {d.status === "compiling" && <span className="spinner small" aria-hidden />}
                    {draftStatusLabel(d.status)}
                  </Pill>
                  <span className="muted small">{formatDate(d.updatedAt)}</span>
                </span>
              </li>
            ))}
          </ul>
        </section>
      )}
      <section className="skills-section" aria-label="Your skills">
        <div className="row spread">
          <h2 className="section-title">Your skills</h2>
          <button className="btn small" onClick={() => setInstalling(true)}>
            Install a package
          </button>
        </div>
        <ListStateView
          read={skills}
          state={skillsState.kind === "ready" && own.length === 0 ? { kind: "empty" } : skillsState}
          what="Your skills could not be loaded."
          loadingWhat="your skills"
          empty={<p className="muted">No skills of your own yet. Teach one by showing Quorval the task once, or install a package you were sent.</p>}
        >
          {() => (
          <ul className="skills-list">
            {own.map((s) => (
              <li key={s.id} className="card">
                <span className="stack tight">
                  <Link to={`/plavex/skills/${encodeURIComponent(s.id)}`}>{s.name}</Link>
                  <span className="muted small">{skillLine(s)}</span>
                </span>
                {s.ready === false && <span className="pill">Off</span>}
              </li>
            ))}
          </ul>
          )}
        </ListStateView>
      </section>
      <section className="skills-section" aria-label="Learned from your chats">
        <h2 className="section-title">Learned from your chats</h2>
        <ListStateView
          read={learned}
          what="What Quorval learned from your chats could not be loaded."
          loadingWhat="skills learned from your chats"
          empty={
            <p className="muted">
              Nothing learned from chats yet. After a task works, say “Save the process we just used as a skill” and it appears here.
            </p>
          }
        >
          {(items: LearnedSkill[]) => (
          <ul className="skills-list">
            {items.map((l) => (
              <li key={l.name} className="card">
                <span className="stack tight">
                  <button className="link-button" onClick={() => setEditing(l)}>
                    {l.name}
                  </button>
                  <span className="muted small">{l.description}</span>
                </span>
              </li>
            ))}
          </ul>
          )}
        </ListStateView>
      </section>
      {installing && <PackageInstall onClose={() => setInstalling(false)} />}
      {editing && <LearnedDialog skill={editing} onClose={() => setEditing(null)} />}
    </>
  );
}

const replacedWords: Record<string, string> = {
  date: "dates",
  dates: "dates",
  email: "email addresses",
  phone: "phone numbers",
  postcode: "postcodes",
  nhs_number: "NHS numbers",
  ssn: "social security numbers",
  long_number: "long numbers",
  name: "names",
};

/** Lists only the kinds of patient detail that the service replaced. */
export function replacedNotice(kinds: string[]): string | null {
  if (!kinds.length) return null;
  const words = [...new Set(kinds.map((k) => replacedWords[k] ?? k.replace(/_/g, " ")))];
  return `Patient details (${words.join(", ")}) were replaced with placeholders.`;
}

function LearnedDialog({ skill, onClose }: { skill: LearnedSkill; onClose: () => void }) {
  const qc = useQueryClient();
  const [description, setDescription] = useState(skill.description);
  const [body, setBody] = useState(skill.body);
  const [version, setVersion] = useState(skill.version);
  const [notice, setNotice] = useState<string[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [confirmRemove, setConfirmRemove] = useState(false);
  const [busy, setBusy] = useState(false);
  const readOnly = !!skill.adopted;
  const source = skill.adopted ? "From the library" : skill.learned_from === "edited" ? "Your edit" : "Saved from a chat";

  const save = async () => {
    if (!description.trim() || !body.trim()) return setError("Both when to use it and its steps are needed.");
    setBusy(true);
    setError(null);
    try {
      const reply = await learnedApi.save(skill.name, { description, body, expected_version: version });
      setVersion(reply.skill.version);
      const replaced = replacedNotice(reply.replaced ?? []);
      setNotice([`Saved as version ${reply.skill.version}.`, ...(replaced ? [replaced] : [])]);
      void qc.invalidateQueries({ queryKey: learnedKey });
    } catch (e) {
      setError(skillErrorText(e, "That couldn't be saved. Try again."));
    } finally {
      setBusy(false);
    }
  };

  const remove = async () => {
    setBusy(true);
    try {
      await learnedApi.remove(skill.name, version);
      void qc.invalidateQueries({ queryKey: learnedKey });
      onClose();
    } catch (e) {
      setError(skillErrorText(e, "That couldn't be removed. Try again."));
      setBusy(false);
    }
  };

  return (
      <Dialog label={skill.name} onClose={onClose} className="skill-dialog card" layerClassName="skill-dialog-backdrop">
        <h2 className="section-heading">{skill.name}</h2>
        <p className="muted small">
          {source} · v{version}
          {skill.updated_at ? ` · ${formatDate(skill.updated_at)}` : ""}
        </p>
        <label className="field">
          <span>When to use it</span>
          <textarea value={description} maxLength={300} readOnly={readOnly} onChange={(e) => setDescription(e.target.value)} />
        </label>
        <label className="field">
          <span>Steps and what it learned</span>
          <textarea value={body} rows={10} maxLength={20000} readOnly={readOnly} onChange={(e) => setBody(e.target.value)} />
        </label>
        {notice.map((n) => (
          <p key={n} className="notice success">
            {n}
          </p>
        ))}
        {error && <p className="error-box">{error}</p>}
        <div className="row spread">
          {!readOnly &&
            (confirmRemove ? (
              <span className="row">
                <span className="muted small">Quorval stops using it; its text is kept as a version.</span>
                <button className="btn danger small" disabled={busy} onClick={() => void remove()}>
                  Remove
                </button>
              </span>
            ) : (
              <button className="btn ghost small" onClick={() => setConfirmRemove(true)}>
                Remove…
              </button>
            ))}
          <span className="row">
            <button className="btn" onClick={onClose}>
              Close
            </button>
            {!readOnly && (
              <button className="btn primary" disabled={busy} onClick={() => void save()}>
                Save
              </button>
            )}
          </span>
        </div>
      </Dialog>
  );
}
