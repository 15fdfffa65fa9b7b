import { useQueryClient } from "@tanstack/react-query";
import { useEffect, useState } from "react";
import { useLocation, useNavigate } from "react-router";
import { sessionToken } from "../api/client";
import { appConfig } from "../api/config";
import { liveEventSocket } from "../api/eventSocket";
import { liveNotification, parseLiveEvent, refreshKeys, teamEventKeys, type NotifiableBot } from "../api/liveEvents";
import { streamBackoffMs } from "../api/reconnect";
import { platform } from "../platform/platform";
import { openSocket, type PageSocket } from "../platform/socket";
import { botsQueryKey } from "../state/featureStates";
import { useTeamUiStore } from "../state/stores";

const pageAttended = () => document.visibilityState === "visible" && document.hasFocus();

/** The team's live events: refreshes cached lists and notifies while the page is not in front. */
export function PlavexLiveEvents() {
  const queryClient = useQueryClient();

  useEffect(() => {
    let socket: PageSocket | null = null;
    let timer: ReturnType<typeof setTimeout> | undefined;
    let attempts = 0;
    let stopped = false;
    let openedBefore = false;

    const scheduleRetry = () => {
      if (stopped) return;
      const wait = streamBackoffMs[Math.min(attempts, streamBackoffMs.length - 1)];
      attempts += 1;
      timer = setTimeout(open, wait);
    };

    const handle = (raw: unknown) => {
      const event = parseLiveEvent(raw);
      if (!event) return;
      for (const key of refreshKeys(event)) void queryClient.invalidateQueries({ queryKey: key });
      const ui = useTeamUiStore.getState();
      if (event.type === "plavex.approval_resolved" && event.effect_id) {
        ui.resolveApproval(event.effect_id);
        if (ui.pendingNotice?.effectId === event.effect_id) ui.setPendingNotice(null);
      }
      if (pageAttended()) return;
      const bots = queryClient.getQueryData<NotifiableBot[]>(botsQueryKey);
      const n = liveNotification(event, bots);
      if (!n) return;
      platform()
        .notify(n.title, n.body)
        .catch((error) => platform().log("warn", `Quorval: notification failed — ${String(error)}`));
      ui.setPendingNotice({
        title: n.title,
        route: n.route,
        ...(event.type === "plavex.approval_requested" && event.effect_id ? { effectId: event.effect_id } : {}),
      });
    };

    function open() {
      if (stopped) return;
      const token = sessionToken();
      if (!token) return;
      let openedAt: number | null = null;
      try {
        const { url, options } = liveEventSocket(appConfig.wsBaseUrl, token);
        socket = openSocket(url, options);
      } catch {
        scheduleRetry();
        return;
      }
      const mine = socket;
      mine.onopen = () => {
        openedAt = Date.now();
        // A reopened socket (after a proxy's idle cut or an outage) may have missed events: read
        // again what the team's events refresh, and only the lists on screen.
        if (openedBefore) for (const key of teamEventKeys) void queryClient.invalidateQueries({ queryKey: key, refetchType: "active" });
        openedBefore = true;
      };
      mine.onmessage = (e) => handle(e.data);
      mine.onclose = () => {
        if (stopped || socket !== mine) return;
        if (openedAt !== null && Date.now() - openedAt >= 15_000) attempts = 0;
        scheduleRetry();
      };
    }

    open();
    return () => {
      stopped = true;
      clearTimeout(timer);
      const s = socket;
      socket = null;
      s?.close(1000);
    };
  }, [queryClient]);

  return null;
}

export function PendingNoticeToast() {
  const pending = useTeamUiStore((s) => s.pendingNotice);
  const resolved = useTeamUiStore((s) => s.resolvedApprovalId);
  const setPending = useTeamUiStore((s) => s.setPendingNotice);
  const [toast, setToast] = useState<typeof pending>(null);
  const { pathname } = useLocation();
  const navigate = useNavigate();

  useEffect(() => {
    if (!pending) return;
    const show = () => {
      if (document.visibilityState !== "visible") return false;
      setPending(null);
      const current = useTeamUiStore.getState().resolvedApprovalId;
      if (pending.route === window.location.pathname) return true;
      if (pending.effectId && pending.effectId === current) return true;
      setToast(pending);
      return true;
    };
    if (document.hasFocus() && show()) return;
    const onChange = () => {
      if (show()) cleanup();
    };
    const cleanup = () => {
      window.removeEventListener("focus", onChange);
      document.removeEventListener("visibilitychange", onChange);
    };
    window.addEventListener("focus", onChange);
    document.addEventListener("visibilitychange", onChange);
    return cleanup;
  }, [pending, setPending]);

  useEffect(() => {
    if (!toast) return;
    const t = setTimeout(() => setToast(null), 8000);
    return () => clearTimeout(t);
  }, [toast]);

  useEffect(() => {
    if (toast?.effectId && toast.effectId === resolved) setToast(null);
  }, [resolved, toast]);

  useEffect(() => {
    if (toast && toast.route === pathname) setToast(null);
  }, [pathname, toast]);

  if (!toast) return null;
  return (
    <div className="toast" role="status">
      <span>{toast.title}</span>
      <button
        className="btn primary small"
        onClick={() => {
          setToast(null);
          navigate(toast.route);
        }}
      >
        Open
      </button>
      <button className="btn ghost small" onClick={() => setToast(null)}>
        Dismiss
      </button>
    </div>
  );
}
