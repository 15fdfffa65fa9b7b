// The clinician's note editor in the program's own engine: typed keys, a toolbar command and a
// pasted letter reach the saved note as its markdown; undo takes the paste back, redo returns it.
import { test } from "node:test";
import assert from "node:assert/strict";
import { eventually, scenario, signIn } from "./harness.mjs";

const pastedLetter =
  '<meta charset="utf-8"><style>p{color:red}</style><script>window.leaked = 1</script>' +
  '<p class="MsoNormal"><b><span style="font-size:14pt">Dear Dr Patel,</span></b><o:p></o:p></p>' +
  '<p>Seen <i>today</i>.<img src="https://ads.test/pixel.gif" onerror="window.leaked = 2"></p>';

scenario(test, "TypesFormatsAndPastesIntoTheNoteAndSavesItsMarkdown", "6-note-editor", async (desktop) => {
  const service = await desktop.standIn({ args: ["--fixtures", "large"] });
  await desktop.launch();
  await signIn(desktop);
  await desktop.script(`history.pushState({}, "", "/consultations/c-short?tab=notes"); dispatchEvent(new PopStateEvent("popstate"));`);
  const field = '[aria-label="Clinical notes"][contenteditable="true"]';
  await eventually("the note editor", () => desktop.script(`return !!document.querySelector(${JSON.stringify(field)});`), 30000, 200);

  // Type over the whole stored note with real key events.
  const editor = await desktop.find(field);
  await desktop.click(editor);
  await desktop.script(`const el = document.querySelector(${JSON.stringify(field)}); el.focus(); getSelection().selectAllChildren(el);`);
  await desktop.wd("POST", `/element/${editor}/value`, { text: "Throat red" });
  await eventually("the typed text", async () => (await desktop.script(`return document.querySelector(${JSON.stringify(field)}).textContent;`)) === "Throat red", 10000, 100);

  // Bold on the selected word through the toolbar.
  await desktop.script(
    `const el = document.querySelector(${JSON.stringify(field)});
     const text = el.firstElementChild.firstChild;
     const range = document.createRange(); range.setStart(text, 7); range.setEnd(text, 10);
     getSelection().removeAllRanges(); getSelection().addRange(range);
     await new Promise((r) => setTimeout(r, 100));`,
  );
  await desktop.click(await desktop.byRole("button", "Bold (Ctrl+B)"));
  assert.equal(await desktop.script(`return document.querySelector('.note-toolbar button[title^="Bold"]').getAttribute("aria-pressed");`), "true");

  // A new paragraph (a real Enter key at the end), then a pasted letter in it: its words, bold and
  // italic stay, and nothing else.
  await desktop.script(
    `const el = document.querySelector(${JSON.stringify(field)});
     const range = document.createRange(); range.selectNodeContents(el.firstElementChild); range.collapse(false);
     getSelection().removeAllRanges(); getSelection().addRange(range);
     await new Promise((r) => setTimeout(r, 100));`,
  );
  await desktop.wd("POST", `/element/${editor}/value`, { text: "\uE007" });
  const paste = (html) =>
    desktop.script(
      `const [html] = args; const el = document.querySelector(${JSON.stringify(field)});
       const range = document.createRange(); range.selectNodeContents(el); range.collapse(false);
       getSelection().removeAllRanges(); getSelection().addRange(range);
       await new Promise((r) => setTimeout(r, 100));
       const data = new DataTransfer(); data.setData("text/html", html); data.setData("text/plain", "plain");
       el.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
       await new Promise((r) => setTimeout(r, 100));
       return el.innerHTML;`,
      html,
    );
  const html = await paste(pastedLetter);
  assert.doesNotMatch(html, /<img|<script|<style|<span|style=/, html);
  assert.equal(await desktop.script("return window.leaked ?? null;"), null);
  await desktop.click(await desktop.byRole("button", "Undo (Ctrl+Z)"));
  assert.equal(await desktop.script(`return document.querySelector(${JSON.stringify(field)}).textContent;`), "Throat red");
  await desktop.click(await desktop.byRole("button", "Redo (Ctrl+Shift+Z)"));

  await desktop.click(await desktop.byRole("button", "Save"));
  const { session_token } = await service.post("/api/v1/auth/login", { email: service.email, password: service.password });
  const stored = () =>
    fetch(service.service_address + "/api/v1/consultations/c-short", { headers: { authorization: `Bearer ${session_token}` } }).then((r) => r.json());
  const note = await eventually("the saved note", async () => ((await stored()).free_form_text?.includes("Throat") ? (await stored()).free_form_text : false), 20000, 200);
  // Typing over everything keeps the kind of the first block (the stored note opens with a heading).
  assert.match(note, /^(#+ )?Throat \*\*red\*\*\n\n\*\*Dear Dr Patel,\*\*\n\nSeen \*today\*\.$/);
});
