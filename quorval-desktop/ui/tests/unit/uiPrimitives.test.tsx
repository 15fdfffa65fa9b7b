import { act, useState } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, describe, expect, it } from "vitest";
import { Field } from "../../src/ui/Field";
import { Tabs, tabPanelProps, type TabItem } from "../../src/ui/Tabs";
import { TruncatedCell } from "../../src/ui/TruncatedCell";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root | undefined;
afterEach(() => {
  act(() => root?.unmount());
  document.body.innerHTML = "";
});

function mount(node: React.ReactNode): HTMLElement {
  const host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
  act(() => root!.render(node));
  return host;
}

type Id = "a" | "b" | "c" | "d";
const items: TabItem<Id>[] = [
  { id: "a", label: "Alpha" },
  { id: "b", label: "Beta" },
  { id: "c", label: "Gamma", disabled: true },
  { id: "d", label: "Delta" },
];

function TabsHost({ start, seen }: { start: Id; seen: Id[] }) {
  const [tab, setTab] = useState<Id>(start);
  return (
    <>
      <Tabs label="Views" idBase="v" items={items} value={tab} onChange={(t) => (seen.push(t), setTab(t))} />
      <div {...tabPanelProps("v", tab)}>{tab}</div>
    </>
  );
}

const key = (el: Element, k: string) => act(() => void el.dispatchEvent(new KeyboardEvent("keydown", { key: k, bubbles: true })));
const tabs = (host: HTMLElement) => [...host.querySelectorAll<HTMLButtonElement>('[role="tab"]')];
const selected = (host: HTMLElement) => tabs(host).find((t) => t.getAttribute("aria-selected") === "true")?.textContent;

describe("tabs", () => {
  it.each([
    ["a", "ArrowRight", "Beta"],
    ["b", "ArrowRight", "Delta"], // the disabled tab is stepped over
    ["d", "ArrowRight", "Alpha"], // and the row wraps
    ["a", "ArrowLeft", "Delta"],
    ["d", "Home", "Alpha"],
    ["a", "End", "Delta"],
  ] as const)("from %s, %s selects %s and moves focus there", (start, k, expected) => {
    const seen: Id[] = [];
    const host = mount(<TabsHost start={start} seen={seen} />);
    const from = tabs(host).find((t) => t.textContent === items.find((i) => i.id === start)!.label)!;
    act(() => from.focus());
    key(from, k);
    expect(selected(host)).toBe(expected);
    expect(document.activeElement?.textContent).toBe(expected);
    expect(seen).toHaveLength(1);
  });

  it("keeps one tab stop on the selected tab and ties it to its panel", () => {
    const host = mount(<TabsHost start="b" seen={[]} />);
    expect(tabs(host).map((t) => t.tabIndex)).toEqual([-1, 0, -1, -1]);
    const panel = host.querySelector('[role="tabpanel"]')!;
    const tab = tabs(host)[1];
    expect(panel.getAttribute("aria-labelledby")).toBe(tab.id);
    expect(tab.getAttribute("aria-controls")).toBe(panel.id);
    expect(host.querySelector('[role="tablist"]')!.getAttribute("aria-label")).toBe("Views");
  });

  it("ignores other keys and leaves the selection alone", () => {
    const seen: Id[] = [];
    const host = mount(<TabsHost start="a" seen={seen} />);
    key(tabs(host)[0], "ArrowDown");
    key(tabs(host)[0], "x");
    expect(seen).toEqual([]);
  });
});

describe("field", () => {
  it("labels its control and ties the hint and the error to it", () => {
    const host = mount(
      <Field label="Work email" hint="The address you sign in with" error="Enter a valid email address">
        <input type="email" aria-describedby="outside" />
      </Field>,
    );
    const input = host.querySelector("input")!;
    expect(host.querySelector("label")!.htmlFor).toBe(input.id);
    expect(input.getAttribute("aria-invalid")).toBe("true");
    const described = input.getAttribute("aria-describedby")!.split(" ");
    expect(described[0]).toBe("outside");
    expect(described.slice(1).map((id) => document.getElementById(id)!.textContent)).toEqual([
      "The address you sign in with",
      "Enter a valid email address",
    ]);
  });

  it("marks nothing invalid while there is no error", () => {
    const host = mount(
      <Field label="Name">
        <input id="given" />
      </Field>,
    );
    const input = host.querySelector("input")!;
    expect(input.id).toBe("given");
    expect(input.hasAttribute("aria-invalid")).toBe(false);
    expect(input.hasAttribute("aria-describedby")).toBe(false);
  });
});

describe("truncated cell", () => {
  const long = "Bartholomew".repeat(6);

  it("carries the full text for hover and can take focus when it holds plain text", () => {
    const host = mount(
      <table>
        <tbody>
          <tr>
            <TruncatedCell text={long} />
          </tr>
        </tbody>
      </table>,
    );
    const cell = host.querySelector("td")!;
    expect(cell.title).toBe(long);
    const text = cell.querySelector<HTMLElement>(".cell-trunc-text")!;
    expect(text.tabIndex).toBe(0);
    expect(text.textContent).toBe(long);
  });

  it("adds no tab stop around a link, which takes focus itself", () => {
    const host = mount(
      <table>
        <tbody>
          <tr>
            <TruncatedCell text={long}>
              <a href="/patients/1">{long}</a>
            </TruncatedCell>
          </tr>
        </tbody>
      </table>,
    );
    expect(host.querySelector("td")!.title).toBe(long);
    expect(host.querySelector(".cell-trunc-text")!.hasAttribute("tabindex")).toBe(false);
  });
});

describe("vertical tabs", () => {
  it("answer the arrows of both axes, since a narrow window wraps them into a row", () => {
    const seen: string[] = [];
    const host = mount(<Tabs label="Settings" vertical items={items} value={"a" as Id} onChange={(t) => seen.push(t)} />);
    expect(host.querySelector('[role="tablist"]')!.getAttribute("aria-orientation")).toBe("vertical");
    act(() => tabs(host)[0].focus());
    for (const k of ["ArrowDown", "ArrowRight", "ArrowUp"]) key(document.activeElement!, k);
    expect(seen).toEqual(["b", "d", "b"]);
  });
});
