import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { api } from "../api/client";
import { errorMessage } from "../api/errors";
import { storeBot, useSaveBot } from "./botApi";
import { type BotRecord } from "./botRules";
import { avatarProblem, lineDiff } from "./profileRules";
import { enc, useSectionCopy, SaveBar } from "./profileParts";
import { isDenied } from "../api/errors";
import { ReadError } from "../ui/LoadError";

export function Identity({ bot }: { bot: BotRecord }) {
  const queryClient = useQueryClient();
  const { save, saving, notice } = useSaveBot(bot);
  const s = useSectionCopy(bot, (b) => ({ name: b.name, title: b.title ?? "", description: b.description ?? "", color_index: b.color_index ?? 0 }));
  const [pictureNote, setPictureNote] = useState<string | null>(null);
  const upload = async (file: File) => {
    const problem = avatarProblem(file);
    if (problem) {
      setPictureNote(problem);
      return;
    }
    setPictureNote(null);
    try {
      const form = new FormData();
      form.append("file", file);
      storeBot(queryClient, await api.upload<BotRecord>(`/bots/${enc(bot.id)}/avatar`, form));
    } catch (e) {
      setPictureNote(errorMessage(e, "Could not save the picture."));
    }
  };
  return (
    <div className="bp-body">
      <div className="bp-row">
        <label className="btn small">
          Choose a picture
          <input type="file" accept="image/png,image/jpeg,image/webp" hidden onChange={(e) => e.target.files?.[0] && void upload(e.target.files[0])} />
        </label>
        {bot.avatar_url && (
          <button
            className="btn small ghost"
            onClick={async () => {
              try {
                storeBot(queryClient, await api.delete<BotRecord>(`/bots/${enc(bot.id)}/avatar`));
              } catch (e) {
                setPictureNote(errorMessage(e, "Could not remove the picture."));
              }
            }}
          >
            Use initials
          </button>
        )}
      </div>
      {pictureNote && <p className="bots-error">{pictureNote}</p>}
      <label className="field">
        <span>Name</span>
        <input className="input" maxLength={60} value={s.copy.name} onChange={(e) => s.setCopy({ ...s.copy, name: e.target.value })} />
      </label>
      <label className="field">
        <span>Role title</span>
        <input className="input" maxLength={80} value={s.copy.title} onChange={(e) => s.setCopy({ ...s.copy, title: e.target.value })} />
      </label>
      <label className="field">
        <span>About</span>
        <textarea className="input" maxLength={400} rows={3} value={s.copy.description} onChange={(e) => s.setCopy({ ...s.copy, description: e.target.value })} />
      </label>
      <div className="bots-colours" role="radiogroup" aria-label="Colour">
        {[0, 1, 2, 3, 4, 5, 6, 7].map((c) => (
          <button
            key={c}
            type="button"
            role="radio"
            aria-checked={s.copy.color_index === c}
            aria-label={`Colour ${c + 1}`}
            className={`bots-colour bot-colour-${c}`}
            onClick={() => s.setCopy({ ...s.copy, color_index: c })}
          />
        ))}
      </div>
      <SaveBar dirty={s.dirty} valid={!!s.copy.name.trim()} saving={saving} notice={notice} onDiscard={s.discard} onSave={() => void save({ ...s.copy, name: s.copy.name.trim() })} />
    </div>
  );
}

export function Instructions({ bot }: { bot: BotRecord }) {
  const { save, saving, notice } = useSaveBot(bot);
  const s = useSectionCopy(bot, (b) => ({ instructions: b.instructions ?? "", wont_do: b.wont_do ?? "" }));
  const changes = lineDiff(bot.instructions ?? "", s.copy.instructions);
  return (
    <div className="bp-body">
      <label className="field">
        <span>Instructions</span>
        <textarea className="input" rows={8} value={s.copy.instructions} onChange={(e) => s.setCopy({ ...s.copy, instructions: e.target.value })} />
      </label>
      {changes.length > 0 && (
        <ul className="bp-diff" aria-label="Unsaved changes">
          {changes.map((c, i) => (
            <li key={i} className={c.kind}>
              {`${c.kind === "added" ? "+ Added:" : "− Removed:"} ${c.text}`}
            </li>
          ))}
        </ul>
      )}
      <label className="field">
        <span>Never do</span>
        <textarea className="input" rows={3} value={s.copy.wont_do} onChange={(e) => s.setCopy({ ...s.copy, wont_do: e.target.value })} />
      </label>
      <SaveBar dirty={s.dirty} saving={saving} notice={notice} onDiscard={s.discard} onSave={() => void save(s.copy)} />
    </div>
  );
}

export function ModelSection({ bot }: { bot: BotRecord }) {
  const { save, saving, notice } = useSaveBot(bot);
  const profiles = useQuery({
    queryKey: ["plavex-bot-model-profiles"],
    queryFn: async () => (await api.get<{ profiles?: { id: string; label: string; description?: string }[] }>("/bots/model-profiles")).profiles ?? [],
    staleTime: 5 * 60_000,
    retry: false,
  });
  const s = useSectionCopy(bot, (b) => ({ model_profile: b.model_profile ?? null }));
  // Only a refusal means this server has no profiles; any other failure says so with Retry.
  if (profiles.isError && isDenied(profiles.error)) return <p className="muted">Model profiles are not available from this server.</p>;
  if (!profiles.data) return profiles.isError ? <ReadError read={profiles} what="The model profiles could not be loaded." /> : <p className="muted">Loading model profiles…</p>;
  return (
    <div className="bp-body" role="radiogroup" aria-label="Model">
      {[{ id: "", label: "Clinic default", description: "" }, ...profiles.data].map((p) => (
        <label key={p.id} className="choice-row">
          <input type="radio" name="model" checked={(s.copy.model_profile ?? "") === p.id} onChange={() => s.setCopy({ model_profile: p.id || null })} />
          {p.label}
          {p.description && <span className="muted"> — {p.description}</span>}
        </label>
      ))}
      <SaveBar dirty={s.dirty} saving={saving} notice={notice} onDiscard={s.discard} onSave={() => void save(s.copy)} />
    </div>
  );
}
