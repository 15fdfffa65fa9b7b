const recordsReason = "It works with patients' clinical records, so it stays with the clinicians on your team.";
const setupReason = "Setting up how Quorval works for the whole clinic stays with the clinicians on your team.";

export const staffOnlyRoutes: { prefix: string; name: string; reason: string }[] = [
  { prefix: "/scribe", name: "Scribe", reason: recordsReason },
  { prefix: "/navomer", name: "Ask Quorval", reason: "Clinical questions and answers are for the clinicians on your team." },
  { prefix: "/consultations", name: "Consultations", reason: recordsReason },
  { prefix: "/patients", name: "Patients", reason: recordsReason },
  { prefix: "/templates", name: "Templates", reason: "Note templates shape clinical documentation, so they stay with clinicians." },
  { prefix: "/snippets", name: "Snippets", reason: "Snippets are shortcuts for clinical notes, so they stay with clinicians." },
  { prefix: "/diagnostics", name: "Microphone check", reason: "The microphone check is part of scribing, which stays with clinicians." },
  { prefix: "/plavex/workflows", name: "Workflows", reason: setupReason },
  { prefix: "/plavex/batch", name: "Workflow runs", reason: setupReason },
  { prefix: "/plavex/connectors", name: "Connectors", reason: setupReason },
  { prefix: "/plavex/skills", name: "Skills", reason: "Teaching, installing and sharing skills stays with the clinicians on your team." },
  { prefix: "/plavex/routines", name: "Routines", reason: "Work that runs on a schedule, with nobody watching, stays with clinicians." },
  { prefix: "/plavex/rooms", name: "Rooms", reason: "Rooms hand work between teammates without anyone watching, so they stay with clinicians." },
  { prefix: "/plavex/team-map", name: "Team map", reason: "The team map shows rooms and routines, which stay with clinicians." },
  { prefix: "/plavex/library-review", name: "Library review", reason: "Reviewing the public skill library is for Quorval's reviewers." },
];

export function matchesPrefix(path: string, prefix: string): boolean {
  return path === prefix || path.startsWith(prefix + "/");
}

export function staffOnlyEntry(path: string) {
  return staffOnlyRoutes.find((r) => matchesPrefix(path, r.prefix));
}
