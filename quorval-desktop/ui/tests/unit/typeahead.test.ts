import { beforeAll, beforeEach, describe, expect, it } from "vitest";
import { installTypeahead, takeTypedAhead } from "../../src/ui/typeahead";

describe("keys typed ahead of a screen's field", () => {
  const field = document.createElement("input");
  beforeAll(() => {
    installTypeahead(window);
    document.body.append(field);
    // A shortcut of the page, as the shortcut sheet's "?" is.
    window.addEventListener("keydown", (e) => e.key === "?" && e.preventDefault());
  });
  beforeEach(() => void takeTypedAhead());

  const press = (key: string, target: EventTarget = document.body, init: KeyboardEventInit = {}) =>
    target.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true, ...init }));

  it("keeps printable keys and Backspace typed outside any field, once", () => {
    for (const k of ["s", "o", "x", "Backspace", "r", "e"]) press(k);
    expect(takeTypedAhead()).toBe("sore");
    expect(takeTypedAhead()).toBe("");
  });

  it.each<[string, () => void]>([
    ["a key a shortcut handled", () => press("?")],
    ["a key typed into a field", () => press("z", field)],
    ["a key with Ctrl", () => press("k", document.body, { ctrlKey: true })],
    ["a key that is no character", () => press("ArrowDown")],
  ])("leaves out %s", (_name, act) => {
    press("a");
    act();
    press("b");
    expect(takeTypedAhead()).toBe("ab");
  });

  it("forgets everything at a pointer press and after fifteen seconds", () => {
    press("a");
    window.dispatchEvent(new Event("pointerdown"));
    press("b");
    expect(takeTypedAhead()).toBe("b");
    press("c");
    expect(takeTypedAhead(performance.now() + 15_001)).toBe("");
  });
});
