import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useEffect, useState } from "react";
import { api } from "../api/client";
import { errorMessage, isApiError, isDenied } from "../api/errors";
import { ReadError } from "../ui/LoadError";
import { countOf, listState } from "../ui/listState";
import { useSaveBot } from "./botApi";
import { type BotRecord } from "./botRules";
import {
  declinedLine,
  memoryLimit,
  memorySource,
  notebook,
  remembersDirectly,
  usedLine,
  canGoBack,
  revisionLabels,
  wordDiff,
  type Memory,
  type MemoryRevision,
  type MemoryFilter,
} from "./profileRules";
import { useSessionStore } from "../state/sessionStore";
import { teamRole } from "../state/stores";
import { enc, useSectionCopy, SaveBar } from "./profileParts";
import { formatWhen } from "../ui/format";
import { Tabs } from "../ui/Tabs";
import { Dialog } from "../ui/Dialog";

const memoriesKey = (scope: string, botId: string) => ["memories", scope, botId];

export function MemorySection({ bot }: { bot: BotRecord }) {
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
    ["review", reviewLabel(countOf(listState(review)))],
  ];
  return (
    <div className="bp-body">
      <p className="muted">Short notes on how your team works. Teammates read them as context — never as instructions, and never as permission to act.</p>
      <label className="choice-row">
        <input type="checkbox" role="switch" checked={s.copy.memory_enabled} onChange={(e) => s.setCopy({ memory_enabled: e.target.checked })} />
        Remember how you like things done
      </label>
      <SaveBar dirty={s.dirty} saving={saving} notice={notice} onDiscard={s.discard} onSave={() => void save(s.copy)} />
      <Tabs label="Notebooks" value={tab} onChange={setTab} items={tabs.map(([id, label]) => ({ id, label }))} />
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
  // Only a refusal means this server keeps no memories; any other failure says so with Retry.
  if (list.isError && isDenied(list.error)) return <p className="muted">Memories are not available from this server.</p>;
  if (!list.data) return list.isError ? <ReadError read={list} what="These memories could not be loaded." /> : <p className="muted">Loading memories…</p>;
  const { shown, declined } = notebook(list.data, filter);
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
        {[memorySource(m), formatWhen(m.updated_at, "moment") || null, usedLine(m.use_count ?? 0), m.pinned ? "Pinned" : null, m.status === "proposed" ? "Waiting for review" : null]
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
          <Dialog alert modal={false} label={withdraw ? "Withdraw this suggestion?" : "Forget this memory?"} onClose={() => setConfirm(false)} className="bp-row">
            <span>{withdraw ? "Withdraw this suggestion? Nobody will review it." : "Forget this memory? Teammates stop using it straight away and its history goes with it."}</span>
            <button className="btn small secondary" onClick={() => setConfirm(false)}>
              Cancel
            </button>
            <button className="btn small danger" onClick={() => void run(() => api.delete(path), "Could not remove the memory.")}>
              {withdraw ? "Withdraw" : "Forget"}
            </button>
          </Dialog>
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

/** The review tab's figure exists only once the review read answered. */
const reviewLabel = (count: number | null) => (count === null ? "Review" : `Review (${count})`);

function MemoryHistory({ memory: m, run }: { memory: Memory; run: (call: () => Promise<unknown>, fallback: string) => Promise<boolean> }) {
  const revisions = useQuery({
    queryKey: ["memory-revisions", m.id, m.revision],
    queryFn: async () => (await api.get<{ revisions?: MemoryRevision[] }>(`/memories/${enc(m.id)}/revisions`)).revisions ?? [],
    retry: false,
  });
  if (revisions.isError && isDenied(revisions.error)) return <p className="muted">History is not available from this server yet.</p>;
  if (!revisions.data) return revisions.isError ? <ReadError read={revisions} what="This memory's history could not be loaded." /> : <p className="muted">Loading history…</p>;
  const list = [...revisions.data].sort((a, b) => a.revision - b.revision);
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
          <span className="muted">{[formatWhen(r.created_at, "moment") || null, r.user_name].filter(Boolean).join(" · ")}</span>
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
