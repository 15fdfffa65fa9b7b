import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { Link } from "react-router";
import { api } from "../api/client";
import { errorMessage, isDenied } from "../api/errors";
import { retryUnlessDenied } from "../api/queryClient";
import { invokeCommand, isDesktopHost } from "../platform/desktop";
import { appConfig } from "../api/config";
import { channelsQueryKey, useExtensionStatus } from "./connectorApi";
import { attentionLine, credentialProblem, type ChannelField } from "./connectorRules";
import { DeliveryLog } from "./DeliveryLog";
import { Dialog } from "../ui/Dialog";
import { ReadError } from "../ui/LoadError";
import { ListStateView } from "../ui/ListStateView";
import { countOf, itemsOf, listState } from "../ui/listState";
import { plural } from "../ui/format";

const enc = encodeURIComponent;

interface Integration {
  id: string;
  label: string;
  mention_slug: string;
  vendor: string;
  vendor_label?: string | null;
  access?: string | null;
}

interface Channel {
  id: string;
  kind: string;
  label: string;
  status: string;
  workspace?: { name?: string } | null;
  webhook_path?: string | null;
  has_credentials?: boolean;
  secret_hint?: string | null;
  last_error?: string | null;
  me?: { linked?: boolean } | null;
  links?: { user_id: string; name: string }[];
  settings?: Record<string, string>;
  attention?: { quarantined?: number; failed_today?: number } | null;
}

interface ChannelsReply {
  providers?: { kind: string; label: string; fields?: ChannelField[] }[];
  channels?: Channel[];
  can_manage?: boolean;
}

const setupLines: Record<string, string> = {
  slack:
    "Create a Slack app with the bot scopes chat:write and im:history, subscribe it to the message.im event, install it, then paste the Request URL shown into Event Subscriptions.",
  teams:
    "Register a single-tenant Azure Bot in the Microsoft Entra tenant, turn on its Microsoft Teams channel, then paste the messaging endpoint shown into the bot's configuration.",
};

export function WorkspaceSignIns() {
  const integrations = useQuery({
    queryKey: ["integrations"],
    queryFn: async () => (await api.get<{ integrations?: Integration[] }>("/integrations")).integrations ?? [],
    retry: retryUnlessDenied,
  });
  const logins = useQuery({
    queryKey: ["site-logins"],
    queryFn: async () => {
      const r = await api.get<{ logins?: unknown[] } | unknown[]>("/site-logins");
      return Array.isArray(r) ? r : Array.isArray(r?.logins) ? r.logins : [];
    },
    retry: retryUnlessDenied,
  });
  const skills = useQuery({
    queryKey: ["plavex-skills"],
    queryFn: async () =>
      (await api.get<{ skills?: { id: string; name: string; ready?: boolean; version?: string | number; package?: { manifest?: { publisher?: string; version?: string } }; publisher_verified?: boolean }[] }>(
        "/harness/plavex-skills",
      )).skills ?? [],
    retry: retryUnlessDenied,
  });
  const channels = useQuery({
    queryKey: channelsQueryKey,
    queryFn: () => api.get<ChannelsReply>("/channels"),
    retry: retryUnlessDenied,
  });
  const packages = itemsOf(listState(skills)).filter((s) => s.package);
  const count = countOf(listState(logins));

  return (
    <>
      <section className="cx-section" aria-label="Clinical systems">
        <h2>Clinical systems</h2>
        <ListStateView
          read={integrations}
          state={listState(integrations)}
          what="Your clinical systems could not be loaded."
          loadingWhat="your clinical systems"
          empty={<p className="muted">No clinical systems connected.</p>}
        >
          {(items) => (
          <ul>
            {items.map((i) => (
              <li key={i.id}>
                {`${i.vendor_label || i.vendor} · ${i.label} #${i.mention_slug}${i.access === "desktop" ? " · on this computer" : ""}`}
              </li>
            ))}
          </ul>
          )}
        </ListStateView>
        <Link to="/settings?tab=integrations">Manage in Settings</Link>
      </section>
      <section className="cx-section" aria-label="Sign-ins">
        <h2>Sign-ins</h2>
        <div className="cx-row spread">
          <div>
            <strong>Website sign-ins</strong>
            {count !== null ? (
              <p className="muted">{`${plural(count, "saved sign-in")} — never shown to a teammate`}</p>
            ) : logins.isError ? (
              <ReadError read={logins} what="Your saved sign-ins could not be counted." inline />
            ) : (
              <p className="muted">Loading your saved sign-ins…</p>
            )}
          </div>
          <Link to="/settings?tab=logins">Site logins</Link>
        </div>
        <ChromeRow />
      </section>
      {skills.isError && !skills.data && <ReadError read={skills} what="Your skill packages could not be loaded." />}
      {packages.length > 0 && (
        <section className="cx-section" aria-label="Skill packages">
          <h2>Skill packages</h2>
          <ul>
            {packages.map((p) => (
              <li key={p.id}>
                {[p.name, p.package?.manifest?.publisher, p.package?.manifest?.version ? `v${p.package.manifest.version}` : null, p.ready === false ? "Needs setup" : "Ready", p.publisher_verified ? "Verified publisher" : null]
                  .filter(Boolean)
                  .join(" · ")}
              </li>
            ))}
          </ul>
        </section>
      )}
      {channels.isSuccess && <Messaging reply={channels.data} />}
      {channels.isError && !channels.data && !isDenied(channels.error) && <ReadError read={channels} what="Your messaging channels could not be loaded." />}
    </>
  );
}

function ChromeRow() {
  const status = useExtensionStatus();
  const [note, setNote] = useState<string | null>(null);
  const s = status.data;
  const open = async () => {
    setNote(null);
    if (!isDesktopHost()) {
      setNote("Open the Quorval desktop app to manage the websites Chrome may use.");
      return;
    }
    try {
      await invokeCommand("chrome_extension_open_settings");
    } catch {
      setNote("Could not open the extension.");
    }
  };
  return (
    <div className="cx-row spread" aria-label="Chrome">
      <div>
        <strong>Chrome</strong> <span className="cx-status">{s?.available ? "Ready" : "Not set up"}</span>
        {s?.message && <p className="muted">{s.message}</p>}
      </div>
      <button className="btn small" onClick={() => void open()}>
        Choose websites
      </button>
      {note && (
        <p className="cx-error" role="alert">
          {note}
        </p>
      )}
    </div>
  );
}

function Messaging({ reply }: { reply: ChannelsReply }) {
  const providers = reply.providers ?? [];
  if (providers.length === 0) return null;
  return (
    <section className="cx-section" aria-label="Messaging">
      <h2>Messaging</h2>
      {providers.map((p) => (
        <ProviderRow
          key={p.kind}
          provider={p}
          channel={(reply.channels ?? []).find((c) => c.kind === p.kind)}
          canManage={!!reply.can_manage}
        />
      ))}
    </section>
  );
}

function ProviderRow({
  provider,
  channel,
  canManage,
}: {
  provider: { kind: string; label: string; fields?: ChannelField[] };
  channel: Channel | undefined;
  canManage: boolean;
}) {
  const queryClient = useQueryClient();
  const [form, setForm] = useState(false);
  const [values, setValues] = useState<Record<string, string>>({});
  const [busy, setBusy] = useState(false);
  const [note, setNote] = useState<{ ok: boolean; text: string } | null>(null);
  const [confirm, setConfirm] = useState(false);
  const label = provider.label;
  const fields = provider.fields ?? [];
  const refresh = () => queryClient.invalidateQueries({ queryKey: channelsQueryKey });

  // Only a sentence of our own is shown on success: a call's reply (the channel a check or a
  // switch answers with) is data, never something to put on screen.
  const act = async (fn: () => Promise<unknown>, failure: string) => {
    setBusy(true);
    setNote(null);
    try {
      const text = await fn();
      if (typeof text === "string" && text) setNote({ ok: true, text });
      await refresh();
    } catch (e) {
      setNote({ ok: false, text: errorMessage(e, failure) });
      // A step may have gone through before the failure (a connect makes the channel first): read
      // again, so the next attempt saves into that channel rather than making a second one.
      await refresh().catch(() => undefined);
    } finally {
      setBusy(false);
    }
  };

  const submit = () => {
    const effective: Record<string, string> = {};
    for (const f of fields) effective[f.key] = values[f.key] ?? (f.secret ? "" : (channel?.settings?.[f.key] ?? ""));
    const problem = credentialProblem(provider.kind, fields, effective, !!channel?.has_credentials);
    if (problem) {
      setNote({ ok: false, text: problem });
      return;
    }
    const credentials: Record<string, string> = {};
    for (const f of fields) {
      const v = (effective[f.key] ?? "").trim();
      if (v) credentials[f.key] = v;
    }
    void act(async () => {
      const ch = channel ?? (await api.post<Channel>("/channels", { kind: provider.kind }));
      await api.post(`/channels/${enc(ch.id)}/credentials`, { credentials });
      await api.post(`/channels/${enc(ch.id)}/verify`);
      setForm(false);
      setValues({});
    }, `Could not connect ${label}.`);
  };

  const webhookLabel = provider.kind === "slack" ? "Request URL (Event Subscriptions)" : "Messaging endpoint";
  const webhook = channel?.webhook_path ? appConfig.apiBaseUrl + (channel.webhook_path.startsWith("/") ? "" : "/") + channel.webhook_path : null;
  const attention = attentionLine(channel?.attention?.quarantined ?? 0, channel?.attention?.failed_today ?? 0);

  return (
    <div className="cx-provider card" aria-label={label}>
      <div className="cx-row spread">
        <strong>{label}</strong>
        <span className="cx-status">{channel ? channel.status : "Not connected"}</span>
      </div>
      {channel ? (
        <>
          {channel.workspace?.name && <p>{channel.workspace.name}</p>}
          {attention && <p className="cx-warn">{attention}</p>}
          {(channel.links ?? []).length > 0 && (
            <ul>
              {channel.links!.map((l) => (
                <li key={l.user_id}>
                  {l.name}
                  {canManage && (
                    <button
                      className="btn ghost small"
                      disabled={busy}
                      onClick={() => void act(() => api.delete(`/channels/${enc(channel.id)}/links/${enc(l.user_id)}`), "Could not unlink them.")}
                    >
                      Unlink
                    </button>
                  )}
                </li>
              ))}
            </ul>
          )}
          {channel.me?.linked && (
            <div className="cx-row">
              <span className="muted">{`Your account is linked in ${label}.`}</span>
              <button
                className="btn ghost small"
                disabled={busy}
                onClick={() => void act(() => api.delete(`/channels/${enc(channel.id)}/link`), "Could not unlink your account.")}
              >
                Unlink my account
              </button>
            </div>
          )}
          {canManage && webhook && (
            <label className="field">
              <span>{webhookLabel}</span>
              <input className="input" readOnly value={webhook} />
            </label>
          )}
          {channel.has_credentials && channel.secret_hint && <p className="muted">{`Credentials saved …${channel.secret_hint}`}</p>}
          {channel.last_error && <p className="cx-error">{channel.last_error}</p>}
          <div className="cx-actions left">
            <button
              className="btn small"
              disabled={busy}
              onClick={() =>
                void act(async () => {
                  const r = await api.post<{ status?: string }>(`/channels/${enc(channel.id)}/test`);
                  return r?.status === "queued" ? `${label} asked us to wait; the test goes out shortly.` : `Test sent — check ${label}.`;
                }, "Could not send the test.")
              }
            >
              Send me a test
            </button>
            {canManage && (
              <>
                <button className="btn small" disabled={busy} onClick={() => void act(() => api.post(`/channels/${enc(channel.id)}/verify`), "Could not check it.")}>
                  Check again
                </button>
                <button
                  className="btn small"
                  disabled={busy}
                  onClick={() =>
                    void act(() => api.patch(`/channels/${enc(channel.id)}`, { enabled: channel.status === "disabled" }), "Could not change it.")
                  }
                >
                  {channel.status === "disabled" ? "Turn on" : "Turn off"}
                </button>
                <button className="btn small" onClick={() => setForm((v) => !v)}>
                  Update credentials
                </button>
                <button className="btn small danger" disabled={busy} onClick={() => setConfirm(true)}>
                  Disconnect
                </button>
              </>
            )}
          </div>
          {canManage && <DeliveryLog channelId={channel.id} />}
        </>
      ) : (
        canManage && (
          <button className="btn small" onClick={() => setForm(true)}>
            {`Connect ${label}`}
          </button>
        )
      )}
      {confirm && channel && (
        <Dialog alert modal={false} label={`Disconnect ${label}?`} onClose={() => setConfirm(false)} className="cx-group">
          <p>{`Disconnect ${label}? Teammates stop answering there straight away, everyone's link ends and the credentials are deleted.`}</p>
          <div className="cx-actions left">
            <button className="btn small secondary" onClick={() => setConfirm(false)}>
              Cancel
            </button>
            <button
              className="btn small danger"
              onClick={() => {
                setConfirm(false);
                void act(() => api.delete(`/channels/${enc(channel.id)}`), `Could not disconnect ${label}.`);
              }}
            >
              Disconnect
            </button>
          </div>
        </Dialog>
      )}
      {form && (
        <form
          className="cx-form"
          aria-label={`Connect ${label}`}
          onSubmit={(e) => {
            e.preventDefault();
            submit();
          }}
        >
          <p className="muted">{setupLines[provider.kind] ?? ""}</p>
          {fields.map((f) => (
            <label key={f.key} className="field">
              <span>{f.label}</span>
              <input
                className="input"
                type={f.secret ? "password" : "text"}
                autoComplete="off"
                placeholder={f.secret && channel?.has_credentials ? "Saved — paste to replace" : f.hint}
                value={values[f.key] ?? (f.secret ? "" : (channel?.settings?.[f.key] ?? ""))}
                onChange={(e) => setValues((v) => ({ ...v, [f.key]: e.target.value }))}
              />
            </label>
          ))}
          <button type="submit" className="btn small primary" disabled={busy}>
            {channel ? "Save and check" : "Connect and check"}
          </button>
        </form>
      )}
      {note && (
        <p className={note.ok ? "cx-ok" : "cx-error"} role="alert">
          {note.text}
        </p>
      )}
    </div>
  );
}
