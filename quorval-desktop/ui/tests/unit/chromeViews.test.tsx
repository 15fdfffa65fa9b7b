import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const json = (status: number, body: unknown) => new Response(JSON.stringify(body), { status, headers: { "Content-Type": "application/json" } });

type Listener = (e: { event: string; payload: unknown }) => void;

/** The page inside the desktop program: commands from `commands`, service replies from `service`. */
async function load(commands: Record<string, (args: Record<string, unknown>) => unknown>, service: (method: string, url: string) => Response) {
  vi.resetModules();
  const listeners: { event: string; cb: Listener }[] = [];
  const calls: [string, Record<string, unknown>][] = [];
  window.__QUORVAL_DESKTOP__ = true;
  window.__QUORVAL_INTERNALS__ = {
    windowLabel: "main",
    async invoke(command, args) {
      calls.push([command, args]);
      const h = commands[command];
      if (!h) throw `no command ${command}`;
      return h(args);
    },
    listen: async (event, cb) => listeners.push({ event, cb: cb as Listener }),
    unlisten: async () => undefined,
    createChannel: () => 1,
    closeChannel: () => undefined,
  };
  const { setPlatform } = await import("../../src/platform/platform");
  const { createBrowserPlatform } = await import("../../src/platform/browser");
  setPlatform({ ...createBrowserPlatform(), fetch: async (url: string, init?: RequestInit) => service(init?.method ?? "GET", url) });
  const emit = (event: string, payload: unknown) => {
    for (const l of listeners) if (l.event === event) l.cb({ event, payload });
  };
  return { calls, emit };
}

let root: Root | undefined;
let host: HTMLElement | undefined;

async function render(node: React.ReactNode) {
  host ??= document.body.appendChild(document.createElement("div"));
  root ??= createRoot(host);
  await act(async () => root!.render(node));
}

const flush = () => act(async () => new Promise((r) => setTimeout(r, 0)));

afterEach(() => {
  act(() => root?.unmount());
  root = undefined;
  host?.remove();
  host = undefined;
  delete window.__QUORVAL_INTERNALS__;
  delete window.__QUORVAL_DESKTOP__;
  vi.useRealTimers();
});

describe("session connection line", () => {
  it("discards a connection that finishes after the panel moved to another session", async () => {
    let finish!: () => void;
    const { calls } = await load(
      {
        chrome_extension_status: () => ({ available: true, connected: true, detected: true, discovery_state: "connected", candidate_count: 1, message: "" }),
        chrome_extension_connect: () => new Promise<null>((r) => (finish = () => r(null))),
      },
      (method, url) => {
        if (method === "POST") return json(200, { transport: "extension", path: "/relay/s1", ticket: "t", origin: "https://ehr.example" });
        return json(200, { connected: false, url });
      },
    );
    const { SessionChromeControl } = await import("../../src/chrome/SessionChromeControl");
    await render(<SessionChromeControl sessionId="s1" running={false} mode="extension_chrome" />);
    await flush();
    expect(host!.textContent).toContain("Chrome disconnected");
    await act(async () => host!.querySelector("button")!.click());
    await flush();
    expect(host!.textContent).toContain("Connecting through the extension…");

    await render(<SessionChromeControl sessionId="s2" running={false} mode="extension_chrome" />);
    await flush();
    await act(async () => finish());
    await flush();
    expect(host!.textContent).toContain("Chrome disconnected");
    expect(host!.textContent).not.toContain("Chrome connected");
    expect(calls.find(([c]) => c === "chrome_extension_connect")![1]).toMatchObject({ sessionId: "s1", allowedOrigins: ["https://ehr.example"] });
  });

  it("blocks changes while the task runs or reviews are pending", async () => {
    await load({}, () => json(200, { connected: true }));
    const { SessionChromeControl } = await import("../../src/chrome/SessionChromeControl");
    await render(<SessionChromeControl sessionId="s1" running={false} approvalsPending mode="existing_chrome" />);
    await flush();
    const button = host!.querySelector("button")!;
    expect(button.textContent).toBe("Disconnect");
    expect(button.disabled).toBe(true);
    expect(host!.textContent).toContain("Wait for the task and pending reviews to finish before changing the connection.");
  });
});

describe("extension work view", () => {
  const jpeg = "data:image/jpeg;base64,/9j/4AAQSkZJRg==";

  it("shows this session's screenshot, drops it when the page errors and refuses another session's preview", async () => {
    let reply: Record<string, unknown> = { session_id: "s1", kind: "screenshot", tab_id: 3, frame_id: 0, image_data_url: jpeg };
    URL.createObjectURL = vi.fn(() => "blob:shot");
    URL.revokeObjectURL = vi.fn();
    const { emit, calls } = await load({ chrome_extension_preview: () => reply }, () => json(404, {}));
    const { ExtensionWorkView } = await import("../../src/chrome/ExtensionWorkView");
    await render(<ExtensionWorkView sessionId="s1" running={false} />);
    await flush();
    expect(host!.querySelector("img")?.getAttribute("src")).toBe("blob:shot");
    expect(host!.textContent).toContain("Screenshot · selected Chrome tab");

    await act(async () => emit("chrome-extension-activity", { session_id: "s2", phase: "error" }));
    expect(host!.querySelector("img")).not.toBeNull();
    await act(async () => emit("chrome-extension-activity", { session_id: "s1", phase: "error", tab_id: 3 }));
    expect(host!.querySelector("img")).toBeNull();
    expect(host!.textContent).toContain("The page changed or could not be read. Waiting for a fresh observation.");
    expect(URL.revokeObjectURL).toHaveBeenCalledWith("blob:shot");

    reply = { ...reply, session_id: "s9" };
    await new Promise((r) => setTimeout(r, 850));
    await act(async () => emit("chrome-extension-activity", { session_id: "s1", phase: "ready", tab_id: 3 }));
    await new Promise((r) => setTimeout(r, 850));
    await flush();
    expect(calls.filter(([c]) => c === "chrome_extension_preview")).toHaveLength(2);
    expect(host!.textContent).toContain("The preview does not belong to this task.");
    expect(host!.querySelector("img")).toBeNull();
  });
});
