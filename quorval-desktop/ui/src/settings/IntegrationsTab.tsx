import { useCallback, useEffect, useRef, useState } from "react";
import { statusLabel } from "../ui/labels";
import { api } from "../api/client";
import { errorMessage } from "../api/errors";
import { LoadError } from "../ui/LoadError";
import { teamFeatures } from "../state/stores";
import { ServiceBrowserView } from "../liveView";
import { platform } from "../platform/platform";
import { useSessionStore } from "../state/sessionStore";
import {
  sourceLink,
  accessLine,
  apiSavedHint,
  connectBody,
  desktopVendors,
  directApiAllowed,
  ingestLine,
  methodInForce,
  type IngestEntry,
  type Integration,
  type Method,
} from "./integrationRules";
import { shortDate } from "./rules";

interface KnowledgeItem {
  id: string;
  title: string;
  kind: string;
  status?: string | null;
  source_url?: string | null;
  success_count?: number | null;
}

interface ListReply {
  integrations?: Integration[];
  vendors?: Record<string, string>;
  api_keys_supported?: boolean;
}

const fallback = "Something went wrong";

function SecretInput({ value, onChange, disabled, label }: { value: string; onChange(v: string): void; disabled?: boolean; label: string }) {
  const [shown, setShown] = useState(false);
  return (
    <div className="input-with-action">
      <input
        aria-label={label}
        type={shown ? "text" : "password"}
        value={value}
        autoComplete="off"
        disabled={disabled}
        placeholder={disabled ? "Unavailable on this server" : undefined}
        onChange={(e) => onChange(e.target.value)}
      />
      <button type="button" className="input-action" disabled={disabled} onClick={() => setShown(!shown)}>
        {shown ? "Hide" : "Show"}
      </button>
    </div>
  );
}

function IntegrationRow({
  integration,
  open,
  enabled,
  keysSupported,
  onToggle,
  onChanged,
  onReload,
}: {
  integration: Integration;
  open: boolean;
  enabled: boolean;
  keysSupported: boolean;
  onToggle(): void;
  onChanged(i: Integration): void;
  onReload(): void;
}) {
  const i = integration;
  const [fhir, setFhir] = useState(i.fhir_base_url ?? "");
  const [key, setKey] = useState("");
  const [replacing, setReplacing] = useState(false);
  const [appUrl, setAppUrl] = useState(i.base_url ?? "");
  const [knowledge, setKnowledge] = useState<KnowledgeItem[] | null>(null);
  const [ingestUrl, setIngestUrl] = useState("");
  const [ingestReport, setIngestReport] = useState<string[]>([]);
  const [manual, setManual] = useState({ kind: "article", title: "", body: "", source_url: "" });
  const [signIn, setSignIn] = useState<string | null>(null);
  const [confirmRemove, setConfirmRemove] = useState(false);
  const [note, setNote] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const openTurn = useRef(0);

  useEffect(() => {
    if (!open) return;
    // Each opening starts from the integration as saved and drops answers meant for an earlier opening.
    const turn = ++openTurn.current;
    setFhir(i.fhir_base_url ?? "");
    setKey("");
    setReplacing(false);
    setAppUrl(i.base_url ?? "");
    setKnowledge(null);
    setNote(null);
    setError(null);
    api
      .get<{ items?: KnowledgeItem[] }>(`/integrations/${encodeURIComponent(i.id)}/knowledge`)
      .then((r) => turn === openTurn.current && setKnowledge(r.items ?? []))
      .catch((e) => turn === openTurn.current && (setKnowledge([]), setError(errorMessage(e, fallback))));
    return () => {
      openTurn.current += 1;
    };
    // Reset only when the row opens, not on every refresh of the integration.
  }, [open, i.id]);

  const run = async (body: () => Promise<void>, fb = fallback) => {
    setBusy(true);
    setError(null);
    setNote(null);
    try {
      await body();
    } catch (e) {
      setError(errorMessage(e, fb));
    } finally {
      setBusy(false);
    }
  };

  const saveApi = (apiKey?: string | null) =>
    run(async () => {
      const body: Record<string, unknown> = { fhir_base_url: fhir.trim() || null };
      if (apiKey !== undefined) body.api_key = apiKey;
      else if (key) body.api_key = key;
      const reply = await api.put<{ integration: Integration }>(`/integrations/${encodeURIComponent(i.id)}/api-connection`, body);
      setKey("");
      setReplacing(false);
      onChanged(reply.integration);
      setNote(apiSavedHint(reply.integration));
    });

  const handBack = (sessionId: string) =>
    run(async () => {
      try {
        await api.post(`/harness/sessions/${encodeURIComponent(sessionId)}/browser/takeover`, { active: false });
      } finally {
        setSignIn(null);
        onReload();
      }
    });

  return (
    <li className="settings-integration-row card">
      <div className="row spread">
        <button className="link-button settings-integration-head" aria-expanded={open} onClick={onToggle}>
          <strong>{i.label}</strong> <span className="muted">{"#" + i.mention_slug}</span>
          <span className="muted small">{` ${i.vendor_label ?? i.vendor} · ${statusLabel(i.status)}`}</span>
        </button>
        {enabled &&
          (confirmRemove ? (
            <div className="row">
              <span className="muted small">Deletes its knowledge too</span>
              <button
                className="btn danger small"
                disabled={busy}
                onClick={() =>
                  void run(async () => {
                    await api.delete(`/integrations/${encodeURIComponent(i.id)}`);
                    onReload();
                  })
                }
              >
                Confirm removal
              </button>
              <button className="btn ghost small" onClick={() => setConfirmRemove(false)}>
                Cancel
              </button>
            </div>
          ) : (
            <button className="btn ghost small" onClick={() => setConfirmRemove(true)}>
              Remove
            </button>
          ))}
      </div>
      <span className="muted small">{accessLine(i)}</span>
      {open && (
        <div className="stack settings-integration-body">
          {i.vendor !== "oryx" && (
            <div className="stack tight">
              <strong>Direct API access</strong>
              <span className="muted small">{i.api_connected ? "Connected" : "Not connected — Quorval uses screen control for this app"}</span>
              <p className="muted small">
                {`Generate an API key inside ${i.vendor_label ?? i.vendor} and paste it here. The key is stored encrypted, is never shown again, and scopes Quorval to your clinic's records only.`}
              </p>
              <label className="field">
                <span>FHIR base URL</span>
                <input value={fhir} disabled={!enabled} onChange={(e) => setFhir(e.target.value)} />
              </label>
              <div className="field">
                <span>API key</span>
                {i.has_api_key && !replacing && !key ? (
                  <div className="row">
                    <code>{i.api_key_hint || "••••••••"}</code>
                    <button className="btn ghost small" disabled={!enabled} onClick={() => setReplacing(true)}>
                      Replace
                    </button>
                    <button className="btn ghost small" disabled={!enabled || busy} onClick={() => void saveApi(null)}>
                      Revoke
                    </button>
                  </div>
                ) : (
                  <SecretInput label="API key" value={key} onChange={setKey} disabled={!enabled || !keysSupported} />
                )}
              </div>
              {i.api_key_set_at && <span className="muted small">{"Key saved " + (shortDate(i.api_key_set_at) ?? "")}</span>}
              <div>
                <button className="btn secondary small" disabled={!enabled || busy} onClick={() => void saveApi()}>
                  Save API connection
                </button>
              </div>
            </div>
          )}
          <div className="stack tight">
            <strong>Fallback · screen control</strong>
            {i.access !== "desktop" && (
              <>
                <label className="field">
                  <span>Application URL</span>
                  <input value={appUrl} disabled={!enabled} onChange={(e) => setAppUrl(e.target.value)} />
                </label>
                <div>
                  <button
                    className="btn secondary small"
                    disabled={!enabled || busy}
                    onClick={() =>
                      void run(async () => {
                        const reply = await api.patch<{ integration: Integration }>(`/integrations/${encodeURIComponent(i.id)}`, {
                          app_url: appUrl.trim() || null,
                        });
                        onChanged(reply.integration);
                      })
                    }
                  >
                    Save
                  </button>
                </div>
              </>
            )}
            <strong>App sign-in</strong>
            {signIn ? (
              <div className="notice stack tight">
                <span>Sign in in the browser Quorval opened for this app.</span>
                <ServiceBrowserView sessionId={signIn} standalone label={`${i.label} sign-in`} />
                <div className="row">
                  <button className="btn primary small" disabled={busy} onClick={() => void handBack(signIn)}>
                    Done — I've signed in
                  </button>
                  <button className="btn ghost small" disabled={busy} onClick={() => void handBack(signIn)}>
                    Cancel
                  </button>
                </div>
              </div>
            ) : i.has_saved_login ? (
              <div className="row">
                <span className="muted small">Signed in — this login is reused for tasks</span>
                <button
                  className="btn ghost small"
                  disabled={!enabled || busy}
                  onClick={() =>
                    void run(async () => {
                      const reply = await api.delete<{ has_saved_login?: boolean }>(`/integrations/${encodeURIComponent(i.id)}/login`);
                      onChanged({ ...i, has_saved_login: reply?.has_saved_login === true });
                    })
                  }
                >
                  Sign out
                </button>
              </div>
            ) : (
              <div>
                <button
                  className="btn secondary small"
                  disabled={!enabled || busy}
                  onClick={() =>
                    void run(async () => {
                      const reply = await api.post<{ session_id: string }>(`/integrations/${encodeURIComponent(i.id)}/login`);
                      setSignIn(reply.session_id);
                    })
                  }
                >
                  Sign in…
                </button>
              </div>
            )}
            <p className="muted small">
              You sign in once here — Quorval reuses this login for its tasks and only hands the browser back to you when the app signs you out.
            </p>
          </div>
          <div className="stack tight">
            <strong>Knowledge</strong>
            {knowledge === null ? (
              <p className="muted">Loading knowledge…</p>
            ) : knowledge.length === 0 ? (
              <p className="muted">No knowledge saved for this application yet — ingest a help article below or add one manually.</p>
            ) : (
              <ul className="plain-list">
                {knowledge.map((k) => (
                  <li key={k.id} className="row spread">
                    <span>
                      {k.title} <span className="muted small">{k.kind.replace(/_/g, " ")}</span>{" "}
                      <span className="badge">{statusLabel(k.status)}</span>{" "}
                      <SourceLink url={k.source_url} />
                      {(k.success_count ?? 0) > 0 && <span className="muted small">{` used ${k.success_count}×`}</span>}
                    </span>
                    <button
                      className="btn ghost small"
                      aria-label="Delete knowledge item"
                      disabled={!enabled || busy}
                      onClick={() =>
                        void run(async () => {
                          await api.delete(`/integrations/knowledge/${encodeURIComponent(k.id)}`);
                          setKnowledge((all) => (all ?? []).filter((x) => x.id !== k.id));
                        })
                      }
                    >
                      ×
                    </button>
                  </li>
                ))}
              </ul>
            )}
            <div className="row">
              <input aria-label="Add from URL" placeholder="Add from URL" value={ingestUrl} onChange={(e) => setIngestUrl(e.target.value)} />
              <button
                className="btn secondary small"
                disabled={!enabled || busy || !ingestUrl.trim()}
                onClick={() =>
                  void run(async () => {
                    const reply = await api.post<{ items?: KnowledgeItem[]; report?: IngestEntry[] }>(
                      `/integrations/${encodeURIComponent(i.id)}/knowledge/ingest-url`,
                      { url: ingestUrl.trim() },
                    );
                    setKnowledge((all) => [...(all ?? []), ...(reply.items ?? [])]);
                    const report = reply.report ?? [];
                    const index = report.find((r) => r.index && r.ok !== false);
                    setIngestReport([
                      ...(index ? [`Index page — ${index.found ?? 0} articles found` + (index.note ? ` · ${index.note}` : "")] : []),
                      ...report.filter((r) => r.ok === false).map((r) => `${r.url} — ${r.error || "Fetch failed"}`),
                    ]);
                    setIngestUrl("");
                  }, "Could not fetch that URL")
                }
              >
                Ingest
              </button>
            </div>
            {ingestReport.map((line, n) => (
              <span key={n} className="muted small">
                {line}
              </span>
            ))}
            <details>
              <summary>Add manually</summary>
              <div className="stack tight">
                <select aria-label="Kind" value={manual.kind} onChange={(e) => setManual({ ...manual, kind: e.target.value })}>
                  {["article", "clinic_note", "recipe"].map((k) => (
                    <option key={k} value={k}>
                      {k.replace(/_/g, " ")}
                    </option>
                  ))}
                </select>
                <input aria-label="Title" placeholder="Title" maxLength={200} value={manual.title} onChange={(e) => setManual({ ...manual, title: e.target.value })} />
                <textarea aria-label="Body" placeholder="Body" value={manual.body} onChange={(e) => setManual({ ...manual, body: e.target.value })} />
                <input
                  aria-label="Source URL (optional)"
                  placeholder="Source URL (optional)"
                  value={manual.source_url}
                  onChange={(e) => setManual({ ...manual, source_url: e.target.value })}
                />
                <div>
                  <button
                    className="btn secondary small"
                    disabled={!enabled || busy || !manual.title.trim() || !manual.body.trim()}
                    onClick={() =>
                      void run(async () => {
                        const body: Record<string, unknown> = { kind: manual.kind, title: manual.title.trim(), body: manual.body.trim() };
                        if (manual.source_url.trim()) body.source_url = manual.source_url.trim();
                        const reply = await api.post<{ item: KnowledgeItem }>(`/integrations/${encodeURIComponent(i.id)}/knowledge`, body);
                        setKnowledge((all) => [...(all ?? []), reply.item]);
                        setManual({ kind: manual.kind, title: "", body: "", source_url: "" });
                      })
                    }
                  >
                    Add
                  </button>
                </div>
              </div>
            </details>
          </div>
          {note && <p className="notice">{note}</p>}
        </div>
      )}
      {error && <p className="error-box">{error}</p>}
    </li>
  );
}

export function IntegrationsTab() {
  const user = useSessionStore((s) => s.user);
  const enabled = teamFeatures(user).isEnabled("integrations");
  const [list, setList] = useState<ListReply | null>(null);
  // The failed read itself (said with its reason, with Retry); null once the list has been read.
  const [loadError, setLoadError] = useState<{ error: unknown } | null>(null);
  const [vendor, setVendor] = useState("");
  const [label, setLabel] = useState("");
  const [method, setMethod] = useState<Method>("api");
  const [fhir, setFhir] = useState("");
  const [key, setKey] = useState("");
  const [appUrl, setAppUrl] = useState("");
  const [knowledgeUrls, setKnowledgeUrls] = useState("");
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState<string | null>(null);
  const [ingested, setIngested] = useState<IngestEntry[]>([]);
  const [openId, setOpenId] = useState<string | null>(null);

  const load = useCallback(async () => {
    try {
      const reply = await api.get<ListReply>("/integrations");
      setList(reply);
      setLoadError(null);
      const vendors = Object.keys(reply.vendors ?? {});
      setVendor((v) => (vendors.includes(v) ? v : (vendors[0] ?? "")));
    } catch (e) {
      setLoadError({ error: e });
    }
  }, []);

  useEffect(() => {
    void load();
  }, [load]);

  const keysSupported = list?.api_keys_supported !== false;
  const inForce = methodInForce(vendor, method);
  const desktop = desktopVendors.has(vendor);

  const connect = async () => {
    setBusy(true);
    setMessage(null);
    try {
      const reply = await api.post<{ integration: Integration; ingested?: IngestEntry[] }>(
        "/integrations",
        connectBody(vendor, label, inForce === "screen" ? appUrl : "", inForce === "screen" ? knowledgeUrls : ""),
      );
      if (inForce === "api" && (fhir.trim() || key)) {
        const body: Record<string, unknown> = { fhir_base_url: fhir.trim() || null };
        if (key) body.api_key = key;
        try {
          await api.put(`/integrations/${encodeURIComponent(reply.integration.id)}/api-connection`, body);
        } catch (e) {
          setMessage(`Connected, but the API details were not saved: ${errorMessage(e, "unknown error")}. Open the application below to add them.`);
        }
      }
      setLabel("");
      setFhir("");
      setKey("");
      setAppUrl("");
      setKnowledgeUrls("");
      setIngested(reply.ingested ?? []);
      await load();
    } catch (e) {
      setMessage(errorMessage(e, fallback));
    } finally {
      setBusy(false);
    }
  };

  const connectedFirst = (list?.integrations ?? []).length > 0;
  const connected = list && (
    <section className="stack settings-section">
      <h3 className="section-title">Connected applications</h3>
      <p className="muted small">Click an application to curate the knowledge the AI operator relies on</p>
      {(list.integrations ?? []).length === 0 ? (
        <p className="muted">No applications connected yet — pick one above to get started.</p>
      ) : (
        <ul className="plain-list">
          {(list.integrations ?? []).map((i) => (
            <IntegrationRow
              key={i.id}
              integration={i}
              open={openId === i.id}
              enabled={enabled}
              keysSupported={keysSupported}
              onToggle={() => setOpenId((o) => (o === i.id ? null : i.id))}
              onChanged={(next) =>
                setList((l) => (l ? { ...l, integrations: (l.integrations ?? []).map((x) => (x.id === next.id ? next : x)) } : l))
              }
              onReload={() => void load()}
            />
          ))}
        </ul>
      )}
    </section>
  );

  return (
    <div className="stack">
      {loadError && <LoadError what="The integrations could not be loaded." error={loadError.error} onRetry={() => void load()} />}
      {!enabled && (
        <p className="notice">
          The clinic owner has turned Integrations off for team members. You can see what is connected, but not connect, sign in to, reconfigure
          or disconnect anything.
        </p>
      )}
      {/* What is connected comes first; with nothing connected yet, the form leads and the empty list points up to it. */}
      {connectedFirst && connected}
      {list && (
        <section className="stack settings-section">
          <h3 className="section-title">Connect an application</h3>
          <p className="muted small">Link an EHR or companion app so Quorval can mention and operate it</p>
          <div className="form-grid">
            <label className="field">
              <span>Application</span>
              <select aria-label="Application" value={vendor} onChange={(e) => setVendor(e.target.value)}>
                {Object.entries(list.vendors ?? {}).map(([id, name]) => (
                  <option key={id} value={id}>
                    {name}
                  </option>
                ))}
              </select>
            </label>
            <label className="field">
              <span>Label (optional)</span>
              <input maxLength={120} value={label} onChange={(e) => setLabel(e.target.value)} />
            </label>
          </div>
          <fieldset className="stack tight settings-method-choice">
            <legend>How should Quorval work this application?</legend>
            <label className="row">
              <input
                type="radio"
                name="method"
                style={{ width: "auto" }}
                checked={inForce === "api"}
                disabled={!directApiAllowed(vendor)}
                onChange={() => setMethod("api")}
              />
              <span>
                Direct API <span className="badge">Recommended</span>
                <span className="muted small settings-block">
                  {vendor === "oryx"
                    ? "Oryx browser sign-in is available. A direct API connector has not been implemented."
                    : desktop
                      ? "This application uses desktop screen control."
                      : "Reads the record straight from the EHR. Faster, more reliable, and never touches the screen."}
                </span>
              </span>
            </label>
            <label className="row">
              <input type="radio" name="method" style={{ width: "auto" }} checked={inForce === "screen"} onChange={() => setMethod("screen")} />
              <span>
                Screen control
                <span className="muted small settings-block">
                  Quorval operates the application’s interface. Available tasks depend on the application and its controls.
                </span>
              </span>
            </label>
          </fieldset>
          {inForce === "api" ? (
            <div className="stack tight">
              <label className="field">
                <span>FHIR base URL</span>
                <input value={fhir} onChange={(e) => setFhir(e.target.value)} />
              </label>
              <div className="field">
                <span>API key</span>
                <SecretInput label="API key" value={key} onChange={setKey} disabled={!keysSupported} />
              </div>
              <p className="muted small">
                Generate this inside your EHR — in Quorval EHR it is Settings → Quorval KIV → Generate key. Stored encrypted and never shown again.
                The key carries your own access, so Quorval sees exactly the patients you see.
              </p>
              {!keysSupported && (
                <p className="notice">
                  This server cannot store credentials securely yet — ask your administrator to configure credential encryption, or use screen
                  control for now.
                </p>
              )}
            </div>
          ) : (
            <div className="stack tight">
              {desktop ? (
                <p className="muted">Desktop application — Quorval drives it on your machine, so there is no URL to enter.</p>
              ) : (
                <label className="field">
                  <span>Application URL</span>
                  <input value={appUrl} onChange={(e) => setAppUrl(e.target.value)} />
                  <span className="muted small">The address the AI operator opens when working in this application.</span>
                </label>
              )}
              <label className="field">
                <span>Knowledge base URLs (optional, one per line)</span>
                <textarea value={knowledgeUrls} onChange={(e) => setKnowledgeUrls(e.target.value)} />
                <span className="muted small">
                  Help articles at these URLs are fetched and saved as searchable knowledge the AI operator uses when driving this application. An
                  index or table-of-contents URL works too — its linked articles are ingested automatically.
                </span>
              </label>
            </div>
          )}
          <div>
            <button className="btn primary small" disabled={!enabled || busy || !vendor} onClick={() => void connect()}>
              Connect
            </button>
          </div>
          {message && <p className="error-box">{message}</p>}
          {ingested.length > 0 && (
            <div className="notice stack tight">
              <div className="row spread">
                <strong>Knowledge ingest results</strong>
                <button className="btn ghost small" aria-label="Dismiss ingest results" onClick={() => setIngested([])}>
                  ×
                </button>
              </div>
              {ingested.map((e, n) => (
                <span key={n} className="small">
                  <span className="muted">{e.url}</span> {ingestLine(e)}
                </span>
              ))}
            </div>
          )}
        </section>
      )}
      {!connectedFirst && connected}
    </div>
  );
}

/** A knowledge source opens in the browser through the program's opener; anything but a web address is only named. */
function SourceLink({ url }: { url?: string | null }) {
  const link = sourceLink(url);
  if (!link) return null;
  return (
    <button type="button" className="link-button muted small" onClick={() => void platform().openExternal(link.href).catch(() => undefined)}>
      {link.host}
    </button>
  );
}
