import { matchesPrefix, staffOnlyEntry } from "../state/staffOnly";

export interface NavItem {
  path: string;
  section: "Work" | "Records" | "Library";
  label: string;
  short: string;
}

export const navItems: (NavItem & { when: "always" | "plavex" | "plavex-no-rail" })[] = [
  { path: "/navomer", section: "Work", label: "Ask Quorval", short: "Ask", when: "always" },
  { path: "/plavex", section: "Work", label: "Plavex", short: "Plavex", when: "plavex" },
  { path: "/scribe", section: "Work", label: "Scribe", short: "Scribe", when: "always" },
  { path: "/plavex/workflows", section: "Work", label: "Workflows", short: "Flows", when: "plavex-no-rail" },
  { path: "/consultations", section: "Records", label: "Consultations", short: "Consults", when: "always" },
  { path: "/patients", section: "Records", label: "Patients", short: "Patients", when: "always" },
  { path: "/templates", section: "Library", label: "Templates", short: "Templates", when: "always" },
  { path: "/snippets", section: "Library", label: "Snippets", short: "Snippets", when: "always" },
];

/**
 * `rail`: whether the Plavex rail is there. An entry that stands in for the rail waits until its
 * absence is known: shown while the rail's reads are out, it would vanish under the pointer a moment
 * later and push the links below it out of view meanwhile.
 */
export function visibleNavItems(opts: { plavexEnabled: boolean; rail: "present" | "absent" | "unknown"; isStaff: boolean }): NavItem[] {
  return navItems.filter((item) => {
    if (item.when === "plavex" && !opts.plavexEnabled) return false;
    if (item.when === "plavex-no-rail" && (!opts.plavexEnabled || opts.rail !== "absent")) return false;
    if (opts.isStaff && staffOnlyEntry(item.path)) return false;
    return true;
  });
}

/** The item for `path`: the longest visible item path that the path equals or continues. */
export function activeNavPath(path: string, items: NavItem[]): string | null {
  let best: string | null = null;
  for (const item of items) {
    if (matchesPrefix(path, item.path) && (!best || item.path.length > best.length)) best = item.path;
  }
  return best;
}

export function initials(first?: string | null, last?: string | null): string {
  const text = `${(first ?? "").trim().charAt(0)}${(last ?? "").trim().charAt(0)}`.toUpperCase();
  return text || "•";
}

export function roleLine(role: string | null, memberCount: number): string | null {
  if (role === "admin") return "Team admin";
  if (role === "staff") return "Team staff";
  if (role === "member") return "Team member";
  return memberCount > 1 ? "Team" : null;
}
