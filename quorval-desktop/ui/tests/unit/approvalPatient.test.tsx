import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { MemoryRouter, Route, Routes } from "react-router";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { ApprovalsPage } from "../../src/agentSession/ApprovalsPage";
import { ApprovalsSection } from "../../src/agentSession/ApprovalsSection";
import { createBrowserPlatform } from "../../src/platform/browser";
import { setPlatform } from "../../src/platform/platform";
import { useSessionStore } from "../../src/state/sessionStore";
import { until } from "./settle";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const json = (body: unknown, status = 200) => Promise.resolve(new Response(JSON.stringify(body), { status, headers: { "Content-Type": "application/json" } }));

// Three sessions each asking once: one of a patient whose name reads, one whose session cannot be
// read, and one tied to no chart.
const request = (session: string) => ({ session_id: session, action: "ehr_write:note", summary: "write_note()", payload: { conclusion: "Plan for " + session } });
const routes: Record<string, () => Promise<Response>> = {
  "/harness/approvals": () => json({ pending: { a1: request("s1"), a2: request("s2"), a3: request("s3") } }),
  "/harness/sessions/s1": () => json({ session_id: "s1", status: "awaiting_user", patient_id: "p1", events: [] }),
  "/harness/sessions/s2": () => json({ detail: "Internal Server Error" }, 500),
  "/harness/sessions/s3": () => json({ session_id: "s3", status: "awaiting_user", patient_id: null, events: [] }),
  "/patients/p1": () => json({ id: "p1", full_name: "Grace Hopper" }),
};

describe("an approval card names its patient on a screen of many sessions", () => {
  let root: Root | undefined;
  beforeEach(() => {
    // The page scrolls its first card into view by a selector; the test's document has no CSS.escape.
    (globalThis as { CSS?: { escape(s: string): string } }).CSS ??= { escape: (s: string) => s };
    setPlatform({
      ...createBrowserPlatform(),
      fetch: (url: string) => {
        const path = new URL(url, "http://x").pathname.replace(/^\/api\/v1/, "");
        return (routes[path] ?? (() => json({ detail: "Not Found" }, 404)))();
      },
    } as never);
    useSessionStore.setState({ status: "signed-in", user: { id: "u1", first_name: "Ada", last_name: "Lovelace", registration_status: "complete", team: { role: "owner", member_count: 1, features: null } } } as never);
  });
  afterEach(() => {
    act(() => root?.unmount());
    root = undefined;
    document.body.innerHTML = "";
    useSessionStore.setState({ user: null });
  });

  it.each([
    { name: "the approvals page", path: "/plavex/approvals", element: <ApprovalsPage /> },
    { name: "the home panel", path: "/", element: <ApprovalsSection /> },
  ])("$name: the name, a failed read said as such, and no chart", async ({ path, element }) => {
    const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
    const host = document.body.appendChild(document.createElement("div"));
    root = createRoot(host);
    act(() =>
      root!.render(
        <QueryClientProvider client={client}>
          <MemoryRouter initialEntries={[path]}>
            <Routes>
              <Route path={path} element={element} />
            </Routes>
          </MemoryRouter>
        </QueryClientProvider>,
      ),
    );
    const lineOf = (session: string) => {
      const card = [...host.querySelectorAll("article.approval-card")].find((c) => c.textContent?.includes("Plan for " + session));
      return card?.querySelector(".approval-patient")?.textContent ?? null;
    };
    await until(() => {
      expect(lineOf("s1")).toBe("Patient: Grace Hopper");
      expect(lineOf("s2")).toMatch(/^Patient: could not be read\./);
      expect(lineOf("s3")).toBe("No patient: this session is not tied to a chart.");
    });
  });
});
