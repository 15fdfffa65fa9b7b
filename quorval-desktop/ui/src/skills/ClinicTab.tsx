import { Link } from "react-router";
import type { Skill } from "./skillsApi";
import { skillLine } from "./SkillsPage";

export function useCatalogCount(): number {
  return 0;
}

export function ClinicTab({ shared }: { shared: Skill[] }) {
  return (
    <section className="skills-section" aria-label="Shared with you">
      <h2 className="section-title">Shared with you</h2>
      {shared.length === 0 ? (
        <p className="muted">Nothing from your clinic yet. Skills your clinic shares with you appear here.</p>
      ) : (
        <ul className="skills-list">
          {shared.map((s) => (
            <li key={s.id} className="card">
              <span className="stack tight">
                <Link to={`/plavex/skills/${encodeURIComponent(s.id)}`}>{s.name}</Link>
                <span className="muted small">{skillLine(s)}</span>
              </span>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
