import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, describe, expect, it } from "vitest";
import { Choice, type ChoiceOption } from "../../src/scribe/Choice";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const options: ChoiceOption[] = [
  { value: "", label: "No patient linked", detail: "Continue without linking a record" },
  { value: "p1", label: "Grace Hopper", detail: "Patient ID · 943 476 5919" },
  { value: "p2", label: "Alan Turing", detail: "Saved patient record" },
];

let root: Root | undefined;
afterEach(() => {
  act(() => root?.unmount());
  document.body.innerHTML = "";
});

function mount(props: { searchable?: boolean; options?: ChoiceOption[] } = {}) {
  const picked: string[] = [];
  const host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
  const render = (value: string) =>
    act(() =>
      root!.render(
        <Choice
          label="Patient"
          options={props.options ?? options}
          value={value}
          onChange={(v) => {
            picked.push(v);
            render(v);
          }}
          searchPlaceholder={props.searchable ? "Search patients by name or ID…" : undefined}
          emptyText={(q) => `No patients match “${q}”.`}
        />,
      ),
    );
  render("");
  const trigger = host.querySelector("button")!;
  const key = (target: Element, k: string) => act(() => void target.dispatchEvent(new KeyboardEvent("keydown", { key: k, bubbles: true })));
  const list = () => host.querySelector('[role="listbox"]');
  const active = () => list()?.querySelector("li.active")?.textContent ?? null;
  return { host, trigger, key, list, active, picked };
}

describe("Choice", () => {
  it("OpensOnAnArrowMovesWrappingAndPicksWithEnterOrSpace", () => {
    const c = mount();
    c.key(c.trigger, "ArrowDown");
    expect(c.list()).not.toBeNull();
    expect(c.active()).toContain("No patient linked");
    c.key(c.list()!, "ArrowUp");
    expect(c.active()).toContain("Alan Turing");
    c.key(c.list()!, "ArrowDown");
    expect(c.active()).toContain("No patient linked");
    c.key(c.list()!, "ArrowDown");
    c.key(c.list()!, "Enter");
    expect(c.picked).toEqual(["p1"]);
    expect(c.list()).toBeNull();
    expect(document.activeElement).toBe(c.trigger);
    c.key(c.trigger, "ArrowUp");
    c.key(c.list()!, "ArrowDown");
    c.key(c.list()!, " ");
    expect(c.picked).toEqual(["p1", "p2"]);
  });

  it("ClosesOnEscapeOrAPressOutsideWithoutPicking", () => {
    const c = mount();
    act(() => c.trigger.click());
    c.key(c.list()!, "Escape");
    expect(c.list()).toBeNull();
    act(() => c.trigger.click());
    act(() => void document.body.dispatchEvent(new MouseEvent("pointerdown", { bubbles: true })));
    expect(c.list()).toBeNull();
    expect(c.picked).toEqual([]);
  });

  it("SearchesLabelAndDetailIgnoringCaseAndPicksTheFirstMatchWithEnter", () => {
    const c = mount({ searchable: true });
    act(() => c.trigger.click());
    expect(document.activeElement).toBe(c.host.querySelector("input"));
    const type = (text: string) =>
      act(() => {
        const search = c.host.querySelector("input")!;
        const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
        setter.call(search, text);
        search.dispatchEvent(new Event("input", { bubbles: true }));
      });
    type("nobody");
    expect(c.host.textContent).toContain("No patients match “nobody”.");
    type("SAVED");
    expect([...c.list()!.querySelectorAll("li")].map((li) => li.firstChild!.textContent)).toEqual(["Alan Turing"]);
    type("e");
    c.key(c.host.querySelector("input")!, "ArrowDown");
    expect(c.active()).toContain("No patient linked");
    act(() => c.trigger.click());
    act(() => c.trigger.click());
    type("hopper");
    c.key(c.host.querySelector("input")!, "Enter");
    expect(c.picked).toEqual(["p1"]);
  });

  it("DoesNotPickADisabledOption", () => {
    const c = mount({ options: [{ value: "detecting", label: "Detecting system audio…", detail: "Scanning available sources", disabled: true }] });
    act(() => c.trigger.click());
    c.key(c.list()!, "Enter");
    act(() => (c.list()!.querySelector("li") as HTMLElement).click());
    expect(c.picked).toEqual([]);
  });
});
