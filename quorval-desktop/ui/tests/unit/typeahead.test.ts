import { beforeAll, beforeEach, describe, expect, it } from "vitest";
import { installTypeahead, paletteOpenedBy, takePaletteRequest, takeTypedAhead, typingAhead } from "../../src/ui/typeahead";

describe("keys typed ahead of a screen's field", () => {
  const field = document.createElement("input");
  beforeAll(() => {
    installTypeahead(window);
    document.body.append(field);
    // A shortcut of the page, as the shortcut sheet's "?" is.
    window.addEventListener("keydown", (e) => e.key === "?" && e.preventDefault());
  });
  beforeEach(() => {
    takePaletteRequest();
    takeTypedAhead();
  });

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
    ["a key with Ctrl", () => press("b", document.body, { ctrlKey: true })],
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

  it("keeps a palette key nobody handled for the palette, with the keys typed after it", () => {
    for (const k of ["s", "o"]) press(k);
    press("k", document.body, { ctrlKey: true });
    for (const k of ["p", "a"]) press(k);
    // The screen's field takes only what came before; the palette what came after.
    expect(takeTypedAhead()).toBe("so");
    expect(takePaletteRequest()).toBe("pa");
    expect(takePaletteRequest()).toBeNull();
  });

  it("counts a handled palette key as done", () => {
    window.addEventListener("keydown", handled, { once: true });
    press("k", document.body, { metaKey: true });
    press("x");
    expect(takePaletteRequest()).toBeNull();
    expect(takeTypedAhead()).toBe("x");
  });
  const handled = (e: KeyboardEvent) => e.preventDefault();

  it("keeps the keys typed after a palette key the frame opened the palette with, until the palette takes them", () => {
    const opened = (e: KeyboardEvent) => {
      e.preventDefault();
      paletteOpenedBy(e);
    };
    press("s");
    window.addEventListener("keydown", opened, { once: true });
    press("k", document.body, { ctrlKey: true });
    for (const k of ["p", "a", "t"]) press(k);
    // The screen's field, appearing first, takes only what came before the palette key.
    expect(takeTypedAhead()).toBe("s");
    expect(takePaletteRequest()).toBe("pat");
    // Closed again before its field appeared: what follows is the screen's.
    window.addEventListener("keydown", opened, { once: true });
    press("k", document.body, { ctrlKey: true });
    paletteOpenedBy(null);
    press("x");
    expect(takeTypedAhead()).toBe("x");
  });

  it("keeps the palette's keys however long the palette the frame opened takes, and a palette key nobody handled only as long as typed text", () => {
    const opened = (e: KeyboardEvent) => {
      e.preventDefault();
      paletteOpenedBy(e);
    };
    window.addEventListener("keydown", opened, { once: true });
    press("k", document.body, { ctrlKey: true });
    for (const k of ["p", "a", "t"]) press(k);
    // On a loaded machine the palette's script came 20 s later: before, its letters had expired.
    const later = performance.now() + 20_000;
    expect(takeTypedAhead(later)).toBe("");
    expect(takePaletteRequest(later)).toBe("pat");
    press("k", document.body, { ctrlKey: true });
    press("x");
    expect(takePaletteRequest(performance.now() + 20_000)).toBeNull();
  });

  it("tells a key typed after kept text from one pressed on its own", () => {
    const question = new KeyboardEvent("keydown", { key: "?", bubbles: true, cancelable: true });
    expect(typingAhead(question)).toBe(false);
    press("a");
    expect(typingAhead(question)).toBe(true);
    takeTypedAhead();
    expect(typingAhead(question)).toBe(false);
  });
});
