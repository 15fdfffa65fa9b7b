import { useMemo, useState } from "react";
import { Switch } from "../ui/Switch";
import { abbreviationLibrary, macroLibrary, type Macro } from "./library";
import { Dialog } from "../ui/Dialog";
import { useSnippetStore, validTrigger, type Snippet } from "./snippetStore";
import "./templates.css";
import { Tabs, tabPanelProps } from "../ui/Tabs";
import { Button } from "../ui/Button";

const macroTriggers = new Set(macroLibrary.map((m) => m.trigger)).size;

const has = (text: string, q: string) => text.toLowerCase().includes(q);

export function matchingSnippets(list: readonly Snippet[], query: string): Snippet[] {
  const q = query.trim().toLowerCase();
  if (!q) return [...list];
  return list.filter((s) => has(s.trigger, q) || has(s.content, q));
}

export function matchingMacros(query: string): Macro[] {
  const q = query.trim().toLowerCase();
  const seen = new Set<string>();
  return macroLibrary.filter((m) => {
    if (seen.has(m.trigger)) return false;
    const hit = !q || has(m.trigger, q) || has(m.content, q) || has(m.category, q) || m.tags.some((t) => has(t, q));
    if (hit) seen.add(m.trigger);
    return hit;
  });
}

export function matchingAbbreviations(query: string) {
  const q = query.trim().toLowerCase();
  if (!q) return [...abbreviationLibrary];
  return abbreviationLibrary.filter((a) => has(a.abbreviation, q) || has(a.expansion, q) || has(a.category, q));
}

function SnippetDialog({ snippet, onClose }: { snippet: Snippet | null; onClose(): void }) {
  const addSnippet = useSnippetStore((s) => s.addSnippet);
  const updateSnippet = useSnippetStore((s) => s.updateSnippet);
  const [trigger, setTrigger] = useState(snippet?.trigger ?? "/");
  const [content, setContent] = useState(snippet?.content ?? "");
  const t = trigger.trim();
  const triggerOk = validTrigger(trigger);
  const valid = triggerOk && !!content.trim();
  const title = snippet ? "Edit snippet" : "Create a snippet";

  function save() {
    if (!valid) return;
    if (snippet) updateSnippet(snippet.id, t, content);
    else addSnippet(t, content);
    onClose();
  }

  return (
    <Dialog label={title} onClose={onClose} className="card tpl-modal" layerClassName="overlay tpl-overlay">
      <form
        className="stack"
        onSubmit={(e) => {
          e.preventDefault();
          save();
        }}
      >
        <header className="stack tight">
          <p className="eyebrow">{snippet ? "Edit shortcut" : "New shortcut"}</p>
          <h2 className="section-title">{title}</h2>
        </header>
        <label className="field">
          <span>Trigger</span>
          <input data-autofocus value={trigger} placeholder="/addr" onChange={(e) => setTrigger(e.target.value)} />
        </label>
        {t && !triggerOk && <p className="muted small">Triggers must start with “/”.</p>}
        <label className="field">
          <span>Expands to</span>
          <textarea rows={6} value={content} placeholder="The full text this trigger expands into…" onChange={(e) => setContent(e.target.value)} />
        </label>
        {valid && (
          <div className="card tpl-snippet-preview" aria-label="Preview">
            <code>{t}</code> <span className="muted">expands to</span>
            <p className="tpl-pre">{content.trim()}</p>
          </div>
        )}
        <div className="row tpl-end">
          <Button variant="ghost" onClick={onClose}>
            Cancel
          </Button>
          <button type="submit" className="btn primary" disabled={!valid}>
            {snippet ? "Save changes" : "Create snippet"}
          </button>
        </div>
      </form>
    </Dialog>
  );
}

function MacroDialog({ macro, onClose }: { macro: Macro; onClose(): void }) {
  return (
    <Dialog label={macro.trigger} onClose={onClose} className="card tpl-modal" layerClassName="overlay tpl-overlay">
      <div className="stack">
        <div className="row spread">
          <h2 className="section-title">
            <code>{macro.trigger}</code>
          </h2>
          <button className="btn ghost small" aria-label="Close" onClick={onClose}>
            ×
          </button>
        </div>
        <p className="muted small">{[macro.trigger, macro.category, macro.region].join(" · ")}</p>
        <pre className="tpl-content">{macro.content}</pre>
      </div>
    </Dialog>
  );
}

function MySnippets({ onNew, onEdit }: { onNew(): void; onEdit(s: Snippet): void }) {
  const snippets = useSnippetStore((s) => s.snippets);
  const enabled = useSnippetStore((s) => s.snippetsEnabled);
  const setEnabled = useSnippetStore((s) => s.setSnippetsEnabled);
  const deleteSnippet = useSnippetStore((s) => s.deleteSnippet);
  const [query, setQuery] = useState("");
  const shown = useMemo(() => matchingSnippets(snippets, query), [snippets, query]);

  return (
    <div className="stack">
      <div className="row spread tpl-wrap">
        <input
          type="search"
          className="tpl-search"
          aria-label="Search your snippets"
          placeholder="Search your snippets…"
          value={query}
          onChange={(e) => setQuery(e.target.value)}
        />
        <Switch label="Expansion on" checked={enabled} onChange={setEnabled} />
      </div>
      {snippets.length === 0 ? (
        <div className="tpl-empty stack tight">
          <h2 className="section-title">Your shortcuts live here</h2>
          <p className="muted">
            Create triggers like <code>/addr</code> for your clinic address or <code>/safety</code> for safety-netting advice.
          </p>
          <button className="btn primary" onClick={onNew}>
            Create your first snippet
          </button>
        </div>
      ) : shown.length === 0 ? (
        <p className="muted">{`No snippets match “${query.trim()}”.`}</p>
      ) : (
        <ul className="tpl-grid plain-list" aria-label="Your snippets">
          {shown.map((s) => (
            <li key={s.id} className="card tpl-card stack tight" aria-label={s.trigger}>
              <div className="row spread">
                <code className="tpl-trigger">{s.trigger}</code>
                <div className="row">
                  <button className="btn small ghost" onClick={() => onEdit(s)}>
                    Edit
                  </button>
                  <button className="btn small ghost" onClick={() => deleteSnippet(s.id)}>
                    Delete
                  </button>
                </div>
              </div>
              <p className="tpl-pre small">{s.content}</p>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

function ClinicalLibrary() {
  const macrosEnabled = useSnippetStore((s) => s.macrosEnabled);
  const abbreviationsEnabled = useSnippetStore((s) => s.abbreviationsEnabled);
  const setMacrosEnabled = useSnippetStore((s) => s.setMacrosEnabled);
  const setAbbreviationsEnabled = useSnippetStore((s) => s.setAbbreviationsEnabled);
  const [query, setQuery] = useState("");
  const [open, setOpen] = useState<Macro | null>(null);
  const macros = useMemo(() => matchingMacros(query), [query]);
  const abbreviations = useMemo(() => matchingAbbreviations(query), [query]);

  return (
    <div className="stack">
      <div className="row spread tpl-wrap">
        <input
          type="search"
          className="tpl-search"
          aria-label="Search macros and abbreviations"
          placeholder="Search macros & abbreviations…"
          value={query}
          onChange={(e) => setQuery(e.target.value)}
        />
        <div className="row">
          <Switch label="Macros" checked={macrosEnabled} onChange={setMacrosEnabled} />
          <Switch label="Abbreviations" checked={abbreviationsEnabled} onChange={setAbbreviationsEnabled} />
        </div>
      </div>
      <section className="stack" aria-labelledby="tpl-macros">
        <div className="stack tight">
          <h2 className="section-title" id="tpl-macros">
            Macros
          </h2>
          <p className="muted small">Structured documentation skeletons — trigger with a dot.</p>
        </div>
        {macros.length === 0 ? (
          <p className="muted">Nothing here matches your search.</p>
        ) : (
          <ul className="tpl-grid plain-list" aria-label="Macros">
            {macros.map((m) => (
              <li key={m.id} className="card tpl-card stack tight" aria-label={m.trigger}>
                <div className="row spread">
                  <code className="tpl-trigger">{m.trigger}</code>
                  <span className="muted small">{m.category}</span>
                </div>
                <p className="muted small tpl-card-text">{m.content.slice(0, 120)}</p>
                <button className="btn small ghost" onClick={() => setOpen(m)}>
                  View full
                </button>
              </li>
            ))}
          </ul>
        )}
      </section>
      <section className="stack" aria-labelledby="tpl-abbreviations">
        <div className="stack tight">
          <h2 className="section-title" id="tpl-abbreviations">
            Abbreviations
          </h2>
          <p className="muted small">Type the short form, get the full term.</p>
        </div>
        {abbreviations.length === 0 ? (
          <p className="muted">Nothing here matches your search.</p>
        ) : (
          <ul className="tpl-abbrevs plain-list" aria-label="Abbreviations">
            {abbreviations.map((a) => (
              <li key={a.id} className="row">
                <code className="tpl-trigger">{a.abbreviation}</code>
                <span>{a.expansion}</span>
              </li>
            ))}
          </ul>
        )}
      </section>
      {open && <MacroDialog macro={open} onClose={() => setOpen(null)} />}
    </div>
  );
}

export function SnippetsPage() {
  const count = useSnippetStore((s) => s.snippets.length);
  const [tab, setTab] = useState<"mine" | "library">("mine");
  const [dialog, setDialog] = useState<{ snippet: Snippet | null } | null>(null);

  return (
    <section className="tpl-page" aria-labelledby="snip-title">
      <header className="tpl-head stack">
        <div className="row spread">
          <div className="stack tight">
            <p className="eyebrow">Text expansion</p>
            <h1 className="display" id="snip-title">
              Type less. Document more.
            </h1>
            <p className="muted">
              Short triggers expand into full text anywhere in Quorval. Build your own snippets or use the clinical library of macros and
              abbreviations.
            </p>
          </div>
          {tab === "mine" && (
            <button className="btn primary" onClick={() => setDialog({ snippet: null })}>
              New snippet
            </button>
          )}
        </div>
        <div className="stat-row">
          <div className="stat">
            <span className="muted small">Your snippets</span>
            <strong>{count}</strong>
          </div>
          <div className="stat">
            <span className="muted small">Macros</span>
            <strong>{macroTriggers}</strong>
          </div>
          <div className="stat">
            <span className="muted small">Abbreviations</span>
            <strong>{abbreviationLibrary.length}</strong>
          </div>
        </div>
        <p className="muted small tpl-hint">
          Type <code>/addr</code> then <kbd>space</kbd> → your full clinic address…
        </p>
      </header>
      <Tabs
        label="Snippets"
        idBase="snippets"
        value={tab}
        onChange={setTab}
        items={[
          { id: "mine", label: "My snippets" },
          { id: "library", label: "Clinical library" },
        ]}
      />
      <div {...tabPanelProps("snippets", tab)}>
        {tab === "mine" ? <MySnippets onNew={() => setDialog({ snippet: null })} onEdit={(s) => setDialog({ snippet: s })} /> : <ClinicalLibrary />}
      </div>
      {dialog && <SnippetDialog snippet={dialog.snippet} onClose={() => setDialog(null)} />}
    </section>
  );
}
