import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { api } from "../api/client";
import { errorMessage, isDenied } from "../api/errors";
import { ListStateView } from "../ui/ListStateView";
import { listState } from "../ui/listState";
import { useBotPolicy } from "../state/botPolicy";
import { useSaveBot } from "./botApi";
import { approvalModeChange, approvalModeLabels, approvalModeOf, type ApprovalMode, type BotRecord } from "./botRules";
import { askRuleActions } from "./profileRules";
import { useSessionStore } from "../state/sessionStore";
import { teamRole } from "../state/stores";
import { enc, useSectionCopy, SaveBar } from "./profileParts";
import { formatWhen } from "../ui/format";
import { actionClassLabel } from "../ui/labels";

export function Permissions({ bot }: { bot: BotRecord }) {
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
          <label key={m} className="choice-row">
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
  const mine = listState(list, (all) => all.filter((p) => (p.bot_id ?? p.scope?.bot_id) === bot.id));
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
      {/* Only a refusal means this server keeps none; a failed read never says "no standing permissions". */}
      {list.isError && isDenied(list.error) ? (
        <p className="muted">Standing permissions are not available from this server.</p>
      ) : (
        <ListStateView
          read={list}
          state={mine}
          what={`${bot.name}'s standing permissions could not be loaded.`}
          loadingWhat="standing permissions"
          empty={<p className="muted">{`${bot.name} has no standing permissions.`}</p>}
        >
          {(items) => (
        <ul className="bp-history" aria-label="Standing permissions">
          {items.map((p) => (
            <li key={p.id} className="bp-row">
              <span>{p.action_class ?? p.id}</span>
              {p.granted_at && <span className="muted">{formatWhen(p.granted_at, "day")}</span>}
              <button className="btn ghost small" aria-label={`Revoke ${p.action_class ?? p.id}`} onClick={() => void revoke(p.id)}>
                Revoke
              </button>
            </li>
          ))}
        </ul>
          )}
        </ListStateView>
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
  const shown = listState(rules, (all) => all.filter((r) => !r.bot_id || r.bot_id === bot.id));
  const labelOf = actionClassLabel;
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
      {rules.isError && isDenied(rules.error) ? (
        <p className="muted">Rules are not available from this server.</p>
      ) : (
        <>
          <ListStateView
            read={rules}
            state={shown}
            what="The rules of what to ask first could not be loaded."
            loadingWhat="the rules"
            empty={null}
          >
            {(items) => (
          <ul className="bp-history" aria-label="Always ask for">
            {items.map((r) => (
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
            )}
          </ListStateView>
          {bot.can_edit !== false && rules.data !== undefined && (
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
