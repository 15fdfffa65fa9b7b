import { api } from "../api/client";
import type { SessionUser } from "../state/sessionStore";

export type Region = "us" | "nhs" | "uk_private";

export interface LibraryMember {
  id: string;
  name: string;
  color_index?: number | null;
  tier?: string | null;
  suggested_skill_ids?: string[] | null;
}

export interface LibraryWorkflow {
  id: string;
  name: string;
  pain_point?: string | null;
  required_inputs?: string[] | null;
  deliverable?: string | null;
  regions?: string[] | null;
  review_required?: boolean | null;
  installed_team_id?: string | null;
}

export interface LibraryTeam {
  id: string;
  name: string;
  description?: string | null;
  version?: number | string | null;
  installed_team_id?: string | null;
  setup_requirements?: string[] | null;
  members?: LibraryMember[] | null;
  workflows?: LibraryWorkflow[] | null;
}

export interface PracticeLibrary {
  teams_enabled: boolean;
  workflow_count: number;
  teams: LibraryTeam[];
}

export interface InstallReply {
  room_id?: string | null;
  bots?: { id: string }[] | null;
}

export const regionLabels: Record<Region, string> = {
  us: "US practices",
  nhs: "NHS services",
  uk_private: "UK private care",
};

export const practiceLibraryApi = {
  get: () => api.get<PracticeLibrary>("/bots/practice-library"),
  installTemplate: (id: string) => api.post<InstallReply>(`/bots/templates/${encodeURIComponent(id)}/install`, {}),
  installWorkflow: (id: string) => api.post<InstallReply>(`/bots/practice-library/workflows/${encodeURIComponent(id)}/install`, {}),
};

/** The clinic the user works in, or null for a personal account. */
export function clinicIdOf(user: SessionUser | null | undefined): string | null {
  const direct = user?.clinic_id;
  if (typeof direct === "string" && direct) return direct;
  const team = user?.team as Record<string, unknown> | null | undefined;
  const nested = team?.clinic_id;
  return typeof nested === "string" && nested ? nested : null;
}

export function practiceLibraryKey(user: SessionUser | null | undefined): unknown[] {
  return ["plavex", "practice-library", user?.id ?? "signed-out", clinicIdOf(user) ?? "personal"];
}

/** Lower-cased, with the American spellings the catalogue's British text does not use. */
export function normaliseSearch(text: string): string {
  return text.toLowerCase().replaceAll("authoriz", "authoris").replaceAll("enrollment", "enrolment");
}

export function workflowsInRegion(team: LibraryTeam, region: Region | "all"): LibraryWorkflow[] {
  const all = team.workflows ?? [];
  return region === "all" ? all : all.filter((w) => (w.regions ?? []).includes(region));
}

/** The teams shown for a search and practice setting. */
export function visibleTeams(teams: LibraryTeam[], search: string, region: Region | "all"): LibraryTeam[] {
  const words = normaliseSearch(search).split(/\s+/).filter(Boolean);
  return teams.filter((team) => {
    const flows = workflowsInRegion(team, region);
    if (region !== "all" && flows.length === 0) return false;
    if (!words.length) return true;
    const text = normaliseSearch(
      [
        team.name,
        team.description ?? "",
        ...(team.members ?? []).map((m) => m.name),
        ...flows.flatMap((w) => [w.name, w.pain_point ?? "", w.deliverable ?? ""]),
      ].join("\n"),
    );
    return words.every((w) => text.includes(w));
  });
}

export { plural } from "../ui/format";

export const pinsKey = "quorval:workspace-pins";

export interface Pin {
  kind: "team" | "teammate";
  id: string;
}

function readPins(): Record<string, Pin[]> {
  try {
    const parsed: unknown = JSON.parse(localStorage.getItem(pinsKey) ?? "{}");
    return parsed && typeof parsed === "object" && !Array.isArray(parsed) ? (parsed as Record<string, Pin[]>) : {};
  } catch {
    return {};
  }
}

/** Pins an installed team or teammate to the workspace rail of this device, once. */
export function addPin(user: SessionUser | null | undefined, pin: Pin): void {
  if (!user) return;
  const scope = `${user.id}:${clinicIdOf(user) ?? "personal"}`;
  const all = readPins();
  const list = (Array.isArray(all[scope]) ? all[scope] : []).filter(
    (p): p is Pin => !!p && (p.kind === "team" || p.kind === "teammate") && typeof p.id === "string",
  );
  if (!list.some((p) => p.kind === pin.kind && p.id === pin.id)) list.push(pin);
  all[scope] = list;
  try {
    localStorage.setItem(pinsKey, JSON.stringify(all));
  } catch {
    // storage full or disabled: the pin lasts until the workspace reloads
  }
}
