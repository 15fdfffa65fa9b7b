import { useState } from "react";
import { useQueryClient } from "@tanstack/react-query";
import { isApiError } from "../api/errors";
import { useSessionStore } from "../state/sessionStore";
import { teamRole } from "../state/stores";
import { joinAnd, plural, summaryCounts, withoutScheme } from "./plan";
import { skillErrorText } from "./errors";
import { skillPlan, type Skill } from "./skillsApi";
import type { Readiness } from "./runRules";
import { catalogApi, catalogKey, useCatalog } from "./catalogApi";
import { catalogStatusLabel, type CatalogEntry } from "./sharing";
import "./skills.css";
import { Dialog } from "../ui/Dialog";
import { LoadError } from "../ui/LoadError";

const conditions: { text: string; words: RegExp }[] = [
  { text: "A passed rehearsal of this version", words: /rehears/i },
  { text: "A successful live run of this version", words: /live/i },
  { text: "Nothing in the skill that looks like patient details", words: /patient|phi|detail/i },
  { text: "You're part of a clinic team", words: /clinic|team/i },
];

function submissionText(e: CatalogEntry): string {
  if (e.status === "published") return `In your clinic's catalog · approved by ${e.reviewed_by?.name ?? "your clinic"}`;
  return catalogStatusLabel(e.status);
}

export function SharePanel({ skill, taught, readiness }: { skill: Skill; taught: boolean; readiness?: Readiness }) {
  const qc = useQueryClient();
  const catalog = useCatalog();
  const user = useSessionStore((s) => s.user);
  const [sheet, setSheet] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  if (!taught) return <p className="muted">Only taught skills can be shared with your clinic.</p>;
  if (catalog.isError && isApiError(catalog.error) && catalog.error.status === 404)
    return <p className="muted">This server can't share skills with your clinic yet. Until then it stays yours.</p>;
  if (skill.catalog || readiness?.share?.from_catalog) {
    return <p className="muted">This skill came from your clinic. Only its author can share a new version of it.</p>;
  }
  // Whether this version was already shared is known only from the catalog's answer.
  if (!catalog.data) {
    if (catalog.isError)
      return <LoadError what="Whether this skill is shared with your clinic could not be checked." error={catalog.error} retrying={catalog.isFetching} onRetry={() => void catalog.refetch()} />;
    return <p className="muted">Loading your clinic's catalog…</p>;
  }
  const entries = catalog.data.entries ?? [];
  const mine = entries
    .filter((e) => e.author?.mine && e.package_id === skill.id && e.version === skill.version)
    .sort((a, b) => (b.submitted_at ?? "").localeCompare(a.submitted_at ?? ""));
  const latest = mine[0];
  const inClinic = !!catalog.data.roles?.length || teamRole(user).hasTeam;
  const missing = readiness?.share?.missing ?? [];
  const showConditions = !latest || latest.status === "rejected";
  const eligible = !!readiness?.share?.eligible && inClinic;
  const plan = skillPlan(skill);
  const counts = plan ? summaryCounts(plan) : null;

  const share = async () => {
    setBusy(true);
    setError(null);
    try {
      await catalogApi.share(skill.id);
      setSheet(false);
      void qc.invalidateQueries({ queryKey: catalogKey });
    } catch (e) {
      const items = isApiError(e) && Array.isArray(e.details?.missing) ? (e.details!.missing as string[]) : [];
      if (isApiError(e) && e.code === "share_not_ready" && items.length) setError(`It still needs ${joinAnd(items)}.`);
      else setError(skillErrorText(e, "The skill couldn't be shared. Try again."));
    } finally {
      setBusy(false);
    }
  };

  return (
    <section className="skills-section" aria-label="Share with your clinic">
      {latest && <p>{submissionText(latest)}</p>}
      {showConditions && (
        <>
          <ul className="skill-diff-list">
            {conditions.map((c) => {
              const done = !missing.some((m) => c.words.test(m)) && (c.text !== "You're part of a clinic team" || inClinic);
              return <li key={c.text}>{`${done ? "✓" : "○"} ${c.text}`}</li>;
            })}
          </ul>
          <button className="btn primary small" disabled={!eligible} onClick={() => setSheet(true)}>
            Share with your clinic…
          </button>
        </>
      )}
      {error && !sheet && <p className="error-box">{error}</p>}
      {sheet && (
          <Dialog label="Share with your clinic" onClose={() => setSheet(false)} locked={busy} className="skill-dialog card" layerClassName="skill-dialog-backdrop">
            <h2 className="section-heading">Share with your clinic</h2>
            <p className="small">
              <strong>What colleagues get:</strong>{" "}
              {counts
                ? `${plural(counts.steps, "step")}, ${plural(counts.approvals, "save")} that ask first, ${plural(counts.inputs, "detail")} each run asks for`
                : "the skill's steps"}
              {` · websites: ${(skill.package?.manifest?.allowed_origins ?? []).map(withoutScheme).join(", ") || "none"}`}
            </p>
            <p className="small">
              <strong>What stays with you:</strong> your runs, the details you entered, your notes and the recording.
            </p>
            <p className="small">
              <strong>Who approves it:</strong> your clinic owner or an admin checks it and signs the exact package before colleagues can install it.
            </p>
            {error && <p className="error-box">{error}</p>}
            <div className="row spread">
              <button className="btn" onClick={() => setSheet(false)}>
                Cancel
              </button>
              <button className="btn primary" disabled={busy} onClick={() => void share()}>
                Send for review
              </button>
            </div>
          </Dialog>
      )}
    </section>
  );
}
