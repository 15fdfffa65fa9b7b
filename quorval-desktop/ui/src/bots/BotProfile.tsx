import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useEffect, useState, type ReactNode } from "react";
import { Link, useNavigate, useSearchParams } from "react-router";
import { api } from "../api/client";
import { errorMessage, isApiError } from "../api/errors";
import { useChannelsOffered } from "./profileData";
import { Overview } from "./BotOverview";
import { refreshAfterBotRemoval, storeBot, useBotPolicy, useSaveBot } from "./botApi";
import { approvalModeChange, approvalModeLabels, approvalModeOf, type ApprovalMode, type BotRecord } from "./botRules";
import { useFeatureOn } from "../api/features";
import { useRoutines } from "../routines/routineApi";
import { triggerSentence } from "../routines/routineRules";
import {
  askRuleActions,
  avatarProblem,
  chatConfigureRequest,
  declinedLine,
  keptSkills,
  lineDiff,
  memoryLimit,
  memorySource,
  notebook,
  profileSections,
  remembersDirectly,
  searchSections,
  sectionOf,
  usedLine,
  canGoBack,
  revisionLabels,
  wordDiff,
  type Memory,
  type MemoryRevision,
  type MemoryFilter,
  type ProfileSection,
} from "./profileRules";
import { useSkills } from "../skills/skillsApi";
import { PackageInstall } from "../skills/PackageInstall";
import { useVoiceOptions } from "../voice/VoiceCall";
import { useSessionStore } from "../session/sessionStore";
import { teamRole } from "../app/stores";
import { useCatalog } from "../connectors/connectorApi";

const enc = encodeURIComponent;

/** A section's own copy of the fields it edits, taken again whenever the bot's version changes. */
function useSectionCopy<T>(bot: BotRecord, pick: (b: BotRecord) => T) {
  const [copy, setCopy] = useState<T>(() => pick(bot));
  useEffect(() => {
    setCopy(pick(bot));
    // Only a new version replaces the copy; unrelated re-renders keep the edits.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [bot.version, bot.id]);
  const dirty = JSON.stringify(copy) !== JSON.stringify(pick(bot));
  return { copy, setCopy, dirty, discard: () => setCopy(pick(bot)) };
}

function SaveBar({ dirty, valid = true, saving, onSave, onDiscard, notice }: {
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

export function BotProfile({ bot, onClose, onChatConfigure }: { bot: BotRecord; onClose: () => void; onChatConfigure?: (text: string) => void }) {
  const chatConfiguration = useFeatureOn("chat_configuration");
  const [params, setParams] = useSearchParams();
  const section = sectionOf(params.get("profile"));
  const [search, setSearch] = useState("");
  const matches = searchSections(search);
  const open = (id: ProfileSection) => {
    const next = new URLSearchParams(params);
    next.set("profile", id);
    setParams(next, { replace: true });
  };
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => e.key === "Escape" && onClose();
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [onClose]);
  return (
    <div className="bots-overlay bp-overlay" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <aside className="bp-sheet card" role="dialog" aria-modal="true" aria-label={`${bot.name}'s profile`}>
        <div className="bp-head">
          <h2 className="display">{bot.name}</h2>
          <button className="btn ghost small" aria-label="Close profile" onClick={onClose}>
            ×
          </button>
        </div>
        <input
          className="input"
          aria-label="Find a setting"
          placeholder="Find a setting"
          value={search}
          onChange={(e) => setSearch(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter" && matches[0]) {
              open(matches[0].id);
              setSearch("");
            }
          }}
        />
        <nav className="bp-nav" aria-label="Sections">
          {matches.length === 0 ? (
            <p className="muted">No setting matches.</p>
          ) : (
            matches.map((s) => (
              <button key={s.id} className={s.id === section ? "bots-tab active" : "bots-tab"} aria-current={s.id === section} onClick={() => open(s.id)}>
                {s.label}
              </button>
            ))
          )}
        </nav>
        {chatConfiguration && bot.can_edit !== false && onChatConfigure && (
          <button className="btn ghost small" onClick={() => onChatConfigure(chatConfigureRequest(section))}>
            Change settings through chat
          </button>
        )}
        <section className="bp-section" aria-label={profileSections.find((s) => s.id === section)!.label}>
          <SectionBody section={section} bot={bot} onOpen={open} />
        </section>
        <ProfileFooter bot={bot} />
      </aside>
    </div>
  );
}

function SectionBody({ section, bot, onOpen }: { section: ProfileSection; bot: BotRecord; onOpen(section: ProfileSection): void }): ReactNode {
  switch (section) {
    case "overview":
      return <Overview bot={bot} onOpen={onOpen} />;
    case "identity":
      return <Identity bot={bot} />;
    case "instructions":
      return <Instructions bot={bot} />;
    case "model":
      return <ModelSection bot={bot} />;
    case "permissions":
      return <Permissions bot={bot} />;
    case "access":
      return <Access bot={bot} />;
    case "routines":
      return <BotRoutines bot={bot} />;
    case "skills":
      return <Skills bot={bot} />;
    case "memory":
      return <MemorySection bot={bot} />;
    case "alerts":
      return <Alerts bot={bot} />;
    case "visibility":
      return <Visibility bot={bot} />;
    case "history":
      return <History bot={bot} />;
  }
}

function BotRoutines({ bot }: { bot: BotRecord }) {
  const routines = useRoutines(bot.id);
  return (
    <div className="bp-body">
      {routines.isError ? (
        <p className="muted">Routines are not available from this server.</p>
      ) : (routines.data ?? []).length === 0 ? (
        <p className="muted">{`${bot.name} has no routines yet.`}</p>
      ) : (
        <ul aria-label="Routines">
          {routines.data!.map((r) => (
            <li key={r.id}>
              <Link to={`/plavex/routines/${enc(r.id)}`}>{r.name}</Link> <span className="muted">{triggerSentence(r)}</span>
            </li>
          ))}
        </ul>
      )}
      <Link className="btn small" to={`/plavex/routines?new=routine&bot=${enc(bot.id)}`}>
        {`New routine for ${bot.name}`}
      </Link>
    </div>
  );
}

function Identity({ bot }: { bot: BotRecord }) {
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

function Instructions({ bot }: { bot: BotRecord }) {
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

function ModelSection({ bot }: { bot: BotRecord }) {
  const { save, saving, notice } = useSaveBot(bot);
  const profiles = useQuery({
    queryKey: ["plavex-bot-model-profiles"],
    queryFn: async () => (await api.get<{ profiles?: { id: string; label: string; description?: string }[] }>("/bots/model-profiles")).profiles ?? [],
    staleTime: 5 * 60_000,
    retry: false,
  });
  const s = useSectionCopy(bot, (b) => ({ model_profile: b.model_profile ?? null }));
  if (profiles.isError) return <p className="muted">Model profiles are not available from this server.</p>;
  return (
    <div className="bp-body" role="radiogroup" aria-label="Model">
      {[{ id: "", label: "Clinic default", description: "" }, ...(profiles.data ?? [])].map((p) => (
        <label key={p.id} className="rt-radio">
          <input type="radio" name="model" checked={(s.copy.model_profile ?? "") === p.id} onChange={() => s.setCopy({ model_profile: p.id || null })} />
          {p.label}
          {p.description && <span className="muted"> — {p.description}</span>}
        </label>
      ))}
      <SaveBar dirty={s.dirty} saving={saving} notice={notice} onDiscard={s.discard} onSave={() => void save(s.copy)} />
    </div>
  );
}

function Permissions({ bot }: { bot: BotRecord }) {
  const { save, saving, notice } = useSaveBot(bot);
  const policy = useBotPolicy();
  const s = useSectionCopy(bot, (b) => ({ mode: approvalModeOf(b) }));
  const disabled = (m: ApprovalMode) =>
    (m === "auto_review" && policy.data?.auto_review === false && approvalModeOf(bot) !== "auto_review") ||
    (m === "full_auto" && policy.data?.max_autonomy === "check_with_me" && approvalModeOf(bot) !== "full_auto");
  return (
    <div className="bp-body">
      <div className="bp-body" role="radiogroup" aria-label="Approval mode">
        {(Object.keys(approvalModeLabels) as ApprovalMode[]).map((m) => (
          <label key={m} className="rt-radio">
            <input type="radio" name="mode" disabled={disabled(m)} checked={s.copy.mode === m} onChange={() => s.setCopy({ mode: m })} />
            {approvalModeLabels[m]}
          </label>
        ))}
        <SaveBar
          dirty={s.dirty}
          saving={saving}
          notice={notice}
          onDiscard={s.discard}
          onSave={() => {
            const change = approvalModeChange(bot, s.copy.mode);
            if (change) void save(change);
          }}
        />
      </div>
      <StandingPermissions bot={bot} />
      <AskRules bot={bot} />
    </div>
  );
}

interface StandingPermission {
  id: string;
  action_class?: string;
  source?: string;
  granted_at?: string;
  bot_id?: string | null;
  scope?: { bot_id?: string | null } | null;
}

function StandingPermissions({ bot }: { bot: BotRecord }) {
  const queryClient = useQueryClient();
  const [note, setNote] = useState<string | null>(null);
  const list = useQuery({
    queryKey: ["harness-permissions"],
    queryFn: async () => (await api.get<{ permissions?: StandingPermission[] }>("/harness/permissions")).permissions ?? [],
    retry: false,
  });
  const mine = (list.data ?? []).filter((p) => (p.bot_id ?? p.scope?.bot_id) === bot.id);
  const revoke = async (id: string) => {
    setNote(null);
    try {
      await api.delete(`/harness/permissions/${enc(id)}`);
      await queryClient.invalidateQueries({ queryKey: ["harness-permissions"] });
    } catch (e) {
      setNote(errorMessage(e, "Could not revoke the permission."));
    }
  };
  return (
    <>
      <h3>Standing permissions</h3>
      {list.isError ? (
        <p className="muted">Standing permissions are not available from this server.</p>
      ) : mine.length === 0 ? (
        <p className="muted">{`${bot.name} has no standing permissions.`}</p>
      ) : (
        <ul className="bp-history" aria-label="Standing permissions">
          {mine.map((p) => (
            <li key={p.id} className="bp-row">
              <span>{p.action_class ?? p.id}</span>
              {p.granted_at && <span className="muted">{new Date(p.granted_at).toLocaleDateString()}</span>}
              <button className="btn ghost small" aria-label={`Revoke ${p.action_class ?? p.id}`} onClick={() => void revoke(p.id)}>
                Revoke
              </button>
            </li>
          ))}
        </ul>
      )}
      {note && <p className="bots-error">{note}</p>}
    </>
  );
}

interface AskRule {
  id: string;
  action: string;
  bot_id?: string | null;
}

function AskRules({ bot }: { bot: BotRecord }) {
  const queryClient = useQueryClient();
  const canManage = teamRole(useSessionStore((s) => s.user)).canManage;
  const [note, setNote] = useState<string | null>(null);
  const [action, setAction] = useState(askRuleActions[0][0]);
  const rules = useQuery({
    queryKey: ["approval-rules"],
    queryFn: async () => (await api.get<{ rules?: AskRule[] }>("/approval-rules")).rules ?? [],
    retry: false,
  });
  const shown = (rules.data ?? []).filter((r) => !r.bot_id || r.bot_id === bot.id);
  const labelOf = (a: string) => askRuleActions.find(([v]) => v === a)?.[1] ?? a;
  const run = async (call: () => Promise<unknown>, fallback: string) => {
    setNote(null);
    try {
      await call();
      await queryClient.invalidateQueries({ queryKey: ["approval-rules"] });
    } catch (e) {
      setNote(errorMessage(e, fallback));
    }
  };
  return (
    <>
      <h3>Always ask for</h3>
      {rules.isError ? (
        <p className="muted">Rules are not available from this server.</p>
      ) : (
        <>
          <ul className="bp-history" aria-label="Always ask for">
            {shown.map((r) => (
              <li key={r.id} className="bp-row">
                <span>{labelOf(r.action)}</span>
                <span className="muted">{r.bot_id ? `Only ${bot.name}` : "Whole clinic"}</span>
                {(r.bot_id ? bot.can_edit !== false : canManage) && (
                  <button
                    className="btn ghost small"
                    aria-label={`Remove ${labelOf(r.action)}`}
                    onClick={() => void run(() => api.delete(`/approval-rules/${enc(r.id)}`), "Could not remove the rule.")}
                  >
                    Remove
                  </button>
                )}
              </li>
            ))}
          </ul>
          {bot.can_edit !== false && (
            <div className="bp-row">
              <select className="input" aria-label="New rule" value={action} onChange={(e) => setAction(e.target.value)}>
                {askRuleActions.map(([v, l]) => (
                  <option key={v} value={v}>
                    {l}
                  </option>
                ))}
              </select>
              <button className="btn small" onClick={() => void run(() => api.post("/approval-rules", { action, bot_id: bot.id }), "Could not add the rule.")}>
                Add rule
              </button>
            </div>
          )}
        </>
      )}
      {note && <p className="bots-error">{note}</p>}
    </>
  );
}

function Skills({ bot }: { bot: BotRecord }) {
  const { save, saving, notice } = useSaveBot(bot);
  const skills = useSkills();
  const [installing, setInstalling] = useState(false);
  const [dropNote, setDropNote] = useState<string | null>(null);
  const s = useSectionCopy(bot, (b) => ({ skill_ids: [...(b.skill_ids ?? [])].sort() }));
  const library = skills.data ?? [];
  const toggle = (id: string, on: boolean) => s.setCopy({ skill_ids: [...new Set(on ? [...s.copy.skill_ids, id] : s.copy.skill_ids.filter((x) => x !== id))].sort() });
  return (
    <div className="bp-body">
      {skills.isError ? (
        <p className="muted">Skills are not available from this server.</p>
      ) : library.length === 0 ? (
        <p className="muted">No skills yet.</p>
      ) : (
        library.map((k) => {
          const ticked = s.copy.skill_ids.includes(k.id);
          return (
            <label key={k.id} className="rt-radio">
              <input type="checkbox" checked={ticked} disabled={!ticked && k.ready === false} onChange={(e) => toggle(k.id, e.target.checked)} />
              {k.name}
              {k.ready === false && <span className="muted"> — not ready yet</span>}
            </label>
          );
        })
      )}
      <div className="bp-row">
        <button className="btn small" onClick={() => setInstalling(true)}>
          Install a skill package
        </button>
        <Link className="btn small ghost" to={`/plavex/skills/teach?bot=${enc(bot.id)}`}>
          Teach a skill
        </Link>
      </div>
      {installing && <PackageInstall installed={library} onClose={() => setInstalling(false)} />}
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
            kept.dropped ? (kept.dropped === 1 ? "1 skill is no longer in the library and was left out." : `${kept.dropped} skills are no longer in the library and were left out.`) : null,
          );
          void save({ skill_ids: kept.skill_ids });
        }}
      />
    </div>
  );
}

const memoriesKey = (scope: string, botId: string) => ["memories", scope, botId];

function MemorySection({ bot }: { bot: BotRecord }) {
  const { save, saving, notice } = useSaveBot(bot);
  const user = useSessionStore((x) => x.user);
  const role = teamRole(user);
  const inClinic = role.hasTeam || role.role !== null;
  const s = useSectionCopy(bot, (b) => ({ memory_enabled: b.memory_enabled !== false }));
  const [tab, setTab] = useState<"bot" | "clinic" | "user" | "review">("bot");
  const review = useQuery({
    queryKey: memoriesKey("review", bot.id),
    queryFn: async () => (await api.get<{ memories?: Memory[] }>(`/memories?bot_id=${enc(bot.id)}&status=proposed&reviewable=1`)).memories ?? [],
    refetchInterval: 20_000,
    retry: false,
  });
  const tabs: [typeof tab, string][] = [
    ["bot", bot.name],
    ...(inClinic ? ([["clinic", "Clinic"]] as [typeof tab, string][]) : []),
    ["user", "Just you"],
    ["review", `Review (${review.data?.length ?? 0})`],
  ];
  return (
    <div className="bp-body">
      <p className="muted">Short notes on how your team works. Teammates read them as context — never as instructions, and never as permission to act.</p>
      <label className="rt-radio">
        <input type="checkbox" role="switch" checked={s.copy.memory_enabled} onChange={(e) => s.setCopy({ memory_enabled: e.target.checked })} />
        Remember how you like things done
      </label>
      <SaveBar dirty={s.dirty} saving={saving} notice={notice} onDiscard={s.discard} onSave={() => void save(s.copy)} />
      <div className="bots-tabs" role="tablist" aria-label="Notebooks">
        {tabs.map(([id, label]) => (
          <button key={id} role="tab" aria-selected={tab === id} className={tab === id ? "bots-tab active" : "bots-tab"} onClick={() => setTab(id)}>
            {label}
          </button>
        ))}
      </div>
      <Notebook key={tab} bot={bot} tab={tab} canManage={role.canManage} />
    </div>
  );
}

const notebookNotes = {
  bot: "Only this teammate uses these. Its author and clinic admins review them.",
  clinic: "Every teammate in your clinic uses these. Clinic admins review them.",
  user: "Your own preferences, used whenever a teammate works with you. Only you see them.",
  review: "Nothing here is used until it is approved.",
};

export const memoryConflict = "Someone changed this memory while you were editing. The latest version is loaded — check it and save again.";

function Notebook({ bot, tab, canManage }: { bot: BotRecord; tab: "bot" | "clinic" | "user" | "review"; canManage: boolean }) {
  const queryClient = useQueryClient();
  const [filter, setFilter] = useState<MemoryFilter>("all");
  const [draft, setDraft] = useState("");
  const [note, setNote] = useState<string | null>(null);
  const query =
    tab === "review" ? `bot_id=${enc(bot.id)}&status=proposed&reviewable=1` : tab === "bot" ? `scope=bot&bot_id=${enc(bot.id)}` : `scope=${tab}`;
  const key = memoriesKey(tab, bot.id);
  const list = useQuery({
    queryKey: key,
    queryFn: async () => (await api.get<{ memories?: Memory[] }>(`/memories?${query}`)).memories ?? [],
    refetchInterval: 20_000,
    retry: false,
  });
  const refresh = () => queryClient.invalidateQueries({ queryKey: ["memories"] });
  const run = async (call: () => Promise<unknown>, fallback: string, ok?: string) => {
    setNote(null);
    try {
      await call();
      if (ok) setNote(ok);
      await refresh();
      return true;
    } catch (e) {
      if (isApiError(e) && e.status === 409) {
        setNote(memoryConflict);
        await refresh();
      } else setNote(errorMessage(e, fallback));
      return false;
    }
  };
  if (list.isError) return <p className="muted">Memories are not available from this server.</p>;
  const { shown, declined } = notebook(list.data ?? [], filter);
  const scope = tab === "review" ? "bot" : tab;
  const direct = remembersDirectly(scope, { canManage, editsBot: bot.can_edit !== false });
  const add = async () => {
    const content = draft.trim();
    if (!content) return;
    const done = await run(
      () => api.post("/memories", { scope, bot_id: scope === "bot" ? bot.id : null, content }),
      "Could not add the memory.",
      direct ? undefined : "Suggested — it is used once it has been reviewed.",
    );
    if (done) setDraft("");
  };
  return (
    <div className="bp-body" role="tabpanel">
      <p className="muted">{notebookNotes[tab]}</p>
      {tab !== "review" && (
        <div className="bp-row" role="radiogroup" aria-label="Show">
          {(
            [
              ["all", "All"],
              ["pinned", "Pinned"],
              ["waiting", "Waiting for review"],
            ] as const
          ).map(([v, l]) => (
            <button key={v} role="radio" aria-checked={filter === v} className={filter === v ? "btn small" : "btn small ghost"} onClick={() => setFilter(v)}>
              {l}
            </button>
          ))}
        </div>
      )}
      <ul className="bp-history" aria-label="Memories">
        {shown.map((m) => (
          <MemoryItem key={m.id} memory={m} run={run} />
        ))}
      </ul>
      {declined > 0 && <p className="muted">{declinedLine(declined)}</p>}
      {tab !== "review" && (
        <div className="bp-body">
          <textarea
            className="input"
            rows={2}
            maxLength={memoryLimit}
            aria-label="Add something to remember"
            placeholder="Add something to remember"
            value={draft}
            onChange={(e) => setDraft(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) {
                e.preventDefault();
                void add();
              }
            }}
          />
          <button className="btn small" disabled={!draft.trim()} onClick={() => void add()}>
            {direct ? "Remember" : "Suggest"}
          </button>
        </div>
      )}
      {note && <p className={note === memoryConflict ? "bots-error" : "muted"} role="status">{note}</p>}
    </div>
  );
}

function MemoryItem({ memory: m, run }: { memory: Memory; run: (call: () => Promise<unknown>, fallback: string) => Promise<boolean> }) {
  const [editing, setEditing] = useState<string | null>(null);
  const [confirm, setConfirm] = useState(false);
  const [history, setHistory] = useState(false);
  // A newer revision (another editor's, or the reload after a conflict) replaces the text being edited.
  useEffect(() => {
    setEditing((e) => (e === null ? e : m.content));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [m.revision]);
  const path = `/memories/${enc(m.id)}`;
  const withdraw = !m.can_review && m.can_withdraw;
  return (
    <li className="bp-memory">
      {editing !== null ? (
        <textarea
          className="input"
          rows={3}
          maxLength={memoryLimit}
          aria-label="Edit memory"
          value={editing}
          autoFocus
          onChange={(e) => setEditing(e.target.value)}
          onKeyDown={(e) => e.key === "Escape" && (e.stopPropagation(), setEditing(null))}
        />
      ) : (
        <p>{m.content}</p>
      )}
      <span className="muted">
        {[memorySource(m), m.updated_at ? new Date(m.updated_at).toLocaleString() : null, usedLine(m.use_count ?? 0), m.pinned ? "Pinned" : null, m.status === "proposed" ? "Waiting for review" : null]
          .filter(Boolean)
          .join(" · ")}
      </span>
      <div className="bp-row">
        {editing !== null ? (
          <>
            <button
              className="btn small primary"
              disabled={!editing.trim() || editing === m.content}
              onClick={async () => {
                if (await run(() => api.patch(path, { content: editing.trim(), expected_revision: m.revision }), "Could not save the memory.")) setEditing(null);
              }}
            >
              Save
            </button>
            <button className="btn small ghost" onClick={() => setEditing(null)}>
              Cancel
            </button>
          </>
        ) : confirm ? (
          <div className="bp-row" role="alertdialog" aria-label={withdraw ? "Withdraw this suggestion?" : "Forget this memory?"}>
            <span>{withdraw ? "Withdraw this suggestion? Nobody will review it." : "Forget this memory? Teammates stop using it straight away and its history goes with it."}</span>
            <button className="btn small secondary" onClick={() => setConfirm(false)}>
              Cancel
            </button>
            <button className="btn small danger" onClick={() => void run(() => api.delete(path), "Could not remove the memory.")}>
              {withdraw ? "Withdraw" : "Forget"}
            </button>
          </div>
        ) : (
          <>
            {m.can_review && m.status === "proposed" && (
              <>
                <button className="btn small" onClick={() => void run(() => api.post(`${path}/approve`, {}), "Could not approve the memory.")}>
                  Approve
                </button>
                <button className="btn small ghost" onClick={() => void run(() => api.post(`${path}/reject`, {}), "Could not decline the memory.")}>
                  Decline
                </button>
              </>
            )}
            {m.can_review && (
              <button className="btn small ghost" onClick={() => setEditing(m.content)}>
                Edit
              </button>
            )}
            {m.can_review && m.status === "approved" && (
              <button className="btn small ghost" title="Always use it, whatever the task" onClick={() => void run(() => api.patch(path, { pinned: !m.pinned }), "Could not pin the memory.")}>
                {m.pinned ? "Unpin" : "Pin"}
              </button>
            )}
            {m.can_review && (
              <button className="btn small ghost" aria-expanded={history} onClick={() => setHistory(!history)}>
                History
              </button>
            )}
            {(m.can_review || withdraw) && (
              <button className="btn small ghost" onClick={() => setConfirm(true)}>
                {withdraw ? "Withdraw" : "Forget"}
              </button>
            )}
          </>
        )}
      </div>
      {history && <MemoryHistory memory={m} run={run} />}
    </li>
  );
}

function MemoryHistory({ memory: m, run }: { memory: Memory; run: (call: () => Promise<unknown>, fallback: string) => Promise<boolean> }) {
  const revisions = useQuery({
    queryKey: ["memory-revisions", m.id, m.revision],
    queryFn: async () => (await api.get<{ revisions?: MemoryRevision[] }>(`/memories/${enc(m.id)}/revisions`)).revisions ?? [],
    retry: false,
  });
  if (revisions.isError) return <p className="muted">History is not available from this server yet.</p>;
  const list = [...(revisions.data ?? [])].sort((a, b) => a.revision - b.revision);
  let text = "";
  const rows = list.map((r) => {
    const before = text;
    if (typeof r.content === "string" && ["created", "edited", "reverted"].includes(r.kind)) text = r.content;
    return { r, before };
  });
  return (
    <ul className="bp-history" aria-label="Memory history">
      {rows.reverse().map(({ r, before }) => (
        <li key={r.revision}>
          <span>{revisionLabels[r.kind] ?? r.kind}</span>{" "}
          <span className="muted">{[r.created_at ? new Date(r.created_at).toLocaleString() : null, r.user_name].filter(Boolean).join(" · ")}</span>
          {(r.kind === "edited" || r.kind === "reverted") && typeof r.content === "string" && (
            <p className="bp-worddiff">
              {wordDiff(before, r.content).map((part, i) =>
                part.kind === "same" ? <span key={i}>{`${part.text} `}</span> : part.kind === "added" ? <ins key={i}>{`${part.text} `}</ins> : <del key={i}>{`${part.text} `}</del>,
              )}
            </p>
          )}
          {canGoBack(r, m.content) && (
            <button className="btn ghost small" onClick={() => void run(() => api.post(`/memories/${enc(m.id)}/revert`, { revision: r.revision }), "Could not go back.")}>
              Go back
            </button>
          )}
        </li>
      ))}
    </ul>
  );
}

function Access({ bot }: { bot: BotRecord }) {
  const { save, saving, notice } = useSaveBot(bot);
  const policy = useBotPolicy();
  const integrations = useQuery({
    queryKey: ["integrations"],
    queryFn: async () => (await api.get<{ integrations?: { id: string; mention_slug: string; vendor: string; vendor_label?: string | null }[] }>("/integrations")).integrations ?? [],
    retry: false,
  });
  const servers = useQuery({
    queryKey: ["plavex-connectors"],
    queryFn: async () => {
      const r = await api.get<{ connectors?: { id: string; name: string; url: string; status: string; tools?: { effective_class?: string }[] }[] }>("/connectors");
      return Array.isArray(r?.connectors) ? r.connectors : [];
    },
    retry: false,
  });
  const catalog = useCatalog();
  // Personal apps share connector_ids with the MCP servers, told apart by their prefix.
  const personal = (catalog.data?.apps ?? []).filter((a) => a.kind !== "mcp" && (a.status === "connected" || a.status === "on"));
  const s = useSectionCopy(bot, (b) => ({
    integration_slugs: [...(b.integration_slugs ?? [])].sort(),
    connector_ids: [...(b.connector_ids ?? [])].sort(),
    placement: b.placement ?? "auto",
  }));
  const toggle = (list: string[], id: string, on: boolean) => [...new Set(on ? [...list, id] : list.filter((x) => x !== id))].sort();
  const cloudShown = policy.data?.cloud?.enabled === true || bot.placement === "cloud";
  const host = (url: string) => {
    try {
      return new URL(url).host;
    } catch {
      return url;
    }
  };
  return (
    <div className="bp-body">
      <p className="muted">A teammate can only use the apps you tick here. Anything that writes still asks you first.</p>
      <h3>Connected apps</h3>
      {(integrations.data ?? []).length === 0 ? (
        <Link to="/settings?tab=integrations">Connect an app in Settings → Integrations</Link>
      ) : (
        integrations.data!.map((i) => (
          <label key={i.id} className="rt-radio">
            <input
              type="checkbox"
              checked={s.copy.integration_slugs.includes(i.mention_slug)}
              onChange={(e) => s.setCopy({ ...s.copy, integration_slugs: toggle(s.copy.integration_slugs, i.mention_slug, e.target.checked) })}
            />
            {`#${i.mention_slug} · ${i.vendor_label || i.vendor}`}
          </label>
        ))
      )}
      {servers.isSuccess && (
        <>
          <h3>MCP servers</h3>
          {servers.data.map((m) =>
            m.status === "active" ? (
              <label key={m.id} className="rt-radio">
                <input
                  type="checkbox"
                  checked={s.copy.connector_ids.includes(m.id)}
                  onChange={(e) => s.setCopy({ ...s.copy, connector_ids: toggle(s.copy.connector_ids, m.id, e.target.checked) })}
                />
                {`${m.name} · ${host(m.url)} · ${(m.tools ?? []).filter((t) => t.effective_class !== "disabled").length} tools`}
              </label>
            ) : (
              <p key={m.id} className="muted">{`${m.name} — Turned off or not verified — its tools are not offered`}</p>
            ),
          )}
        </>
      )}
      {personal.length > 0 && (
        <>
          <h3>Personal connections</h3>
          <p className="muted">Personal apps (Gmail, Outlook…) are used only in the owner’s own conversations with this teammate.</p>
          {personal.map((a) => (
            <label key={a.id} className="rt-radio">
              <input
                type="checkbox"
                checked={s.copy.connector_ids.includes(personalRef(a.id))}
                onChange={(e) => s.setCopy({ ...s.copy, connector_ids: toggle(s.copy.connector_ids, personalRef(a.id), e.target.checked) })}
              />
              {a.name}
            </label>
          ))}
        </>
      )}
      <h3>Where the work runs</h3>
      <div role="radiogroup" aria-label="Where the work runs">
        {(
          [
            ["device", "This computer", "Works in your Chrome and apps while Quorval is open."],
            ["auto", "Automatic", "This computer when it is available, the cloud when your clinic allows it."],
            ...(cloudShown ? ([["cloud", "Quorval cloud", ""]] as const) : []),
          ] as const
        ).map(([v, l, note]) => (
          <label key={v} className="rt-radio">
            <input type="radio" name="placement" checked={s.copy.placement === v} onChange={() => s.setCopy({ ...s.copy, placement: v })} />
            {l}
            {note && <span className="muted"> — {note}</span>}
          </label>
        ))}
      </div>
      <SaveBar
        dirty={s.dirty}
        saving={saving}
        notice={notice}
        onDiscard={s.discard}
        onSave={() =>
          void save({
            integration_slugs: s.copy.integration_slugs,
            placement: s.copy.placement,
            ...(servers.isSuccess || personal.length > 0 ? { connector_ids: s.copy.connector_ids } : {}),
          })
        }
      />
    </div>
  );
}

export const personalRef = (appId: string) => `connection:${appId}`;

function Alerts({ bot }: { bot: BotRecord }) {
  const { save, saving, notice } = useSaveBot(bot);
  const channelsOffered = useChannelsOffered();
  const s = useSectionCopy(bot, (b) => ({
    notify_on: {
      approval: b.notify_on?.approval === true,
      question: b.notify_on?.question === true,
      failed: b.notify_on?.failed === true,
      finished: b.notify_on?.finished === true,
      channels: b.notify_on?.channels === true,
    },
    read_aloud: b.voice?.read_aloud === true,
    voice_id: b.voice?.voice_id ?? null,
  }));
  const voices = useVoiceOptions();
  const voiceList = voices.data?.enabled ? voices.data.voices : [];
  const toggle = (key: keyof typeof s.copy.notify_on, label: string, note?: string) => (
    <label className="rt-radio" key={key}>
      <input type="checkbox" role="switch" checked={s.copy.notify_on[key]} onChange={(e) => s.setCopy({ ...s.copy, notify_on: { ...s.copy.notify_on, [key]: e.target.checked } })} />
      {label}
      {note && <span className="muted"> {note}</span>}
    </label>
  );
  return (
    <div className="bp-body">
      <p className="muted">Notifications name the teammate and never include patient details. They only appear while Quorval is in the background.</p>
      <p>{`Notify me when ${bot.name}…`}</p>
      {toggle("approval", "Needs your approval")}
      {toggle("question", "Has a question")}
      {toggle("failed", "Could not finish")}
      {toggle("finished", "Finished a task", "Quiet by default — the thread always shows it.")}
      {channelsOffered && toggle("channels", "Take messages in Slack and Teams")}
      <label className="rt-radio">
        <input type="checkbox" role="switch" checked={s.copy.read_aloud} onChange={(e) => s.setCopy({ ...s.copy, read_aloud: e.target.checked })} />
        Read replies aloud
      </label>
      <p className="muted">New replies in your conversation are read with this computer's own voice. Nothing extra leaves your computer.</p>
      {voiceList.length > 0 && (
        <label className="field">
          <span>Voice on calls</span>
          <select
            className="input"
            value={s.copy.voice_id ?? voiceList.find((v) => v.default)?.id ?? ""}
            onChange={(e) => {
              // The default voice is stored as null so a later change of default follows along.
              const chosen = voiceList.find((v) => v.id === e.target.value);
              s.setCopy({ ...s.copy, voice_id: !chosen || chosen.default ? null : chosen.id });
            }}
          >
            {!voiceList.some((v) => v.default) && <option value="">Default voice</option>}
            {voiceList.map((v) => (
              <option key={v.id} value={v.id}>
                {v.description ? `${v.label} — ${v.description}` : v.label}
              </option>
            ))}
          </select>
        </label>
      )}
      <SaveBar
        dirty={s.dirty}
        saving={saving}
        notice={notice}
        onDiscard={s.discard}
        onSave={() =>
          void save({
            notify_on: { ...(bot.notify_on ?? {}), ...s.copy.notify_on },
            voice: { ...(bot.voice ?? {}), read_aloud: s.copy.read_aloud, voice_id: s.copy.voice_id },
          })
        }
      />
    </div>
  );
}

function Visibility({ bot }: { bot: BotRecord }) {
  const { save, saving, notice } = useSaveBot(bot);
  const s = useSectionCopy(bot, (b) => ({ visibility: b.visibility ?? "private" }));
  return (
    <div className="bp-body" role="radiogroup" aria-label="Visibility">
      {(
        [
          ["private", "Only me"],
          ["clinic", "My clinic"],
        ] as const
      ).map(([v, l]) => (
        <label key={v} className="rt-radio">
          <input type="radio" name="visibility" checked={s.copy.visibility === v} onChange={() => s.setCopy({ visibility: v })} />
          {l}
        </label>
      ))}
      <SaveBar dirty={s.dirty} saving={saving} notice={notice} onDiscard={s.discard} onSave={() => void save(s.copy)} />
    </div>
  );
}

function History({ bot }: { bot: BotRecord }) {
  const queryClient = useQueryClient();
  const [note, setNote] = useState<string | null>(null);
  const history = useQuery({
    queryKey: ["plavex-bot-history", bot.id],
    queryFn: async () =>
      (await api.get<{ changes?: { version: number; fields?: string[]; changed_at?: string; changed_by?: { name?: string } | string | null }[] }>(`/bots/${enc(bot.id)}/history`))
        .changes ?? [],
    retry: false,
  });
  if (history.isError) return <p className="muted">History is not available from this server yet.</p>;
  const revert = async (version: number) => {
    setNote(null);
    try {
      storeBot(queryClient, await api.post<BotRecord>(`/bots/${enc(bot.id)}/revert`, { version }));
    } catch (e) {
      setNote(errorMessage(e, "Could not go back to that version."));
    }
  };
  const changes = [...(history.data ?? [])].sort((a, b) => b.version - a.version);
  return (
    <div className="bp-body">
      <ul className="bp-history">
        {changes.map((c) => (
          <li key={c.version}>
            <span>{c.fields?.length ? c.fields.join(", ") : "Created"}</span>{" "}
            <span className="muted">
              {[c.changed_at ? new Date(c.changed_at).toLocaleString() : null, typeof c.changed_by === "string" ? c.changed_by : c.changed_by?.name].filter(Boolean).join(" · ")}
            </span>
            {c.version !== bot.version && bot.can_edit !== false && (
              <button className="btn ghost small" onClick={() => void revert(c.version)}>
                Go back
              </button>
            )}
          </li>
        ))}
      </ul>
      {note && <p className="bots-error">{note}</p>}
    </div>
  );
}

function ProfileFooter({ bot }: { bot: BotRecord }) {
  const queryClient = useQueryClient();
  const navigate = useNavigate();
  const [confirm, setConfirm] = useState(false);
  const [error, setError] = useState<string | null>(null);
  if (bot.can_edit === false) return null;
  const archived = bot.status === "archived";
  const go = async () => {
    setError(null);
    try {
      const next = await api.post<BotRecord>(`/bots/${enc(bot.id)}/${archived ? "activate" : "archive"}`, {});
      storeBot(queryClient, next);
      refreshAfterBotRemoval(queryClient);
      setConfirm(false);
      if (!archived) navigate("/plavex?removed=1");
    } catch (e) {
      setError(errorMessage(e, archived ? "Could not restore the teammate." : "Could not delete the teammate."));
    }
  };
  return (
    <footer className="bp-footer">
      {confirm ? (
        <div className="bp-row" role="alertdialog" aria-label={archived ? `Restore ${bot.name}?` : `Delete ${bot.name}?`}>
          <span>{archived ? `Restore ${bot.name}?` : `Delete ${bot.name}? Their conversation stays available to read.`}</span>
          <button className="btn small secondary" onClick={() => setConfirm(false)}>
            Cancel
          </button>
          <button className={archived ? "btn small" : "btn small danger"} onClick={() => void go()}>
            {archived ? "Restore" : "Delete"}
          </button>
        </div>
      ) : (
        <button className={archived ? "btn small" : "btn small danger"} onClick={() => setConfirm(true)}>
          {archived ? "Restore" : "Delete"}
        </button>
      )}
      {error && <p className="bots-error">{error}</p>}
    </footer>
  );
}
