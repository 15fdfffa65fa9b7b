import { useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { api } from "../api/client";
import { errorMessage } from "../api/errors";
import { isDesktopHost } from "../platform/desktop";
import { serverPaths, signInDeps, storeConnector, useCatalog, useConnectors } from "./connectorApi";
import {
  authKindLabels,
  serverFormProblem,
  serverStatusLabel,
  signInErrorText,
  toolClassLabels,
  toolPolicyChanges,
  unsettledToolsText,
  type McpServer,
  type ToolClass,
} from "./connectorRules";
import type { SignInControl } from "./useSignInAttempt";
import { formatWhen } from "../ui/format";
import { Dialog } from "../ui/Dialog";
import { Button } from "../ui/Button";
import { ListStateView } from "../ui/ListStateView";
import { itemsOf, listState } from "../ui/listState";

const enc = encodeURIComponent;
const secretNote = "Stored encrypted and only ever sent to this server. Nobody — including teammates — can read it back.";

function hostOf(url: string): string {
  try {
    return new URL(url).host;
  } catch {
    return url;
  }
}

export function McpServers({ signIn }: { signIn: SignInControl }) {
  const servers = useConnectors();
  const catalog = useCatalog();
  const serversState = listState(servers);
  const canManage = catalog.data?.can_manage ?? itemsOf(serversState).some((s) => s.can_manage);
  return (
    <section className="cx-section" aria-label="MCP servers">
      <h2>MCP servers</h2>
      <p className="muted">Access and tool permissions stay under your control. Select a connection to manage them.</p>
      {canManage && <AddServerForm signIn={signIn} />}
      <ListStateView read={servers} state={serversState} what="Servers could not load." loadingWhat="your MCP servers" empty={null}>
        {(items) => (
        <ul className="cx-servers">
          {items.map((s) => (
            <ServerCard key={s.id} server={s} signIn={signIn} />
          ))}
        </ul>
        )}
      </ListStateView>
    </section>
  );
}

async function serverSignIn(server: McpServer, signIn: SignInControl): Promise<string | null> {
  const deps = signInDeps({
    ...serverPaths(server.id),
    isConnected: async () => {
      const r = await api.get<{ connectors?: McpServer[] }>("/connectors");
      return (r.connectors ?? []).some((c) => c.id === server.id && !!c.oauth_account);
    },
  });
  const outcome = await signIn.start({ key: `server-${server.id}`, label: `Finish signing in to ${server.name} in your browser…` }, "loopback", deps);
  if (outcome.ok || outcome.cancelled) return null;
  return signInErrorText(outcome.error, { name: server.name }, true);
}

function AddServerForm({ signIn }: { signIn: SignInControl }) {
  const queryClient = useQueryClient();
  const [name, setName] = useState("");
  const [url, setUrl] = useState("");
  const [authKind, setAuthKind] = useState<McpServer["auth_kind"]>("bearer");
  const [header, setHeader] = useState("X-Api-Key");
  const [secret, setSecret] = useState("");
  const [problem, setProblem] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [pendingSignIn, setPendingSignIn] = useState<McpServer | null>(null);

  const add = async () => {
    const p = serverFormProblem({ name, url, authKind, header });
    if (p) {
      setProblem(p);
      return;
    }
    setProblem(null);
    setBusy(true);
    try {
      let server = await api.post<McpServer>("/connectors", {
        name: name.trim(),
        url: url.trim(),
        auth_kind: authKind,
        auth_header: authKind === "header" ? header.trim() : null,
      });
      storeConnector(queryClient, server);
      if (authKind === "oauth2") {
        setPendingSignIn(server);
        if (isDesktopHost()) {
          const failure = await serverSignIn(server, signIn);
          if (failure) setProblem(failure);
          else setPendingSignIn(null);
        }
      } else if ((authKind === "bearer" || authKind === "header") && secret.trim()) {
        server = await api.post<McpServer>(`/connectors/${enc(server.id)}/secret`, { secret: secret.trim() });
        storeConnector(queryClient, server);
        server = await api.post<McpServer>(`/connectors/${enc(server.id)}/verify`);
        storeConnector(queryClient, server);
      }
      setName("");
      setUrl("");
      setSecret("");
    } catch (e) {
      setProblem(errorMessage(e, "Could not add the server."));
    } finally {
      setBusy(false);
    }
  };

  return (
    <form
      className="cx-form card"
      aria-label="Add a server"
      onSubmit={(e) => {
        e.preventDefault();
        void add();
      }}
    >
      <label className="field">
        <span>Server name</span>
        <input className="input" maxLength={120} value={name} onChange={(e) => setName(e.target.value)} />
      </label>
      <label className="field">
        <span>Address</span>
        <input className="input" value={url} onChange={(e) => setUrl(e.target.value)} placeholder="https://tools.example.com/mcp" />
      </label>
      <label className="field">
        <span>Sign-in</span>
        <select aria-label="Sign-in" value={authKind} onChange={(e) => setAuthKind(e.target.value as McpServer["auth_kind"])}>
          {(Object.keys(authKindLabels) as McpServer["auth_kind"][]).map((k) => (
            <option key={k} value={k}>
              {authKindLabels[k]}
            </option>
          ))}
        </select>
      </label>
      {authKind === "header" && (
        <label className="field">
          <span>Header name</span>
          <input className="input" maxLength={80} value={header} onChange={(e) => setHeader(e.target.value)} />
        </label>
      )}
      {(authKind === "bearer" || authKind === "header") && (
        <label className="field">
          <span>API key</span>
          <input className="input" type="password" autoComplete="off" value={secret} onChange={(e) => setSecret(e.target.value)} />
          <span className="muted">{secretNote}</span>
        </label>
      )}
      {problem && (
        <p className="cx-error" role="alert">
          {problem}
        </p>
      )}
      {pendingSignIn && (
        <div className="cx-row">
          {isDesktopHost() ? (
            <button
              type="button"
              className="btn small"
              onClick={async () => {
                const failure = await serverSignIn(pendingSignIn, signIn);
                setProblem(failure);
                if (!failure) setPendingSignIn(null);
              }}
            >
              Try again
            </button>
          ) : (
            <p className="muted">Sign in from the Quorval desktop app.</p>
          )}
          <Button variant="ghost" size="small" onClick={() => setPendingSignIn(null)}>
            Sign in later
          </Button>
        </div>
      )}
      <div className="cx-actions">
        <button type="submit" className="btn primary small" disabled={busy}>
          Add server
        </button>
      </div>
    </form>
  );
}

function ServerCard({ server: s, signIn }: { server: McpServer; signIn: SignInControl }) {
  const queryClient = useQueryClient();
  const [busy, setBusy] = useState(false);
  const [note, setNote] = useState<string | null>(null);
  const [confirm, setConfirm] = useState(false);
  const [editingSecret, setEditingSecret] = useState(false);
  const [secret, setSecret] = useState("");
  const pending = s.status === "pending" || !s.verified_at;
  const keyName = s.auth_kind === "header" ? s.auth_header || "X-Api-Key" : "API key";

  const act = async (fn: () => Promise<McpServer | void>, failure: string) => {
    setBusy(true);
    setNote(null);
    try {
      const next = await fn();
      if (next && typeof next === "object" && "id" in next) storeConnector(queryClient, next);
      else void queryClient.invalidateQueries({ queryKey: ["plavex-connectors"] });
    } catch (e) {
      setNote(errorMessage(e, failure));
    } finally {
      setBusy(false);
    }
  };

  return (
    <li className="cx-server card" aria-label={s.name}>
      <div className="cx-row spread">
        <strong>{s.name}</strong>
        <span className="cx-status">{serverStatusLabel(s.status)}</span>
      </div>
      <p className="muted">
        {hostOf(s.url)}
        {s.verified_at ? ` · verified ${formatWhen(s.verified_at, "moment")}` : ""}
      </p>
      {s.last_error && <p className="cx-error">{s.last_error}</p>}
      {s.auth_kind === "oauth2" && (
        <p>
          {s.oauth_account
            ? `Signed in as ${s.oauth_account}`
            : isDesktopHost()
              ? "Not signed in yet — the server cannot be used until an admin signs in."
              : "Sign in from the Quorval desktop app."}
          {s.can_manage && isDesktopHost() && (
            <button
              className="btn ghost small"
              disabled={busy || !!signIn.attempt}
              onClick={async () => {
                const failure = await serverSignIn(s, signIn);
                setNote(failure);
                void queryClient.invalidateQueries({ queryKey: ["plavex-connectors"] });
              }}
            >
              Sign in
            </button>
          )}
        </p>
      )}
      {(s.auth_kind === "bearer" || s.auth_kind === "header") && (
        <div className="cx-row">
          <span>{s.has_secret ? `${keyName} saved …${s.secret_hint ?? ""}` : `No ${keyName} saved — the server cannot be used until an admin adds it.`}</span>
          {s.can_manage && (
            <>
              <button className="btn ghost small" onClick={() => setEditingSecret((v) => !v)}>
                {s.has_secret ? "Replace" : "Add"}
              </button>
              {s.has_secret && (
                <button className="btn ghost small" disabled={busy} onClick={() => void act(() => api.delete(`/connectors/${enc(s.id)}/secret`), "Could not remove the key.")}>
                  {`Remove ${keyName}`}
                </button>
              )}
            </>
          )}
        </div>
      )}
      {editingSecret && (
        <div className="cx-row">
          <input className="input" type="password" aria-label={keyName} autoComplete="off" value={secret} onChange={(e) => setSecret(e.target.value)} />
          <button
            className="btn small"
            disabled={busy || !secret.trim()}
            onClick={() =>
              void act(async () => {
                await api.post(`/connectors/${enc(s.id)}/secret`, { secret: secret.trim() });
                setSecret("");
                setEditingSecret(false);
                return api.post<McpServer>(`/connectors/${enc(s.id)}/verify`);
              }, "Could not save the key.")
            }
          >
            Save
          </button>
          <span className="muted">{secretNote}</span>
        </div>
      )}
      {s.can_manage && (
        <div className="cx-actions left">
          <button className="btn small" disabled={busy} onClick={() => void act(() => api.post<McpServer>(`/connectors/${enc(s.id)}/verify`), "Could not verify the server.")}>
            Verify
          </button>
          {!pending && (
            <button
              className="btn small"
              disabled={busy}
              onClick={() =>
                void act(() => api.patch<McpServer>(`/connectors/${enc(s.id)}`, { enabled: s.status === "disabled" }), "Could not change the server.")
              }
            >
              {s.status === "disabled" ? "Turn on" : "Turn off"}
            </button>
          )}
          <button className="btn small danger" disabled={busy} onClick={() => setConfirm(true)}>
            Remove server
          </button>
        </div>
      )}
      {confirm && (
        <Dialog alert modal={false} label={`Remove ${s.name}?`} onClose={() => setConfirm(false)} className="cx-group">
          <p>{`Remove ${s.name}? Teammates lose its tools straight away and its secret is deleted.`}</p>
          <div className="cx-actions left">
            <button className="btn small secondary" onClick={() => setConfirm(false)}>
              Cancel
            </button>
            <button
              className="btn small danger"
              onClick={() =>
                void act(async () => {
                  await api.delete(`/connectors/${enc(s.id)}`);
                  queryClient.setQueryData<McpServer[]>(["plavex-connectors"], (l) => (l ?? []).filter((x) => x.id !== s.id));
                }, "Could not remove the server.")
              }
            >
              Remove
            </button>
          </div>
        </Dialog>
      )}
      {note && (
        <p className="cx-error" role="alert">
          {note}
        </p>
      )}
      {pending ? <p className="muted">Verify the server to see its tools.</p> : <ServerTools server={s} />}
    </li>
  );
}

function ServerTools({ server }: { server: McpServer }) {
  const queryClient = useQueryClient();
  const tools = server.tools ?? [];
  const [chosen, setChosen] = useState<Record<string, ToolClass>>({});
  const [busy, setBusy] = useState(false);
  const [note, setNote] = useState<{ ok: boolean; text: string } | null>(null);
  const changes = toolPolicyChanges(tools, chosen);
  const unsettled = unsettledToolsText(tools);
  if (tools.length === 0) return null;
  const save = async () => {
    setBusy(true);
    setNote(null);
    try {
      const next = await api.put<McpServer>(`/connectors/${enc(server.id)}/tool-policies`, { policies: changes });
      setChosen({});
      if (next && typeof next === "object" && "id" in next) storeConnector(queryClient, next);
      else void queryClient.invalidateQueries({ queryKey: ["plavex-connectors"] });
      setNote({ ok: true, text: "Saved." });
    } catch (e) {
      setNote({ ok: false, text: errorMessage(e, "Could not save the tool settings.") });
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="cx-tools">
      <h3>Tools</h3>
      {server.can_manage && <p className="muted">Reads run without asking; everything else asks you first. What a tool returns is treated as outside content.</p>}
      {unsettled && <p className="cx-warn">{unsettled}</p>}
      <ul>
        {tools.map((t) => (
          <li key={t.name} className="cx-tool">
            <div>
              <strong>{t.title || t.name}</strong>
              {t.changed ? <span className="cx-warn"> Changed by the server</span> : t.class === null ? <span className="muted"> Not classed yet</span> : null}
              {t.description && <p className="muted">{t.description}</p>}
              {t.suggested_class === "read" && <p className="muted">The server says it only reads data.</p>}
            </div>
            {server.can_manage ? (
              <select
                aria-label={`What ${t.title || t.name} does`}
                value={chosen[t.name] ?? t.class ?? t.suggested_class ?? t.effective_class ?? "write"}
                onChange={(e) => setChosen((c) => ({ ...c, [t.name]: e.target.value as ToolClass }))}
              >
                {(Object.keys(toolClassLabels) as ToolClass[]).map((k) => (
                  <option key={k} value={k}>
                    {toolClassLabels[k]}
                  </option>
                ))}
              </select>
            ) : (
              <span className="muted">{toolClassLabels[(t.effective_class ?? t.class ?? "write") as ToolClass]}</span>
            )}
          </li>
        ))}
      </ul>
      {server.can_manage && (
        <button className="btn small primary" disabled={busy || Object.keys(changes).length === 0} onClick={() => void save()}>
          Save tool settings
        </button>
      )}
      {note && <p className={note.ok ? "cx-ok" : "cx-error"}>{note.text}</p>}
    </div>
  );
}
