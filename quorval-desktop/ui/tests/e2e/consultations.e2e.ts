import type { Page } from "playwright-core";
import { beforeEach, describe, expect, it } from "vitest";
import { ConsultationsArea } from "./areas/consultations";
import { eventually, e2eSuite, seedSession } from "./harness";
import type { ServiceStandIn } from "./standIn";

let service: ServiceStandIn;
let page: Page;
let area: ConsultationsArea;

const suite = e2eSuite();
let installed: ConsultationsArea | undefined;
beforeEach(async () => {
  ({ service, page } = suite);
  installed ??= service.use(new ConsultationsArea());
  area = installed;
  area.reset();
  await page.context().grantPermissions(["clipboard-read", "clipboard-write"], { origin: service.origin });
});

async function signIn() {
  const user = service.addUser({ email: "ada@clinic.test", password: "pw" });
  const token = service.issueToken(user.id);
  await seedSession(page, token);
}

const clipboard = () => page.evaluate(() => navigator.clipboard.readText());

describe("consultation archive", () => {
  it("ListsSortsRenamesCopiesAndDeletesRecords", async () => {
    await signIn();
    area.addConsultation({ title: "Sore throat", patient_name: "ada lovelace", created_at: "2026-12-01T09:30:00Z", total_audio_seconds: 90, clinical_summary_text: "## Assessment\n- **Viral** URTI\n| a | b |" });
    area.addConsultation({ title: "", created_at: "2026-12-03T09:30:00Z", total_audio_seconds: 3599 });
    area.addConsultation({ title: "Knee", patient_name: "Brian Cox", created_at: "2026-11-20T09:30:00Z", total_audio_seconds: 30 });
    await page.goto(service.origin + "/consultations");
    await page.getByRole("heading", { name: "Consultation records" }).waitFor();
    const titles = () => page.locator(".consult-main-cell strong").allTextContents();
    await eventually(async () => (await titles()).length === 3, 5000, "three rows");
    expect(await titles()).toEqual(["Untitled consultation", "Sore throat", "Knee"]);
    const untitled = page.getByRole("row", { name: /Untitled consultation/ });
    expect(await untitled.textContent()).toContain("UC");
    expect(await untitled.textContent()).toContain("No patient linked");
    // 59 min 59 s is not yet an hour.
    expect(await untitled.textContent()).toContain("59 min");
    await page.getByText("Assessment Viral URTI a b").waitFor();

    await page.getByRole("button", { name: "Most recent" }).click();
    await page.getByRole("menuitemradio", { name: "Longest session" }).click();
    expect(await titles()).toEqual(["Untitled consultation", "Sore throat", "Knee"]);
    await page.getByRole("button", { name: "Longest session" }).click();
    await page.getByRole("menuitemradio", { name: "Oldest first" }).click();
    expect(await titles()).toEqual(["Knee", "Sore throat", "Untitled consultation"]);

    const sore = page.getByRole("row", { name: /Sore throat/ });
    await sore.getByRole("button", { name: "More actions" }).click();
    await page.getByRole("menuitem", { name: "Copy summary" }).click();
    await page.getByRole("menu").waitFor({ state: "detached" });
    expect(await clipboard()).toBe("Assessment\n\n- Viral URTI\na\tb");

    await sore.getByRole("button", { name: "More actions" }).click();
    await page.getByRole("menuitem", { name: "Rename" }).click();
    const rename = page.getByRole("dialog", { name: "Rename consultation" });
    await rename.getByLabel("Title").fill("   ");
    expect(await rename.getByRole("button", { name: "Save title" }).isDisabled()).toBe(true);
    await rename.getByLabel("Title").fill("  Tonsillitis  ");
    await rename.getByRole("button", { name: "Save title" }).click();
    await page.getByText("Tonsillitis", { exact: true }).waitFor();
    expect(area.consultations.find((c) => c.title === "Tonsillitis")).toBeTruthy();

    const knee = page.getByRole("row", { name: /Knee/ });
    await knee.getByRole("button", { name: "More actions" }).click();
    await page.getByRole("menuitem", { name: "Delete record" }).click();
    const del = page.getByRole("dialog", { name: "Delete this consultation?" });
    await del.getByText("“Knee” and its transcript, summary and generated documents will be permanently removed.").waitFor();
    await del.getByRole("button", { name: "Delete permanently" }).click();
    await eventually(async () => (await titles()).length === 2, 5000, "two rows");

    await page.getByLabel("Search consultations").fill("nothing like it");
    await page.getByText("No matching records").waitFor();
    await page.getByRole("button", { name: "Clear filters" }).click();
    await eventually(async () => (await titles()).length === 2, 5000, "rows back");
    await page.getByRole("row", { name: /Tonsillitis/ }).getByRole("button", { name: "Open consultation" }).click();
    await page.waitForURL(/\/consultations\/c\d+$/);
  });
});

describe("consultation workspace", () => {
  it("ShowsAConsultationThatCannotLoadAsAnErrorWithRetryAndOpensItWhenTheServiceIsBack", async () => {
    await signIn();
    const c = area.addConsultation({ title: "Sore throat", transcripts: [{ id: "t1", transcript: "My throat hurts.", speaker_id: 0 }] });
    await page.goto(service.origin + "/consultations");
    await page.getByText("Sore throat").first().waitFor();
    await service.halt();
    try {
      await page.evaluate((path) => {
        history.pushState(null, "", path);
        dispatchEvent(new PopStateEvent("popstate"));
      }, `/consultations/${c.id}`);
      const failure = page.getByRole("alert").filter({ hasText: "This consultation could not be loaded." });
      await failure.waitFor();
      expect(await failure.textContent()).toContain("Quorval can’t reach the service right now.");
    } finally {
      await service.restart();
    }
    // Nobody presses Retry: the service answering again loads the record.
    await eventually(async () => ((await page.locator(".consult-header").textContent()) ?? "").includes("1 lines"), 15000, "the record after the restart");
    expect(await page.getByRole("alert").filter({ hasText: "could not be loaded" }).count()).toBe(0);
  });

  it("WatchesForTheSummaryRenamesOnceLinksAPatientAndSavesNotes", async () => {
    await signIn();
    const ada = area.addPatient({ full_name: "Ada Lovelace" });
    const c = area.addConsultation({
      title: "Sore throat",
      total_audio_seconds: 720,
      transcripts: [
        { id: "t1", transcript: "What brings you in?", speaker_id: 1 },
        { id: "t2", transcript: "My throat hurts.", speaker_id: 0 },
      ],
      reports: [{ id: "r0", title: "SOAP", template_name: "SOAP Note", content: "x" }],
    });
    area.summaryAfterReads.set(c.id, { reads: 2, text: "## Plan\n\n<b>Rest</b> and fluids" });
    await page.goto(service.origin + `/consultations/${c.id}`);
    await page.getByText("No clinical summary").waitFor();
    const header = page.locator(".consult-header");
    expect(await header.textContent()).toContain("12 min");
    expect(await header.textContent()).toContain("2 lines");
    expect(await page.locator(".consult-figures .stat").nth(2).textContent()).toBe("Documents1");
    // The service writes the summary a little later; the screen polls every 4 s until it comes.
    await page.getByRole("textbox", { name: "SOAP note" }).waitFor({ timeout: 12000 });
    expect(await page.getByRole("textbox", { name: "SOAP note" }).innerHTML()).toContain("<strong>Rest</strong>");
    const reads = service.count("GET", `/consultations/${c.id}`);
    await page.waitForTimeout(4500);
    expect(service.count("GET", `/consultations/${c.id}`)).toBe(reads);

    await page.getByRole("heading", { name: "Sore throat" }).click();
    await page.getByLabel("Consultation title").fill("  Tonsillitis ");
    await page.getByLabel("Consultation title").press("Enter");
    await page.getByRole("heading", { name: "Tonsillitis" }).waitFor();
    await page.locator("body").click({ position: { x: 5, y: 5 } });
    expect(service.requests.filter((r) => r.method === "PATCH" && r.path === `/consultations/${c.id}`).map((r) => r.body)).toEqual([
      { title: "Tonsillitis" },
    ]);

    // Moving through the patients (as arrow keys on the list do) links nothing until it is confirmed.
    const patientChoice = page.getByLabel("Link, change or clear the patient");
    const patientWrites = () => service.requests.filter((r) => r.method === "PATCH" && r.path === `/consultations/${c.id}` && "patient_id" in (r.body as object));
    await patientChoice.selectOption(ada.id);
    await page.getByRole("button", { name: "Keep current" }).click();
    expect(await patientChoice.inputValue()).toBe("");
    await patientChoice.selectOption(ada.id);
    await page.getByRole("button", { name: "Link patient" }).waitFor();
    expect(patientWrites()).toEqual([]);
    await page.getByRole("button", { name: "Link patient" }).click();
    await eventually(() => area.consultations[0].patient_id === ada.id, 5000, "patient linked");
    expect(patientWrites().map((r) => r.body)).toEqual([{ patient_id: ada.id }]);
    await page.getByRole("button", { name: "Link patient" }).waitFor({ state: "detached" });

    await page.getByRole("tab", { name: "Transcript" }).click();
    await page.getByText("My throat hurts.").waitFor();
    await page.getByRole("tab", { name: "Notes" }).click();
    const notes = page.getByRole("textbox", { name: "Clinical notes" });
    await notes.click();
    await page.keyboard.type("Throat red");
    await page.getByText("Unsaved changes").first().waitFor();
    // Notes stay mounted: switching tabs keeps the edit.
    await page.getByRole("tab", { name: "SOAP" }).click();
    await page.getByRole("tab", { name: "Notes" }).click();
    expect(await notes.textContent()).toBe("Throat red");
    const undo = page.getByRole("button", { name: "Undo (Ctrl+Z)" });
    await notes.click();
    expect(await undo.isDisabled()).toBe(false);
    await page.keyboard.press("Control+A");
    await page.getByRole("button", { name: "Bold (Ctrl+B)" }).click();
    expect(await page.getByRole("button", { name: "Bold (Ctrl+B)" }).getAttribute("aria-pressed")).toBe("true");
    await page.getByRole("button", { name: "Save", exact: true }).click();
    await page.getByText("Free-form notes").waitFor();
    expect(area.consultations[0].free_form_text).toBe("**Throat red**");

    await notes.click();
    await page.keyboard.press("Control+A");
    await page.keyboard.press("Delete");
    await page.getByRole("button", { name: "Save", exact: true }).click();
    await page.getByText("Free-form notes").waitFor();
    expect(area.consultations[0].free_form_text).toBeNull();
  });

  it("RendersOnlyTheLinesNearTheViewOfALongTranscriptYetFindsFocusesAndAnnouncesEveryLine", async () => {
    await signIn();
    const transcripts = Array.from({ length: 2000 }, (_, i) => ({ id: `t${i + 1}`, transcript: `Line ${i + 1} of the visit.`, speaker_id: i % 2 }));
    const c = area.addConsultation({ title: "Two hours", clinical_summary_text: "Done.", transcripts });
    await page.goto(service.origin + `/consultations/${c.id}?tab=transcript`);
    const lines = page.getByRole("list", { name: "Transcript lines" });
    await lines.getByText("Line 1 of the visit.").waitFor();
    // A screenful is in the page, each row telling its place in the whole transcript, in order.
    const rows = lines.getByRole("listitem");
    const shown = await rows.count();
    expect(shown).toBeGreaterThan(10);
    expect(shown).toBeLessThan(200);
    const places = await rows.evaluateAll((els) => els.map((e) => [e.getAttribute("aria-posinset"), e.getAttribute("aria-setsize")]));
    expect(places.slice(0, 3)).toEqual([["1", "2000"], ["2", "2000"], ["3", "2000"]]);
    expect(places.map(([at]) => Number(at))).toEqual([...places.map(([at]) => Number(at))].sort((a, b) => a - b));

    // Find reaches a line that was not rendered, and Enter moves on to the next match.
    await page.keyboard.press("Control+f");
    await eventually(() => page.evaluate(() => document.activeElement?.getAttribute("aria-label") === "Find in transcript"), 5000, "the transcript's find");
    await page.keyboard.type("Line 1500 ");
    await page.getByRole("search").getByText("1 of 1").waitFor();
    await lines.getByText("Line 1500 of the visit.").waitFor();
    expect(await lines.getByText("Line 1500 of the visit.").isVisible()).toBe(true);
    await page.getByLabel("Find in transcript").fill("Line 199");
    await page.getByRole("search").getByText("1 of 11").waitFor();
    await page.getByLabel("Find in transcript").press("Enter");
    await page.getByRole("search").getByText("2 of 11").waitFor();
    await lines.getByText("Line 1990 of the visit.").waitFor();
    await page.getByLabel("Find in transcript").press("Shift+Enter");
    await page.getByRole("search").getByText("1 of 11").waitFor();

    // The keys walk the rows, rendering the next one before it takes the focus.
    await lines.getByText("Line 199 of the visit.").click();
    await page.keyboard.press("End");
    const focused = () => page.evaluate(() => [document.activeElement?.getAttribute("aria-posinset"), document.activeElement?.textContent]);
    await eventually(async () => (await focused())[0] === "2000", 5000, "the last line focused");
    expect((await focused())[1]).toContain("Line 2000 of the visit.");
    await page.keyboard.press("ArrowUp");
    await eventually(async () => (await focused())[0] === "1999", 5000, "the line above focused");
    await page.keyboard.press("Home");
    await eventually(async () => (await focused())[0] === "1", 5000, "the first line focused");
    expect((await focused())[1]).toContain("Line 1 of the visit.");

    // Select-all on the lines, then copy, and Copy transcript: each yields all 2,000 lines.
    await page.keyboard.press("Control+a");
    await page.keyboard.press("Control+c");
    const copied = async () => (await clipboard()).split("\n");
    await eventually(async () => (await copied()).length === 2000, 5000, "every line copied");
    expect((await copied()).slice(0, 2)).toEqual(["Patient: Line 1 of the visit.", "Doctor: Line 2 of the visit."]);
    await page.evaluate(() => navigator.clipboard.writeText(""));
    await page.getByRole("button", { name: "Copy transcript" }).click();
    await eventually(async () => (await copied()).length === 2000, 5000, "every line copied by the button");
    expect((await copied()).at(-1)).toBe("Doctor: Line 2000 of the visit.");
  });

  it("AddsATranscriptByHandGeneratesTheSummaryAndWritesALetterFromATemplate", async () => {
    await signIn();
    area.templates = [
      { id: "tp1", name: "Referral letter", description: "To a specialist", is_system: true },
      { id: "tp2", name: "Sick note", description: null, is_system: false },
    ];
    const c = area.addConsultation({ title: "Visit", clinical_summary_text: "" });
    await page.goto(service.origin + `/consultations/${c.id}`);
    await page.getByText("No clinical summary").waitFor();
    expect(await page.getByRole("button", { name: "Generate SOAP Note" }).isDisabled()).toBe(true);

    await page.getByRole("tab", { name: "Transcript" }).click();
    await page.getByText("Record the consultation, or add the transcript manually.").waitFor();
    await page.getByRole("button", { name: "Or type / paste transcript manually" }).click();
    await page.getByLabel("Transcript text").fill("  Hello there \n\n How are you? \n");
    // The first line is stored and its answer lost: Add again sends it with its key, and it is kept once.
    service.loseNextReply(`POST /consultations/${c.id}/transcripts`);
    await page.getByRole("button", { name: "Add to transcript" }).click();
    await page.getByText("Save failed").waitFor();
    expect(await page.getByLabel("Transcript text").inputValue()).toBe("Hello there\nHow are you?");
    await page.getByRole("button", { name: "Add to transcript" }).click();
    await page.getByText("Saved", { exact: true }).waitFor();
    expect(area.consultations[0].transcripts.map((t) => [t.transcript, t.speaker_id])).toEqual([
      ["Hello there", null],
      ["How are you?", null],
    ]);
    await page.getByText("How are you?").waitFor();
    expect(await page.locator(".consult-line .consult-speaker").first().textContent()).toBe("Speaker");

    await page.getByRole("tab", { name: "SOAP" }).click();
    await page.getByRole("button", { name: "Generate SOAP Note" }).click();
    await page.getByRole("heading", { name: "SOAP note" }).waitFor();
    await page.getByRole("button", { name: "Copy" }).click();
    await page.getByRole("button", { name: "Copied" }).waitFor();
    // Clean text for a plain field, HTML for a rich one: no markdown reaches either.
    expect(await clipboard()).toBe("Assessment\n\nViral sore throat");
    const html = await page.evaluate(async () => {
      const [item] = await navigator.clipboard.read();
      return item.types.includes("text/html") ? await (await item.getType("text/html")).text() : "";
    });
    expect(html).toContain("<h2>Assessment</h2>");
    expect(html).toContain("<strong>Viral</strong> sore throat");
    expect(html).not.toMatch(/##|\*\*/);

    await page.getByRole("button", { name: "Create" }).click();
    const picker = page.getByRole("dialog", { name: "Create a letter" });
    await picker.getByRole("region", { name: "Built-in" }).getByText("Referral letter").waitFor();
    await picker.getByLabel("Search templates").fill("zzz");
    await picker.getByText("No templates match").waitFor();
    await picker.getByLabel("Search templates").fill("REFERRAL");
    await picker.getByRole("button", { name: /Referral letter/ }).click();
    const letter = page.getByRole("textbox", { name: "Referral letter" });
    await letter.waitFor();
    expect(await page.getByRole("tab", { name: "Referral letter" }).getAttribute("aria-selected")).toBe("true");
    await letter.click();
    await page.keyboard.press("Control+End");
    await page.keyboard.type(" Thank you.");
    await page.getByRole("button", { name: "Save", exact: true }).click();
    await page.getByText("Editable document").waitFor();
    expect(area.consultations[0].reports[0].content).toBe("## Referral letter\n\nDear colleague, Thank you.");

    await page.getByRole("button", { name: "Delete document" }).click();
    await page.getByRole("button", { name: "Confirm delete" }).click();
    await page.getByRole("tab", { name: "Referral letter" }).waitFor({ state: "detached" });
    expect(await page.getByRole("tab", { name: "SOAP" }).getAttribute("aria-selected")).toBe("true");
    expect(area.consultations[0].reports).toEqual([]);
  });
});

describe("unsaved notes", () => {
  const nav = (name: string) => page.getByRole("navigation", { name: "Main navigation" }).getByRole("link", { name });
  const unloadBlocked = () =>
    page.evaluate(() => {
      const e = new Event("beforeunload", { cancelable: true });
      window.dispatchEvent(e);
      return e.defaultPrevented;
    });

  it("CancelOnEditedNotesAsksFirstAndKeepsTheDiscardedTextRestorable", async () => {
    await signIn();
    const c = area.addConsultation({ title: "Sore throat", clinical_summary_text: "done", free_form_text: "Stored" });
    await page.goto(service.origin + `/consultations/${c.id}`);
    await page.getByRole("tab", { name: "Notes" }).click();
    const notes = page.getByRole("textbox", { name: "Clinical notes" });
    await notes.click();
    await page.keyboard.press("Control+End");
    await page.keyboard.type(" tonsils enlarged");
    await page.getByRole("button", { name: "Cancel", exact: true }).click();
    await page.getByText("Discard your changes?").waitFor();
    await page.getByRole("button", { name: "Keep editing" }).click();
    expect(await notes.textContent()).toBe("Stored tonsils enlarged");
    await page.getByRole("button", { name: "Cancel", exact: true }).click();
    await page.getByRole("button", { name: "Discard", exact: true }).click();
    await page.getByText("Changes discarded.").waitFor();
    await eventually(async () => (await notes.textContent()) === "Stored", 5000, "the stored text back");
    await page.getByRole("button", { name: "Restore changes" }).click();
    await eventually(async () => (await notes.textContent()) === "Stored tonsils enlarged", 5000, "the discarded text back");
    await page.getByText("Unsaved changes").first().waitFor();
    // Nothing was written by cancelling or restoring.
    expect(service.requests.filter((r) => r.method === "PATCH" && r.path === `/consultations/${c.id}`)).toEqual([]);
    await page.getByRole("button", { name: "Save", exact: true }).click();
    await page.getByText("Free-form notes").waitFor();
    expect(area.consultations[0].free_form_text).toBe("Stored tonsils enlarged");
  });

  it("SavesAnEditedNoteWithEveryOtherCharacterAsItWasStored", async () => {
    await signIn();
    const stored = [
      "## Plan",
      "eGFR <60 & K+ >5.5, dose 5*2 tabs, drug_name, C:\\Notes\\jones.docx, ~2 weeks, ref [1]\n#1 priority | BP <140/90 | AT&T; x10^9/L",
      "Rash on <L arm> and trunk; allergy: <none known>; patient said: <inaudible>; Allergy: ***PENICILLIN***",
      "### **Plan**",
      "1. Stop ramipril\n2. Repeat U&E in 1/52",
    ].join("\n\n");
    const c = area.addConsultation({ title: "Bloods", clinical_summary_text: "done", free_form_text: stored });
    await page.goto(service.origin + `/consultations/${c.id}`);
    await page.getByRole("tab", { name: "Notes" }).click();
    const notes = page.getByRole("textbox", { name: "Clinical notes" });
    await notes.click();
    await page.keyboard.press("Control+End");
    await page.keyboard.type(" Seen.");
    await page.getByRole("button", { name: "Save", exact: true }).click();
    await page.getByText("Free-form notes").waitFor();
    const sent = service.requests.filter((r) => r.method === "PATCH" && r.path === `/consultations/${c.id}`).map((r) => r.body);
    expect(sent).toEqual([{ free_form_text: stored + " Seen." }]);
    expect(area.consultations.find((x) => x.id === c.id)!.free_form_text).toBe(stored + " Seen.");
  });

  it("StoresAPastedWordProcessorDocumentAsTheNotesBlocksAndRulesItsTable", async () => {
    await signIn();
    const stored = "## Result\nFERRITIN:\nLow at 12.";
    const c = area.addConsultation({ title: "Bloods", clinical_summary_text: "done", free_form_text: stored });
    await page.goto(service.origin + `/consultations/${c.id}`);
    await page.getByRole("tab", { name: "Notes" }).click();
    const notes = page.getByRole("textbox", { name: "Clinical notes" });
    await notes.click();
    await page.keyboard.press("Control+End");
    await page.keyboard.press("Enter");
    // As a word processor puts it on the clipboard: list paragraphs that draw their own bullet, a
    // line broken where a space was, a table whose first row is plain cells.
    const item = (words: string) =>
      `<p class=MsoListParagraphCxSpMiddle style='text-indent:-18.0pt;mso-list:l0 level1 lfo1'><![if !supportLists]><span\r\nstyle='font-family:Symbol'><span style='mso-list:Ignore'>·<span style='font:7.0pt "Times New Roman"'>&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;\r\n</span></span></span><![endif]>${words}<o:p></o:p></p>`;
    const cell = (words: string) => `<td width=301 valign=top style='border:solid windowtext 1.0pt'>\r\n  <p class=MsoNormal>${words}<o:p></o:p></p>\r\n  </td>`;
    const html = [
      `<html xmlns:o="urn:schemas-microsoft-com:office:office"><head><style>p.MsoNormal{margin:0cm}</style></head><body lang=EN-GB><!--StartFragment-->`,
      `<p class=MsoNormal>Repeat:<o:p></o:p></p>`,
      item("Ferritin"),
      item("B12"),
      `<p class=MsoNormal>See the <a href="https://bad.test/">bad link</a>\r\n<a href="https://nice.test/">NICE</a> page<o:p></o:p></p>`,
      `<table class=MsoTableGrid border=1 cellspacing=0 cellpadding=0 style='border-collapse:collapse;border:none'>`,
      `<tr>${cell("Hb")}${cell("98 g/L")}</tr>`,
      `<tr>${cell("Ferritin")}${cell("12")}</tr>`,
      `</table><!--EndFragment--></body></html>`,
    ].join("\r\n");
    await notes.evaluate((el, h) => {
      const data = new DataTransfer();
      data.setData("text/html", h);
      data.setData("text/plain", "Repeat:");
      el.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
    }, html);

    // The table reads as one: every cell ruled, rows as tall as a line of text.
    const table = notes.locator("table");
    await table.waitFor();
    const cells = await table.locator("th, td").evaluateAll((els) =>
      els.map((e) => {
        const s = getComputedStyle(e);
        return { width: parseFloat(s.borderTopWidth), style: s.borderTopStyle, height: e.getBoundingClientRect().height };
      }),
    );
    expect(cells).toHaveLength(4);
    for (const c of cells) {
      expect(c.width).toBeGreaterThanOrEqual(1);
      expect(c.style).toBe("solid");
      expect(c.height).toBeLessThanOrEqual(32);
    }

    await page.getByRole("button", { name: "Save", exact: true }).click();
    await page.getByText("Free-form notes").waitFor();
    const note = [
      stored,
      "Repeat:",
      "- Ferritin\n- B12",
      "See the [bad link](https://bad.test/) [NICE](https://nice.test/) page",
      "| Hb | 98 g/L |\n| --- | --- |\n| Ferritin | 12 |",
    ].join("\n\n");
    const sent = service.requests.filter((r) => r.method === "PATCH" && r.path === `/consultations/${c.id}`).map((r) => r.body);
    expect(sent).toEqual([{ free_form_text: note }]);
  });

  it("ExpandsASnippetTypedInTheNotesAndSavesTheExpandedText", async () => {
    await signIn();
    await page.evaluate(() =>
      localStorage.setItem("quorval_snippets", JSON.stringify([{ id: "s1", trigger: "/addr", content: "1 High Street, Leeds", created_at: "2026-01-01T00:00:00Z", updated_at: "2026-01-01T00:00:00Z" }])),
    );
    const c = area.addConsultation({ title: "Sore throat", clinical_summary_text: "done", free_form_text: "Stored" });
    await page.goto(service.origin + `/consultations/${c.id}`);
    await page.getByRole("tab", { name: "Notes" }).click();
    const notes = page.getByRole("textbox", { name: "Clinical notes" });
    await notes.click();
    await page.keyboard.press("Control+End");
    await page.keyboard.type(" lives at /addr and more");
    await eventually(async () => (await notes.textContent()) === "Stored lives at 1 High Street, Leeds and more", 5000, "the expanded snippet");
    // A trigger ended by Enter expands too, before the line is split.
    await page.keyboard.type(" /addr");
    await page.keyboard.press("Enter");
    await page.keyboard.type("Next line");
    await eventually(async () => (await notes.locator("p").allTextContents()).join("|") === "Stored lives at 1 High Street, Leeds and more 1 High Street, Leeds|Next line", 5000, "the trigger expanded on Enter");
    await page.getByRole("button", { name: "Save", exact: true }).click();
    await page.getByText("Free-form notes").waitFor();
    expect(area.consultations.find((x) => x.id === c.id)!.free_form_text).toBe("Stored lives at 1 High Street, Leeds and more 1 High Street, Leeds\n\nNext line");
  });

  it("KeepsADraftThroughAFailedSaveAndAskBeforeLeavingAndRestoresItOnReturn", async () => {
    await signIn();
    const c = area.addConsultation({ title: "Sore throat", clinical_summary_text: "done", free_form_text: "Stored" });
    await page.goto(service.origin + `/consultations/${c.id}`);
    await page.getByRole("tab", { name: "Notes" }).click();
    const notes = page.getByRole("textbox", { name: "Clinical notes" });
    await notes.click();
    await page.keyboard.press("Control+End");
    await page.keyboard.type(" throat red");
    area.failing.add(`PATCH /consultations/${c.id}`);
    await page.getByRole("button", { name: "Save", exact: true }).click();
    await page.getByText("Save failed — try again.").waitFor();
    expect(await unloadBlocked()).toBe(true);

    await nav("Patients").click();
    const ask = page.getByRole("alertdialog", { name: "Leave without saving?" });
    await ask.waitFor();
    await ask.getByRole("button", { name: "Stay" }).click();
    await ask.waitFor({ state: "detached" });
    expect(new URL(page.url()).pathname).toBe(`/consultations/${c.id}`);
    expect(await notes.textContent()).toBe("Stored throat red");

    await nav("Patients").click();
    // The router changes the address before the next screen has rendered and this one has gone: a
    // reload at that moment must not ask a second time. Asked at the very moment the address changes.
    await page.evaluate(() => {
      const w = window as unknown as { blockedAsTheAddressChanged?: boolean };
      const push = history.pushState;
      history.pushState = function (...args: Parameters<History["pushState"]>) {
        history.pushState = push;
        push.apply(history, args);
        const e = new Event("beforeunload", { cancelable: true });
        window.dispatchEvent(e);
        w.blockedAsTheAddressChanged = e.defaultPrevented;
      };
    });
    await ask.getByRole("button", { name: "Leave" }).click();
    await page.waitForURL(/\/patients$/);
    expect(await page.evaluate(() => (window as unknown as { blockedAsTheAddressChanged?: boolean }).blockedAsTheAddressChanged)).toBe(false);
    expect(await unloadBlocked()).toBe(false);
    await nav("Consultations").click();
    await page.getByRole("button", { name: "Open consultation" }).first().click();
    await page.getByRole("tab", { name: "Notes" }).click();
    await eventually(async () => (await notes.textContent()) === "Stored throat red", 5000, "the draft back in the editor");
    await page.getByText("Unsaved changes").first().waitFor();

    area.failing.clear();
    await page.getByRole("button", { name: "Save", exact: true }).click();
    await page.getByText("Free-form notes").waitFor();
    expect(area.consultations[0].free_form_text).toBe("Stored throat red");
    expect(await unloadBlocked()).toBe(false);
    // Saved: nothing asks, and the screen opens on the stored text with no draft left over.
    await nav("Patients").click();
    await page.waitForURL(/\/patients$/);
    await page.goBack();
    await page.getByRole("tab", { name: "Notes" }).click();
    await page.getByText("Free-form notes").waitFor();
    expect(await notes.textContent()).toBe("Stored throat red");
  });

  it("SendsOneSaveAtATimeAndTheLaterEditAfterIt", async () => {
    await signIn();
    const c = area.addConsultation({ title: "Sore throat", clinical_summary_text: "done" });
    let release = () => {};
    const held = new Promise<void>((r) => (release = r));
    let holding = true;
    service.before = async (req, _res, url) => {
      if (holding && req.method === "PATCH" && url.pathname === `/api/v1/consultations/${c.id}`) {
        holding = false;
        await held;
      }
      return false;
    };
    try {
      await page.goto(service.origin + `/consultations/${c.id}`);
      await page.getByRole("tab", { name: "Notes" }).click();
      await page.getByRole("textbox", { name: "Clinical notes" }).click();
      await page.keyboard.type("Throat red");
      // Two presses before the page has drawn the first one, as on a busy machine.
      await page.evaluate(() => {
        const save = [...document.querySelectorAll("button")].find((b) => b.textContent === "Save")!;
        save.click();
        save.click();
      });
      await page.getByRole("button", { name: "Saving…" }).waitFor();
      await page.keyboard.type(" and sore");
      await page.getByRole("button", { name: "Saving…" }).click();
      release();
      await page.getByText("Free-form notes").waitFor();
      const patches = () => service.requests.filter((r) => r.method === "PATCH" && r.path === `/consultations/${c.id}`).map((r) => r.body);
      expect(patches()).toEqual([{ free_form_text: "Throat red" }, { free_form_text: "Throat red and sore" }]);
      expect(area.consultations[0].free_form_text).toBe("Throat red and sore");
    } finally {
      release();
      service.before = undefined;
    }
  });
});

describe("thinking board", () => {
  it("GeneratesInsightsWithCitationsSearchesGuidelinesAndDismissesAnItem", async () => {
    await signIn();
    const c = area.addConsultation({ title: "Visit", clinical_summary_text: "done" });
    await page.goto(service.origin + `/consultations/${c.id}`);
    await page.getByRole("tab", { name: "Thinking Board" }).click();
    await page.getByText("Generate AI clinical insights from the consultation transcript and summary.").waitFor();
    await page.getByRole("button", { name: "Generate insights" }).click();
    await page.getByText("· 2 insights").waitFor();
    const safety = page.getByRole("region", { name: "Safety & Red Flags" });
    const chip = safety.getByRole("button", { name: /^nice\.test/ });
    expect(await chip.textContent()).toBe("nice.test+1");
    expect(await chip.getAttribute("title")).toBe("Sore throat guidance");
    await chip.hover();
    await page.getByRole("list", { name: "Sources" }).getByText("Red flags").waitFor();
    await page.mouse.move(1, 1);
    await page.getByRole("list", { name: "Sources" }).waitFor({ state: "detached" });
    const missing = page.getByRole("region", { name: "Suggested Questions" }).getByText("Source 9");
    expect(await missing.getAttribute("title")).toBe("Source not available");

    const treatment = page.getByRole("region", { name: "Treatment & Guidelines" });
    await treatment.getByText("Nothing here until you ask").waitFor();
    await treatment.getByRole("button", { name: "Generate" }).click();
    await treatment.getByRole("button", { name: /^bnf\.test/ }).waitFor();
    await page.getByText("(Trusted sources · 1)").waitFor();

    area.failing.add(`DELETE /consultations/${c.id}/thinking-board/items/q1`);
    await page.getByRole("region", { name: "Suggested Questions" }).getByRole("button", { name: "Dismiss" }).click();
    await page.getByRole("region", { name: "Suggested Questions" }).getByText("Any fever?").waitFor();
    await safety.getByRole("button", { name: "Dismiss" }).click();
    await safety.getByText("No items yet").waitFor();
    expect(service.count("DELETE", `/consultations/${c.id}/thinking-board/items/s1`)).toBe(1);

    await page.getByLabel("Auto-sync").uncheck();
    expect(await page.evaluate(() => localStorage.getItem("quorval:board-auto-sync"))).toBe("false");
  });
});

describe("failures shown as failures", () => {
  const serverError = { status: 500, body: { detail: "Internal Server Error" } };

  it("ShowsAnArchiveThatFailedToLoadAsAFailureWithRetryNotAsAnEmptyArchive", async () => {
    await signIn();
    area.addConsultation({ title: "Sore throat" });
    service.overrides.set("GET /consultations", serverError);
    await page.goto(service.origin + "/consultations");
    const failure = page.getByRole("alert").filter({ hasText: "Your consultations could not be loaded." });
    await failure.waitFor();
    expect(await failure.textContent()).toContain("Your consultations could not be loaded. Try again.");
    expect(await page.getByText("Your clinical archive starts here").count()).toBe(0);
    expect(await page.locator("body").textContent()).not.toContain("Internal Server Error");

    service.overrides.delete("GET /consultations");
    await failure.getByRole("button", { name: "Retry" }).click();
    await page.getByText("Sore throat").waitFor();
    expect(await failure.count()).toBe(0);
  });

  it("MakesOneLetterWhenItsCreationLostItsReplyAndIsRetried", async () => {
    await signIn();
    area.templates = [{ id: "tp1", name: "Referral", description: null, is_system: false }];
    const c = area.addConsultation({ title: "Sore throat", transcripts: [{ id: "t1", transcript: "My throat hurts.", speaker_id: 0 }] });
    await page.goto(service.origin + `/consultations/${c.id}`);
    service.loseNextReply("POST /reports");
    await page.getByRole("button", { name: "Create", exact: true }).click();
    await page.getByRole("dialog", { name: "Create a letter" }).getByRole("button", { name: "Referral" }).click();
    const letter = page.getByRole("alert").filter({ hasText: "The letter “Referral” was not created." });
    await letter.waitFor();
    // The service made it before the answer was lost; Retry is the same creation, not a second letter.
    expect(c.reports).toHaveLength(1);
    await letter.getByRole("button", { name: "Retry" }).click();
    await page.getByRole("tab", { name: "Referral" }).waitFor();
    expect(c.reports).toHaveLength(1);
    expect(service.count("POST", "/reports")).toBe(2);
  });

  it("SaysWhenTheBoardTemplatesALetterOrTheSoapNoteFailedAndRetriesEach", async () => {
    await signIn();
    area.templates = [{ id: "tp1", name: "Referral", description: null, is_system: false }];
    const c = area.addConsultation({ title: "Sore throat", transcripts: [{ id: "t1", transcript: "My throat hurts.", speaker_id: 0 }] });
    const failing = [
      `POST /consultations/${c.id}/generate-note`,
      `GET /consultations/${c.id}/thinking-board`,
      "GET /templates",
      "POST /reports",
    ];
    for (const route of failing) service.overrides.set(route, serverError);
    await page.goto(service.origin + `/consultations/${c.id}`);

    await page.getByRole("button", { name: "Generate SOAP Note" }).click();
    const soap = page.getByRole("alert").filter({ hasText: "The SOAP note was not generated. Try again." });
    await soap.waitFor();
    service.overrides.delete(failing[0]);
    await soap.getByRole("button", { name: "Retry" }).click();
    await page.getByRole("textbox", { name: "SOAP note" }).waitFor();
    expect(await soap.count()).toBe(0);

    await page.getByRole("tab", { name: "Thinking Board" }).click();
    const board = page.getByRole("alert").filter({ hasText: "The Thinking Board could not be loaded. Try again." });
    await board.waitFor();
    expect(await page.getByText("No insights yet").count()).toBe(0);
    service.overrides.delete(failing[1]);
    await board.getByRole("button", { name: "Retry" }).click();
    await page.getByRole("button", { name: "Generate insights" }).waitFor();

    await page.getByRole("button", { name: "Create", exact: true }).click();
    const picker = page.getByRole("dialog", { name: "Create a letter" });
    const templates = picker.getByRole("alert").filter({ hasText: "Your templates could not be loaded. Try again." });
    await templates.waitFor();
    expect(await picker.getByText("No templates match").count()).toBe(0);
    service.overrides.delete(failing[2]);
    await templates.getByRole("button", { name: "Retry" }).click();
    await picker.getByRole("button", { name: "Referral" }).click();
    const letter = page.getByRole("alert").filter({ hasText: "The letter “Referral” was not created. Try again." });
    await letter.waitFor();
    expect(await page.getByRole("tab", { name: /Generating Referral/ }).count()).toBe(0);
    expect(c.reports).toEqual([]);
    service.overrides.delete(failing[3]);
    await letter.getByRole("button", { name: "Retry" }).click();
    await page.getByRole("tab", { name: "Referral" }).waitFor();
    expect(await letter.count()).toBe(0);
    expect(c.reports.map((r) => r.title)).toEqual(["Referral"]);
  });
});
