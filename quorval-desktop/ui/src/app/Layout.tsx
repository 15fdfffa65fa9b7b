import { useQuery, useQueryClient } from "@tanstack/react-query";
import { ServiceBanner } from "./ServiceBanner";
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { useLocation, useNavigate } from "react-router";
import { api } from "../api/client";
import { compactQuery, useMedia } from "../ui/useMedia";
import { eventSocket } from "../api/eventSocket";
import { featureStateOf, useFeatureCapabilities } from "../state/features";
import { platform, type TrayLink } from "../platform/platform";
import { useSessionStore } from "../state/sessionStore";
import { reachable, useFeatureStates } from "../state/featureStates";
import { StaffOnlyGuard } from "./guards";
import { activeNavPath, initials, roleLine, visibleNavItems, type NavItem } from "./nav";
import { BrandMark } from "../ui/BrandMark";
import { Menu } from "../ui/Menu";
import { useRecordingFlag } from "../state/recording";
import { MainRoutes } from "./routes";
import { isApplePlatform } from "../ui/format";
import {
  clampZoom,
  readSidebarCollapsed,
  readZoom,
  teamFeatures,
  teamRole,
  useAppearanceStore,
  useTeamUiStore,
  writeSidebarCollapsed,
  writeZoom,
} from "../state/stores";
import { DragRegion } from "../ui/dragRegion";
import { isTextTarget } from "../ui/dom";
import { paletteOpenedBy, paletteWaiting, typingAhead } from "../ui/typeahead";
import { shortcutLabel } from "../ui/format";
import { NavIcon } from "./NavIcon";
import { deferred } from "../ui/deferred";

// What the frame does not draw on its first screen loads as scripts of their own right after it.
// A dialog of the frame opens on a click: its script is not part of the first screen.
const Dialog = deferred(() => import("../ui/Dialog").then((m) => m.Dialog));
const CommandPalette = deferred(() => import("./CommandPalette").then((m) => m.CommandPalette));
const ShortcutSheet = deferred(() => import("./ShortcutSheet").then((m) => m.ShortcutSheet));
const TextExpansion = deferred(() => import("../templates/expansion").then((m) => m.TextExpansion));
const TeachHandOver = deferred(() => import("../teach/TeachHandOver").then((m) => m.TeachHandOver));
const DeviceWorkDuties = deferred(() => import("../device/ConsentCards").then((m) => m.DeviceWorkDuties));
const PlavexLiveEvents = deferred(() => import("./LiveEvents").then((m) => m.PlavexLiveEvents));
const PendingNoticeToast = deferred(() => import("./LiveEvents").then((m) => m.PendingNoticeToast));
// The recording's store, with its capture and its outbox of unsent lines, loads after the frame has
// drawn: it picks up what a last page left unsent and follows the recording from then on.
const ScribeLayoutDuties = deferred(() => import("../scribe/ScribeLayoutDuties").then((m) => m.ScribeLayoutDuties));
// The update control sits at the sidebar's foot and checks in the background: it draws just after the frame.
const UpdateControl = deferred(() => import("../updates/UpdateControl").then((m) => m.UpdateControl));
const NewTeammateLauncher = deferred(() => import("../bots/NewTeammate").then((m) => m.NewTeammateLauncher));
import { onUserScopeEnd, userScopeGeneration } from "../state/userScope";

const narrowQuery = "(max-width: 767px)";
const modKey = (e: KeyboardEvent) => (isApplePlatform() ? e.metaKey : e.ctrlKey);
const consultationsKey = ["consultations", ""];
const conversationsKey = ["navomer-conversations", 1];

// Below the compact width an expanded sidebar leaves the screens too little room: it shows as icons.

const useNarrow = () => useMedia(narrowQuery);

/** A switch of its own; inside a menu, the menu's checkable item. */
function AppearanceSwitch({ role = "switch" }: { role?: "switch" | "menuitemcheckbox" }) {
  const appearance = useAppearanceStore((s) => s.appearance);
  const toggle = useAppearanceStore((s) => s.toggleAppearance);
  return (
    <button
      className="switch"
      role={role}
      aria-checked={appearance === "dark"}
      aria-label="Appearance"
      onClick={toggle}
    >
      {appearance === "dark" ? "Dark" : "Light"}
    </button>
  );
}

function AccountMenu({ narrow, closeSignal, collapsed }: { narrow: boolean; closeSignal: number; collapsed: boolean }) {
  const user = useSessionStore((s) => s.user);
  const logout = useSessionStore((s) => s.logout);
  const navigate = useNavigate();
  const role = teamRole(user);
  const [open, setOpen] = useState(false);
  const trigger = useRef<HTMLButtonElement>(null);

  const name = `${user?.first_name ?? ""} ${user?.last_name ?? ""}`.trim();
  // The service knows no professional title: a nurse, a pharmacist or a physiotherapist is named as
  // they signed up, never given a doctor's title.
  const nameLine = name;
  const roleText = roleLine(role.role, role.memberCount);

  const close = useCallback(() => setOpen(false), []);

  useEffect(() => close(), [closeSignal, close]);
  useEffect(() => {
    if (narrow) close();
  }, [narrow, close]);

  return (
    <div className="account">
      {open && (
        // Tab goes round it rather than leaving: the account's entries stay together.
        <Menu className="account-menu card" trigger={trigger} onClose={close} cycleTab>
          <div className="menu-row">
            <span>Appearance</span>
            <AppearanceSwitch role="menuitemcheckbox" />
          </div>
          <button
            role="menuitem"
            onClick={() => {
              close();
              navigate("/settings");
            }}
          >
            Settings
          </button>
          <button role="menuitem" onClick={() => void logout()}>
            Sign out
          </button>
        </Menu>
      )}
      <button
        ref={trigger}
        className="account-trigger"
        aria-haspopup="menu"
        aria-expanded={open}
        title={nameLine}
        onClick={() => setOpen(!open)}
      >
        <span className="avatar">{initials(user?.first_name, user?.last_name)}</span>
        {/* Collapsed, the initials show and the name is still spoken after them. */}
        {collapsed && <span className="sr-only">{nameLine}</span>}
        {!collapsed && (
          <span className="account-text">
            <span className="account-name">{nameLine}</span>
            {roleText && <span className="account-role">{roleText}</span>}
          </span>
        )}
      </button>
    </div>
  );
}

function NavList({
  items,
  active,
  collapsed,
  recording,
}: {
  items: NavItem[];
  active: string | null;
  collapsed: boolean;
  recording: boolean;
}) {
  const navigate = useNavigate();
  const sections = ["Work", "Records", "Library"] as const;
  return (
    <nav aria-label="Main navigation" className="nav">
      {sections.map((section) => {
        const inSection = items.filter((i) => i.section === section);
        if (!inSection.length) return null;
        return (
          <div key={section} className="nav-section">
            {!collapsed && <p className="nav-heading">{section}</p>}
            {inSection.map((item) => {
              const locked = recording && item.path === "/consultations";
              return (
                <a
                  key={item.path}
                  href={item.path}
                  className={active === item.path ? "nav-item active" : "nav-item"}
                  aria-current={active === item.path ? "page" : undefined}
                  aria-disabled={locked || undefined}
                  aria-label={collapsed ? item.label : undefined}
                  title={locked ? "A consultation is recording — stop it to open records" : collapsed ? item.label : undefined}
                  onClick={(e) => {
                    e.preventDefault();
                    if (!locked) navigate(item.path);
                  }}
                >
                  <NavIcon name={item.path} />
                  {!collapsed && <span className="nav-label">{item.label}</span>}
                  {recording && item.path === "/scribe" && (collapsed ? <span className="live-dot" aria-label="Live" /> : <span className="badge live">Live</span>)}
                </a>
              );
            })}
          </div>
        );
      })}
    </nav>
  );
}

// The tray names the clinician's recent consultations and chats: none of them outlives the session.
onUserScopeEnd(async () => {
  try {
    await platform().tray.setMenu({ consultations: [], chats: [], recording: false });
  } catch {
    // no tray on this platform
  }
});

function useTrayMenu() {
  const navigate = useNavigate();
  const recording = useRecordingFlag((s) => s.recording);
  const consultations = useQuery({
    queryKey: consultationsKey,
    queryFn: () => api.get<{ items?: { id: string; title?: string | null }[] }>("/consultations?page=1&page_size=30"),
    staleTime: 30_000,
  });
  const conversations = useQuery({
    queryKey: conversationsKey,
    queryFn: () => api.get<{ items?: { id: string; title?: string | null }[] }>("/navomer/conversations?page=1&page_size=30"),
    staleTime: 30_000,
  });
  // A list whose read failed keeps the tray's last answer: a failure never empties it to "None yet".
  const shown = useRef<{ consultations: TrayLink[]; chats: TrayLink[] }>({ consultations: [], chats: [] });
  const data = useMemo(() => {
    if (consultations.data)
      shown.current.consultations = (consultations.data.items ?? []).slice(0, 6).map((c) => ({
        label: c.title || "Untitled consultation",
        route: `/consultations/${c.id}`,
      }));
    if (conversations.data)
      shown.current.chats = (conversations.data.items ?? []).slice(0, 6).map((c) => ({
        label: c.title || "Untitled chat",
        route: `/navomer/${c.id}`,
      }));
    return { ...shown.current, recording };
  }, [consultations.data, conversations.data, recording]);
  // The frame of a session that is ending (it stays on screen until the sign-out is through) must
  // not put that session's lists back into the tray.
  const scope = useRef(userScopeGeneration());
  useEffect(() => {
    if (userScopeGeneration() !== scope.current) return;
    void platform()
      .tray.setMenu(data)
      .catch(() => undefined);
  }, [data]);
  useEffect(() => {
    let unsubscribe: (() => void) | undefined;
    let gone = false;
    platform()
      .events.listen<string>("tray://navigate", (route) => {
        if (typeof route === "string" && route.startsWith("/")) navigate(route);
      })
      .then((u) => (gone ? u() : (unsubscribe = u)))
      .catch(() => undefined);
    return () => {
      gone = true;
      unsubscribe?.();
    };
  }, [navigate]);
}

function useZoom() {
  const zoom = useRef(readZoom());
  useEffect(() => {
    void platform()
      .setZoom(zoom.current)
      .catch(() => undefined);
    const onKey = (e: KeyboardEvent) => {
      if (e.defaultPrevented || !(e.ctrlKey || e.metaKey) || e.altKey) return;
      let next: number | null = null;
      if (e.key === "=" || e.key === "+" || e.code === "NumpadAdd") next = zoom.current + 0.1;
      else if (e.key === "-" || e.code === "NumpadSubtract") next = zoom.current - 0.1;
      else if (e.key === "0" || e.code === "Numpad0") next = 1;
      if (next === null) return;
      e.preventDefault();
      const clamped = clampZoom(next);
      if (clamped === zoom.current) return;
      zoom.current = clamped;
      writeZoom(clamped);
      void platform()
        .setZoom(clamped)
        .catch(() => undefined);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);
}

function useWindowMaterial() {
  useEffect(() => {
    let added: string | null = null;
    platform()
      .windowMaterial()
      .then((m) => {
        if (m === "mica" || m === "vibrancy") {
          added = `material-${m}`;
          document.documentElement.classList.add(added);
        }
      })
      .catch((error) => platform().log("warn", `Quorval: window material unavailable — ${String(error)}`));
    return () => {
      if (added) document.documentElement.classList.remove(added);
    };
  }, []);
}

function useScribeWidgetDuties() {
  const recording = useRecordingFlag((s) => s.recording);
  useEffect(() => {
    let unsubscribe: (() => void) | undefined;
    let gone = false;
    platform()
      .events.listen("scribe:widget-stop", () => useRecordingFlag.getState().stop())
      .then((u) => (gone ? u() : (unsubscribe = u)))
      .catch(() => undefined);
    return () => {
      gone = true;
      unsubscribe?.();
    };
  }, []);
  useEffect(() => {
    const p = platform();
    if (!recording) {
      void p.scribeWidget.hide().catch(() => undefined);
      return;
    }
    // Only a change reaches the widget window; a failed call is tried again on the next tick.
    let shown: boolean | undefined;
    const tick = async () => {
      try {
        const away = await p.isMainMinimized();
        if (away === shown) return;
        if (away) await p.scribeWidget.show();
        else await p.scribeWidget.hide();
        shown = away;
      } catch {
        // the widget window is optional
      }
    };
    const timer = setInterval(() => void tick(), 700);
    return () => clearInterval(timer);
  }, [recording]);
}

export function Layout() {
  const user = useSessionStore((s) => s.user);
  const logout = useSessionStore((s) => s.logout);
  const role = teamRole(user);
  const plavexEnabled = teamFeatures(user).isEnabled("plavex");
  const states = useFeatureStates();
  const recording = useRecordingFlag((s) => s.recording);
  const shortcutsOpen = useTeamUiStore((s) => s.shortcutsOpen);
  const setShortcutsOpen = useTeamUiStore((s) => s.setShortcutsOpen);
  const caps = useFeatureCapabilities();
  const { pathname } = useLocation();
  const navigate = useNavigate();
  const queryClient = useQueryClient();
  const narrow = useNarrow();
  const workerSupported = useMemo(() => platform().worker.supported(), []);
  const [storedCollapsed, setCollapsed] = useState(readSidebarCollapsed);
  // On a compact window the sidebar starts as icons whatever was stored; expanding it there lasts
  // until the window widens and leaves the stored choice alone.
  const compact = useMedia(compactQuery);
  const [compactExpanded, setCompactExpanded] = useState(false);
  useEffect(() => setCompactExpanded(false), [compact]);
  const collapsed = compact ? !compactExpanded : storedCollapsed;
  const [paletteOpen, setPaletteOpen] = useState(false);
  const paletteShown = useRef(false);
  useEffect(() => {
    paletteShown.current = paletteOpen;
  }, [paletteOpen]);
  const [moreOpen, setMoreOpen] = useState(false);
  const [menuCloseSignal, setMenuCloseSignal] = useState(0);

  useZoom();
  useTrayMenu();
  useWindowMaterial();
  useScribeWidgetDuties();

  useEffect(
    () => eventSocket.subscribe("chat_title_generated", () => void queryClient.invalidateQueries({ queryKey: ["navomer-conversations"] })),
    [queryClient],
  );

  const rail = states.railPresent ? "present" : states.railKnown ? "absent" : "unknown";
  const items = visibleNavItems({ plavexEnabled, rail, isStaff: role.isStaff });
  const active = activeNavPath(pathname, items);
  const searchAvailable = plavexEnabled && featureStateOf(caps, "search") !== "off";
  // An area whose read failed is still offered: its screen says the failure with Retry.
  const botsOn = reachable(states.bots);

  const toggleSidebar = useCallback(() => {
    if (compact) {
      setCompactExpanded((e) => !e);
      return;
    }
    setCollapsed((c) => {
      writeSidebarCollapsed(!c);
      return !c;
    });
  }, [compact]);

  // Ctrl/⌘+K pressed before this frame was there (the page still signing in) opens the palette now;
  // the palette takes what was typed after it.
  useLayoutEffect(() => {
    if (paletteWaiting()) setPaletteOpen(true);
  }, []);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.defaultPrevented) return;
      const k = e.key.toLowerCase();
      if (modKey(e) && !e.altKey && !e.shiftKey && k === "k") {
        e.preventDefault();
        setMenuCloseSignal((n) => n + 1);
        paletteOpenedBy(paletteShown.current ? null : e);
        setPaletteOpen((o) => !o);
      } else if (modKey(e) && !e.altKey && !e.shiftKey && e.key === "\\" && !e.repeat && window.innerWidth >= 768) {
        e.preventDefault();
        setMenuCloseSignal((n) => n + 1);
        toggleSidebar();
      } else if (modKey(e) && e.shiftKey && !e.altKey && k === "a" && botsOn) {
        e.preventDefault();
        navigate("/plavex/approvals");
      } else if (
        e.key === "?" &&
        !e.ctrlKey &&
        !e.metaKey &&
        !e.altKey &&
        !e.repeat &&
        !isTextTarget(e.target) &&
        // A "?" ending a question typed before its field appeared is text for that field.
        !typingAhead(e) &&
        !document.querySelector("[aria-modal='true']")
      ) {
        e.preventDefault();
        setShortcutsOpen(true);
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [botsOn, navigate, setShortcutsOpen, toggleSidebar]);

  const segment = pathname.split("/")[1] ?? "";
  const primary = ["/navomer", "/plavex", "/scribe", "/patients"];
  const primaryItems = items.filter((i) => primary.includes(i.path));
  const overflowItems = items.filter((i) => !primary.includes(i.path));
  const moreActive = overflowItems.some((i) => i.path === active) || pathname === "/settings" || pathname.startsWith("/settings/");

  const mainRef = useRef<HTMLElement>(null);
  return (
    <div className={collapsed ? "layout collapsed" : "layout"}>
      <a
        className="skip-link"
        href="#main"
        onClick={(e) => {
          e.preventDefault();
          mainRef.current?.focus();
        }}
      >
        Skip to main content
      </a>
      <header className="mobile-top">
        <BrandMark />
        <span className="brand-name">Quorval</span>
        <button className="btn ghost small" onClick={() => setPaletteOpen(true)} aria-label="Search">
          Search…
        </button>
        <AppearanceSwitch />
      </header>
      <DragRegion className="drag-strip" />
      <aside className="sidebar">
        <DragRegion className="brand">
          <BrandMark />
          {!collapsed && <span className="brand-name">Quorval</span>}
        </DragRegion>
        <button
          className="sidebar-button"
          onClick={toggleSidebar}
          aria-label={collapsed ? "Expand sidebar" : undefined}
          title={`${collapsed ? "Expand sidebar" : "Collapse sidebar"} (${shortcutLabel("\\")})`}
        >
          <NavIcon name={collapsed ? "expand" : "collapse"} />
          {!collapsed && <span className="nav-label">Collapse sidebar</span>}
          {!collapsed && <kbd>{shortcutLabel("\\")}</kbd>}
        </button>
        <button
          className="sidebar-button search"
          data-tour="palette"
          aria-label={collapsed ? "Search…" : undefined}
          title={collapsed ? "Search…" : undefined}
          onClick={() => setPaletteOpen(true)}
        >
          <NavIcon name="search" />
          {!collapsed && <span className="nav-label">Search…</span>}
        </button>
        <NavList items={items} active={active} collapsed={collapsed} recording={recording} />
        <div className="sidebar-foot">
          <UpdateControl collapsed={collapsed} />
          <AccountMenu narrow={narrow} closeSignal={menuCloseSignal} collapsed={collapsed} />
        </div>
      </aside>
      <main id="main" ref={mainRef} tabIndex={-1} className={pathname === "/plavex" || pathname.startsWith("/plavex/") ? "content team-surface" : "content"}>
        <ServiceBanner />
        <div className="route-stage" key={segment}>
          <StaffOnlyGuard>
            <MainRoutes />
          </StaffOnlyGuard>
          <NewTeammateLauncher />
        </div>
      </main>
      <nav className="mobile-bottom" aria-label="Primary">
        {primaryItems.map((i) => (
          <button key={i.path} className={active === i.path ? "mobile-tab active" : "mobile-tab"} onClick={() => navigate(i.path)}>
            {i.short}
          </button>
        ))}
        <button className={moreActive ? "mobile-tab active" : "mobile-tab"} onClick={() => setMoreOpen(true)}>
          More
        </button>
      </nav>
      {moreOpen && (
          <Dialog label="More" onClose={() => setMoreOpen(false)} dismissOnOutside className="sheet card bottom">
            <div className="row spread">
              <strong className="text-trunc">{`${user?.first_name ?? ""} ${user?.last_name ?? ""}`.trim()}</strong>
              <button className="btn ghost small" aria-label="Close menu" onClick={() => setMoreOpen(false)}>
                ×
              </button>
            </div>
            {overflowItems.map((i) => (
              <button
                key={i.path}
                className="sheet-item"
                onClick={() => {
                  setMoreOpen(false);
                  if (!(recording && i.path === "/consultations")) navigate(i.path);
                }}
              >
                {i.label}
              </button>
            ))}
            <button
              className="sheet-item"
              onClick={() => {
                setMoreOpen(false);
                navigate("/settings");
              }}
            >
              Settings
            </button>
            <button className="sheet-item" onClick={() => void logout()}>
              Sign out
            </button>
            <button className="btn ghost wide" onClick={() => setMoreOpen(false)}>
              Close
            </button>
          </Dialog>
      )}
      <CommandPalette
        open={paletteOpen}
        onClose={() => setPaletteOpen(false)}
        onShortcuts={() => setShortcutsOpen(true)}
        onTour={() => window.dispatchEvent(new CustomEvent("quorval:tour-request", { detail: "team" }))}
        context={{
          plavexEnabled,
          botsOn,
          routinesOn: reachable(states.routines),
          roomsOn: reachable(states.rooms),
          teachOn: reachable(states.teach),
          connectorsAvailable: reachable(states.connectors),
          recording,
          isStaff: role.isStaff,
          bots: states.bots_list,
          rooms: states.rooms_list,
          approvalsHint: shortcutLabel("A", { shift: true }),
        }}
      />
      <ShortcutSheet
        open={shortcutsOpen}
        onClose={() => setShortcutsOpen(false)}
        searchAvailable={searchAvailable}
        botsOn={botsOn}
        railPresent={states.railPresent}
      />
      {states.bots === "on" && <PlavexLiveEvents />}
      {workerSupported && <DeviceWorkDuties />}
      <PendingNoticeToast />
      <TextExpansion />
      <TeachHandOver />
      <ScribeLayoutDuties />
    </div>
  );
}
