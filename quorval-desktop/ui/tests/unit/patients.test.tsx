import { act, createElement } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";
import {
  dateOfBirthText,
  documentKind,
  ehrPatientsApi,
  patientBody,
  patientForm,
  emptyPatientForm,
  type Patient,
} from "../../src/patients/patientsApi";
import { useEhrPatientSearch, type EhrPatientSearch } from "../../src/patients/useEhrPatientSearch";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const patient = (over: Partial<Patient>): Patient => ({
  id: "p1",
  full_name: "Ada Lovelace",
  identifier: null,
  date_of_birth: null,
  gender: null,
  email: null,
  ...over,
});

describe("patient form", () => {
  it("JoinsTrimmedNamesWithOneSpaceAndSendsEmptyOptionalFieldsAsNull", () => {
    expect(patientBody({ ...emptyPatientForm, firstName: "Ada" })).toEqual({
      full_name: "Ada",
      identifier: null,
      date_of_birth: null,
      gender: null,
      email: null,
    });
    expect(
      patientBody({ ...emptyPatientForm, firstName: "  Ada ", lastName: " King ", email: " a@b.test ", identifier: " 943 ", gender: "Female", date_of_birth: "1815-12-10" }),
    ).toEqual({ full_name: "Ada King", identifier: "943", date_of_birth: "1815-12-10", gender: "Female", email: "a@b.test" });
  });

  it("NeverSendsTheIdentifierWhenUpdating", () => {
    expect(patientBody({ ...emptyPatientForm, firstName: "Ada", identifier: "123" }, true)).not.toHaveProperty("identifier");
  });

  it("PutsEveryWordAfterTheFirstIntoTheLastName", () => {
    expect(patientForm(patient({ full_name: " Ada King Lovelace ", email: "a@b.test" }))).toEqual({
      firstName: "Ada",
      lastName: "King Lovelace",
      email: "a@b.test",
      date_of_birth: "",
      gender: "",
      identifier: "",
    });
  });

  it("ReadsTheDateOfBirthAsALocalCalendarDay", () => {
    const expected = new Date(2024, 2, 1).toLocaleDateString(undefined, { day: "numeric", month: "short", year: "numeric" });
    expect(dateOfBirthText("2024-03-01")).toBe(expected);
    expect(dateOfBirthText(null)).toBe("Not provided");
    expect(dateOfBirthText("")).toBe("Not provided");
  });

  it.each([
    ["application/pdf", "PDF"],
    ["image/png", "Image"],
    ["application/msword", "Word"],
    ["application/vnd.openxmlformats-officedocument.wordprocessingml.document", "Word"],
    ["text/csv", "Spreadsheet"],
    ["text/tab-separated-values", "Text"],
    ["text/tsv", "Spreadsheet"],
    ["application/json", "JSON"],
    ["text/markdown", "Text"],
    ["application/zip", "File"],
    [null, "File"],
  ])("LabelsTheContentType %s as %s", (type, label) => {
    expect(documentKind(type)).toBe(label);
  });
});

describe("useEhrPatientSearch", () => {
  let root: Root | undefined;
  afterEach(() => {
    act(() => root?.unmount());
    root = undefined;
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  const loaded = [patient({ id: "p1", full_name: "Ada Lovelace", identifier: "943" }), patient({ id: "p2", full_name: "Brian Cox" })];

  function mount(query: string, directory: typeof loaded | null = loaded, directoryError = false) {
    const seen: { current: EhrPatientSearch | null } = { current: null };
    function Probe({ q }: { q: string }) {
      seen.current = useEhrPatientSearch(q, directory, directoryError);
      return null;
    }
    const el = document.createElement("div");
    root = createRoot(el);
    act(() => root!.render(createElement(Probe, { q: query })));
    return {
      seen,
      type: (q: string) => act(() => root!.render(createElement(Probe, { q }))),
    };
  }

  it("AnswersShortQueriesFromTheLoadedPatientsWithoutCallingTheSearch", () => {
    const search = vi.spyOn(ehrPatientsApi, "searchPatients");
    const { seen } = mount("a");
    expect(search).not.toHaveBeenCalled();
    expect(seen.current).toMatchObject({ loading: false, degraded: false, answered: true, sources: [] });
    expect(seen.current!.matches.map((m) => [m.source, m.external_id, m.patient_id])).toEqual([
      ["quorval_native", "p1", "p1"],
      ["quorval_native", "p2", "p2"],
    ]);
  });

  it("SearchesOnce180msAfterTheLastKeystrokeAndIgnoresRepliesToOlderQueries", async () => {
    vi.useFakeTimers();
    const replies: Record<string, (v: unknown) => void> = {};
    const search = vi.spyOn(ehrPatientsApi, "searchPatients").mockImplementation(
      (q) => new Promise((resolve) => (replies[q] = resolve as (v: unknown) => void)) as never,
    );
    const { seen, type } = mount("ad");
    expect(seen.current!.loading).toBe(true);
    act(() => vi.advanceTimersByTime(100));
    type("ada");
    act(() => vi.advanceTimersByTime(179));
    expect(search).not.toHaveBeenCalled();
    act(() => vi.advanceTimersByTime(1));
    expect(search).toHaveBeenCalledWith("ada", 8);
    type("adam");
    act(() => vi.advanceTimersByTime(180));
    await act(async () => replies.ada({ matches: [{ full_name: "Stale" }], sources: [] }));
    expect(seen.current!.answered).toBe(false);
    await act(async () =>
      replies.adam({ matches: [{ full_name: "Adam Smith" }], sources: [{ source: "emis", state: "error", count: null, error: "down" }] }),
    );
    expect(seen.current).toMatchObject({ loading: false, degraded: true, answered: true });
    expect(seen.current!.matches.map((m) => m.full_name)).toEqual(["Adam Smith"]);
  });

  it("FallsBackToMatchingLoadedPatientsByNameOrIdentifierWhenTheSearchFails", async () => {
    vi.useFakeTimers();
    vi.spyOn(ehrPatientsApi, "searchPatients").mockRejectedValue(new Error("down"));
    const { seen } = mount("94");
    await act(async () => vi.advanceTimersByTime(180));
    expect(seen.current).toMatchObject({
      loading: false,
      degraded: true,
      answered: true,
      sources: [{ source: "search", state: "error", count: null, error: "unavailable" }],
    });
    expect(seen.current!.matches.map((m) => m.patient_id)).toEqual(["p1"]);
  });

  // A directory that could not be read is never searched as if it held no one.
  it.each([
    { name: "short query", query: "a", searchFails: false },
    { name: "search fails too", query: "94", searchFails: true },
  ])("SaysTheDirectoryFailedWhereItsAnswerIsNeeded: $name", async ({ query, searchFails }) => {
    vi.useFakeTimers();
    vi.spyOn(ehrPatientsApi, "searchPatients").mockImplementation(() => (searchFails ? Promise.reject(new Error("down")) : new Promise(() => undefined)) as never);
    const { seen } = mount(query, null, true);
    await act(async () => vi.advanceTimersByTime(180));
    expect(seen.current).toMatchObject({ directoryFailed: true, answered: false, matches: [] });
  });

  it("MatchesADirectoryThatAnswersAfterTheSearchFailed", async () => {
    vi.useFakeTimers();
    vi.spyOn(ehrPatientsApi, "searchPatients").mockRejectedValue(new Error("down"));
    const seen: { current: EhrPatientSearch | null } = { current: null };
    function Probe({ directory }: { directory: typeof loaded | null }) {
      seen.current = useEhrPatientSearch("94", directory, directory === null);
      return null;
    }
    root = createRoot(document.createElement("div"));
    act(() => root!.render(createElement(Probe, { directory: null })));
    await act(async () => vi.advanceTimersByTime(180));
    expect(seen.current!.directoryFailed).toBe(true);
    act(() => root!.render(createElement(Probe, { directory: loaded })));
    expect(seen.current).toMatchObject({ directoryFailed: false, answered: true });
    expect(seen.current!.matches.map((m) => m.patient_id)).toEqual(["p1"]);
  });

  it("SettlesWhenTheCallerPassesAFreshListOnEveryRender", () => {
    let renders = 0;
    function Probe() {
      renders++;
      useEhrPatientSearch("", []);
      return null;
    }
    root = createRoot(document.createElement("div"));
    act(() => root!.render(createElement(Probe)));
    expect(renders).toBeLessThan(5);
  });

  it("DropsAPendingSearchWhenTheQueryBecomesShort", async () => {
    vi.useFakeTimers();
    let resolve!: (v: unknown) => void;
    vi.spyOn(ehrPatientsApi, "searchPatients").mockImplementation(() => new Promise((r) => (resolve = r)) as never);
    const { seen, type } = mount("ada");
    act(() => vi.advanceTimersByTime(180));
    type("a");
    await act(async () => resolve({ matches: [{ full_name: "Late" }], sources: [] }));
    expect(seen.current!.matches.map((m) => m.full_name)).toEqual(["Ada Lovelace", "Brian Cox"]);
  });
});

describe("useChoosePatientMatch", () => {
  let root: Root | undefined;
  afterEach(() => {
    act(() => root?.unmount());
    root = undefined;
    vi.restoreAllMocks();
  });

  it("UsesALinkedMatchAsItIsAndAddsAnEhrOnlyMatchBeforeChoosingIt", async () => {
    const { useChoosePatientMatch } = await import("../../src/patients/useEhrPatientSearch");
    const link = vi.spyOn(ehrPatientsApi, "linkPatient").mockResolvedValueOnce({ patient_id: "new1" }).mockRejectedValueOnce(new Error("x"));
    const chosen: string[] = [];
    const seen: { current: ReturnType<typeof useChoosePatientMatch> | null } = { current: null };
    function Probe() {
      seen.current = useChoosePatientMatch((id) => chosen.push(id));
      return null;
    }
    root = createRoot(document.createElement("div"));
    act(() => root!.render(createElement(Probe)));
    const ehr = { source: "emis", external_id: "e9", patient_id: null, full_name: "Cara Dune", date_of_birth: null, identifier: null, gender: null, last_seen_at: null };
    await act(() => seen.current!.choose({ ...ehr, patient_id: "p7" }));
    expect(link).not.toHaveBeenCalled();
    await act(() => seen.current!.choose(ehr));
    expect(link).toHaveBeenCalledWith(ehr);
    expect(chosen).toEqual(["p7", "new1"]);
    await act(() => seen.current!.choose(ehr));
    expect(chosen).toEqual(["p7", "new1"]);
    expect(seen.current!.error).toBe("Could not add Cara Dune from the EHR — try again.");
    expect(seen.current!.adding).toBe(false);
  });
});

describe("patient directory while the service does not answer", () => {
  let root: Root | undefined;
  afterEach(() => {
    act(() => root?.unmount());
    root = undefined;
    document.body.innerHTML = "";
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  it("ShowsUnknownFiguresThenAfter10sASentenceAndRetry", async () => {
    vi.useFakeTimers();
    const { QueryClient, QueryClientProvider } = await import("@tanstack/react-query");
    const { MemoryRouter } = await import("react-router");
    const { PatientsPage } = await import("../../src/patients/PatientsPage");
    const { patientsApi } = await import("../../src/patients/patientsApi");
    const list = vi.spyOn(patientsApi, "list").mockImplementation(() => new Promise(() => undefined));
    const host = document.body.appendChild(document.createElement("div"));
    root = createRoot(host);
    act(() =>
      root!.render(
        createElement(
          QueryClientProvider,
          { client: new QueryClient({ defaultOptions: { queries: { retry: false } } }) },
          createElement(MemoryRouter, null, createElement(PatientsPage)),
        ),
      ),
    );
    await act(async () => vi.advanceTimersByTimeAsync(300));
    const figures = () => [...host.querySelectorAll(".patients-stats strong")].map((s) => s.textContent);
    expect(figures()).toEqual(["—", "—", "—"]);
    expect(host.textContent).not.toContain("Still loading patients…");
    await act(async () => vi.advanceTimersByTimeAsync(10_000));
    expect(host.textContent).toContain("Still loading patients…");
    expect(figures()).toEqual(["—", "—", "—"]);
    const calls = list.mock.calls.length;
    const retry = [...host.querySelectorAll("button")].find((b) => b.textContent === "Retry")!;
    act(() => retry.click());
    await act(async () => vi.advanceTimersByTimeAsync(10));
    expect(list.mock.calls.length).toBe(calls + 1);
    // A retry is a new wait: the sentence comes back only if this one hangs too.
    expect(host.textContent).not.toContain("Still loading patients…");
    await act(async () => vi.advanceTimersByTimeAsync(10_000));
    expect(host.textContent).toContain("Still loading patients…");
  });
});
