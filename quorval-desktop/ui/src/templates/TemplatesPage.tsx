import { keepPreviousData, useQuery } from "@tanstack/react-query";
import { useEffect, useState } from "react";
import { ListStateView } from "../ui/ListStateView";
import { itemsOf, listState } from "../ui/listState";
import { retryUnlessDenied } from "../api/queryClient";
import { LoadingIndicator } from "../ui/LoadingIndicator";
import { useSessionStore } from "../state/sessionStore";
import { Dialog } from "../ui/Dialog";
import { TemplateEditor, type TemplateEditorMode } from "./TemplateEditor";
import { templateCardText, templateCategories, templatesApi, templatesKey, type Template } from "./templatesApi";
import "./templates.css";
import { writeClipboard } from "../ui/clipboard";

const searchDelayMs = 250;

function useDeferredText(text: string, ms: number): string {
  const [value, setValue] = useState(text);
  useEffect(() => {
    const t = setTimeout(() => setValue(text), ms);
    return () => clearTimeout(t);
  }, [text, ms]);
  return value;
}

const kindLabel = (t: Template) => (t.is_system ? "Default" : "Private");

function TemplatePreview({
  template,
  onClose,
  onOpen,
}: {
  template: Template;
  onClose(): void;
  onOpen(mode: TemplateEditorMode): void;
}) {
  const [note, setNote] = useState<string | null>(null);
  async function copy() {
    try {
      await writeClipboard({ text: template.content });
      setNote("Template copied.");
    } catch {
      setNote("Could not copy. You can select the template text and copy it manually.");
    }
  }
  return (
    <Dialog label={template.name} onClose={onClose} className="card tpl-modal tpl-preview" layerClassName="overlay tpl-overlay">
      <div className="stack">
        <div className="row spread">
          <p className="eyebrow">
            {(template.is_system ? "Default template" : "Private template") + " · " + (template.category || "General")}
          </p>
          <button className="btn ghost small" aria-label="Close preview" onClick={onClose}>
            ×
          </button>
        </div>
        <h2 className="section-title">{template.name}</h2>
        {template.description && <p className="muted">{template.description}</p>}
        <pre className="tpl-content" tabIndex={0}>
          {template.content}
        </pre>
        {note && (
          <p className="muted small" role="status">
            {note}
          </p>
        )}
        <div className="row tpl-end">
          <button className="btn ghost" onClick={() => void copy()}>
            Copy text
          </button>
          {!template.is_system && (
            <button className="btn ghost" onClick={() => onOpen("edit")}>
              Edit template
            </button>
          )}
          <button className="btn primary" onClick={() => onOpen("duplicate")}>
            Duplicate template
          </button>
        </div>
      </div>
    </Dialog>
  );
}

function TemplatesScreen() {
  const user = useSessionStore((s) => s.user);
  const [search, setSearch] = useState("");
  const [category, setCategory] = useState("All");
  const [status, setStatus] = useState<string | null>(null);
  const [preview, setPreview] = useState<Template | null>(null);
  const [editor, setEditor] = useState<{ mode: TemplateEditorMode; template: Template | null } | null>(null);
  const applied = useDeferredText(search.trim(), searchDelayMs);

  const list = useQuery({
    queryKey: [...templatesKey(user), applied],
    queryFn: () => templatesApi.list(applied),
    enabled: !!user,
    placeholderData: keepPreviousData,
    retry: retryUnlessDenied,
  });
  const state = listState(list);
  const templates = itemsOf(state);
  const categories = templateCategories(templates);
  const activeCategory = category !== "All" && categories.includes(category) ? category : "All";
  const shown = activeCategory === "All" ? templates : templates.filter((t) => t.category === activeCategory);
  const filtered = !!applied || activeCategory !== "All";
  useEffect(() => {
    if (list.data && activeCategory !== category) setCategory("All");
  }, [list.data, activeCategory, category]);

  const emptyBlock = (
    <div className="tpl-empty stack tight">
      {filtered ? (
        <>
          <h2 className="section-title">No matching templates</h2>
          <p className="muted">Try another search or category.</p>
        </>
      ) : (
        <>
          <h2 className="section-title">Create your first template</h2>
          <p className="muted">Save a reusable structure for your letters and reports.</p>
        </>
      )}
    </div>
  );

  function openEditor(mode: TemplateEditorMode, template: Template | null) {
    setPreview(null);
    setEditor({ mode, template });
  }

  return (
    <section className="tpl-page" aria-labelledby="tpl-title">
      <header className="tpl-head row spread">
        <div className="stack tight">
          <h1 className="display" id="tpl-title">
            Templates
          </h1>
          <p className="muted">Default templates and your own starting points for letters and reports.</p>
        </div>
        <button className="btn primary" disabled={!user} onClick={() => openEditor("create", null)}>
          Create template
        </button>
      </header>
      {status && (
        <p className="ok-text" role="status">
          {status}
        </p>
      )}
      <div className="tpl-filters stack">
        <input
          type="search"
          className="tpl-search"
          aria-label="Search templates"
          placeholder="Search templates…"
          value={search}
          onChange={(e) => setSearch(e.target.value)}
        />
        <div className="row tpl-wrap" role="group" aria-label="Categories">
          {["All", ...categories].map((c) => (
            <button
              key={c}
              className={c === activeCategory ? "btn small chip active" : "btn small ghost chip"}
              aria-pressed={c === activeCategory}
              onClick={() => setCategory(c)}
            >
              {c}
            </button>
          ))}
        </div>
        {list.isPlaceholderData && list.isFetching && (
          <p className="muted small" role="status">
            Updating templates
          </p>
        )}
      </div>
      <ListStateView
        read={list}
        state={state}
        what="Your templates could not be loaded."
        loadingWhat="your templates"
        loading={<LoadingIndicator />}
        empty={emptyBlock}
      >
        {() =>
          shown.length === 0 ? (
            emptyBlock
          ) : (
        <ul className="tpl-grid plain-list" aria-label="Templates">
          {shown.map((t) => (
            <li key={t.id} className="card tpl-card stack tight" aria-label={t.name}>
              <div className="row spread">
                <span className={t.is_system ? "badge" : "badge tone-muted"}>{kindLabel(t)}</span>
                <span className="muted small">{t.category || "General"}</span>
              </div>
              <h3 className="tpl-name">{t.name}</h3>
              <p className="muted small tpl-card-text">{templateCardText(t)}</p>
              <div className="row">
                <button className="btn small ghost" onClick={() => setPreview(t)}>
                  Preview
                </button>
                {!t.is_system && (
                  <button className="btn small ghost" onClick={() => openEditor("edit", t)}>
                    Edit
                  </button>
                )}
                <button className="btn small ghost" onClick={() => openEditor("duplicate", t)}>
                  Duplicate
                </button>
              </div>
            </li>
          ))}
        </ul>
          )
        }
      </ListStateView>
      {preview && <TemplatePreview template={preview} onClose={() => setPreview(null)} onOpen={(mode) => openEditor(mode, preview)} />}
      {editor && (
        <TemplateEditor
          mode={editor.mode}
          template={editor.template}
          onClose={() => setEditor(null)}
          onSaved={(saved) => {
            setEditor(null);
            setSearch("");
            setCategory("All");
            setStatus(`“${saved.name}” saved. Available in consultations and Plavex.`);
          }}
        />
      )}
    </section>
  );
}

export function TemplatesPage() {
  const userId = useSessionStore((s) => s.user?.id ?? "signed-out");
  return <TemplatesScreen key={userId} />;
}
