import { runClinicalWrite } from "../ui/clinicalWrite";
import { useQueryClient } from "@tanstack/react-query";
import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { Link, NavLink, Outlet, useLocation, useNavigate, useSearchParams } from "react-router";
import { useApprovalsList, mergeApprovals } from "../agentSession";
import { notLoaded, present, reachable, useFeatureStates, type Bot, type GateState, type Room } from "../state/featureStates";
import { countOf, listState } from "../ui/listState";
import { isApplePlatform } from "../ui/format";
import { staffOnlyEntry } from "../state/staffOnly";
import { teamRole, useTeamUiStore } from "../state/stores";
import { platform } from "../platform/platform";
import { useSessionStore } from "../state/sessionStore";
import { removeRecent, restoreRecents, useRecentSessions, useRecentsStore } from "./workspaceApi";
import { isFinished, livePins, sessionTitle, type RecentSession } from "./workspaceRules";
import { usePins } from "./usePins";
import "./workspace.css";
import { isTextTarget } from "../ui/dom";
import { deferred } from "../ui/deferred";
import { compactQuery, useMedia } from "../ui/useMedia";

// Drawn only when asked for: scripts of their own.
// This computer's chip (its panel, its device work store) draws just after the rail.
const DeviceChip = deferred(() => import("../device").then((m) => m.DeviceChip));
// A dialog of the frame opens on a click: its script is not part of the first screen.
const Dialog = deferred(() => import("../ui/Dialog").then((m) => m.Dialog));
const NewTeammateDialog = deferred(() => import("../bots").then((m) => m.NewTeammateDialog));
const TeamTour = deferred(() => import("../tours").then((m) => m.TeamTour));

export const railPinLimit = 6;
const railRecentLimit = 6;

export interface WorkspaceLayoutProps {
  /** Dialog for `new=room`, which the rooms area provides. */
  renderNewRoom?: (onClose: () => void) => ReactNode;
}

type RailBot = Bot & { presence?: string | null; pending_approvals?: number | null };
type RailRoom = Room & { unread?: number | null; waiting?: number | null; working?: boolean | null };

function useOpenSessionId(): string | null {
  const { pathname } = useLocation();
  const m = /^\/plavex\/session\/([^/]+)$/.exec(pathname);
  return m ? decodeURIComponent(m[1]) : null;
}

export function useRailShown(): boolean {
  const s = useFeatureStates();
  return present(s.bots) || present(s.routines) || present(s.teach) || present(s.connectors);
}

/**
 * Whether the rail is open, and its toggle. On a compact window it starts closed whatever was
 * stored, so the screen beside it keeps a usable width; opening it there lasts while the window
 * stays compact and leaves the stored choice as it was (as the main sidebar does).
 */
function useRailOpen(): [boolean, () => void, (open: boolean) => void] {
  const stored = useTeamUiStore((s) => s.railExpanded);
  const toggleStored = useTeamUiStore((s) => s.toggleRail);
  const compact = useMedia(compactQuery);
  const [compactOpen, setCompactOpen] = useState(false);
  useEffect(() => setCompactOpen(false), [compact]);
  const toggle = useCallback(() => (compact ? setCompactOpen((o) => !o) : toggleStored()), [compact, toggleStored]);
  const open = compact ? compactOpen : stored;
  // Shown while the tour walks over the rail, then put back as it was.
  const show = useCallback((next: boolean) => (compact ? setCompactOpen(next) : next !== stored && toggleStored()), [compact, stored, toggleStored]);
  return [open, toggle, show];
}

export function WorkspaceLayout({ renderNewRoom }: WorkspaceLayoutProps) {
  const states = useFeatureStates();
  const railShown = useRailShown();
  const showChip = platform().worker.supported();
  // The rail appears once an area's list answers, often after the screen beside it: its place is
  // held meanwhile, so the screen's controls do not jump sideways under a press as it arrives.
  const railPending = !railShown && !showChip && [states.bots, states.routines, states.teach].includes("unknown");
  const [railExpanded, toggleRail, showRail] = useRailOpen();
  const navigate = useNavigate();
  const { pathname } = useLocation();
  const [params, setParams] = useSearchParams();
  const { pins } = usePins();
  const teammates = states.bots_list;

  const pinnedTeammates = useMemo(
    () => livePins(pins, new Set(teammates.map((b) => b.id)), new Set()).map((p) => p.id),
    [pins, teammates],
  );
  const pinnedRef = useRef(pinnedTeammates);
  pinnedRef.current = pinnedTeammates;

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const mod = isApplePlatform() ? e.metaKey : e.ctrlKey;
      if (!mod || e.altKey || e.repeat) return;
      if (e.shiftKey && (e.code === "Backslash" || e.key === "\\" || e.key === "|")) {
        e.preventDefault();
        toggleRail();
        return;
      }
      if (!e.shiftKey && /^[1-9]$/.test(e.key) && !isTextTarget(e.target)) {
        const id = pinnedRef.current[Number(e.key) - 1];
        if (!id) return;
        e.preventDefault();
        navigate("/plavex/bots/" + encodeURIComponent(id));
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [navigate, toggleRail]);

  const closeParam = (name: string) => {
    const next = new URLSearchParams(params);
    next.delete(name);
    setParams(next, { replace: true });
  };
  const which = params.get("new");

  return (
    <div className={railShown || showChip || railPending ? "ws-layout with-rail" : "ws-layout"}>
      {railShown ? (
        <Rail expanded={railExpanded} toggleRail={toggleRail} />
      ) : showChip ? (
        <aside className="ws-rail bare" aria-label="Plavex">
          <DeviceChip />
        </aside>
      ) : (
        railPending && <PendingRail expanded={railExpanded} />
      )}
      <div className="ws-main">
        <Outlet />
      </div>
      <RemovalToast />
      {/* The shell's launcher already answers these on /plavex itself. */}
      {pathname !== "/plavex" && (which === "bot" || which === "team") && states.bots === "on" && (
        <NewTeammateDialog initialTab={which} onClose={() => closeParam("new")} />
      )}
      {which === "room" && states.rooms === "on" && renderNewRoom?.(() => closeParam("new"))}
      {states.bots === "on" && railShown && (
        <TeamTour settled={![states.routines, states.teach].includes("unknown")} rail={{ open: railExpanded, show: showRail }} />
      )}
    </div>
  );
}

/**
 * The rail while no area has answered yet: its entries are drawn marked loading (a wait is said,
 * never shown as nothing); each becomes its own entry, or goes, once its read answers.
 */
function PendingRail({ expanded }: { expanded: boolean }) {
  return (
    <aside className={expanded ? "ws-rail pending" : "ws-rail collapsed pending"} aria-label="Plavex" aria-busy="true">
      {expanded && (
        <nav className="rail-body" aria-label="Plavex rail">
          <ul className="plain-list">
            {pendingEntries.map((label) => (
              <li key={label} className="rail-link" data-read="loading" aria-label={label + ", loading"}>
                <span className="rail-label">{label}</span>
                <span className="rail-mark not-loaded">loading</span>
              </li>
            ))}
          </ul>
        </nav>
      )}
    </aside>
  );
}

const pendingEntries = ["Needs you", "Routines", "Skills", "Workflows", "Connectors", "Teams & teammates"];

function Rail({ expanded, toggleRail }: { expanded: boolean; toggleRail(): void }) {
  const states = useFeatureStates();
  const user = useSessionStore((s) => s.user);
  const isStaff = teamRole(user).isStaff;
  const approvals = useApprovalsList(reachable(states.bots));
  // No figure until the list answered: a failed read is never "0 waiting".
  const needsYou = useMemo(
    () => countOf(listState(approvals, mergeApprovals)),
    [approvals.data, approvals.error, approvals.isError, approvals.isPending], // eslint-disable-line react-hooks/exhaustive-deps
  );
  const recents = useRecentSessions();
  const openId = useOpenSessionId();
  const { pins } = usePins();
  const [removedOpen, setRemovedOpen] = useState(false);
  const rereadFor = useRef<string | null>(null);

  // A session opened from elsewhere joins the list once the service knows it.
  useEffect(() => {
    if (!openId || !recents.isSuccess || rereadFor.current === openId) return;
    if (!recents.data.some((s) => s.session_id === openId)) {
      rereadFor.current = openId;
      void recents.refetch();
    }
  }, [openId, recents]);

  const open = (path: string) => !isStaff || !staffOnlyEntry(path);
  const bots = states.bots_list as RailBot[];
  const rooms = states.rooms_list as RailRoom[];
  const botsById = new Map(bots.map((b) => [b.id, b]));
  const roomsById = new Map(rooms.map((r) => [r.id, r]));
  const shownPins = livePins(pins, new Set(botsById.keys()), new Set(roomsById.keys()));

  const link = (to: string, label: string, extra?: ReactNode, tour?: string, end = false) => (
    <NavLink to={to} end={end} className="rail-link" data-tour={tour} title={label}>
      <span className="rail-label">{label}</span>
      {extra}
    </NavLink>
  );
  // An area whose read failed or has not answered keeps its entry and says it is not loaded; its
  // screen says why, with Retry.
  const areaLink = (state: GateState, to: string, label: string, extra?: ReactNode, tour?: string) =>
    notLoaded(state) ? (
      <NavLink to={to} className="rail-link" data-tour={tour} data-read={state} title={label + " (not loaded)"} aria-label={label + ", not loaded"}>
        <span className="rail-label">{label}</span>
        <span className="rail-mark not-loaded">not loaded</span>
      </NavLink>
    ) : (
      link(to, label, extra, tour)
    );

  return (
    <aside className={expanded ? "ws-rail" : "ws-rail collapsed"} aria-label="Plavex" data-tour="plavex-rail">
      <div className="rail-head">
        {expanded && <span className="rail-title">Plavex</span>}
        <button
          className="btn ghost small"
          aria-label={expanded ? "Collapse Plavex rail" : "Expand Plavex rail"}
          aria-expanded={expanded}
          onClick={toggleRail}
        >
          {expanded ? "«" : "»"}
        </button>
      </div>
      {expanded && (
        <nav className="rail-body" aria-label="Plavex rail">
          {link("/plavex", "New task", null, undefined, true)}
          {reachable(states.bots) &&
            link(
              "/plavex/approvals",
              "Needs you",
              needsYou === null ? null : (
                <span className={needsYou > 0 ? "rail-count urgent" : "rail-count"} aria-label={needsYou + " waiting"}>
                  {needsYou}
                </span>
              ),
              "team-needs-you",
            )}
          {reachable(states.routines) && open("/plavex/routines") && areaLink(states.routines, "/plavex/routines", "Routines", null, "team-routines")}
          {reachable(states.teach) && open("/plavex/skills") && areaLink(states.teach, "/plavex/skills", "Skills")}
          {reachable(states.bots) && open("/plavex/workflows") && areaLink(states.bots, "/plavex/workflows", "Workflows")}
          {reachable(states.connectors) && open("/plavex/connectors") && areaLink(states.connectors, "/plavex/connectors", "Connectors")}
          {reachable(states.bots) && areaLink(states.bots, "/plavex/workspace", "Teams & teammates", null, "team-new-bot")}

          {states.bots === "on" && (
            <section className="rail-section" aria-label="Pinned">
              <h3 className="rail-heading">Pinned</h3>
              {shownPins.length === 0 ? (
                <p className="small muted">Pin a team or teammate from your workspace.</p>
              ) : (
                <ul>
                  {shownPins.slice(0, railPinLimit).map((p) => {
                    if (p.kind === "teammate") {
                      const b = botsById.get(p.id)!;
                      return (
                        <li key={"b" + p.id}>
                          <NavLink className="rail-link" to={"/plavex/bots/" + encodeURIComponent(b.id)}>
                            <span className={"ws-presence " + (b.presence ?? "idle")} aria-hidden />
                            <span className="rail-label">{b.name}</span>
                            {(b.pending_approvals ?? 0) > 0 && <span className="rail-count urgent">{b.pending_approvals}</span>}
                          </NavLink>
                        </li>
                      );
                    }
                    const r = roomsById.get(p.id)!;
                    return (
                      <li key={"r" + p.id}>
                        <NavLink className="rail-link" to={"/plavex/rooms/" + encodeURIComponent(r.id)}>
                          <span className="rail-label">{r.title}</span>
                          {(r.unread ?? 0) > 0 && <span className="rail-mark" title="Unread">•</span>}
                          {(r.waiting ?? 0) > 0 && <span className="rail-count urgent" title="Waiting for you">{r.waiting}</span>}
                          {r.working && <span className="rail-mark" title="Working">…</span>}
                        </NavLink>
                      </li>
                    );
                  })}
                </ul>
              )}
              {shownPins.length > railPinLimit && (
                <Link className="small" to="/plavex/workspace?pinned=1">
                  View all pins
                </Link>
              )}
            </section>
          )}

          {recents.isSuccess && (
            <RecentChats sessions={recents.data.slice(0, railRecentLimit)} openId={openId} />
          )}
          {reachable(states.rooms) && open("/plavex/team-map") && areaLink(states.rooms, "/plavex/team-map", "Team map", null, "team-map")}
          <button className="rail-link as-button" onClick={() => setRemovedOpen(true)}>
            Removed items
          </button>
        </nav>
      )}
      {platform().worker.supported() && <DeviceChip compact={!expanded} />}
      {removedOpen && <RemovedItemsDialog onClose={() => setRemovedOpen(false)} />}
    </aside>
  );
}

function RecentChats({ sessions, openId }: { sessions: RecentSession[]; openId: string | null }) {
  const qc = useQueryClient();
  const navigate = useNavigate();
  return (
    <section className="rail-section" aria-label="Recent chats">
      <h3 className="rail-heading">Recent chats</h3>
      <ul>
        {sessions.map((s) => (
          <li key={s.session_id} className="rail-recent">
            <NavLink
              className="rail-link"
              to={"/plavex/session/" + encodeURIComponent(s.session_id)}
              state={s.patient_id ? { patientId: s.patient_id } : undefined}
            >
              <span className={"ws-status-dot " + (s.status ?? "idle")} aria-hidden />
              <span className="rail-label">{sessionTitle(s)}</span>
            </NavLink>
            {isFinished(s) && (
              <button
                className="btn ghost small rail-remove"
                aria-label="Remove from recent chats"
                title="Remove from recent chats"
                onClick={() =>
                  void runClinicalWrite("recent:" + s.session_id, () => removeRecent(qc, s)).then((r) => {
                    if (r.status === "done" && r.value && s.session_id === openId) navigate("/plavex");
                  })
                }
              >
                ×
              </button>
            )}
          </li>
        ))}
      </ul>
    </section>
  );
}

/** The one removal notice of the workspace, with Undo while it lasts. */
export function RemovalToast() {
  const qc = useQueryClient();
  const notice = useRecentsStore((s) => s.notice);
  if (!notice) return null;
  return (
    <div className={notice.failed ? "ws-toast error-text" : "ws-toast"} role="status">
      <span>{notice.message}</span>
      {!notice.failed && notice.ids.length > 0 && (
        <button className="btn ghost small" onClick={() => void runClinicalWrite(notice.ids.map((id) => "recent:" + id), () => restoreRecents(qc, notice.ids))}>
          Undo
        </button>
      )}
    </div>
  );
}

function RemovedItemsDialog({ onClose }: { onClose: () => void }) {
  const qc = useQueryClient();
  const removed = useRecentsStore((s) => s.removed);
  return (
      <Dialog label="Removed items" onClose={onClose} dismissOnOutside className="ws-dialog card" layerClassName="ws-overlay">
        <h2 className="display">Removed items</h2>
        {removed.length === 0 ? (
          <p className="muted">Nothing removed from your recent chats.</p>
        ) : (
          <ul>
            {removed.map((r) => (
              <li key={r.id} className="ws-row">
                <span>{r.title}</span>
                <button className="btn ghost small" onClick={() => void runClinicalWrite("recent:" + r.id, () => restoreRecents(qc, [r.id]))}>
                  Restore
                </button>
              </li>
            ))}
          </ul>
        )}
        <button className="btn" onClick={onClose}>
          Close
        </button>
      </Dialog>
  );
}
