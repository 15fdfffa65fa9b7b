import { afterEach, describe, expect, it, vi } from "vitest";
import type { DesktopRuntime, DesktopService } from "../../src/platform/runtime";

// The addresses are fixed when the modules load, so each case loads them afresh under its runtime.
async function loadWith(service: DesktopService | undefined) {
  vi.resetModules();
  window.__QUORVAL_INTERNALS__ = { windowLabel: "main", service } as unknown as DesktopRuntime;
  const { appConfig } = await import("../../src/api/config");
  const { deepgramListenUrl } = await import("../../src/api/listen");
  return { apiBaseUrl: appConfig.apiBaseUrl, wsBaseUrl: appConfig.wsBaseUrl, listen: deepgramListenUrl };
}

afterEach(() => {
  delete window.__QUORVAL_INTERNALS__;
  vi.resetModules();
});

describe("service addresses", () => {
  it.each([
    {
      name: "a loopback service named by the program",
      service: {
        apiBaseUrl: "http://127.0.0.1:8443/api/v1",
        wsBaseUrl: "ws://127.0.0.1:8443/api/v1",
        listenUrl: "ws://127.0.0.1:8443/v1/listen",
      },
      expected: {
        apiBaseUrl: "http://127.0.0.1:8443/api/v1",
        wsBaseUrl: "ws://127.0.0.1:8443/api/v1",
        listen: "ws://127.0.0.1:8443/v1/listen",
      },
    },
    {
      name: "the built-in service, whose speech socket stays the page's own",
      service: { apiBaseUrl: "https://api.quorval.ai/api/v1", wsBaseUrl: "wss://api.quorval.ai/api/v1" },
      expected: {
        apiBaseUrl: "https://api.quorval.ai/api/v1",
        wsBaseUrl: "wss://api.quorval.ai/api/v1",
        listen: "wss://api.deepgram.com/v1/listen",
      },
    },
  ])("the page uses $name", async ({ service, expected }) => {
    expect(await loadWith(service)).toEqual(expected);
  });

  it("keeps its build-time addresses when the program names none", async () => {
    const loaded = await loadWith(undefined);
    expect(loaded.wsBaseUrl).toBe(loaded.apiBaseUrl.replace(/^http/, "ws"));
  });
});
