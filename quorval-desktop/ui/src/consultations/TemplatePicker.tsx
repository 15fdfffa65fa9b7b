import { useQuery } from "@tanstack/react-query";
import { useState } from "react";
import { api } from "../api/client";
import { useSessionStore } from "../state/sessionStore";
import { ListStateView } from "../ui/ListStateView";
import { listState } from "../ui/listState";
import { Dialog } from "../ui/Dialog";

export interface TemplateChoice {
  id: string;
  name: string;
  description: string | null;
  is_system: boolean;
}

const asList = (reply: unknown): TemplateChoice[] => {
  const list = Array.isArray(reply) ? reply : (reply as { items?: unknown } | null)?.items;
  return Array.isArray(list) ? (list as TemplateChoice[]) : [];
};

export function TemplatePicker({ onPick, onClose }: { onPick(t: TemplateChoice): void; onClose(): void }) {
  const userId = useSessionStore((s) => s.user?.id ?? null);
  const templates = useQuery({ queryKey: ["templates", userId], queryFn: () => api.get<unknown>("/templates").then(asList) });
  const [search, setSearch] = useState("");
  const q = search.trim().toLowerCase();
  const groupsOf = (all: TemplateChoice[]) => {
    const shown = all.filter((t) => t.name.toLowerCase().includes(q));
    return [
      { title: "My templates", items: shown.filter((t) => !t.is_system) },
      { title: "Built-in", items: shown.filter((t) => t.is_system) },
    ].filter((g) => g.items.length);
  };
  const noMatch = <p className="muted">No templates match</p>;
  return (
      <Dialog label="Create a letter" onClose={onClose} dismissOnOutside className="card sheet template-picker">
        <div className="row template-picker-head">
          <h2>Create a letter</h2>
          <button className="btn ghost small" aria-label="Close" onClick={onClose}>✕</button>
        </div>
        <input
          type="search"
          aria-label="Search templates"
          placeholder="Search templates…"
          autoFocus
          value={search}
          onChange={(e) => setSearch(e.target.value)}
        />
        <ListStateView
          read={templates}
          state={listState(templates)}
          what="Your templates could not be loaded."
          loadingWhat="your templates"
          loading={<div className="loading"><span className="spinner" /></div>}
          empty={noMatch}
        >
          {(all) => {
            const groups = groupsOf(all);
            return groups.length === 0
              ? noMatch
              : groups.map((g) => (
                  <section key={g.title} aria-label={g.title}>
                    <h3 className="eyebrow">{g.title}</h3>
                    {g.items.map((t) => (
                      <button key={t.id} className="template-choice" onClick={() => onPick(t)}>
                        <strong>{t.name}</strong>
                        {t.description && <span className="muted small">{t.description}</span>}
                      </button>
                    ))}
                  </section>
                ));
          }}
        </ListStateView>
      </Dialog>
  );
}
