import { QueryClient, QueryClientProvider, useIsFetching, useQueryClient } from "@tanstack/react-query";
import { act, createElement } from "react";
import { createRoot, type Root } from "react-dom/client";
import { MemoryRouter, Route, Routes } from "react-router";
import { FeatureRoute } from "../../src/app/guards";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { api } from "../../src/api/client";
import { ApiError } from "../../src/api/errors";
import { botsQueryKey, useFeatureStates, type FeatureStates } from "../../src/state/featureStates";
import { useSessionStore } from "../../src/state/sessionStore";
import { until } from "./settle";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let shown: FeatureStates | undefined;
let seen: string | undefined;
function Probe() {
  shown = useFeatureStates();
  // Renders once more when the re-read has settled; what the list's state was at that render tells
  // the test that the states it reads are the ones after the re-read.
  const fetching = useIsFetching({ queryKey: botsQueryKey });
  const state = useQueryClient().getQueryState(botsQueryKey);
  seen = fetching === 0 && state?.fetchStatus === "idle" ? state.status : "fetching";
  return null;
}

describe("feature states while the lists are re-read", () => {
  let root: Root | undefined;
  let botsReply: () => Promise<unknown>;
  beforeEach(() => {
    useSessionStore.setState({ status: "signed-in" });
    botsReply = async () => ({ bots: [{ id: "b1", name: "Riley" }] });
    vi.spyOn(api, "get").mockImplementation(async (path: string) => {
      if (path === "/plavex/capabilities") return { features: {} };
      if (path === "/bots") return botsReply();
      if (path === "/rooms") return { rooms: [] };
      if (path === "/routines") return { routines: [] };
      return {};
    });
  });
  afterEach(() => {
    act(() => root?.unmount());
    root = undefined;
    shown = undefined;
    seen = undefined;
    vi.restoreAllMocks();
    useSessionStore.setState({ status: "loading" });
  });

  async function opened() {
    // No pause between the one retry and its failure: the test waits for outcomes, not for time.
    const client = new QueryClient({ defaultOptions: { queries: { retryDelay: 0 } } });
    const host = document.createElement("div");
    root = createRoot(host);
    act(() =>
      root!.render(
        createElement(QueryClientProvider, { client }, createElement(MemoryRouter, { initialEntries: ["/plavex/bots/b1"] }, createElement(Probe))),
      ),
    );
    // Rooms are read once bots are known to be on.
    await until(() => {
      expect(shown?.bots).toBe("on");
      expect(shown?.rooms).toBe("on");
    });
    return client;
  }

  async function reread(client: QueryClient) {
    await act(async () => {
      await client.refetchQueries({ queryKey: botsQueryKey, exact: true });
    });
    await until(() => expect(seen).toBe("error"));
  }

  it.each<[string, () => Error]>([
    ["a server error", () => new ApiError(500, "UNKNOWN_ERROR", "Internal Server Error")],
    ["a service that cannot be reached", () => new TypeError("Failed to fetch")],
  ])("keeps bots and rooms on through %s and keeps the list it had", async (_name, failure) => {
    const client = await opened();
    botsReply = async () => {
      throw failure();
    };
    await reread(client);
    expect(client.getQueryState(botsQueryKey)?.status).toBe("error");
    expect(shown?.bots).toBe("on");
    expect(shown?.rooms).toBe("on");
    expect(shown?.bots_list.map((b) => b.id)).toEqual(["b1"]);
  });

  it.each([403, 404])("turns bots and rooms off when the service answers %i", async (status) => {
    const client = await opened();
    botsReply = async () => {
      throw new ApiError(status, "UNKNOWN_ERROR", "Not Found");
    };
    await reread(client);
    await until(() => expect(shown?.bots).toBe("off"));
    expect(shown?.rooms).toBe("off");
  });
});

describe("an area whose first read fails", () => {
  let root: Root | undefined;
  let fail: Set<string>;
  beforeEach(() => {
    useSessionStore.setState({ status: "signed-in" });
    fail = new Set();
    vi.spyOn(api, "get").mockImplementation(async (path: string) => {
      if (path === "/plavex/capabilities") return { features: {} };
      if (fail.has(path)) throw new ApiError(500, "UNKNOWN_ERROR", "Internal Server Error");
      if (path === "/bots") return { bots: [{ id: "b1", name: "Riley" }] };
      if (path === "/rooms") return { rooms: [] };
      if (path === "/routines") return { routines: [] };
      return {};
    });
  });
  afterEach(() => {
    act(() => root?.unmount());
    root = undefined;
    shown = undefined;
    vi.restoreAllMocks();
    useSessionStore.setState({ status: "loading" });
  });

  // Before, a 500 on the first read of teammates or routines counted as "the area is off": the user
  // was sent home and the area left the rail.
  it.each([
    { area: "routines" as const, path: "/routines", at: "/plavex/routines", says: "Your routines could not be loaded." },
    { area: "bots" as const, path: "/bots", at: "/plavex/workspace", says: "Your teammates could not be loaded." },
  ])("keeps $area reachable and says the failure with Retry", async ({ area, path, at, says }) => {
    fail.add(path);
    const client = new QueryClient({ defaultOptions: { queries: { retryDelay: 0 } } });
    const host = document.body.appendChild(document.createElement("div"));
    root = createRoot(host);
    const screen = (words: string) => createElement("p", null, words);
    act(() =>
      root!.render(
        createElement(
          QueryClientProvider,
          { client },
          createElement(
            MemoryRouter,
            { initialEntries: [at] },
            createElement(Probe),
            createElement(
              Routes,
              null,
              createElement(Route, { path: "/plavex", element: screen("home") }),
              createElement(Route, { element: createElement(FeatureRoute, { feature: area }) }, createElement(Route, { path: at, element: screen("the area") })),
            ),
          ),
        ),
      ),
    );
    await until(() => expect(shown?.[area]).toBe("failed"));
    expect(shown?.railPresent).toBe(true);
    await until(() => expect(host.querySelector("[role='alert']")?.textContent).toContain(says));
    expect(host.textContent).not.toContain("home");
    fail.clear();
    const retry = [...host.querySelectorAll("button")].find((b) => b.textContent === "Retry")!;
    act(() => retry.click());
    await until(() => expect(host.textContent).toContain("the area"));
    expect(shown?.[area]).toBe("on");
    host.remove();
  });

  // Not an area's failure: whether the rail is there is not known until every read that could show it
  // has answered.
  it("IsNotKnownUntilEveryReadThatCouldShowItHasAnswered", async () => {
    const held: (() => void)[] = [];
    // Every area refuses: no rail, once all of them have said so.
    vi.spyOn(api, "get").mockImplementation(async (path: string) => {
      if (path === "/plavex/capabilities") return { features: {} };
      await new Promise<void>((r) => held.push(r));
      throw new ApiError(404, "not_found", "Not Found");
    });
    const client = new QueryClient({ defaultOptions: { queries: { retryDelay: 0 } } });
    root = createRoot(document.createElement("div"));
    act(() =>
      root!.render(createElement(QueryClientProvider, { client }, createElement(MemoryRouter, { initialEntries: ["/patients"] }, createElement(Probe)))),
    );
    await until(() => expect(held.length).toBeGreaterThanOrEqual(4));
    expect(shown?.railPresent).toBe(false);
    expect(shown?.railKnown).toBe(false);
    // All but one answered: still not known.
    const last = held.pop()!;
    await act(async () => {
      for (const release of held.splice(0)) release();
    });
    await until(() => expect(shown?.bots === "unknown" && shown?.routines === "unknown" && shown?.teach === "unknown").toBe(false));
    expect(shown?.railKnown).toBe(false);
    await act(async () => last());
    await until(() => expect(shown?.railKnown).toBe(true));
    expect(shown?.railPresent).toBe(false);
  });
});
