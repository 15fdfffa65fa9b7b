import type { Bot, Room } from "../state/featureStates";

export interface PaletteCommand {
  id: string;
  label: string;
  hint?: string;
  path?: string;
  action?: "shortcuts" | "tour";
}

export interface PaletteContext {
  plavexEnabled: boolean;
  botsOn: boolean;
  routinesOn: boolean;
  roomsOn: boolean;
  teachOn: boolean;
  connectorsAvailable: boolean;
  recording: boolean;
  isStaff: boolean;
  bots: Bot[];
  rooms: Room[];
  approvalsHint: string;
}

const staffRemoved = new Set([
  "new-scribe", "scribe", "navomer", "workflows", "connectors", "routines", "new-routine", "new-room",
  "team-map", "skills", "teach", "consults", "patients", "templates", "snippets",
]);

export function paletteCommands(c: PaletteContext): PaletteCommand[] {
  const out: PaletteCommand[] = [
    { id: "new-scribe", label: "Start a consultation", hint: "Scribe", path: "/scribe" },
    { id: "scribe", label: "Go to Scribe", path: "/scribe" },
    { id: "navomer", label: "Ask Quorval", path: "/navomer" },
  ];
  if (c.plavexEnabled) {
    out.push({ id: "plavex", label: "Open Plavex workspace", path: "/plavex" });
    out.push({ id: "workflows", label: "Open workflows", hint: "Plavex", path: "/plavex/workflows" });
    if (c.connectorsAvailable)
      out.push({ id: "connectors", label: "Open connectors", hint: "Apps, sign-ins, MCP servers", path: "/plavex/connectors" });
    if (c.botsOn) {
      for (const bot of c.bots.filter((b) => (b.status ?? "active") === "active")) {
        out.push({
          id: `bot:${bot.id}`,
          label: "Message " + bot.name,
          hint: bot.title || "Teammate",
          path: `/plavex/bots/${encodeURIComponent(bot.id)}`,
        });
      }
      out.push({ id: "new-bot", label: "New teammate", path: "/plavex?new=bot" });
      out.push({ id: "approvals", label: "Open approvals", hint: c.approvalsHint, path: "/plavex/approvals" });
      if (c.routinesOn) {
        out.push({ id: "routines", label: "Routines", hint: "Calendar", path: "/plavex/routines" });
        out.push({ id: "new-routine", label: "New routine", path: "/plavex/routines?new=routine" });
      }
      if (c.roomsOn) {
        for (const room of c.rooms)
          out.push({ id: `room:${room.id}`, label: "Open " + room.title, hint: "Room", path: `/plavex/rooms/${encodeURIComponent(room.id)}` });
        out.push({ id: "new-room", label: "New room", path: "/plavex?new=room" });
        out.push({ id: "team-map", label: "Team map", path: "/plavex/team-map" });
      }
    }
    if (c.teachOn) {
      out.push({ id: "skills", label: "Open skills", path: "/plavex/skills" });
      out.push({ id: "teach", label: "Teach a new skill", hint: "Show Quorval once in Chrome", path: "/plavex/skills/teach" });
    }
  }
  if (!c.recording) out.push({ id: "consults", label: "Go to Consultations", path: "/consultations" });
  out.push({ id: "patients", label: "Go to Patients", path: "/patients" });
  out.push({ id: "templates", label: "Go to Templates", path: "/templates" });
  out.push({ id: "snippets", label: "Go to Snippets & macros", path: "/snippets" });
  out.push({ id: "settings", label: "Open Settings", path: "/settings" });
  out.push({ id: "shortcuts", label: "Keyboard shortcuts", hint: "?", action: "shortcuts" });
  if (c.plavexEnabled && c.botsOn) out.push({ id: "tour", label: "Take the Plavex tour", path: "/plavex", action: "tour" });
  if (!c.isStaff) return out;
  return out.filter((cmd) => !staffRemoved.has(cmd.id) && !cmd.id.startsWith("room:"));
}

/**
 * The commands whose label holds the typed text. Text that names no command may name a patient (the
 * directory behind the palette can show one while the palette said "No results"): where patients are
 * reachable it offers to find it there.
 */
export function filterCommands(commands: PaletteCommand[], text: string): PaletteCommand[] {
  const typed = text.trim();
  const needle = typed.toLowerCase();
  if (!needle) return commands;
  const found = commands.filter((c) => c.label.toLowerCase().includes(needle));
  if (found.length || !commands.some((c) => c.id === "patients") || searchTerms(typed).length === 0) return found;
  return [{ id: "find-patient", label: `Find “${typed}” in Patients`, hint: "Patients", path: `/patients?q=${encodeURIComponent(typed)}` }];
}

/** Runs of two or more letters or digits: what the search matches and the list highlights. */
export function searchTerms(text: string): string[] {
  return text.match(/[\p{L}\p{N}]{2,}/gu) ?? [];
}

export interface SearchResult {
  kind: "conversation" | "bot" | "skill" | "routine" | "memory";
  id: string;
  title: string;
  snippet?: string;
  bot_id?: string | null;
  session_id?: string | null;
  is_room?: boolean;
  is_draft?: boolean;
  seq?: number | null;
  role?: string | null;
}

export const resultGroups: [SearchResult["kind"], string][] = [
  ["conversation", "Conversations"],
  ["bot", "Teammates"],
  ["skill", "Skills"],
  ["routine", "Routines"],
  ["memory", "Memories"],
];

export function resultPath(r: SearchResult, q: string, ctx: { teachOn: boolean; firstActiveBotId?: string }): string {
  const enc = encodeURIComponent;
  switch (r.kind) {
    case "conversation": {
      const query = new URLSearchParams({ seq: String(r.seq ?? ""), role: r.role ?? "", q }).toString();
      if (r.bot_id && !r.is_room) return `/plavex/bots/${enc(r.bot_id)}?${query}`;
      if (r.is_room) return `/plavex/rooms/${enc(r.session_id ?? r.id)}?${query}`;
      return `/plavex/session/${enc(r.session_id ?? r.id)}?${query}`;
    }
    case "bot":
      return `/plavex/bots/${enc(r.id)}`;
    case "skill":
      if (!ctx.teachOn) return "/plavex";
      return r.is_draft ? `/plavex/skills/drafts/${enc(r.id)}` : `/plavex/skills/${enc(r.id)}`;
    case "routine":
      return `/plavex/routines/${enc(r.id)}`;
    case "memory": {
      const bot = r.bot_id ?? ctx.firstActiveBotId;
      return bot ? `/plavex/bots/${enc(bot)}?profile=memory` : "/plavex";
    }
  }
}
