import { useCallback, useEffect, useState } from "react";
import { api } from "../api/client";
import { errorMessage } from "../api/errors";
import { actionClassName, permissionScopeText, permissionSourceText, shortDate, streakText } from "./rules";

interface StandingPermission {
  id: string;
  action_class: string;
  source?: string | null;
  granted_at?: string | null;
  scope?: unknown;
}

interface Suggestion {
  action_class: string;
  streak: number;
  evidence?: { decided_at?: string | null }[];
}

type Loaded =
  | { state: "loading" }
  | { state: "unsupported" }
  | { state: "ready"; permissions: StandingPermission[]; suggestions: Suggestion[]; threshold: number | null; offers: boolean };

const listOf = <T,>(reply: unknown, ...keys: string[]): T[] => {
  if (Array.isArray(reply)) return reply as T[];
  for (const k of keys) {
    const v = (reply as Record<string, unknown> | null)?.[k];
    if (Array.isArray(v)) return v as T[];
  }
  return [];
};

export function PermissionsTab() {
  const [data, setData] = useState<Loaded>({ state: "loading" });
  const [notice, setNotice] = useState<{ kind: "ok" | "error"; text: string } | null>(null);
  const [busy, setBusy] = useState(false);

  const load = useCallback(async () => {
    const [perms, sugg] = await Promise.allSettled([api.get("/harness/permissions"), api.get("/harness/permissions/suggestions")]);
    if (perms.status === "rejected") {
      setData({ state: "unsupported" });
      return;
    }
    const reply = sugg.status === "fulfilled" ? (sugg.value as Record<string, unknown> | null) : null;
    setData({
      state: "ready",
      permissions: listOf<StandingPermission>(perms.value, "permissions", "items"),
      suggestions: listOf<Suggestion>(reply, "suggestions", "items"),
      threshold: typeof reply?.threshold === "number" ? reply.threshold : null,
      offers: sugg.status === "fulfilled",
    });
  }, []);

  useEffect(() => {
    void load();
  }, [load]);

  if (data.state === "loading") return <p className="muted">Loading your standing permissions…</p>;

  const revoke = async (id: string) => {
    setBusy(true);
    setNotice(null);
    try {
      await api.delete(`/harness/permissions/${encodeURIComponent(id)}`);
      setNotice({
        kind: "ok",
        text: "Revoked — Quorval will ask you again from now on. Effective immediately, even for sessions already running.",
      });
      await load();
    } catch (e) {
      setNotice({ kind: "error", text: errorMessage(e, "Could not revoke the permission.") });
    } finally {
      setBusy(false);
    }
  };

  const allow = async (s: Suggestion) => {
    setBusy(true);
    setNotice(null);
    try {
      const granted = await api.post<StandingPermission | null>("/harness/permissions", { action_class: s.action_class, scope: null });
      setData((d) =>
        d.state !== "ready"
          ? d
          : {
              ...d,
              permissions: [
                ...d.permissions,
                granted && typeof granted === "object" && granted.id
                  ? granted
                  : { id: `new-${s.action_class}`, action_class: s.action_class, source: "trust_ramp_offer", scope: null },
              ],
              suggestions: d.suggestions.filter((x) => x.action_class !== s.action_class),
            },
      );
      setNotice({ kind: "ok", text: "Quorval will handle this from now on — you can revoke it here at any time." });
    } catch (e) {
      setNotice({ kind: "error", text: errorMessage(e, "Could not record the permission.") });
    } finally {
      setBusy(false);
    }
  };

  const unsupported = data.state === "unsupported";
  const permissions = data.state === "ready" ? data.permissions : [];
  return (
    <div className="stack">
      {unsupported && (
        <p className="notice">
          This server does not support standing permissions yet — Quorval asks before every consequential action, and nothing can be put on
          autopilot from here.
        </p>
      )}
      {notice && <p className={notice.kind === "ok" ? "notice success" : "error-box"}>{notice.text}</p>}
      <section className="stack settings-section">
        <h3 className="section-title">What Quorval handles without asking</h3>
        <p className="muted">
          Each entry is one kind of action you delegated. Revoking takes effect immediately — even sessions already running will ask again on
          their next step.
        </p>
        {permissions.length ? (
          <ul className="plain-list">
            {permissions.map((p) => (
              <li key={p.id} className="row spread">
                <div className="stack tight">
                  <strong>{actionClassName(p.action_class)}</strong>
                  <span className="muted small">
                    {permissionSourceText(p.source) +
                      " · granted " +
                      (shortDate(p.granted_at) ?? "date unknown") +
                      " · " +
                      permissionScopeText(p.scope)}
                  </span>
                </div>
                <button className="btn ghost small" disabled={busy} onClick={() => void revoke(p.id)}>
                  Revoke
                </button>
              </li>
            ))}
          </ul>
        ) : (
          <p className="muted">
            Nothing is on autopilot — Quorval currently asks you before every consequential action. Grants appear here when you tick “Always
            allow” on an approval card or accept an earned-trust offer below.
          </p>
        )}
      </section>
      {data.state === "ready" && (
        <section className="stack settings-section">
          <h3 className="section-title">Quorval has earned your trust on:</h3>
          <p className="muted">
            Offers only — nothing is delegated until you click. Streaks count decisions recorded since approval history began being kept;
            earlier approvals were never stored.
          </p>
          {data.suggestions.length ? (
            <ul className="plain-list">
              {data.suggestions.map((s) => (
                <li key={s.action_class} className="row spread">
                  <div className="stack tight">
                    <strong>{actionClassName(s.action_class)}</strong>
                    <span className="muted small">{streakText(s.streak, s.evidence ?? [])}</span>
                  </div>
                  <button className="btn secondary small" disabled={busy} onClick={() => void allow(s)}>
                    Allow from now on
                  </button>
                </li>
              ))}
            </ul>
          ) : (
            <p className="muted">
              {"No earned-trust offers yet." +
                (data.threshold !== null
                  ? ` An offer appears after ${data.threshold} consecutive clean approvals (no edits, no rejections) of the same kind of delegable action.`
                  : "")}
            </p>
          )}
        </section>
      )}
    </div>
  );
}
