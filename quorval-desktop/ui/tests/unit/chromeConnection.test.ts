import { afterEach, describe, expect, it } from "vitest";
import {
  browserFieldsForStart,
  connectCommand,
  connectCreatedSession,
  ensureChromeReady,
  relayAddress,
  type ConnectionGrant,
} from "../../src/chrome/chromeConnection";
import { createPreviewGate, judgePreview, pageLayout, screenshotAcceptable, targetChanged } from "../../src/chrome/preview";

function installDesktop(handlers: Record<string, (args: Record<string, unknown>) => unknown>) {
  const calls: string[] = [];
  window.__QUORVAL_DESKTOP__ = true;
  window.__QUORVAL_INTERNALS__ = {
    windowLabel: "main",
    async invoke(command, args) {
      calls.push(command);
      const h = handlers[command];
      if (!h) throw `no command ${command}`;
      return h(args);
    },
    listen: async () => 1,
    unlisten: async () => undefined,
    createChannel: () => 1,
    closeChannel: () => undefined,
  };
  return calls;
}

afterEach(() => {
  delete window.__QUORVAL_INTERNALS__;
  delete window.__QUORVAL_DESKTOP__;
});

/** A clock that only moves when the code under test sleeps. */
function fakeTiming() {
  let t = 0;
  const sleeps: number[] = [];
  return { sleeps, timing: { now: () => t, sleep: async (ms: number) => void (sleeps.push(ms), (t += ms)) } };
}

const status = (over: Record<string, unknown>) => ({
  available: false,
  connected: false,
  configured: true,
  detected: true,
  discovery_state: "ready",
  candidate_count: 1,
  message: "Chrome is connecting. Enable Plavex in the Quorval extension settings if needed.",
  ...over,
});

describe("readiness check", () => {
  it("fails at once outside the desktop program", async () => {
    await expect(ensureChromeReady("extension_chrome")).rejects.toThrow(
      "Open this skill in the Quorval desktop app to connect to your Chrome tabs.",
    );
  });

  it("waits for an extension that is still joining, every 1.5 s, and gives up after 35 s with its message", async () => {
    const calls = installDesktop({ chrome_extension_status: () => status({}) });
    const { timing, sleeps } = fakeTiming();
    await expect(ensureChromeReady("extension_chrome", timing)).rejects.toThrow(
      "Chrome is connecting. Enable Plavex in the Quorval extension settings if needed.",
    );
    expect(new Set(sleeps)).toEqual(new Set([1500]));
    // 0, 1.5, … 34.5 s: 24 reads after the first, then the deadline.
    expect(calls.length).toBe(25);
  });

  it("succeeds as soon as the extension becomes available", async () => {
    let reads = 0;
    installDesktop({ chrome_extension_status: () => status({ available: ++reads >= 3 }) });
    const { timing } = fakeTiming();
    await expect(ensureChromeReady("extension_chrome", timing)).resolves.toBeUndefined();
    expect(reads).toBe(3);
  });

  it("does not wait for an extension in any state but ready", async () => {
    const calls = installDesktop({
      chrome_extension_status: () => status({ discovery_state: "ambiguous", message: "Choose one enabled Quorval extension." }),
    });
    await expect(ensureChromeReady("extension_chrome", fakeTiming().timing)).rejects.toThrow("Choose one enabled Quorval extension.");
    expect(calls.length).toBe(1);
  });

  it("uses the remote-debugging status for the debugging path", async () => {
    installDesktop({ chrome_status: () => ({ available: false, message: "Open Chrome with remote debugging enabled." }) });
    await expect(ensureChromeReady("existing_chrome")).rejects.toThrow("Open Chrome with remote debugging enabled.");
  });
});

describe("connection grant", () => {
  const grant = (over: Partial<ConnectionGrant>): ConnectionGrant => ({
    transport: "extension",
    path: "/api/v1/harness/sessions/s1/relay",
    ticket: "t-1",
    origin: "https://ehr.example",
    ...over,
  });

  it("connects a grant without a scope or profile with its origin alone and the general profile", () => {
    const { command, args } = connectCommand("s1", "extension_chrome", grant({}), "wss://api.example/api/v1");
    expect(command).toBe("chrome_extension_connect");
    expect(args).toEqual({
      sessionId: "s1",
      relayUrl: "wss://api.example/api/v1/harness/sessions/s1/relay",
      ticket: "t-1",
      origin: "https://ehr.example",
      allowedOrigins: ["https://ehr.example"],
      allowNavigation: false,
      taskProfile: "general",
    });
  });

  it("keeps a given scope, navigation and profile, and sends a debugging grant to chrome_connect", () => {
    const { command, args } = connectCommand(
      "s1",
      "existing_chrome",
      grant({ transport: "cdp", allowed_origins: ["https://a.example", "https://b.example"], allow_navigation: true, task_profile: "reviewed_documents" }),
      "wss://api.example/api/v1",
    );
    expect(command).toBe("chrome_connect");
    expect(args).toMatchObject({ allowedOrigins: ["https://a.example", "https://b.example"], allowNavigation: true, taskProfile: "reviewed_documents" });
  });

  it.each([
    ["extension grant for the debugging path", "extension", "existing_chrome"],
    ["debugging grant for the extension path", "devtools", "extension_chrome"],
  ] as const)("refuses a %s", (_name, transport, mode) => {
    expect(() => connectCommand("s1", mode, grant({ transport }))).toThrow(
      "This task uses a different Chrome connection. Reopen it before connecting.",
    );
  });

  it("resolves a relative relay path below the API base", () => {
    expect(relayAddress("harness/relay/x", "wss://api.example/api/v1")).toBe("wss://api.example/api/v1/harness/relay/x");
  });
});

describe("tab preview", () => {
  const jpeg = (len: number) => "data:image/jpeg;base64," + "A".repeat(len - "data:image/jpeg;base64,".length);
  const shot = (over: Record<string, unknown> = {}) => ({
    session_id: "s1",
    kind: "screenshot",
    tab_id: 7,
    frame_id: 0,
    document_id: "d1",
    image_data_url: jpeg(100),
    ...over,
  });
  const activity = { session_id: "s1", phase: "working", tab_id: 7, frame_id: 0, document_id: "d1" };

  it.each([
    ["another session's preview", shot({ session_id: "s2" }), "refuse"],
    ["an unknown kind", shot({ kind: "video" }), "refuse"],
    ["another tab than the activity names", shot({ tab_id: 8 }), "ignore"],
    ["another frame", shot({ frame_id: 3 }), "ignore"],
    ["another document", shot({ document_id: "d2" }), "ignore"],
    ["a png screenshot", shot({ image_data_url: "data:image/png;base64,AAAA" }), "refuse"],
    ["a screenshot with characters outside base64", shot({ image_data_url: "data:image/jpeg;base64,AA\"><script>" }), "refuse"],
    ["a 600,001-character screenshot", shot({ image_data_url: jpeg(600_001) }), "refuse"],
    ["a 600,000-character screenshot", shot({ image_data_url: jpeg(600_000) }), "show"],
    ["a page layout of the activity's target", { ...shot(), kind: "dom_preview", image_data_url: undefined }, "show"],
  ])("%s: %s", (_name, reply, verdict) => {
    expect(judgePreview(reply, "s1", activity).kind).toBe(verdict);
  });

  it("accepts any target while no activity names a tab", () => {
    expect(judgePreview(shot({ tab_id: 99 }), "s1", { session_id: "s1", phase: "ready" }).kind).toBe("show");
    expect(screenshotAcceptable(undefined)).toBe(false);
  });

  it("drops the picture only when a named target changes", () => {
    expect(targetChanged(activity, { ...activity, tab_id: 8 })).toBe(true);
    expect(targetChanged(activity, { ...activity, document_id: "d2" })).toBe(true);
    expect(targetChanged(activity, { session_id: "s1", phase: "ready" })).toBe(false);
    expect(targetChanged(null, activity)).toBe(false);
  });

  it("draws at most 160 boxes with finite positive rectangles, text cut to 280, sides clamped", () => {
    const elements = [
      { kind: "text", rect: { x: 0, y: 0, width: 0, height: 10 }, text: "zero" },
      { kind: "button", rect: { x: 0, y: 0, width: Infinity, height: 10 }, text: "inf" },
      ...Array.from({ length: 200 }, (_, i) => ({ kind: "text", rect: { x: i, y: i, width: 5, height: 5 }, text: "x".repeat(300) })),
    ];
    const layout = pageLayout({ session_id: "s1", kind: "dom_preview", viewport: { width: 20000, height: 0 }, elements });
    expect(layout.elements).toHaveLength(160);
    expect(layout.elements[0].text).toHaveLength(280);
    expect(layout.elements[0].rect.x).toBe(0);
    expect([layout.width, layout.height]).toEqual([10000, 1]);
  });

  it("starts captures of all views at least 800 ms apart", () => {
    const gate = createPreviewGate(800);
    expect(gate.reserve(1000)).toBe(0);
    expect(gate.reserve(1100)).toBe(700);
    expect(gate.reserve(1100)).toBe(1500);
    expect(gate.reserve(5000)).toBe(0);
  });
});

describe("starting a session for a skill", () => {
  it("sends the split app connection addresses for Quorval's browser and no website requirement when the skill has pages", async () => {
    const fields = await browserFieldsForStart({ browser_mode: "auto", pages: [{}] }, "auto", "ehr.example", " https://a.example,https://b.example  ");
    expect(fields).toEqual({
      desktop_browser: { extension_available: false },
      browser_requirements: { session: "isolated", resource_origins: ["https://a.example", "https://b.example"] },
    });
  });

  it("needs a website for the user's Chrome when the skill has no pages", async () => {
    await expect(browserFieldsForStart({ browser_mode: "auto" }, "existing", " ", "")).rejects.toThrow(
      "Add the website for this task so Quorval can use only its Chrome tabs.",
    );
  });

  it("refuses an automatic skill whose new session names no browser runtime", async () => {
    await expect(connectCreatedSession("s1", { browser_mode: "auto" }, {})).rejects.toThrow(
      "Update the local backend to use automatic browser selection. This task has not started.",
    );
    await expect(connectCreatedSession("s1", { browser_mode: "auto" }, { browser_runtime: { resolved_mode: "managed" } })).resolves.toBe("managed");
  });
});
