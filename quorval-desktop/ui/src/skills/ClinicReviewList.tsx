import { Link } from "react-router";
import { useCatalog } from "./catalogApi";
import { catalogGroups } from "./sharing";
import { isDenied } from "../api/errors";
import { LoadError } from "../ui/LoadError";

/** The clinic's shared skills waiting for this manager's review, each linking to its catalog entry. */
export function ClinicSkillsAwaitingReview() {
  const catalog = useCatalog();
  // A server without a clinic catalog answers 404 or 403: nothing waits. Any other failure says so.
  if (catalog.isError && !catalog.data && !isDenied(catalog.error))
    return (
      <section className="stack settings-section" aria-label="Skills waiting for your review">
        <h3 className="section-title">Skills waiting for your review</h3>
        <LoadError what="The skills waiting for your review could not be loaded." error={catalog.error} retrying={catalog.isFetching} onRetry={() => void catalog.refetch()} />
      </section>
    );
  const waiting = catalog.data ? catalogGroups(catalog.data.entries ?? []).toReview : [];
  if (!waiting.length) return null;
  return (
    <section className="stack settings-section" aria-label="Skills waiting for your review">
      <h3 className="section-title">Skills waiting for your review</h3>
      <ul className="plain-list">
        {waiting.map((e) => (
          <li key={e.id} className="row spread">
            <Link to={`/plavex/skills?tab=clinic&entry=${encodeURIComponent(e.id)}`}>{e.name}</Link>
            <span className="muted small">{[e.version ? `v${e.version}` : "", e.author?.name].filter(Boolean).join(" · ")}</span>
          </li>
        ))}
      </ul>
    </section>
  );
}
