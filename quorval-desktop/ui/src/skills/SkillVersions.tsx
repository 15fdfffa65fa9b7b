import { useState } from "react";
import { useNavigate } from "react-router";
import { useQueryClient } from "@tanstack/react-query";
import { isApiError } from "../api/errors";
import { withoutScheme, type Plan } from "./plan";
import { skillErrorText } from "./errors";
import { skillsKey, useDrafts, type Skill } from "./skillsApi";
import {
  missingFeature,
  skillRunsApi,
  suggestionsKey,
  useReadiness,
  useSuggestions,
  type Suggestion,
} from "./skillPageApi";
import { NoteForm } from "./SkillRuns";
import { LoadError } from "../ui/LoadError";
import { itemsOf, listState } from "../ui/listState";

export function VersionsTab({ skill, plan }: { skill: Skill; plan: Plan | null }) {
  const qc = useQueryClient();
  const navigate = useNavigate();
  const suggestions = useSuggestions(skill.id, !!plan);
  const readiness = useReadiness(skill.id, !!plan);
  const drafts = useDrafts();
  const correcting = itemsOf(listState(drafts)).some((d) => d.kind === "correction" && d.baseSkillId === skill.id);
  const suggestionsState = listState(suggestions, (d) => d.suggestions);
  const list = itemsOf(suggestionsState);
  const [ticked, setTicked] = useState<Set<number> | null>(null);
  const chosen = ticked ?? new Set(list.flatMap((s, i) => (s.kind === "heal" ? [i] : [])));
  const [error, setError] = useState<string | null>(null);
  const [noting, setNoting] = useState(false);

  const correct = async () => {
    setError(null);
    const picked = list.filter((_, i) => chosen.has(i));
    const heals = picked.filter((s) => s.kind === "heal" && s.step_id).map((s) => s.step_id!);
    const notes = picked.filter((s) => s.kind === "note" && s.note_id).map((s) => s.note_id!);
    const edits = picked.filter((s) => s.kind === "redemonstrate" && s.step_id).map((s) => ({ op: "convert_to_handoff", step_id: s.step_id }));
    try {
      const draft = await skillRunsApi.revise(skill.id, {
        expected_version: readiness.data?.version ?? skill.version,
        accept_heals: heals,
        resolve_notes: notes,
        ...(edits.length ? { edits } : {}),
      });
      navigate(`/plavex/skills/drafts/${encodeURIComponent(draft.draft_id)}`);
    } catch (e) {
      setError(skillErrorText(e, "The correction couldn't be started. Try again."));
      if (isApiError(e) && e.status === 409) void qc.invalidateQueries({ queryKey: suggestionsKey(skill.id) });
    }
  };

  return (
    <>
      {plan && !missingFeature(suggestions) && (
        <section className="skills-section" aria-label="Corrections">
          <h2 className="section-title">Corrections</h2>
          {suggestionsState.kind === "failed" ? (
            <LoadError what="The corrections could not be loaded." error={suggestions.error} retrying={suggestions.isFetching} onRetry={() => void suggestions.refetch()} />
          ) : suggestionsState.kind === "loading" ? (
            <p className="muted">Loading the corrections…</p>
          ) : list.length === 0 ? (
            <p className="muted">Nothing to correct: recent runs needed no repairs and there are no open notes.</p>
          ) : (
            <ul className="skills-list">
              {list.map((s, i) => (
                <li key={i} className="card">
                  <label className="row">
                    <input
                      type="checkbox"
                      checked={chosen.has(i)}
                      onChange={() => {
                        const next = new Set(chosen);
                        if (next.has(i)) next.delete(i);
                        else next.add(i);
                        setTicked(next);
                      }}
                    />
                    <SuggestionText s={s} />
                  </label>
                </li>
              ))}
            </ul>
          )}
          {list.length > 0 && (
            <button className="btn primary small" disabled={chosen.size === 0} onClick={() => void correct()}>
              {correcting ? "Add to the correction" : "Make a correction"}
            </button>
          )}
          {error && <p className="error-box">{error}</p>}
          {noting ? (
            <NoteForm skill={skill} plan={plan} onDone={() => setNoting(false)} />
          ) : (
            <button className="btn small" onClick={() => setNoting(true)}>
              Add a note
            </button>
          )}
        </section>
      )}
      <PackageSection skill={skill} />
    </>
  );
}

function SuggestionText({ s }: { s: Suggestion }) {
  if (s.kind === "heal")
    return (
      <span className="stack tight">
        <strong>Accept this repair</strong>
        <span className="small">{`${s.title ?? ""}: ${s.from ?? ""} is now ${s.to ?? ""}`}</span>
      </span>
    );
  if (s.kind === "redemonstrate")
    return (
      <span className="stack tight">
        <strong>{`Hand “${s.title ?? ""}” to you on each run`}</strong>
        <span className="small muted">{`Recently: ${s.failed ?? 0} failed · ${s.repaired_by_ai ?? 0} repaired by AI · ${s.done_by_you ?? 0} done by you`}</span>
      </span>
    );
  return <span className="small">{s.text ?? s.message}</span>;
}

function PackageSection({ skill }: { skill: Skill }) {
  const qc = useQueryClient();
  const navigate = useNavigate();
  const m = skill.package?.manifest;
  const enabled = skill.package?.enabled !== false;
  const expected = skill.row_version ?? skill.package?.row_version ?? skill.version;
  const [error, setError] = useState<string | null>(null);
  const [previous, setPrevious] = useState<{ version: string; sha256: string }[] | null>(null);
  const [confirmUninstall, setConfirmUninstall] = useState(false);
  if (!m) return null;
  const act = async (work: () => Promise<unknown>, fallback: string) => {
    setError(null);
    try {
      await work();
    } catch (e) {
      setError(skillErrorText(e, fallback));
    }
    void qc.invalidateQueries({ queryKey: skillsKey });
  };
  const publisher = typeof m.publisher === "string" ? m.publisher : (m.publisher?.name ?? "");
  return (
    <section className="skills-section" aria-label="Installed package">
      <h2 className="section-title">Installed package</h2>
      <p>
        {skill.name} <span className="muted">v{m.version ?? skill.version}</span>
        {publisher && <span className="muted"> · {publisher}</span>}
      </p>
      <p className="muted small">Websites: {(m.allowed_origins ?? []).map(withoutScheme).join(", ") || "none"}</p>
      <div className="row wrap">
        <button className="btn small" onClick={() => void act(() => skillRunsApi.packageState(skill.id, expected, !enabled), "That couldn't be changed. Try again.")}>
          {enabled ? "Disable package" : "Enable package"}
        </button>
        <button
          className="btn small"
          onClick={() =>
            void act(async () => setPrevious((await skillRunsApi.packageVersions(skill.id)).previous ?? []), "Previous versions could not be loaded.")
          }
        >
          Previous versions
        </button>
        {confirmUninstall ? (
          <span className="stack tight">
            <span className="small">
              Removes the skill, its rollback history and its saved versions from your account. A session already running on it is stopped.
              Reinstalling later needs the .zip again.
            </span>
            <button
              className="btn small danger"
              onClick={() =>
                void act(async () => {
                  await skillRunsApi.uninstall(skill.id, expected);
                  navigate("/plavex/skills");
                }, "The skill couldn't be uninstalled. Try again.")
              }
            >
              Uninstall
            </button>
          </span>
        ) : (
          <button className="btn small ghost" onClick={() => setConfirmUninstall(true)}>
            Uninstall skill…
          </button>
        )}
      </div>
      {previous &&
        (previous.length === 0 ? (
          <p className="muted small">No earlier versions are kept.</p>
        ) : (
          <ul>
            {previous.map((p) => (
              <li key={p.sha256}>
                v{p.version}{" "}
                <button className="btn small" onClick={() => void act(() => skillRunsApi.rollback(skill.id, expected, p.sha256), "That version couldn't be restored.")}>
                  {`Restore version ${p.version}`}
                </button>
              </li>
            ))}
          </ul>
        ))}
      {error && <p className="error-box">{error}</p>}
    </section>
  );
}
