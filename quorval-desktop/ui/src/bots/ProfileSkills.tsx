import { useState } from "react";
import { Link } from "react-router";
import { useSaveBot } from "./botApi";
import { type BotRecord } from "./botRules";
import { useRoutines, triggerSentence } from "../routines";
import { keptSkills } from "./profileRules";
import { useSkills, PackageInstall } from "../skills";
import { enc, useSectionCopy, SaveBar } from "./profileParts";
import { isDenied } from "../api/errors";
import { ListStateView } from "../ui/ListStateView";
import { itemsOf, listState } from "../ui/listState";
import { plural, pluralWord } from "../ui/format";

export function BotRoutines({ bot }: { bot: BotRecord }) {
  const routines = useRoutines(bot.id);
  return (
    <div className="bp-body">
      {/* Only a refusal means this server has no routines; any other failure says so with Retry. */}
      {routines.isError && isDenied(routines.error) ? (
        <p className="muted">Routines are not available from this server.</p>
      ) : (
        <ListStateView
          read={routines}
          state={listState(routines)}
          what={`${bot.name}'s routines could not be loaded.`}
          loadingWhat="routines"
          empty={<p className="muted">{`${bot.name} has no routines yet.`}</p>}
        >
          {(items) => (
        <ul aria-label="Routines">
          {items.map((r) => (
            <li key={r.id}>
              <Link to={`/plavex/routines/${enc(r.id)}`}>{r.name}</Link> <span className="muted">{triggerSentence(r)}</span>
            </li>
          ))}
        </ul>
          )}
        </ListStateView>
      )}
      <Link className="btn small" to={`/plavex/routines?new=routine&bot=${enc(bot.id)}`}>
        {`New routine for ${bot.name}`}
      </Link>
    </div>
  );
}

export function Skills({ bot }: { bot: BotRecord }) {
  const { save, saving, notice } = useSaveBot(bot);
  const skills = useSkills();
  const [installing, setInstalling] = useState(false);
  const [dropNote, setDropNote] = useState<string | null>(null);
  const s = useSectionCopy(bot, (b) => ({ skill_ids: [...(b.skill_ids ?? [])].sort() }));
  const library = itemsOf(listState(skills));
  const toggle = (id: string, on: boolean) => s.setCopy({ skill_ids: [...new Set(on ? [...s.copy.skill_ids, id] : s.copy.skill_ids.filter((x) => x !== id))].sort() });
  return (
    <div className="bp-body">
      {skills.isError && isDenied(skills.error) ? (
        <p className="muted">Skills are not available from this server.</p>
      ) : (
        <ListStateView read={skills} state={listState(skills)} what="Your skills could not be loaded." loadingWhat="your skills" empty={<p className="muted">No skills yet.</p>}>
          {(items) =>
        items.map((k) => {
          const ticked = s.copy.skill_ids.includes(k.id);
          return (
            <label key={k.id} className="choice-row">
              <input type="checkbox" checked={ticked} disabled={!ticked && k.ready === false} onChange={(e) => toggle(k.id, e.target.checked)} />
              {k.name}
              {k.ready === false && <span className="muted"> — not ready yet</span>}
            </label>
          );
        })
          }
        </ListStateView>
      )}
      <div className="bp-row">
        <button className="btn small" onClick={() => setInstalling(true)}>
          Install a skill package
        </button>
        <Link className="btn small ghost" to={`/plavex/skills/teach?bot=${enc(bot.id)}`}>
          Teach a skill
        </Link>
      </div>
      {installing && <PackageInstall onClose={() => setInstalling(false)} />}
      {dropNote && <p className="muted">{dropNote}</p>}
      <SaveBar
        dirty={s.dirty}
        valid={skills.isSuccess}
        saving={saving}
        notice={notice}
        onDiscard={s.discard}
        onSave={() => {
          // A skill deleted from the library meanwhile would fail the whole change.
          const kept = keptSkills(s.copy.skill_ids, library);
          setDropNote(
            kept.dropped ? `${plural(kept.dropped, "skill")} ${pluralWord(kept.dropped, "is", "are")} no longer in the library and ${pluralWord(kept.dropped, "was", "were")} left out.` : null,
          );
          void save({ skill_ids: kept.skill_ids });
        }}
      />
    </div>
  );
}
