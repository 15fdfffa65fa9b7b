import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";
import { RenderErrorBoundary } from "../../src/app/ErrorBoundary";
import { createBrowserPlatform } from "../../src/platform/browser";
import { setPlatform } from "../../src/platform/platform";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

afterEach(() => {
  document.body.innerHTML = "";
  vi.restoreAllMocks();
});

describe("render-error boundary", () => {
  it("ReplacesTheAppWithThePanelLogsAndRecoversOnTryAgain", async () => {
    const logs: [string, string][] = [];
    setPlatform({ ...createBrowserPlatform(), log: (l, t) => void logs.push([l, t]) });
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    let broken = true;
    function Screen() {
      if (broken) throw new TypeError("boom");
      return <p>fine</p>;
    }
    const host = document.createElement("div");
    document.body.appendChild(host);
    const root = createRoot(host);
    await act(async () =>
      root.render(
        <RenderErrorBoundary>
          <Screen />
        </RenderErrorBoundary>,
      ),
    );
    expect(host.querySelector("h1")!.textContent).toBe("Something in Quorval stopped rendering.");
    expect(host.textContent).toContain(
      "Your work is not lost — nothing was cancelled by this. Go back and carry on, or reload if the screen stays empty.",
    );
    expect(logs[0][0]).toBe("error");
    expect(logs[0][1]).toMatch(/^Quorval: unhandled render error — TypeError: boom\n/);
    expect((window.__lastError?.error as Error).message).toBe("boom");

    broken = false;
    const tryAgain = [...host.querySelectorAll("button")].find((b) => b.textContent === "Try again")!;
    await act(async () => tryAgain.click());
    expect(host.textContent).toBe("fine");
    root.unmount();
  });
});
