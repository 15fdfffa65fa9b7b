import { act, useRef, useState } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, describe, expect, it } from "vitest";
import { Dialog } from "../../src/ui/Dialog";
import { Menu } from "../../src/ui/Menu";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root | undefined;
afterEach(() => {
  act(() => root?.unmount());
  document.body.innerHTML = "";
});

/** A menu button, its menu (a disabled item and a ticked one among them) and a button after it. */
function Host({ cycleTab, inDialog }: { cycleTab?: boolean; inDialog?: boolean }) {
  const [open, setOpen] = useState(false);
  const [dialog, setDialog] = useState(!!inDialog);
  const [confirm, setConfirm] = useState(false);
  const trigger = useRef<HTMLButtonElement>(null);
  const menu = (
    <>
      <button ref={trigger} aria-haspopup="menu" onClick={() => setOpen(!open)}>
        Actions
      </button>
      {open && (
        <Menu aria-label="Actions" trigger={trigger} onClose={() => setOpen(false)} cycleTab={cycleTab}>
          <button role="menuitem">Open record</button>
          <button role="menuitem" disabled>
            Copy summary
          </button>
          <button role="menuitemradio" aria-checked>
            <span>✓</span>Rename
          </button>
          <button role="menuitem" onClick={() => (setOpen(false), setConfirm(true))}>
            Delete record
          </button>
        </Menu>
      )}
      <button>After</button>
      {confirm && (
        <Dialog label="Delete this record?" onClose={() => setConfirm(false)}>
          <button>Keep record</button>
        </Dialog>
      )}
    </>
  );
  return dialog ? (
    <Dialog label="Holder" onClose={() => setDialog(false)}>
      {menu}
    </Dialog>
  ) : (
    menu
  );
}

const press = (key: string, shiftKey = false) =>
  act(() => {
    (document.activeElement ?? document.body).dispatchEvent(new KeyboardEvent("keydown", { key, shiftKey, bubbles: true, cancelable: true }));
  });
const button = (name: string) => [...document.querySelectorAll("button")].find((b) => b.textContent?.endsWith(name)) as HTMLButtonElement;
const focused = () => (document.activeElement as HTMLElement | null)?.textContent?.replace("✓", "") ?? "";
const isOpen = () => !!document.querySelector('[role="menu"]');

function openMenu(props: { cycleTab?: boolean; inDialog?: boolean } = {}) {
  const host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
  act(() => root!.render(<Host {...props} />));
  button("Actions").focus();
  act(() => button("Actions").click());
}

describe("Menu", () => {
  it.each<[string, { cycleTab?: boolean }, string[], { focus: string; open: boolean }]>([
    ["gives the focus to its first item", {}, [], { focus: "Open record", open: true }],
    ["moves down past a disabled item", {}, ["ArrowDown"], { focus: "Rename", open: true }],
    ["goes round from the last item to the first", {}, ["End", "ArrowDown"], { focus: "Open record", open: true }],
    ["goes round from the first item to the last", {}, ["ArrowUp"], { focus: "Delete record", open: true }],
    ["reaches the ends with Home and End", {}, ["End", "Home"], { focus: "Open record", open: true }],
    ["moves to the next item a letter starts, past a tick", {}, ["r"], { focus: "Rename", open: true }],
    ["keeps the focus where no item starts with the letter", {}, ["x"], { focus: "Open record", open: true }],
    ["closes on Escape and gives the focus back to its button", {}, ["Escape"], { focus: "Actions", open: false }],
    ["goes round its items on Tab when asked to", { cycleTab: true }, ["End", "Tab"], { focus: "Open record", open: true }],
    ["goes round backwards on Shift+Tab", { cycleTab: true }, ["Shift+Tab"], { focus: "Delete record", open: true }],
  ])("%s", (_name, props, keys, want) => {
    openMenu(props);
    for (const k of keys) (k === "Shift+Tab" ? press("Tab", true) : press(k));
    expect({ focus: focused(), open: isOpen() }).toEqual(want);
  });

  it("holds its items out of the Tab order, so Tab leaves the menu and the menu closes", () => {
    openMenu();
    const items = [...document.querySelectorAll<HTMLElement>('[role="menu"] button')];
    expect(items.map((el) => el.tabIndex)).toEqual([-1, -1, -1, -1]);
    // The browser moves the focus on Tab: the menu sees it go to the next control.
    act(() => button("After").focus());
    expect(isOpen()).toBe(false);
    expect(focused()).toBe("After");
  });

  it("closes on a press outside it, not on one of its own items or its button", () => {
    openMenu();
    act(() => button("Rename").dispatchEvent(new PointerEvent("pointerdown", { bubbles: true })));
    expect(isOpen()).toBe(true);
    act(() => document.body.dispatchEvent(new PointerEvent("pointerdown", { bubbles: true })));
    expect(isOpen()).toBe(false);
  });

  it("gives the focus back to its button when a chosen item closes it, through the dialog the item opens", () => {
    openMenu();
    press("End");
    act(() => button("Delete record").click());
    expect({ focus: focused(), open: isOpen() }).toEqual({ focus: "Keep record", open: false });
    press("Escape");
    expect(focused()).toBe("Actions");
  });

  it("closes alone on Escape inside a dialog, which stays open", () => {
    openMenu({ inDialog: true });
    press("Escape");
    expect({ focus: focused(), open: isOpen(), dialog: !!document.querySelector('[role="dialog"]') }).toEqual({ focus: "Actions", open: false, dialog: true });
  });
});
