import { useCallback, useEffect, useState } from "react";
import { api } from "../api/client";
import { errorMessage } from "../api/errors";
import { linkCountdown } from "./rules";

interface Channel {
  id: string;
  kind: string;
  label: string;
  status: string;
  workspace?: { name?: string | null } | null;
  me?: { linked?: boolean } | null;
}

interface ShownCode {
  channelId: string;
  kind: string;
  code: string;
  expiresAt: number;
}

const instructions: Record<string, string> = {
  slack: "In Slack, open a direct message with the Quorval app and send",
  teams: "In Microsoft Teams, open a chat with the Quorval app and send",
};

/** Links the user's own account in the clinic's chat apps with a one-time code. */
export function MessagingLinks() {
  const [channels, setChannels] = useState<Channel[] | null>(null);
  const [shown, setShown] = useState<ShownCode | null>(null);
  const [now, setNow] = useState(() => Date.now());
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  const load = useCallback(async () => {
    try {
      const reply = await api.get<{ channels?: unknown }>("/channels");
      setChannels(Array.isArray(reply?.channels) ? (reply.channels as Channel[]) : []);
    } catch {
      // refused or missing: the section stays out
    }
  }, []);

  useEffect(() => {
    void load();
  }, [load]);

  const linkedNow = shown ? channels?.find((c) => c.id === shown.channelId)?.me?.linked === true : false;

  // While a code waits to be sent from the chat app, watch for the link to complete.
  useEffect(() => {
    if (!shown || linkedNow) return;
    const poll = setInterval(() => void load(), 3000);
    const tick = setInterval(() => setNow(Date.now()), 1000);
    return () => {
      clearInterval(poll);
      clearInterval(tick);
    };
  }, [shown, linkedNow, load]);

  useEffect(() => {
    if (linkedNow) setShown(null);
  }, [linkedNow]);

  const active = channels?.filter((c) => c.status === "active") ?? [];
  if (!active.length) return null;

  const run = async (body: () => Promise<void>) => {
    setBusy(true);
    setError(null);
    try {
      await body();
    } catch (e) {
      setError(errorMessage(e, "That did not go through. Try again."));
    } finally {
      setBusy(false);
    }
  };

  const requestCode = (c: Channel) =>
    run(async () => {
      const reply = await api.post<{ code: string; expires_at: string | number }>(`/channels/${encodeURIComponent(c.id)}/link-code`);
      const expiresAt = typeof reply.expires_at === "number" ? reply.expires_at * (reply.expires_at < 1e12 ? 1000 : 1) : Date.parse(reply.expires_at);
      setNow(Date.now());
      setShown({ channelId: c.id, kind: c.kind, code: reply.code, expiresAt });
    });

  const unlink = (c: Channel) =>
    run(async () => {
      await api.delete(`/channels/${encodeURIComponent(c.id)}/link`);
      await load();
    });

  return (
    <section className="stack settings-section">
      <h3 className="section-title">Messaging</h3>
      <p className="muted">
        Message your teammates from your clinic's chat app. Anything that needs approval still opens Quorval, and replies never include patient
        details.
      </p>
      <ul className="plain-list">
        {active.map((c) => {
          const linked = c.me?.linked === true;
          const code = shown?.channelId === c.id && !linked ? shown : null;
          const left = code ? code.expiresAt - now : 0;
          return (
            <li key={c.id} className="stack tight">
              <div className="row spread">
                <strong>{c.label}</strong>
                {linked ? (
                  <div className="row">
                    <span className="muted small">Linked — your teammates answer you there</span>
                    <button className="btn ghost small" disabled={busy} onClick={() => void unlink(c)}>
                      Unlink
                    </button>
                  </div>
                ) : (
                  <div className="row">
                    <span className="muted small">{(c.workspace?.name || c.label) + " · not linked"}</span>
                    {!code && (
                      <button className="btn secondary small" disabled={busy} onClick={() => void requestCode(c)}>
                        Link my account
                      </button>
                    )}
                  </div>
                )}
              </div>
              {code && (
                <div className="notice stack tight">
                  {left > 0 ? (
                    <>
                      <span>{(instructions[code.kind] ?? "In your chat app, open a chat with the Quorval app and send") + " this code:"}</span>
                      <code className="link-code">{code.code}</code>
                      <span className="muted small">
                        {`Works once, from your own account, for ${linkCountdown(left)}. Quorval never links anyone by name or email.`}
                      </span>
                    </>
                  ) : (
                    <div className="row">
                      <span>That code has expired.</span>
                      <button className="btn secondary small" disabled={busy} onClick={() => void requestCode(c)}>
                        New code
                      </button>
                    </div>
                  )}
                  <div>
                    <button className="btn ghost small" onClick={() => setShown(null)}>
                      Cancel
                    </button>
                  </div>
                </div>
              )}
            </li>
          );
        })}
      </ul>
      {error && <p className="error-box">{error}</p>}
    </section>
  );
}
