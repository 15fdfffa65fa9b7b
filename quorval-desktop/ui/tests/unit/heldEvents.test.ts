import { describe, expect, it } from "vitest";
import { holdEvent } from "../../src/platform/heldEvents";

function source() {
  let emit: (n: number) => void = () => undefined;
  const held = holdEvent<number>(async (cb) => {
    emit = cb;
    return () => undefined;
  }, 3);
  held.start();
  return { held, emit: (n: number) => emit(n) };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

describe("an event held for a handler that loads later", () => {
  it("DeliversWhatArrivedBeforeTheHandlerInOrderThenEachNewOneOnce", async () => {
    const { held, emit } = source();
    await settle();
    emit(1);
    emit(2);
    const got: number[] = [];
    held.listen((n) => got.push(n));
    emit(3);
    await settle();
    expect(got).toEqual([1, 2, 3]);
    emit(4);
    expect(got).toEqual([1, 2, 3, 4]);
  });

  it("KeepsThemForAHandlerThatMountsAgainAndForgetsThemForTheNextUser", async () => {
    const { held, emit } = source();
    await settle();
    emit(1);
    // A component whose effect runs, is undone and runs again takes nothing with its first run.
    const first: number[] = [];
    held.listen((n) => first.push(n))();
    const second: number[] = [];
    const off = held.listen((n) => second.push(n));
    await settle();
    expect(first).toEqual([]);
    expect(second).toEqual([1]);
    off();
    for (const n of [2, 3, 4, 5]) emit(n);
    held.drop();
    const third: number[] = [];
    held.listen((n) => third.push(n));
    emit(6);
    await settle();
    expect(third).toEqual([6]);
  });

  it("KeepsOnlyTheNewestWhileNoHandlerIsThere", async () => {
    const { held, emit } = source();
    await settle();
    for (const n of [1, 2, 3, 4, 5]) emit(n);
    const got: number[] = [];
    held.listen((n) => got.push(n));
    await settle();
    expect(got).toEqual([3, 4, 5]);
  });
});
