import { useQueryClient } from "@tanstack/react-query";
import { useMemo, useState } from "react";
import { useSearchParams } from "react-router";
import { api } from "../api/client";
import { errorMessage, isDenied } from "../api/errors";
import { LoadingIndicator } from "../ui/LoadingIndicator";
import { ReadError } from "../ui/LoadError";
import { isDesktopHost } from "../platform/desktop";
import { openLinkExternally } from "../ui/safeContent";
import { appPaths, catalogQueryKey, signInDeps, useCatalog, useConnectors } from "./connectorApi";
import { appStatusLabel, isUsable, signInErrorText, type Catalog, type CatalogApp } from "./connectorRules";
import { McpServers } from "./McpServers";
import { useSignInAttempt, type SignInControl } from "./useSignInAttempt";
import { WorkspaceSignIns } from "./WorkspaceSignIns";
import "./connectors.css";
import { formatWhen } from "../ui/format";
import { Tabs } from "../ui/Tabs";
import { Dialog } from "../ui/Dialog";

export function ConnectorsPage() {
  const [params, setParams] = useSearchParams();
  const catalog = useCatalog();
  const connectors = useConnectors();
  const signIn = useSignInAttempt();
  const [view, setView] = useState<"apps" | "workspace">("apps");
  const catalogRefused = catalog.isError && isDenied(catalog.error);
  const showApps = catalogRefused ? false : view === "apps";
  const showWorkspace = catalogRefused || view === "workspace";

  return (
    <section className="cx-page">
      <header className="cx-head">
        <h1 className="display">Connectors</h1>
        <p className="muted">Connect your apps, files and reference tools to Plavex.</p>
      </header>
      {!catalogRefused && (
        <Tabs
          label="View"
          className="cx-views"
          value={view}
          onChange={setView}
          items={[
            { id: "apps", label: "Connections" },
            { id: "workspace", label: "Workspace & sign-ins" },
          ]}
        />
      )}
      {signIn.attempt && (
        <div className="cx-waiting card" role="status">
          <span>{signIn.attempt.label}</span>
          <button className="btn small" onClick={signIn.cancel}>
            Cancel
          </button>
        </div>
      )}
      {showApps &&
        (catalog.isPending ? (
          <LoadingIndicator />
        ) : catalog.isError ? (
          <ReadError read={catalog} what="The connections could not be loaded." />
        ) : (
          <AppsView
            catalog={catalog.data}
            openId={params.get("app")}
            onOpen={(id) => {
              const next = new URLSearchParams(params);
              if (id) next.set("app", id);
              else next.delete("app");
              setParams(next);
            }}
            signIn={signIn}
            onAddServer={() => setView("workspace")}
          />
        ))}
      {showWorkspace && (
        <>
          <WorkspaceSignIns />
          {!(connectors.isError && isDenied(connectors.error)) && <McpServers signIn={signIn} />}
        </>
      )}
    </section>
  );
}

function AppsView({
  catalog,
  openId,
  onOpen,
  signIn,
  onAddServer,
}: {
  catalog: Catalog;
  openId: string | null;
  onOpen: (id: string | null) => void;
  signIn: SignInControl;
  onAddServer: () => void;
}) {
  const [search, setSearch] = useState("");
  const [category, setCategory] = useState("");
  const [readyOnly, setReadyOnly] = useState(false);
  const q = search.trim().toLowerCase();
  const apps = catalog.apps.filter(
    (a) =>
      (!q || [a.name, a.description, a.vendor].some((f) => (f ?? "").toLowerCase().includes(q))) &&
      (!category || a.category === category) &&
      (!readyOnly || isUsable(a)),
  );
  const groups = useMemo(() => {
    if (q) return [{ id: "", label: "", apps }];
    const order = [...catalog.categories.map((c) => c.id), ...apps.map((a) => a.category ?? "")];
    const seen = [...new Set(order)];
    return seen
      .map((id) => ({ id, label: catalog.categories.find((c) => c.id === id)?.label ?? (id || "Other"), apps: apps.filter((a) => (a.category ?? "") === id) }))
      .filter((g) => g.apps.length > 0);
  }, [q, apps, catalog.categories]);
  const open = catalog.apps.find((a) => a.id === openId);
  const filtered = !!q || !!category || readyOnly;

  return (
    <div className="cx-apps">
      <div className="cx-filters">
        <input className="input" aria-label="Search connections" placeholder="Search" value={search} onChange={(e) => setSearch(e.target.value)} />
        <select aria-label="Category" value={category} onChange={(e) => setCategory(e.target.value)}>
          <option value="">All categories</option>
          {catalog.categories.map((c) => (
            <option key={c.id} value={c.id}>
              {c.label}
            </option>
          ))}
        </select>
        <label className="cx-check">
          <input type="checkbox" checked={readyOnly} onChange={(e) => setReadyOnly(e.target.checked)} />
          Ready to use
        </label>
        {filtered && (
          <button
            className="btn ghost small"
            onClick={() => {
              setSearch("");
              setCategory("");
              setReadyOnly(false);
            }}
          >
            Clear filters
          </button>
        )}
      </div>
      {apps.length === 0 ? (
        <div className="cx-empty">
          <p>{q ? `No apps match “${search.trim()}”.` : "No connections match your filters."}</p>
          <button className="btn small" onClick={onAddServer}>
            Add a custom MCP server
          </button>
        </div>
      ) : (
        groups.map((g) => (
          <section key={g.id} aria-label={g.label || "Results"}>
            {g.label && <h2>{g.label}</h2>}
            <ul className="cx-app-list">
              {g.apps.map((a) => (
                <li key={a.id}>
                  <button className="cx-app card" onClick={() => onOpen(a.id)}>
                    <strong>{a.name}</strong>
                    <span className="muted">{a.description}</span>
                    <span className={isUsable(a) ? "cx-status ok" : "cx-status"}>{appStatusLabel(a.status)}</span>
                  </button>
                </li>
              ))}
            </ul>
          </section>
        ))
      )}
      {open && <AppDetail app={open} canManage={catalog.can_manage} onClose={() => onOpen(null)} signIn={signIn} />}
    </div>
  );
}

function AppDetail({ app, canManage, onClose, signIn }: { app: CatalogApp; canManage: boolean; onClose: () => void; signIn: SignInControl }) {
  const queryClient = useQueryClient();
  const [level, setLevel] = useState(app.connection?.level ?? app.levels?.[0]?.id ?? "");
  const [services, setServices] = useState<string[]>((app.services ?? []).map((s) => s.id));
  const [note, setNote] = useState<{ ok: boolean; text: string } | null>(null);
  const [busy, setBusy] = useState(false);
  const [confirm, setConfirm] = useState(false);
  // A failed sign-in may be tried again now or left for later; leaving it closes the app.
  const [retry, setRetry] = useState(false);
  const enc = encodeURIComponent;
  const connected = app.status === "connected" || app.status === "reconnect";
  const noAccount = app.auth === "none";
  const refresh = () => queryClient.invalidateQueries({ queryKey: catalogQueryKey });

  const connect = async () => {
    setNote(null);
    setRetry(false);
    const paths = appPaths(app.id);
    const body: Record<string, unknown> = {};
    if (level) body.level = level;
    if ((app.services?.length ?? 0) > 0) body.services = services;
    const deps = signInDeps({
      ...paths,
      body,
      isConnected: async () => {
        const r = await api.get<Partial<Catalog>>("/connections/catalog");
        return (r.apps ?? []).some((a) => a.id === app.id && a.status === "connected");
      },
    });
    const outcome = await signIn.start(
      { key: `app-${app.id}`, label: `Finish signing in to ${app.vendor || app.name} in your browser…` },
      app.redirect === "server" ? "server" : "loopback",
      deps,
    );
    await refresh();
    if (outcome.ok) setNote({ ok: true, text: `${app.name} is connected.` });
    else if (!outcome.cancelled) {
      setNote({ ok: false, text: signInErrorText(outcome.error, app, canManage) });
      setRetry(true);
    }
  };

  const refreshConnection = async () => {
    setBusy(true);
    setNote(null);
    setRetry(false);
    try {
      await api.post(`/connections/${enc(app.id)}/refresh`);
      setNote({ ok: true, text: `${app.name} is up to date.` });
    } catch (e) {
      setNote({ ok: false, text: errorMessage(e, `Could not refresh ${app.name}.`) });
    } finally {
      setBusy(false);
      await refresh();
    }
  };

  const act = async (fn: () => Promise<unknown>, failure: string) => {
    setBusy(true);
    setNote(null);
    try {
      await fn();
      await refresh();
    } catch (e) {
      setNote({ ok: false, text: errorMessage(e, failure) });
    } finally {
      setBusy(false);
    }
  };

  const chosenLevel = app.levels?.find((l) => l.id === level);
  const account = app.connection?.account || app.connection?.email || app.connection?.name;
  return (
    <Dialog as="aside" label={app.name} onClose={onClose} dismissOnOutside className="cx-detail card" layerClassName="cx-detail-layer">
      <div className="cx-row spread">
        <h2>{app.name}</h2>
        <button className="btn ghost small" aria-label="Close" onClick={onClose}>
          ×
        </button>
      </div>
      <p className="muted">{[app.vendor, appStatusLabel(app.status)].filter(Boolean).join(" · ")}</p>
      {app.description && <p>{app.description}</p>}
      {!isUsable(app) && app.setup?.steps && app.setup.steps.length > 0 && (
        <div>
          <h3>{app.setup.title ?? "Setup"}</h3>
          <ol>
            {app.setup.steps.map((s, i) => (
              <li key={i}>{s}</li>
            ))}
          </ol>
        </div>
      )}
      {app.notes && <p className="muted">{app.notes}</p>}
      {account && <p>{`Signed in as ${account}`}</p>}
      {app.connection?.connected_at && <p className="muted">{`Connected ${formatWhen(app.connection.connected_at, "moment")}`}</p>}
      {app.connection?.last_error && <p className="cx-error">{app.connection.last_error}</p>}
      {!noAccount && (app.levels?.length ?? 0) > 0 && (
        <fieldset className="cx-group">
          <legend>Access</legend>
          {app.levels!.map((l) => (
            <label key={l.id} className="cx-check">
              <input type="radio" name={`level-${app.id}`} checked={level === l.id} onChange={() => setLevel(l.id)} />
              {l.label}
              {l.description && <span className="muted"> — {l.description}</span>}
            </label>
          ))}
          {chosenLevel?.scopes && chosenLevel.scopes.length > 0 && (
            <details>
              <summary>Technical scopes for selected access</summary>
              <ul>
                {chosenLevel.scopes.map((s) => (
                  <li key={s}>
                    <code>{s}</code>
                  </li>
                ))}
              </ul>
            </details>
          )}
          {connected && app.connection?.level && level !== app.connection.level && <p className="muted">Changing the access level needs a reconnect.</p>}
        </fieldset>
      )}
      {(app.services?.length ?? 0) > 0 && (
        <fieldset className="cx-group">
          <legend>Services</legend>
          {app.services!.map((s) => (
            <label key={s.id} className="cx-check">
              <input
                type="checkbox"
                checked={services.includes(s.id)}
                onChange={(e) => setServices((list) => (e.target.checked ? [...list, s.id] : list.filter((x) => x !== s.id)))}
              />
              {s.label ?? s.name ?? s.id}
            </label>
          ))}
        </fieldset>
      )}
      <div className="cx-actions">
        {noAccount ? (
          <label className="cx-check">
            <input
              type="checkbox"
              role="switch"
              disabled={busy}
              checked={isUsable(app)}
              onChange={(e) => void act(() => api.patch(`/connections/${enc(app.id)}`, { enabled: e.target.checked }), `Could not switch ${app.name}.`)}
            />
            {`Use ${app.name} in my conversations`}
          </label>
        ) : (
          <button className="btn primary small" disabled={busy || !!signIn.attempt} onClick={() => void connect()}>
            {connected ? "Reconnect" : "Connect"}
          </button>
        )}
        {connected && !noAccount && (
          <button className="btn small" disabled={busy || !!signIn.attempt} onClick={() => void refreshConnection()}>
            Refresh
          </button>
        )}
        {connected && !noAccount && (
          <button className="btn small" disabled={busy} onClick={() => setConfirm(true)}>
            Disconnect
          </button>
        )}
      </div>
      {confirm && (
        <Dialog alert modal={false} label={`Disconnect ${app.name}?`} onClose={() => setConfirm(false)} className="cx-group">
          <p>{`Disconnect ${app.name}? Teammates lose its tools straight away.`}</p>
          <div className="cx-actions">
            <button className="btn small secondary" onClick={() => setConfirm(false)}>
              Cancel
            </button>
            <button
              className="btn small danger"
              onClick={() => {
                setConfirm(false);
                void act(() => api.delete(`/connections/${enc(app.id)}`), `Could not disconnect ${app.name}.`);
              }}
            >
              Disconnect
            </button>
          </div>
        </Dialog>
      )}
      {note && (
        <p className={note.ok ? "cx-ok" : "cx-error"} role="alert">
          {note.text}
        </p>
      )}
      {retry && !note?.ok && (
        <div className="cx-actions">
          {(isDesktopHost() || app.redirect === "server") && (
            <button className="btn small" disabled={!!signIn.attempt} onClick={() => void connect()}>
              Try again
            </button>
          )}
          <button
            className="btn ghost small"
            onClick={() => {
              setRetry(false);
              setNote(null);
              onClose();
            }}
          >
            Sign in later
          </button>
        </div>
      )}
      {Array.isArray(app.tools) && app.tools.length > 0 && (
        <div>
          <h3>Tools</h3>
          <ul>
            {app.tools.map((t) => (typeof t === "string" ? <li key={t}>{t}</li> : <li key={t.name}>{t.title ?? t.name}</li>))}
          </ul>
        </div>
      )}
      {canManage && (
        <div className="cx-group">
          <h3>Clinic settings</h3>
          <label className="cx-check">
            <input
              type="checkbox"
              disabled={busy}
              checked={app.clinic_enabled !== false}
              onChange={(e) => void act(() => api.put(`/connections/${enc(app.id)}/clinic`, { enabled: e.target.checked }), "Could not change the clinic setting.")}
            />
            {`Offer ${app.name} to the clinic`}
          </label>
          {app.docs && (
            <button className="btn ghost small" onClick={() => openLinkExternally(app.docs)}>
              Documentation
            </button>
          )}
        </div>
      )}
    </Dialog>
  );
}
