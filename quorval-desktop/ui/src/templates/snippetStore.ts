import { pageStore } from "../ui/stores";

export interface Snippet {
  id: string;
  trigger: string;
  content: string;
  created_at: string;
  updated_at: string;
}

export const snippetsKey = "quorval_snippets";
export const snippetsEnabledKey = "quorval_snippets_enabled";
export const macrosEnabledKey = "quorval_macros_enabled";
export const abbreviationsEnabledKey = "quorval_abbreviations_enabled";
export const snippetsChangedEvent = "quorval:snippets-changed";

const keys = [snippetsKey, snippetsEnabledKey, macrosEnabledKey, abbreviationsEnabledKey];

function read(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

function write(key: string, value: string): void {
  try {
    localStorage.setItem(key, value);
  } catch {
    // storage full or disabled: the change lasts for this page only
  }
}

const isSnippet = (v: unknown): v is Snippet => {
  const s = v as Record<string, unknown> | null;
  return !!s && typeof s === "object" && typeof s.id === "string" && typeof s.trigger === "string" && typeof s.content === "string";
};

/** The stored list; anything unreadable counts as no snippets, and malformed rows are dropped. */
export function readSnippets(): Snippet[] {
  const raw = read(snippetsKey);
  if (!raw) return [];
  try {
    const parsed: unknown = JSON.parse(raw);
    if (!Array.isArray(parsed)) return [];
    return parsed.filter(isSnippet).map((s) => ({
      id: s.id,
      trigger: s.trigger,
      content: s.content,
      created_at: typeof s.created_at === "string" ? s.created_at : "",
      updated_at: typeof s.updated_at === "string" ? s.updated_at : "",
    }));
  } catch {
    return [];
  }
}

/** A switch is on unless it was stored as "false". */
const readSwitch = (key: string) => read(key) !== "false";

function newId(): string {
  if (typeof crypto !== "undefined" && typeof crypto.randomUUID === "function") return crypto.randomUUID();
  const hex = [...crypto.getRandomValues(new Uint8Array(16))].map((b) => b.toString(16).padStart(2, "0")).join("");
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-4${hex.slice(13, 16)}-a${hex.slice(17, 20)}-${hex.slice(20, 32)}`;
}

export interface SnippetState {
  snippets: Snippet[];
  snippetsEnabled: boolean;
  macrosEnabled: boolean;
  abbreviationsEnabled: boolean;
  addSnippet(trigger: string, content: string): void;
  updateSnippet(id: string, trigger: string, content: string): void;
  deleteSnippet(id: string): void;
  setSnippetsEnabled(on: boolean): void;
  setMacrosEnabled(on: boolean): void;
  setAbbreviationsEnabled(on: boolean): void;
  reload(): void;
}

const snapshot = () => ({
  snippets: readSnippets(),
  snippetsEnabled: readSwitch(snippetsEnabledKey),
  macrosEnabled: readSwitch(macrosEnabledKey),
  abbreviationsEnabled: readSwitch(abbreviationsEnabledKey),
});

function announce(): void {
  window.dispatchEvent(new Event(snippetsChangedEvent));
}

/** Writes the whole list from what storage holds now, so another window's last write is the base. */
function writeList(change: (list: Snippet[]) => Snippet[]): void {
  write(snippetsKey, JSON.stringify(change(readSnippets())));
  announce();
}

function writeSwitch(key: string, on: boolean): void {
  write(key, on ? "true" : "false");
  announce();
}

// A mirror of the snippets kept in this computer's storage: it follows the storage, not a session.
export const useSnippetStore = pageStore<SnippetState>((set) => ({
  ...snapshot(),
  addSnippet(trigger, content) {
    const t = trigger.trim();
    const now = new Date().toISOString();
    writeList((list) => {
      const i = list.findIndex((s) => s.trigger.toLowerCase() === t.toLowerCase());
      if (i < 0) return [...list, { id: newId(), trigger: t, content, created_at: now, updated_at: now }];
      const next = [...list];
      next[i] = { ...next[i], trigger: t, content, updated_at: now };
      return next;
    });
  },
  updateSnippet(id, trigger, content) {
    const now = new Date().toISOString();
    writeList((list) => list.map((s) => (s.id === id ? { ...s, trigger: trigger.trim(), content, updated_at: now } : s)));
  },
  deleteSnippet(id) {
    writeList((list) => list.filter((s) => s.id !== id));
  },
  setSnippetsEnabled: (on) => writeSwitch(snippetsEnabledKey, on),
  setMacrosEnabled: (on) => writeSwitch(macrosEnabledKey, on),
  setAbbreviationsEnabled: (on) => writeSwitch(abbreviationsEnabledKey, on),
  reload: () => set(snapshot()),
}));

export const snippetStore = useSnippetStore;

if (typeof window !== "undefined") {
  window.addEventListener(snippetsChangedEvent, () => useSnippetStore.getState().reload());
  window.addEventListener("storage", (e) => {
    if (e.key === null || keys.includes(e.key)) useSnippetStore.getState().reload();
  });
}

/** A trigger the snippet dialog accepts: it starts with "/" and has something after it. */
export function validTrigger(trigger: string): boolean {
  const t = trigger.trim();
  return t.startsWith("/") && t.length > 1;
}
