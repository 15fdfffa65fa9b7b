import { useState } from "react";
import { Link, useSearchParams } from "react-router";
import { useQueryClient } from "@tanstack/react-query";
import { Switch } from "../ui/Switch";
import { isApiError } from "../api/errors";
import { useSessionStore } from "../state/sessionStore";
import { teamRole } from "../state/stores";
import { stepKindLabel, withoutScheme } from "./plan";
import { skillErrorText } from "./errors";
import { skillsKey, type Skill } from "./skillsApi";
import { skillLine } from "./skillLine";
import { catalogApi, catalogKey, useApproval, useCatalog } from "./catalogApi";
import { approvalLine, catalogGroups, catalogStatusLabel, installState, type CatalogEntry } from "./sharing";
import "./skills.css";
import { Pill } from "../ui/Pill";
import { Dialog } from "../ui/Dialog";
import { LoadError } from "../ui/LoadError";
import { ListStateView } from "../ui/ListStateView";
import { countOf, itemsOf, listState, type ListRead } from "../ui/listState";

/** The clinic catalog's figure for the tab: `null` until the catalog answered. */
export function useCatalogCount(): number | null {
  const catalog = useCatalog();
  if (countOf(listState(catalog, (d) => d.entries)) === null) return null;
  const g = catalogGroups(catalog.data!.entries ?? []);
  return g.available.length + g.toReview.length;
}

export const clinicScope = (e: CatalogEntry) => "clinic:" + (e.clinic_id ?? "");

function EntryRow({ entry, onOpen }: { entry: CatalogEntry; onOpen: () => void }) {
  return (
    <li className="card">
      <span className="stack tight">
        <button className="link-button" onClick={onOpen}>
          {entry.name}
        </button>
        <span className="muted small">{`v${entry.version ?? ""} · ${catalogStatusLabel(entry.status)}${entry.author?.name ? ` · ${entry.author.name}` : ""}`}</span>
      </span>
    </li>
  );
}

export function ClinicTab({ skills }: { skills: ListRead<Skill[]> & { isFetching: boolean; refetch(): unknown } }) {
  const [params, setParams] = useSearchParams();
  const catalog = useCatalog();
  const user = useSessionStore((s) => s.user);
  const catalogState = listState(catalog, (d) => d.entries);
  const entries = itemsOf(catalogState);
  const inClinic = !!catalog.data?.roles?.length || teamRole(user).hasTeam;
  const sharedState = listState(skills, (all) => all.filter((s) => s.editable === false));
  const g = catalogGroups(entries);
  const openId = params.get("entry");
  const open = entries.find((e) => e.id === openId);
  const setOpen = (id: string | null) => {
    const next = new URLSearchParams(params);
    if (id) next.set("entry", id);
    else next.delete("entry");
    setParams(next);
  };

  const sharedList = (
    <section className="skills-section" aria-label="Shared with you">
      <h2 className="section-title">Shared with you</h2>
      <ListStateView
        read={skills}
        state={sharedState}
        what="The skills shared with you could not be loaded."
        loadingWhat="the skills shared with you"
        empty={<p className="muted">Nothing from your clinic yet. Skills your clinic shares with you appear here.</p>}
      >
        {(items) => (
        <ul className="skills-list">
          {items.map((s) => (
            <li key={s.id} className="card">
              <span className="stack tight">
                <Link to={`/plavex/skills/${encodeURIComponent(s.id)}`}>{s.name}</Link>
                <span className="muted small">{skillLine(s)}</span>
              </span>
            </li>
          ))}
        </ul>
        )}
      </ListStateView>
    </section>
  );

  // A server without a clinic catalog answers 404: there is nothing to load, only the shared list.
  if (catalogState.kind === "failed" && isApiError(catalog.error) && catalog.error.status === 404) return sharedList;
  if (catalogState.kind === "failed")
    return (
      <>
        <LoadError what="Your clinic's skills could not be loaded." error={catalog.error} retrying={catalog.isFetching} onRetry={() => void catalog.refetch()} />
        {sharedList}
      </>
    );
  return (
    <>
      {g.toReview.length > 0 && (
        <section className="skills-section" aria-label="Waiting for your review">
          <h2 className="section-title">Waiting for your review</h2>
          <ul className="skills-list">
            {g.toReview.map((e) => (
              <EntryRow key={e.id} entry={e} onOpen={() => setOpen(e.id)} />
            ))}
          </ul>
        </section>
      )}
      <section className="skills-section" aria-label="Your clinic's skills">
        <h2 className="section-title">Your clinic's skills</h2>
        {catalogState.kind === "loading" ? (
          <p className="muted">Loading your clinic's skills…</p>
        ) : g.available.length === 0 ? (
          <p className="muted">
            {inClinic
              ? "Nothing approved yet. Share a proven skill from its Share tab — your clinic owner approves it first."
              : "Join or create a clinic team to share skills with it."}
          </p>
        ) : (
          <ul className="skills-list">
            {g.available.map((e) => (
              <EntryRow key={e.id} entry={e} onOpen={() => setOpen(e.id)} />
            ))}
          </ul>
        )}
      </section>
      {g.mine.length > 0 && (
        <section className="skills-section" aria-label="Your submissions">
          <h2 className="section-title">Your submissions</h2>
          <ul className="skills-list">
            {g.mine.map((e) => (
              <EntryRow key={e.id} entry={e} onOpen={() => setOpen(e.id)} />
            ))}
          </ul>
        </section>
      )}
      {sharedState.kind !== "empty" && sharedList}
      {open && <CatalogSheet entry={open} onClose={() => setOpen(null)} />}
    </>
  );
}

function browserText(mode: string | undefined) {
  if (mode === "managed") return "Quorval's cloud browser";
  if (mode === "extension_chrome" || mode === "existing_chrome") return "Your Chrome";
  return "A browser Quorval chooses";
}

export function EntryFacts({ entry }: { entry: CatalogEntry }) {
  const m = entry.package?.manifest ?? {};
  return (
    <>
      {(entry.steps ?? []).length > 0 && (
        <ol className="skill-diff-list">
          {entry.steps!.map((s) => (
            <li key={s.id}>
              {s.title} <span className="muted small">{stepKindLabel(s.kind)}</span>
            </li>
          ))}
        </ol>
      )}
      {(entry.inputs ?? []).length > 0 && (
        <p className="small">Details it asks for: {entry.inputs!.map((i) => i.label + (i.required ? "" : " (optional)")).join(", ")}</p>
      )}
      <p className="small">Websites: {(m.allowed_origins ?? []).map(withoutScheme).join(", ") || "none"}</p>
      <p className="small">Browser: {browserText(m.browser_mode)}</p>
      {(m.required_capabilities ?? []).length > 0 && <p className="small">Tools: {m.required_capabilities!.join(", ")}</p>}
      {(m.autonomous_actions ?? []).length > 0 && <p className="small">{`It asks to act without approval for: ${m.autonomous_actions!.join(", ")}`}</p>}
    </>
  );
}

function CatalogSheet({ entry, onClose }: { entry: CatalogEntry; onClose: () => void }) {
  const qc = useQueryClient();
  const approval = useApproval(entry, clinicScope(entry));
  const [notice, setNotice] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [confirm, setConfirm] = useState<"reject" | "revoke" | null>(null);
  const [busy, setBusy] = useState(false);
  const digest = entry.sha256 ?? entry.package?.sha256 ?? "";
  const state = installState(entry, approval);
  const reviewing = entry.status === "pending_review" && entry.can_review;
  const managing = entry.status === "published" && entry.can_revoke;

  const act = async (work: () => Promise<unknown>, done: string) => {
    setBusy(true);
    setError(null);
    try {
      await work();
      setNotice(done);
      setConfirm(null);
      void qc.invalidateQueries({ queryKey: skillsKey });
    } catch (e) {
      setError(skillErrorText(e, "That couldn't be done. Try again."));
    } finally {
      setBusy(false);
      // A 409 means someone else moved the entry on; the fresh list replaces what is shown.
      void qc.invalidateQueries({ queryKey: catalogKey });
    }
  };

  const byline = `Approved by ${entry.reviewed_by?.name ?? "your clinic"}`;
  return (
      <Dialog label={entry.name} onClose={onClose} className="skill-dialog card" layerClassName="skill-dialog-backdrop">
        <h2 className="section-heading">{entry.name}</h2>
        <p className="muted small">
          {`${catalogStatusLabel(entry.status)} · v${entry.version ?? ""}`}
          {entry.author?.name ? ` · by ${entry.author.name}` : ""}
        </p>
        {entry.status !== "pending_review" && entry.status !== "rejected" && <p className="small">{approvalLine(approval, byline)}</p>}
        {entry.description && <p>{entry.description}</p>}
        <EntryFacts entry={entry} />
        {digest && (
          <p className="muted small">
            {`Package ${digest.slice(0, 12)} — exactly these bytes are ${reviewing ? "approved" : "installed"}; anything changed since you opened it is refused`}
          </p>
        )}
        {notice && <p className="notice success">{notice}</p>}
        {error && <p className="error-box">{error}</p>}
        <div className="row wrap">
          {reviewing && (
            <>
              <button
                className="btn primary small"
                disabled={busy}
                onClick={() => void act(() => catalogApi.approve(entry.id, digest), "Approved and signed. Colleagues can install it now.")}
              >
                Approve for the clinic
              </button>
              {confirm === "reject" ? (
                <button className="btn danger small" disabled={busy} onClick={() => void act(() => catalogApi.reject(entry.id), "Not approved. The author has been told.")}>
                  Reject — are you sure?
                </button>
              ) : (
                <button className="btn small" onClick={() => setConfirm("reject")}>
                  Reject
                </button>
              )}
            </>
          )}
          {managing &&
            (confirm === "revoke" ? (
              <button className="btn danger small" disabled={busy} onClick={() => void act(() => catalogApi.revoke(entry.id), "Withdrawn. Installed copies stop at their next step.")}>
                Withdraw every version — are you sure?
              </button>
            ) : (
              <button className="btn small" onClick={() => setConfirm("revoke")}>
                Withdraw from the clinic
              </button>
            ))}
          {managing && (
            <button className="btn small" disabled={busy} onClick={() => void act(() => catalogApi.offer(entry.id), "Offered to the library. Quorval reviews it before other clinics see it.")}>
              Offer to the library…
            </button>
          )}
          {(state === "install" || state === "update") && (
            <button
              className="btn primary small"
              disabled={busy}
              onClick={() =>
                void act(
                  () =>
                    catalogApi.install(entry.id, {
                      reviewed_sha256: digest,
                      ...(state === "update" ? { skill_id: entry.installed!.skill_id, expected_version: entry.installed!.row_version } : {}),
                    }),
                  state === "update" ? `Updated to v${entry.version}.` : "Installed. Rehearse it once before relying on it.",
                )
              }
            >
              {state === "update" ? `Update to v${entry.version}` : "Install"}
            </button>
          )}
          {state === "installed" && <Pill>Installed</Pill>}
        </div>
        {managing && (
          <Switch
            label="Members may let it save without asking"
            checked={!!entry.autonomy_approved}
            disabled={busy}
            onChange={(next) => void act(() => catalogApi.autonomy(entry.id, next), next ? "Members may now let it save without asking." : "Saving without asking is off for members.")}
          />
        )}
        <button className="btn" onClick={onClose}>
          Close
        </button>
      </Dialog>
  );
}
