import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

type Handler = (method: string, path: string, body: unknown) => Response;

async function load(handler: Handler) {
  vi.resetModules();
  const requests: { method: string; path: string; body: unknown; key: string | null }[] = [];
  const { setPlatform } = await import("../../src/platform/platform");
  const { createBrowserPlatform } = await import("../../src/platform/browser");
  setPlatform({
    ...createBrowserPlatform(),
    fetch: async (url: string, init?: RequestInit) => {
      const path = new URL(url, "http://x").pathname.replace(/^.*\/api\/v1/, "");
      const body = typeof init?.body === "string" ? JSON.parse(init.body) : undefined;
      requests.push({ method: init?.method ?? "GET", path, body, key: new Headers(init?.headers).get("Idempotency-Key") });
      return handler(init?.method ?? "GET", path, body);
    },
  });
  const { ServiceBrowserView } = await import("../../src/liveView/ServiceBrowserView");
  return { ServiceBrowserView, requests };
}

const json = (status: number, body: unknown) => new Response(JSON.stringify(body), { status, headers: { "Content-Type": "application/json" } });
const frame = (headers: Record<string, string> = {}) => new Response(new Uint8Array([1, 2, 3]), { status: 200, headers: { "Content-Type": "image/png", ...headers } });

let root: Root | undefined;
let host: HTMLElement;

async function render(node: React.ReactNode) {
  host = document.body.appendChild(document.createElement("div"));
  root = createRoot(host);
  await act(async () => root!.render(node));
}

const wait = (ms: number) => act(async () => new Promise((r) => setTimeout(r, ms)));
const button = (name: string) => [...host.querySelectorAll("button")].find((b) => b.textContent === name);

beforeEach(() => {
  URL.createObjectURL = vi.fn(() => "blob:frame");
  URL.revokeObjectURL = vi.fn();
});

afterEach(() => {
  act(() => root?.unmount());
  host?.remove();
});

const openView = [{ type: "browser_view", state: "open", url: "https://ehr.example/", title: "EHR" }];

describe("service browser view", () => {
  it("stops asking for frames after three missing pages in a row", async () => {
    const { ServiceBrowserView, requests } = await load(() => json(404, { detail: "No page" }));
    await render(<ServiceBrowserView sessionId="s1" items={openView} />);
    await wait(2300);
    expect(host.textContent).toContain("No live browser page right now.");
    const frames = () => requests.filter((r) => r.path.endsWith("/browser/frame")).length;
    expect(frames()).toBe(3);
    await wait(1200);
    expect(frames()).toBe(3);
  });

  it("is not shown before any browser event", async () => {
    const { ServiceBrowserView, requests } = await load(() => frame());
    await render(<ServiceBrowserView sessionId="s1" items={[{ type: "text", text: "hi" }]} />);
    expect(host.textContent).toBe("");
    expect(requests).toHaveLength(0);
  });

  it("hands control back by itself 1100 ms after the page reports a completed sign-in", async () => {
    let signedIn = false;
    const resumed = vi.fn();
    const { ServiceBrowserView, requests } = await load((_method, path, body) => {
      if (path.endsWith("/browser/frame")) return frame(signedIn ? { "X-Browser-Auth-Completed": "1" } : { "X-Browser-User-Action": "sign_in" });
      if (path.endsWith("/browser/takeover"))
        return json(200, (body as { active: boolean }).active ? { active: true } : { active: false, resumed: true, input_events: 0 });
      if (path.endsWith("/sign-in-options")) return json(404, {});
      return json(404, {});
    });
    await render(<ServiceBrowserView sessionId="s1" items={openView} onResumed={resumed} />);
    await wait(50);
    expect(button("Sign in to continue")).toBeDefined();
    await act(async () => button("Sign in to continue")!.click());
    await wait(50);
    expect(host.textContent).toContain("you're in control");
    expect(host.textContent).toContain("Sign in directly in the application below.");

    signedIn = true;
    await wait(1050);
    expect(host.textContent).toContain("Signed in. Quorval is continuing your task…");
    const handBacks = () => requests.filter((r) => r.path.endsWith("/browser/takeover") && (r.body as { active: boolean }).active === false);
    expect(handBacks()).toHaveLength(0);
    await wait(1300);
    expect(handBacks()).toHaveLength(1);
    expect(resumed).toHaveBeenCalledTimes(1);
    expect(host.textContent).toContain("Quorval is continuing your task.");
  });

  it("continues a restored task once, however often its continuation is pressed again after a failure", async () => {
    let failures = 1;
    const { ServiceBrowserView, requests } = await load((method, path) => {
      if (method === "POST" && path.endsWith("/messages")) return failures-- > 0 ? json(500, { detail: "Internal Server Error" }) : json(200, {});
      return json(404, { detail: "No page" });
    });
    const resumed = vi.fn();
    const restored = [{ type: "browser_view", state: "open", url: "https://ehr.example/", restored: true, resume_url: "https://ehr.example/chart" }];
    await render(<ServiceBrowserView sessionId="s1" items={restored} onResumed={resumed} />);
    await wait(50);
    await act(async () => button("Continue task")!.click());
    await wait(20);
    expect(host.textContent).toContain("Could not resume this task. Try again.");
    expect(resumed).not.toHaveBeenCalled();
    await act(async () => button("Continue task")!.click());
    await wait(20);
    const sent = requests.filter((r) => r.method === "POST" && r.path.endsWith("/messages"));
    expect(sent).toHaveLength(2);
    // The second press is the same message: the service may have taken the first before it failed.
    expect(sent[0].key).toBeTruthy();
    expect(sent[1].key).toBe(sent[0].key);
    expect(sent[1].body).toEqual(sent[0].body);
    expect(resumed).toHaveBeenCalledTimes(1);
  });

  it("keeps control when an input did not reach the page", async () => {
    const { ServiceBrowserView, requests } = await load((_method, path) => {
      if (path.endsWith("/browser/frame")) return frame();
      if (path.endsWith("/browser/takeover")) return json(200, { active: true });
      if (path.endsWith("/browser/input")) return json(500, { detail: "Request failed (500)" });
      return json(404, {});
    });
    await render(<ServiceBrowserView sessionId="s1" items={openView} />);
    await wait(50);
    await act(async () => button("Take over")!.click());
    await wait(50);
    const field = host.querySelector<HTMLInputElement>("input.lv-typing-field")!;
    await act(async () => {
      field.dispatchEvent(new KeyboardEvent("keydown", { key: "x", bubbles: true }));
    });
    expect(field.value).toBe("•");
    await act(async () => button("Continue task")!.click());
    await wait(50);
    expect(host.textContent).toContain("Check the page: an input did not reach it. Continue again after verifying the page.");
    expect(requests.filter((r) => r.path.endsWith("/browser/takeover"))).toHaveLength(1);
    expect(requests.find((r) => r.path.endsWith("/browser/input"))!.body).toEqual({ kind: "type", text: "x" });
    expect(host.textContent).toContain("you're in control");
  });
});

describe("secure sign-in", () => {
  async function loadSignIn(handler: Handler) {
    const loaded = await load(handler);
    const { SecureSignIn } = await import("../../src/liveView/SecureSignIn");
    return { ...loaded, SecureSignIn };
  }
  const options = { origin: "https://ehr.example", actions: [{ id: "a1", label: "Sign in with email" }], methods: [], revision: 1 };
  const form = (revision: number) => ({
    token: "tok",
    origin: "https://ehr.example",
    fields: ["password"],
    can_save: true,
    expires_in: 120,
    username_readonly: false,
    actions: [{ id: "a1", label: "Sign in" }],
    methods: [],
    revision,
  });
  const setValue = (input: HTMLInputElement, value: string) => {
    const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
    setter.call(input, value);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  };

  it("does not open the form when the page's sign-in options changed since they were read", async () => {
    const { SecureSignIn, requests } = await loadSignIn((_m, path) => {
      if (path.endsWith("/sign-in-options")) return json(200, options);
      if (path.endsWith("/secure-login")) return json(200, { ...form(2), actions: [{ id: "a2", label: "Use a passkey" }] });
      return json(404, {});
    });
    await render(<SecureSignIn sessionId="s1" inControl takeControl={async () => true} refreshFrame={() => undefined} />);
    await wait(20);
    expect(host.textContent).toContain("How would you like to sign in to ehr.example?");
    await act(async () => button("A. Sign in with email")!.click());
    await wait(20);
    expect(host.textContent).toContain("The page changed. Choose from its current sign-in options.");
    expect(button("A. Use a passkey")).toBeDefined();
    expect(host.querySelector("[role=dialog]")).toBeNull();
    expect(requests.filter((r) => r.method === "POST")).toHaveLength(0);
  });

  it("sends the typed login to the website once and clears it", async () => {
    const refresh = vi.fn();
    const { SecureSignIn, requests } = await loadSignIn((method, path) => {
      if (path.endsWith("/sign-in-options")) return json(200, options);
      if (path.endsWith("/secure-login") && method === "GET") return json(200, form(1));
      if (path.endsWith("/secure-login")) return json(200, { filled: true, saved: true, message: "Signed in." });
      return json(404, {});
    });
    await render(<SecureSignIn sessionId="s1" inControl takeControl={async () => true} refreshFrame={refresh} />);
    await wait(20);
    await act(async () => button("A. Sign in with email")!.click());
    await wait(20);
    const dialog = host.querySelector<HTMLElement>("[role=dialog]")!;
    expect(dialog.getAttribute("aria-label")).toBe("Sign in securely");
    const [user, password] = [...dialog.querySelectorAll<HTMLInputElement>("input:not([type=checkbox])")];
    await act(async () => {
      setValue(user, "ada@clinic.test");
      setValue(password, "s3cret");
    });
    await act(async () => dialog.querySelector<HTMLInputElement>("input[type=checkbox]")!.click());
    await act(async () => button("Sign in with email")!.click());
    await wait(20);
    const post = requests.find((r) => r.method === "POST")!;
    expect(post.body).toEqual({ token: "tok", username: "ada@clinic.test", password: "s3cret", save: true, label: "ehr.example", action: "a1" });
    expect(refresh).toHaveBeenCalled();
    expect(host.querySelector("[role=dialog]")).toBeNull();
    expect(host.textContent).toContain("Signed in. Login saved to your vault.");
    expect(requests.filter((r) => r.method === "POST")).toHaveLength(1);
  });
});
