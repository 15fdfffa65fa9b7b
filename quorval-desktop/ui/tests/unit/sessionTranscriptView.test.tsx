import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { MemoryRouter } from "react-router";
import { afterEach, describe, expect, it } from "vitest";
import type { TranscriptItem } from "../../src/agentSession/transcript";
import { SessionTranscript } from "../../src/agentSessionScreen/SessionTranscript";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root | null = null;
let host: HTMLDivElement | null = null;
afterEach(() => {
  act(() => root?.unmount());
  host?.remove();
  root = null;
});

let n = 0;
const ev = (event: Record<string, unknown>): TranscriptItem => ({ kind: "event", id: "e" + ++n, at: "2026-12-15T10:00:00Z", event: event as never, streaming: false });
const user = (text: string): TranscriptItem => ({ kind: "user", id: "u" + ++n, at: "2026-12-15T10:00:00Z", text });

function show(items: TranscriptItem[], status = "completed", extra: Partial<Parameters<typeof SessionTranscript>[0]> = {}): HTMLElement {
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
  act(() =>
    root!.render(
      <QueryClientProvider client={new QueryClient()}>
        <MemoryRouter>
          <SessionTranscript
            sessionId="s1"
            items={items}
            pendingApprovals={{}}
            status={status}
            busy={false}
            error={null}
            isStaff={false}
            onResolve={async () => undefined}
            onApproveAll={async () => undefined}
            {...extra}
          />
        </MemoryRouter>
      </QueryClientProvider>,
    ),
  );
  return host;
}

describe("session transcript", () => {
  it("shows a final result that repeats the message once and folds finished steps into a work log", () => {
    const el = show([
      user("Check the diary"),
      ev({ type: "tool_call", call_id: "a", name: "read_page" }),
      ev({ type: "tool_result", call_id: "a", result: "ok" }),
      ev({ type: "tool_call", call_id: "b", name: "click" }),
      ev({ type: "tool_result", call_id: "b", result: "ok" }),
      ev({ type: "tool_call", call_id: "c", name: "type" }),
      ev({ type: "tool_result", call_id: "c", result: "Skipped: nothing to type" }),
      ev({ type: "text", text: "Tuesday is free." }),
      ev({ type: "done", result: "Tuesday is free." }),
    ]);
    expect(el.textContent!.split("Tuesday is free.").length - 1).toBe(1);
    expect(el.textContent).toContain("Work log · 2");
    expect(el.textContent).toContain("Step skipped");
  });

  it.each([
    [{ type: "screen_observed", matched: false }, "Screen showed a different patient — content was NOT read into this chat"],
    [{ type: "screen_observed", matched: true, window_title: "Chart", app_name: "EMIS" }, "Quorval looked at your screen — Chart (EMIS)"],
    [{ type: "browser_secure_entry", stage: "login_saved" }, "Login saved to your encrypted vault"],
    [{ type: "browser_download", filename: "a.pdf", size: 2048 }, "The page downloaded a.pdf (2 KB) — saved into the session workspace"],
    [{ type: "workflow_awaiting_external", reference: "lab-7" }, "Waiting on the outside world to finish this step (lab-7)."],
    [{ type: "cancelled" }, "Stopped at your request."],
  ])("reads %j as its sentence", (event, text) => {
    expect(show([ev(event)]).textContent).toContain(text);
  });

  it("offers a step's link as a button only where the screen follows it", () => {
    const proposal = [ev({ type: "tool_call", call_id: "w", name: "ehr_propose_write" })];
    const plain = show(proposal);
    expect(plain.textContent).toContain("Review the proposed actions");
    expect([...plain.querySelectorAll("button")].map((b) => b.textContent)).not.toContain("Review the proposed actions");
    act(() => root?.unmount());
    host?.remove();

    const followed: string[] = [];
    const linked = show(proposal, "running", { onStepLink: (link) => followed.push(link) });
    const button = [...linked.querySelectorAll("button")].find((b) => b.textContent === "Review the proposed actions");
    act(() => button!.click());
    expect(followed).toEqual(["Review the proposed actions"]);
  });

  it("merges a phone call's updates into one live card", () => {
    const el = show(
      [
        ev({ type: "phone_call_update", call_id: "k", status: "ringing", recipient: { name: "Dr Shaw" } }),
        ev({ type: "phone_call_update", call_id: "k", status: "in-progress", phase: "thinking", connected_at_ms: Date.now() }),
      ],
      "running",
    );
    expect(el.querySelectorAll('[data-kind="phone_call_update"]')).toHaveLength(1);
    expect(el.textContent).toContain("QUORVAL IS CALLING");
    expect(el.textContent).toContain("Thinking");
    expect(el.textContent).toContain("LIVE 0:00");
  });

  it("shows an answered question without its answer field", () => {
    const el = show([ev({ type: "question", question: "Which day?", options: ["Tue"] }), user("Tue")]);
    expect(el.textContent).toContain("Answered.");
    expect(el.querySelector('input[aria-label="Your answer"]')).toBeNull();
  });

  it("draws the team's briefing, routine and skill events as their cards", () => {
    const el = show([
      ev({
        type: "practice_briefing",
        briefing: {
          categories: [
            { id: "results", label: "Unfiled results", note: "Oldest from Monday", state: "attention", count: 4 },
            { id: "recalls", label: "Recalls", state: "clear", count: 0 },
            { id: "post", label: "Post", state: "not_connected", count: null },
          ],
        },
      }),
      ev({ type: "routine_run", routine: { id: "rt1", name: "Morning results" }, status: "waiting", wait_reason: "approval", summary: "Filed 3 of 4." }),
      ev({ type: "skill_replay_progress", skill: { id: "sk1", name: "Book a flu jab" }, step_index: 2, step_count: 5, step_title: "Choose the slot" }),
    ]);
    const briefing = el.querySelector('[data-kind="practice_briefing"]')!;
    expect(briefing.textContent).toContain("1 needs attention · 1 clear · 1 not connected");
    expect(briefing.textContent).toContain("4 Unfiled results — Oldest from Monday");
    const routine = el.querySelector('[data-kind="routine_run"]')!;
    expect(routine.textContent).toContain("Routine · Morning results");
    expect(routine.textContent).toContain("Needs you");
    expect(routine.querySelector("a")!.getAttribute("href")).toBe("/plavex/routines/rt1");
    const skill = el.querySelector('[data-kind="skill_replay_progress"]')!;
    expect(skill.textContent).toContain("Step 2 of 5 · Choose the slot");
    expect(skill.querySelector("a")!.getAttribute("href")).toBe("/plavex/skills/sk1");
  });

  it("keeps a card for a sparse event without inventing its details", () => {
    const el = show([ev({ type: "routine_run" }), ev({ type: "skill_replay_progress" }), ev({ type: "practice_briefing" })]);
    expect(el.querySelector('[data-kind="routine_run"]')!.textContent).toBe("Routine · A routine");
    expect(el.querySelector('[data-kind="skill_replay_progress"]')!.textContent).toBe("Replaying · A skill");
    expect(el.querySelector('[data-kind="practice_briefing"]')!.textContent).toContain("Nothing needs attention");
  });
});
