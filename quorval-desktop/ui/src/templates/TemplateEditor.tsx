import { useQueryClient } from "@tanstack/react-query";
import { useEffect, useId, useRef, useState } from "react";
import { errorMessage } from "../api/errors";
import { useSessionStore } from "../state/sessionStore";
import { Dialog } from "../ui/Dialog";
import {
  categoryLimit,
  duplicateName,
  nameLimit,
  templateBody,
  templatesApi,
  templatesKey,
  type Template,
} from "./templatesApi";
import "./templates.css";
import { Button } from "../ui/Button";

export type TemplateEditorMode = "create" | "edit" | "duplicate";

const titles: Record<TemplateEditorMode, string> = {
  create: "Create template",
  edit: "Edit template",
  duplicate: "Duplicate template",
};

/** The template editor dialog; also opened from the assistant's screens. */
export function TemplateEditor({
  mode,
  template,
  onClose,
  onSaved,
}: {
  mode: TemplateEditorMode;
  template?: Template | null;
  onClose(): void;
  onSaved(saved: Template): void;
}) {
  const user = useSessionStore((s) => s.user);
  const queryClient = useQueryClient();
  const openedFor = useRef(user?.id ?? null);
  const open = useRef(true);
  const fieldId = useId();

  const source = mode === "create" ? null : (template ?? null);
  const [name, setName] = useState(() => (mode === "duplicate" ? duplicateName(source) : (source?.name ?? "")));
  const [content, setContent] = useState(source?.content ?? "");
  const [category, setCategory] = useState(source?.category ?? "");
  const [description, setDescription] = useState(source?.description ?? "");
  const [moreOpen, setMoreOpen] = useState(() => !!source && !!(source.category || source.description));
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const readOnly = mode === "edit" && !!source?.is_system;
  const body = templateBody({ name, content, category, description });
  const canSave = !readOnly && !!body && !!user && !saving;

  useEffect(() => {
    open.current = true;
    return () => {
      open.current = false;
    };
  }, []);
  // The dialog belongs to the user who opened it.
  useEffect(() => {
    if ((user?.id ?? null) !== openedFor.current) onClose();
  }, [user, onClose]);

  async function save() {
    if (saving || readOnly || !body || !user || user.id !== openedFor.current) return;
    setSaving(true);
    setError(null);
    try {
      const saved = mode === "edit" && source ? await templatesApi.update(source.id, body) : await templatesApi.create(body);
      const now = useSessionStore.getState().user;
      if (!open.current || now?.id !== openedFor.current) return;
      void queryClient.invalidateQueries({ queryKey: templatesKey(now) });
      onSaved(saved);
    } catch (e) {
      if (open.current) setError(errorMessage(e, "Could not save this template.") + " Your draft has been kept.");
    } finally {
      if (open.current) setSaving(false);
    }
  }

  return (
    <Dialog label={titles[mode]} onClose={onClose} locked={saving} className="card tpl-modal tpl-editor" layerClassName="overlay tpl-overlay">
      <form
        className="stack"
        onSubmit={(e) => {
          e.preventDefault();
          void save();
        }}
      >
        <header className="stack tight">
          <h2 className="section-title">{titles[mode]}</h2>
          <p className="muted small">Saved privately to your account. Available in consultations and Plavex.</p>
        </header>
        {readOnly && <p className="notice">Default templates cannot be edited. Duplicate this template to make your own version.</p>}
        <label className="field">
          <span>
            Name <span className="muted">(required)</span>
          </span>
          <input
            data-autofocus
            value={name}
            maxLength={nameLimit}
            placeholder="e.g. Dental referral letter"
            disabled={readOnly}
            onChange={(e) => setName(e.target.value)}
          />
        </label>
        <label className="field">
          <span>Template content (required)</span>
          <textarea
            rows={13}
            value={content}
            placeholder="Add the document headings, structure and instructions to use when generating a report."
            disabled={readOnly}
            onChange={(e) => setContent(e.target.value)}
          />
        </label>
        <details open={moreOpen} onToggle={(e) => setMoreOpen((e.target as HTMLDetailsElement).open)}>
          <summary>Category and description (optional)</summary>
          <div className="stack">
            <label className="field" htmlFor={fieldId + "-category"}>
              <span>Category</span>
              <input
                id={fieldId + "-category"}
                value={category}
                maxLength={categoryLimit}
                placeholder="e.g. Letters"
                disabled={readOnly}
                onChange={(e) => setCategory(e.target.value)}
              />
            </label>
            <label className="field" htmlFor={fieldId + "-description"}>
              <span>Description</span>
              <textarea
                id={fieldId + "-description"}
                rows={2}
                value={description}
                placeholder="When to use this template"
                disabled={readOnly}
                onChange={(e) => setDescription(e.target.value)}
              />
            </label>
          </div>
        </details>
        {error && (
          <p className="error-text" role="alert">
            {error}
          </p>
        )}
        <div className="row tpl-end">
          <Button variant="ghost" disabled={saving} onClick={onClose}>
            Cancel
          </Button>
          <button type="submit" className="btn primary" disabled={!canSave}>
            Save template
          </button>
        </div>
      </form>
    </Dialog>
  );
}
