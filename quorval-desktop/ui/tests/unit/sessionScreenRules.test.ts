import { describe, expect, it } from "vitest";
import type { TranscriptItem } from "../../src/agentSession/transcript";
import { canPreview, filePath } from "../../src/agentSessionScreen/FilesTab";
import {
  answeredQuestions,
  buildRows,
  exportFileName,
  exportToast,
  findMatches,
  readPins,
  replyQuote,
  splitQuote,
  workflowText,
  writePins,
} from "../../src/agentSessionScreen/rules";

let n = 0;
const ev = (event: Record<string, unknown>, speaker?: string): TranscriptItem => ({
  kind: "event",
  id: "i" + ++n,
  at: "2026-12-15T10:00:00Z",
  event: event as never,
  streaming: false,
  speaker: speaker ? { kind: "bot", id: speaker, name: speaker } : undefined,
});
const user = (text: string): TranscriptItem => ({ kind: "user", id: "u" + ++n, at: "2026-12-15T10:00:00Z", text });

describe("step rows", () => {
  it("folds finished ordinary steps of one speaker and keeps unfinished, failed and linked steps alone", () => {
    const items = [
      ev({ type: "tool_call", call_id: "a", name: "read_page" }),
      ev({ type: "tool_result", call_id: "a", result: "ok" }),
      ev({ type: "tool_call", call_id: "b", name: "click" }),
      ev({ type: "tool_result", call_id: "b", result: "ok" }),
      ev({ type: "tool_call", call_id: "c", name: "type" }),
      ev({ type: "tool_result", call_id: "c", result: "Denied: not allowed" }),
      ev({ type: "tool_call", call_id: "d", name: "google_drive__choose_files" }),
      ev({ type: "text", text: "Done" }),
    ];
    const rows = buildRows(items);
    expect(rows.map((r) => r.kind)).toEqual(["worklog", "step", "step", "item"]);
    expect(rows[0].kind === "worklog" && rows[0].steps.length).toBe(2);
    expect(rows[2].kind === "step" && rows[2].link).toBe("Choose from Google Drive");
  });

  it("starts a new work log when the speaker changes", () => {
    const items = ["x", "x", "y", "y"].flatMap((s, i) => [
      ev({ type: "tool_call", call_id: "c" + i, name: "read_page" }, s),
      ev({ type: "tool_result", call_id: "c" + i, result: "ok" }, s),
    ]);
    expect(buildRows(items).map((r) => r.kind)).toEqual(["worklog", "worklog"]);
  });
});

describe("workflow sentences", () => {
  it.each([
    [{ type: "workflow_step_finished", result: { branch: "urgent", why: "BP high" } }, "urgent — BP high"],
    [{ type: "workflow_step_finished", result: {} }, "Step done."],
    [
      { type: "workflow_step_finished", result: { summary: "Read", not_captured: ["dob", "nhs"] } },
      "Read Couldn't get dob and nhs, and said so rather than filling them in.",
    ],
    [
      { type: "workflow_step_finished", result: { summary: "Read", unreported: ["dose"] } },
      "Read This step never reported dose, which a later step reads. Steps after this one ran without it.",
    ],
    [{ type: "workflow_steps_skipped", steps: [{ index: 3, title: "Book" }, 4], to: "step 5" }, "Steps 3 (Book) and 4 not run — this branch goes to step 5."],
    [{ type: "workflow_steps_skipped", steps: [2] }, "Step 2 not run — this branch goes elsewhere."],
    [
      { type: "workflow_awaiting_signoff", title: "Send" },
      "Waiting for you to sign off on “Send”. Nothing after this step runs until you decide.",
    ],
    [{ type: "workflow_signoff_rejected", reason: "wrong" }, "“This step” was not approved, so the run stopped here — wrong. Nothing after it ran."],
    [
      { type: "workflow_completed", dry_run: true, unreported: ["a", "b"] },
      "Every step ran, but a and b went unreported, so later steps worked from nothing. This rehearsal doesn't count towards publishing — fix the steps that skipped those values and rehearse again.",
    ],
    [{ type: "workflow_cancelled", index: 2, total: 5 }, "Stopped at your request — after step 2 of 5. Steps already run keep what they recorded."],
    [{ type: "workflow_failed" }, "A step failed and the run stopped."],
  ])("%j reads %s", (event, text) => {
    expect(workflowText(event as never)).toBe(text);
  });
});

describe("replies and quotations", () => {
  it("collapses white space and cuts the quotation at 280 characters", () => {
    expect(replyQuote("a  b\n\nc")).toBe("> a b c\n\n");
    const long = replyQuote("x".repeat(300));
    expect(Array.from(long.slice(2, -2))).toHaveLength(280);
    expect(long.slice(-3)).toBe("…\n\n");
    expect(replyQuote("x".repeat(280))).toBe("> " + "x".repeat(280) + "\n\n");
  });

  it("shows leading quoted lines above the rest only when an empty line follows them", () => {
    expect(splitQuote("> one\n>two\n\nmy answer")).toEqual({ quote: "one\ntwo", body: "my answer" });
    expect(splitQuote("> one\nno gap")).toEqual({ quote: null, body: "> one\nno gap" });
    expect(splitQuote("plain")).toEqual({ quote: null, body: "plain" });
  });

  it("marks a question answered once a user message follows it", () => {
    const q1 = ev({ type: "question", question: "Which?" });
    const q2 = ev({ type: "question", question: "And?" });
    expect([...answeredQuestions([q1, user("A"), q2])]).toEqual([q1.id]);
  });
});

describe("export", () => {
  it.each([
    ['attachment; filename="visit_2026-12-15.pdf"', "pdf", "visit_2026-12-15.pdf"],
    ['attachment; filename="visit notes.pdf"', "pdf", "plavex-transcript.pdf"],
    ['attachment; filename="../../x.md"', "markdown", "plavex-transcript.md"],
    ["attachment; filename=..", "markdown", "plavex-transcript.md"],
    [null, "markdown", "plavex-transcript.md"],
  ] as const)("%s names the file %s", (disposition, format, name) => {
    expect(exportFileName(disposition, format)).toBe(name);
  });

  it("says what left the application", () => {
    expect(exportToast("saved", true, "a.pdf")).toBe("Saved a.pdf (patient details redacted).");
    expect(exportToast("copy", false)).toBe("Transcript copied (patient details included).");
  });
});

describe("find, pins and files", () => {
  it("counts every match across messages, ignoring case", () => {
    expect(findMatches(["Ferritin low", "ferritin FERRITIN"], "ferritin")).toEqual([
      { index: 0, at: 0 },
      { index: 1, at: 0 },
      { index: 1, at: 9 },
    ]);
    expect(findMatches(["x"], "  ")).toEqual([]);
  });

  it("keeps pins per session and ignores unreadable values", () => {
    writePins("s1", ["a", "b"]);
    expect(readPins("s1")).toEqual(["a", "b"]);
    expect(readPins("s2")).toEqual([]);
    localStorage.setItem("quorval.pins.s3", "{nope");
    expect(readPins("s3")).toEqual([]);
    localStorage.setItem("quorval.pins.s4", '{"a":1}');
    expect(readPins("s4")).toEqual([]);
  });

  it("previews only small text files and encodes each path segment", () => {
    expect(canPreview({ name: "notes.MD", size: 256_000 })).toBe(true);
    expect(canPreview({ name: "notes.md", size: 256_001 })).toBe(false);
    expect(canPreview({ name: "scan.pdf", size: 10 })).toBe(false);
    expect(filePath("/f", "out/my file#1.txt")).toBe("/f/out/my%20file%231.txt");
    expect(filePath("/f", "../../etc/passwd")).toBe("/f/etc/passwd");
  });
});
