import { useQuery } from "@tanstack/react-query";
import { useState } from "react";
import { Link } from "react-router";
import { api } from "../api/client";
import { errorMessage, isApiError } from "../api/errors";
import { useFeatureStates } from "../state/featureStates";
import { teamRole } from "../state/stores";
import { useSessionStore } from "../state/sessionStore";
import { approvalModeLabels, approvalModeOf, notifySwitches, presenceLabel, type BotRecord } from "./botRules";
import { teamPlacement, worksOnLine, type ProfileSection, type TeamMember } from "./profileRules";
import { formatWhen } from "../ui/format";
import { isDenied } from "../api/errors";
import { ListStateView } from "../ui/ListStateView";
import { listState } from "../ui/listState";

const enc = encodeURIComponent;

/** The profile's first section: where the teammate sits, how it is set up and what it did lately. */
export function Overview({ bot, onOpen }: { bot: BotRecord; onOpen(section: ProfileSection): void }) {
  const canManage = teamRole(useSessionStore((s) => s.user)).canManage;
  const states = useFeatureStates();
  const placement = teamPlacement(bot, states.bots_list as TeamMember[], states.rooms_list as { title: string; chief_bot_id?: string | null }[]);
  const [showPrompt, setShowPrompt] = useState(false);
  const runs = useQuery({
    queryKey: ["plavex-bot-runs", bot.id],
    queryFn: async () => (await api.get<{ runs?: { id: string; started_at?: string; summary?: string; status?: string }[] }>(`/bots/${enc(bot.id)}/runs?limit=8`)).runs ?? [],
    retry: false,
  });
  const prompt = useQuery({
    queryKey: ["plavex-bot-prompt", bot.id],
    queryFn: async () => (await api.get<{ prompt?: string }>(`/bots/${enc(bot.id)}/prompt-preview`)).prompt ?? "",
    enabled: showPrompt,
    retry: false,
    staleTime: Infinity,
  });
  const notify = notifySwitches(bot.notify_on);
  const checklist: [string, boolean, ProfileSection][] = [
    ["Instructions written", !!bot.instructions?.trim(), "instructions"],
    ["A skill given", (bot.skill_ids?.length ?? 0) > 0, "skills"],
    ["An app chosen", (bot.integration_slugs?.length ?? 0) + (bot.connector_ids?.length ?? 0) > 0, "access"],
    ["Some alert on", (["approval", "question", "failed", "finished"] as const).some((k) => notify[k]), "alerts"],
  ];
  return (
    <div className="bp-body">
      {bot.origin?.kind === "auto" && bot.origin.session_id && (
        <p className="muted">
          Quorval added this teammate while leading a task. <Link to={`/plavex/session/${enc(bot.origin.session_id)}`}>Open that conversation</Link>
        </p>
      )}
      {placement.length > 0 && (
        <ul className="bp-placement" aria-label="Place on the team">
          {placement.map((line) => (
            <li key={line}>{line}</li>
          ))}
        </ul>
      )}
      <p>{[presenceLabel(bot), worksOnLine(bot.placement), approvalModeLabels[approvalModeOf(bot)], bot.status === "archived" ? "Removed" : null].filter(Boolean).join(" · ")}</p>
      <ul className="bp-checklist" aria-label="Setup">
        {checklist.map(([label, done, section]) => (
          <li key={label}>
            {done ? "✓ " : "○ "}
            {label}
            {!done && bot.can_edit !== false && (
              <button className="btn ghost small" aria-label={`Set up: ${label}`} onClick={() => onOpen(section)}>
                Set up
              </button>
            )}
          </li>
        ))}
      </ul>
      <h3>Recent runs</h3>
      {/* Only a refusal means this server keeps no runs; any other failure says so with Retry. */}
      {runs.isError && isDenied(runs.error) ? (
        <p className="muted">Runs are not available from this server yet.</p>
      ) : (
        <ListStateView read={runs} state={listState(runs)} what="Recent runs could not be loaded." loadingWhat="recent runs" empty={<p className="muted">No runs yet.</p>}>
          {(items) => (
        <ul>
          {items.map((r) => (
            <li key={r.id}>{[r.started_at ? formatWhen(r.started_at, "moment") : null, r.summary, r.status].filter(Boolean).join(" · ")}</li>
          ))}
        </ul>
          )}
        </ListStateView>
      )}
      {canManage && (
        <>
          <button className="btn small" onClick={() => setShowPrompt(true)} disabled={showPrompt}>
            Show prompt
          </button>
          {showPrompt &&
            (prompt.isError ? (
              <p className="bots-error">
                {isApiError(prompt.error) && prompt.error.status === 403
                  ? "Only the clinic owner or an admin can see the assembled prompt."
                  : errorMessage(prompt.error, "The prompt could not be shown.")}
              </p>
            ) : prompt.isSuccess ? (
              <pre className="bp-prompt">{prompt.data}</pre>
            ) : null)}
        </>
      )}
    </div>
  );
}
