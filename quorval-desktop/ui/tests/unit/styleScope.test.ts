import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative } from "node:path";
import { describe, expect, it } from "vitest";

// Every area's sheet names its elements with the area's own stems, so no rule of one screen can
// match an element of another. Each rule starts at one of the area's own elements; inside it, a
// shared primitive or another area's element is never restyled (`.rooms-page .pill`), while a local
// state word (`.rooms-tab.active`, `.scribe-meter .lit`) is fine.
const stems: Record<string, string[]> = {
  agentSession: ["approval", "approvals", "blood-review", "br", "agent"],
  agentSessionScreen: ["ss", "session"],
  audio: ["mic-check"],
  board: ["board"],
  bots: ["bot", "bots", "bp"],
  chat: ["chat"],
  chrome: ["chrome", "extension", "page-layout", "preview"],
  connectors: ["cx"],
  consultations: ["consult", "note-content", "note-editor", "note-surface", "note-toolbar", "template-picker", "template-choice", "speaker"],
  device: ["device", "consent"],
  liveView: ["browser", "service-browser", "native-handoff", "secure-sign-in", "sign-in-choices", "lv"],
  patientWorkspace: ["pw"],
  patients: ["patient", "patients", "ehr-picker"],
  practiceLibrary: ["pl"],
  rooms: ["rooms", "handover", "team-map", "map"],
  routines: ["rt"],
  scribe: ["scribe"],
  settings: ["settings"],
  signIn: ["auth"],
  skills: ["skill", "skills", "plan"],
  teach: ["teach", "hud"],
  templates: ["tpl"],
  tours: ["coach"],
  updates: ["update"],
  voice: ["voice"],
  workflows: ["wf"],
  workspace: ["ws", "rail"],
};

const src = join(__dirname, "../../src");

function sheets(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return sheets(path);
    return name.endsWith(".css") ? [path] : [];
  });
}

/** The selectors of every style rule in a sheet, inside media and support blocks too. */
export function selectorsOf(css: string): string[] {
  const text = css.replace(/\/\*[\s\S]*?\*\//g, "");
  const out: string[] = [];
  let i = 0;
  const walk = (inside: boolean): void => {
    let start = i;
    while (i < text.length) {
      const c = text[i];
      if (c === "{") {
        const head = text.slice(start, i).trim();
        i++;
        if (head.startsWith("@media") || head.startsWith("@supports") || head.startsWith("@container")) walk(true);
        else {
          if (!head.startsWith("@")) out.push(...head.split(",").map((s) => s.trim()));
          let depth = 1;
          while (i < text.length && depth) depth += text[i] === "{" ? 1 : text[i] === "}" ? -1 : 0, i++;
        }
        start = i;
      } else if (c === "}") {
        i++;
        if (inside) return;
        start = i;
      } else if (c === ";") {
        i++;
        start = i;
      } else i++;
    }
  };
  walk(false);
  return out.filter(Boolean);
}

const classesOf = (compound: string) =>
  [...compound.replace(/:(not|is|where|has)\([^)]*\)/g, "").matchAll(/\.([A-Za-z_][\w-]*)/g)].map((m) => m[1]);

/** A leading appearance or motion context (`.app-root[data-appearance="light"] …`) is not a scope. */
const context = /^(\.app-root\[data-[a-z]+="[a-z]+"\]|\[data-motion="[a-z]+"\]|html\.material-[a-z]+)$/;

const owns = (list: string[], c: string) => list.some((s) => c === s || c.startsWith(`${s}-`));

/** `shared`: the classes of the global and shared sheets; `foreign`: the other areas' stems. */
export function scopeFaults(selector: string, own: string[], shared: Set<string> = new Set(), foreign: string[] = []): string[] {
  const mine = (c: string) => owns(own, c);
  const outside = (c: string) => !mine(c) && (shared.has(c) || owns(foreign, c));
  const compounds = selector
    .replace(/\s*[>+~]\s*/g, " ")
    .split(/\s+/)
    .filter(Boolean);
  while (compounds.length > 1 && context.test(compounds[0])) compounds.shift();
  const faults: string[] = [];
  if (!classesOf(compounds[0]).some(mine)) faults.push(`${selector}: does not start at one of the area's own elements`);
  for (const compound of compounds.slice(1)) {
    const classes = classesOf(compound);
    if (!classes.some(mine) && classes.some(outside)) faults.push(`${selector}: styles a class from outside the area`);
  }
  return faults;
}

describe("style scope", () => {
  it("reads rules inside media blocks and skips keyframes", () => {
    const css = `.a { x: 1 } @media (max-width: 9px) { .b, .c .d { y: 2 } } @keyframes k { from { o: 0 } } .e{}`;
    expect(selectorsOf(css)).toEqual([".a", ".b", ".c .d", ".e"]);
  });

  it.each([
    [".rooms-tab.active", []],
    [".rooms-composer textarea", []],
    ['.app-root[data-appearance="light"] .rooms-msg', []],
    [".pill.tone-ok", ["does not start"]],
    [".rooms-page .pill", ["outside the area"]],
    [".rooms-page .scribe-meter", ["outside the area"]],
    [".rooms-meter .lit", []],
    ["textarea", ["does not start"]],
    [".roomsx", ["does not start"]],
  ])("judges %s", (selector, expected) => {
    const faults = scopeFaults(selector, ["rooms"], new Set(["pill", "btn"]), ["scribe"]);
    expect(faults.length).toBe(expected.length);
    expected.forEach((e, i) => expect(faults[i]).toContain(e));
  });

  it("gives no two areas a stem that one could share with another", () => {
    const all = Object.entries(stems).flatMap(([area, list]) => list.map((s) => [area, s] as const));
    const clashes = all.flatMap(([a, s]) =>
      all.filter(([b, t]) => a !== b && (s === t || t.startsWith(`${s}-`))).map(([b, t]) => `${a}:${s} / ${b}:${t}`),
    );
    expect(clashes).toEqual([]);
  });

  it("keeps every area's rules on the area's own elements", () => {
    const faults: string[] = [];
    const shared = new Set(
      // A compound's first class names the element; the words after it are states, not primitives.
      ["styles.css", "ui/ui.css"].flatMap((rel) =>
        selectorsOf(readFileSync(join(src, rel), "utf8")).flatMap((s) => s.split(/[\s>+~]+/).map((c) => classesOf(c)[0] ?? "")),
      ),
    );
    for (const path of sheets(src)) {
      const rel = relative(src, path);
      const area = rel.split("/")[0];
      if (rel === "styles.css" || area === "ui") continue;
      const own = stems[area];
      if (!own) {
        faults.push(`${rel}: an area without stems`);
        continue;
      }
      const foreign = Object.entries(stems).flatMap(([a, list]) => (a === area ? [] : list));
      for (const s of selectorsOf(readFileSync(path, "utf8"))) faults.push(...scopeFaults(s, own, shared, foreign).map((f) => `${rel} ${f}`));
    }
    expect(faults).toEqual([]);
  });

  it("leaves no area's or screen's rule in the global and shared sheets", () => {
    const stemList = Object.values(stems).flat();
    const faults: string[] = [];
    for (const rel of ["styles.css", "ui/ui.css"]) {
      for (const s of selectorsOf(readFileSync(join(src, rel), "utf8"))) {
        const owned = classesOf(s).filter((c) => stemList.some((st) => c === st || c.startsWith(`${st}-`)));
        if (owned.length) faults.push(`${rel} ${s}`);
      }
    }
    expect(faults).toEqual([]);
  });
});
