import { useQueryClient } from "@tanstack/react-query";
import { useMemo, useState } from "react";
import { useLocation, useNavigate, useSearchParams } from "react-router";
import { api } from "../api/client";
import { errorMessage, isApiError } from "../api/errors";
import { useFeatureStates } from "../state/featureStates";
import { refreshAfterBotRemoval, storeBot, useBotTemplates } from "./botApi";
import {
  installSummary,
  matchingRoles,
  nameLimit,
  teamPacks,
  titleLimit,
  type BotRecord,
  type BotTemplate,
} from "./botRules";
import "./bots.css";
import { Tabs } from "../ui/Tabs";
import { Dialog } from "../ui/Dialog";
import { Button } from "../ui/Button";
import { ReadError } from "../ui/LoadError";
import { plural } from "../ui/format";

const colours = [0, 1, 2, 3, 4, 5, 6, 7];

/** Opens the create dialog on /plavex?new=bot or ?new=team. */
export function NewTeammateLauncher() {
  const { pathname } = useLocation();
  const [params, setParams] = useSearchParams();
  const states = useFeatureStates();
  const which = params.get("new");
  if (pathname !== "/plavex" || (which !== "bot" && which !== "team") || states.bots !== "on") return null;
  const close = () => {
    const next = new URLSearchParams(params);
    next.delete("new");
    setParams(next, { replace: true });
  };
  return <NewTeammateDialog initialTab={which} onClose={close} />;
}

interface InstallResult {
  bots?: BotRecord[];
  skipped?: string[];
  room_id?: string | null;
}

export function NewTeammateDialog({ initialTab, onClose }: { initialTab: "bot" | "team"; onClose: () => void }) {
  const [tab, setTab] = useState<"bot" | "team">(initialTab);
  const templates = useBotTemplates();



  return (
      <Dialog label="New teammate" onClose={onClose} dismissOnOutside className="bots-dialog card" layerClassName="bots-overlay">
        <h2 className="display">New teammate</h2>
        <p className="muted">Start from a role or install a team. Nothing is connected or scheduled until you choose it.</p>
        <Tabs
          label="New teammate"
          value={tab}
          onChange={setTab}
          items={[
            { id: "bot", label: "One teammate" },
            { id: "team", label: "A whole team" },
          ]}
        />
        {/* The roles and teams come from the templates' answer: a failed read offers Retry, never "no roles". */}
        {!templates.data ? (
          templates.isError ? (
            <ReadError read={templates} what="The roles and teams to start from could not be loaded." />
          ) : (
            <p className="muted">Loading roles and teams…</p>
          )
        ) : tab === "bot" ? (
          <OneTeammate templates={templates.data} onClose={onClose} />
        ) : (
          <WholeTeam templates={templates.data} onClose={onClose} />
        )}
      </Dialog>
  );
}

function OneTeammate({ templates, onClose }: { templates: BotTemplate[]; onClose: () => void }) {
  const navigate = useNavigate();
  const queryClient = useQueryClient();
  const [search, setSearch] = useState("");
  const [role, setRole] = useState<string>("blank");
  const [name, setName] = useState("");
  const [title, setTitle] = useState("");
  const [description, setDescription] = useState("");
  const [instructions, setInstructions] = useState("");
  const [colour, setColour] = useState(0);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const roles = useMemo(() => matchingRoles(templates, search), [templates, search]);

  const choose = (t: BotTemplate | null) => {
    setRole(t ? t.id : "blank");
    setTitle(t?.title ?? "");
    setDescription(t?.description ?? "");
    setInstructions(t?.instructions ?? "");
    setColour(t?.color_index ?? 0);
  };

  const create = async () => {
    const trimmed = name.trim();
    if (!trimmed) return;
    setBusy(true);
    setError(null);
    try {
      const bot = await api.post<BotRecord>("/bots", {
        name: trimmed,
        title: title.trim(),
        description: description.trim(),
        instructions,
        color_index: colour,
        autonomy: "check_with_me",
        ...(role !== "blank" ? { template_id: role } : {}),
      });
      storeBot(queryClient, bot);
      void queryClient.invalidateQueries({ queryKey: ["plavex-bots"] });
      onClose();
      navigate(`/plavex/bots/${encodeURIComponent(bot.id)}`);
    } catch (e) {
      setError(
        isApiError(e) && e.status === 409
          ? `A teammate called ${trimmed} already exists in your clinic — choose another name.`
          : errorMessage(e, "Could not create the teammate."),
      );
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="bots-create" role="tabpanel" aria-label="One teammate">
      <div className="bots-roles">
        <input
          className="input"
          aria-label="Search roles"
          placeholder="Search roles"
          value={search}
          onChange={(e) => setSearch(e.target.value)}
        />
        <div role="radiogroup" aria-label="Role" className="bots-role-list">
          <button role="radio" aria-checked={role === "blank"} className="bots-role" onClick={() => choose(null)}>
            <strong>Blank</strong>
            <span className="muted">Start from nothing</span>
          </button>
          {roles.map((t) => (
            <button key={t.id} role="radio" aria-checked={role === t.id} className="bots-role" onClick={() => choose(t)}>
              <strong>{t.title || t.name}</strong>
              {t.description && <span className="muted">{t.description}</span>}
            </button>
          ))}
        </div>
      </div>
      <form
        className="bots-form"
        onSubmit={(e) => {
          e.preventDefault();
          void create();
        }}
      >
        <label className="field">
          <span>Name</span>
          <input className="input" required maxLength={nameLimit} value={name} onChange={(e) => setName(e.target.value)} />
        </label>
        <label className="field">
          <span>Role title</span>
          <input className="input" maxLength={titleLimit} value={title} onChange={(e) => setTitle(e.target.value)} />
        </label>
        <label className="field">
          <span>Instructions</span>
          <textarea className="input" rows={4} value={instructions} onChange={(e) => setInstructions(e.target.value)} />
        </label>
        <div className="field">
          <span>Colour</span>
          <div className="bots-colours" role="radiogroup" aria-label="Colour">
            {colours.map((c) => (
              <button
                type="button"
                key={c}
                role="radio"
                aria-checked={colour === c}
                aria-label={`Colour ${c + 1}`}
                className={`bots-colour bot-colour-${c}`}
                onClick={() => setColour(c)}
              />
            ))}
          </div>
        </div>
        <p className="muted">Starts on “Check with me”.</p>
        {error && (
          <p className="bots-error" role="alert">
            {error}
          </p>
        )}
        <div className="bots-actions">
          <Button variant="secondary" onClick={onClose}>
            Cancel
          </Button>
          <button type="submit" className="btn primary" disabled={busy || !name.trim()}>
            Create teammate
          </button>
        </div>
      </form>
    </div>
  );
}

function WholeTeam({ templates, onClose }: { templates: BotTemplate[]; onClose: () => void }) {
  const navigate = useNavigate();
  const queryClient = useQueryClient();
  const packs = teamPacks(templates);
  const [chosen, setChosen] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [result, setResult] = useState<{ created: number; skipped: string[] } | null>(null);
  const pack = packs.find((p) => p.id === (chosen ?? packs[0]?.id));

  const install = async () => {
    if (!pack) return;
    setBusy(true);
    setError(null);
    try {
      const reply = await api.post<InstallResult>(`/bots/templates/${encodeURIComponent(pack.id)}/install`, {});
      refreshAfterBotRemoval(queryClient);
      if (pack.library_team && reply.room_id) {
        onClose();
        navigate(`/plavex/rooms/${encodeURIComponent(reply.room_id)}?view=board`);
        return;
      }
      const skippedIds = Array.isArray(reply.skipped) ? reply.skipped : [];
      const titles = skippedIds.map((id) => {
        const m = pack.members?.find((x) => x.id === id);
        return m?.title || m?.name || id;
      });
      setResult({ created: Array.isArray(reply.bots) ? reply.bots.length : 0, skipped: titles });
    } catch (e) {
      setError(errorMessage(e, "Could not install the team."));
    } finally {
      setBusy(false);
    }
  };

  if (result)
    return (
      <div className="bots-create" role="tabpanel" aria-label="A whole team">
        <p>
          <strong>{installSummary(result.created)}</strong>
        </p>
        {result.skipped.length > 0 && (
          <div>
            <p>{`Already on your team — skipped (${result.skipped.length})`}</p>
            <ul>
              {result.skipped.map((t) => (
                <li key={t}>{t}</li>
              ))}
            </ul>
          </div>
        )}
        <div className="bots-actions">
          <button
            className="btn primary"
            onClick={() => {
              onClose();
              navigate("/plavex");
            }}
          >
            Done
          </button>
        </div>
      </div>
    );

  const count = pack?.members?.length ?? 0;
  return (
    <div className="bots-create" role="tabpanel" aria-label="A whole team">
      <div role="radiogroup" aria-label="Team" className="bots-role-list">
        {packs.map((p) => (
          <button key={p.id} role="radio" aria-checked={pack?.id === p.id} className="bots-role" onClick={() => setChosen(p.id)}>
            <strong>{p.name}</strong>
            {p.description && <span className="muted">{p.description}</span>}
            <span className="muted">{(p.members ?? []).map((m) => m.title || m.name).join(" · ")}</span>
          </button>
        ))}
      </div>
      {pack?.id === "practice-team" && <p className="muted">Roles already on your team are skipped.</p>}
      {error && (
        <p className="bots-error" role="alert">
          {error}
        </p>
      )}
      <div className="bots-actions">
        <button className="btn secondary" onClick={onClose}>
          Cancel
        </button>
        <button className="btn primary" disabled={!pack || busy} onClick={() => void install()}>
          {`Install ${plural(count, "teammate")}`}
        </button>
      </div>
    </div>
  );
}
