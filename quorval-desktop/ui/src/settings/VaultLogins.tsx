import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { api } from "../api/client";
import { errorMessage, isApiError } from "../api/errors";
import { teamFeatures } from "../state/stores";
import { useSessionStore } from "../state/sessionStore";
import { CsvImportError, parseCsv, readCsvFile, reviewImport, slugOf, type ImportSummary } from "./csvImport";
import { shortDate } from "./rules";
import { Dialog } from "../ui/Dialog";

export interface SiteLogin {
  id: string;
  label: string;
  slug?: string | null;
  url: string;
  username: string;
  password_hint?: string | null;
  has_totp?: boolean;
  hints?: string | null;
  last_used_at?: string | null;
}

type ListState = { state: "loading" } | { state: "unsupported" } | { state: "failed" } | { state: "ready"; storable: boolean };

const pageSize = 20;

export function searchText(l: SiteLogin): string {
  return [l.label, l.slug, l.url, l.username, l.hints].filter(Boolean).join(" ").toLowerCase();
}

function LoginForm({ editing, onSaved, onCancel }: { editing: SiteLogin | null; onSaved(l: SiteLogin): void; onCancel(): void }) {
  const [label, setLabel] = useState(editing?.label ?? "");
  const [url, setUrl] = useState(editing?.url ?? "");
  const [username, setUsername] = useState(editing?.username ?? "");
  const [password, setPassword] = useState("");
  const [hints, setHints] = useState(editing?.hints ?? "");
  const [totp, setTotp] = useState("");
  const [clearTotp, setClearTotp] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const ready = label.trim() && url.trim() && username.trim() && (editing || password);

  const save = async () => {
    setBusy(true);
    setError(null);
    const body: Record<string, unknown> = { label: label.trim(), url: url.trim(), username: username.trim(), hints: hints.trim() };
    if (!editing || password) body.password = password;
    if (totp.trim()) body.totp_secret = totp.trim();
    try {
      let saved: SiteLogin;
      if (editing) saved = await api.put<SiteLogin>(`/site-logins/${encodeURIComponent(editing.id)}`, { ...body, clear_totp: clearTotp });
      else saved = await api.post<SiteLogin>("/site-logins", body);
      onSaved(saved);
    } catch {
      setError("Could not save this sign-in. Check the website and account details, then try again.");
    } finally {
      setBusy(false);
    }
  };

  return (
    <form
      className="confirm card"
      aria-label={editing ? "Edit " + editing.label : "New login"}
      onSubmit={(e) => {
        e.preventDefault();
        if (ready) void save();
      }}
    >
      <strong>{editing ? "Edit " + editing.label : "New login"}</strong>
      <div className="form-grid">
        <label className="field">
          <span>Name</span>
          <input value={label} onChange={(e) => setLabel(e.target.value)} />
        </label>
        <label className="field">
          <span>Sign-in page</span>
          <input value={url} placeholder="https://" onChange={(e) => setUrl(e.target.value)} />
        </label>
        <label className="field">
          <span>Username</span>
          <input value={username} autoComplete="off" onChange={(e) => setUsername(e.target.value)} />
        </label>
        <label className="field">
          <span>{editing ? "Password · leave blank to keep saved password" : "Password"}</span>
          <input type="password" value={password} autoComplete="new-password" onChange={(e) => setPassword(e.target.value)} />
        </label>
      </div>
      <label className="field">
        <span>Usage hints · optional</span>
        <textarea maxLength={1000} value={hints} onChange={(e) => setHints(e.target.value)} />
        <span className="muted small">Quorval can read hints to choose the right account. Keep passwords and codes in their secure fields.</span>
      </label>
      <label className="field">
        <span>Authenticator secret · optional</span>
        <input
          type="password"
          value={totp}
          autoComplete="off"
          onChange={(e) => {
            setTotp(e.target.value);
            if (e.target.value) setClearTotp(false);
          }}
        />
        <span className="muted small">
          The setup key the site shows when you add an authenticator app. With it, app-code sign-in works unattended. Codes sent by text or
          approved on a phone cannot be — those sites will still hand the browser to you.
        </span>
      </label>
      {editing?.has_totp && (
        <label className="row">
          <input
            type="checkbox"
            checked={clearTotp}
            style={{ width: "auto" }}
            onChange={(e) => {
              setClearTotp(e.target.checked);
              if (e.target.checked) setTotp("");
            }}
          />
          <span>Remove saved authenticator secret</span>
        </label>
      )}
      {error && <p className="error-box">{error}</p>}
      <div className="row">
        <button className="btn primary small" type="submit" disabled={!ready || busy}>
          Save sign-in
        </button>
        <button className="btn ghost small" type="button" onClick={onCancel}>
          Cancel
        </button>
      </div>
    </form>
  );
}

type ImportPhase =
  | { phase: "idle" }
  | { phase: "reviewed"; summary: ImportSummary }
  | { phase: "importing"; summary: ImportSummary }
  | { phase: "finished"; text: string }
  | { phase: "uncertain" };

function ImportPanel({ existing, onLogin, onClose }: { existing: SiteLogin[]; onLogin(l: SiteLogin): void; onClose(): void }) {
  const [state, setState] = useState<ImportPhase>({ phase: "idle" });
  const [error, setError] = useState<string | null>(null);
  const readTurn = useRef(0);
  const closed = useRef(false);

  useEffect(
    () => () => {
      closed.current = true;
    },
    [],
  );

  const choose = async (file: File) => {
    const turn = ++readTurn.current;
    setError(null);
    try {
      const text = await readCsvFile(file);
      const summary = reviewImport(parseCsv(text), existing);
      if (turn === readTurn.current) setState({ phase: "reviewed", summary });
    } catch (e) {
      if (turn !== readTurn.current) return;
      setState({ phase: "idle" });
      setError(e instanceof CsvImportError ? e.message : "Could not read this file.");
    }
  };

  const run = async (summary: ImportSummary) => {
    setState({ phase: "importing", summary });
    let saved = 0;
    let already = 0;
    for (const row of summary.ready) {
      if (closed.current) return;
      try {
        const reply = await api.post<{ created?: boolean; login?: SiteLogin }>("/site-logins/import", row);
        if (reply?.created) saved += 1;
        else already += 1;
        if (reply?.login) onLogin(reply.login);
      } catch {
        // The save may or may not have happened: a retry could duplicate or hide it, so stop here.
        if (!closed.current) setState({ phase: "uncertain" });
        return;
      }
    }
    if (closed.current) return;
    setState({
      phase: "finished",
      text:
        `${saved} sign-ins saved` +
        (already ? ` · ${already} already saved` : "") +
        ". The export file contains unencrypted passwords; remove it when you have finished.",
    });
  };

  return (
    <Dialog modal={false} label="Import saved logins" onClose={onClose} className="confirm card">
      <div className="row spread">
        <strong>Import saved logins</strong>
        <button className="btn ghost small" onClick={onClose}>
          Close
        </button>
      </div>
      <p className="muted small">
        Choose a password CSV from Chrome, Edge, Apple Passwords, Firefox, 1Password, Bitwarden or LastPass. The file is read on this device.
        Review the accounts before importing; only accepted logins are sent to your encrypted Quorval storage. Cards and other items are skipped.
      </p>
      {state.phase !== "importing" && state.phase !== "uncertain" && (
        <label className="btn secondary small">
          Choose CSV
          <input
            type="file"
            hidden
            accept=".csv,text/csv"
            aria-label="Password CSV"
            onChange={(e) => {
              const file = e.target.files?.[0];
              e.target.value = "";
              if (file) void choose(file);
            }}
          />
        </label>
      )}
      {error && <p className="error-box">{error}</p>}
      {(state.phase === "reviewed" || state.phase === "importing") && (
        <>
          <p>{`${state.summary.ready.length} ready · ${state.summary.skipped} duplicate or unsupported · ${state.summary.invalid} invalid`}</p>
          <ul className="plain-list settings-import-list">
            {state.summary.ready.map((r, i) => (
              <li key={i} className="muted small">{`${r.label} · ${new URL(r.url).hostname} · ${r.username}`}</li>
            ))}
          </ul>
          {state.phase === "importing" ? (
            <p className="muted">Importing reviewed sign-ins…</p>
          ) : (
            state.summary.ready.length > 0 && (
              <div>
                <button className="btn primary small" onClick={() => void run(state.summary)}>
                  {`Import ${state.summary.ready.length} logins`}
                </button>
              </div>
            )
          )}
        </>
      )}
      {state.phase === "uncertain" && (
        <p className="error-box">
          Import stopped because a save could not be confirmed. Close this panel to reload saved sign-ins before importing again.
        </p>
      )}
      {state.phase === "finished" && <p className="notice success">{state.text}</p>}
    </Dialog>
  );
}

export function VaultLogins() {
  const user = useSessionStore((s) => s.user);
  const integrationsOn = teamFeatures(user).isEnabled("integrations");
  const [list, setList] = useState<ListState>({ state: "loading" });
  const [logins, setLogins] = useState<SiteLogin[]>([]);
  const [query, setQuery] = useState("");
  const [page, setPage] = useState(0);
  const [form, setForm] = useState<{ editing: SiteLogin | null } | null>(null);
  const [importing, setImporting] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const load = useCallback(async () => {
    try {
      const reply = await api.get<{ logins?: unknown; storable?: unknown }>("/site-logins");
      setLogins(Array.isArray(reply?.logins) ? (reply.logins as SiteLogin[]) : []);
      setList({ state: "ready", storable: reply?.storable !== false });
    } catch (e) {
      setLogins([]);
      setList(isApiError(e) && e.status === 404 ? { state: "unsupported" } : { state: "failed" });
    }
  }, []);

  useEffect(() => {
    void load();
  }, [load]);

  const matching = useMemo(() => {
    const q = query.trim().toLowerCase();
    return q ? logins.filter((l) => searchText(l).includes(q)) : logins;
  }, [logins, query]);
  const pages = Math.max(1, Math.ceil(matching.length / pageSize));
  const current = Math.min(page, pages - 1);
  const shown = matching.slice(current * pageSize, current * pageSize + pageSize);
  const loaded = list.state === "ready";
  const canAdd = loaded && list.storable && integrationsOn;
  const canEdit = loaded && integrationsOn;

  const upsert = (l: SiteLogin) => setLogins((all) => (all.some((x) => x.id === l.id) ? all.map((x) => (x.id === l.id ? l : x)) : [...all, l]));

  const remove = async (l: SiteLogin) => {
    setError(null);
    try {
      await api.delete(`/site-logins/${encodeURIComponent(l.id)}`);
      setLogins((all) => all.filter((x) => x.id !== l.id));
    } catch (e) {
      setError(errorMessage(e, "Could not remove this sign-in."));
    }
  };

  return (
    <section className="stack settings-section">
      <h3 className="section-title">Vault · Site logins</h3>
      <p className="muted">
        Save accounts for websites you want Quorval to use. Quorval can find matching accounts and sign in without asking for the password
        again. MFA and other steps that need you are handed back in the browser.
      </p>
      <p className="muted small">
        Passwords are encrypted before storage. Saved values cannot be read back in Settings or by the AI model. Quorval fills them directly into
        the saved website’s sign-in form.
      </p>
      {list.state === "loading" && <p className="muted">Loading saved sign-ins…</p>}
      {list.state === "unsupported" && <p className="notice">Saved site logins aren't available for your clinic yet.</p>}
      {list.state === "failed" && (
        <div className="row">
          <p className="error-box">Could not load saved sign-ins. Try again.</p>
          <button className="btn secondary small" onClick={() => void load()}>
            Reload
          </button>
        </div>
      )}
      {loaded && !list.storable && (
        <p className="notice">
          This server has no credential encryption key configured, so it cannot store a password safely — and refuses to store one in the clear.
          Ask whoever runs it to set one before saving a sign-in here.
        </p>
      )}
      {loaded && !integrationsOn && (
        <p className="notice">
          The clinic owner has turned Integrations off for team members. You can see the saved sign-ins, but not add, edit or remove one.
        </p>
      )}
      {canAdd && (
        <div className="row">
          <button className="btn secondary small" onClick={() => setImporting(true)}>
            Import
          </button>
          <button className="btn primary small" onClick={() => setForm({ editing: null })}>
            Add
          </button>
        </div>
      )}
      {importing && (
        <ImportPanel
          existing={logins}
          onLogin={upsert}
          onClose={() => {
            setImporting(false);
            void load();
          }}
        />
      )}
      {form && (
        <LoginForm
          key={form.editing?.id ?? "new"}
          editing={form.editing}
          onCancel={() => setForm(null)}
          onSaved={(l) => {
            upsert(l);
            setForm(null);
          }}
        />
      )}
      {loaded && (
        <>
          <input
            aria-label="Search website, account, label or hints"
            placeholder="Search website, account, label or hints"
            value={query}
            onChange={(e) => {
              setQuery(e.target.value);
              setPage(0);
            }}
          />
          {logins.length > 0 && matching.length === 0 && <p className="muted">No saved sign-ins match this search.</p>}
          <ul className="plain-list">
            {shown.map((l) => (
              <li key={l.id} className="row spread">
                <div className="stack tight">
                  <span>
                    <strong>{l.label}</strong> <span className="muted small">{l.slug || slugOf(l.label)}</span>
                    {l.has_totp && <span className="badge">app codes</span>}
                  </span>
                  <span className="muted small">
                    {[l.username, l.password_hint, l.last_used_at ? `Last used ${shortDate(l.last_used_at) ?? ""}` : "Not used yet"]
                      .filter(Boolean)
                      .join(" · ")}
                  </span>
                  {l.hints && <span className="muted small">{l.hints}</span>}
                </div>
                {canEdit && (
                  <div className="row">
                    <button className="btn ghost small" aria-label={"Edit " + l.label} onClick={() => setForm({ editing: l })}>
                      Edit
                    </button>
                    <button className="btn ghost small" aria-label={"Remove " + l.label} onClick={() => void remove(l)}>
                      Remove
                    </button>
                  </div>
                )}
              </li>
            ))}
          </ul>
          {pages > 1 && (
            <div className="row">
              <button className="btn ghost small" disabled={current === 0} onClick={() => setPage(current - 1)}>
                Previous logins
              </button>
              <span className="muted small">{`Page ${current + 1} of ${pages} · ${matching.length} matching sign-ins`}</span>
              <button className="btn ghost small" disabled={current >= pages - 1} onClick={() => setPage(current + 1)}>
                Next logins
              </button>
            </div>
          )}
        </>
      )}
      {error && <p className="error-box">{error}</p>}
    </section>
  );
}
