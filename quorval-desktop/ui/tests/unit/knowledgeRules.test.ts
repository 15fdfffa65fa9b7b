import { describe, expect, it } from "vitest";
import { documentStateText, lastImportText, ownDocumentCount, packReady, pickerAddress, sizeText, uploadProblem } from "../../src/settings/knowledgeRules";

const limits = { allowed_extensions: [".pdf", ".docx", ".md"], max_file_bytes: 10 * 1024 * 1024, max_documents: 10 };

describe("knowledge rules", () => {
  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1 KB"],
    [1536, "2 KB"],
    [1024 * 1024, "1.0 MB"],
    [5.25 * 1024 * 1024, "5.3 MB"],
  ])("%s bytes read %s", (bytes, text) => {
    expect(sizeText(bytes)).toBe(text);
  });

  it.each([
    [{ name: "Policy.PDF", size: 10 }, null],
    [{ name: "rota.xlsx", size: 10 }, "rota.xlsx: unsupported type. Use .pdf, .docx, .md."],
    [{ name: "README", size: 10 }, "README: unsupported type. Use .pdf, .docx, .md."],
    [{ name: "big.pdf", size: 10 * 1024 * 1024 + 1 }, "big.pdf: larger than the 10.0 MB limit."],
    [{ name: "exact.pdf", size: 10 * 1024 * 1024 }, null],
    [{ name: "empty.md", size: 0 }, "empty.md: the file is empty."],
  ])("%o", (file, problem) => {
    expect(uploadProblem(file, limits)).toBe(problem);
  });

  it("CountsOnlyDocumentsOfThisAppAgainstTheLimit", () => {
    const docs = [
      ...Array.from({ length: 10 }, (_, i) => ({ id: `d${i}`, title: "x", status: "ready" })),
      { id: "e1", title: "EHR", status: "ready", source: "ehr" },
      { id: "e2", title: "EHR", status: "ready", managed_in_ehr: true },
    ];
    expect(ownDocumentCount(docs)).toBe(10);
  });

  it.each([
    [{ kind: "resync", imported: 0, updated: 2, removed: 1, unchanged: 4, skipped_count: 0 }, "Last update from Drive: 2 updated · 1 removed · 4 unchanged"],
    [{ kind: "picker", imported: 3, skipped_count: 1 }, "Last import: 3 imported · 1 skipped"],
    [{ kind: "picker" }, "Last import: nothing to do"],
    [{ kind: "resync", error: "Google refused the token", imported: 3 }, "Google refused the token"],
  ])("%o", (last, text) => {
    expect(lastImportText(last)).toBe(text);
  });

  it.each([
    [{ status: "ready", chunk_count: 1 }, "Ready · 1 passage searchable"],
    [{ status: "ready", chunk_count: 12 }, "Ready · 12 passages searchable"],
    [{ status: "failed" }, "Indexing failed."],
    [{ status: "failed", status_detail: "Scanned PDF without text" }, "Scanned PDF without text"],
    [{ status: "pending" }, "Waiting to be read…"],
  ])("%o", (d, text) => {
    expect(documentStateText({ id: "x", title: "t", ...d })).toBe(text);
  });

  it.each([
    ["Asthma", "Practical answers on asthma", true],
    ["Abc", "Practical answers on asthma", false],
    ["Asthma", "too short", false],
    ["Asthma reviews ok", "ASTHMA REVIEWS OK", false],
  ])("a pack %s / %s may be created: %s", (title, subtitle, ok) => {
    expect(packReady(title, subtitle)).toBe(ok);
  });
});

describe("Drive picker address", () => {
  it.each([
    ["/navomer/knowledge/drive/pick?s=1", "https://api.clinic.test/navomer/knowledge/drive/pick?s=1"],
    ["/pick", "https://api.clinic.test/pick"],
    ["@evil.example/pick", null],
    ["//evil.example/pick", null],
    ["/\\evil.example/pick", null],
    ["\\evil.example/pick", null],
    ["https://evil.example/pick", null],
    ["pick", null],
    ["", null],
    ["/ pick", null],
    [null, null],
  ])("KeepsThePickerOnTheApiOrigin %s", (path, address) => {
    expect(pickerAddress("https://api.clinic.test/api/v1", path)).toBe(address);
  });
});
