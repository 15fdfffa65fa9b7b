import { useEffect, useState } from "react";
import { type BotRecord } from "./botRules";

export const enc = encodeURIComponent;

/** A section's own copy of the fields it edits, taken again whenever the bot's version changes. */
export function useSectionCopy<T>(bot: BotRecord, pick: (b: BotRecord) => T) {
  const [copy, setCopy] = useState<T>(() => pick(bot));
  useEffect(() => {
    setCopy(pick(bot));
    // Only a new version replaces the copy; unrelated re-renders keep the edits.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [bot.version, bot.id]);
  const dirty = JSON.stringify(copy) !== JSON.stringify(pick(bot));
  return { copy, setCopy, dirty, discard: () => setCopy(pick(bot)) };
}

export function SaveBar({ dirty, valid = true, saving, onSave, onDiscard, notice }: {
  dirty: boolean;
  valid?: boolean;
  saving: boolean;
  onSave: () => void;
  onDiscard: () => void;
  notice: { tone: "ok" | "error"; text: string } | null;
}) {
  return (
    <div className="bp-savebar">
      <button className="btn small primary" disabled={!dirty || !valid || saving} onClick={onSave}>
        Save
      </button>
      <button className="btn small ghost" disabled={!dirty || saving} onClick={onDiscard}>
        Discard
      </button>
      {notice && (
        <span className={notice.tone === "ok" ? "bot-notice ok" : "bot-notice bots-error"} role="status">
          {notice.text}
        </span>
      )}
    </div>
  );
}
