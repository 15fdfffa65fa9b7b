import { keepPreviousData, useQuery, useQueryClient } from "@tanstack/react-query";
import { useEffect, useRef, useState } from "react";
import { useNavigate } from "react-router";
import { errorSentence } from "../api/errors";
import { LoadError } from "../ui/LoadError";
import { itemsOf, listState } from "../ui/listState";
import { useDebounced } from "../ui/useDebounced";
import { useTypeahead } from "../ui/typeahead";
import {
  archiveDate,
  consultationKey,
  consultationsApi,
  durationText,
  invalidateConsultations,
  patientBadge,
  sortConsultations,
  sortLabels,
  type ArchiveSort,
  type ConsultationListItem,
} from "./consultationsApi";
import { summaryPreview } from "./summaryPreview";
import "./consultations.css";
import { Dialog } from "../ui/Dialog";
import { useClinicalWrite } from "../ui/useClinicalWrite";
import { Menu } from "../ui/Menu";
import { writeClipboard } from "../ui/clipboard";
import { markdownClipboard } from "../ui/markdownClipboard";

const untitled = "Untitled consultation";

function RenameDialog({ item, onClose }: { item: ConsultationListItem; onClose: () => void }) {
  const client = useQueryClient();
  const [text, setText] = useState(item.title || untitled);
  // The same write as the record header's title: one save of the record's header at a time.
  const save = useClinicalWrite("consultation-header:" + item.id);
  const saveTitle = async () => {
    const result = await save.run(() => consultationsApi.update(item.id, { title: text.trim() }));
    if (result.status !== "done") return;
    onClose();
    void invalidateConsultations(client, item.id);
  };
  return (
      <Dialog
        label="Rename consultation"
        onClose={onClose}
        dismissOnOutside
        className="card sheet"
        onSubmit={(e) => {
          e.preventDefault();
          if (text.trim() && !save.busy) void saveTitle();
        }}
      >
        <h2>Rename consultation</h2>
        <p className="muted">Use a concise title that makes this record easy to identify later.</p>
        <input aria-label="Title" autoFocus value={text} onChange={(e) => setText(e.target.value)} />
        {save.error != null && (
          <p className="error-box" role="alert">
            {errorSentence("The title could not be saved.", save.error)}
          </p>
        )}
        <div className="row consult-dialog-actions">
          <button type="button" className="btn secondary" onClick={onClose}>Cancel</button>
          <button type="submit" className="btn primary" disabled={!text.trim() || save.busy} aria-busy={save.busy}>
            Save title
          </button>
        </div>
      </Dialog>
  );
}

function DeleteDialog({ item, onClose }: { item: ConsultationListItem; onClose: () => void }) {
  const client = useQueryClient();
  const remove = useClinicalWrite("consultation:" + item.id);
  const removeRecord = async () => {
    const result = await remove.run(() => consultationsApi.remove(item.id));
    if (result.status !== "done") return;
    onClose();
    client.removeQueries({ queryKey: consultationKey(item.id) });
    void invalidateConsultations(client);
  };
  return (
      <Dialog label="Delete this consultation?" onClose={onClose} locked={remove.busy} dismissOnOutside className="card sheet">
        <h2>Delete this consultation?</h2>
        <p className="muted">
          “{item.title || untitled}” and its transcript, summary and generated documents will be permanently removed.
        </p>
        {remove.error != null && (
          <p className="error-box" role="alert">
            {errorSentence("The consultation could not be deleted; it is still in your archive.", remove.error)}
          </p>
        )}
        <div className="row consult-dialog-actions">
          <button className="btn secondary" onClick={onClose}>Keep record</button>
          <button className="btn danger" disabled={remove.busy} aria-busy={remove.busy} onClick={() => void removeRecord()}>
            Delete permanently
          </button>
        </div>
      </Dialog>
  );
}

export function ConsultationsArchive() {
  const navigate = useNavigate();
  const [search, setSearch] = useState("");
  const searchField = useRef<HTMLInputElement>(null);
  useTypeahead(searchField, (typed) => setSearch((s) => s + typed));
  const applied = useDebounced(search.trim());
  const [sort, setSort] = useState<ArchiveSort>("recent");
  const [sortOpen, setSortOpen] = useState(false);
  const [menuFor, setMenuFor] = useState<string | null>(null);
  const [renaming, setRenaming] = useState<ConsultationListItem | null>(null);
  const [deleting, setDeleting] = useState<ConsultationListItem | null>(null);
  const [copied, setCopied] = useState<string | null>(null);
  const list = useQuery({
    queryKey: ["consultations", applied],
    queryFn: () => consultationsApi.list(1, applied),
    placeholderData: keepPreviousData,
  });

  const sortTrigger = useRef<HTMLButtonElement>(null);
  const menuTrigger = useRef<HTMLButtonElement>(null);

  useEffect(() => {
    if (!copied) return;
    const t = setTimeout(() => setCopied(null), 1600);
    return () => clearTimeout(t);
  }, [copied]);

  // A failed load is never an empty archive: the failure replaces the list.
  const failed = list.isError;
  const items = sortConsultations(failed ? [] : itemsOf(listState(list, (d) => d.items)).slice(0, 30), sort);
  const open = (id: string) => navigate(`/consultations/${encodeURIComponent(id)}`);
  const copy = async (item: ConsultationListItem) => {
    try {
      await writeClipboard(markdownClipboard(item.clinical_summary_text ?? ""));
    } catch {
      return;
    }
    setCopied(item.id);
    setMenuFor(null);
  };

  return (
    <section className="consult-archive">
      <header className="consult-archive-head">
        <div>
          <p className="eyebrow">Clinical archive</p>
          <h1 className="display">Consultation records</h1>
          <p className="muted">Review captured sessions, summaries and documentation from one focused workspace.</p>
        </div>
        <button className="btn primary" onClick={() => navigate("/scribe")}>New consultation</button>
      </header>
      <div className="consult-archive-tools">
        <input
          ref={searchField}
          type="search"
          aria-label="Search consultations"
          placeholder="Search title, patient or summary…"
          value={search}
          onChange={(e) => setSearch(e.target.value)}
        />
        {list.isFetching && list.data && <span className="spinner" aria-label="Searching" />}
        <div className="consult-sort">
          <button
            ref={sortTrigger}
            className="btn secondary"
            aria-haspopup="menu"
            aria-expanded={sortOpen}
            onClick={(e) => {
              e.stopPropagation();
              setMenuFor(null);
              setSortOpen(!sortOpen);
            }}
          >
            {sortLabels[sort]}
          </button>
          {sortOpen && (
            <Menu className="card consult-menu" aria-label="Sort" trigger={sortTrigger} onClose={() => setSortOpen(false)}>
              {(Object.keys(sortLabels) as ArchiveSort[]).map((k) => (
                <button key={k} role="menuitemradio" aria-checked={k === sort} onClick={() => { setSort(k); setSortOpen(false); }}>
                  <span className="consult-tick">{k === sort ? "✓" : ""}</span>
                  {sortLabels[k]}
                </button>
              ))}
            </Menu>
          )}
        </div>
      </div>
      {failed ? (
        <LoadError what="Your consultations could not be loaded." error={list.error} retrying={list.isFetching} onRetry={() => void list.refetch()} />
      ) : list.isPending ? (
        <div className="loading"><span className="spinner" /></div>
      ) : items.length === 0 ? (
        <div className="card consult-empty">
          {applied ? (
            <>
              <h2>No matching records</h2>
              <p className="muted">Try another phrase or reset the current filters.</p>
              <button className="btn" onClick={() => setSearch("")}>Clear filters</button>
            </>
          ) : (
            <>
              <h2>Your clinical archive starts here</h2>
              <p className="muted">Start a Scribe session and its transcript, summary and documents will be kept here.</p>
              <button className="btn primary" onClick={() => navigate("/scribe")}>Start a consultation</button>
            </>
          )}
        </div>
      ) : (
        <table className="consult-table">
          <thead>
            <tr>
              <th>Date</th>
              <th>Consultation</th>
              <th>Duration</th>
              <th>Actions</th>
            </tr>
          </thead>
          <tbody>
            {items.map((c) => {
              const date = archiveDate(c.created_at);
              const preview = summaryPreview(c.clinical_summary_text);
              return (
                <tr key={c.id} data-id={c.id}>
                  <td className="consult-date">
                    <div className="consult-cell-stack">
                      <span>{date.day}</span>
                      <span className="muted small">{date.time}</span>
                    </div>
                  </td>
                  <td className="consult-main-cell" onClick={() => open(c.id)}>
                    <div className="row">
                      <span className="avatar">{patientBadge(c.patient_name)}</span>
                      <div className="consult-cell-stack">
                        <strong>{c.title || untitled}</strong>
                        <span className="muted small">{c.patient_name || "No patient linked"}</span>
                        {preview && <span className="muted small consult-preview">{preview}</span>}
                      </div>
                    </div>
                  </td>
                  <td>{durationText(c.total_audio_seconds)}</td>
                  <td className="consult-actions">
                    <button className="btn ghost small" onClick={() => open(c.id)}>Open consultation</button>
                    <button
                      ref={menuFor === c.id ? menuTrigger : undefined}
                      className="btn ghost small"
                      aria-label="More actions"
                      aria-haspopup="menu"
                      aria-expanded={menuFor === c.id}
                      onClick={(e) => {
                        e.stopPropagation();
                        setSortOpen(false);
                        setMenuFor(menuFor === c.id ? null : c.id);
                      }}
                    >
                      ⋯
                    </button>
                    {menuFor === c.id && (
                      <Menu className="card consult-menu" trigger={menuTrigger} onClose={() => setMenuFor(null)} onClick={(e) => e.stopPropagation()}>
                        <button role="menuitem" onClick={() => open(c.id)}>Open record</button>
                        <button role="menuitem" onClick={() => { setMenuFor(null); setRenaming(c); }}>Rename</button>
                        <button role="menuitem" disabled={!c.clinical_summary_text} onClick={() => void copy(c)}>
                          {copied === c.id ? "Summary copied" : "Copy summary"}
                        </button>
                        <button role="menuitem" onClick={() => { setMenuFor(null); setDeleting(c); }}>Delete record</button>
                      </Menu>
                    )}
                  </td>
                </tr>
              );
            })}
          </tbody>
        </table>
      )}
      {renaming && <RenameDialog item={renaming} onClose={() => setRenaming(null)} />}
      {deleting && <DeleteDialog item={deleting} onClose={() => setDeleting(null)} />}
    </section>
  );
}
