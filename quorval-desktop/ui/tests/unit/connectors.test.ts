import { describe, expect, it, vi } from "vitest";
import { ApiError } from "../../src/api/errors";
import {
  attentionLine,
  canRetryDelivery,
  credentialProblem,
  deliveryLabel,
  deliveryRows,
  serverFormProblem,
  signInErrorText,
  toolPolicyChanges,
  unsettledToolsText,
  type ConnectorTool,
} from "../../src/connectors/connectorRules";
import { needsDesktopText, pollDeadline, runSignIn, SignInCancelled, timedOutText, wrongAttemptText, type SignInDeps } from "../../src/connectors/signIn";

function fakeDeps(over: Partial<SignInDeps> = {}) {
  let clock = 1_000_000;
  const deps: SignInDeps & { calls: string[] } = {
    calls: [],
    desktop: true,
    authorize: vi.fn(async (uri) => {
      deps.calls.push(`authorize ${uri}`);
      return { authorization_url: "https://vendor.test/auth", state: "s-1", expires_at: null };
    }),
    callback: vi.fn(async (v) => void deps.calls.push(`callback ${JSON.stringify(v)}`)),
    isConnected: vi.fn(async () => false),
    openExternal: vi.fn(async (u) => void deps.calls.push(`open ${u}`)),
    oauthStart: vi.fn(async () => 51234),
    oauthWaitRedirect: vi.fn(async (state: string, url: string) => {
      deps.calls.push(`wait ${state} ${url}`);
      return { code: "c-9", state: "s-1" };
    }),
    oauthCancel: vi.fn(async () => void deps.calls.push("cancel")),
    now: () => clock,
    sleep: vi.fn(async (ms: number) => {
      clock += ms;
    }),
    ...over,
  };
  return { deps, advance: (ms: number) => (clock += ms), time: () => clock };
}

describe("app sign-in through this computer", () => {
  it("sends the redirect's values to the callback when the state matches", async () => {
    const { deps } = fakeDeps();
    await runSignIn("loopback", deps, new AbortController().signal);
    // The desktop starts the browser itself and waits only for this attempt's state.
    expect(deps.calls).toEqual(["authorize http://127.0.0.1:51234", "wait s-1 https://vendor.test/auth", 'callback {"code":"c-9","state":"s-1"}']);
    expect(deps.openExternal).not.toHaveBeenCalled();
  });

  it("does not wait for a redirect it could not tell from another page's", async () => {
    const { deps } = fakeDeps({ authorize: async () => ({ authorization_url: "https://vendor.test/auth", expires_at: null }) });
    await expect(runSignIn("loopback", deps, new AbortController().signal)).rejects.toThrow(wrongAttemptText);
    expect(deps.oauthWaitRedirect).not.toHaveBeenCalled();
  });

  it("refuses a redirect of another attempt without calling the callback", async () => {
    const { deps } = fakeDeps({ oauthWaitRedirect: async () => ({ code: "c-9", state: "s-other" }) });
    await expect(runSignIn("loopback", deps, new AbortController().signal)).rejects.toThrow(wrongAttemptText);
    expect(deps.callback).not.toHaveBeenCalled();
  });

  it("needs the desktop program, and cancelling releases the listener", async () => {
    const { deps: web } = fakeDeps({ desktop: false });
    await expect(runSignIn("loopback", web, new AbortController().signal)).rejects.toThrow(needsDesktopText);
    expect(web.oauthStart).not.toHaveBeenCalled();

    const controller = new AbortController();
    const { deps } = fakeDeps({
      oauthWaitRedirect: vi.fn(() => new Promise<{ code: string; state: string }>((_, reject) => controller.signal.addEventListener("abort", () => reject("the wait was cancelled")))),
    });
    const run = runSignIn("loopback", deps, controller.signal);
    await vi.waitFor(() => expect(deps.oauthWaitRedirect).toHaveBeenCalled());
    controller.abort();
    await expect(run).rejects.toBeInstanceOf(SignInCancelled);
    expect(deps.oauthCancel).toHaveBeenCalledTimes(1);
    expect(deps.callback).not.toHaveBeenCalled();
  });

  it("switches to polling when the service answers with its own redirect", async () => {
    let checks = 0;
    const { deps } = fakeDeps({
      authorize: async () => ({ authorization_url: "https://vendor.test/auth", state: "s", redirect: "server" }),
      isConnected: async () => ++checks === 2,
    });
    await runSignIn("loopback", deps, new AbortController().signal);
    expect(deps.oauthWaitRedirect).not.toHaveBeenCalled();
    expect(deps.oauthCancel).toHaveBeenCalled();
    expect(checks).toBe(2);
  });
});

describe("app sign-in through the service's redirect", () => {
  it("stops at the earlier of four minutes and the attempt's expiry", () => {
    const start = Date.UTC(2026, 0, 1, 9, 0, 0);
    expect(pollDeadline(start, null)).toBe(start + 240_000);
    expect(pollDeadline(start, new Date(start + 60_000).toISOString())).toBe(start + 60_000);
    expect(pollDeadline(start, new Date(start + 600_000).toISOString())).toBe(start + 240_000);
    expect(pollDeadline(start, "not a time")).toBe(start + 240_000);
  });

  it("polls every 2 s and gives up at the expiry with the timed-out sentence", async () => {
    const { deps, time } = fakeDeps();
    const begun = time();
    deps.authorize = async () => ({ authorization_url: "https://vendor.test/auth", state: "s", expires_at: new Date(begun + 9_000).toISOString() });
    await expect(runSignIn("server", deps, new AbortController().signal)).rejects.toThrow(timedOutText);
    expect(time() - begun).toBe(9_000);
    expect(deps.isConnected).toHaveBeenCalledTimes(5);
    expect((deps.sleep as ReturnType<typeof vi.fn>).mock.calls.map((c) => c[0])).toEqual([2000, 2000, 2000, 2000, 1000]);
  });
});

describe("sign-in failures in words", () => {
  const app = { name: "Dropbox", vendor: "Dropbox Inc" };
  it.each([
    [new ApiError(400, "admin_setup", "x"), true, "Dropbox Inc sign-in is not set up for this clinic yet. Follow the setup steps, then try again."],
    [new ApiError(400, "admin_setup", "x"), false, "Dropbox Inc sign-in is not set up for this clinic yet. Ask your clinic admin to set it up."],
    [new ApiError(403, "clinic_off", "x"), false, "Your clinic has turned off Dropbox. A clinic owner or admin can turn it back on."],
    [new ApiError(409, "part_of_suite", "x"), false, "Dropbox is connected through its suite — connect the suite instead."],
    [new ApiError(404, "UNKNOWN_ERROR", "Not Found"), false, "Dropbox is no longer in the catalogue."],
    ["the provider returned access_denied: user said no", false, "Sign-in was cancelled in the browser."],
    [new ApiError(502, "UNKNOWN_ERROR", "upstream timed out"), false, "Upstream timed out."],
    [new ApiError(500, "UNKNOWN_ERROR", "Request failed (500)"), false, "Could not connect Dropbox."],
    [new Error(""), false, "Could not connect Dropbox."],
  ] as const)("%o (manager %s) reads %s", (error, canManage, text) => {
    expect(signInErrorText(error, app, canManage)).toBe(text);
  });
});

describe("MCP servers", () => {
  const form = { name: "Lab", url: "https://lab.test/mcp", authKind: "bearer", header: "" };
  it.each([
    [{ name: " " }, "Name the server, e.g. Pathology lab."],
    [{ url: "" }, "Paste the server's address."],
    [{ url: "lab dot test" }, "That isn't a web address — it should look like https://tools.example.com/mcp."],
    [{ url: "http://lab.test/mcp" }, "Use an https address — the connector's secret travels with every request."],
    [{ url: "https://ada:pw@lab.test/mcp" }, "Leave sign-in details out of the address; save them as the secret instead."],
    [{ authKind: "header", header: " " }, "Name the header the key goes in."],
    [{}, null],
  ])("checks %o", (patch, problem) => {
    expect(serverFormProblem({ ...form, ...patch })).toBe(problem);
  });

  const tools: ConnectorTool[] = [
    { name: "search", class: "read" },
    { name: "post", class: "write" },
    { name: "fresh", class: null, suggested_class: "read" },
    { name: "moved", class: "write", changed: true },
  ];
  it("saves only tools whose class changed, or that are unclassed or changed by the server", () => {
    expect(toolPolicyChanges(tools, {})).toEqual({ fresh: "read", moved: "write" });
    expect(toolPolicyChanges(tools, { search: "read", post: "send" })).toEqual({ post: "send", fresh: "read", moved: "write" });
    expect(toolPolicyChanges(tools.slice(0, 2), { search: "read" })).toEqual({});
    expect(unsettledToolsText(tools)).toBe("2 tools ask before every use until you choose what they do.");
    expect(unsettledToolsText(tools.slice(2, 3))).toBe("1 tool asks before every use until you choose what it does.");
    expect(unsettledToolsText(tools.slice(0, 2))).toBeNull();
  });
});

describe("chat channel credentials", () => {
  const slack = [
    { key: "bot_token", label: "Bot token", secret: true },
    { key: "signing_secret", label: "Signing secret", secret: true },
  ];
  const teams = [
    { key: "app_id", label: "App ID" },
    { key: "tenant_id", label: "Tenant ID" },
    { key: "app_password", label: "App password", secret: true },
  ];
  const guid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  it.each([
    ["slack", slack, { bot_token: " ", signing_secret: "x" }, false, "Paste the bot token."],
    ["slack", slack, { bot_token: "xoxp-123", signing_secret: "x" }, false, "A Slack bot token begins with “xoxb-”."],
    ["slack", slack, { bot_token: " xoxb-123 ", signing_secret: "x" }, false, null],
    ["slack", slack, { bot_token: "", signing_secret: "" }, true, null],
    ["teams", teams, { app_id: "nope", tenant_id: guid, app_password: "p" }, false, "The app id is a GUID such as 00000000-0000-0000-0000-000000000000."],
    ["teams", teams, { app_id: guid, tenant_id: guid.toUpperCase(), app_password: "p" }, false, null],
  ] as const)("%s %o (stored %s)", (kind, fields, values, stored, problem) => {
    expect(credentialProblem(kind, [...fields], { ...values }, stored)).toBe(problem);
  });

  it("joins the attention counts", () => {
    expect(attentionLine(1, 3)).toBe("1 message may not have arrived · 3 not sent today");
    expect(attentionLine(2, 0)).toBe("2 messages may not have arrived");
    expect(attentionLine(0, 0)).toBeNull();
  });

  it("lists unknown outcomes before failures, newest first, each message once", () => {
    const q = [
      { id: "q1", kind: "reply", status: "quarantined", created_at: "2026-03-01T09:00:00Z" },
      { id: "q2", kind: "approval", status: "quarantined", created_at: "2026-03-01T10:00:00Z" },
    ];
    const f = [
      { id: "f1", kind: "question", status: "failed", created_at: "2026-03-02T08:00:00Z" },
      { id: "q1", kind: "reply", status: "quarantined", created_at: "2026-03-01T09:00:00Z" },
      { id: "f2", kind: "reply", status: "failed", created_at: null },
    ];
    expect(deliveryRows(q, f).map((d) => d.id)).toEqual(["q2", "q1", "f1", "f2"]);
    expect(deliveryRows([], [])).toEqual([]);
  });

  it.each([
    [{ kind: "reply", status: "quarantined" }, "Reply · Outcome unknown", true],
    [{ kind: "approval", status: "failed" }, "Approval notice · Not sent", true],
    [{ kind: "question", status: "cancelled" }, "Question notice · Dismissed", false],
    [{ kind: "reply", status: "sent" }, "Reply · Sent", false],
    [{ kind: "digest", status: "queued" }, "Message · Waiting to send", false],
  ])("a delivery %o reads %s (can be sent again: %s)", (d, label, retry) => {
    expect(deliveryLabel(d)).toBe(label);
    expect(canRetryDelivery(d.status)).toBe(retry);
  });
});
