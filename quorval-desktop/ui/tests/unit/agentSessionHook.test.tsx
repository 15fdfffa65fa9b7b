import { act, StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, describe, expect, it } from "vitest";
import type { StreamReconnector } from "../../src/api/reconnect";
import type { SessionDeps } from "../../src/agentSession/sessionTypes";
import { useAgentSession } from "../../src/agentSession/useAgentSession";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

afterEach(() => {
  document.body.innerHTML = "";
});

function fakeDeps() {
  const stopped: boolean[] = [];
  const sends: ((v: unknown) => void)[] = [];
  const deps: SessionDeps = {
    get: async () => ({ session_id: "s1", status: "running", events: [{ type: "text", text: "Hello", seq: 0 }] }) as never,
    post: async () => ({}) as never,
    streamGet: (_p, onJson) => {
      sends.push(onJson);
      return new Promise<void>(() => undefined);
    },
    createReconnector: (): StreamReconnector => {
      const index = stopped.push(false) - 1;
      return {
        open: () => ({ signal: new AbortController().signal, onMeta: () => undefined, progressed: () => undefined, end: () => undefined }),
        retryLater: () => undefined,
        stop: () => void (stopped[index] = true),
        stopped: () => stopped[index],
      };
    },
    deliverComputerRequest: async () => undefined,
    pauseComputerSession: async () => undefined,
    resumeComputerSession: () => undefined,
    isComputerSessionPaused: () => false,
    postScreenObservation: async () => ({ posted: true }),
    resolveApproval: async () => null,
    approveBatch: async () => ({ resolved: [], failed: 0, total: 0 }),
    timezone: () => undefined,
    isHidden: () => false,
    frame: (cb) => cb(),
  };
  return { deps, stopped, sends };
}

describe("useAgentSession", () => {
  it("LoadsAndFollowsTheSessionUnderStrictModeAndStopsItsStreamOnUnmount", async () => {
    const { deps, stopped, sends } = fakeDeps();
    const seen: string[] = [];
    function View() {
      const s = useAgentSession("s1", false, null, null, { deps });
      seen.push(`${s.ready}:${s.connection}:${s.items.length}`);
      return <p>{s.items.map((i) => (i.kind === "event" ? String(i.event.text) : "")).join("|")}</p>;
    }
    const host = document.createElement("div");
    document.body.appendChild(host);
    const root = createRoot(host);
    await act(async () => root.render(<StrictMode><View /></StrictMode>));
    await act(async () => new Promise((r) => setTimeout(r, 0)));
    expect(host.textContent).toBe("Hello");
    expect(seen.at(-1)).toBe("true:live:1");
    await act(async () => sends.at(-1)!({ type: "text", text: "World", seq: 1 }));
    expect(host.textContent).toBe("Hello|World");
    await act(async () => root.unmount());
    expect(stopped.every(Boolean)).toBe(true);
  });
});
