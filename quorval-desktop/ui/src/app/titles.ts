// The window's title names the screen, so a screen reader announces where a navigation landed and
// the task switcher tells windows apart.

const screens: [prefix: string, title: string][] = [
  ["/plavex/session", "Session"],
  ["/plavex/workflows", "Workflows"],
  ["/plavex/batch", "Batch run"],
  ["/plavex/connectors", "Integrations"],
  ["/plavex/bots", "Teammate"],
  ["/plavex/approvals", "Needs you"],
  ["/plavex/workspace", "Workspace"],
  ["/plavex/practice-library", "Practice library"],
  ["/plavex/routines", "Routines"],
  ["/plavex/rooms", "Room"],
  ["/plavex/team-map", "Team map"],
  ["/plavex/skills", "Skills"],
  ["/plavex/library-review", "Library review"],
  ["/plavex", "Plavex"],
  ["/navomer", "Ask Quorval"],
  ["/scribe", "Scribe"],
  ["/consultations", "Consultations"],
  ["/patients", "Patients"],
  ["/templates", "Templates"],
  ["/snippets", "Snippets"],
  ["/settings", "Settings"],
  ["/diagnostics/mic", "Microphone check (diagnostic)"],
];

export const appName = "Quorval";

/** "Patients · Quorval" for a screen's path; a patient's own page under Plavex is "Patient". */
export function routeTitle(pathname: string): string {
  const path = pathname.replace(/\/+$/, "") || "/";
  const hit = screens.find(([prefix]) => path === prefix || path.startsWith(prefix + "/"));
  if (hit) {
    if (hit[0] === "/plavex" && path !== "/plavex") return `Patient · ${appName}`;
    return `${hit[1]} · ${appName}`;
  }
  return appName;
}
