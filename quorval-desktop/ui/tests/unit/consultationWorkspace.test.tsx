import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act, createElement } from "react";
import { createRoot, type Root } from "react-dom/client";
import { MemoryRouter, Route, Routes } from "react-router";
import { afterEach, describe, expect, it, vi } from "vitest";
import { consultationsApi } from "../../src/consultations/consultationsApi";
import { ConsultationWorkspace, type RecordingView } from "../../src/consultations/ConsultationWorkspace";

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

  it("FetchesNothingWhileARecordingRunsAndLoadsTheConsultationOnceItEnds", async () => {
    const get = vi.spyOn(consultationsApi, "get").mockResolvedValue(consultation as never);
    const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
    const host = document.createElement("div");
    document.body.append(host);
    root = createRoot(host);
    const render = (view: RecordingView) =>
      act(() =>
        root!.render(
          createElement(
            QueryClientProvider,
            { client },
            createElement(
              MemoryRouter,
              { initialEntries: ["/consultations/c1"] },
              createElement(Routes, null, createElement(Route, { path: "/consultations/:id", element: createElement(ConsultationWorkspace, { recordingView: view }) })),
            ),
          ),
        ),
      );
    render({ recording: true, createdId: "c9", finalLines: 3 });
    await act(async () => undefined);
    expect(get).not.toHaveBeenCalled();
    expect(host.querySelector("[aria-label='Loading consultation']")).not.toBeNull();

    render({ recording: false, createdId: "c9", finalLines: 3 });
    await vi.waitFor(() => expect(host.textContent).toContain("Visit"));
    expect(get).toHaveBeenCalledWith("c1");
    // The route's id wins over the recording's consultation.
    expect(get).not.toHaveBeenCalledWith("c9");
  });
});
