import { QueryClient } from "@tanstack/react-query";
import { describe, expect, it } from "vitest";
import {
  archiveDate,
  durationText,
  invalidateConsultations,
  letterTabs,
  normaliseSummary,
  patientBadge,
  sortConsultations,
} from "../../src/consultations/consultationsApi";
import { summaryPreview } from "../../src/consultations/summaryPreview";
import { htmlToMarkdown, markdownToHtml } from "../../src/consultations/markdown";
import { formatWhen } from "../../src/ui/format";

describe("consultation texts", () => {
  it.each([
    [0, "No audio"],
    [45, "<1 min"],
    [89, "1 min"],
    [90, "2 min"],
    [3599, "59 min"],
    [3600, "1h 0m"],
    [7500, "2h 5m"],
  ])("GivesTheDurationOf %s seconds as %s", (seconds, text) => {
    expect(durationText(seconds)).toBe(text);
  });

  it("TurnsStrayHtmlIntoMarkdownAndKeepsEveryOtherWordAsWritten", () => {
    expect(normaliseSummary("<B>Plan</B><br/>Rest<br>and <em>fluids</em>")).toBe("**Plan**\nRest\nand *fluids*");
    expect(normaliseSummary('<span class="x">kept text</span> <p style="a">para</p>')).toBe("kept text para");
    expect(normaliseSummary("<b><i>both</i></b>")).toBe("***both***");
    // Angle brackets around words that are no markup are the clinician's text.
    for (const line of [
      "Rash on <L arm> and trunk",
      "Allergy: <none known>",
      "Patient said: <inaudible> then stopped",
      "Seen by <Dr Smith>\nfollow up",
      "x<y>z",
      "eGFR <60 & K+ >5.5",
      "Allergy: ***PENICILLIN***",
      "### **Plan**",
    ])
      expect(normaliseSummary(line)).toBe(line);
  });

  it("MakesOneLineOfWordsFromASummaryWithHeadingListAndTable", () => {
    const md = "## Assessment\n- **Viral** URTI\n1. [Rest](https://x.test) and `fluids`\n\n| Drug | Dose |\n|---|---|\n| Paracetamol | 1 g |\n```\ncode\n```\n> quoted ~~old~~";
    expect(summaryPreview(md)).toBe("Assessment Viral URTI Rest and fluids Drug Dose Paracetamol 1 g quoted old");
  });

  it("SortsTheLoadedPageByDateEitherWayOrByLength", () => {
    const items = [
      { id: "a", created_at: "2026-01-02T10:00:00Z", total_audio_seconds: 60 },
      { id: "b", created_at: "2026-03-01T10:00:00Z", total_audio_seconds: 10 },
      { id: "c", created_at: "2025-12-01T10:00:00Z", total_audio_seconds: 900 },
    ];
    expect(sortConsultations(items, "recent").map((i) => i.id)).toEqual(["b", "a", "c"]);
    expect(sortConsultations(items, "oldest").map((i) => i.id)).toEqual(["c", "a", "b"]);
    expect(sortConsultations(items, "duration").map((i) => i.id)).toEqual(["c", "a", "b"]);
  });

  it("BadgesThePatientByInitialsOrUnlinked", () => {
    expect(patientBadge("ada king lovelace")).toBe("AK");
    expect(patientBadge(null)).toBe("UC");
    expect(patientBadge("  ")).toBe("UC");
  });

  it("GivesNoTabToTheSummariesGeneratedWithTheRecording", () => {
    const reports = [
      { id: "1", title: "SOAP", template_name: "SOAP Note" },
      { id: "2", title: "For patient", template_name: "Summary for Patient" },
      { id: "3", title: "Referral", template_name: "Referral" },
      { id: "4", title: "Ad hoc", template_name: null },
    ];
    expect(letterTabs(reports).map((r) => r.id)).toEqual(["3", "4"]);
  });
});

describe("invalidateConsultations", () => {
  it("MarksEveryListStaleAndTheOneConsultationOnlyWhenGivenItsId", async () => {
    const client = new QueryClient();
    for (const key of [["consultations", ""], ["consultations", "flu"], ["tray", "consultations"], ["consultation", "c1"], ["consultation", "c2"]])
      client.setQueryData(key, {});
    await invalidateConsultations(client);
    const stale = () =>
      client
        .getQueryCache()
        .getAll()
        .filter((q) => q.isStale())
        .map((q) => q.queryKey.join("/"))
        .sort();
    expect(stale()).toEqual(["consultations/", "consultations/flu"]);
    await invalidateConsultations(client, "c1");
    expect(stale()).toEqual(["consultation/c1", "consultations/", "consultations/flu"]);
  });
});

describe("note markdown", () => {
  it("KeepsHeadingsListsEmphasisAndLinksThroughTheEditorAndBack", () => {
    const md = "## Plan\n\nRest **well** and *drink*, ~~no~~ [leaflet](https://nhs.test/a)\n\n- one\n- two\n\n1. first\n2. second";
    expect(htmlToMarkdown(markdownToHtml(md))).toBe(md);
  });

  // Each form a note is stored in comes back byte for byte from the editor.
  const longNote = Array.from({ length: 250 }, (_, i) =>
    [`## Visit ${i + 1}`, `Seen for **review** of *iron* levels, ~~no~~ change in diet, plan as agreed today.`, "- Repeat bloods\n- Leaflet given"].join("\n\n"),
  ).join("\n\n");
  it.each([
    ["ATX headings", "# One\n\n## Two\n\n### Three\n\n#### Four"],
    ["bullets", "- one\n- two\n- three"],
    ["numbers", "1. first\n2. second\n3. third"],
    ["emphasis, strong, strike-through", "*soft* and **firm** and ~~gone~~ and ***both***"],
    ["nested lists", "- a\n    - b\n        - c\n- d\n\n1. x\n    1. y\n    2. z\n2. w\n\n- mixed\n    1. inner"],
    ["line breaks", "Seen today\nBP 120/80\nPulse 72"],
    ["links", "See [the leaflet](https://nhs.test/a) or [mail](mailto:gp@nhs.test)"],
    ["code", "Dose `5 mg` daily\n\n```\nfenced line\n```"],
    ["a quote", "> Feels *tired*"],
    ["an aligned table", "| Left | Mid | Right |\n| :--- | :---: | ---: |\n| a | b | c |"],
    ["a 5,000-word note", longNote],
  ])("GivesBackTheSameText %s", (_form, md) => {
    expect(htmlToMarkdown(markdownToHtml(md))).toBe(md);
  });

  it("WritesTheNotesFormsWhateverTheMarkupSaid", () => {
    expect(htmlToMarkdown("<h2>Plan</h2><p><b>a</b> <i>b</i> <s>c</s> <del>d</del> <strike>e</strike></p><ul><li>x</li></ul>")).toBe("## Plan\n\n**a** *b* ~~c~~ ~~d~~ ~~e~~\n\n- x");
  });

  it("KeepsSingleLineBreaksAsBreaks", () => {
    expect(markdownToHtml("line one\nline two")).toBe("<p>line one<br>line two</p>");
    expect(htmlToMarkdown("<p>line one<br>line two</p>")).toBe("line one\nline two");
  });

  it("EscapesMarkupAndDropsLinksThatAreNotWebAddresses", () => {
    const html = markdownToHtml('<script>x</script>\n\nSee [a](javascript:void) <img src=x onerror="alert(1)"> [b](data:text/html,x) [c](https://nhs.test/)');
    const box = document.createElement("div");
    box.innerHTML = html;
    expect(box.querySelectorAll("script, img, iframe")).toHaveLength(0);
    expect([...box.querySelectorAll("a")].map((a) => a.getAttribute("href"))).toEqual(["https://nhs.test/"]);
    expect([...box.querySelectorAll("*")].flatMap((el) => el.getAttributeNames()).filter((n) => n.startsWith("on"))).toEqual([]);
    expect(box.textContent).toContain("<script>x</script>");
  });

  it("KeepsATableAListAQuoteAndEmphasisThroughTheEditorAndBack", () => {
    const note = [
      "## Results",
      "",
      "| Test | Value | Range |",
      "| --- | --- | --- |",
      "| Hb | **98** g/L | 120–160 |",
      "| Ferritin | 8 µg/L | 15–150 |",
      "",
      "> Patient reports *fatigue* for three weeks.",
      "",
      "- Start ferrous sulfate",
      "- Repeat FBC in 4 weeks",
      "",
      "1. Safety-net advice given",
      "2. Leaflet sent",
    ].join("\n");
    const html = markdownToHtml(note);
    const box = document.createElement("div");
    box.innerHTML = html;
    expect(box.querySelectorAll("table th")).toHaveLength(3);
    expect(box.querySelectorAll("table tbody tr")).toHaveLength(2);
    expect(box.querySelector("blockquote em")?.textContent).toBe("fatigue");
    expect(box.querySelector("td strong")?.textContent).toBe("98");
    expect(htmlToMarkdown(html)).toBe(note);
    // And once more: the round trip is stable.
    expect(htmlToMarkdown(markdownToHtml(htmlToMarkdown(html)))).toBe(note);
  });
});

// The archive's date column names the year only when it is not the year of `now`.
describe("archive date", () => {
  const now = new Date(2026, 11, 18, 9, 0);
  it.each([
    ["a day of this year", new Date(2026, 2, 5, 14, 30), "dayMonth"],
    ["the first day of this year", new Date(2026, 0, 1, 0, 5), "dayMonth"],
    ["the last day of last year", new Date(2025, 11, 31, 23, 55), "day"],
    ["a day of next year", new Date(2027, 0, 2, 8, 0), "day"],
  ] as const)("%s", (_what, at, style) => {
    const iso = at.toISOString();
    expect(archiveDate(iso, now)).toEqual({ day: formatWhen(iso, style), time: formatWhen(iso, "time") });
  });

  it("FollowsTheClockItIsGiven", () => {
    const iso = new Date(2025, 5, 1, 12, 0).toISOString();
    expect(archiveDate(iso, new Date(2025, 11, 1)).day).toBe(formatWhen(iso, "dayMonth"));
    expect(archiveDate(iso, new Date(2026, 0, 1)).day).toBe(formatWhen(iso, "day"));
  });
});
