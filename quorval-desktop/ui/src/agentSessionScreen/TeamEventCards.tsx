import { Link } from "react-router";
import { runStatusLabel } from "../routines";
import { briefingGroup, briefingSummary, type BriefingCategory } from "../workspace";
import { Pill } from "../ui/Pill";

type Event = { type: string; [key: string]: unknown };

const str = (v: unknown): string => (typeof v === "string" ? v : "");
const num = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) ? v : null);
const named = (v: unknown): { id: string; name: string } => {
  const o = (v && typeof v === "object" ? v : {}) as { id?: unknown; name?: unknown };
  return { id: str(o.id), name: str(o.name) };
};

function categoriesOf(e: Event): BriefingCategory[] {
  const source = (e.briefing && typeof e.briefing === "object" ? e.briefing : e) as { categories?: unknown };
  if (!Array.isArray(source.categories)) return [];
  return source.categories.filter(
    (c): c is BriefingCategory => !!c && typeof c === "object" && typeof (c as BriefingCategory).id === "string" && typeof (c as BriefingCategory).label === "string",
  );
}

/** The practice briefing a teammate posted into the conversation: what needs attention now. */
export function BriefingEventCard({ event }: { event: Event }) {
  const cats = categoriesOf(event);
  const attention = cats.filter((c) => briefingGroup(c) === "attention");
  const summary = briefingSummary({
    attention: attention.length,
    clear: cats.filter((c) => briefingGroup(c) === "clear").length,
    not_connected: cats.filter((c) => briefingGroup(c) === "not_connected").length,
  });
  return (
    <article className="session-transcript-notice" data-kind="practice_briefing" aria-label="Practice briefing">
      <p className="approval-title">Practice briefing</p>
      <p className="small muted">{summary}</p>
      {attention.length > 0 && (
        <ul className="small">
          {attention.map((c) => (
            <li key={c.id}>
              <strong>{c.count}</strong> {c.label}
              {c.note ? <span className="muted">{" — " + c.note}</span> : null}
            </li>
          ))}
        </ul>
      )}
    </article>
  );
}

/** One run of a routine, with its status and a way to the routine. */
export function RoutineRunEventCard({ event }: { event: Event }) {
  const routine = named(event.routine);
  const id = routine.id || str(event.routine_id);
  const name = routine.name || str(event.routine_name) || "A routine";
  const status = str(event.status);
  const summary = str(event.summary) || str(event.text);
  return (
    <article className="session-transcript-notice" data-kind="routine_run" aria-label={`Routine ${name}`}>
      <p className="approval-title">
        {"Routine · " + name}
        {status && <Pill>{runStatusLabel({ status, wait_reason: str(event.wait_reason) || null })}</Pill>}
      </p>
      {summary && <p className="small session-clamp-4">{summary}</p>}
      {id && (
        <Link className="link-button small" to={"/plavex/routines/" + encodeURIComponent(id)}>
          Open the routine
        </Link>
      )}
    </article>
  );
}

/** How far a taught skill's replay has got: the step it is on out of all. */
export function SkillReplayEventCard({ event }: { event: Event }) {
  const skill = named(event.skill);
  const id = skill.id || str(event.skill_id);
  const name = skill.name || str(event.skill_name) || "A skill";
  const index = num(event.step_index) ?? num(event.index) ?? num(event.step);
  const total = num(event.step_count) ?? num(event.total);
  const title = str(event.step_title) || str(event.title);
  const where = index !== null && total !== null ? `Step ${index} of ${total}` : index !== null ? `Step ${index}` : "";
  return (
    <article className="session-transcript-notice" data-kind="skill_replay_progress" aria-label={`Skill ${name}`}>
      <p className="approval-title">{"Replaying · " + name}</p>
      {(where || title) && <p className="small">{[where, title].filter(Boolean).join(" · ")}</p>}
      {id && (
        <Link className="link-button small" to={"/plavex/skills/" + encodeURIComponent(id)}>
          Open the skill
        </Link>
      )}
    </article>
  );
}
