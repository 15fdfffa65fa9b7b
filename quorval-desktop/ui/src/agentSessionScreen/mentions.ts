export type Trigger = "@" | "#" | "/";

export interface ActiveMention {
  trigger: Trigger;
  /** Where the trigger character stands. */
  start: number;
  query: string;
}

/** The mention word being typed at the caret: a trigger at the start or after white space, then no white space. */
export function activeMention(text: string, caret: number): ActiveMention | null {
  let i = caret - 1;
  while (i >= 0 && !/\s/.test(text[i]) && !"@#/".includes(text[i])) i--;
  if (i < 0 || !"@#/".includes(text[i])) return null;
  if (i > 0 && !/\s/.test(text[i - 1])) return null;
  return { trigger: text[i] as Trigger, start: i, query: text.slice(i + 1, caret) };
}

/** Replaces the mention word with `insertion` and a space, unless one follows already. */
export function insertMention(text: string, mention: ActiveMention, caret: number, insertion: string): { text: string; caret: number } {
  const rest = text.slice(caret);
  const spaced = rest.startsWith(" ") ? insertion : insertion + " ";
  const next = text.slice(0, mention.start) + spaced + rest;
  return { text: next, caret: mention.start + spaced.length + (rest.startsWith(" ") ? 1 : 0) };
}

export interface PickedPatient {
  /** A directory id, or the source, a colon and the external id of an EHR patient not yet linked. */
  id: string;
  name: string;
}
export interface PickedApp {
  slug: string;
  label: string;
}

/** The lines a message carries for the patients and apps still named in it. */
export function withMentionLines(text: string, patients: PickedPatient[], apps: PickedApp[]): string {
  let out = text;
  const seenP = new Set<string>();
  for (const p of patients) {
    if (seenP.has(p.id) || !text.includes(p.name)) continue;
    seenP.add(p.id);
    out += "\n\n[Mentioned patient: " + p.name + " — patient_id " + p.id + "]";
  }
  const seenA = new Set<string>();
  for (const a of apps) {
    if (seenA.has(a.slug) || !text.includes("#" + a.slug)) continue;
    seenA.add(a.slug);
    out += "\n[Mentioned app: " + a.label + " — #" + a.slug + "]";
  }
  return out;
}

/** Teammates whose "@name" is still in the text. */
export function mentionedTeammates<T extends { name: string }>(text: string, picked: T[]): T[] {
  return picked.filter((t, i) => text.includes("@" + t.name) && picked.findIndex((o) => o.name === t.name) === i);
}

export const boundElsewhereText = (name: string | null) =>
  "This session is bound to " + (name || "this patient") + " — start a new session to work on another patient.";
