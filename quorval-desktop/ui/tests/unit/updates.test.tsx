import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";
import { formatWhen } from "../../src/ui/format";
import { checkedText } from "../../src/updates/updateStore";
import { fakePlatform, fakeWorker } from "./fakeWorker";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

async function load() {
  vi.resetModules();
  const { setPlatform } = await import("../../src/platform/platform");
  const worker = fakeWorker({ state: "online" });
  const fake = fakePlatform(worker);
  setPlatform(fake.platform);
  const { useUpdateStore } = await import("../../src/updates/updateStore");
  const control = await import("../../src/updates/UpdateControl");
  return { ...fake, worker, store: useUpdateStore, control };
}

afterEach(() => {
  vi.useRealTimers();
  document.body.innerHTML = "";
});

describe("updateStore", () => {
  it("FindsAnUpdateRecordsTheTimeAndKeepsWhyACheckFailed", async () => {
    const { store, updater } = await load();
    updater.updater.found = { version: "2.0.0", notes: "Faster" };
    await store.getState().init();
    expect(store.getState()).toMatchObject({ status: "available", version: "1.2.0", info: { version: "2.0.0" }, error: null });
    expect(store.getState().lastChecked).not.toBeNull();

    updater.updater.found = new Error("The update server could not be reached.");
    await store.getState().check();
    expect(store.getState()).toMatchObject({ status: "idle", info: null, error: null, checkError: "The update server could not be reached." });

    updater.updater.found = null;
    await store.getState().check();
    expect(store.getState()).toMatchObject({ status: "idle", checkError: null });
  });

  it("NeverChecksDuringADownloadOrAfterAnInstallThatWaitsForRestart", async () => {
    const { store, updater } = await load();
    updater.updater.found = { version: "2.0.0" };
    await store.getState().check();
    let release!: () => void;
    updater.api.downloadAndInstall = async (onProgress) => {
      updater.calls.push("downloadAndInstall");
      onProgress(0.4);
      await new Promise<void>((r) => (release = r));
      onProgress(1);
    };
    const install = store.getState().downloadAndInstall();
    await vi.waitFor(() => expect(store.getState().progress).toBe(0.4));
    await store.getState().check();
    expect(store.getState().status).toBe("downloading");
    release();
    await install;
    expect(store.getState()).toMatchObject({ status: "ready", progress: 1 });
    await store.getState().check();
    expect(updater.calls.filter((c) => c === "check")).toHaveLength(1);
  });

  it("DrainsDeviceWorkFirstAndInstallsEvenWhenTheDrainFails", async () => {
    const { store, updater, worker, logs } = await load();
    updater.updater.found = { version: "2.0.0" };
    await store.getState().check();
    worker.failures.set("drain", "Device work is still starting.");
    await store.getState().downloadAndInstall();
    expect(worker.named("drain")[0][1]).toEqual([30000]);
    expect(logs).toEqual([["warn", "Quorval: device work did not drain before the update — Device work is still starting."]]);
    expect(store.getState().status).toBe("ready");
  });

  it("ShowsTheInstallFailureAndTriesAgainWithoutANewCheck", async () => {
    const { store, updater, worker } = await load();
    updater.updater.found = { version: "2.0.0" };
    await store.getState().check();
    updater.updater.install = "The update's signature did not verify.";
    await store.getState().downloadAndInstall();
    expect(store.getState()).toMatchObject({ status: "error", error: "The update's signature did not verify." });

    updater.updater.install = null;
    await store.getState().downloadAndInstall();
    expect(store.getState().status).toBe("ready");
    expect(worker.named("drain")).toHaveLength(2);
    expect(updater.calls.filter((c) => c === "check")).toHaveLength(1);
  });

  it.each([
    [null, "not checked yet"],
    [59_000, "checked just now"],
    [60_000, "checked 1m ago"],
    [59 * 60_000, "checked 59m ago"],
    [60 * 60_000, "checked 1h ago"],
    [23 * 3_600_000, "checked 23h ago"],
  ])("a check %s ms ago reads %s", (ago, text) => {
    const now = Date.UTC(2026, 11, 15, 12);
    expect(checkedText(ago === null ? null : now - ago, now)).toBe(text);
  });

  it("NamesTheDayOfAnOlderCheck", () => {
    const then = new Date(2026, 11, 4, 9).getTime();
    expect(checkedText(then, then + 3 * 86_400_000)).toBe(`checked ${formatWhen(then, "day")}`);
  });
});

describe("update schedule", () => {
  async function mount() {
    vi.useFakeTimers({ toFake: ["setTimeout", "setInterval", "clearInterval", "clearTimeout", "Date"] });
    const loaded = await load();
    const host = document.createElement("div");
    document.body.appendChild(host);
    const root = createRoot(host);
    const { UpdateControl } = loaded.control;
    await act(async () => root.render(<UpdateControl />));
    await act(async () => undefined);
    const checks = () => loaded.updater.calls.filter((c) => c === "check").length;
    const focus = async () => act(async () => void window.dispatchEvent(new Event("focus")));
    return { ...loaded, host, root, checks, focus };
  }

  it("ChecksOnFocusOnlyAfterAQuietMinuteAndEveryHalfHour", async () => {
    const m = await mount();
    expect(m.checks()).toBe(1);
    await act(async () => void vi.advanceTimersByTime(30_000));
    await m.focus();
    expect(m.checks()).toBe(1);
    await act(async () => void vi.advanceTimersByTime(31_000));
    await m.focus();
    expect(m.checks()).toBe(2);
    await act(async () => void vi.advanceTimersByTime(30 * 60_000));
    expect(m.checks()).toBe(3);
    act(() => m.root.unmount());
  });

  it("TheCheckedHintIsReadWhenThePointerOrTheFocusComesWithNoClockOfItsOwn", async () => {
    const m = await mount();
    const control = () => m.host.querySelector("[data-testid=update-control]") as HTMLElement;
    const label = () => control().getAttribute("title");
    try {
      expect(label()).toBe("Quorval v1.2.0 · checked just now");
      // Idle: no clock re-reads the hint while nobody looks at it.
      await act(async () => void vi.advanceTimersByTime(2 * 60_000));
      expect(label()).toBe("Quorval v1.2.0 · checked just now");
      await act(async () => void control().dispatchEvent(new MouseEvent("mouseover", { bubbles: true })));
      expect(label()).toBe("Quorval v1.2.0 · checked 2m ago");
      await act(async () => void vi.advanceTimersByTime(3 * 60_000));
      await act(async () => control().querySelector("button")?.focus());
      expect(label()).toBe("Quorval v1.2.0 · checked 5m ago");
    } finally {
      act(() => m.root.unmount());
    }
  });

  it("AnnouncesAFoundVersionOnceAndShowsTheUpdateCard", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "setInterval", "clearInterval", "clearTimeout", "Date"] });
    const loaded = await load();
    loaded.updater.updater.found = { version: "2.0.0" };
    const host = document.createElement("div");
    document.body.appendChild(host);
    const root = createRoot(host);
    await act(async () => root.render(<loaded.control.UpdateControl />));
    await act(async () => undefined);
    expect(host.textContent).toContain("A new version is here ✨");
    expect(host.textContent).toContain("v2.0.0 is ready to install");
    await act(async () => void vi.advanceTimersByTime(61_000));
    await act(async () => void window.dispatchEvent(new Event("focus")));
    await act(async () => void vi.advanceTimersByTime(30 * 60_000));
    expect(loaded.updater.calls.filter((c) => c === "check").length).toBeGreaterThanOrEqual(2);
    expect(loaded.notices).toEqual([["Update available", "Quorval v2.0.0 is ready to install."]]);
    act(() => root.unmount());
  });

  it.each([
    ["The update server answered 401.", "check failed", "check failed: The update server answered 401."],
    ["This installation is updated by your system's package manager.", "system package", "This installation is updated by your system's package manager."],
  ])("a failed check (%s) never reads up to date", async (reason, state, hint) => {
    vi.useFakeTimers({ toFake: ["setTimeout", "setInterval", "clearInterval", "clearTimeout", "Date"] });
    const loaded = await load();
    loaded.updater.updater.found = new Error(reason);
    const host = document.createElement("div");
    document.body.appendChild(host);
    const root = createRoot(host);
    await act(async () => root.render(<loaded.control.UpdateControl />));
    await act(async () => undefined);
    expect(host.textContent).not.toContain("up to date");
    expect(host.textContent).toContain(state);
    expect(host.textContent).toContain(reason);
    expect(host.querySelector("[data-testid=update-control]")?.getAttribute("title")).toBe(`Quorval v1.2.0 · ${hint}`);
    act(() => root.unmount());
  });
});
