import { useQuery } from "@tanstack/react-query";
import { Link } from "react-router";
import { api } from "../api/client";
import { useChannelsOffered } from "./profileData";
import { useBotPolicy } from "../state/botPolicy";
import { useSaveBot } from "./botApi";
import { notifySwitches, type BotRecord } from "./botRules";
import { useVoiceOptions } from "../state/voiceOptions";
import { useCatalog } from "../connectors";
import { useSectionCopy, SaveBar } from "./profileParts";
import { ReadError } from "../ui/LoadError";
import { itemsOf, listState } from "../ui/listState";

export function Access({ bot }: { bot: BotRecord }) {
  const { save, saving, notice } = useSaveBot(bot);
  const policy = useBotPolicy();
  const integrations = useQuery({
    queryKey: ["integrations"],
    queryFn: async () => (await api.get<{ integrations?: { id: string; mention_slug: string; vendor: string; vendor_label?: string | null }[] }>("/integrations")).integrations ?? [],
    retry: false,
  });
  const servers = useQuery({
    queryKey: ["plavex-connectors"],
    queryFn: async () => {
      const r = await api.get<{ connectors?: { id: string; name: string; url: string; status: string; tools?: { effective_class?: string }[] }[] }>("/connectors");
      return Array.isArray(r?.connectors) ? r.connectors : [];
    },
    retry: false,
  });
  const catalog = useCatalog();
  // Personal apps share connector_ids with the MCP servers, told apart by their prefix.
  const personal = itemsOf(listState(catalog, (d) => d.apps)).filter((a) => a.kind !== "mcp" && (a.status === "connected" || a.status === "on"));
  const s = useSectionCopy(bot, (b) => ({
    integration_slugs: [...(b.integration_slugs ?? [])].sort(),
    connector_ids: [...(b.connector_ids ?? [])].sort(),
    placement: b.placement ?? "auto",
  }));
  const toggle = (list: string[], id: string, on: boolean) => [...new Set(on ? [...list, id] : list.filter((x) => x !== id))].sort();
  const cloudShown = policy.data?.cloud?.enabled === true || bot.placement === "cloud";
  const host = (url: string) => {
    try {
      return new URL(url).host;
    } catch {
      return url;
    }
  };
  return (
    <div className="bp-body">
      <p className="muted">A teammate can only use the apps you tick here. Anything that writes still asks you first.</p>
      <h3>Connected apps</h3>
      {!integrations.data ? (
        integrations.isError ? (
          <ReadError read={integrations} what="Your connected apps could not be loaded." />
        ) : (
          <p className="muted">Loading your connected apps…</p>
        )
      ) : integrations.data.length === 0 ? (
        <Link to="/settings?tab=integrations">Connect an app in Settings → Integrations</Link>
      ) : (
        integrations.data.map((i) => (
          <label key={i.id} className="choice-row">
            <input
              type="checkbox"
              checked={s.copy.integration_slugs.includes(i.mention_slug)}
              onChange={(e) => s.setCopy({ ...s.copy, integration_slugs: toggle(s.copy.integration_slugs, i.mention_slug, e.target.checked) })}
            />
            {`#${i.mention_slug} · ${i.vendor_label || i.vendor}`}
          </label>
        ))
      )}
      {servers.isError && !servers.data && <ReadError read={servers} what="Your MCP servers could not be loaded." />}
      {catalog.isError && !catalog.data && <ReadError read={catalog} what="Your personal connections could not be loaded." />}
      {servers.isSuccess && (
        <>
          <h3>MCP servers</h3>
          {servers.data.map((m) =>
            m.status === "active" ? (
              <label key={m.id} className="choice-row">
                <input
                  type="checkbox"
                  checked={s.copy.connector_ids.includes(m.id)}
                  onChange={(e) => s.setCopy({ ...s.copy, connector_ids: toggle(s.copy.connector_ids, m.id, e.target.checked) })}
                />
                {`${m.name} · ${host(m.url)} · ${(m.tools ?? []).filter((t) => t.effective_class !== "disabled").length} tools`}
              </label>
            ) : (
              <p key={m.id} className="muted">{`${m.name} — Turned off or not verified — its tools are not offered`}</p>
            ),
          )}
        </>
      )}
      {personal.length > 0 && (
        <>
          <h3>Personal connections</h3>
          <p className="muted">Personal apps (Gmail, Outlook…) are used only in the owner’s own conversations with this teammate.</p>
          {personal.map((a) => (
            <label key={a.id} className="choice-row">
              <input
                type="checkbox"
                checked={s.copy.connector_ids.includes(personalRef(a.id))}
                onChange={(e) => s.setCopy({ ...s.copy, connector_ids: toggle(s.copy.connector_ids, personalRef(a.id), e.target.checked) })}
              />
              {a.name}
            </label>
          ))}
        </>
      )}
      <h3>Where the work runs</h3>
      <div role="radiogroup" aria-label="Where the work runs">
        {(
          [
            ["device", "This computer", "Works in your Chrome and apps while Quorval is open."],
            ["auto", "Automatic", "This computer when it is available, the cloud when your clinic allows it."],
            ...(cloudShown ? ([["cloud", "Quorval cloud", ""]] as const) : []),
          ] as const
        ).map(([v, l, note]) => (
          <label key={v} className="choice-row">
            <input type="radio" name="placement" checked={s.copy.placement === v} onChange={() => s.setCopy({ ...s.copy, placement: v })} />
            {l}
            {note && <span className="muted"> — {note}</span>}
          </label>
        ))}
      </div>
      <SaveBar
        dirty={s.dirty}
        saving={saving}
        notice={notice}
        onDiscard={s.discard}
        onSave={() =>
          void save({
            integration_slugs: s.copy.integration_slugs,
            placement: s.copy.placement,
            ...(servers.isSuccess || personal.length > 0 ? { connector_ids: s.copy.connector_ids } : {}),
          })
        }
      />
    </div>
  );
}

export const personalRef = (appId: string) => `connection:${appId}`;

export function Alerts({ bot }: { bot: BotRecord }) {
  const { save, saving, notice } = useSaveBot(bot);
  const channelsOffered = useChannelsOffered();
  const s = useSectionCopy(bot, (b) => ({
    notify_on: notifySwitches(b.notify_on),
    read_aloud: b.voice?.read_aloud === true,
    voice_id: b.voice?.voice_id ?? null,
  }));
  const voices = useVoiceOptions();
  const voiceList = voices.data?.enabled ? voices.data.voices : [];
  const toggle = (key: keyof typeof s.copy.notify_on, label: string, note?: string) => (
    <label className="choice-row" key={key}>
      <input type="checkbox" role="switch" checked={s.copy.notify_on[key]} onChange={(e) => s.setCopy({ ...s.copy, notify_on: { ...s.copy.notify_on, [key]: e.target.checked } })} />
      {label}
      {note && <span className="muted"> {note}</span>}
    </label>
  );
  return (
    <div className="bp-body">
      <p className="muted">Notifications name the teammate and never include patient details. They only appear while Quorval is in the background.</p>
      <p>{`Notify me when ${bot.name}…`}</p>
      {toggle("approval", "Needs your approval")}
      {toggle("question", "Has a question")}
      {toggle("failed", "Could not finish")}
      {toggle("finished", "Finished a task", "Quiet by default — the thread always shows it.")}
      {channelsOffered && toggle("channels", "Take messages in Slack and Teams")}
      <label className="choice-row">
        <input type="checkbox" role="switch" checked={s.copy.read_aloud} onChange={(e) => s.setCopy({ ...s.copy, read_aloud: e.target.checked })} />
        Read replies aloud
      </label>
      <p className="muted">New replies in your conversation are read with this computer's own voice. Nothing extra leaves your computer.</p>
      {voiceList.length > 0 && (
        <label className="field">
          <span>Voice on calls</span>
          <select
            className="input"
            value={s.copy.voice_id ?? voiceList.find((v) => v.default)?.id ?? ""}
            onChange={(e) => {
              // The default voice is stored as null so a later change of default follows along.
              const chosen = voiceList.find((v) => v.id === e.target.value);
              s.setCopy({ ...s.copy, voice_id: !chosen || chosen.default ? null : chosen.id });
            }}
          >
            {!voiceList.some((v) => v.default) && <option value="">Default voice</option>}
            {voiceList.map((v) => (
              <option key={v.id} value={v.id}>
                {v.description ? `${v.label} — ${v.description}` : v.label}
              </option>
            ))}
          </select>
        </label>
      )}
      <SaveBar
        dirty={s.dirty}
        saving={saving}
        notice={notice}
        onDiscard={s.discard}
        onSave={() =>
          void save({
            notify_on: { ...(bot.notify_on ?? {}), ...s.copy.notify_on },
            voice: { ...(bot.voice ?? {}), read_aloud: s.copy.read_aloud, voice_id: s.copy.voice_id },
          })
        }
      />
    </div>
  );
}

export function Visibility({ bot }: { bot: BotRecord }) {
  const { save, saving, notice } = useSaveBot(bot);
  const s = useSectionCopy(bot, (b) => ({ visibility: b.visibility ?? "private" }));
  return (
    <div className="bp-body" role="radiogroup" aria-label="Visibility">
      {(
        [
          ["private", "Only me"],
          ["clinic", "My clinic"],
        ] as const
      ).map(([v, l]) => (
        <label key={v} className="choice-row">
          <input type="radio" name="visibility" checked={s.copy.visibility === v} onChange={() => s.setCopy({ visibility: v })} />
          {l}
        </label>
      ))}
      <SaveBar dirty={s.dirty} saving={saving} notice={notice} onDiscard={s.discard} onSave={() => void save(s.copy)} />
    </div>
  );
}
