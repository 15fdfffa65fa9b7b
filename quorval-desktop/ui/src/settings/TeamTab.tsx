import { useCallback, useEffect, useRef, useState } from "react";
import { statusLabel } from "../ui/labels";
import { api } from "../api/client";
import { errorMessage, errorSentence } from "../api/errors";
import { LoadError } from "../ui/LoadError";
import { featureStateOf, useFeatureCapabilities } from "../state/features";
import { teamRole } from "../state/stores";
import { useSessionStore } from "../state/sessionStore";
import { Switch } from "../ui/Switch";
import { parseJoinInput, roleLabels, shortDate, timeSavedText } from "./rules";
import { ClinicSkillsAwaitingReview } from "../skills";
import { writeClipboard } from "../ui/clipboard";

interface Member {
  user_id: string;
  first_name?: string | null;
  last_name?: string | null;
  email?: string | null;
  role: string;
}

interface Invite {
  id: string;
  email: string;
  code?: string | null;
  status: string;
  created_at?: string | null;
  expires_at?: string | null;
}

interface TeamFeature {
  key: string;
  label: string;
  description?: string | null;
  enabled: boolean;
}

interface Skill {
  id: string;
  name: string;
  ehr_product?: string | null;
  description?: string | null;
  clinic_id?: string | null;
}

interface ValueReport {
  team_size?: number;
  me?: { estimated_minutes_saved?: number; consultations?: number; skill_runs_succeeded?: number; ehr_drafts_written?: number };
  team?: { estimated_minutes_saved?: number; consultations?: number } | null;
}

interface TeamData {
  members: Member[] | null;
  invites: Invite[] | null;
  /** A read that failed: said with Retry, never shown as an empty team or no invitations. */
  membersError: unknown;
  invitesError: unknown;
  skills: Skill[] | null;
  report: ValueReport | null;
}

interface TeamPreview {
  team_name: string;
  admin_first_name?: string | null;
  email_hint?: string | null;
  region?: string | null;
}

const arr = <T,>(reply: unknown, key: string): T[] => {
  const v = (reply as Record<string, unknown> | null)?.[key];
  return Array.isArray(v) ? (v as T[]) : [];
};

const fullName = (m: Member) => `${m.first_name ?? ""} ${m.last_name ?? ""}`.trim() || m.email || "";

/** Pending invites first, then newest first. */
export function sortInvites(invites: Invite[]): Invite[] {
  const time = (i: Invite) => Date.parse(i.created_at ?? "") || 0;
  return [...invites].sort((a, b) => Number(b.status === "pending") - Number(a.status === "pending") || time(b) - time(a));
}

function TeamPermissions({ canManage }: { canManage: boolean }) {
  const [features, setFeatures] = useState<TeamFeature[] | null>(null);
  const [failed, setFailed] = useState(false);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    let gone = false;
    api
      .get("/team/permissions")
      .then((r) => !gone && setFeatures(arr<TeamFeature>(r, "features")))
      .catch(() => !gone && setFailed(true));
    return () => {
      gone = true;
    };
  }, []);

  if (failed) return null;
  if (!features) return <p className="muted">Loading team permissions…</p>;

  const toggle = async (key: string, enabled: boolean) => {
    const previous = features;
    const next = features.map((f) => (f.key === key ? { ...f, enabled } : f));
    setFeatures(next);
    setError(null);
    try {
      const reply = await api.patch("/team/permissions", { disabled: next.filter((f) => !f.enabled).map((f) => f.key) });
      const list = arr<TeamFeature>(reply, "features");
      if (list.length) setFeatures(list);
    } catch (e) {
      setFeatures(previous);
      setError(errorMessage(e, "Could not save"));
    }
  };

  const groups = [
    {
      title: "Where work runs",
      hint: "Chat is always available — these are the workspace surfaces.",
      items: features.filter((f) => f.key === "plavex" || f.key === "boards"),
    },
    {
      title: "What the agent may do",
      hint: "These apply to chat and to Plavex alike — not only inside a workflow.",
      items: features.filter((f) => f.key !== "plavex" && f.key !== "boards"),
    },
  ];
  return (
    <section className="stack settings-section">
      <h3 className="section-title">What teammates may do</h3>
      <p className="muted">
        {canManage
          ? "Switch off anything you don't want the team using. You and your admins keep full access."
          : "Set by the clinic owner. Ask them to change anything you need."}
      </p>
      {groups
        .filter((g) => g.items.length)
        .map((g) => (
          <div key={g.title} className="stack tight">
            <strong>{g.title}</strong>
            <p className="muted small">{g.hint}</p>
            {g.items.map((f) =>
              canManage ? (
                <Switch key={f.key} label={f.label} hint={f.description ?? undefined} checked={f.enabled} onChange={(v) => void toggle(f.key, v)} />
              ) : (
                <div key={f.key} className="row spread">
                  <span>{f.label}</span>
                  <span className="muted">{f.enabled ? "On" : "Off"}</span>
                </div>
              ),
            )}
          </div>
        ))}
      {error && <p className="error-box">{error}</p>}
    </section>
  );
}

export function TeamTab() {
  const user = useSessionStore((s) => s.user);
  const refreshUser = useSessionStore((s) => s.refreshUser);
  const role = teamRole(user);
  const caps = useFeatureCapabilities();
  const staffRoles = featureStateOf(caps, "staff_role") === "probe";
  const [data, setData] = useState<TeamData>({ members: null, invites: null, membersError: null, invitesError: null, skills: null, report: null });
  const [outcome, setOutcome] = useState<{ kind: "ok" | "error"; text: string } | null>(null);
  const [busy, setBusy] = useState(false);
  const [email, setEmail] = useState("");
  const [inviteRole, setInviteRole] = useState<"member" | "staff">("member");
  const [newCode, setNewCode] = useState<{ email: string; code: string } | null>(null);
  const [copied, setCopied] = useState<string | null>(null);
  const [confirm, setConfirm] = useState<{ kind: "remove"; member: Member } | { kind: "leave" } | null>(null);
  const [joinText, setJoinText] = useState("");
  const [preview, setPreview] = useState<{ code: string; team: TeamPreview } | null>(null);
  const mounted = useRef(true);

  const load = useCallback(async () => {
    const [members, invites, skills, report] = await Promise.allSettled([
      api.get("/team"),
      api.get("/team/invites"),
      api.get("/skills?page=1&page_size=100"),
      api.get("/team/value-report?days=30"),
    ]);
    if (!mounted.current) return;
    setData({
      members: members.status === "fulfilled" ? arr<Member>(members.value, "members") : null,
      invites: invites.status === "fulfilled" ? arr<Invite>(invites.value, "items") : null,
      membersError: members.status === "rejected" ? (members.reason ?? new Error()) : null,
      invitesError: invites.status === "rejected" ? (invites.reason ?? new Error()) : null,
      skills: skills.status === "fulfilled" ? arr<Skill>(skills.value, "items") : null,
      report: report.status === "fulfilled" ? (report.value as ValueReport) : null,
    });
  }, []);

  useEffect(() => {
    mounted.current = true;
    void load();
    const onFocus = () => void load();
    window.addEventListener("focus", onFocus);
    return () => {
      mounted.current = false;
      window.removeEventListener("focus", onFocus);
    };
  }, [load]);

  /** One action at a time; its outcome shows at the top and everything reloads after a success. */
  const act = async (body: () => Promise<string | void>, after?: () => Promise<void>, what = "That change was not made.") => {
    if (busy) return;
    setBusy(true);
    setOutcome(null);
    try {
      const text = await body();
      if (text) setOutcome({ kind: "ok", text });
      await after?.();
      await load();
    } catch (e) {
      setOutcome({ kind: "error", text: errorSentence(what, e) });
    } finally {
      setBusy(false);
    }
  };

  const copy = async (id: string, code: string) => {
    try {
      await writeClipboard({ text: code });
      setCopied(id);
      setTimeout(() => mounted.current && setCopied((c) => (c === id ? null : c)), 1600);
    } catch {
      // the code stays on screen to copy by hand
    }
  };

  const sendInvite = () =>
    act(async () => {
      const chosen = staffRoles ? inviteRole : "member";
      const invite = await api.post<Invite | null>("/team/invites", { email: email.trim(), role: chosen });
      setEmail("");
      if (invite?.code) setNewCode({ email: invite.email ?? email.trim(), code: invite.code });
      return chosen === "staff" ? "Invitation sent — they'll join as staff" : "Invitation sent";
    }, undefined, "The invitation was not sent.");

  const join = () => {
    const parsed = parseJoinInput(joinText);
    if (!parsed) return;
    if ("token" in parsed) {
      void act(
        async () => {
          await api.post(`/team/invites/${encodeURIComponent(parsed.token)}/accept`, {});
          setJoinText("");
          return "You've joined the team";
        },
        refreshUser,
      );
      return;
    }
    void act(async () => {
      try {
        const team = await api.get<TeamPreview>(`/team/code/${encodeURIComponent(parsed.code.toUpperCase())}`);
        setPreview({ code: parsed.code.toUpperCase(), team });
      } catch (e) {
        throw new Error(errorMessage(e, "That code didn't match a team"));
      }
    }, undefined, "");
  };

  const report = data.report;
  const members = data.members;
  const invites = data.invites ? sortInvites(data.invites) : null;
  const pendingInvites = invites?.filter((i) => i.status === "pending") ?? [];
  const pastInvites = invites?.filter((i) => i.status !== "pending") ?? [];
  const inTeam = role.isMember || (role.isOwner && role.hasTeam);

  const roleAction = (m: Member): { to: string; label: string; result: string }[] => {
    if (!role.isOwner || m.role === "owner") return [];
    if (m.role === "admin") return [{ to: "member", label: "Make member", result: "is now a member" }];
    if (m.role === "staff") return [{ to: "member", label: "Make clinician", result: "is now a clinician member" }];
    const out = [{ to: "admin", label: "Make admin", result: "is now an admin" }];
    if (staffRoles) out.push({ to: "staff", label: "Make staff", result: "is now staff" });
    return out;
  };
  const canRemove = (m: Member) =>
    m.user_id !== user?.id && ((role.isOwner && m.role !== "owner") || (role.isAdmin && (m.role === "member" || m.role === "staff")));

  return (
    <div className="stack">
      {outcome && <p className={outcome.kind === "ok" ? "notice success" : "error-box"}>{outcome.text}</p>}

      {report?.me && (
        <section className="stack settings-section">
          <h3 className="section-title">Operational value — last 30 days</h3>
          <p className="muted small">Ledger-derived activity with the time-saved assumptions spelled out</p>
          <div className="stat-row">
            <div className="stat">
              <span className="muted small">You saved</span>
              <strong>{timeSavedText(report.me.estimated_minutes_saved ?? 0)}</strong>
            </div>
            <div className="stat">
              <span className="muted small">Consultations</span>
              <strong>{report.me.consultations ?? 0}</strong>
            </div>
            <div className="stat">
              <span className="muted small">Skill replays</span>
              <strong>{report.me.skill_runs_succeeded ?? 0}</strong>
            </div>
            <div className="stat">
              <span className="muted small">EHR writes</span>
              <strong>{report.me.ehr_drafts_written ?? 0}</strong>
            </div>
          </div>
          {report.team && (report.team_size ?? 0) > 1 && (
            <p className="muted">
              {`Your team of ${report.team_size} saved ${timeSavedText(report.team.estimated_minutes_saved ?? 0)} across ${report.team.consultations ?? 0} consultations this month.`}
            </p>
          )}
        </section>
      )}

      {role.hasTeam && <TeamPermissions canManage={role.canManage} />}

      {role.canManage && (
        <section className="stack settings-section">
          <h3 className="section-title">Invite a colleague</h3>
          <form
            className="row wrap"
            onSubmit={(e) => {
              e.preventDefault();
              if (email.includes("@")) void sendInvite();
            }}
          >
            <input aria-label="Colleague's email" type="email" value={email} placeholder="colleague@clinic.com" onChange={(e) => setEmail(e.target.value)} />
            {staffRoles && (
              <select aria-label="Role" value={inviteRole} onChange={(e) => setInviteRole(e.target.value as "member" | "staff")}>
                <option value="member">Clinician</option>
                <option value="staff">Staff (non-clinical)</option>
              </select>
            )}
            <button className="btn primary small" type="submit" disabled={busy || !email.includes("@")}>
              Send invite
            </button>
            <button className="btn ghost small" type="button" aria-label="Refresh invites" onClick={() => void load()}>
              ↻
            </button>
          </form>
          {staffRoles && (
            <p className="muted small">
              Staff — a receptionist or administrator — work in Plavex with your clinic's bots. Clinical areas stay with clinicians, and anything
              that saves to a record needs a clinician to approve it.
            </p>
          )}
          {newCode && (
            <div className="notice">
              <span>{"Invite code for " + newCode.email}</span> <code>{newCode.code}</code>{" "}
              <button className="btn ghost small" onClick={() => void copy("new", newCode.code)}>
                {copied === "new" ? "Copied" : "Copy code"}
              </button>
            </div>
          )}
          {data.invitesError != null && <LoadError what="Your clinic's invitations could not be loaded." error={data.invitesError} onRetry={() => void load()} />}
          {pendingInvites.length > 0 && (
            <ul className="plain-list">
              {pendingInvites.map((i) => (
                <InviteRow key={i.id} invite={i} copied={copied === i.id} onCopy={copy} busy={busy} onRevoke={() =>
                  void act(async () => {
                    await api.delete(`/team/invites/${encodeURIComponent(i.id)}`);
                    return "Invite revoked";
                  })
                } />
              ))}
            </ul>
          )}
          {pastInvites.length > 0 && (
            <details>
              <summary>{`Invite history (${pastInvites.length})`}</summary>
              <p className="muted small">Accepted, expired, revoked</p>
              <ul className="plain-list">
                {pastInvites.map((i) => (
                  <InviteRow key={i.id} invite={i} copied={copied === i.id} onCopy={copy} busy={busy} />
                ))}
              </ul>
            </details>
          )}
        </section>
      )}

      {data.membersError != null && <LoadError what="Your team could not be loaded." error={data.membersError} onRetry={() => void load()} />}
      {members && (
        <section className="stack settings-section">
          <h3 className="section-title">{role.hasTeam ? `Team — ${members.length} people` : "Team"}</h3>
          {members.length === 0 ? (
            <p className="muted">Just you so far — invite a colleague above.</p>
          ) : (
            <ul className="plain-list">
              {members.map((m) => (
                <li key={m.user_id} className="row spread member-row">
                  <div className="stack tight">
                    <span>
                      {fullName(m)}
                      {m.user_id === user?.id && <span className="muted"> (you)</span>}
                    </span>
                    <span className="muted small">{m.email}</span>
                  </div>
                  <div className="row">
                    <span className="badge">{roleLabels[m.role] ?? m.role}</span>
                    {roleAction(m).map((a) => (
                      <button
                        key={a.to}
                        className="btn ghost small"
                        disabled={busy}
                        onClick={() =>
                          void act(async () => {
                            await api.patch(`/team/members/${encodeURIComponent(m.user_id)}`, { role: a.to });
                            return `${m.first_name ?? ""} ${a.result}`.trim();
                          })
                        }
                      >
                        {a.label}
                      </button>
                    ))}
                    {canRemove(m) && (
                      <button className="btn ghost small" disabled={busy} onClick={() => setConfirm({ kind: "remove", member: m })}>
                        Remove
                      </button>
                    )}
                  </div>
                </li>
              ))}
            </ul>
          )}
          {confirm?.kind === "remove" && (
            <div className="confirm card" role="group" aria-label="Remove from team?">
              <strong>Remove from team?</strong>
              <p className="muted">
                {fullName(confirm.member) +
                  " will lose access to your clinic's shared skills and knowledge. They keep their own account and patients."}
              </p>
              <div className="row">
                <button className="btn ghost small" onClick={() => setConfirm(null)}>
                  Cancel
                </button>
                <button
                  className="btn danger small"
                  disabled={busy}
                  onClick={() => {
                    const m = confirm.member;
                    setConfirm(null);
                    void act(async () => {
                      await api.delete(`/team/members/${encodeURIComponent(m.user_id)}`);
                      return `${m.first_name ?? fullName(m)} was removed from the team`;
                    });
                  }}
                >
                  Remove member
                </button>
              </div>
            </div>
          )}
        </section>
      )}

      {role.isMember && (
        <section className="stack settings-section">
          <p className="muted">If you leave, you keep your own account, your patients and your EHR links.</p>
          {confirm?.kind === "leave" ? (
            <div className="confirm card" role="group" aria-label="Leave this team?">
              <strong>Leave this team?</strong>
              <div className="row">
                <button className="btn ghost small" onClick={() => setConfirm(null)}>
                  Cancel
                </button>
                <button
                  className="btn danger small"
                  disabled={busy}
                  onClick={() => {
                    setConfirm(null);
                    void act(async () => {
                      await api.post("/team/leave", {});
                      return "You've left the team";
                    }, refreshUser);
                  }}
                >
                  Leave team
                </button>
              </div>
            </div>
          ) : (
            <div>
              <button className="btn secondary small" onClick={() => setConfirm({ kind: "leave" })}>
                Leave team
              </button>
            </div>
          )}
        </section>
      )}

      {!inTeam && (
        <section className="stack settings-section">
          <form
            className="row"
            onSubmit={(e) => {
              e.preventDefault();
              join();
            }}
          >
            <input
              aria-label="Enter your invite code or paste the link"
              placeholder="Enter your invite code or paste the link"
              value={joinText}
              onChange={(e) => setJoinText(e.target.value)}
            />
            <button className="btn primary small" type="submit" disabled={busy || !joinText.trim()}>
              Join
            </button>
          </form>
          {preview && (
            <div className="confirm card" role="group" aria-label={`Join ${preview.team.team_name}?`}>
              <strong>{`Join ${preview.team.team_name}?`}</strong>
              <p className="muted">
                {preview.team.admin_first_name
                  ? `${preview.team.admin_first_name} invited you to their team (${preview.team.region ?? ""}).`
                  : `You've been invited to this team (${preview.team.region ?? ""}).`}
              </p>
              {preview.team.email_hint && (
                <p className="muted small">{`This invite was sent to ${preview.team.email_hint} — use that address.`}</p>
              )}
              <div className="row">
                <button className="btn ghost small" onClick={() => setPreview(null)}>
                  Cancel
                </button>
                <button
                  className="btn primary small"
                  disabled={busy}
                  onClick={() => {
                    const code = preview.code;
                    setPreview(null);
                    void act(async () => {
                      await api.post("/team/join", { code });
                      setJoinText("");
                      return "You've joined the team";
                    }, refreshUser);
                  }}
                >
                  Join team
                </button>
              </div>
            </div>
          )}
        </section>
      )}

      {data.skills && (
        <section className="stack settings-section">
          <h3 className="section-title">Shared skills</h3>
          <p className="muted small">Learned EHR procedures you share stay approval-gated for every colleague who replays them</p>
          {data.skills.length === 0 ? (
            <p className="muted">No learned skills yet — record a repetitive EHR task once and it becomes replayable here.</p>
          ) : (
            <ul className="plain-list">
              {data.skills.map((s) => (
                <li key={s.id} className="row spread">
                  <div className="stack tight">
                    <span>
                      {s.name} {s.clinic_id && <span className="badge">shared</span>}
                    </span>
                    <span className="muted small">{[s.ehr_product, s.description].filter(Boolean).join(" · ")}</span>
                  </div>
                  <button
                    className="btn ghost small"
                    disabled={busy}
                    onClick={() =>
                      void act(async () => {
                        const shared = !s.clinic_id;
                        await api.post(`/skills/${encodeURIComponent(s.id)}/share`, { shared });
                        return shared ? "Skill shared with your team" : "Skill unshared";
                      })
                    }
                  >
                    {s.clinic_id ? "Unshare" : "Share with team"}
                  </button>
                </li>
              ))}
            </ul>
          )}
        </section>
      )}
      {role.canManage && <ClinicSkillsAwaitingReview />}
    </div>
  );
}

function InviteRow({
  invite,
  copied,
  onCopy,
  onRevoke,
  busy,
}: {
  invite: Invite;
  copied: boolean;
  onCopy(id: string, code: string): void;
  onRevoke?: () => void;
  busy: boolean;
}) {
  const pending = invite.status === "pending";
  return (
    <li className="row spread">
      <div className="stack tight">
        <span>{invite.email}</span>
        <span className="muted small">
          {pending ? `expires ${shortDate(invite.expires_at) ?? "—"}` : `sent ${shortDate(invite.created_at) ?? "—"}`}
        </span>
      </div>
      <div className="row">
        {invite.code && (
          <>
            <code>{invite.code}</code>
            <button className="btn ghost small" onClick={() => onCopy(invite.id, invite.code!)}>
              {copied ? "Copied" : "Copy"}
            </button>
          </>
        )}
        <span className="badge">{statusLabel(invite.status)}</span>
        {pending && onRevoke && (
          <button className="btn ghost small" disabled={busy} onClick={onRevoke}>
            Revoke
          </button>
        )}
      </div>
    </li>
  );
}
