import { useQuery, useQueryClient, type QueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { api } from "../api/client";
import { errorMessage, isApiError } from "../api/errors";
import { useFeatureGate } from "../state/features";
import { retryUnlessDenied } from "../api/queryClient";
import { botsQueryKey } from "../state/featureStates";
import type { BotRecord, BotTemplate } from "./botRules";

export const botQueryKey = (id: string) => ["plavex-bot", id];
export const botTemplatesQueryKey = ["plavex-bot-templates"];

export const conflictMessage =
  "Someone changed this teammate while you were editing. The latest version is loaded — check it and save again.";

const enc = encodeURIComponent;

export function useBot(botId: string) {
  const gate = useFeatureGate("bots", () => api.get<BotRecord>(`/bots/${enc(botId)}`));
  return useQuery({
    queryKey: botQueryKey(botId),
    queryFn: gate.queryFn,
    enabled: gate.ready && !!botId,
    staleTime: 10_000,
    refetchInterval: 20_000,
    retry: retryUnlessDenied,
  });
}

export function useBotTemplates(enabled = true) {
  return useQuery({
    queryKey: botTemplatesQueryKey,
    queryFn: async () => {
      const reply = await api.get<{ templates?: BotTemplate[] }>("/bots/templates");
      return (Array.isArray(reply?.templates) ? reply.templates : []).filter((t) => t.id !== "blank");
    },
    enabled,
    staleTime: 5 * 60_000,
    retry: retryUnlessDenied,
  });
}

export interface WaitingRun {
  run_id: string;
  bot?: { id?: string; name?: string } | null;
  session_id?: string | null;
  device?: { name?: string | null } | null;
  since?: string | null;
}

export function useWaitingRuns(enabled: boolean) {
  return useQuery({
    queryKey: ["devices-waiting"],
    queryFn: async () => {
      const reply = await api.get<{ runs?: WaitingRun[] }>("/devices/waiting");
      return Array.isArray(reply?.runs) ? reply.runs : [];
    },
    enabled,
    refetchInterval: 20_000,
    retry: retryUnlessDenied,
  });
}

/** Replaces the bot in its own cache and in the list, then refreshes what shows its history. */
export function storeBot(queryClient: QueryClient, bot: BotRecord): void {
  queryClient.setQueryData(botQueryKey(bot.id), bot);
  queryClient.setQueryData<BotRecord[]>(botsQueryKey, (list) =>
    list ? (list.some((b) => b.id === bot.id) ? list.map((b) => (b.id === bot.id ? { ...b, ...bot } : b)) : [...list, bot]) : list,
  );
  void queryClient.invalidateQueries({ queryKey: ["plavex-bot-history", bot.id] });
}

export type SaveOutcome = { ok: true; bot: BotRecord } | { ok: false; message: string };

/** One change to a bot, sent with the version it was made against. */
export function useSaveBot(bot: BotRecord | undefined) {
  const queryClient = useQueryClient();
  const [saving, setSaving] = useState(false);
  const [notice, setNotice] = useState<{ tone: "ok" | "error"; text: string } | null>(null);
  async function save(fields: Partial<BotRecord>): Promise<SaveOutcome> {
    if (!bot) return { ok: false, message: "Could not save." };
    setSaving(true);
    setNotice(null);
    try {
      const next = await api.patch<BotRecord>(`/bots/${enc(bot.id)}`, { ...fields, expected_version: bot.version });
      storeBot(queryClient, next);
      setNotice({ tone: "ok", text: "Saved." });
      return { ok: true, bot: next };
    } catch (error) {
      let message = errorMessage(error, "Could not save.");
      if (isApiError(error) && error.status === 409) {
        message = conflictMessage;
        await queryClient.invalidateQueries({ queryKey: botQueryKey(bot.id) });
      }
      setNotice({ tone: "error", text: message });
      return { ok: false, message };
    } finally {
      setSaving(false);
    }
  }
  return { save, saving, notice, clearNotice: () => setNotice(null) };
}

/** Everything that lists or draws teammates, after one was removed or restored. */
export function refreshAfterBotRemoval(queryClient: QueryClient): void {
  for (const key of ["plavex-bots", "plavex-rooms", "plavex-team-map", "plavex-delegations", "plavex-routines", "plavex-room-members"])
    void queryClient.invalidateQueries({ queryKey: [key] });
}
