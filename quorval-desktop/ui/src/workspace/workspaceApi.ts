import { useQuery, type QueryClient } from "@tanstack/react-query";
import { userStore } from "../ui/stores";
import { api } from "../api/client";
import { errorMessage, isApiError } from "../api/errors";
import { retryUnlessDenied } from "../api/queryClient";
import { useSessionStore } from "../state/sessionStore";
import type { Integration } from "../settings";
import { clearedText, sessionTitle, type RecentSession } from "./workspaceRules";

const enc = encodeURIComponent;
export const recentLimit = 20;
export const recentSessionsKey = ["plavex-sessions", recentLimit];

export function useRecentSessions() {
  const signedIn = useSessionStore((s) => s.status === "signed-in");
  return useQuery({
    queryKey: recentSessionsKey,
    queryFn: async () => {
      const reply = await api.get<{ sessions?: RecentSession[] } | RecentSession[]>(`/harness/sessions?limit=${recentLimit}`);
      const list = Array.isArray(reply) ? reply : reply?.sessions;
      return Array.isArray(list) ? list.filter((s) => s && typeof s.session_id === "string") : [];
    },
    enabled: signedIn,
    staleTime: 15_000,
    refetchInterval: 20_000,
    retry: false,
  });
}

export interface SkillChoice {
  id: string;
  name: string;
  browser_mode?: string | null;
  browser_session?: string | null;
  pages?: unknown[] | null;
}

export interface SkillSelection {
  skills: SkillChoice[];
  selected_skill_id: string | null;
  selection_unavailable: boolean;
}

export const skillSelectionKey = ["plavex-skill-selection"];

export function useSkillSelection() {
  return useQuery({
    queryKey: skillSelectionKey,
    queryFn: async (): Promise<SkillSelection> => {
      const r = await api.get<Partial<SkillSelection>>("/harness/plavex-skills");
      return {
        skills: Array.isArray(r?.skills) ? r.skills : [],
        selected_skill_id: typeof r?.selected_skill_id === "string" ? r.selected_skill_id : null,
        selection_unavailable: !!r?.selection_unavailable,
      };
    },
    retry: retryUnlessDenied,
  });
}

export function skillsLoadText(error: unknown): string {
  return isApiError(error) && error.status === 404 ? "Skills are temporarily unavailable. Try again." : errorMessage(error, "Skills are temporarily unavailable. Try again.");
}

export function useConnectedApps() {
  return useQuery({
    queryKey: ["integrations", "mentionable"],
    queryFn: async () => {
      const r = await api.get<{ integrations?: Integration[] }>("/integrations");
      return (r?.integrations ?? []).filter((i) => i && i.mention_slug && i.status !== "disconnected");
    },
    staleTime: 60_000,
    retry: false,
  });
}

export function useRunningGoals(enabled: boolean) {
  return useQuery({
    queryKey: ["harness-workflows", "running"],
    queryFn: async () => {
      const r = await api.get<{ workflows?: { id: string; goal?: string; status?: string }[] }>("/harness/workflows?status=running");
      return (r?.workflows ?? []).filter((w) => w.status === undefined || w.status === "running");
    },
    enabled,
    refetchInterval: 20_000,
    retry: false,
  });
}

// ---- removal of recent sessions, shared by the rail and the home list

export interface RemovalNotice {
  ids: string[];
  message: string;
  failed: boolean;
  seq: number;
}

interface RecentsState {
  notice: RemovalNotice | null;
  /** Sessions removed during this visit, for the removed-items dialog. */
  removed: { id: string; title: string }[];
  show(ids: string[], message: string, failed: boolean): void;
  dismiss(): void;
}

export const noticeMs = 8000;
let timer: ReturnType<typeof setTimeout> | null = null;
let seq = 0;

export const useRecentsStore = userStore<RecentsState>((set) => ({
  notice: null,
  removed: [],
  show(ids, message, failed) {
    if (timer) clearTimeout(timer);
    const mine = ++seq;
    set({ notice: { ids, message, failed, seq: mine } });
    timer = setTimeout(() => set((s) => (s.notice?.seq === mine ? { notice: null } : {})), noticeMs);
  },
  dismiss() {
    if (timer) clearTimeout(timer);
    set({ notice: null });
  },
}));

const refresh = (qc: QueryClient) => qc.invalidateQueries({ queryKey: ["plavex-sessions"] });

export async function removeRecent(qc: QueryClient, session: RecentSession): Promise<boolean> {
  const store = useRecentsStore.getState();
  try {
    await api.delete(`/harness/sessions/${enc(session.session_id)}`);
  } catch (e) {
    store.show([], isApiError(e) && e.status === 409 ? "Stop this task before removing it." : "The chat couldn't be removed. Try again.", true);
    return false;
  }
  qc.setQueryData<RecentSession[]>(recentSessionsKey, (old) => old?.filter((s) => s.session_id !== session.session_id));
  useRecentsStore.setState((s) => ({ removed: [{ id: session.session_id, title: sessionTitle(session) }, ...s.removed.filter((r) => r.id !== session.session_id)] }));
  store.show([session.session_id], "Removed “" + sessionTitle(session) + "”", false);
  void refresh(qc);
  return true;
}

export async function clearRecents(qc: QueryClient): Promise<string[] | null> {
  const store = useRecentsStore.getState();
  try {
    const r = await api.post<{ session_ids?: string[] }>("/harness/sessions/clear-recents");
    const ids = Array.isArray(r?.session_ids) ? r.session_ids : [];
    const before = qc.getQueryData<RecentSession[]>(recentSessionsKey) ?? [];
    if (ids.length === 0) store.show([], "Nothing to clear", false);
    else {
      const titles = new Map(before.map((s) => [s.session_id, sessionTitle(s)]));
      useRecentsStore.setState((s) => ({
        removed: [...ids.map((id) => ({ id, title: titles.get(id) ?? "Untitled session" })), ...s.removed.filter((r) => !ids.includes(r.id))],
      }));
      store.show(ids, clearedText(ids.length), false);
    }
    void refresh(qc);
    return ids;
  } catch {
    store.show([], "Recent sessions couldn't be cleared. Try again.", true);
    return null;
  }
}

/** Puts every id back; one failure is enough to say so. */
export async function restoreRecents(qc: QueryClient, ids: string[]): Promise<boolean> {
  const store = useRecentsStore.getState();
  const results = await Promise.allSettled(ids.map((id) => api.post(`/harness/sessions/${enc(id)}/restore`)));
  const back = ids.filter((_, i) => results[i].status === "fulfilled");
  useRecentsStore.setState((s) => ({ removed: s.removed.filter((r) => !back.includes(r.id)) }));
  void refresh(qc);
  if (back.length !== ids.length) {
    store.show([], "Some sessions couldn't be put back. Reload and try again.", true);
    return false;
  }
  store.dismiss();
  return true;
}

export async function renameSession(qc: QueryClient, id: string, title: string): Promise<string | null> {
  try {
    await api.patch(`/harness/sessions/${enc(id)}`, { title: title.trim() });
    void refresh(qc);
    return null;
  } catch {
    return "Could not rename the session";
  }
}
