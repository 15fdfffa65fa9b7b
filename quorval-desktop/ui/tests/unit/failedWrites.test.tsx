import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act, type ReactNode } from "react";
import { createRoot, type Root } from "react-dom/client";
import { MemoryRouter, Route, Routes, useLocation } from "react-router";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { ThinkingBoard } from "../../src/board/ThinkingBoard";
import { ChatPage } from "../../src/chat/ChatPage";
import { ConsultationsArchive } from "../../src/consultations/ConsultationsArchive";
import { PatientsPage } from "../../src/patients/PatientsPage";
import { createBrowserPlatform } from "../../src/platform/browser";
import { setPlatform } from "../../src/platform/platform";
import { useSessionStore } from "../../src/state/sessionStore";
import { pass, until } from "./settle";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const json = (body: unknown, status = 200) => new Response(JSON.stringify(body), { status, headers: { "Content-Type": "application/json" } });
const board = { safety: { items: [{ id: "i1", content: "Check potassium" }], sources: [] } };
const consultation = { id: "c1", title: "Knee review", created_at: "2026-12-01T09:00:00Z", total_audio_seconds: 60, clinical_summary_text: "s" };

let where = "";
function Where() {
  where = useLocation().pathname;
  return null;
}

// Each write answers 500 while every read answers: the screen must say the write failed, keep what
// it was about, and stay where it is.
const cases: {
  name: string;
  path: string;
  route: string;
  element: ReactNode;
  reads(url: string): unknown;
  write: RegExp;
  press: string[];
  says: string;
  keeps: string;
}[] = [
  {
    name: "board refresh",
    path: "/consultations/c1",
    route: "/consultations/:id",
    element: <ThinkingBoard consultationId="c1" />,
    reads: () => board,
    write: /\/sync$/,
    press: ["Refresh"],
    says: "The insights could not be generated.",
    keeps: "Check potassium",
  },
  {
    name: "board dismiss",
    path: "/consultations/c1",
    route: "/consultations/:id",
    element: <ThinkingBoard consultationId="c1" />,
    reads: () => board,
    write: /\/items\/i1$/,
    press: ["Dismiss"],
    says: "The insight could not be dismissed",
    keeps: "Check potassium",
  },
  {
    name: "archive rename",
    path: "/consultations",
    route: "/consultations",
    element: <ConsultationsArchive />,
    reads: () => ({ items: [consultation] }),
    write: /\/consultations\/c1$/,
    press: ["More actions", "Rename", "Save title"],
    says: "The title could not be saved.",
    keeps: "Knee review",
  },
  {
    name: "archive delete",
    path: "/consultations",
    route: "/consultations",
    element: <ConsultationsArchive />,
    reads: () => ({ items: [consultation] }),
    write: /\/consultations\/c1$/,
    press: ["More actions", "Delete record", "Delete permanently"],
    says: "The consultation could not be deleted",
    keeps: "Knee review",
  },
  {
    name: "chat delete",
    path: "/navomer/k1",
    route: "/navomer/:conversationId",
    element: <ChatPage />,
    reads: (url) => (url.includes("/messages") ? { items: [] } : url.includes("/conversations/k1") ? { id: "k1", title: "Gout plan", messages: [] } : { items: [{ id: "k1", title: "Gout plan" }] }),
    write: /\/navomer\/conversations\/k1$/,
    press: ["Delete conversation", "Delete"],
    says: "The conversation could not be deleted",
    keeps: "Gout plan",
  },
  {
    name: "patient delete",
    path: "/patients",
    route: "/patients",
    element: <PatientsPage />,
    reads: () => ({ items: [{ id: "p1", full_name: "Ada King", identifier: "943", created_at: "2026-12-01T09:00:00Z" }], total: 1 }),
    write: /\/patients\/p1$/,
    press: ["Actions for Ada King", "Delete patient", "Delete patient"],
    says: "The patient was not deleted; the record is still there.",
    keeps: "Ada King",
  },
];

describe("a write that fails", () => {
  let root: Root | undefined;
  let answer: (url: string, init?: RequestInit) => Response = () => json({});
  beforeEach(() => {
    setPlatform({ ...createBrowserPlatform(), fetch: async (url: string, init?: RequestInit) => answer(url, init) } as never);
    useSessionStore.setState({ status: "signed-in", user: { id: "u1", first_name: "Ada", last_name: "Lovelace", registration_status: "complete", team: { role: "owner", member_count: 1, features: null } } } as never);
  });
  afterEach(() => {
    act(() => root?.unmount());
    root = undefined;
    document.body.innerHTML = "";
    useSessionStore.setState({ user: null });
  });

  it.each(cases)("SaysItFailedAndKeepsTheThing: $name", async ({ path, route, element, reads, write, press, says, keeps }) => {
    answer = (url, init) => ((init?.method ?? "GET") !== "GET" && write.test(url) ? json({ detail: "Internal Server Error" }, 500) : json(reads(url)));
    const client = new QueryClient({ defaultOptions: { queries: { retry: false }, mutations: { retry: false } } });
    const host = document.body.appendChild(document.createElement("div"));
    root = createRoot(host);
    act(() =>
      root!.render(
        <QueryClientProvider client={client}>
          <MemoryRouter initialEntries={[path]}>
            <Where />
            <Routes>
              <Route path={route} element={element} />
              <Route path="*" element={null} />
            </Routes>
          </MemoryRouter>
        </QueryClientProvider>,
      ),
    );
    for (const name of press) {
      const find = () =>
        [...document.querySelectorAll<HTMLButtonElement>("button")].find((b) => (b.getAttribute("aria-label") ?? b.textContent?.trim()) === name);
      await until(() => expect(find()).toBeDefined());
      act(() => find()!.click());
    }
    await until(() => expect([...document.querySelectorAll("[role='alert']")].some((a) => a.textContent?.includes(says))).toBe(true));
    await pass(20);
    expect(document.body.textContent).toContain(keeps);
    expect(where).toBe(path);
  });
});
