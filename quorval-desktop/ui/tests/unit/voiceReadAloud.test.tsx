import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, describe, expect, it } from "vitest";
import { useReadAloud, type Speaker } from "../../src/voice/readAloud";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

type Ev = { type: string; seq?: number; text?: string };

let root: Root | null = null;
afterEach(() => {
  act(() => root?.unmount());
  root = null;
  document.body.innerHTML = "";
});

function harness() {
  const spoken: string[] = [];
  let cancels = 0;
  const speaker: Speaker = { speak: (t) => spoken.push(t), cancel: () => void (cancels += 1) };
  function Probe({ on, ready, events }: { on: boolean; ready: boolean; events: Ev[] }) {
    useReadAloud(on, ready, events, speaker);
    return null;
  }
  const el = document.createElement("div");
  document.body.append(el);
  root = createRoot(el);
  const render = (on: boolean, ready: boolean, events: Ev[]) => act(() => root!.render(<Probe on={on} ready={ready} events={events} />));
  return { spoken, cancels: () => cancels, render };
}

describe("read-aloud", () => {
  it("skips the replies already there, reads each new finished reply once and stops when turned off", () => {
    const h = harness();
    const old: Ev[] = [{ type: "text", seq: 0, text: "Earlier reply." }];
    h.render(true, false, old);
    h.render(true, true, old);
    expect(h.spoken).toEqual([]);
    const next = [...old, { type: "user_message", seq: 1, text: "Hi" }, { type: "text_delta", seq: 2, text: "Wor" }];
    h.render(true, true, next);
    const done = [...next, { type: "text", seq: 3, text: "**Booked** for Tuesday." }];
    h.render(true, true, done);
    h.render(true, true, [...done]);
    expect(h.spoken).toEqual(["Booked for Tuesday."]);

    const before = h.cancels();
    h.render(false, true, done);
    expect(h.cancels()).toBeGreaterThan(before);
    const later = [...done, { type: "text", seq: 4, text: "Said while off." }];
    h.render(false, true, later);
    h.render(true, true, later);
    expect(h.spoken).toEqual(["Booked for Tuesday."]);
  });
});
