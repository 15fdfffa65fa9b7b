import { useQuery } from "@tanstack/react-query";
import { api } from "../api/client";
import { parsePlan, type Marker, type Plan, type PlanDiff } from "./plan";
import { retryServerSide } from "./errors";

const enc = encodeURIComponent;

export interface SkillManifest {
  id?: string;
  version?: string;
  replay_plan?: string;
  browser_mode?: string;
  integration_vendor?: string | null;
  allowed_origins?: string[];
  required_capabilities?: string[];
  publisher?: string | { name?: string } | null;
  letter_template?: unknown;
}

export interface Skill {
  id: string;
  name: string;
  description?: string | null;
  version?: string | null;
  editable?: boolean;
  ready?: boolean;
  steps?: unknown[];
  catalog?: { scope?: string; entry_id?: string } | null;
  package?: { manifest?: SkillManifest; resources?: Record<string, string>; enabled?: boolean; setup_note?: string; row_version?: number } | null;
  row_version?: number;
  setup_note?: string | null;
}

export const isBuiltIn = (s: Skill) => s.id.startsWith("builtin:") || s.id.startsWith("file:");

/** The plan a package carries, when its manifest names one that parses. */
export function skillPlan(s: Skill): Plan | null {
  const name = s.package?.manifest?.replay_plan;
  if (!name) return null;
  return parsePlan(s.package?.resources?.[name]);
}

export interface DraftListEntry {
  id: string;
  name: string;
  status: string;
  updatedAt: string;
  kind: "new" | "correction";
  baseSkillId: string | null;
}

export interface Draft {
  draft_id: string;
  name: string;
  description?: string | null;
  status: "compiling" | "ready" | "failed";
  kind?: string;
  base_skill_id?: string | null;
  base?: { version?: string | null } | null;
  version: number;
  version_label?: string | null;
  plan?: Plan | null;
  warnings?: { step_id?: string; message: string }[];
  candidates?: Record<string, Marker[]>;
  recording?: { origins?: string[]; duration_ms?: number; events?: number } | null;
  phi_summary?: { findings?: number | null } | null;
  error?: { message?: string } | null;
  entry_review_required?: boolean;
  publishable?: boolean;
  archive_sha256?: string | null;
  manifest?: { browser_mode?: string; integration_vendor?: string | null } | null;
  diff?: PlanDiff | null;
}

export interface LearnedSkill {
  name: string;
  description: string;
  body: string;
  version: number;
  adopted?: boolean;
  learned_from?: string;
  updated_at?: string;
}

export const skillsKey = ["plavex-skills"];
export const draftsKey = ["teach-drafts"];
export const draftKey = (id: string) => ["teach-draft", id];
export const learnedKey = ["teach-learned"];

const listed = new Set(["compiling", "ready", "failed"]);

/** Drafts worth showing, newest first; the service's own entries may use either spelling of their keys. */
export function parseDrafts(reply: unknown): DraftListEntry[] {
  const raw = (reply as { drafts?: unknown })?.drafts;
  if (!Array.isArray(raw)) return [];
  return raw
    .map((d: Record<string, unknown>) => ({
      id: String(d.id ?? d.draft_id ?? ""),
      name: String(d.name ?? ""),
      status: String(d.status ?? ""),
      updatedAt: String(d.updatedAt ?? d.updated_at ?? ""),
      kind: (d.kind === "correction" ? "correction" : "new") as DraftListEntry["kind"],
      baseSkillId: (d.baseSkillId ?? d.base_skill_id ?? null) as string | null,
    }))
    .filter((d) => d.id && listed.has(d.status))
    .sort((a, b) => b.updatedAt.localeCompare(a.updatedAt));
}

export function useSkills() {
  return useQuery({
    queryKey: skillsKey,
    queryFn: async () => ((await api.get<{ skills?: Skill[] }>("/harness/plavex-skills")).skills ?? []) as Skill[],
    refetchInterval: 20_000,
  });
}

export function useDrafts() {
  return useQuery({
    queryKey: draftsKey,
    queryFn: async () => parseDrafts(await api.get("/harness/teach/drafts")),
    refetchInterval: 20_000,
  });
}

export function useLearned() {
  return useQuery({
    queryKey: learnedKey,
    queryFn: async () => ((await api.get<{ skills?: LearnedSkill[] }>("/harness/teach/learned")).skills ?? []) as LearnedSkill[],
    refetchInterval: 20_000,
    retry: retryServerSide(1),
  });
}

export const draftStatusLabel = (status: string) =>
  ({ compiling: "Preparing…", ready: "Ready to review", failed: "Couldn't be prepared" })[status] ?? status;

export function useDraft(id: string) {
  return useQuery({
    queryKey: draftKey(id),
    queryFn: () => api.get<Draft>(`/harness/teach/drafts/${enc(id)}`),
    retry: retryServerSide(2),
    refetchInterval: (q) => (q.state.data?.status === "compiling" ? 1500 : false),
  });
}

export const draftsApi = {
  retry: (id: string) => api.post(`/harness/teach/drafts/${enc(id)}/retry`),
  edit: (id: string, expectedVersion: number, edits: unknown[]) =>
    api.patch<Draft>(`/harness/teach/drafts/${enc(id)}`, { expected_version: expectedVersion, edits }),
  publish: (id: string, expectedVersion: number, reviewedSha256: string) =>
    api.post<{ id: string }>(`/harness/teach/drafts/${enc(id)}/publish`, {
      expected_version: expectedVersion,
      reviewed_sha256: reviewedSha256,
    }),
  discard: (id: string, expectedVersion: number) =>
    api.delete(`/harness/teach/drafts/${enc(id)}?expected_version=${enc(String(expectedVersion))}`),
};

export const learnedApi = {
  get: (name: string) => api.get<{ skill: LearnedSkill; versions?: unknown[] }>(`/harness/teach/learned/${enc(name)}`),
  save: (name: string, body: { description: string; body: string; expected_version: number }) =>
    api.put<{ skill: { version: number }; replaced?: string[] }>(`/harness/teach/learned/${enc(name)}`, body),
  remove: (name: string, expectedVersion: number) =>
    api.delete(`/harness/teach/learned/${enc(name)}?expected_version=${enc(String(expectedVersion))}`),
};

export interface PackageInspection {
  manifest: SkillManifest & { name?: string; description?: string };
  sha256: string;
  publisher_verified?: boolean;
  instructions?: string;
}

export const packagesApi = {
  inspect: (file: File) => {
    const form = new FormData();
    form.append("archive", file);
    return api.upload<PackageInspection>("/harness/plavex-skills/packages/inspect", form);
  },
  install: (file: File, reviewedSha256: string, update?: { skillId: string; expectedVersion: number }) => {
    const form = new FormData();
    form.append("archive", file);
    form.append("reviewed_sha256", reviewedSha256);
    if (update) {
      form.append("skill_id", update.skillId);
      form.append("expected_version", String(update.expectedVersion));
    }
    return api.upload("/harness/plavex-skills/packages/install", form);
  },
};

export interface ConnectedIntegration {
  id: string;
  label: string;
  mention_slug: string;
  vendor: string;
}

/** The user's connected clinical applications; a failed read means none can be offered. */
export function useConnectedIntegrations() {
  return useQuery({
    queryKey: ["skills-integrations"],
    queryFn: async () =>
      ((await api.get<{ integrations?: ConnectedIntegration[] }>("/integrations")).integrations ?? []) as ConnectedIntegration[],
    retry: false,
    staleTime: 60_000,
  });
}
