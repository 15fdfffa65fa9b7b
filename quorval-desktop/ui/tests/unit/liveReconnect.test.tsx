import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { eventSocket } from "../../src/api/eventSocket";
import { refreshKeys, refreshTable, teamEventKeys } from "../../src/api/liveEvents";
import { markUnreachable, useReachability } from "../../src/api/reachability";
import { ServiceBanner } from "../../src/app/ServiceBanner";
import { useScribeStore } from "../../src/scribe/scribeStore";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

class FakeSocket {
  static CONNECTING = 0;
  static OPEN = 1;
  static all: FakeSocket[] = [];
  readyState = 0;
  onopen: (() => void) | null = null;
  onmessage: ((e: { data: unknown }) => void) | null = null;
  onclose: ((e: { code: number }) => void) | null = null;
  readonly sent: string[] = [];
  constructor(readonly url: string) {
    FakeSocket.all.push(this);
  }
  send(data: string) {
    this.sent.push(data);
  }
  private openListeners: (() => void)[] = [];
  addEventListener(type: string, listener: () => void) {
    if (type === "open") this.openListeners.push(listener);
  }
  open() {
    this.readyState = 1;
    for (const l of this.openListeners) l();
    this.onopen?.();
  }
  drop() {
    this.readyState = 3;
    this.onclose?.({ code: 1006 });
  }
  close() {
    this.drop();
  }
}
const last = () => FakeSocket.all[FakeSocket.all.length - 1];

let root: Root;
let host: HTMLDivElement;
beforeEach(() => {
  vi.useFakeTimers();
  FakeSocket.all = [];
  vi.stubGlobal("WebSocket", FakeSocket);
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
});
afterEach(() => {
  act(() => root.unmount());
  host.remove();
  eventSocket.disconnect();
  useReachability.setState({ state: "ok" });
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe("the live socket coming back", () => {
  it("ReadsNothingAgainAfterAProxysIdleCutButEveryShownListAfterAnOutage", async () => {
    const client = new QueryClient();
    const invalidate = vi.spyOn(client, "invalidateQueries");
    act(() =>
      root.render(
        <QueryClientProvider client={client}>
          <ServiceBanner />
        </QueryClientProvider>,
      ),
    );
    eventSocket.connect("t");
    // The socket module loads with the first connect.
    await vi.dynamicImportSettled();
    last().open();

    // The proxy cuts the silent socket; it opens again a second later.
    last().drop();
    act(() => vi.advanceTimersByTime(1000));
    act(() => last().open());
    expect(invalidate).not.toHaveBeenCalled();
    expect(useReachability.getState().state).toBe("ok");

    // An outage: the page saw the service fail, then the socket opens again.
    act(() => markUnreachable());
    last().drop();
    act(() => vi.advanceTimersByTime(1000));
    act(() => last().open());
    expect(invalidate).toHaveBeenCalledWith({ refetchType: "active" });
    expect(useReachability.getState().state).toBe("back");
  });

  it("SaysConnectedAgainAsAllWellOnlyWhenNoLineIsWaitingToBeSent", () => {
    act(() => useScribeStore.setState({ unsynced: 2 }));
    act(() => useReachability.setState({ state: "back" }));
    act(() =>
      root.render(
        <QueryClientProvider client={new QueryClient()}>
          <ServiceBanner />
        </QueryClientProvider>,
      ),
    );
    expect(host.textContent).toBe("Connected again — 2 transcript lines are still waiting to be sent.");
    act(() => useScribeStore.setState({ unsynced: 0 }));
    expect(host.textContent).toBe("Connected again — the service can be reached.");
  });

  it("KnowsEveryListATeamEventRefreshes", () => {
    const names = teamEventKeys.map((k) => k[0]);
    for (const type of Object.keys(refreshTable))
      for (const key of refreshKeys({ type, data: {}, bot_id: "b", room_id: "r" })) expect(names).toContain(key[0]);
    expect(new Set(names).size).toBe(names.length);
  });
});
