import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useCallback, useEffect, useRef, useState } from "react";
import { api } from "../api/client";
import { errorMessage, isApiError } from "../api/errors";
import { useFeatureGate } from "../state/features";
import { retryUnlessDenied } from "../api/queryClient";
import { createStreamReconnector } from "../api/reconnect";
import { isAbortError } from "../api/streams";
import {
  mergeQueued,
  readSeen,
  streamCloses,
  writeSeen,
  type BoardReply,
  type Delegation,
  type Mention,
  type Pathway,
  type QueuedMessage,
  type RoomEvent,
  type RoomMember,
  type RoomRecord,
} from "./roomRules";

const enc = encodeURIComponent;

export const roomsQueryKey = (which: "all" | "active") => ["plavex-rooms", which];
export const roomQueryKey = (id: string) => ["plavex-room", id];
export const membersQueryKey = (id: string) => ["plavex-room-members", id];
export const boardQueryKey = (id: string) => ["plavex-delegations", "board", id];
export const pathwaysQueryKey = (id: string) => ["plavex-room-pathways", id];
export const teamMapQueryKey = ["plavex-team-map"];

export function useRooms(which: "all" | "active") {
  const gate = useFeatureGate("rooms", async () => {
    const reply = await api.get<{ rooms?: RoomRecord[] }>(which === "all" ? "/rooms?include_archived=1" : "/rooms");
    return Array.isArray(reply?.rooms) ? reply.rooms : [];
  });
  return useQuery({
    queryKey: roomsQueryKey(which),
    queryFn: gate.queryFn,
    enabled: gate.ready,
    staleTime: 10_000,
    refetchInterval: 20_000,
    retry: retryUnlessDenied,
  });
}

export function useRoom(roomId: string) {
  return useQuery({
    queryKey: roomQueryKey(roomId),
    queryFn: () => api.get<RoomRecord>(`/rooms/${enc(roomId)}`),
    staleTime: 10_000,
    refetchInterval: 20_000,
    retry: retryUnlessDenied,
  });
}

export function useMembers(roomId: string) {
  return useQuery({
    queryKey: membersQueryKey(roomId),
    queryFn: async () => {
      const reply = await api.get<{ members?: RoomMember[] }>(`/rooms/${enc(roomId)}/members`);
      return Array.isArray(reply?.members) ? reply.members : [];
    },
    staleTime: 15_000,
    retry: retryUnlessDenied,
  });
}

export function useBoard(roomId: string, shown: boolean) {
  return useQuery({
    queryKey: boardQueryKey(roomId),
    queryFn: async () => {
      const reply = await api.get<Partial<BoardReply>>(`/rooms/${enc(roomId)}/board`);
      return {
        columns: Array.isArray(reply?.columns) ? reply.columns : [],
        delegations: Array.isArray(reply?.delegations) ? reply.delegations : [],
        stalled: typeof reply?.stalled === "number" ? reply.stalled : 0,
      } satisfies BoardReply;
    },
    refetchInterval: shown ? 8_000 : 20_000,
    refetchIntervalInBackground: shown,
    retry: retryUnlessDenied,
  });
}

export interface PathwaysReply {
  pathways: Pathway[];
  templates: Pathway[];
  can_edit: boolean;
}

export function usePathways(roomId: string) {
  return useQuery({
    queryKey: pathwaysQueryKey(roomId),
    queryFn: async () => {
      const reply = await api.get<Partial<PathwaysReply>>(`/rooms/${enc(roomId)}/pathways`);
      return {
        pathways: Array.isArray(reply?.pathways) ? reply.pathways : [],
        templates: (Array.isArray(reply?.templates) ? reply.templates : []).filter((t) => !(t.missing && t.missing.length)),
        can_edit: !!reply?.can_edit,
      } satisfies PathwaysReply;
    },
    staleTime: 15_000,
    retry: retryUnlessDenied,
  });
}

const terminalStatuses = new Set(["done", "failed", "transient", "cancelled"]);

/** One delegation, followed every 15 s until it settles or is replaced. */
export function useDelegation(id: string | undefined, follow: boolean) {
  return useQuery({
    queryKey: ["plavex-delegations", "one", id ?? ""],
    queryFn: () => api.get<Delegation>(`/delegations/${enc(id!)}`),
    enabled: !!id,
    retry: false,
    refetchInterval: (q) => {
      const d = q.state.data;
      if (!follow || q.state.error) return false;
      if (d && (d.superseded_by || terminalStatuses.has(d.status))) return false;
      return 15_000;
    },
    refetchIntervalInBackground: true,
  });
}

export type Connection = "connecting" | "live" | "reconnecting" | "closed";

export interface OutgoingMessage {
  clientId: string;
  text: string;
  mentions: Mention[];
  state: "queued" | "sending" | "sent" | "failed";
  error?: string;
}

interface ThreadReply {
  events?: RoomEvent[];
  stream_cursor?: number | null;
  room?: RoomRecord | null;
  status?: string | null;
  pending_approvals?: Record<string, unknown> | null;
}

let clientSeq = 0;
const newClientId = () => `c-${Date.now().toString(36)}-${(clientSeq += 1)}-${Math.random().toString(36).slice(2, 8)}`;

const busyStatuses = new Set(["running", "queued", "working"]);

/** The room's conversation: loaded once, then followed on its stream; sends queue while it is busy. */
export function useRoomConversation(roomId: string, userId: string | undefined) {
  const queryClient = useQueryClient();
  const [events, setEvents] = useState<RoomEvent[]>([]);
  const [status, setStatus] = useState("idle");
  const [approvals, setApprovals] = useState<Record<string, unknown>>({});
  const [ready, setReady] = useState(false);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [connection, setConnection] = useState<Connection>("connecting");
  const [closedMessage, setClosedMessage] = useState<string | null>(null);
  const [outgoing, setOutgoing] = useState<OutgoingMessage[]>([]);
  const [seenAtOpen, setSeenAtOpen] = useState(0);
  const [reload, setReload] = useState(0);

  useEffect(() => {
    let cancelled = false;
    const pending: RoomEvent[] = [];
    let frame = 0;
    const flush = () => {
      frame = 0;
      if (cancelled || pending.length === 0) return;
      const batch = pending.splice(0);
      setEvents((list) => {
        const seqs = new Set(list.map((e) => e.seq).filter((s) => s !== undefined));
        return [...list, ...batch.filter((e) => e.seq === undefined || !seqs.has(e.seq))];
      });
    };
    const schedule = () => {
      if (frame) return;
      frame = typeof requestAnimationFrame === "function" ? requestAnimationFrame(flush) : (setTimeout(flush, 16) as unknown as number);
    };
    const reconnector = createStreamReconnector({ seen: false });
    let cursor = 0;

    const onItem = (value: unknown) => {
      if (!value || typeof value !== "object") return;
      const item = value as RoomEvent;
      if (item.type === "approvals") {
        const next = (item.pending_approvals ?? item.approvals ?? {}) as Record<string, unknown>;
        setApprovals(next && typeof next === "object" ? next : {});
        return;
      }
      if (item.type === "status") {
        if (typeof item.status === "string") setStatus(item.status);
        return;
      }
      if (typeof item.seq === "number") cursor = Math.max(cursor, item.seq + 1);
      pending.push(item);
      schedule();
    };

    const follow = async () => {
      if (cancelled || reconnector.stopped()) return;
      const conn = reconnector.open();
      try {
        await api.streamGet(
          `/rooms/${enc(roomId)}/stream`,
          (v) => {
            conn.progressed();
            setConnection("live");
            onItem(v);
          },
          conn.signal,
          {
            lastEventId: cursor > 0 ? String(cursor - 1) : undefined,
            onMeta: (m) => {
              if (m.type === "open") setConnection("live");
              conn.onMeta(m);
            },
          },
        );
        conn.end();
      } catch (error) {
        conn.end();
        if (cancelled) return;
        if (isApiError(error) && streamCloses(error.status)) {
          reconnector.stop();
          setConnection("closed");
          setClosedMessage(errorMessage(error, "This room's live updates stopped. Reload the room to see new messages."));
          return;
        }
        if (isAbortError(error) && reconnector.stopped()) return;
      }
      if (cancelled || reconnector.stopped()) return;
      setConnection("reconnecting");
      reconnector.retryLater(() => void follow());
    };

    setReady(false);
    setLoadError(null);
    setEvents([]);
    setConnection("connecting");
    setClosedMessage(null);
    api
      .get<ThreadReply>(`/rooms/${enc(roomId)}/thread`)
      .then((reply) => {
        if (cancelled) return;
        const list = Array.isArray(reply?.events) ? reply.events : [];
        setEvents(list);
        setStatus(typeof reply?.status === "string" ? reply.status : "idle");
        setApprovals(reply?.pending_approvals && typeof reply.pending_approvals === "object" ? reply.pending_approvals : {});
        if (reply?.room) queryClient.setQueryData(roomQueryKey(roomId), reply.room);
        const lastSeq = list.reduce((m, e) => (typeof e.seq === "number" ? Math.max(m, e.seq) : m), -1);
        cursor = typeof reply?.stream_cursor === "number" ? reply.stream_cursor : lastSeq + 1;
        if (userId) setSeenAtOpen(readSeen(userId, roomId));
        setReady(true);
        void follow();
      })
      .catch(() => {
        if (!cancelled) setLoadError("This room could not be opened.");
      });
    return () => {
      cancelled = true;
      reconnector.stop();
      if (frame) {
        if (typeof cancelAnimationFrame === "function") cancelAnimationFrame(frame);
        clearTimeout(frame);
      }
    };
  }, [roomId, userId, queryClient, reload]);

  useEffect(() => {
    if (!userId) return;
    const last = events.reduce((m, e) => (typeof e.seq === "number" ? Math.max(m, e.seq) : m), -1);
    if (last >= 0) writeSeen(userId, roomId, last);
  }, [events, userId, roomId]);

  const pendingCount = Object.keys(approvals).length;
  const busy = !ready || busyStatuses.has(status) || pendingCount > 0;

  const deliver = useCallback(
    async (ids: string[], message: QueuedMessage) => {
      const clientId = ids[0];
      setOutgoing((list) => list.map((m) => (ids.includes(m.clientId) ? { ...m, state: "sending", error: undefined } : m)));
      try {
        await api.post(`/rooms/${enc(roomId)}/messages`, { text: message.text, mentions: message.mentions, client_message_id: clientId });
        // A batch becomes one message under the first id, as the service saw it.
        setOutgoing((list) =>
          list
            .filter((m) => m.clientId === clientId || !ids.includes(m.clientId))
            .map((m) => (m.clientId === clientId ? { ...m, text: message.text, mentions: message.mentions, state: "sent" } : m)),
        );
        setStatus((s) => (busyStatuses.has(s) ? s : "running"));
      } catch (error) {
        const text = errorMessage(error, "Could not send the message.");
        setOutgoing((list) => list.map((m) => (ids.includes(m.clientId) ? { ...m, state: "failed", error: text } : m)));
      }
    },
    [roomId],
  );

  const send = useCallback(
    (text: string, mentions: Mention[]) => {
      const entry: OutgoingMessage = { clientId: newClientId(), text, mentions, state: busy ? "queued" : "sending" };
      setOutgoing((list) => [...list, entry]);
      if (!busy) void deliver([entry.clientId], { text, mentions });
    },
    [busy, deliver],
  );

  // Held messages leave together once the room is idle again.
  const flushing = useRef(false);
  useEffect(() => {
    if (busy || flushing.current) return;
    const queued = outgoing.filter((m) => m.state === "queued");
    if (queued.length === 0) return;
    flushing.current = true;
    void deliver(
      queued.map((m) => m.clientId),
      mergeQueued(queued),
    ).finally(() => {
      flushing.current = false;
    });
  }, [busy, outgoing, deliver]);

  const retry = useCallback(
    (clientId: string) => {
      const m = outgoing.find((x) => x.clientId === clientId);
      if (m) void deliver([clientId], { text: m.text, mentions: m.mentions });
    },
    [outgoing, deliver],
  );
  const discard = useCallback((clientId: string) => setOutgoing((list) => list.filter((m) => m.clientId !== clientId)), []);

  const stop = useCallback(async (): Promise<string | null> => {
    try {
      await api.post(`/rooms/${enc(roomId)}/stop`);
    } catch (error) {
      if (!(isApiError(error) && error.status === 409)) return errorMessage(error, "Could not stop the team.");
    }
    setStatus("idle");
    return null;
  }, [roomId]);

  // Once the service has echoed a sent message, the local copy goes.
  const echoed = new Set(events.map((e) => e.client_message_id).filter((v): v is string => typeof v === "string"));
  const visibleOutgoing = outgoing.filter((m) => !(m.state === "sent" && echoed.has(m.clientId)));

  return {
    ready,
    loadError,
    events,
    status,
    approvals,
    pendingCount,
    busy,
    working: busyStatuses.has(status),
    connection,
    closedMessage,
    outgoing: visibleOutgoing,
    seenAtOpen,
    send,
    retry,
    discard,
    stop,
    reopen: () => setReload((n) => n + 1),
  };
}
