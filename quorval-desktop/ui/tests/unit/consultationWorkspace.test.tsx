import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act, createElement } from "react";
import { createRoot, type Root } from "react-dom/client";
import { MemoryRouter, Route, Routes } from "react-router";
import { afterEach, describe, expect, it, vi } from "vitest";
import { pass, until } from "./settle";
import { api } from "../../src/api/client";
import { ApiError } from "../../src/api/errors";
import { consultationsApi, reportsApi, speakerLabel, speakerStyle } from "../../src/consultations/consultationsApi";
import { ConsultationWorkspace, type RecordingView } from "../../src/consultations/ConsultationWorkspace";
import * as markdown from "../../src/consultations/markdown";
import type { Editor } from "@tiptap/core";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const consultation = {
  id: "c1",
  title: "Visit",
  patient_id: null,
  patient_name: null,
  created_at: "2026-12-01T09:30:00Z",
  total_audio_seconds: 0,
  transcripts: [],
  reports: [],
  clinical_summary_text: "done",
  free_form_text: null,
};

describe("ConsultationWorkspace", () => {
  let root: Root | undefined;
  afterEach(() => {
    act(() => root?.unmount());
    root = undefined;
    document.body.innerHTML = "";
    vi.restoreAllMocks();
  });

  const idle: RecordingView = { recording: false, createdId: null, finalLines: 0 };
  // The workspace on its route inside a query client; `show` renders it again with another recording view.
  function mount(view: RecordingView = idle, client = new QueryClient({ defaultOptions: { queries: { retry: false } } })) {
    const host = document.createElement("div");
    document.body.append(host);
    root = createRoot(host);
    const show = (next: RecordingView) =>
      act(() =>
        root!.render(
          createElement(
            QueryClientProvider,
            { client },
            createElement(
              MemoryRouter,
              { initialEntries: ["/consultations/c1"] },
              createElement(Routes, null, createElement(Route, { path: "/consultations/:id", element: createElement(ConsultationWorkspace, { recordingView: next }) })),
            ),
          ),
        ),
      );
    show(view);
    return { host, show };
  }

  it("FetchesNothingWhileARecordingRunsAndLoadsTheConsultationOnceItEnds", async () => {
    const get = vi.spyOn(consultationsApi, "get").mockResolvedValue(consultation as never);
    const { host, show } = mount({ recording: true, createdId: "c9", finalLines: 3 });
    await act(async () => undefined);
    expect(get).not.toHaveBeenCalled();
    expect(host.querySelector("[aria-label='Loading consultation']")).not.toBeNull();

    show({ recording: false, createdId: "c9", finalLines: 3 });
    await until(() => expect(host.textContent).toContain("Visit"));
    expect(get).toHaveBeenCalledWith("c1");
    // The route's id wins over the recording's consultation.
    expect(get).not.toHaveBeenCalledWith("c9");
  });

  it("SaysWhenTheSoapNoteOrALetterFailedAndOffersRetry", async () => {
    vi.spyOn(consultationsApi, "get").mockResolvedValue({
      ...consultation,
      clinical_summary_text: "",
      transcripts: [{ id: "t1", text: "Hello", speaker_id: null }],
    } as never);
    const generate = vi.spyOn(consultationsApi, "generateNote").mockRejectedValue(new ApiError(500, "UNKNOWN_ERROR", "Internal Server Error"));
    vi.spyOn(api, "get").mockResolvedValue([{ id: "t1", name: "Referral", description: null, is_system: false }]);
    const create = vi.spyOn(reportsApi, "create").mockRejectedValue(new TypeError("Failed to fetch"));
    const { host } = mount(idle, new QueryClient({ defaultOptions: { queries: { retry: false }, mutations: { retry: false } } }));
    const button = (name: string) => [...host.querySelectorAll("button")].find((b) => b.textContent === name)!;
    await until(() => expect(button("Generate SOAP Note")).toBeTruthy());
    act(() => button("Generate SOAP Note").click());
    const alert = () => host.querySelector("[role='alert']");
    await until(() => expect(alert()?.textContent).toContain("The SOAP note was not generated. Try again."));
    act(() => (alert()!.querySelector("button") as HTMLButtonElement).click());
    await until(() => expect(generate).toHaveBeenCalledTimes(2));
    // The retry fails too: the screen says so again before the next step.
    await until(() => expect(alert()?.textContent).toContain("The SOAP note was not generated."));

    act(() => button("Create").click());
    await until(() => expect(button("Referral")).toBeTruthy());
    act(() => button("Referral").click());
    await until(() =>
      expect(host.textContent).toContain("The letter “Referral” was not created. Quorval can’t reach the service right now. It will reconnect on its own."),
    );
    // The pending tab is gone and nothing opened in its place.
    expect(host.textContent).not.toContain("Generating Referral…");
    act(() => button("Retry").click());
    await until(() => expect(create).toHaveBeenCalledTimes(2));
    // The retry goes with the first try's key: a letter whose reply was lost is not made twice.
    expect(create.mock.calls[1]).toEqual(["t1", "c1", create.mock.calls[0][2]]);
    expect(create.mock.calls[0][2]).toEqual(expect.any(String));
    await until(() => expect(host.textContent).toContain("The letter “Referral” was not created."));
    await pass(20);
  });

  it("KeepsAHeaderChangeThatFailedOnScreenWithItsSentence", async () => {
    vi.spyOn(consultationsApi, "get").mockResolvedValue(consultation as never);
    vi.spyOn(api, "get").mockResolvedValue({ items: [{ id: "p1", full_name: "Ada Byron" }], total: 1 });
    let failTitle: (e: unknown) => void = () => undefined;
    const update = vi
      .spyOn(consultationsApi, "update")
      .mockImplementationOnce(() => new Promise((_, reject) => (failTitle = reject)))
      .mockRejectedValueOnce(new ApiError(500, "UNKNOWN_ERROR", "Internal Server Error"));
    const { host } = mount();
    await until(() => expect(host.querySelector("h1")?.textContent).toBe("Visit"));
    act(() => (host.querySelector("h1") as HTMLElement).click());
    const field = host.querySelector<HTMLInputElement>("input[aria-label='Consultation title']")!;
    const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
    act(() => {
      setter.call(field, "Knee review");
      field.dispatchEvent(new Event("input", { bubbles: true }));
    });
    act(() => field.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true })));
    // While the title saves, the patient choice of the same header waits.
    const choice = () => host.querySelector<HTMLSelectElement>("select[aria-label='Link, change or clear the patient']")!;
    await until(() => expect(choice().disabled).toBe(true));
    expect(host.querySelector("h1")?.textContent).toBe("Knee review");
    await act(async () => failTitle(new ApiError(500, "UNKNOWN_ERROR", "Internal Server Error")));
    // The typed title is back in its field, with the reason, for Enter to send again.
    await until(() => expect(host.querySelector<HTMLInputElement>("input[aria-label='Consultation title']")?.value).toBe("Knee review"));
    expect(host.textContent).toContain("The title was not saved.");
    expect(update).toHaveBeenCalledTimes(1);

    await until(() => expect(choice().disabled).toBe(false));
    await until(() => expect(choice().querySelectorAll("option")).toHaveLength(2));
    act(() => {
      choice().value = "p1";
      choice().dispatchEvent(new Event("change", { bubbles: true }));
    });
    const link = () => [...host.querySelectorAll("button")].find((b) => b.textContent === "Link patient");
    act(() => link()!.click());
    await until(() => expect(host.textContent).toContain("The patient was not linked."));
    expect(update).toHaveBeenLastCalledWith("c1", { patient_id: "p1" });
    // The pick stays, so Link patient can go again.
    expect(choice().value).toBe("p1");
    expect(link()).toBeDefined();
    await pass(20);
  });

  it("TakesNoTypingIntoTheNotesWhileTheyAreGenerated", async () => {
    vi.spyOn(consultationsApi, "get").mockResolvedValue({
      ...consultation,
      free_form_text: "Knee swollen",
      transcripts: [{ id: "t1", text: "Hello", speaker_id: 1 }],
    } as never);
    let answer!: (v: { text: string }) => void;
    vi.spyOn(consultationsApi, "generateNote").mockReturnValue(new Promise((r) => (answer = r)) as never);
    const { host } = mount();
    const button = (name: string) => [...host.querySelectorAll("button")].find((b) => (b.getAttribute("aria-label") ?? b.textContent) === name);
    const notes = () => host.querySelector('[aria-label="Clinical notes"]');
    await until(() => expect(button("Notes")).toBeDefined());
    act(() => button("Notes")!.click());
    await until(() => expect(button("Regenerate")?.disabled).toBe(false));
    expect(notes()?.getAttribute("aria-readonly")).toBe("false");
    act(() => button("Regenerate")!.click());
    await until(() => expect(button("Generating…")).toBeDefined());
    expect(notes()?.getAttribute("aria-readonly")).toBe("true");
    expect(notes()?.getAttribute("contenteditable")).toBe("false");
    await act(async () => answer({ text: "S: knee pain" }));
    await until(() => expect(notes()?.getAttribute("aria-readonly")).toBe("false"));
    expect(host.textContent).toContain("knee pain");
  });

  it("SaysADeleteOrARegenerateThatFailedAndLeavesTheDocument", async () => {
    vi.spyOn(consultationsApi, "get").mockResolvedValue({
      ...consultation,
      free_form_text: "Knee swollen",
      transcripts: [{ id: "t1", text: "Hello", speaker_id: 1 }],
      reports: [{ id: "r1", title: "Referral", template_name: "Referral" }],
    } as never);
    vi.spyOn(consultationsApi, "generateNote").mockRejectedValue(new ApiError(500, "UNKNOWN_ERROR", "Internal Server Error"));
    vi.spyOn(reportsApi, "get").mockResolvedValue({ id: "r1", title: "Referral", content: "Dear colleague" });
    const remove = vi.spyOn(reportsApi, "remove").mockRejectedValue(new ApiError(500, "UNKNOWN_ERROR", "Internal Server Error"));
    const { host } = mount();
    const button = (name: string) => [...host.querySelectorAll("button")].find((b) => (b.getAttribute("aria-label") ?? b.textContent) === name);
    await until(() => expect(button("Notes")).toBeDefined());
    act(() => button("Notes")!.click());
    await until(() => expect(button("Regenerate")?.disabled).toBe(false));
    act(() => button("Regenerate")!.click());
    await until(() => expect(host.textContent).toContain("The notes were not regenerated; your text is as it was."));
    expect(host.textContent).toContain("Knee swollen");

    act(() => button("Referral")!.click());
    await until(() => expect(button("Delete document")).toBeDefined());
    act(() => button("Delete document")!.click());
    act(() => button("Confirm delete")!.click());
    await until(() => expect(host.textContent).toContain("The document was not deleted."));
    expect(remove).toHaveBeenCalledTimes(1);
    // Still on the letter, which is still there.
    expect(host.textContent).toContain("Dear colleague");
    await pass(20);
  });

  it("AddsTheManualTranscriptAgainWithOnlyTheLinesThatWereNotSaved", async () => {
    vi.spyOn(consultationsApi, "get").mockResolvedValue({ ...consultation, transcripts: [] } as never);
    const posted: string[] = [];
    let failOn = "Third.";
    vi.spyOn(consultationsApi, "saveTranscript").mockImplementation(async (_id, text) => {
      if (text === failOn) throw new Error("network down");
      posted.push(text);
      return undefined as never;
    });
    const { host } = mount();
    await until(() => expect(host.textContent).toContain("Visit"));
    const button = (name: string) => [...host.querySelectorAll("button")].find((b) => b.textContent === name)!;
    act(() => button("Transcript").click());
    act(() => button("Add manually").click());
    const area = host.querySelector("textarea")!;
    const type = (value: string) =>
      act(() => {
        Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!.call(area, value);
        area.dispatchEvent(new Event("input", { bubbles: true }));
      });
    type("First.\n\n  Second.  \nThird.\nFourth.");
    await act(async () => button("Add to transcript").click());
    await until(() => expect(host.textContent).toContain("Save failed"));
    expect(posted).toEqual(["First.", "Second."]);
    expect(area.value).toBe("Third.\nFourth.");
    failOn = "";
    await act(async () => button("Add to transcript").click());
    await until(() => expect(host.querySelector("textarea")).toBeNull());
    expect(posted).toEqual(["First.", "Second.", "Third.", "Fourth."]);
  });

  it("ParsesTheNotesWhenTheirTabIsFirstShownAndKeepsTheirEditWhileHidden", async () => {
    vi.spyOn(consultationsApi, "get").mockResolvedValue({ ...consultation, free_form_text: "Stored note" } as never);
    const parse = vi.spyOn(markdown, "markdownToHtml");
    const { host } = mount();
    await until(() => expect(host.textContent).toContain("Visit"));
    const tab = (name: string) => [...host.querySelectorAll("[role='tab']")].find((b) => b.textContent === name) as HTMLElement;
    const notes = () => host.querySelector<HTMLElement>('[aria-label="Clinical notes"]');
    // Opened on the SOAP tab, then the transcript: the note is neither in the page nor parsed.
    act(() => tab("Transcript").click());
    expect(notes()).toBeNull();
    expect(parse.mock.calls.map(([md]) => md)).not.toContain("Stored note");

    act(() => tab("Notes").click());
    expect(notes()?.textContent).toBe("Stored note");
    act(() => void (notes() as HTMLElement & { editor: Editor }).editor.commands.setContent("<p>Stored note, knee swollen</p>"));
    await until(() => expect(host.textContent).toContain("Unsaved changes"));

    // Hidden again, the editor stays with its edit; shown again, nothing is parsed anew.
    const noteParses = () => parse.mock.calls.filter(([md]) => md.startsWith("Stored note")).length;
    const parsed = noteParses();
    act(() => tab("SOAP").click());
    expect(notes()?.closest("[role='tabpanel']")?.hasAttribute("hidden")).toBe(true);
    act(() => tab("Notes").click());
    expect(notes()?.textContent).toBe("Stored note, knee swollen");
    expect(noteParses()).toBe(parsed);
  });

  it.each([
    [1, "Doctor", "doctor"],
    [0, "Patient", "patient"],
    [2, "Speaker 1", "room-a"],
    [3, "Speaker 2", "room-b"],
    [null, "Speaker", "speaker"],
    [-1, "Speaker", "speaker"],
  ])("LabelsAndStylesTheSavedSpeaker %s", (id, label, style) => {
    expect(speakerLabel(id)).toBe(label);
    expect(speakerStyle(id)).toBe(style);
  });
});
