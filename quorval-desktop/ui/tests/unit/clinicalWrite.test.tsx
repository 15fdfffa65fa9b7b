import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, describe, expect, it } from "vitest";
import { PendingEdit, type EditTimers, restoredText, runClinicalWrite, writeInFlight } from "../../src/ui/clinicalWrite";
import { type ClinicalWrite, useClinicalWrite } from "../../src/ui/useClinicalWrite";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

afterEach(() => {
  document.body.innerHTML = "";
});

function deferred<T = void>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => ((resolve = res), (reject = rej)));
  return { promise, resolve, reject };
}

/** Timers the test fires by hand. */
function manualTimers(): EditTimers & { fire(): void; armed(): boolean } {
  let fn: (() => void) | null = null;
  return {
    set: (f) => ((fn = f), 1),
    clear: () => void (fn = null),
    fire: () => {
      const f = fn;
      fn = null;
      f?.();
    },
    armed: () => fn !== null,
  };
}

describe("runClinicalWrite", () => {
  it("SendsOneWriteAtATimeForATargetAndRefusesTheSecondPress", async () => {
    const gate = deferred<string>();
    let calls = 0;
    const first = runClinicalWrite("rx:s1", () => (calls++, gate.promise));
    const second = await runClinicalWrite("rx:s1", async () => (calls++, "again"));
    const other = await runClinicalWrite("rx:s2", async () => (calls++, "other"));
    expect(second).toEqual({ status: "refused" });
    expect(other).toEqual({ status: "done", value: "other" });
    expect(writeInFlight("rx:s1")).toBe(true);
    gate.resolve("ok");
    expect(await first).toEqual({ status: "done", value: "ok" });
    expect(writeInFlight("rx:s1")).toBe(false);
    expect(calls).toBe(2);
    const failed = await runClinicalWrite("rx:s1", async () => Promise.reject(new Error("500")));
    expect(failed.status).toBe("failed");
    expect(writeInFlight("rx:s1")).toBe(false);
  });

  it("ABatchHoldsEachOfItsRecordsSoNoneIsDecidedAloneMeanwhile", async () => {
    const gate = deferred<void>();
    const batch = runClinicalWrite(["approval:a", "approval:b"], () => gate.promise);
    expect(await runClinicalWrite("approval:b", async () => "alone")).toEqual({ status: "refused" });
    expect(await runClinicalWrite(["approval:c", "approval:a"], async () => "other batch")).toEqual({ status: "refused" });
    expect(writeInFlight("approval:c")).toBe(false);
    gate.resolve();
    await batch;
    expect(writeInFlight(["approval:a", "approval:b"])).toBe(false);
    expect(await runClinicalWrite("approval:b", async () => "alone")).toEqual({ status: "done", value: "alone" });
  });

  it.each([
    ["", "Check the potassium", "Check the potassium"],
    ["Check the potassium", "Check the potassium", "Check the potassium"],
    ["and the sodium", "Check the potassium", "Check the potassium\n\nand the sodium"],
    ["typed since", "   ", "typed since"],
  ])("GivesTheFailedTextBackWithoutLosingWhatWasTypedSince %#", (current, failed, expected) => {
    expect(restoredText(current, failed)).toBe(expected);
  });
});

describe("PendingEdit", () => {
  it("KeepsThePendingTextUntilTheServiceTookItAndReportsAFailedFlush", async () => {
    const timers = manualTimers();
    const saves: string[] = [];
    let fail = true;
    const edit = new PendingEdit(async (t) => {
      saves.push(t);
      if (fail) throw new Error("500");
    }, 1200, timers);
    edit.edit("new text");
    expect(edit.state).toBe("Unsaved");
    expect(await edit.flush()).toBe(false);
    expect(edit.state).toBe("Save failed");
    expect(edit.unsaved).toBe("new text");
    fail = false;
    expect(await edit.flush()).toBe(true);
    expect(edit.state).toBe("Saved");
    expect(edit.unsaved).toBeNull();
    expect(edit.lastSaved).toBe("new text");
    expect(saves).toEqual(["new text", "new text"]);
  });

  it("SerialisesSavesAndSavesTheLatestTextLast", async () => {
    const timers = manualTimers();
    const gates: ReturnType<typeof deferred<void>>[] = [];
    const saves: string[] = [];
    let inFlight = 0;
    let most = 0;
    const edit = new PendingEdit(async (t) => {
      saves.push(t);
      most = Math.max(most, ++inFlight);
      const g = deferred<void>();
      gates.push(g);
      await g.promise.finally(() => inFlight--);
    }, 1200, timers);
    edit.edit("a");
    timers.fire();
    await Promise.resolve();
    edit.edit("ab");
    timers.fire();
    edit.edit("abc");
    const flushed = edit.flush();
    await Promise.resolve();
    expect(saves).toEqual(["a"]);
    gates[0].resolve();
    await new Promise((r) => setTimeout(r, 0));
    expect(saves).toEqual(["a", "abc"]);
    expect(edit.state).toBe("Saving…");
    gates[1].resolve();
    expect(await flushed).toBe(true);
    expect(most).toBe(1);
    expect(edit.lastSaved).toBe("abc");
    expect(timers.armed()).toBe(false);
  });

  it("FlushWithNothingPendingIsTrueAndWritesNothing", async () => {
    let saves = 0;
    const edit = new PendingEdit(async () => void saves++, 1200, manualTimers());
    expect(await edit.flush()).toBe(true);
    expect(saves).toBe(0);
  });
});

describe("useClinicalWrite", () => {
  async function mount(target: string) {
    const seen: { w: ClinicalWrite | null; text: string } = { w: null, text: "" };
    function View() {
      const w = useClinicalWrite(target);
      seen.w = w;
      return <button disabled={w.busy}>Send</button>;
    }
    const host = document.createElement("div");
    document.body.appendChild(host);
    const root = createRoot(host);
    await act(async () => root.render(<View />));
    return { seen, button: () => host.querySelector("button")!, root };
  }

  it("ShowsBusyClearsTheBoxAndGivesTheTextBackOnFailureWithTheSameKeyForTheRetry", async () => {
    const { seen, button } = await mount("msg:s1");
    seen.text = "Order a repeat FBC";
    const keys: string[] = [];
    const gate = deferred<void>();
    let result: Promise<unknown> | undefined;
    await act(async () => {
      result = seen.w!.run(
        (key) => (keys.push(key), gate.promise),
        { text: seen.text, clear: () => (seen.text = ""), restore: (merge) => (seen.text = merge(seen.text)) },
      );
    });
    expect(button().disabled).toBe(true);
    expect(seen.text).toBe("");
    await act(async () => {
      gate.reject(new Error("500"));
      await result;
    });
    expect(button().disabled).toBe(false);
    expect(seen.text).toBe("Order a repeat FBC");
    expect(seen.w!.error).toBeInstanceOf(Error);
    await act(async () => void (await seen.w!.run(async (key) => void keys.push(key))));
    await act(async () => void (await seen.w!.run(async (key) => void keys.push(key))));
    expect(keys[0]).toBe(keys[1]);
    expect(keys[2]).not.toBe(keys[1]);
    expect(seen.w!.error).toBeNull();
  });

  it("KeepsTheKeyForARetryOfTheSameRequestOnlyAndNeverReusesItForAnotherBody", async () => {
    const { seen } = await mount("task:s1");
    const keys: string[] = [];
    const fail = async (key: string) => (keys.push(key), Promise.reject(new Error("lost reply")));
    const ok = async (key: string) => void keys.push(key);
    await act(async () => void (await seen.w!.run(fail, undefined, { title: "Call the lab" })));
    await act(async () => void (await seen.w!.run(fail, undefined, { title: "Call the lab" })));
    // The clinician changed the task after the failure: a new write, a new key.
    await act(async () => void (await seen.w!.run(fail, undefined, { title: "Call the lab today" })));
    await act(async () => void (await seen.w!.run(ok, undefined, { title: "Call the lab today" })));
    await act(async () => void (await seen.w!.run(ok, undefined, { title: "Call the lab today" })));
    expect(keys[1]).toBe(keys[0]);
    expect(keys[2]).not.toBe(keys[1]);
    expect(keys[3]).toBe(keys[2]);
    expect(keys[4]).not.toBe(keys[3]);
  });
});
