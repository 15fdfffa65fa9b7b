import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act, createElement } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { parseCitations, popoverPlacement, withoutItem, type BoardSource } from "../../src/board/thinkingBoardApi";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const source = (id: number, domain: string): BoardSource => ({
  id,
  url: `https://${domain}/g`,
  domain,
  name: domain,
  title: `Title ${id}`,
  snippet: "",
  description: "",
});

describe("citations", () => {
  const sources = [source(2, "nice.org.uk"), source(7, "bnf.org")];

  it("ResolvesMarkersAgainstTheSectionSources", () => {
    expect(parseCitations("Check BP <cite>3, 4</cite> now", sources)).toEqual([
      { kind: "text", text: "Check BP " },
      { kind: "missing", ids: [3, 4] },
      { kind: "text", text: " now" },
    ]);
    expect(parseCitations("Start ACEi<CITE>2,5</CITE>", sources)).toEqual([
      { kind: "text", text: "Start ACEi" },
      { kind: "chip", sources: [sources[0]], extra: 1 },
    ]);
  });

  it("ShowsNothingForMarkersWithoutPositiveIdsAndLeavesOtherCiteTagsInTheText", () => {
    expect(parseCitations("a<cite>0, 00</cite>b", sources)).toEqual([
      { kind: "text", text: "a" },
      { kind: "text", text: "b" },
    ]);
    expect(parseCitations("x <cite>NICE 2</cite>", sources)).toEqual([{ kind: "text", text: "x <cite>NICE 2</cite>" }]);
  });

  it("PlacesTheSourceListOnTheRoomierSideAndInsideTheWindow", () => {
    const view = { width: 1000, height: 800 };
    expect(popoverPlacement({ left: 900, top: 100, bottom: 120 }, view)).toEqual({ left: 700, width: 288, maxHeight: 420, top: 126 });
    expect(popoverPlacement({ left: 4, top: 600, bottom: 620 }, view)).toEqual({ left: 12, width: 288, maxHeight: 420, bottom: 206 });
    expect(popoverPlacement({ left: 100, top: 300, bottom: 320 }, { width: 1000, height: 500 }).maxHeight).toBe(282);
  });

  it("RemovesADismissedItemFromEverySection", () => {
    const board = {
      safety: { items: [{ id: "i1", content: "a" }, { id: "i2", content: "b" }], sources: [] },
      questions: { items: [{ id: "i1", content: "a" }], sources: [] },
    };
    expect(withoutItem(board, "i1")).toEqual({
      safety: { items: [{ id: "i2", content: "b" }], sources: [] },
      questions: { items: [], sources: [] },
    });
  });
});

describe("board auto-sync", () => {
  let root: Root | undefined;
  beforeEach(() => {
    localStorage.clear();
    vi.resetModules();
  });
  afterEach(() => {
    act(() => root?.unmount());
    root = undefined;
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  it.each([
    [null, true],
    ["true", true],
    ["garbage", true],
    ["false", false],
  ])("ReadsTheStoredSwitch %s as %s", async (stored, on) => {
    if (stored !== null) localStorage.setItem("quorval:board-auto-sync", stored);
    const { boardAutoSyncStore } = await import("../../src/board/boardAutoSyncStore");
    expect(boardAutoSyncStore.getState().enabled).toBe(on);
  });

  it("SyncsTheRecordedConsultationAtOnceAndEveryThreeMinutesUntilTheRecordingEnds", async () => {
    vi.useFakeTimers();
    const api = (await import("../../src/board/thinkingBoardApi")).thinkingBoardApi;
    const sync = vi.spyOn(api, "sync").mockResolvedValueOnce({ safety: { items: [], sources: [] } }).mockRejectedValue(new Error("x"));
    const { BoardAutoSync } = await import("../../src/board/useBoardAutoSync");
    const { boardAutoSyncStore } = await import("../../src/board/boardAutoSyncStore");
    const client = new QueryClient();
    const render = (status: string, createdId: string | null) =>
      act(() =>
        root!.render(createElement(QueryClientProvider, { client }, createElement(BoardAutoSync, { status, createdId }))),
      );
    root = createRoot(document.createElement("div"));

    render("live", null);
    expect(sync).not.toHaveBeenCalled();
    render("live", "c1");
    expect(sync).toHaveBeenCalledTimes(1);
    await act(async () => undefined);
    expect(client.getQueryData(["thinking-board", "c1"])).toEqual({ safety: { items: [], sources: [] } });
    await act(async () => vi.advanceTimersByTime(180_000));
    expect(sync).toHaveBeenCalledTimes(2);
    await act(async () => vi.advanceTimersByTime(180_000));
    expect(sync).toHaveBeenCalledTimes(3);

    act(() => boardAutoSyncStore.getState().setEnabled(false));
    expect(localStorage.getItem("quorval:board-auto-sync")).toBe("false");
    await act(async () => vi.advanceTimersByTime(360_000));
    expect(sync).toHaveBeenCalledTimes(3);
    act(() => boardAutoSyncStore.getState().setEnabled(true));
    expect(sync).toHaveBeenCalledTimes(4);

    render("stopped", "c1");
    await act(async () => vi.advanceTimersByTime(360_000));
    expect(sync).toHaveBeenCalledTimes(4);
  });
});
