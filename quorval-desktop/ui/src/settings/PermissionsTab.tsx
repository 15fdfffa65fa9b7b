import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { api } from "../api/client";
import { errorMessage, isApiError } from "../api/errors";
import { ListStateView } from "../ui/ListStateView";
import { listState } from "../ui/listState";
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

const listOf = <T,>(reply: unknown, ...keys: string[]): T[] => {
  if (Array.isArray(reply)) return reply as T[];
  for (const k of keys) {
    const v = (reply as Record<string, unknown> | null)?.[k];
    if (Array.isArray(v)) return v as T[];
  }
  return [];
};

const permissionsKey = ["harness-permissions"] as const;
const suggestionsKey = ["harness-permission-suggestions"] as const;

// A service without standing permissions answers "not found" here: then nothing can be delegated.
// Any other failure says nothing about what is delegated, so it is shown as a failure.
const unsupported = (error: unknown) => isApiError(error) && [404, 405, 501].includes(error.status);

export function PermissionsTab() {
  const queryClient = useQueryClient();
  const [notice, setNotice] = useState<{ kind: "ok" | "error"; text: string } | null>(null);
  const [busy, setBusy] = useState(false);
  const perms = useQuery({
    queryKey: permissionsKey,
    queryFn: async () => listOf<StandingPermission>(await api.get("/harness/permissions"), "permissions", "items"),
    retry: false,
  });
  const sugg = useQuery({
    queryKey: suggestionsKey,
    queryFn: async () => {
      const reply = (await api.get("/harness/permissions/suggestions")) as Record<string, unknown> | null;
      return { suggestions: listOf<Suggestion>(reply, "suggestions", "items"), threshold: typeof reply?.threshold === "number" ? reply.threshold : null };
    },
    retry: false,
  });
  const load = () => Promise.all([perms.refetch(), sugg.refetch()]);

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
      queryClient.setQueryData<StandingPermission[]>(permissionsKey, (old) => [
        ...(old ?? []),
        granted && typeof granted === "object" && granted.id
          ? granted
          : { id: `new-${s.action_class}`, action_class: s.action_class, source: "trust_ramp_offer", scope: null },
      ]);
      queryClient.setQueryData<{ suggestions: Suggestion[]; threshold: number | null }>(suggestionsKey, (old) =>
        old ? { ...old, suggestions: old.suggestions.filter((x) => x.action_class !== s.action_class) } : old,
      );
      setNotice({ kind: "ok", text: "Quorval will handle this from now on — you can revoke it here at any time." });
    } catch (e) {
      setNotice({ kind: "error", text: errorMessage(e, "Could not record the permission.") });
    } finally {
      setBusy(false);
    }
  };

  const noPermissions = perms.isError && unsupported(perms.error);
  const permissionState = noPermissions ? listState<StandingPermission[]>({ ...perms, isError: false, data: [] }) : listState(perms);
  const offers = listState(sugg, (d) => d.suggestions);
  return (
    <div className="stack">
      {noPermissions && (
        <p className="notice">
          Standing permissions are not available on your clinic's service yet — Quorval asks before every consequential action, and nothing
          can be put on autopilot from here.
        </p>
      )}
      {notice && <p className={notice.kind === "ok" ? "notice success" : "error-box"}>{notice.text}</p>}
      <section className="stack settings-section">
        <h3 className="section-title">What Quorval handles without asking</h3>
        <p className="muted">
          Each entry is one kind of action you delegated. Revoking takes effect immediately — even sessions already running will ask again on
          their next step.
        </p>
        <ListStateView
          read={perms}
          state={permissionState}
          what="Your standing permissions could not be loaded, so what Quorval handles without asking is not known here."
          loadingWhat="your standing permissions"
          empty={
            <p className="muted">
              Nothing is on autopilot — Quorval currently asks you before every consequential action. Grants appear here when you tick “Always
              allow” on an approval card or accept an earned-trust offer below.
            </p>
          }
        >
          {(permissions) => (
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
          )}
        </ListStateView>
      </section>
      {!noPermissions && (
        <section className="stack settings-section">
          <h3 className="section-title">Quorval has earned your trust on:</h3>
          <p className="muted">
            Offers only — nothing is delegated until you click. Streaks count decisions recorded since approval history began being kept;
            earlier approvals were never stored.
          </p>
          <ListStateView
            read={sugg}
            state={offers}
            what="Earned-trust offers could not be loaded."
            loadingWhat="earned-trust offers"
            empty={
              <p className="muted">
                {"No earned-trust offers yet." +
                  (sugg.data?.threshold != null
                    ? ` An offer appears after ${sugg.data.threshold} consecutive clean approvals (no edits, no rejections) of the same kind of delegable action.`
                    : "")}
              </p>
            }
          >
            {(suggestions) => (
              <ul className="plain-list">
                {suggestions.map((s) => (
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
            )}
          </ListStateView>
        </section>
      )}
    </div>
  );
}
