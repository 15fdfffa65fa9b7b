import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { useNavigate } from "react-router";
import { api } from "../api/client";
import { errorMessage, isDenied } from "../api/errors";
import { ListStateView } from "../ui/ListStateView";
import { listState } from "../ui/listState";
import { refreshAfterBotRemoval, storeBot } from "./botApi";
import { type BotRecord } from "./botRules";
import { enc } from "./profileParts";
import { formatWhen } from "../ui/format";
import { Dialog } from "../ui/Dialog";

export function History({ bot }: { bot: BotRecord }) {
  const queryClient = useQueryClient();
  const [note, setNote] = useState<string | null>(null);
  const history = useQuery({
    queryKey: ["plavex-bot-history", bot.id],
    queryFn: async () =>
      (await api.get<{ changes?: { version: number; fields?: string[]; changed_at?: string; changed_by?: { name?: string } | string | null }[] }>(`/bots/${enc(bot.id)}/history`))
        .changes ?? [],
    retry: false,
  });
  // Only a refusal means this server keeps no history; any other failure says so with Retry.
  if (history.isError && isDenied(history.error)) return <p className="muted">History is not available from this server yet.</p>;
  const revert = async (version: number) => {
    setNote(null);
    try {
      storeBot(queryClient, await api.post<BotRecord>(`/bots/${enc(bot.id)}/revert`, { version }));
    } catch (e) {
      setNote(errorMessage(e, "Could not go back to that version."));
    }
  };
  return (
    <div className="bp-body">
      <ListStateView
        read={history}
        state={listState(history, (changes) => [...changes].sort((a, b) => b.version - a.version))}
        what="This teammate's history could not be loaded."
        loadingWhat="this teammate's history"
        empty={<p className="muted">No changes recorded yet.</p>}
      >
        {(changes) => (
      <ul className="bp-history">
        {changes.map((c) => (
          <li key={c.version}>
            <span>{c.fields?.length ? c.fields.join(", ") : "Created"}</span>{" "}
            <span className="muted">
              {[formatWhen(c.changed_at, "moment") || null, typeof c.changed_by === "string" ? c.changed_by : c.changed_by?.name].filter(Boolean).join(" · ")}
            </span>
            {c.version !== bot.version && bot.can_edit !== false && (
              <button className="btn ghost small" onClick={() => void revert(c.version)}>
                Go back
              </button>
            )}
          </li>
        ))}
      </ul>
        )}
      </ListStateView>
      {note && <p className="bots-error">{note}</p>}
    </div>
  );
}

export function ProfileFooter({ bot }: { bot: BotRecord }) {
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
        <Dialog alert modal={false} label={archived ? `Restore ${bot.name}?` : `Delete ${bot.name}?`} onClose={() => setConfirm(false)} className="bp-row">
          <span>{archived ? `Restore ${bot.name}?` : `Delete ${bot.name}? Their conversation stays available to read.`}</span>
          <button className="btn small secondary" onClick={() => setConfirm(false)}>
            Cancel
          </button>
          <button className={archived ? "btn small" : "btn small danger"} onClick={() => void go()}>
            {archived ? "Restore" : "Delete"}
          </button>
        </Dialog>
      ) : (
        <button className={archived ? "btn small" : "btn small danger"} onClick={() => setConfirm(true)}>
          {archived ? "Restore" : "Delete"}
        </button>
      )}
      {error && <p className="bots-error">{error}</p>}
    </footer>
  );
}
