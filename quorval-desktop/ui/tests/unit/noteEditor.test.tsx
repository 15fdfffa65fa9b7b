import { act, createElement } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Editor } from "@tiptap/core";
import { NoteEditor } from "../../src/consultations/NoteEditor";

/** The editing engine behind an editor's text box (what a key or a paste reaches). */
const editorOf = (area: HTMLElement) => (area as HTMLElement & { editor: Editor }).editor;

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

  it("HandsOverEveryChangeAtOnceToAnOwnerThatPacesItsOwnSaves", () => {
    act(() => root!.render(createElement(NoteEditor, { key: "paced", markdown: "First", editable: true, everyChange: true, label: "Clinical notes", onChange: (md: string) => changes.push(md) })));
    for (const t of ["F", "Fe", "Fev"]) {
      type(t);
      act(() => void vi.advanceTimersByTime(50));
    }
    expect(changes).toEqual(["F", "Fe", "Fev"]);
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

// What a clinician pastes: the saved note keeps the words and the note's own blocks and marks,
// never the markup, images or scripts that came with them.
const wordLetter = `<html xmlns:o="urn:schemas-microsoft-com:office:office"><head><style>p.MsoNormal{margin:0cm;font-family:Calibri}</style>
<!--[if gte mso 9]><xml><o:OfficeDocumentSettings></o:OfficeDocumentSettings></xml><![endif]--></head>
<body lang=EN-GB><div class=WordSection1>
<p class=MsoNormal><b><span style='font-size:14pt;color:#1F3864'>Dear Dr Patel,</span></b><o:p></o:p></p>
<p class=MsoNormal><span style='font-family:"Times New Roman"'>I saw Mrs Jones today. She is <i>much</i> better.</span><o:p></o:p></p>
<p class=MsoNormal><u>Underlined</u> <span style='font-weight:bold'>styled bold</span><img src="file:///C:/Users/x/image001.png" width=100></p>
<ul><li class=MsoListParagraph>Continue ramipril</li><li>Review in 6 weeks</li></ul>
</div></body></html>`;
const ehrTable = `<div class="grid" style="font: 11px Arial"><table border="1" cellpadding="2" style="width:100%">
<thead><tr bgcolor="#eee"><th style="text-align:left">Test</th><th>Value</th></tr></thead>
<tbody><tr><td><font color="red">Hb</font></td><td><b>98</b> g/L</td></tr><tr><td>Ferritin</td><td>8 | low</td></tr></tbody></table></div>`;
const webPage = `<meta charset="utf-8"><script>window.stolen = document.cookie</script><style>body{display:none}</style>
<h1 onclick="alert(1)">Iron deficiency</h1><div><span style="color:red">Eat more <em>greens</em>.</span>
<img src="https://ads.test/pixel.gif" onerror="alert(2)"><iframe src="https://ads.test/"></iframe>
<a href="javascript:alert(3)">click me</a> <a href="https://nhs.test/iron" target="_blank">NHS page</a></div>
<svg><script>alert(4)</script></svg><input value="field"><noscript>no script</noscript>`;

describe("NoteEditor paste", () => {
  let root: Root;
  let host: HTMLDivElement;
  let saved: string[];
  const area = () => host.querySelector<HTMLElement>('[aria-label="Clinical notes"]')!;
  beforeEach(() => {
    saved = [];
    host = document.createElement("div");
    document.body.append(host);
    root = createRoot(host);
    act(() => root.render(createElement(NoteEditor, { markdown: "", editable: true, label: "Clinical notes", onChange: (md: string) => saved.push(md) })));
  });
  afterEach(() => {
    act(() => root.unmount());
    document.body.innerHTML = "";
  });
  const paste = (html: string) => {
    // jsdom has no ClipboardEvent; the editor reads only the HTML handed to it here.
    act(() => void editorOf(area()).view.pasteHTML(html, new Event("paste") as ClipboardEvent));
    act(() => void window.dispatchEvent(new Event("pagehide")));
    return saved.at(-1)!;
  };

  it.each([
    ["a word-processor letter", wordLetter, "**Dear Dr Patel,**\n\nI saw Mrs Jones today. She is *much* better.\n\nUnderlined **styled bold**\n\n- Continue ramipril\n- Review in 6 weeks"],
    ["an EHR table", ehrTable, "| Test | Value |\n| :--- | --- |\n| Hb | **98** g/L |\n| Ferritin | 8 \\| low |"],
    ["a web page", webPage, "# Iron deficiency\n\nEat more *greens*. click me [NHS page](https://nhs.test/iron)"],
  ])("KeepsOnlyTheNotesBlocksAndMarksFrom %s", (_what, html, note) => {
    const md = paste(html);
    expect(md).toBe(note);
    expect(md).not.toMatch(/<|alert|cookie|javascript:|pixel|image001|display:none/);
    // Nothing but the note's own elements is in the editor either (a table sets its own widths and alignment).
    expect(area().querySelectorAll("img, script, style, iframe, svg, input, u, span, font, [onclick], [style]:not(table):not(col):not(th):not(td)")).toHaveLength(0);
  });
});

describe("NoteEditor toolbar and undo", () => {
  let root: Root;
  let host: HTMLDivElement;
  let saved: string[];
  const mount = (markdown: string) => {
    saved = [];
    host = document.createElement("div");
    document.body.append(host);
    root = createRoot(host);
    act(() => root.render(createElement(NoteEditor, { markdown, editable: true, label: "Clinical notes", onChange: (md: string) => saved.push(md) })));
    return editorOf(host.querySelector<HTMLElement>('[aria-label="Clinical notes"]')!);
  };
  afterEach(() => {
    act(() => root.unmount());
    document.body.innerHTML = "";
  });
  const button = (name: string) => host.querySelector<HTMLButtonElement>(`.note-toolbar button[title^="${name}"]`)!;
  const click = (name: string) => act(() => button(name).click());
  const note = () => {
    act(() => void window.dispatchEvent(new Event("pagehide")));
    return saved.at(-1);
  };
  // The caret (or a selection of the word) inside the first text that holds `word`.
  const place = (editor: Editor, word: string, selectWord = false) => {
    let at = -1;
    editor.state.doc.descendants((node, pos) => {
      const i = at < 0 && node.isText ? node.text!.indexOf(word) : -1;
      if (i >= 0) at = pos + i;
    });
    act(() => void editor.commands.setTextSelection(selectWord ? { from: at, to: at + word.length } : at + 1));
  };

  it("UndoesAPasteAndAToolbarCommandFromItsOwnHistory", () => {
    const editor = mount("Seen today");
    expect(button("Undo").disabled).toBe(true);
    place(editor, "today");
    act(() => void editor.view.pasteHTML("<p>and <b>better</b></p><img src=x>", new Event("paste") as ClipboardEvent));
    expect(note()).not.toBe("Seen today");
    expect(button("Undo").disabled).toBe(false);
    click("Undo");
    expect(note()).toBe("Seen today");

    place(editor, "today", true);
    click("Bold");
    expect(note()).toBe("Seen **today**");
    click("Undo");
    expect(note()).toBe("Seen today");
    expect(button("Redo").disabled).toBe(false);
    click("Redo");
    expect(note()).toBe("Seen **today**");
  });

  it.each([
    ["firm", ["Bold"]],
    ["soft", ["Italic"]],
    ["gone", ["Strikethrough"]],
    ["Plan", ["Heading"]],
    ["Detail", ["Subheading"]],
    ["item", ["Bullet list"]],
    ["first", ["Numbered list"]],
    ["plain", []],
  ])("ShowsWhatTheSelectionIn %s Is", (word, pressed) => {
    const editor = mount("plain **firm** *soft* ~~gone~~\n\n## Plan\n\n### Detail\n\n- item\n\n1. first");
    // From elsewhere first, so each case shows a change of state.
    place(editor, word === "first" ? "item" : "first");
    place(editor, word);
    const on = [...host.querySelectorAll<HTMLButtonElement>('.note-toolbar button[aria-pressed="true"]')].map((b) => b.title.replace(/ \(.*\)$/, ""));
    expect(on).toEqual(pressed);
  });
});

// A note is stored as the clinician wrote it: typing a character and deleting it saves the note
// unchanged, and an edit elsewhere leaves every other line as it was. Each row: the text as shown,
// and the note as stored (a backslash only where the character would otherwise start markup).
const noteChars = ["<", ">", "&", "*", "_", "\\", "~", "[", "]", "#", "|", "`"];
const pairs: Record<string, string> = { "*": "\\*x\\*", _: "\\_x\\_", "~": "\\~x\\~", "`": "\\`x\\`", "<": "\\<x>", "&": "\\&amp;", ">": "\\>x>" };
const charRows: [string, string][] = noteChars.flatMap((c): [string, string][] => [
  [`5${c}2`, `5${c}2`],
  [`a ${c} b`, `a ${c} b`],
  [`${c}2 weeks`, c === ">" ? `\\>2 weeks` : `${c}2 weeks`],
  [`end ${c}`, `end ${c}`],
  [c === "<" ? "<x>" : c === "&" ? "&amp;" : `${c}x${c}`, pairs[c] ?? `${c}x${c}`],
]);
const clinicalLines: string[] = [
  "eGFR <60 & K+ >5.5",
  "Paracetamol 500mg–1g QDS PRN (max 4g/24h)",
  "Amoxicillin 500 mg TDS x 5/7",
  "Hb 98 g/L (ref 130-170), Ferritin 12 µg/L",
  "Na+ 135-145 mmol/L; K+ 3.5-5.3",
  "CRP <5, WCC 11.2 x10^9/L",
  "INR 2.0–3.0 (target 2.5)",
  "Dose 5*2 tabs",
  "drug_name_here and x_1 + y_2",
  "Letter saved in C:\\Notes\\2024\\jones.docx",
  "/home/gp/notes/a_b.txt",
  "Review in ~2 weeks",
  "See ref [1] and [2]",
  "#1 priority: BP <140/90",
  "Hb | Ferritin | B12",
  "AT&T; B&Q voucher",
  "Temp 38.5°C, HR 110 (>100)",
  "Smoker 20/day * 10 yrs = 10 pack-years",
  "## Plan\n\n1. Stop ramipril\n2. Repeat U&E in 1/52\n3. Review in clinic",
  "Bloods:\nFBC, U&E, LFT\n\n- ECG\n- CXR if >2/52",
];
// Two stars on the lines of one paragraph would pair: both are escaped, and both are shown.
charRows.push(["Dose 5*2 tabs\nthen 3*1 at night", "Dose 5\\*2 tabs\nthen 3\\*1 at night"]);

describe("NoteEditor stores the note as written", () => {
  let root: Root;
  let host: HTMLDivElement;
  let saved: string[];
  const mount = (props: Record<string, unknown>) => {
    saved = [];
    host = document.createElement("div");
    document.body.append(host);
    root = createRoot(host);
    act(() => root.render(createElement(NoteEditor, { editable: true, label: "Clinical notes", onChange: (md: string) => saved.push(md), ...props } as never)));
    return editorOf(host.querySelector<HTMLElement>('[aria-label="Clinical notes"]')!);
  };
  afterEach(() => {
    act(() => root.unmount());
    document.body.innerHTML = "";
  });
  const note = () => {
    act(() => void window.dispatchEvent(new Event("pagehide")));
    return saved.at(-1);
  };
  const shown = (editor: Editor) => editor.state.doc.textBetween(0, editor.state.doc.content.size, "\n", "\n");
  // A character typed into the first line and deleted again.
  const neutralEdit = (editor: Editor) => {
    act(() => void editor.commands.insertContentAt(1, "x"));
    act(() => void editor.commands.deleteRange({ from: 1, to: 2 }));
  };
  const append = (editor: Editor, words: string) =>
    act(() => void editor.commands.insertContentAt(editor.state.doc.content.size, `<p>${words}</p>`));

  it.each([...charRows, ...clinicalLines.map((l): [string | null, string] => [l.includes("\n") ? null : l, l])])(
    "KeepsTheText %j",
    (text, stored) => {
      const editor = mount({ markdown: stored });
      if (text !== null) expect(shown(editor)).toBe(text);
      neutralEdit(editor);
      expect(note()).toBe(stored);
      append(editor, "Seen.");
      expect(note()).toBe(`${stored}\n\nSeen.`);
    },
  );

  it("WritesTheNewTextOfAnEditWithoutEncodingIt", () => {
    const editor = mount({ markdown: "Seen today." });
    append(editor, "eGFR &lt;60 &amp; K+ &gt;5.5, 5*2, drug_name, C:\\Notes, ~2 weeks, [1]");
    expect(note()).toBe("Seen today.\n\neGFR <60 & K+ >5.5, 5*2, drug_name, C:\\Notes, ~2 weeks, [1]");
  });

  it("WritesABloodReviewNoteBackAsThePlainTextItCameAs", async () => {
    const { noteSource } = await import("../../src/agentSession/bloodReviewRules");
    const plain = "## Result\nFERRITIN:\nLow at 12.\nHb <b>98</b> g/L\n\nOK\nAB: no";
    const editor = mount(noteSource(plain));
    // Shown formatted: a heading, a bold label, paragraphs.
    expect(host.querySelector(".note-content h2")?.textContent).toBe("Result");
    expect(host.querySelector(".note-content p strong")?.textContent).toBe("FERRITIN:");
    neutralEdit(editor);
    expect(note()).toBe(plain);
    let at = -1;
    editor.state.doc.descendants((node, pos) => {
      if (node.isText && node.text === "Low at 12.") at = pos + node.nodeSize;
    });
    act(() => void editor.commands.insertContentAt(at, " Repeat in 8 weeks; eGFR <60."));
    expect(note()).toBe("## Result\nFERRITIN:\nLow at 12. Repeat in 8 weeks; eGFR <60.\nHb <b>98</b> g/L\n\nOK\nAB: no");
  });
});
