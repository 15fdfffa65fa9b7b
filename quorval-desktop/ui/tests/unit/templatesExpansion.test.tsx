import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { expandAtCaret, findExpansion, TextExpansion, type ExpansionSources } from "../../src/templates/expansion";
import { macroLibrary } from "../../src/templates/library";
import type { Snippet } from "../../src/templates/snippetStore";

const snippet = (trigger: string, content: string): Snippet => ({ id: trigger, trigger, content, created_at: "", updated_at: "" });
const sources = (snippets: Snippet[] = [], over: Partial<ExpansionSources> = {}): ExpansionSources => ({
  snippets,
  snippetsEnabled: true,
  macrosEnabled: true,
  abbreviationsEnabled: true,
  ...over,
});
const now = new Date(2026, 11, 4, 9, 5);

describe("finding an expansion", () => {
  const mine = [snippet("/a", "short"), snippet("/addr", "1 High Street, Leeds"), snippet(".cvs", "my own cvs")];

  it.each([
    ["a trigger at the start", "/addr", "1 High Street, Leeds"],
    ["a trigger after white space", "Seen at\n/addr", "1 High Street, Leeds"],
    ["the longest snippet wins over a shorter one it ends with", "x /addr", "1 High Street, Leeds"],
    ["the short snippet on its own", "x /a", "short"],
    ["a snippet wins over the macro of the same trigger", ".cvs", "my own cvs"],
    ["an abbreviation", "pt has SOB", "shortness of breath"],
    ["an abbreviation with a sign in it", "N&V", "nausea and vomiting"],
  ])("%s", (_name, text, expected) => {
    expect(findExpansion(text, sources(mine), now)?.text).toBe(expected);
  });

  it.each([
    ["a trigger glued to a letter", "home/addr"],
    ["a lower-case abbreviation", "sob"],
    ["a trigger with text after it", "/addrx"],
    ["empty text", ""],
  ])("nothing for %s", (_name, text) => {
    expect(findExpansion(text, sources(mine), now)).toBeNull();
  });

  it("NeverMatchesAnEmptyTrigger", () => {
    expect(findExpansion("hello ", sources([snippet("", "boom")]), now)).toBeNull();
  });

  it("FillsTodayAndNowInMacrosAndLeavesOtherFields", () => {
    expect(findExpansion(".today", sources(), now)?.text).toBe("4 December 2026");
    expect(findExpansion(".now", sources(), now)?.text).toBe("09:05");
    const discharge = findExpansion(".discharge", sources(), now)!.text;
    expect(discharge).toContain("Date of discharge: 4 December 2026");
    expect(discharge).toContain("{{ADMISSION_DATE}}");
    expect(discharge).not.toContain("{{TODAY}}");
  });

  it("SkipsASourceThatIsSwitchedOff", () => {
    const off = sources(mine, { snippetsEnabled: false });
    expect(findExpansion(".cvs", off, now)?.text).toMatch(/^Cardiovascular Examination:/);
    expect(findExpansion("/addr", off, now)).toBeNull();
    expect(findExpansion(".cvs", sources([], { macrosEnabled: false }), now)).toBeNull();
    expect(findExpansion("SOB", sources([], { abbreviationsEnabled: false }), now)).toBeNull();
  });

  it("KeepsTheMacroLibraryToNineTriggersWithTheirFields", () => {
    expect(macroLibrary.map((m) => m.trigger)).toEqual([".hpi", ".chest", ".cvs", ".abdo", ".neuro", ".plan", ".discharge", ".today", ".now"]);
    const fields = (c: string) => [...c.matchAll(/\{\{([A-Z0-9_]+)\}\}/g)].map((m) => m[1]);
    expect(fields(macroLibrary.find((m) => m.trigger === ".cvs")!.content)).toEqual(["PULSE", "BP"]);
    expect(fields(macroLibrary.find((m) => m.trigger === ".abdo")!.content)).toEqual([]);
  });
});

describe("expanding at the caret", () => {
  beforeEach(() => {
    document.body.innerHTML = "";
  });

  function typeInto(el: HTMLInputElement | HTMLTextAreaElement, value: string, key: string) {
    el.value = value;
    el.setSelectionRange(value.length, value.length);
    const events: string[] = [];
    el.addEventListener("input", () => events.push("input"));
    el.addEventListener("change", () => events.push("change"));
    const e = new KeyboardEvent("keyup", { key, bubbles: true });
    el.dispatchEvent(e);
    const done = expandAtCaret(Object.defineProperty(e, "target", { value: el }), sources([snippet("/addr", "1 High St")]), now);
    return { done, events };
  }

  it("ReplacesTheTriggerKeepsTheTypedSpaceAndTellsThePage", () => {
    const input = document.body.appendChild(document.createElement("input"));
    const { done, events } = typeInto(input, "At /addr ", " ");
    expect(done).toBe(true);
    expect(input.value).toBe("At 1 High St ");
    expect(input.selectionStart).toBe("At 1 High St ".length);
    expect(events).toEqual(["input", "change"]);
  });

  it("KeepsTheLineBreakAfterAnAbbreviationInATextArea", () => {
    const area = document.body.appendChild(document.createElement("textarea"));
    typeInto(area, "c/o SOB\n", "Enter");
    expect(area.value).toBe("c/o shortness of breath\n");
  });

  it("ExpandsInTheMiddleOfTheText", () => {
    const area = document.body.appendChild(document.createElement("textarea"));
    area.value = "SOB end";
    area.setSelectionRange(4, 4);
    const e = new KeyboardEvent("keyup", { key: " " });
    expandAtCaret(Object.defineProperty(e, "target", { value: area }), sources(), now);
    expect(area.value).toBe("shortness of breath end");
    expect(area.selectionStart).toBe("shortness of breath ".length);
  });

  it("LeavesAOneLineFieldAloneWhenEnterTypedNothing", () => {
    const input = document.body.appendChild(document.createElement("input"));
    const { done } = typeInto(input, "/addrx", "Enter");
    expect(done).toBe(false);
    expect(input.value).toBe("/addrx");
  });

  it("IgnoresOtherKeysAndNonTextInputs", () => {
    const input = document.body.appendChild(document.createElement("input"));
    expect(typeInto(input, "/addr ", "a").done).toBe(false);
    const number = document.body.appendChild(document.createElement("input"));
    number.type = "checkbox";
    const e = new KeyboardEvent("keyup", { key: " " });
    expect(expandAtCaret(Object.defineProperty(e, "target", { value: number }), sources(), now)).toBe(false);
  });

  it("ExpandsInsideAnEditableElementsTextNode", () => {
    const host = document.body.appendChild(document.createElement("div"));
    host.contentEditable = "true";
    const p = host.appendChild(document.createElement("p"));
    const text = p.appendChild(document.createTextNode("Plan: PRN tail"));
    const sel = document.getSelection()!;
    const r = document.createRange();
    r.setStart(text, "Plan: PRN ".length);
    r.collapse(true);
    sel.removeAllRanges();
    sel.addRange(r);
    let inputs = 0;
    host.addEventListener("input", () => inputs++);
    // jsdom has no layout for isContentEditable; the element asks for it anyway.
    Object.defineProperty(p, "isContentEditable", { value: true });
    const e = new KeyboardEvent("keyup", { key: " " });
    expect(expandAtCaret(Object.defineProperty(e, "target", { value: p }), sources(), now)).toBe(true);
    expect(text.textContent).toBe("Plan: as needed tail");
    expect(sel.anchorOffset).toBe("Plan: as needed ".length);
    expect(inputs).toBe(1);
  });
});

describe("fields text expansion leaves alone", () => {
  (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
  let root: Root | null = null;
  afterEach(() => {
    act(() => root?.unmount());
    root = null;
    document.body.innerHTML = "";
  });

  /** Mounts the page's expansion the way the layout does, then types "SOB " into the field. */
  async function typeSob(build: () => HTMLElement, beforeTyping: (el: HTMLElement) => void = () => undefined) {
    const host = document.body.appendChild(document.createElement("div"));
    root = createRoot(host);
    act(() => root!.render(<TextExpansion />));
    const el = host.appendChild(build());
    await new Promise<void>((resolve) => queueMicrotask(resolve));
    el.dispatchEvent(new FocusEvent("focusin", { bubbles: true }));
    beforeTyping(el);
    await new Promise<void>((resolve) => queueMicrotask(resolve));
    const field = (el.matches("input, textarea") ? el : el.querySelector("input, textarea")!) as HTMLInputElement;
    field.value = "c/o SOB ";
    try {
      field.setSelectionRange(8, 8);
    } catch {
      // e-mail fields have no selection
    }
    field.dispatchEvent(new KeyboardEvent("keyup", { key: " ", bubbles: true }));
    return field.value;
  }
  const input = (attrs: Record<string, string> = {}) => () => {
    const el = document.createElement("input");
    for (const [k, v] of Object.entries(attrs)) el.setAttribute(k, v);
    return el;
  };
  const reveal = (el: HTMLElement) => el.setAttribute("type", "text");

  it.each([
    ["a password field", input({ type: "password" }), undefined],
    ["a password field turned to text by Show", input({ type: "password" }), reveal],
    ["a revealed API key named only by its label", input({ type: "text", "aria-label": "API key" }), undefined],
    ["a token field", input({ name: "access_token" }), undefined],
    ["an e-mail field", input({ type: "email" }), undefined],
    ["a text field asking for an e-mail address", input({ autocomplete: "email" }), undefined],
    ["a URL field", input({ type: "url" }), undefined],
    ["a text field with URL keyboard", input({ inputmode: "url" }), undefined],
    ["a code field", () => {
      const code = document.createElement("textarea");
      code.setAttribute("spellcheck", "false");
      return code;
    }, undefined],
    ["a field marked as verbatim", () => {
      const box = document.createElement("div");
      box.dataset.expansion = "off";
      box.appendChild(document.createElement("textarea"));
      return box;
    }, undefined],
  ] as const)("LeavesAloneIn %s", async (_name, build, beforeTyping) => {
    // URL fields trim their value, so the test is that nothing was expanded.
    expect((await typeSob(build, beforeTyping)).trim()).toBe("c/o SOB");
  });

  it("StillExpandsInAnOrdinaryTextFieldAndTextArea", async () => {
    expect(await typeSob(input())).toBe("c/o shortness of breath ");
    expect(await typeSob(() => document.createElement("textarea"))).toBe("c/o shortness of breath ");
  });
});
