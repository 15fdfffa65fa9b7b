import { act, useState } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, describe, expect, it } from "vitest";
import { Dialog } from "../../src/ui/Dialog";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root | undefined;
afterEach(() => {
  act(() => root?.unmount());
  document.body.innerHTML = "";
});

/** An opener button and, once pressed, a dialog with a heading and two buttons (and an inner one). */
function Host({ locked, nested, label = "Delete this routine?" }: { locked?: boolean; nested?: boolean; label?: string }) {
  const [open, setOpen] = useState(false);
  const [inner, setInner] = useState(!!nested);
  return (
    <>
      <button onClick={() => setOpen(true)}>Open</button>
      <button>Behind</button>
      {open && (
        <Dialog label={label} onClose={() => setOpen(false)} locked={locked}>
          <h2>Delete this routine?</h2>
          <button>First</button>
          <button>Last</button>
          {inner && (
            <Dialog label="Inner" onClose={() => setInner(false)}>
              <button>Inner only</button>
            </Dialog>
          )}
        </Dialog>
      )}
    </>
  );
}

const press = (key: string, shiftKey = false) =>
  act(() => {
    (document.activeElement ?? document.body).dispatchEvent(new KeyboardEvent("keydown", { key, shiftKey, bubbles: true, cancelable: true }));
  });
const button = (name: string) => [...document.querySelectorAll("button")].find((b) => b.textContent === name) as HTMLButtonElement;
const focused = () => (document.activeElement as HTMLElement | null)?.textContent ?? "";
const dialogs = () => document.querySelectorAll('[role="dialog"]').length;

function openHost(props: { locked?: boolean; nested?: boolean; label?: string } = {}) {
  const host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
  act(() => root!.render(<Host {...props} />));
  button("Open").focus();
  act(() => button("Open").click());
}

describe("Dialog", () => {
  it.each<[string, { locked?: boolean; nested?: boolean }, () => void, { focus: string; dialogs: number }]>([
    ["moves the focus in", {}, () => undefined, { focus: "First", dialogs: 1 }],
    ["wraps Tab from the last control to the first", {}, () => (button("Last").focus(), press("Tab")), { focus: "First", dialogs: 1 }],
    ["wraps Shift+Tab from the first control to the last", {}, () => press("Tab", true), { focus: "Last", dialogs: 1 }],
    ["pulls a focus that lands behind it back in", {}, () => act(() => button("Behind").focus()), { focus: "First", dialogs: 1 }],
    ["closes on Escape and returns the focus to its opener", {}, () => press("Escape"), { focus: "Open", dialogs: 0 }],
    ["stays open on Escape while locked", { locked: true }, () => press("Escape"), { focus: "First", dialogs: 1 }],
    ["closes only the innermost dialog on Escape", { nested: true }, () => press("Escape"), { focus: "First", dialogs: 1 }],
  ])("%s", (_name, props, act_, want) => {
    openHost(props);
    if (props.nested) expect(focused()).toBe("Inner only");
    act_();
    expect({ focus: focused(), dialogs: dialogs() }).toEqual(want);
  });

  it.each([
    ["its heading when the heading shows its name", "Delete this routine?", "Delete this routine?", true],
    ["the given name when the heading shows something else", "Routine settings", "Routine settings", false],
  ])("is the platform's modal dialog, named by %s", (_name, label, name, byHeading) => {
    openHost({ label });
    const dialog = document.querySelector<HTMLElement>('[role="dialog"]')!;
    // A <dialog> shown as modal is in the top layer with the page behind it inert; the card inside
    // carries no role of its own, so one dialog is announced.
    expect(dialog instanceof HTMLDialogElement && dialog.open).toBe(true);
    expect(dialog.getAttribute("aria-modal")).toBe("true");
    expect(dialog.querySelectorAll("[role]").length).toBe(0);
    const heading = document.getElementById(dialog.getAttribute("aria-labelledby") ?? "");
    expect(!!heading).toBe(byHeading);
    expect(heading?.textContent ?? dialog.getAttribute("aria-label")).toBe(name);
  });
});
