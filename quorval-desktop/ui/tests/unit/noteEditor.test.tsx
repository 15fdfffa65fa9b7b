import { act, createElement } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Editor } from "@tiptap/core";
import { NoteEditor } from "../../src/consultations/NoteEditor";

/** The editing engine behind an editor's text box (what a key or a paste reaches). */
export const editorOf = (area: HTMLElement) => (area as HTMLElement & { editor: Editor }).editor;

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// The editor hands its markdown to the owner without converting the whole note on every key, and
// without losing a key typed just before the editor is left, closed or the page goes away.
describe("NoteEditor", () => {
  let root: Root | undefined;
  let host: HTMLDivElement;
  let changes: string[];
  beforeEach(() => {
    vi.useFakeTimers();
    changes = [];
    host = document.createElement("div");
    document.body.append(host);
    root = createRoot(host);
    act(() => root!.render(createElement(NoteEditor, { markdown: "First", editable: true, label: "Clinical notes", onChange: (md: string) => changes.push(md) })));
  });
  afterEach(() => {
    act(() => root?.unmount());
    root = undefined;
    document.body.innerHTML = "";
    vi.useRealTimers();
  });

  const area = () => host.querySelector<HTMLElement>('[aria-label="Clinical notes"]')!;
  const type = (text: string) => act(() => void editorOf(area()).commands.setContent(`<p>${text}</p>`));

  it("HandsOverTheFirstKeyAtOnceAndTheRestWhenTypingPausesOrEveryTwoSeconds", () => {
    type("F");
    expect(changes).toEqual(["F"]);
    for (const t of ["Fe", "Fev", "Feve", "Fever"]) {
      act(() => void vi.advanceTimersByTime(100));
      type(t);
    }
    expect(changes).toEqual(["F"]);
    act(() => void vi.advanceTimersByTime(400));
    expect(changes).toEqual(["F", "Fever"]);

    // Typing that never pauses still reaches the owner within two seconds.
    for (let i = 0; i < 30; i++) {
      type(`Fever ${i}`);
      act(() => void vi.advanceTimersByTime(100));
    }
    expect(changes.length).toBeGreaterThanOrEqual(3);
    expect(changes.length).toBeLessThanOrEqual(5);
  });

  it.each([
    ["leaving the editor", () => act(() => area().dispatchEvent(new FocusEvent("focusout", { bubbles: true })))],
    ["the page going away", () => act(() => void window.dispatchEvent(new Event("pagehide")))],
    ["the editor closing", () => act(() => root!.unmount())],
  ])("HandsOverAPendingKeyOn %s", (_what, leave) => {
    type("Cough");
    act(() => void vi.advanceTimersByTime(50));
    type("Cough x");
    expect(changes).toEqual(["Cough"]);
    leave();
    expect(changes).toEqual(["Cough", "Cough x"]);
  });
});

describe("NoteEditor with its owner's draft", () => {
  it("LetsCancelWinOverKeysTheClosingEditorHandsOverLate", async () => {
    const { useDraftedDocument, useNoteDrafts } = await import("../../src/consultations/noteDrafts");
    vi.useFakeTimers();
    const key = "draft-under-test";
    function Owner() {
      const doc = useDraftedDocument({ draftKey: key, stored: "Stored", send: async () => {}, onSaved: () => {} });
      return createElement(
        "div",
        null,
        createElement(NoteEditor, { key: doc.version, markdown: doc.text, editable: true, label: "Clinical notes", onChange: (md: string) => doc.edit(md, doc.version) }),
        createElement("button", { onClick: doc.cancel }, "Cancel"),
      );
    }
    const host = document.createElement("div");
    document.body.append(host);
    const root = createRoot(host);
    act(() => root.render(createElement(Owner)));
    const area = () => host.querySelector<HTMLElement>('[aria-label="Clinical notes"]')!;
    for (const text of ["Stored a", "Stored ab"]) act(() => void editorOf(area()).commands.setContent(`<p>${text}</p>`));
    expect(useNoteDrafts.getState().drafts[key]).toBe("Stored a");
    // Activated without the editor losing the focus first (as assistive technology may click).
    act(() => [...host.querySelectorAll("button")].find((b) => b.textContent === "Cancel")!.click());
    expect(useNoteDrafts.getState().drafts[key]).toBeUndefined();
    expect(area().textContent).toBe("Stored");
    act(() => void vi.advanceTimersByTime(3000));
    expect(useNoteDrafts.getState().drafts[key]).toBeUndefined();
    act(() => root.unmount());
    host.remove();
    vi.useRealTimers();
  });
});
