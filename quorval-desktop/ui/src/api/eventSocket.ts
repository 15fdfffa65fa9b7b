import type { PageSocket, SocketOptions } from "../platform/socket";
import { appConfig } from "./config";

type Handler = (data: unknown) => void;
type Opener = (url: string, options: SocketOptions) => PageSocket;

// The sign-in screen opens no socket: the socket module loads with the first connect.
const loadOpener = (): Promise<Opener> => import("../platform/socket").then((m) => m.openSocket);

/** The live-event socket's address and credential: the token goes in the authorization, never the address. */
export function liveEventSocket(wsBaseUrl: string, token: string): { url: string; options: SocketOptions } {
  return {
    url: `${wsBaseUrl.replace(/\/$/, "")}/ws/events`,
    options: { credential: { scheme: "Bearer", value: token }, browserCredential: "first-message" },
  };
}

/**
 * The live-event socket that follows the session token.
 *
 * The service's protocol has no message from the page (and a page cannot send a WebSocket ping), so
 * a proxy in front of the service may cut the socket after its read time-out when nothing happens.
 * Such a cut is not an outage: the socket opens again quietly, and events sent meanwhile may have
 * been missed, so each handler is called once with no data to read again what its events would have
 * refreshed. Only those: the screens' other queries did not change because of a cut.
 */
export class EventSocket {
  socket: PageSocket | null = null;
  token: string | null = null;
  attempts = 0;
  signedOut = false;
  listeners = new Map<string, Set<Handler>>();
  private reconnectListeners = new Set<() => void>();
  private openedBefore = false;
  /** Why the last link failed, as the program said it; none while it works. */
  lastError: string | null = null;

  /** Runs `cb` each time the live link opens again after it had been open. */
  onReconnected(cb: () => void): () => void {
    this.reconnectListeners.add(cb);
    return () => void this.reconnectListeners.delete(cb);
  }
  private retryTimer: ReturnType<typeof setTimeout> | undefined;

  constructor(
    private readonly url: () => string = () => appConfig.wsBaseUrl,
    private open?: Opener,
  ) {}
  private loading = false;

  connect(token: string): void {
    this.token = token;
    // Connecting (0) or open (1).
    if (this.socket && this.socket.readyState <= 1) return;
    this.signedOut = false;
    clearTimeout(this.retryTimer);
    if (!this.open) {
      if (this.loading) return;
      this.loading = true;
      loadOpener().then(
        (open) => {
          this.loading = false;
          this.open = open;
          if (this.token && !this.signedOut) this.connect(this.token);
        },
        () => {
          this.loading = false;
          this.reconnect();
        },
      );
      return;
    }
    let socket: PageSocket;
    try {
      const { url, options } = liveEventSocket(this.url(), token);
      socket = this.open(url, options);
    } catch {
      this.reconnect();
      return;
    }
    this.socket = socket;
    socket.onopen = () => {
      this.attempts = 0;
      // Events missed while the link was down are not replayed: the handlers read again instead.
      if (this.openedBefore) {
        for (const cb of [...this.reconnectListeners]) cb();
        this.refreshAfterGap();
      }
      this.openedBefore = true;
    };
    socket.onmessage = (e) => this.dispatch(e.data);
    socket.onclose = (e) => {
      if (this.socket === socket) this.socket = null;
      // The program's sentence for a link it refused or lost (another user's listener among them),
      // said once until it changes.
      if (e.error && e.error !== this.lastError) console.warn(`Quorval: live events: ${e.error}`);
      this.lastError = e.error ?? null;
      if (!this.signedOut && e.code !== 1008) this.reconnect();
    };
  }

  reconnect(): void {
    if (!this.token) return;
    const wait = Math.min(2 ** this.attempts * 1000, 30000);
    clearTimeout(this.retryTimer);
    this.retryTimer = setTimeout(() => {
      this.attempts += 1;
      if (this.token && !this.signedOut) this.connect(this.token);
    }, wait);
  }

  disconnect(): void {
    this.signedOut = true;
    this.openedBefore = false;
    this.token = null;
    clearTimeout(this.retryTimer);
    const socket = this.socket;
    this.socket = null;
    socket?.close(1000, "Signed out");
  }

  subscribe(eventType: string, handler: Handler): () => void {
    let set = this.listeners.get(eventType);
    if (!set) this.listeners.set(eventType, (set = new Set()));
    set.add(handler);
    return () => {
      set.delete(handler);
    };
  }

  private refreshAfterGap(): void {
    const called = new Set<Handler>();
    for (const set of [...this.listeners.values()])
      for (const handler of [...set]) {
        if (called.has(handler)) continue;
        called.add(handler);
        handler(undefined);
      }
  }

  private dispatch(raw: unknown): void {
    if (typeof raw !== "string") return;
    let message: unknown;
    try {
      message = JSON.parse(raw);
    } catch {
      return;
    }
    if (typeof message !== "object" || message === null) return;
    const m = message as { event_type?: unknown; data?: unknown };
    if (typeof m.event_type !== "string") return;
    for (const handler of [...(this.listeners.get(m.event_type) ?? [])]) handler(m.data);
  }
}

export const eventSocket = new EventSocket();
