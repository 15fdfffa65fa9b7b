import { createJSONStorage, persist } from "zustand/middleware";
import type { SessionUser } from "./sessionStore";
import { pageStore, userStore } from "../ui/stores";

function readLocal(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

function writeLocal(key: string, value: string): void {
  try {
    localStorage.setItem(key, value);
  } catch {
    // storage may be full or disabled; the setting then lasts for this page only
  }
}

export type Appearance = "light" | "dark";
export const appearanceKey = "quorval:appearance";

interface AppearanceState {
  appearance: Appearance;
  setAppearance(a: Appearance): void;
  toggleAppearance(): void;
}

// A setting of this computer, not of a clinician.
export const useAppearanceStore = pageStore<AppearanceState>((set, get) => ({
  appearance: readLocal(appearanceKey) === "light" ? "light" : "dark",
  setAppearance(appearance) {
    writeLocal(appearanceKey, appearance);
    set({ appearance });
  },
  toggleAppearance() {
    get().setAppearance(get().appearance === "light" ? "dark" : "light");
  },
}));
export const appearanceStore = useAppearanceStore;

export const sidebarKey = "quorval:sidebar-collapsed";
export const readSidebarCollapsed = () => readLocal(sidebarKey) === "true";
export const writeSidebarCollapsed = (collapsed: boolean) => writeLocal(sidebarKey, collapsed ? "true" : "false");

export const zoomKey = "quorval:zoom";
export function clampZoom(value: number): number {
  if (!Number.isFinite(value)) return 1;
  return Math.min(2, Math.max(0.5, Math.round(value * 10) / 10));
}
export function readZoom(): number {
  const raw = readLocal(zoomKey);
  if (raw === null || raw.trim() === "") return 1;
  const n = Number(raw);
  return Number.isFinite(n) ? clampZoom(n) : 1;
}
export const writeZoom = (factor: number) => writeLocal(zoomKey, String(clampZoom(factor)));

export interface ComputerPanel {
  open: boolean;
  tab: string;
}

const defaultPanel: ComputerPanel = { open: false, tab: "work" };

export interface PendingNotice {
  title: string;
  route: string;
  effectId?: string;
}

interface TeamUiState {
  railExpanded: boolean;
  collapsedLeads: string[];
  computer: Record<string, ComputerPanel>;
  drafts: Record<string, string>;
  resolvedApprovalId: string | null;
  pendingNotice: PendingNotice | null;
  shortcutsOpen: boolean;
  toggleRail(): void;
  toggleLead(id: string): void;
  setComputer(sessionId: string, update: Partial<ComputerPanel>): void;
  setDraft(key: string, text: string): void;
  resolveApproval(id: string | null): void;
  setPendingNotice(notice: PendingNotice | null): void;
  setShortcutsOpen(open: boolean): void;
}

export const teamUiKey = "quorval:team-ui";

type PersistedTeamUi = { railExpanded: boolean; collapsedLeads?: string[] };

/** Older stored shapes: version 1 kept the rail flag as `dockExpanded`. */
export function migrateTeamUi(stored: unknown, version: number): PersistedTeamUi {
  const s = (typeof stored === "object" && stored !== null ? stored : {}) as Record<string, unknown>;
  const railExpanded = version < 2 ? s.dockExpanded : s.railExpanded;
  return sanitizeTeamUi({ railExpanded, collapsedLeads: s.collapsedLeads });
}

export function sanitizeTeamUi(s: Record<string, unknown>): PersistedTeamUi {
  const out: PersistedTeamUi = { railExpanded: typeof s.railExpanded === "boolean" ? s.railExpanded : true };
  const leads = Array.isArray(s.collapsedLeads) ? s.collapsedLeads.filter((l): l is string => typeof l === "string") : [];
  if (leads.length) out.collapsedLeads = leads;
  return out;
}

const quietLocalStorage = createJSONStorage(() => ({
  getItem: (name: string) => readLocal(name),
  setItem: (name: string, value: string) => writeLocal(name, value),
  removeItem: (name: string) => {
    try {
      localStorage.removeItem(name);
    } catch {
      // nothing to remove when storage is unavailable
    }
  },
}));

// The next clinician starts with no drafts, panels or notices of the last; the rail's layout is
// this computer's and stays.
export const useTeamUiStore = userStore<TeamUiState, [["zustand/persist", unknown]]>(
  persist(
    (set) => ({
      railExpanded: true,
      collapsedLeads: [],
      computer: {},
      drafts: {},
      resolvedApprovalId: null,
      pendingNotice: null,
      shortcutsOpen: false,
      toggleRail: () => set((s) => ({ railExpanded: !s.railExpanded })),
      toggleLead: (id) =>
        set((s) => ({
          collapsedLeads: s.collapsedLeads.includes(id)
            ? s.collapsedLeads.filter((l) => l !== id)
            : [...s.collapsedLeads, id],
        })),
      setComputer: (sessionId, update) =>
        set((s) => ({
          computer: { ...s.computer, [sessionId]: { ...defaultPanel, ...s.computer[sessionId], ...update } },
        })),
      setDraft: (key, text) =>
        set((s) => {
          const drafts = { ...s.drafts };
          if (text) drafts[key] = text;
          else delete drafts[key];
          return { drafts };
        }),
      resolveApproval: (id) => set({ resolvedApprovalId: id }),
      setPendingNotice: (pendingNotice) => set({ pendingNotice }),
      setShortcutsOpen: (shortcutsOpen) => set({ shortcutsOpen }),
    }),
    {
      name: teamUiKey,
      version: 2,
      storage: quietLocalStorage,
      partialize: (s) => {
        const out: PersistedTeamUi = { railExpanded: s.railExpanded };
        if (s.collapsedLeads.length) out.collapsedLeads = s.collapsedLeads;
        return out as unknown as TeamUiState;
      },
      migrate: (stored, version) => migrateTeamUi(stored, version) as unknown as TeamUiState,
      merge: (stored, current) => {
        const clean = sanitizeTeamUi((stored ?? {}) as Record<string, unknown>);
        return { ...current, railExpanded: clean.railExpanded, collapsedLeads: clean.collapsedLeads ?? [] };
      },
    },
  ),
  { keep: (s) => ({ railExpanded: s.railExpanded, collapsedLeads: s.collapsedLeads }) },
);
export const teamUiStore = useTeamUiStore;

export function teamRole(user: SessionUser | null) {
  const role = user?.team?.role ?? null;
  const memberCount = typeof user?.team?.member_count === "number" ? user.team.member_count : 0;
  return {
    role,
    isMember: role === "member" || role === "admin" || role === "staff",
    isOwner: role === "owner",
    isAdmin: role === "admin",
    isStaff: role === "staff",
    canManage: role === "owner" || role === "admin",
    hasTeam: memberCount > 1,
    memberCount,
  };
}

export function teamFeatures(user: SessionUser | null) {
  const features = user?.team?.features ?? null;
  return {
    features,
    isEnabled: (name: string) => {
      if (!features || typeof features[name] !== "boolean") return true;
      return features[name];
    },
  };
}
