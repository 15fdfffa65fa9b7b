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

// As word processors put them on the clipboard, line ends and all: Word draws a list as paragraphs
// with their own bullet or number, writes a table's first row as plain cells, and breaks long lines
// where a space was.
const crlf = (html: string) => html.replace(/\n/g, "\r\n");
const wordDocument = (fragment: string) =>
  crlf(`<html xmlns:o="urn:schemas-microsoft-com:office:office" xmlns:w="urn:schemas-microsoft-com:office:word">
<head><meta http-equiv=Content-Type content="text/html; charset=utf-8"><meta name=ProgId content=Word.Document>
<style>
<!--
p.MsoNormal {margin:0cm; font-size:11.0pt; font-family:"Calibri",sans-serif;}
p.MsoListParagraphCxSpFirst {margin-left:36.0pt;}
-->
</style></head>
<body lang=EN-GB link="#0563C1" style='tab-interval:36.0pt'>
<!--StartFragment-->
${fragment}
<!--EndFragment-->
</body></html>`);
const wordItem = (list: string, level: number, marker: string, words: string, font = "Symbol") =>
  `<p class=MsoListParagraphCxSpMiddle style='margin-left:${36 * level}.0pt;text-indent:-18.0pt;mso-list:${list} level${level} lfo1'><![if !supportLists]><span
style='font-family:${font};mso-fareast-font-family:${font}'><span style='mso-list:Ignore'>${marker}<span style='font:7.0pt "Times New Roman"'>&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;
</span></span></span><![endif]>${words}<o:p></o:p></p>`;
const wordList = wordDocument(
  [
    `<p class=MsoNormal><b>Bloods<o:p></o:p></b></p>`,
    wordItem("l0", 1, "·", "Ferritin"),
    wordItem("l0", 1, "·", "B12 and folate"),
    wordItem("l0", 2, "o", "if low", '"Courier New"'),
    `<p class=MsoNormal><o:p>&nbsp;</o:p></p>`,
    wordItem("l1", 1, "1.", "Repeat in 8 weeks", "Calibri"),
    wordItem("l1", 1, "2.", "Review with results", "Calibri"),
  ].join("\n"),
);
const drawnBullets = wordDocument(
  `<p class=MsoNormal>·&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp; Ferritin<o:p></o:p></p>\n<p class=MsoNormal>·&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp; B12<o:p></o:p></p>\n<p class=MsoNormal>Seen today.</p>`,
);
const wordTable = wordDocument(`<table class=MsoTableGrid border=1 cellspacing=0 cellpadding=0
 style='border-collapse:collapse;border:none;mso-border-alt:solid windowtext .5pt'>
 <tr style='mso-yfti-irow:0;mso-yfti-firstrow:yes'>
  <td width=301 valign=top style='width:225.4pt;border:solid windowtext 1.0pt'>
  <p class=MsoNormal>Hb<o:p></o:p></p>
  </td>
  <td width=301 valign=top style='width:225.4pt;border:solid windowtext 1.0pt'>
  <p class=MsoNormal>98 g/L<o:p></o:p></p>
  </td>
 </tr>
 <tr style='mso-yfti-irow:1;mso-yfti-lastrow:yes'>
  <td width=301 valign=top><p class=MsoNormal>Ferritin<o:p></o:p></p></td>
  <td width=301 valign=top><p class=MsoNormal>12<o:p></o:p></p></td>
 </tr>
</table>`);
const wordLinks = wordDocument(`<p class=MsoNormal>See the <a href="https://bad.test/">bad link</a>
<a href="https://nice.test/">NICE</a> page<o:p></o:p></p>`);
const docsList = `<meta charset="utf-8"><b style="font-weight:normal;" id="docs-internal-guid-5f0c"><h2 dir="ltr" style="margin-top:18pt;margin-bottom:6pt;"><span style="font-size:16pt;">Plan</span></h2><ul style="margin-top:0;margin-bottom:0;padding-inline-start:48px;"><li dir="ltr" role="presentation" style="list-style-type:disc;"><p dir="ltr" role="presentation" style="line-height:1.38;margin-top:0pt;margin-bottom:0pt;"><span>Ferritin</span></p></li><li dir="ltr" role="presentation" style="list-style-type:disc;"><p dir="ltr" role="presentation" style="line-height:1.38;margin-top:0pt;margin-bottom:0pt;"><span>B12</span></p></li></ul></b>`;
const headedNote = "## Result\nFERRITIN:\nLow at 12.\n\n## Plan\n- Repeat in 8 weeks\n- Review";
const headedPlan = "## Result\nFERRITIN:\nLow at 12.\n\n## Plan\nRepeat in 8 weeks.";

describe("NoteEditor paste from a word processor", () => {
  const roots: Root[] = [];
  afterEach(() => {
    act(() => roots.splice(0).forEach((r) => r.unmount()));
    document.body.innerHTML = "";
  });
  const mount = (markdown: string, saved: string[]) => {
    const host = document.body.appendChild(document.createElement("div"));
    const root = createRoot(host);
    roots.push(root);
    act(() => root.render(createElement(NoteEditor, { markdown, editable: true, label: "Clinical notes", onChange: (md: string) => saved.push(md) })));
    return { host, editor: editorOf(host.querySelector<HTMLElement>('[aria-label="Clinical notes"]')!) };
  };
  const flush = () => act(() => void window.dispatchEvent(new Event("pagehide")));

  // Each row: what was pasted, the note it was pasted at the end of, and the note as stored.
  it.each([
    ["a bulleted and a numbered list", wordList, "", "**Bloods**\n\n- Ferritin\n- B12 and folate\n    - if low\n\n1. Repeat in 8 weeks\n2. Review with results"],
    ["bullets drawn in the text", drawnBullets, "", "- Ferritin\n- B12\n\nSeen today."],
    ["a table without a header row", wordTable, "", "| Hb | 98 g/L |\n| --- | --- |\n| Ferritin | 12 |"],
    ["two links with a line end between them", wordLinks, "", "See the [bad link](https://bad.test/) [NICE](https://nice.test/) page"],
    ["an online document's heading and list", docsList, "", "## Plan\n\n- Ferritin\n- B12"],
    // The first pasted paragraph joins the one the caret is in, as in any editor.
    ["a list, below headings written without a blank line", wordList, headedPlan, headedPlan + "**Bloods**\n\n- Ferritin\n- B12 and folate\n    - if low\n\n1. Repeat in 8 weeks\n2. Review with results"],
  ])("StoresWhatWasPastedAsTheNotesOwnBlocks: %s", (_what, html, into, stored) => {
    const saved: string[] = [];
    const { editor, host } = mount(into, saved);
    act(() => void editor.commands.setTextSelection(editor.state.doc.content.size));
    act(() => void editor.view.pasteHTML(html, new Event("paste") as ClipboardEvent));
    flush();
    expect(saved.at(-1)).toBe(stored);
    // No drawn bullet or header row without words is left on screen either.
    expect(host.querySelector(".note-content")!.textContent).not.toMatch(/[·\u00a0]/);
    expect([...host.querySelectorAll("th")].filter((th) => !th.textContent!.trim())).toHaveLength(0);

    // Read back, the stored note is what was on screen, and a neutral edit stores it unchanged.
    const again: string[] = [];
    const { editor: reopened } = mount(stored, again);
    expect(reopened.getJSON()).toEqual(editor.getJSON());
    let at = -1;
    reopened.state.doc.descendants((n, pos) => {
      if (at < 0 && n.isTextblock) at = pos + 1;
    });
    act(() => void reopened.commands.insertContentAt(at, "x"));
    act(() => void reopened.commands.deleteRange({ from: at, to: at + 1 }));
    flush();
    expect(again.at(-1)).toBe(stored);
  });

  it("KeepsTheLinesOfTheNoteTheEditDidNotTouch", () => {
    const saved: string[] = [];
    const { editor } = mount(headedNote + "\n\nSeen.", saved);
    act(() => void editor.commands.insertContentAt(editor.state.doc.content.size - 1, " Well."));
    flush();
    // The heading keeps its single line end, the list its items; only the last paragraph is new.
    expect(saved.at(-1)).toBe(headedNote + "\n\nSeen. Well.");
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
// Words in angle brackets that are no markup are the clinician's, shown and stored as written.
for (const line of ["Rash on <L arm> and trunk", "Allergy: <none known>", "Patient said: <inaudible> then stopped", "x<y>z"])
  charRows.push([line, line]);
charRows.push(["Allergy: PENICILLIN", "Allergy: ***PENICILLIN***"]);
charRows.push(["Plan", "### **Plan**"]);
// Two links a space apart stay a space apart.
charRows.push(["See the bad link NICE page", "See the [bad link](https://bad.test/) [NICE](https://nice.test/) page"]);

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

  it("KeepsTheSpaceBetweenTwoLinksOfMarkupWithALineEndBetweenThem", () => {
    const html = '<p>See the <a href="https://bad.test/">bad link</a>\n<a href="https://nice.test/">NICE</a> page</p>';
    const editor = mount({ markdown: html, html, format: "html" });
    expect(shown(editor)).toBe("See the bad link NICE page");
    append(editor, "Seen.");
    expect(note()).toBe('<p>See the <a rel="noopener noreferrer" href="https://bad.test/">bad link</a> <a rel="noopener noreferrer" href="https://nice.test/">NICE</a> page</p><p>Seen.</p>');
  });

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
