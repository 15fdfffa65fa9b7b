import { useEffect, useState } from "react";
import { Link, useSearchParams } from "react-router";
import { useQueryClient } from "@tanstack/react-query";
import { isStatus, libraryErrorTexts, skillErrorText } from "./errors";
import { skillsKey } from "./skillsApi";
import { libraryApi, libraryKey, useApproval, useLibrary, type RebindPreview } from "./catalogApi";
import { EntryFacts } from "./ClinicTab";
import {
  approvalLine,
  bindAll,
  catalogStatusLabel,
  changedFileLabel,
  installState,
  installsText,
  libraryGroups,
  libraryRowAction,
  procedureProblem,
  type CatalogEntry,
} from "./sharing";
import "./skills.css";
import { Pill } from "../ui/Pill";
import { Dialog } from "../ui/Dialog";
import { Button } from "../ui/Button";
import { itemsOf, listState } from "../ui/listState";
import { plural } from "../ui/format";

const libraryError = (e: unknown, fallback: string) => skillErrorText(e, fallback, libraryErrorTexts);

export function LibraryTab() {
  const [params, setParams] = useSearchParams();
  const q = params.get("q") ?? "";
  const [typed, setTyped] = useState(q);
  const [kind, setKind] = useState("");
  const library = useLibrary(q, kind);
  const libraryState = listState(library, (d) => d.entries);
  const entries = itemsOf(libraryState);
  const g = libraryGroups(entries);
  const openId = params.get("item");
  const open = entries.find((e) => e.id === openId);

  useEffect(() => {
    if (typed === q) return;
    const t = setTimeout(() => {
      const next = new URLSearchParams(params);
      if (typed.trim()) next.set("q", typed.trim());
      else next.delete("q");
      setParams(next, { replace: true });
    }, 300);
    return () => clearTimeout(t);
  }, [typed, q, params, setParams]);

  const setOpen = (id: string | null) => {
    const next = new URLSearchParams(params);
    if (id) next.set("item", id);
    else next.delete("item");
    setParams(next);
  };

  const list = (title: string, items: CatalogEntry[]) =>
    items.length > 0 && (
      <section className="skills-section" aria-label={title}>
        <h2 className="section-title">{title}</h2>
        <ul className="skills-list">
          {items.map((e) => (
            <LibraryRow key={e.id} entry={e} onOpen={() => setOpen(e.id)} />
          ))}
        </ul>
      </section>
    );

  return (
    <>
      <div className="row wrap">
        <input aria-label="Search the library" placeholder="Search the library" value={typed} onChange={(e) => setTyped(e.target.value)} />
        <select aria-label="Kind" value={kind} onChange={(e) => setKind(e.target.value)}>
          <option value="">Everything</option>
          <option value="library_package">Taught skills</option>
          <option value="markdown">Written procedures</option>
        </select>
        {library.data?.reviewer && <Link to="/plavex/library-review">Library review queue</Link>}
      </div>
      {libraryState.kind === "failed" && (
        <div className="load-error card" role="alert">
          <p>{libraryError(library.error, "The library could not be loaded. Try again shortly.")}</p>
          <Button variant="secondary" size="small" disabled={library.isFetching} onClick={() => void library.refetch()}>
            {library.isFetching ? "Retrying…" : "Retry"}
          </Button>
        </div>
      )}
      {libraryState.kind === "loading" && <p className="muted">Loading the library…</p>}
      {libraryState.kind === "empty" && (
        <p className="muted">
          {q ? `Nothing in the library matches “${q}”.` : "Nothing in the library yet. Skills other clinics teach appear here once Quorval has reviewed them."}
        </p>
      )}
      {list("Taught skills", g.taught)}
      {list("Written procedures", g.procedures)}
      {list("Your clinic's submissions", g.submissions)}
      {library.data?.can_submit && <PublishProcedure />}
      {open && <LibrarySheet entry={open} reviewer={!!library.data?.reviewer} onClose={() => setOpen(null)} />}
    </>
  );
}

function LibraryRow({ entry, onOpen }: { entry: CatalogEntry; onOpen: () => void }) {
  const qc = useQueryClient();
  const approval = useApproval(entry, "library");
  const action = libraryRowAction(entry, approval);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const adopt = async () => {
    setBusy(true);
    setError(null);
    try {
      await libraryApi.adopt(entry.id);
      void qc.invalidateQueries({ queryKey: skillsKey });
      void qc.invalidateQueries({ queryKey: libraryKey });
    } catch (e) {
      setError(libraryError(e, "That couldn't be done. Try again."));
    } finally {
      setBusy(false);
    }
  };
  return (
    <li className="card">
      <span className="stack tight">
        <button className="link-button" onClick={onOpen}>
          {entry.name}
        </button>
        <span className="muted small">{[entry.description, installsText(entry.installs)].filter(Boolean).join(" · ")}</span>
        {error && <span className="error-text small">{error}</span>}
      </span>
      {entry.status !== "published" && <Pill>{catalogStatusLabel(entry.status)}</Pill>}
      {action === "unsigned" && <Pill tone="warn">Not signed for this server</Pill>}
      {action === "installed" && <Pill>Installed</Pill>}
      {action === "add" && (
        // A taught skill has to be bound to the clinic's websites first, which happens in its sheet.
        <button className="btn small" aria-label={`Add ${entry.name}`} disabled={busy} onClick={entry.kind === "markdown" ? () => void adopt() : onOpen}>
          Add
        </button>
      )}
      {action === "update" && (
        <button className="btn small" aria-label={`Update ${entry.name} to v${entry.version ?? ""}`} onClick={onOpen}>
          {`Update to v${entry.version ?? ""}`}
        </button>
      )}
    </li>
  );
}

function PublishProcedure() {
  const qc = useQueryClient();
  const [open, setOpen] = useState(false);
  const [draft, setDraft] = useState({ name: "", description: "", body: "" });
  const [error, setError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const problem = procedureProblem(draft);
  const field = (key: keyof typeof draft) => (e: { target: { value: string } }) => setDraft({ ...draft, [key]: e.target.value });

  const send = async () => {
    setBusy(true);
    setError(null);
    try {
      await libraryApi.publishProcedure({ name: draft.name.trim(), description: draft.description.trim(), body: draft.body });
      setNotice("Sent to Quorval for review. It appears in the library once it's approved.");
      setDraft({ name: "", description: "", body: "" });
      setOpen(false);
      void qc.invalidateQueries({ queryKey: libraryKey });
    } catch (e) {
      setError(
        isStatus(e, 404) || isStatus(e, 405)
          ? "This server can't take written procedures for the library yet."
          : libraryError(e, "The procedure couldn't be sent. Try again."),
      );
    } finally {
      setBusy(false);
    }
  };

  return (
    <section className="skills-section" aria-label="Publish a written procedure">
      {notice && <p className="notice success">{notice}</p>}
      {!open ? (
        <button className="btn small" onClick={() => (setOpen(true), setNotice(null))}>
          Publish a written procedure
        </button>
      ) : (
        <div className="card stack tight skill-sheet">
          <h2 className="section-title">Publish a written procedure</h2>
          <p className="muted small">Other clinics see it once Quorval has reviewed it. Never include patient details.</p>
          <label className="field">
            <span>Name</span>
            <input value={draft.name} maxLength={120} onChange={field("name")} />
          </label>
          <label className="field">
            <span>When to use it</span>
            <input value={draft.description} onChange={field("description")} />
          </label>
          <label className="field">
            <span>Its steps</span>
            <textarea rows={8} value={draft.body} onChange={field("body")} />
          </label>
          {error && <p className="error-box">{error}</p>}
          <div className="row wrap">
            <button className="btn primary small" disabled={busy || !!problem} onClick={() => void send()}>
              Send for review
            </button>
            <button className="btn small" onClick={() => setOpen(false)}>
              Cancel
            </button>
          </div>
        </div>
      )}
    </section>
  );
}

export function LibrarySheet({ entry, reviewer, onClose }: { entry: CatalogEntry; reviewer: boolean; onClose: () => void }) {
  const qc = useQueryClient();
  const approval = useApproval(entry, "library");
  const [notice, setNotice] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [confirm, setConfirm] = useState<"reject" | "revoke" | null>(null);
  const digest = entry.sha256 ?? entry.package?.sha256 ?? "";
  const procedure = entry.kind === "markdown";
  const state = installState({ ...entry, can_install: entry.can_install ?? true }, approval);
  const reviewing = reviewer && entry.status === "pending_review";

  const act = async (work: () => Promise<unknown>, done: string) => {
    setBusy(true);
    setError(null);
    try {
      await work();
      setNotice(done);
      setConfirm(null);
      void qc.invalidateQueries({ queryKey: skillsKey });
    } catch (e) {
      setError(libraryError(e, "That couldn't be done. Try again."));
    } finally {
      setBusy(false);
      void qc.invalidateQueries({ queryKey: libraryKey });
      void qc.invalidateQueries({ queryKey: ["teach-library-review"] });
    }
  };

  return (
      <Dialog label={entry.name} onClose={onClose} className="skill-dialog card" layerClassName="skill-dialog-backdrop">
        <h2 className="section-heading">{entry.name}</h2>
        <p className="muted small">{`${catalogStatusLabel(entry.status)} · v${entry.version ?? ""} · ${installsText(entry.installs)}`}</p>
        {!procedure && entry.status !== "pending_review" && entry.status !== "rejected" && <p className="small">{approvalLine(approval, "Reviewed by Quorval")}</p>}
        {entry.description && <p>{entry.description}</p>}
        {!procedure && <EntryFacts entry={entry} />}
        {reviewer && <ReviewerFacts entry={entry} />}
        {notice && <p className="notice success">{notice}</p>}
        {error && <p className="error-box">{error}</p>}
        {procedure && approval === "fail" ? (
          <p className="muted small">Not signed for this server</p>
        ) : procedure ? (
          <button className="btn primary small" disabled={busy || entry.status !== "published"} onClick={() => void act(() => libraryApi.adopt(entry.id), "Added to your skills.")}>
            Add
          </button>
        ) : state === "unavailable" && entry.status === "published" ? (
          <p className="muted small">Not signed for this server</p>
        ) : (
          (state === "install" || state === "update") && <Binding entry={entry} update={state === "update"} onInstalled={setNotice} />
        )}
        {reviewing && (
          <div className="row wrap">
            <button className="btn primary small" disabled={busy} onClick={() => void act(() => libraryApi.approve(entry.id, digest), "Approved and signed. Every clinic can bind and install it now.")}>
              Approve for the library
            </button>
            {confirm === "reject" ? (
              <button className="btn danger small" disabled={busy} onClick={() => void act(() => libraryApi.reject(entry.id), "Not accepted into the library.")}>
                Reject — are you sure?
              </button>
            ) : (
              <button className="btn small" onClick={() => setConfirm("reject")}>
                Reject
              </button>
            )}
          </div>
        )}
        {reviewer && entry.status === "published" &&
          (confirm === "revoke" ? (
            <button className="btn danger small" disabled={busy} onClick={() => void act(() => libraryApi.revoke(entry.id), "Withdrawn. Installed copies stop at their next step.")}>
              Withdraw — are you sure?
            </button>
          ) : (
            <button className="btn small" onClick={() => setConfirm("revoke")}>
              Withdraw
            </button>
          ))}
        <button className="btn" onClick={onClose}>
          Close
        </button>
      </Dialog>
  );
}

function ReviewerFacts({ entry }: { entry: CatalogEntry }) {
  const mentions = entry.host_mentions ?? [];
  return (
    <section className="stack tight notice" aria-label="For Quorval's review">
      <strong>For Quorval's review</strong>
      {(entry.slots ?? []).map((s) => (
        <p key={s.slot} className="small">{`${s.placeholder} — ${s.source_origin ?? "hidden"}`}</p>
      ))}
      <p className="small">
        {mentions.length
          ? `Host names of the source clinic still in its text: ${mentions.join(", ")}`
          : "No hostname of the clinic's websites is left in its text."}
      </p>
    </section>
  );
}

function Binding({ entry, update, onInstalled }: { entry: CatalogEntry; update: boolean; onInstalled: (text: string) => void }) {
  const qc = useQueryClient();
  const slots = entry.slots ?? [];
  const [typed, setTyped] = useState<Record<string, string>>({});
  const [preview, setPreview] = useState<RebindPreview | null>(null);
  const [ticked, setTicked] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const bound = bindAll(slots, typed);
  const allTyped = slots.every((s) => (typed[s.slot] ?? "").trim() !== "");

  const change = (slot: string, value: string) => {
    setTyped({ ...typed, [slot]: value });
    setPreview(null);
    setTicked(false);
  };

  const total = (preview?.diff ?? []).reduce((n, d) => n + d.occurrences, 0);
  return (
    <section className="stack tight" aria-label="Bind it to your website">
      <h3 className="section-title">Bind it to your website</h3>
      {slots.map((s) => {
        const r = bound.results[s.slot];
        return (
          <label key={s.slot} className="field">
            <span>{s.label ?? s.slot}</span>
            <input value={typed[s.slot] ?? ""} placeholder="https://" onChange={(e) => change(s.slot, e.target.value)} />
            {(typed[s.slot] ?? "").trim() !== "" && <span className={"error" in r ? "error-text" : "muted small"}>{"error" in r ? r.error : r.hint}</span>}
          </label>
        );
      })}
      {allTyped && bound.problem === "Each website of this skill needs its own address." && <p className="error-text">{bound.problem}</p>}
      <button
        className="btn small"
        disabled={busy || !allTyped || !bound.origins}
        onClick={async () => {
          setBusy(true);
          setError(null);
          try {
            setPreview(await libraryApi.rebind(entry.id, bound.origins!));
          } catch (e) {
            setError(libraryError(e, "The preview couldn't be made. Try again."));
          } finally {
            setBusy(false);
          }
        }}
      >
        Preview changes
      </button>
      {preview && (
        <div className="stack tight" aria-label="Preview">
          {preview.diff.map((d, i) => (
            <p key={i} className="small">
              <strong>{changedFileLabel(d.path)}</strong> {`${d.from} → ${d.to} (${d.occurrences})`}
            </p>
          ))}
          <p className="muted small">{`${plural(total, "replacement")} in all`}</p>
          <label className="row small">
            <input type="checkbox" checked={ticked} onChange={(e) => setTicked(e.target.checked)} />
            {`These are my clinic's addresses. Package ${preview.sha256.slice(0, 12)} is what gets installed.`}
          </label>
          <button
            className="btn primary small"
            disabled={busy || !ticked}
            onClick={async () => {
              setBusy(true);
              setError(null);
              try {
                await libraryApi.install(entry.id, {
                  origins: preview.origins,
                  reviewed_sha256: preview.sha256,
                  ...(update && entry.installed?.skill_id ? { skill_id: entry.installed.skill_id, expected_version: entry.installed.row_version } : {}),
                });
                onInstalled(update ? `Updated to v${entry.version}.` : "Installed. Rehearse it once on your website before relying on it.");
                void qc.invalidateQueries({ queryKey: skillsKey });
                void qc.invalidateQueries({ queryKey: libraryKey });
              } catch (e) {
                setError(libraryError(e, "The skill couldn't be installed. Try again."));
              } finally {
                setBusy(false);
              }
            }}
          >
            {update ? `Update to v${entry.version}` : "Install"}
          </button>
        </div>
      )}
      {error && <p className="error-box">{error}</p>}
    </section>
  );
}
