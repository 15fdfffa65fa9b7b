import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";
import { pass } from "./settle";
import type { Review } from "../../src/patientWorkspace/types";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const postCard = vi.fn();
const send = vi.fn(async () => undefined);
const fakeSession = {
  items: [],
  pendingApprovals: {},
  busy: false,
  status: "idle",
  error: null,
  bindingUnsupported: false,
  loadFailed: false,
  postCard,
  send,
};
vi.mock("../../src/agentSession/useAgentSession", () => ({ useAgentSession: () => fakeSession }));

const { PatientConversation, medicationSafetyRequest } = await import("../../src/patientWorkspace/PatientConversation");

// The conversation lists its session's approvals from the cached list; none are listed here.
const queries = new QueryClient({ defaultOptions: { queries: { retry: false, staleTime: Infinity } } });
queries.setQueryData(["plavex-approvals"], { pending: {} });

let root: Root | null = null;
afterEach(() => {
  act(() => root?.unmount());
  root = null;
  document.body.innerHTML = "";
  postCard.mockClear();
  send.mockClear();
});

const issue = (id: string) => ({ id, title: `Issue ${id}` });
const review = (id: string, phase: string): Review =>
  ({
    review_id: id,
    version: 1,
    phase,
    headline: "K falling",
    patient: { id: "p1", full_name: "Grace Hopper" },
    urgent_issues: [issue("u1"), issue("u2")],
    unresolved_loops: [issue("l1"), issue("l2")],
  }) as Review;

function show(r: Review) {
  const props = { mode: "ask", onReviewPatient: () => undefined, onShowReview: () => undefined, onShowActions: () => undefined };
  act(() => {
    if (!root) {
      const el = document.createElement("div");
      document.body.appendChild(el);
      root = createRoot(el);
    }
    root.render(
      <QueryClientProvider client={queries}>
        <PatientConversation review={r} {...props} />
      </QueryClientProvider>,
    );
  });
}

describe("the patient conversation", () => {
  it("posts the review card once when a review leaves reasoning for approval", () => {
    show(review("r1", "reasoning"));
    show(review("r1", "awaiting_approval"));
    show(review("r1", "awaiting_approval"));
    expect(postCard).toHaveBeenCalledTimes(1);
    expect(postCard).toHaveBeenCalledWith({ title: "Review complete", body: "K falling", bullets: ["Issue u1", "Issue u2", "Issue l1"], linkLabel: "View the full review panel" });
  });

  it.each([
    ["a review that opens already finished", [review("r1", "complete")]],
    ["another review replacing one that was reasoning", [review("r1", "reasoning"), review("r2", "awaiting_approval")]],
    ["a review that moves from approval to executing", [review("r1", "awaiting_approval"), review("r1", "executing")]],
  ])("posts no card for %s", (_name, steps) => {
    for (const r of steps) show(r);
    expect(postCard).not.toHaveBeenCalled();
  });

  it("names the patient and sends the fixed medication check", async () => {
    show(review("r1", "complete"));
    expect(document.querySelector("h2")?.textContent).toBe("Ask Quorval about Grace");
    expect(document.querySelector("textarea")?.getAttribute("placeholder")).toBe("Ask about Grace Hopper, or delegate work on this chart…");
    const button = [...document.querySelectorAll("button")].find((b) => b.textContent === "Check medication safety")!;
    act(() => button.click());
    expect(send).toHaveBeenCalledWith(medicationSafetyRequest, expect.any(String));
    // The send answers after the press: the screen takes it before the test ends.
    await pass();
  });
});
